// The run as a whole on real databases: its event sequence, commit policies,
// periodic commit and replication on a test clock, stops, and convergence of
// random changes made on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <replidex/Platform/Timer.h>
#include "StatementCount.h"
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

// Both databases hold CUSTOMER row 1; one update is pending on the local side.
void OnePendingUpdate(const TwoDatabases& dbs) {
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    // The seed inserts were logged too; clearing the log leaves the update below as the one
    // pending change.
    Sql(db, "delete from RPL$LOG");
  }
  Conn app(dbs.local, kApp);
  app.Exec("update CUSTOMER set NAME = 'Ada2' where ID = 1");
  app.Commit();
}

TEST(RunFb, EventsOfAWholeRunComeInTheirOrder) {
  const std::vector<std::string> head = {"BeforeReplicate",      "OnConnectLocal",       "OnProgress",
                                         "OnConnectRemote",      "OnProgress",           "OnProgress",
                                         "OnProgress",           "OnProgress",           "OnProgress",
                                         "OnLogLoaded",          "OnGetFields CUSTOMER", "OnTableBegin CUSTOMER",
                                         "OnRowReplicating",     "OnQueryDone select 1", "OnProgress",
                                         "OnQueryDone update 1", "OnProgress",           "OnProgress",
                                         "OnRowReplicated",      "OnProgress",           "OnTableEnd CUSTOMER"};
  struct Case {
    bool keep;
    TNvCommitType commit;
    std::vector<std::string> tail;
  } cases[] = {
      {false, ctNone, {"OnProgress", "OnFinished", "OnDisconnect", "OnProgress", "OnProgress"}},
      {true, ctCommit, {"OnCommit", "OnProgress", "OnProgress", "OnFinished", "OnProgress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit);
    TwoDatabases dbs({CustomerTable()});
    OnePendingUpdate(dbs);
    ReplicatorRig rig(dbs.local, dbs.remote);
    if (c.keep) {
      rig.repl->SetKeepConnection(true);
      rig.repl->SetCommitOnFinished(c.commit);
    }
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(ev.events, expected);
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER")[0][0], "Ada2");
  }
}

TEST(RunFb, CommitPoliciesDecideWhatIsCommittedAndWhatStaysOpen) {
  struct Case {
    const char* name;
    bool keep;
    TNvCommitType commit;
    bool connected;
    bool visible;
  } cases[] = {
      {"close", false, ctCommit, false, true},
      {"retaining", true, ctRetaining, true, true},
      {"none", true, ctNone, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases dbs({CustomerTable()});
    OnePendingUpdate(dbs);
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->SetKeepConnection(c.keep);
    rig.repl->SetCommitOnFinished(c.commit);
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty());
    EXPECT_EQ(rig.repl->LocalDB()->Database->GetConnected(), c.connected);
    EXPECT_EQ(rig.repl->RemoteDB()->Database->GetConnected(), c.connected);
    EXPECT_EQ(rig.repl->LocalDB()->Transaction->GetActive(), c.connected);
    EXPECT_EQ(rig.repl->RemoteDB()->Transaction->GetActive(), c.connected);
    // With ctNone the run's work sits in open transactions, so another connection still reads Ada
    // on the remote side and both log rows on the local side.
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER")[0][0], c.visible ? "Ada2" : "Ada");
    // The update logged two rows (old and new values).
    EXPECT_EQ(PendingFor(dbs.local), c.visible ? 0 : 2);
    // A second run on open connections carries nothing new.
    ev.events.clear();
    rig.repl->Replicate();
    if (c.connected) {
      EXPECT_EQ(ev.Count("OnConnectLocal"), 0);
    }
    // Disconnect commits what ctNone left open, so the new name and the emptied log become
    // visible. In the other two cases the work was committed before and the values stay as they
    // were.
    rig.repl->Disconnect();
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER")[0][0], "Ada2");
    EXPECT_EQ(PendingFor(dbs.local), 0);
  }
}

// Connections kept open after a run: the next run sees what was committed
// since, also on transactions a commit retaining kept open.
TEST(RunFb, KeptConnectionsSeeChangesMadeBetweenRuns) {
  // Firebird keeps the old snapshot across a retained commit, so a snapshot transaction simply
  // carried on would not show rows 2 and 3 to the second run. ctCommit ends the transactions and
  // is the plain case.
  for (TNvCommitType commit : {ctRetaining, ctCommit}) {
    SCOPED_TRACE(commit);
    TwoDatabases dbs({CustomerTable()});
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'a')", kApp);
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->SetKeepConnection(true);
    rig.repl->SetCommitOnFinished(commit);
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (2, 'b')", kApp);
    Sql(dbs.remote, "insert into CUSTOMER (ID, NAME) values (3, 'c')", kApp);
    ev.events.clear();
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_EQ(ev.Count("OnConnectLocal"), 0);
    EXPECT_EQ(ev.Count("OnRowReplicated"), 2);
    const Rows all = {{"1"}, {"2"}, {"3"}};
    EXPECT_EQ(Read(dbs.remote, "select ID from CUSTOMER order by ID"), all);
    EXPECT_EQ(Read(dbs.local, "select ID from CUSTOMER order by ID"), all);
    EXPECT_EQ(rig.repl->LocalDB()->Transaction->GetActive(), commit == ctRetaining);
    EXPECT_EQ(PendingFor(dbs.local), 0);
    EXPECT_EQ(PendingFor(dbs.remote), 0);
    rig.repl->Disconnect();
  }
}

TEST(RunFb, PeriodicCommitOnTheTestClockFallsBetweenLines) {
  struct Case {
    TNvCommitType type;
    const char* seenByLineTwo;
  } cases[] = {{ctCommit, "1"}, {ctRetaining, "1"}, {ctNone, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Clock, loop and the scope that makes the loop current are declared before the rig. Locals
    // are destroyed in reverse order, so they outlive the replicator whose timers use them.
    TManualClock clock;
    TEventLoop loop(&clock);
    TCurrentEventLoop use(loop);
    TwoDatabases dbs({CustomerTable()});
    {
      Conn app(dbs.local, kApp);
      for (int id = 1; id <= 3; ++id)
        app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'n')");
      app.Commit();
    }
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->AutoCommit()->SetCommitType(c.type);
    EventLog ev(*rig.repl);
    int line = 0;
    std::string seen;
    rig.repl->OnRowReplicating = [&](TObject*) {
      ++line;
      // Assigning the handler replaces the one EventLog installed, so the event is recorded by
      // hand.
      ev.events.push_back("OnRowReplicating");
      if (line == 1) {
        // The 30 seconds have to pass inside the run, because the commit timer does not tick
        // outside it. They bring exactly one tick, and OnAutoCommit reports it even with ctNone,
        // where nothing is committed.
        clock.Advance(30000);
        loop.ProcessPending();
      }
      if (line == 2) seen = Read(dbs.remote, "select count(*) from CUSTOMER")[0][0];
    };
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_EQ(ev.Count("OnAutoCommit"), 1);
    EXPECT_EQ(ev.Count("OnRowReplicated"), 3);
    EXPECT_EQ(seen, c.seenByLineTwo);
    EXPECT_EQ(Read(dbs.remote, "select count(*) from CUSTOMER")[0][0], "3");
    EXPECT_EQ(PendingFor(dbs.local), 0);
    // The periodic commit only ticks during a run.
    clock.Advance(60000);
    loop.ProcessPending();
    EXPECT_EQ(ev.Count("OnAutoCommit"), 1);
  }
}

// AfterCommit tells which lines are for good: it follows every commit of
// both sides that succeeded (periodic or final, full or retaining), and no
// commit that failed, nor the Disconnect after it that finds nothing open.
TEST(RunFb, AfterCommitFollowsEveryCommitThatSucceededAndNoOther) {
  struct Case {
    const char* name;
    bool periodic;
    TNvCommitType type;
    bool refuse;
    std::vector<int> linesAtCommits;  // lines replicated when each AfterCommit came
  } cases[] = {
      {"final commit", false, ctNone, false, {3}},
      {"periodic commit", true, ctCommit, false, {1, 3}},
      {"periodic commit retaining", true, ctRetaining, false, {1, 3}},
      {"final commit refused", false, ctNone, true, {}},
      {"periodic commit refused", true, ctCommit, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TManualClock clock;
    TEventLoop loop(&clock);
    TCurrentEventLoop use(loop);
    TwoDatabases dbs({CustomerTable()});
    {
      Conn app(dbs.local, kApp);
      for (int id = 1; id <= 3; ++id)
        app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'n')");
      app.Commit();
    }
    if (c.refuse) {
      // The remote database refuses every commit of the replicator's login.
      Sql(dbs.remote, "create exception E_NO_COMMIT 'commit refused'");
      // The trigger raises only for the replicator's login, so the test's other logins can still
      // commit here. An exception in a commit trigger makes the commit itself fail.
      Sql(dbs.remote, std::string("create trigger NO_COMMIT on transaction commit as begin if (current_user = '") +
                          kLocalRepl + "') then exception E_NO_COMMIT; end");
    }
    ReplicatorRig rig(dbs.local, dbs.remote);
    if (c.periodic) rig.repl->AutoCommit()->SetCommitType(c.type);
    EventLog ev(*rig.repl);
    int replicated = 0;
    std::vector<int> at;
    rig.repl->AfterCommit = [&](TObject*) { at.push_back(replicated); };
    rig.repl->OnRowReplicating = [&](TObject*) {
      if (replicated == 0) {
        clock.Advance(30000);
        loop.ProcessPending();
      }
    };
    rig.repl->OnRowReplicated = [&](TObject*) { ++replicated; };
    rig.repl->Replicate();
    EXPECT_EQ(at, c.linesAtCommits);
    const std::string carried = Read(dbs.remote, "select count(*) from CUSTOMER")[0][0];
    EXPECT_EQ(carried, c.refuse ? "0" : "3");
    // When the remote commit is refused, the local side must keep its three log rows too. If their
    // removal were committed alone, the inserts would not be carried again.
    EXPECT_EQ(PendingFor(dbs.local), c.refuse ? 3 : 0);
    if (c.refuse) {
      EXPECT_FALSE(ev.errors.empty());
    } else {
      EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    }
  }
}

// A periodic commit starts the transactions again, so later lines read a
// newer view than the loaded log: a row the destination changed in between
// is not overwritten; its line waits, and the next run sets the conflict
// apart. Without the periodic commit the engine itself refuses the update.
TEST(RunFb, RowChangedOnTheDestinationAfterTheLoadIsNotOverwritten) {
  for (bool periodic : {true, false}) {
    SCOPED_TRACE(periodic);
    TManualClock clock;
    TEventLoop loop(&clock);
    TCurrentEventLoop use(loop);
    TwoDatabases dbs({CustomerTable()});
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'x')");
      Sql(db, "insert into CUSTOMER (ID, NAME) values (2, 'x')");
      Sql(db, "delete from RPL$LOG");
    }
    Sql(dbs.local, "update CUSTOMER set NAME = 'local' where ID in (1, 2)", kApp);
    ReplicatorRig rig(dbs.local, dbs.remote);
    if (periodic) rig.repl->AutoCommit()->SetCommitType(ctCommit);
    EventLog ev(*rig.repl);
    int line = 0;
    rig.repl->OnRowReplicating = [&](TObject*) {
      ev.events.push_back("OnRowReplicating");
      if (++line == 1) {
        // This has to be committed before the clock moves, so that the transactions started after
        // the periodic commit already see it. The line counter keeps the second run from repeating
        // it.
        Sql(dbs.remote, "update CUSTOMER set NAME = 'remote' where ID = 2", kApp);
        clock.Advance(30000);
        loop.ProcessPending();
      }
    };
    rig.repl->Replicate();
    EXPECT_EQ(ev.Count("OnAutoCommit"), periodic ? 1 : 0);
    EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
    EXPECT_EQ(ev.Count("OnReplicationError"), 1);
    const char* sql = "select ID, NAME from CUSTOMER order by ID";
    EXPECT_EQ(Read(dbs.remote, sql), (Rows{{"1", "local"}, {"2", "remote"}}));
    // By now the destination has logged its own change of row 2, so the second run finds that row
    // pending on both sides. It records a conflict and leaves each side with its own value.
    rig.repl->Replicate();
    EXPECT_EQ(ev.Count("OnConflict"), 1);
    EXPECT_EQ(Read(dbs.local, sql), (Rows{{"1", "local"}, {"2", "local"}}));
    EXPECT_EQ(Read(dbs.remote, sql), (Rows{{"1", "local"}, {"2", "remote"}}));
    EXPECT_EQ(Read(dbs.local, "select PK1_VALUE from RPL$CONFLICTS"), (Rows{{"2"}}));
  }
}

