// Objects the replicator, its log and its conflict manager hand out as plain
// pointers may be destroyed by the application at any time: before a run,
// between runs on open connections, or from an event handler in the middle
// of a line. The owner replaces the object, never touches the freed one and
// never frees it twice; the data ends the same as without the deletion.
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include <replidex/NvConflictMgr/NvConflictMgr.h>
#include <replidex/NvLog/NvLog.h>
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

TNvLog* LogOf(TNvReplicator& r) { return static_cast<TNvLog*>(r.Log()); }
TNvConflictMgr* MgrOf(TNvReplicator& r) { return static_cast<TNvConflictMgr*>(r.ConflictMgr()); }

struct Part {
  const char* name;
  std::function<TComponent*(TNvReplicator&)> get;
  // Destroyed under a line, it costs that line (the others are replaced by
  // an equal object the line can go on with).
  bool lineFails = true;
};

const Part kParts[] = {
    {"Log", [](TNvReplicator& r) -> TComponent* { return r.Log(); }},
    {"ConflictMgr", [](TNvReplicator& r) -> TComponent* { return r.ConflictMgr(); }},
    {"SourceRows", [](TNvReplicator& r) -> TComponent* { return r.SourceRows(); }},
    {"FieldsQuery", [](TNvReplicator& r) -> TComponent* { return r.FieldsQuery; }},
    {"SelectQuery", [](TNvReplicator& r) -> TComponent* { return r.SelectQuery; }},
    {"DeleteQuery", [](TNvReplicator& r) -> TComponent* { return r.DeleteQuery; }},
    {"UpdateQuery", [](TNvReplicator& r) -> TComponent* { return r.UpdateQuery; }},
    {"InsertQuery", [](TNvReplicator& r) -> TComponent* { return r.InsertQuery; }},
    {"KeyUpdateQuery", [](TNvReplicator& r) -> TComponent* { return r.KeyUpdateQuery; }},
    {"ProcQuery", [](TNvReplicator& r) -> TComponent* { return r.ProcQuery; }},
    {"GenQuery", [](TNvReplicator& r) -> TComponent* { return r.GenQuery; }},
    {"SavepointQuery", [](TNvReplicator& r) -> TComponent* { return r.SavepointQuery; }},
    {"PendingQuery", [](TNvReplicator& r) -> TComponent* { return r.PendingQuery; }},
    {"LocalDB Database", [](TNvReplicator& r) -> TComponent* { return r.LocalDB()->Database; }},
    {"LocalDB Transaction", [](TNvReplicator& r) -> TComponent* { return r.LocalDB()->Transaction; }},
    {"RemoteDB Database", [](TNvReplicator& r) -> TComponent* { return r.RemoteDB()->Database; }},
    {"RemoteDB Transaction", [](TNvReplicator& r) -> TComponent* { return r.RemoteDB()->Transaction; }},
    {"Log Lines", [](TNvReplicator& r) -> TComponent* { return LogOf(r)->Lines; }},
    {"Log DeleteLogQuery", [](TNvReplicator& r) -> TComponent* { return LogOf(r)->DeleteLogQuery; }, false},
    {"Log LocalLogQuery", [](TNvReplicator& r) -> TComponent* { return LogOf(r)->LocalLogQuery; }, false},
    {"Log RemoteLogQuery", [](TNvReplicator& r) -> TComponent* { return LogOf(r)->RemoteLogQuery; }, false},
    {"ConflictMgr InsertConflictQuery", [](TNvReplicator& r) -> TComponent* { return MgrOf(r)->InsertConflictQuery; },
     false},
    {"ConflictMgr ChosenConflictsQuery", [](TNvReplicator& r) -> TComponent* { return MgrOf(r)->ChosenConflictsQuery; },
     false},
    {"ConflictMgr MarkLogQuery", [](TNvReplicator& r) -> TComponent* { return MgrOf(r)->MarkLogQuery; }, false},
    {"ConflictMgr DeleteLogRowsQuery", [](TNvReplicator& r) -> TComponent* { return MgrOf(r)->DeleteLogRowsQuery; },
     false},
    {"ConflictMgr DeleteConflictQuery", [](TNvReplicator& r) -> TComponent* { return MgrOf(r)->DeleteConflictQuery; },
     false},
};

enum class When { BeforeFirstRun, BetweenRuns, DuringALine };

// Row 1 on both sides, then pending on the local side: an update of row 1,
// a new row keyed locally (key synchronisation) and a call of a wrapped
// procedure.
void PendingWork(const TwoDatabases& dbs) {
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    Sql(db, "delete from RPL$LOG");
  }
  Conn app(dbs.local, kApp);
  app.Exec("update CUSTOMER set NAME = 'Ada2' where ID = 1");
  app.Exec("insert into CUSTOMER (ID, NAME) values (-7, 'Bob')");
  app.Exec("execute procedure RPL$NOTE_IT (1, 'hello')");
  app.Commit();
}

