// The log records each line's outcome whatever handlers the application
// assigns to OnRowReplicated and OnReplicationError, and whenever it assigns
// them: before the first run, between runs, after the last one.
#include <gtest/gtest.h>

#include <typeinfo>

#include <replidex/NvLog/NvLog.h>
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

class HandlersFb : public ::testing::Test {
 protected:
  HandlersFb() : dbs_({CustomerTable()}) {
    for (const auto& db : {dbs_.local, dbs_.remote}) {
      Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
      Sql(db, "grant all on NOTES to PUBLIC");
      AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
    }
  }
  // One call of the wrapped procedure and one new row, on the local side.
  void Work(int id) {
    Conn app(dbs_.local, kApp);
    app.Exec("execute procedure RPL$ADD_NOTE(" + std::to_string(id) + ", 'call " + std::to_string(id) + "')");
    app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'c" + std::to_string(id) + "')");
    app.Commit();
  }
  Rows Notes() { return Read(dbs_.remote, "select ID, NOTE from NOTES order by ID"); }
  TwoDatabases dbs_;
};

TEST_F(HandlersFb, HandlersAssignedBeforeBetweenAndAfterRunsNeverMakeALineReplay) {
  ReplicatorRig rig(dbs_.local, dbs_.remote);
  TNvReplicator& r = *rig.repl;
  auto* log = static_cast<TNvLog*>(r.Log());
  // Each handler checks that the log has done its work on the line first.
  int calls = 0;
  std::vector<TNvLogState> seen;
  auto handler = [&](TObject* sender) {
    EXPECT_EQ(sender, &r);
    ++calls;
    seen.push_back(log->GetReplState());
  };
  struct Step {
    const char* when;
    bool assign;  // a new handler replaces the one before
    bool clear;   // or the event is cleared
  } steps[] = {
      {"before the first run", true, false},
      {"between runs", true, false},
      {"between runs, cleared", false, true},
      {"after the runs", true, false},
  };
  int id = 0;
  Rows expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.when);
    if (s.assign) r.OnRowReplicated = handler;
    if (s.clear) r.OnRowReplicated = nullptr;
    ++id;
    Work(id);
    expected.push_back({std::to_string(id), "call " + std::to_string(id)});
    calls = 0;
    seen.clear();
    r.Replicate();
    EXPECT_EQ(Notes(), expected) << "every call replayed once, no call replayed again";
    EXPECT_EQ(PendingFor(dbs_.local), 0) << "the handled lines' log rows are gone";
    if (s.clear) {
      EXPECT_EQ(calls, 0);
    } else {
      EXPECT_EQ(calls, 2) << "once per line";
      EXPECT_EQ(seen, (std::vector<TNvLogState>{lsOk, lsOk}));
    }
  }
  EXPECT_EQ(Read(dbs_.remote, "select count(*) from CUSTOMER"), (Rows{{"4"}}));
  // A run with nothing new replays nothing.
  r.Replicate();
  EXPECT_EQ(Notes(), expected);
}

TEST_F(HandlersFb, AnErrorHandlerAssignedBetweenRunsGetsTheMarkedLineAndDecides) {
  Sql(dbs_.remote, "alter table NOTES add constraint NOT_BAD check (NOTE <> 'call 2')");
  ReplicatorRig rig(dbs_.local, dbs_.remote);
  TNvReplicator& r = *rig.repl;
  auto* log = static_cast<TNvLog*>(r.Log());
  Work(1);
  r.Replicate();  // first run, no handler
  ASSERT_EQ(Notes(), (Rows{{"1", "call 1"}}));
  Work(2);
  Work(3);
  std::vector<TNvLogState> seen;
  r.AbortOnError = false;
  EventLog ev(r);  // assigns every event, OnReplicationError among them
  TNvErrorEvent noted = r.OnReplicationError;
  r.OnReplicationError = [&, noted](TObject* sender, const Exception& e, bool& CanContinue) {
    noted(sender, e, CanContinue);
    seen.push_back(log->GetReplState());
    CanContinue = false;  // the answer reaches the replicator: the run ends
  };
  r.Replicate();
  EXPECT_EQ(seen, (std::vector<TNvLogState>{lsError}));
  EXPECT_EQ(ev.Count("OnAbort"), 1) << "CanContinue false ended the run";
  EXPECT_EQ(Notes(), (Rows{{"1", "call 1"}}));
  EXPECT_GT(PendingFor(dbs_.local), 0) << "the failed call and the lines after it stay pending";
  // Lift the cause: the next run carries the rest, each call once.
  Sql(dbs_.remote, "alter table NOTES drop constraint NOT_BAD");
  r.OnReplicationError = nullptr;
  r.Replicate();
  EXPECT_EQ(Notes(), (Rows{{"1", "call 1"}, {"2", "call 2"}, {"3", "call 3"}}));
  EXPECT_EQ(PendingFor(dbs_.local), 0);
}

// Handlers assigned before the first run keep the chained form: the log keeps
// them as its previous handlers, and calling Init again changes nothing.
TEST_F(HandlersFb, HandlersAssignedBeforeTheFirstRunAreKeptAsThePreviousHandlers) {
  ReplicatorRig rig(dbs_.local, dbs_.remote);
  TNvReplicator& r = *rig.repl;
  auto* log = static_cast<TNvLog*>(r.Log());
  int rowCalls = 0;
  auto appHandler = [&](TObject*) { ++rowCalls; };
  r.OnRowReplicated = appHandler;
  Work(1);
  r.Replicate();
  EXPECT_TRUE(log->Hooked);
  ASSERT_TRUE(static_cast<bool>(log->PrevOnRowReplicated));
  EXPECT_EQ(rowCalls, 2);
  log->Init();  // a second Init keeps the first saved handlers
  rowCalls = 0;
  log->PrevOnRowReplicated(&r);
  EXPECT_EQ(rowCalls, 1);
  // The replicator's events are the application's: the log did not replace
  // them.
  EXPECT_EQ(r.OnRowReplicated.target_type(), typeid(appHandler));
  EXPECT_FALSE(static_cast<bool>(r.OnReplicationError));
}

}  // namespace
}  // namespace replidex::testing