TEST(RunFb, ARunWhoseLinesAreAllConflictsEndsAnEmptyTable) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'x')");
    Sql(db, "insert into CUSTOMER (ID, NAME) values (2, 'x')");
    Sql(db, "delete from RPL$LOG");
  }
  Sql(dbs.local, "update CUSTOMER set NAME = 'local' where ID in (1, 2)", kApp);
  Sql(dbs.remote, "update CUSTOMER set NAME = 'remote' where ID in (1, 2)", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  // Both lines are set apart while loading; no line reaches a table, and the
  // run still ends one, with an empty name, before it finishes.
  const auto loaded = std::find(ev.events.begin(), ev.events.end(), "OnLogLoaded");
  ASSERT_NE(loaded, ev.events.end());
  EXPECT_EQ(std::count(ev.events.begin(), loaded, "OnConflict"), 2);
  const std::vector<std::string> rest(loaded, ev.events.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"OnLogLoaded", "OnProgress", "OnProgress", "OnTableEnd ", "OnProgress",
                                            "OnFinished", "OnDisconnect", "OnProgress", "OnProgress"}));
  EXPECT_TRUE(ev.errors.empty());
  const char* sql = "select ID, NAME from CUSTOMER order by ID";
  EXPECT_EQ(Read(dbs.local, sql), (Rows{{"1", "local"}, {"2", "local"}}));
  EXPECT_EQ(Read(dbs.remote, sql), (Rows{{"1", "remote"}, {"2", "remote"}}));
}

