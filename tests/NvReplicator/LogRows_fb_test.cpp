// The deletion of replicated lines' log rows: by CODE ranges, in the
// origin's transaction, before the commit; only the rows the load read; none
// of them once the transaction they were recorded in has ended; and a
// deletion that finds fewer rows than were loaded keeps nothing of the run.
#include <gtest/gtest.h>

#include "StatementCount.h"
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

// 30 inserts of CUSTOMER on the local side (ids 1 to 30, logged in order)
// and 5 on the remote side (ids 101 to 105).
void ThirtyAndFive(const TwoDatabases& dbs) {
  Sql(dbs.local,
      "execute block as declare i integer = 1; begin while (i <= 30) do begin insert into CUSTOMER (ID, NAME) "
      "values (:i, 'local ' || :i); i = i + 1; end end",
      kApp);
  Sql(dbs.remote,
      "execute block as declare i integer = 101; begin while (i <= 105) do begin insert into CUSTOMER (ID, NAME) "
      "values (:i, 'remote ' || :i); i = i + 1; end end",
      kApp);
}

int LogRowsOf(const std::string& db, const std::string& where) {
  return std::stoi(Scalar(db, "select count(*) from RPL$LOG where " + where));
}

TEST(LogRowsFb, ReplicatedLinesDeleteTheirRowsByRangesAndFailedOnesKeepThem) {
  for (int batchLines : {0, 60}) {
    SCOPED_TRACE(batchLines);
    TwoDatabases dbs({CustomerTable()});
    ThirtyAndFive(dbs);
    // Line 7 fails on the remote side; its row stays, and splits the ranges.
    Sql(dbs.remote, "alter table CUSTOMER add constraint NOT_SEVEN check (ID <> 7)");
    ReplicatorRig rig(dbs.local, dbs.remote);
    TStatementCount count;
    rig.repl->SetDBProvider(new TCountingProvider(&rig.owner, count));
    rig.repl->BatchLines = batchLines;
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    ASSERT_EQ(ev.errors.size(), 1u);
    EXPECT_NE(ev.errors[0].find("NOT_SEVEN"), std::string::npos) << ev.errors[0];
    EXPECT_EQ(Read(dbs.local, "select PK1_VALUE from RPL$LOG"), (Rows{{"7"}}));
    EXPECT_EQ(PendingFor(dbs.remote), 0);
    EXPECT_EQ(Scalar(dbs.remote, "select count(*) from CUSTOMER"), "34");
    EXPECT_EQ(Scalar(dbs.local, "select count(*) from CUSTOMER"), "35");
    // One deletion per side, whatever the number of lines.
    EXPECT_EQ(count.logBlocks[dbs.local], 1);
    EXPECT_EQ(count.logBlocks[dbs.remote], 1);
  }
}

// A hub logs each change for every other login, so one login's rows are
// CODEs apart: each is a range of its own, more than one deletion statement
// takes. Every one of them goes, and the other login's rows stay.
TEST(LogRowsFb, RowsInMoreRangesThanOneDeletionTakesAreAllDeleted) {
  TwoDatabases dbs({CustomerTable()});
  Sql(dbs.local, {"insert into RPL$USERS (LOGIN) values ('OTHER')"});
  Sql(dbs.local,
      "execute block as declare i integer = 1; begin while (i <= 150) do begin insert into CUSTOMER (ID, NAME) "
      "values (:i, 'local ' || :i); i = i + 1; end end",
      kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  TStatementCount count;
  rig.repl->SetDBProvider(new TCountingProvider(&rig.owner, count));
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Scalar(dbs.remote, "select count(*) from CUSTOMER"), "150");
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(LogRowsOf(dbs.local, "LOGIN = 'OTHER'"), 150);
  EXPECT_EQ(count.logBlocks[dbs.local], 2);
}