// For each part: destroy it at `when`, run, check that the data converged
// with every line carried once, use the owner's other operations, destroy
// the owner.
void DestroyEachPart(When when) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
    Sql(db, "grant all on NOTES to PUBLIC");
    AddWrapper(db, "NOTE_IT", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 5);
  }
  const std::string customers = "select NAME from CUSTOMER order by NAME";
  {
    for (const Part& part : kParts) {
      SCOPED_TRACE(std::string(part.name) + " / " +
                   (when == When::BeforeFirstRun ? "before"
                    : when == When::BetweenRuns  ? "between"
                                                 : "during"));
      for (const auto& db : {dbs.local, dbs.remote})
        for (const char* table : {"CUSTOMER", "NOTES", "RPL$LOG"}) Sql(db, std::string("delete from ") + table);
      {
        ReplicatorRig rig(dbs.local, dbs.remote);
        TNvReplicator& r = *rig.repl;
        EventLog ev(r);
        if (when == When::BetweenRuns) {
          r.SetKeepConnection(true);
          r.SetCommitOnFinished(ctCommit);
          r.Replicate();  // leaves both connections open
          ASSERT_TRUE(r.LocalDB()->Database->GetConnected());
          // An empty run commits nothing: end its transactions so that the
          // next run sees the work below (the connections stay open).
          r.LocalDB()->Commit();
          r.RemoteDB()->Commit();
        }
        PendingWork(dbs);
        TComponent* target = part.get(r);
        ASSERT_NE(target, nullptr);
        ev.errors.clear();
        TNvNotifyEvent noted = r.OnRowReplicating;
        if (when == When::DuringALine) {
          bool done = false;
          r.OnRowReplicating = [&, noted](TObject* sender) {
            noted(sender);
            if (done) return;
            done = true;
            delete part.get(r);
          };
        } else {
          delete target;
        }
        TComponent* replacement = part.get(r);
        if (when != When::DuringALine) {
          ASSERT_NE(replacement, nullptr) << "replaced at once";
        }
        r.Replicate();
        if (when == When::DuringALine) {
          // The line under which the part went is left for the next run.
          EXPECT_EQ(!ev.errors.empty(), part.lineFails);
          r.OnRowReplicating = noted;
          ev.errors.clear();
          r.Replicate();
          EXPECT_TRUE(ev.errors.empty()) << (ev.errors.empty() ? "" : ev.errors[0]);
        } else {
          EXPECT_TRUE(ev.errors.empty()) << (ev.errors.empty() ? "" : ev.errors[0]);
        }
        EXPECT_EQ(Read(dbs.remote, customers), (Rows{{"Ada2"}, {"Bob"}}));
        EXPECT_EQ(Read(dbs.local, customers), (Rows{{"Ada2"}, {"Bob"}}));
        EXPECT_EQ(Read(dbs.remote, "select ID, NOTE from NOTES"), (Rows{{"1", "hello"}})) << "replayed once";
        EXPECT_EQ(PendingFor(dbs.local), 0);
        EXPECT_EQ(PendingFor(dbs.remote), 0);
        // The other operations of the owner, then its destruction (end of scope).
        r.Connect();
        r.Disconnect();
        r.SetLegacyRplTables(false);
        r.SetDBProvider(rig.provider);  // tears every query down and builds it again
        r.Replicate();
      }
    }
  }
}

TEST(OwnedPartsFb, APartDestroyedBeforeTheFirstRunIsReplaced) { DestroyEachPart(When::BeforeFirstRun); }
TEST(OwnedPartsFb, APartDestroyedBetweenRunsOnOpenConnectionsIsReplaced) { DestroyEachPart(When::BetweenRuns); }
TEST(OwnedPartsFb, APartDestroyedDuringALineLeavesTheLineForTheNextRun) { DestroyEachPart(When::DuringALine); }

// The source rows destroyed after they were read: replicating from the new,
// empty copy would delete the destination's row.
TEST(OwnedPartsFb, SourceRowsDestroyedAfterTheSelectDoNotDeleteTheDestinationRow) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    Sql(db, "delete from RPL$LOG");
  }
  Sql(dbs.local, "update CUSTOMER set NAME = 'Ada2' where ID = 1", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  bool done = false;
  rig.repl->OnQueryDone = [&](TObject*, TNvQueryType type, int) {
    if (type != qtSelect || done) return;
    done = true;
    delete rig.repl->SourceRows();
  };
  rig.repl->Replicate();
  ASSERT_TRUE(done);
  EXPECT_EQ(ev.Count("OnReplicationError"), 1);
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER"), (Rows{{"Ada"}})) << "the row is still there, unchanged";
  EXPECT_GT(PendingFor(dbs.local), 0);
  rig.repl->Replicate();
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER"), (Rows{{"Ada2"}}));
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

TEST(OwnedPartsFb, SidesAndRunSettingsAreNotDeletable) {
  // TNvDBParams, TAutoRepl and TNvAutoCommit belong to the replicator: their
  // destructors are not public, so `delete r.LocalDB()` does not compile.
  static_assert(!std::is_destructible_v<TNvDBParams>);
  static_assert(!std::is_destructible_v<TAutoRepl>);
  static_assert(!std::is_destructible_v<TNvAutoCommit>);
  // The periodicity's timer is a component of the replicator and may go.
  TNvReplicator r(nullptr);
  r.AutoReplicate()->Enabled = true;
  delete r.AutoReplicate()->Timer();
  EXPECT_EQ(r.AutoReplicate()->Timer(), nullptr);
  r.AutoReplicate()->Start();
  r.AbortReplication();
}

}  // namespace
}  // namespace replidex::testing