// A line whose table's column list fails fails before its table begins:
// that table neither begins nor ends, whatever comes before it.
TEST(RunFb, ATableWhoseColumnListFailsNeitherBeginsNorEnds) {
  struct Case {
    bool withGoodLine;
    std::vector<std::string> tableEvents;
  } cases[] = {
      {false, {}},
      {true, {"OnTableBegin CUSTOMER", "OnTableEnd CUSTOMER"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.withGoodLine);
    TwoDatabases dbs({CustomerTable(), OrderLineTable()});
    {
      Conn app(dbs.local, kApp);
      if (c.withGoodLine) app.Exec("insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
      app.Exec("insert into ORDERLINE values (1, 7, 1, 'N')");
      app.Commit();
    }
    ReplicatorRig rig(dbs.local, dbs.remote);
    EventLog ev(*rig.repl);
    // The column list of ORDERLINE (its lines come after CUSTOMER's) fails.
    rig.repl->OnGetFields = [&](TObject*, std::string table, TStringList&) {
      ev.events.push_back("OnGetFields " + table);
      if (table == "ORDERLINE") throw Exception("no column list");
    };
    rig.repl->Replicate();
    EXPECT_EQ(ev.errors.size(), 1u);
    EXPECT_EQ(ev.Count("OnFinished"), 1);
    std::vector<std::string> tableEvents;
    for (const auto& e : ev.events)
      if (e.rfind("OnTable", 0) == 0) tableEvents.push_back(e);
    EXPECT_EQ(tableEvents, c.tableEvents);
  }
}

TEST(RunFb, AutomaticReplicationTicksRunTheReplication) {
  TManualClock clock;
  TEventLoop loop(&clock);
  TCurrentEventLoop use(loop);
  TwoDatabases dbs({CustomerTable()});
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->AutoReplicate()->Enabled = true;
  // The frequency is in seconds while the test clock counts milliseconds: at 44000 nothing may
  // have run, and the next 1000 reach 45 seconds and start one run without a call to Replicate.
  rig.repl->AutoReplicate()->Frequency = 45;
  rig.repl->AutoReplicate()->Start();
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'tick')");
  clock.Advance(44000);
  loop.ProcessPending();
  EXPECT_EQ(ev.Count("BeforeReplicate"), 0);
  clock.Advance(1000);
  loop.ProcessPending();
  EXPECT_EQ(ev.Count("BeforeReplicate"), 1);
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER")[0][0], "tick");
  // A stop request also stops the periodic replication.
  rig.repl->AbortReplication();
  clock.Advance(45000);
  loop.ProcessPending();
  EXPECT_EQ(ev.Count("BeforeReplicate"), 1);
}

// Two lines: one the remote database cannot take (its NOTE is shorter there)
// first, then a good one.
void FailingThenGoodLine(const TwoDatabases& dbs) {
  Conn app(dbs.local, kApp);
  app.Exec("insert into CUSTOMER (ID, NAME, NOTE) values (1, 'bad', 'longer than four')");
  app.Exec("insert into CUSTOMER (ID, NAME) values (2, 'good')");
  app.Commit();
}

TEST(RunFb, AbortOnErrorEndsTheRunAfterTheFirstFailedLine) {
  TableSpec shortNote = CustomerTable();
  shortNote.ddl = "create table CUSTOMER (ID integer not null primary key, NAME varchar(40), NOTE varchar(4))";
  for (bool abortOnError : {true, false}) {
    SCOPED_TRACE(abortOnError);
    TwoDatabases dbs({CustomerTable()}, {shortNote});
    FailingThenGoodLine(dbs);
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->AbortOnError = abortOnError;
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    EXPECT_EQ(ev.Count("OnReplicationError"), 1);
    if (abortOnError) {
      EXPECT_EQ(ev.Count("OnRowReplicating"), 1);
      EXPECT_EQ(ev.Count("OnAbort"), 1);
      auto at = std::find(ev.events.begin(), ev.events.end(), "OnReplicationError");
      const std::vector<std::string> after(at + 1, ev.events.end());
      const std::vector<std::string> expected = {"OnProgress", "OnProgress", "OnFinished", "OnDisconnect",
                                                 "OnProgress", "OnAbort",    "OnProgress"};
      EXPECT_EQ(after, expected);
      EXPECT_TRUE(Read(dbs.remote, "select ID from CUSTOMER").empty());
    } else {
      EXPECT_EQ(ev.Count("OnRowReplicating"), 2);
      EXPECT_EQ(ev.Count("OnAbort"), 0);
      EXPECT_EQ(Read(dbs.remote, "select ID from CUSTOMER"), (Rows{{"2"}}));
    }
  }
}

TEST(RunFb, AbortReplicationFromAHandlerStopsAfterTheCurrentLine) {
  TwoDatabases dbs({CustomerTable()});
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'a')");
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (2, 'b')");
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->OnRowReplicated = [&](TObject*) {
    ev.events.push_back("OnRowReplicated");
    rig.repl->AbortReplication();
  };
  rig.repl->Replicate();
  EXPECT_EQ(ev.Count("OnRowReplicating"), 1);
  EXPECT_EQ(ev.Count("OnAbort"), 1);
  EXPECT_EQ(ev.Count("OnFinished"), 1);
  EXPECT_EQ(Read(dbs.remote, "select ID from CUSTOMER"), (Rows{{"1"}}));
  EXPECT_EQ(PendingFor(dbs.local), 1);
  EXPECT_FALSE(rig.repl->IsReplicating());
  // Replicate called from inside a run returns at once.
  int nested = 0;
  rig.repl->OnProgress = [&](TObject*) {
    // Only the first OnProgress calls Replicate again. The stopping handler from above is still in
    // place, so this run too ends after one line, which is row 2, the last one pending.
    if (nested++ == 0) rig.repl->Replicate();
  };
  rig.repl->Replicate();
  EXPECT_EQ(Read(dbs.remote, "select ID from CUSTOMER order by ID"), (Rows{{"1"}, {"2"}}));
}