// A row logged while the run goes on (after the load) is not the run's: it
// stays for the next one, even for a key whose line the run replicated.
TEST(LogRowsFb, RowsLoggedDuringTheRunStayForTheNext) {
  TwoDatabases dbs({CustomerTable()});
  ThirtyAndFive(dbs);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  bool changed = false;
  auto replicating = rig.repl->OnRowReplicating;
  rig.repl->OnRowReplicating = [&, replicating](TObject* sender) {
    replicating(sender);
    if (changed) return;
    changed = true;
    Conn app(dbs.local, kApp);
    app.Exec("update CUSTOMER set NAME = 'later' where ID = 1");
    app.Exec("insert into CUSTOMER (ID, NAME) values (31, 'later')");
    app.Commit();
  };
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnRowReplicated"), 35);
  // (An update of CUSTOMER logs more than one row.)
  const int ofOne = LogRowsOf(dbs.local, "PK1_VALUE = '1'");
  EXPECT_GE(ofOne, 1);
  EXPECT_EQ(LogRowsOf(dbs.local, "PK1_VALUE = '31'"), 1);
  EXPECT_EQ(PendingFor(dbs.local), ofOne + 1);
  rig.repl->Replicate();
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER where ID in (1, 31) order by ID"),
            (Rows{{"later"}, {"later"}}));
}

// Both transactions end in the middle of the run, as when a line cannot be
// undone alone (here a handler rolls them back and starts new ones): the
// rows recorded for deletion in the transactions that ended are deleted in
// neither the new ones nor any other, so no line that was undone loses its
// rows; the next run carries them.
TEST(LogRowsFb, RowsRecordedInATransactionThatEndedStay) {
  TwoDatabases dbs({CustomerTable()});
  ThirtyAndFive(dbs);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  int replicated = 0;
  auto done = rig.repl->OnRowReplicated;
  rig.repl->OnRowReplicated = [&, done](TObject* sender) {
    done(sender);
    if (++replicated != 20) return;
    for (TNvDBParams* side : {rig.repl->LocalDB(), rig.repl->RemoteDB()}) {
      side->Transaction->Rollback();
      side->Transaction->StartTransaction();
    }
  };
  rig.repl->Replicate();
  // The five remote lines came first: all undone, all still logged.
  EXPECT_EQ(PendingFor(dbs.remote), 5);
  EXPECT_EQ(Scalar(dbs.local, "select count(*) from CUSTOMER where ID > 100"), "0");
  for (int id = 1; id <= 30; ++id) {
    const std::string k = std::to_string(id);
    const bool carried = Scalar(dbs.remote, "select count(*) from CUSTOMER where ID = " + k) == "1";
    const bool logged = LogRowsOf(dbs.local, "PK1_VALUE = '" + k + "'") == 1;
    EXPECT_NE(carried, logged) << "line " << id;
  }
  EXPECT_GE(PendingFor(dbs.local), 15);
  rig.repl->OnRowReplicated = done;
  rig.repl->Replicate();
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
  const std::string all = "select ID, NAME from CUSTOMER order by ID";
  EXPECT_EQ(Read(dbs.local, all), Read(dbs.remote, all));
}

// A log row of a replicated line deleted by another transaction before the
// run deletes it: the deletion fails (the engine's update conflict), the run
// ends on the error and keeps nothing of its work on either side.
TEST(LogRowsFb, ADeletionThatFindsTheRowsGoneKeepsNothing) {
  TwoDatabases dbs({CustomerTable()});
  ThirtyAndFive(dbs);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  int replicated = 0;
  auto done = rig.repl->OnRowReplicated;
  rig.repl->OnRowReplicated = [&, done](TObject* sender) {
    done(sender);
    if (++replicated != 35) return;
    Conn other(dbs.local, "SYSDBA");
    other.Exec("delete from RPL$LOG where PK1_VALUE = '3'");
    other.Commit();
  };
  rig.repl->Replicate();
  ASSERT_EQ(ev.Count("OnException"), 1);
  EXPECT_NE(ev.errors.back().find("rows of RPL$LOG in the local database could not be deleted: "), std::string::npos)
      << ev.errors.back();
  EXPECT_NE(ev.errors.back().find("update conflicts with concurrent update"), std::string::npos) << ev.errors.back();
  EXPECT_EQ(Scalar(dbs.remote, "select count(*) from CUSTOMER"), "5");
  EXPECT_EQ(Scalar(dbs.local, "select count(*) from CUSTOMER"), "30");
  EXPECT_EQ(PendingFor(dbs.local), 29);
  EXPECT_EQ(PendingFor(dbs.remote), 5);
}

}  // namespace
}  // namespace replidex::testing
