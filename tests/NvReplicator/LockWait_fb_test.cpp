// A run meets a row that an application holds locked. With a lock timeout the
// line fails once the timeout has passed and stays pending while the other
// lines are carried; without one the run waits until its operation is
// cancelled (what the tool does on a signal), and ends the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "StatementCount.h"
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

// Customers 1 and 2 on both sides, both changed locally since; the remote
// application holds customer 1 locked.
struct LockedRow {
  LockedRow() : dbs({CustomerTable()}) {
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'one')");
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (2, 'two')");
    {
      ReplicatorRig first(dbs.local, dbs.remote);
      first.repl->Replicate();
    }
    Sql(dbs.local, "update CUSTOMER set NAME = 'one, changed' where ID = 1");
    Sql(dbs.local, "update CUSTOMER set NAME = 'two, changed' where ID = 2");
    holder = std::make_unique<Conn>(dbs.remote, kApp);
    holder->Exec("update CUSTOMER set NOTE = 'held' where ID = 1");
  }
  // Line 1 failed and stays pending; line 2 was carried; the next run, once
  // the lock is gone, carries line 1.
  void ExpectOnlyTheLockedLineLeft(TNvReplicator& repl, const EventLog& ev) {
    EXPECT_EQ(ev.Count("OnReplicationError"), 1);
    EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
    holder->Rollback();
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER order by ID"), (Rows{{"one"}, {"two, changed"}}));
    const char* pending = "select PK1_VALUE, count(*) from RPL$LOG where LOGIN = 'RREPL' group by PK1_VALUE";
    const Rows left = Read(dbs.local, pending);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0][0], "1");
    repl.Replicate();
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER order by ID"), (Rows{{"one, changed"}, {"two, changed"}}));
    EXPECT_EQ(PendingFor(dbs.local), 0);
  }
  TwoDatabases dbs;
  std::unique_ptr<Conn> holder;
};

TEST(LockWaitFb, ALockedRowFailsItsLineAfterTheTimeoutAndTheRestIsCarried) {
  LockedRow s;
  ReplicatorRig rig(s.dbs.local, s.dbs.remote);
  rig.repl->LockTimeout = 1;
  EventLog ev(*rig.repl);
  ASSERT_NO_THROW(rig.repl->Replicate());
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_NE(ev.errors[0].find("lock"), std::string::npos) << ev.errors[0];
  s.ExpectOnlyTheLockedLineLeft(*rig.repl, ev);
}

// Lines written in batches: the block meets the locked row and waits the
// lock timeout once; the line then fails with that, without its own
// statement waiting as long again, and the line after it is carried.
TEST(LockWaitFb, ALockedRowMetInABatchCostsOneLockTimeout) {
  LockedRow s;
  ReplicatorRig rig(s.dbs.local, s.dbs.remote);
  TStatementCount count;
  rig.repl->SetDBProvider(new TCountingProvider(&rig.owner, count));
  rig.repl->BatchLines = 60;
  rig.repl->LockTimeout = 1;
  EventLog ev(*rig.repl);
  ASSERT_NO_THROW(rig.repl->Replicate());
  EXPECT_GE(count.blocks[s.dbs.remote], 1) << "no batch was written";
  EXPECT_EQ(count.lockConflicts[s.dbs.remote], 0) << "the locked line waited again by itself";
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_NE(ev.errors[0].find("lock conflict on a row of CUSTOMER"), std::string::npos) << ev.errors[0];
  s.ExpectOnlyTheLockedLineLeft(*rig.repl, ev);
}

TEST(LockWaitFb, AWaitWithoutLimitEndsWhenItsOperationIsCancelled) {
  LockedRow s;
  ReplicatorRig rig(s.dbs.local, s.dbs.remote);
  rig.repl->LockTimeout = 0;
  EventLog ev(*rig.repl);
  std::atomic<bool> done{false};
  bool sawWait = false;
  // Another thread, as the tool's signal path does: once the same statement
  // of the run is seen running in three looks 100 ms apart (the one waiting
  // for the lock; the others take no time), cancel it, and again each second
  // while it still runs. Never on a statement seen once: a cancel that met
  // another statement would fail another line.
  std::thread canceller([&] {
    Conn watch(s.dbs.remote, "SYSDBA");
    std::string before;
    int same = 0;
    for (int i = 0; i < 600 && !done; ++i) {
      const std::string running = watch.Scalar(
          "select list(s.MON$STATEMENT_ID || '@' || s.MON$TIMESTAMP) from MON$STATEMENTS s join MON$ATTACHMENTS a "
          "on a.MON$ATTACHMENT_ID = s.MON$ATTACHMENT_ID where s.MON$STATE = 1 and a.MON$USER = 'LREPL'");
      watch.Rollback();
      same = running != "<null>" && running == before ? same + 1 : 0;
      before = running;
      if (same >= 2 && (same - 2) % 10 == 0) {
        sawWait = true;
        rig.repl->RemoteDB()->Database->CancelOperation();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Without a wait seen, cancel anyway so that a failing test does not hang.
    if (!done) rig.repl->RemoteDB()->Database->CancelOperation();
  });
  rig.repl->Replicate();
  done = true;
  canceller.join();
  EXPECT_TRUE(sawWait);
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_NE(ev.errors[0].find("cancel"), std::string::npos) << ev.errors[0];
  s.ExpectOnlyTheLockedLineLeft(*rig.repl, ev);
}

}  // namespace
}  // namespace replidex::testing