// A change committed by the application while a run is in progress is not
// deleted with the line the run carries for the same row: the next run
// carries it.
TEST(RunFb, ChangesMadeDuringARunAreCarriedByTheNext) {
  TwoDatabases dbs({CustomerTable()});
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'first')", kApp);
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (2, 'first')", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  int line = 0;
  rig.repl->OnRowReplicating = [&](TObject*) {
    // Committed on another connection after the run loaded its log, so neither the new value nor
    // its log rows belong to the run's snapshot. The counter keeps it from happening again in the
    // second run.
    if (++line == 1) Sql(dbs.local, "update CUSTOMER set NAME = 'during' where ID = 2", kApp);
  };
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  // The run carried the row as its snapshot saw it.
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER where ID = 2")[0][0], "first");
  // The rows of the two inserts are gone. The two left are the old and new values of the update,
  // which the run must not delete although they name the same record as its second line.
  EXPECT_EQ(PendingFor(dbs.local), 2);
  rig.repl->Replicate();
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER where ID = 2")[0][0], "during");
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

// Random inserts, updates, key changes and deletes on both sides over several
// runs, with conflicts resolved by a random choice: in the end both databases
// hold the same rows.
// Random application changes to shared rows: updates, deletes, key changes,
// inserts (sometimes of the same key on both sides) and reference sets.
struct RandomChanges {
  // The seed is fixed so that a failing sequence can be run again; each test makes its own object
  // and starts from the beginning.
  std::mt19937 rng{20261218};
  // New keys count up from 1000 on side 0 and from 5000 on side 1. Six rounds of twelve operations
  // use at most 72 a side, so the ranges never meet, and both sides can create the same key only
  // among 100 to 104.
  int nextId[2] = {1000, 5000};
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  void Make(const std::string& db, int side) {
    Conn app(db, kApp);
    for (int op = 0; op < 12; ++op) {
      Rows customers = app.Query("select ID from CUSTOMER");
      Rows lines = app.Query("select ID from ORDERLINE");
      const int what = pick(8);
      if (what == 0 || customers.empty()) {
        // Sometimes both sides create the same key.
        const int id = pick(4) == 0 ? 100 + pick(5) : nextId[side]++;
        if (app.Scalar("select count(*) from CUSTOMER where ID = " + std::to_string(id)) == "0")
          app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'c" + std::to_string(id) +
                   "')");
      } else if (what == 1 || what == 2) {
        app.Exec("update CUSTOMER set NAME = 'u" + std::to_string(pick(1000)) +
                 "' where ID = " + customers[pick(static_cast<int>(customers.size()))][0]);
      } else if (what == 3) {
        const int id = nextId[side]++;
        app.Exec("update CUSTOMER set ID = " + std::to_string(id) +
                 " where ID = " + customers[pick(static_cast<int>(customers.size()))][0]);
      } else if (what == 4) {
        app.Exec("delete from CUSTOMER where ID = " + customers[pick(static_cast<int>(customers.size()))][0]);
      } else if (what == 5 || lines.empty()) {
        app.Exec("insert into ORDERLINE (ID, CUST_ID, QTY) values (" + std::to_string(nextId[side]++) + ", " +
                 std::to_string(pick(4)) + ", " + std::to_string(pick(50)) + ")");
      } else if (what == 6) {
        app.Exec("update ORDERLINE set QTY = " + std::to_string(pick(50)) +
                 " where ID = " + lines[pick(static_cast<int>(lines.size()))][0]);
      } else {
        app.Exec("delete from ORDERLINE where ID = " + lines[pick(static_cast<int>(lines.size()))][0]);
      }
    }
    app.Commit();
  }
};

// Line by line, and with key lines written in batches.
class RandomChangesFb : public ::testing::TestWithParam<int> {};

TEST_P(RandomChangesFb, ChangesOnBothSidesConverge) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable()});
  ReplicatorRig rig(dbs.local, dbs.remote);
  TStatementCount count;
  rig.repl->SetDBProvider(new TCountingProvider(&rig.owner, count));
  rig.repl->BatchLines = GetParam();
  EventLog ev(*rig.repl);
  RandomChanges random;
  auto pick = [&](int n) { return random.pick(n); };
  int conflicts = 0;
  auto change = [&](const std::string& db, int side) { random.Make(db, side); };
  auto resolve = [&] {
    Conn admin(dbs.local, "SYSDBA");
    for (const auto& row : admin.Query("select CODE from RPL$CONFLICTS where CHOSEN_USER is null")) {
      admin.Exec(std::string("update RPL$CONFLICTS set CHOSEN_USER = '") + (pick(2) ? kRemoteRepl : kLocalRepl) +
                 "' where CODE = " + row[0]);
      ++conflicts;
    }
    admin.Commit();
  };

  for (int round = 0; round < 6; ++round) {
    change(dbs.local, 0);
    change(dbs.remote, 1);
    rig.repl->Replicate();
    resolve();
  }
  for (int settle = 0; settle < 3; ++settle) {
    rig.repl->Replicate();
    resolve();
  }
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_GT(conflicts, 0);
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS")[0][0], "0");
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
  for (const char* sql :
       {"select ID, NAME from CUSTOMER order by ID", "select ID, CUST_ID, QTY from ORDERLINE order by ID"}) {
    Rows l = Read(dbs.local, sql), r = Read(dbs.remote, sql);
    EXPECT_FALSE(l.empty());
    EXPECT_EQ(l, r) << sql;
  }
  // Batched runs wrote their key lines in blocks, in both directions.
  if (GetParam() > 1) {
    EXPECT_GT(count.blocks[dbs.local], 0);
    EXPECT_GT(count.blocks[dbs.remote], 0);
  } else {
    EXPECT_TRUE(count.blocks.empty());
  }
  // Either way the replicated lines' log rows went by CODE ranges.
  EXPECT_GT(count.logBlocks[dbs.local], 0);
  EXPECT_GT(count.logBlocks[dbs.remote], 0);
}

INSTANTIATE_TEST_SUITE_P(BatchLines, RandomChangesFb, ::testing::Values(0, 60),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? "InBatches" : "LineByLine";
                         });

// With a policy on both tables nobody chooses: every round converges in the
// one run that follows it, to the policy's winner, with an audit record per
// conflict and none left open.
TEST(RunFb, RandomChangesConvergeInOneRunPerRoundUnderAPolicy) {
  for (TNvConflictPolicy policy : {cpLocal, cpRemote}) {
    SCOPED_TRACE(ConflictPolicyName(policy));
    TwoDatabases dbs({CustomerTable(), OrderLineTable()});
    ReplicatorRig rig(dbs.local, dbs.remote);
    for (const char* t : {"CUSTOMER", "ORDERLINE"}) rig.repl->SetConflictPolicy(t, policy);
    EventLog ev(*rig.repl);
    RandomChanges random;
    const char* sqls[] = {"select ID, NAME from CUSTOMER order by ID",
                          "select ID, CUST_ID, QTY from ORDERLINE order by ID"};
    int settled = 0;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      random.Make(dbs.local, 0);
      random.Make(dbs.remote, 1);
      // Each row or set in conflict ends as the winning side held it before
      // the run; everything else merges.
      const std::string& winner = policy == cpLocal ? dbs.local : dbs.remote;
      std::map<std::string, Rows> customerBefore, setBefore;
      for (const auto& row : Read(winner, sqls[0])) customerBefore[row[0]].push_back(row);
      for (const auto& row : Read(winner, sqls[1])) setBefore[row[1]].push_back(row);
      const std::string lastCode = Read(dbs.local, "select coalesce(max(CODE), 0) from RPL$CONFLICTS")[0][0];
      rig.repl->Replicate();
      ASSERT_TRUE(ev.errors.empty()) << ev.errors[0];
      EXPECT_EQ(ev.Count("OnConflict"), 0);
      EXPECT_EQ(PendingFor(dbs.local), 0);
      EXPECT_EQ(PendingFor(dbs.remote), 0);
      for (const char* sql : sqls) EXPECT_EQ(Read(dbs.local, sql), Read(dbs.remote, sql)) << sql;
      const Rows found = Read(dbs.local, "select TABLE_NAME, PK1_VALUE, REF_VALUE, CHOSEN_USER from RPL$CONFLICTS "
                                         "where CODE > " +
                                             lastCode);
      for (const auto& c : found) {
        SCOPED_TRACE(c[0] + " " + c[1] + " " + c[2]);
        EXPECT_EQ(c[3], policy == cpLocal ? kLocalRepl : kRemoteRepl);
        if (c[0] == "CUSTOMER")
          EXPECT_EQ(Read(dbs.local, "select ID, NAME from CUSTOMER where ID = " + c[1]), customerBefore[c[1]]);
        else
          EXPECT_EQ(Read(dbs.local, "select ID, CUST_ID, QTY from ORDERLINE where CUST_ID = " + c[2] + " order by ID"),
                    setBefore[c[2]]);
      }
      settled += static_cast<int>(found.size());
    }
    EXPECT_EQ(ev.Count("OnConflictSettled"), settled);
    EXPECT_GT(settled, 0);
    const char* open = "select count(*) from RPL$CONFLICTS where CHOSEN_USER is null";
    EXPECT_EQ(Read(dbs.local, open)[0][0], "0");
    EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS")[0][0], std::to_string(settled));
    EXPECT_EQ(Read(dbs.remote, "select count(*) from RPL$CONFLICTS")[0][0], std::to_string(settled));
  }
}

}  // namespace
}  // namespace replidex::testing
