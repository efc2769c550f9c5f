// A commit cut short at each of its steps leaves both databases as a crash
// would (every connection cut at once); the next run settles what is left
// prepared, reports it, and ends with both databases equal. Prepared
// transactions that are not the replicator's are never touched.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <replidex/NvReplicator/TwoSidedCommit.h>
#include "support/ReplTestEnv.h"
#include "support/FaultProvider.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {


const char* const kCustomers = "select ID, NAME from CUSTOMER order by ID";
const char* const kLimbo = "select count(*) from RDB$TRANSACTIONS where RDB$TRANSACTION_STATE = 1";

// Two databases with changes pending on both sides and a replicator on a
// fault provider.
struct Scenario {
  Scenario() : dbs({CustomerTable()}) {
    for (int id = 1; id <= 3; ++id)
      Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'local')");
    Sql(dbs.remote, "insert into CUSTOMER (ID, NAME) values (10, 'remote')");
    provider = new TFaultProvider(&rig.owner, plan);
    rig.repl->SetDBProvider(provider);
    rig.repl->SetKeepConnection(false);
    rig.repl->OnRecovery = [this](TObject*, const TNvRecoveryInfo& info) {
      recoveries.push_back(std::string(info.Local ? "local " : "remote ") + (info.Action == raCommitted ? "committed"
                                                                             : info.Action == raRolledBack
                                                                                 ? "rolled back"
                                                                                 : "left"));
    };
  }
  void ExpectEqualAndNothingLeft() {
    const Rows expected = {{"1", "local"}, {"2", "local"}, {"3", "local"}, {"10", "remote"}};
    EXPECT_EQ(Read(dbs.local, kCustomers), expected);
    EXPECT_EQ(Read(dbs.remote, kCustomers), expected);
    EXPECT_EQ(PendingFor(dbs.local), 0);
    EXPECT_EQ(PendingFor(dbs.remote), 0);
    EXPECT_EQ(Read(dbs.local, kLimbo)[0][0], "0");
    EXPECT_EQ(Read(dbs.remote, kLimbo)[0][0], "0");
  }

  TwoDatabases dbs;
  TFaultPlan plan;  // outlives the provider's objects, which the rig frees
  ReplicatorRig rig{dbs.local, dbs.remote};
  TFaultProvider* provider;
  std::vector<std::string> recoveries;
};

// The calls of the commit at the end of a run, in order, found by a run
// without faults: each side's identity, each side's prepare, each commit.
std::vector<std::string> CommitStepNames() { return {"exec", "exec", "prepare", "prepare", "commit", "commit"}; }

// The number of the call of commit step `step` (an index in
// CommitStepNames()) in the scenario's run, from a run that is not cut.
int64_t CommitStepCall(int step) {
  Scenario probe;
  std::vector<std::string> names;
  probe.plan.OnCall = [&](int64_t, const std::string& name) { names.push_back(name); };
  probe.plan.Arm(0, TFault::None);
  probe.rig.repl->Replicate();
  for (size_t i = 1; i + 1 < names.size(); ++i)
    if (names[i] == "prepare" && names[i + 1] == "prepare") {
      const size_t first = i - 2;  // two identity queries come first
      const std::vector<std::string> calls(names.begin() + static_cast<long>(first),
                                           names.begin() + static_cast<long>(std::min(first + 6, names.size())));
      EXPECT_EQ(calls, CommitStepNames());
      probe.ExpectEqualAndNothingLeft();
      return static_cast<int64_t>(first) + 1 + step;
    }
  ADD_FAILURE() << "no commit in the run";
  return 0;
}

TEST(RecoveryFb, ACommitCutShortAtEachStepIsSettledByTheNextRun) {
  // Where the commit was cut, and what the next run finds prepared and does.
  struct Case {
    int step;  // index in CommitStepNames()
    std::vector<std::string> recoveries;
  } cases[] = {
      {0, {}},  // before anything is prepared
      {1, {}},
      {2, {}},                                       // the local prepare never ran
      {3, {"local rolled back"}},                    // local prepared, remote not
      {4, {"local committed", "remote committed"}},  // both prepared, none committed
      {5, {"remote committed"}},                     // local committed, remote prepared
  };
  const int64_t firstStep = CommitStepCall(0);
  ASSERT_GT(firstStep, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE("cut at commit step " + std::to_string(c.step));
    Scenario s;
    EventLog ev(*s.rig.repl);
    s.plan.Arm(firstStep + c.step, TFault::CutAll);
    ASSERT_NO_THROW(s.rig.repl->Replicate());
    EXPECT_EQ(s.plan.Injected(), 1);
    EXPECT_GE(ev.Count("OnConnectionLost"), 1);
    const int prepared = std::stoi(Read(s.dbs.local, kLimbo)[0][0]) + std::stoi(Read(s.dbs.remote, kLimbo)[0][0]);
    EXPECT_EQ(prepared, static_cast<int>(c.recoveries.size()));

    ev.events.clear();
    ev.errors.clear();
    ASSERT_NO_THROW(s.rig.repl->Replicate());
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_EQ(s.recoveries, c.recoveries);
    s.ExpectEqualAndNothingLeft();
  }
}

// A database lost while recovery asks about a partner: the run stops with
// one message naming it, nothing is settled blindly, and a later run settles
// both.
TEST(RecoveryFb, ADatabaseLostDuringRecoveryStopsTheRunAndDecidesNothing) {
  Scenario s;
  s.plan.Arm(CommitStepCall(4), TFault::CutAll);  // both prepared, neither committed
  s.rig.repl->Replicate();
  ASSERT_EQ(Read(s.dbs.local, kLimbo)[0][0], "1");
  ASSERT_EQ(Read(s.dbs.remote, kLimbo)[0][0], "1");

  // The next run: two connects, two starts, each side's identity, the local
  // limbo records, then the question to the remote side about the partner.
  EventLog ev(*s.rig.repl);
  std::vector<std::string> names;
  s.plan.OnCall = [&](int64_t, const std::string& name) { names.push_back(name); };
  s.plan.Arm(8, TFault::Lose);
  ASSERT_NO_THROW(s.rig.repl->Replicate());
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8),
            (std::vector<std::string>{"connect", "connect", "start", "start", "exec", "exec", "exec", "exec"}));
  ASSERT_EQ(ev.Count("OnException"), 1);
  EXPECT_NE(ev.errors.back().find("database " + s.dbs.remote + " cannot be reached"), std::string::npos)
      << ev.errors.back();
  EXPECT_TRUE(s.recoveries.empty());
  EXPECT_EQ(Read(s.dbs.local, kLimbo)[0][0], "1");
  EXPECT_EQ(Read(s.dbs.remote, kLimbo)[0][0], "1");

  s.plan.OnCall = nullptr;
  s.plan.Disarm();
  ev.errors.clear();
  s.rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(s.recoveries, (std::vector<std::string>{"local committed", "remote committed"}));
  s.ExpectEqualAndNothingLeft();
}

TEST(RecoveryFb, APreparedTransactionOfTheApplicationIsLeftAlone) {
  Scenario s;
  Sql(s.dbs.local, "create table APPDATA (ID integer)");
  {
    // The application's own two-phase work, cut after its prepare.
    TComponent owner(nullptr);
    TNvFbProvider provider(&owner);
    auto* db = static_cast<TNvFbDatabase*>(provider.NewDatabase(&owner));
    db->SetDBName(s.dbs.local);
    db->SetConnected(true);
    TNVTransaction* tr = provider.NewTransaction(&owner);
    tr->SetDatabase(db);
    tr->StartTransaction();
    db->ExecuteImmediate(tr, "insert into APPDATA values (1)");
    tr->PrepareCommit("the application's own description");
    db->Sever();
  }
  ASSERT_EQ(Read(s.dbs.local, kLimbo)[0][0], "1");
  EventLog ev(*s.rig.repl);
  s.rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_TRUE(s.recoveries.empty());
  EXPECT_EQ(Read(s.dbs.local, kLimbo)[0][0], "1");
  const Rows expected = {{"1", "local"}, {"2", "local"}, {"3", "local"}, {"10", "remote"}};
  EXPECT_EQ(Read(s.dbs.remote, kCustomers), expected);
}

// Several configurations share a hub: another one's commit, prepared there,
// ends while this run's recovery lists the hub's prepared transactions, and
// takes its record and description with it. Recovery passes over it (it is
// no longer prepared) instead of ending the run on "BLOB not found", and the
// run carries its lines.
TEST(RecoveryFb, AnotherRunsCommitEndingWhileRecoveryReadsItIsPassedOver) {
  Scenario s;
  Sql(s.dbs.remote, "create table OTHERS (ID integer)");
  TComponent owner(nullptr);
  TNvFbProvider provider(&owner);
  auto* db = static_cast<TNvFbDatabase*>(provider.NewDatabase(&owner));
  db->SetDBName(s.dbs.remote);
  db->SetConnected(true);
  TNVTransaction* tr = provider.NewTransaction(&owner);
  tr->SetDatabase(db);
  tr->StartTransaction();
  db->ExecuteImmediate(tr, "insert into OTHERS values (1)");
  // Another branch's pair: its local side is another database.
  tr->PrepareCommit(DescribePreparedPair("host", {s.dbs.local + ".other", 7}, {s.dbs.remote, 8}));
  ASSERT_EQ(Read(s.dbs.remote, kLimbo)[0][0], "1");

  // The other commit completes once recovery has listed the remote side's
  // prepared transactions and before it reads their descriptions: calls are
  // the two connects, the two starts, each side's identity, then each side's
  // prepared transactions.
  std::vector<std::string> names;
  s.plan.OnCall = [&](int64_t, const std::string& name) { names.push_back(name); };
  s.plan.AfterCall = [&](int64_t number, const std::string&) {
    if (number == 8) tr->Commit();
  };
  s.plan.Arm(0, TFault::None);
  EventLog ev(*s.rig.repl);
  s.rig.repl->Replicate();
  // Its description could not be read: it was looked for again by itself,
  // and was gone.
  ASSERT_GE(names.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9),
            (std::vector<std::string>{"connect", "connect", "start", "start", "exec", "exec", "exec", "exec", "exec"}));
  EXPECT_FALSE(tr->GetActive());
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_TRUE(s.recoveries.empty());
  EXPECT_EQ(Read(s.dbs.remote, "select count(*) from OTHERS")[0][0], "1");
  s.ExpectEqualAndNothingLeft();
}

// Runs `statements` in a transaction of its own on `dbName`, prepares it with
// `description` and cuts the connection: the transaction stays in limbo.
// Returns its number.
int64_t LeaveInLimbo(const std::string& dbName, const std::vector<std::string>& statements,
                     const std::function<std::string(int64_t)>& description) {
  TComponent owner(nullptr);
  TNvFbProvider provider(&owner);
  auto* db = static_cast<TNvFbDatabase*>(provider.NewDatabase(&owner));
  db->SetDBName(dbName);
  db->SetConnected(true);
  TNVTransaction* tr = provider.NewTransaction(&owner);
  tr->SetDatabase(db);
  tr->StartTransaction();
  for (const std::string& sql : statements) db->ExecuteImmediate(tr, sql);
  TNvQuery* q = provider.NewQuery(&owner);
  q->SetDatabase(db);
  q->SetTransaction(tr);
  q->SetSQL("select current_transaction from rdb$database");
  q->Exec();
  const int64_t id = q->GetFieldByIndex(0)->GetValue().AsInt64();
  q->Close();
  tr->PrepareCommit(description(id));
  db->Sever();
  return id;
}

std::string ServerPath(const std::string& dbName) {
  return Read(dbName, "select mon$database_name from mon$database")[0][0];
}

// A transaction in limbo that no description places (none of its own, named
// by none on the other side) is reported with the commands that settle it,
// and never settled by a run; the replicator's own pair, prepared by a run
// cut at its commit, is settled all the same.
TEST(RecoveryFb, ALimboTransactionThatNoDescriptionPlacesIsReportedAndTheOthersAreSettled) {
  Scenario s;
  s.plan.Arm(CommitStepCall(4), TFault::CutAll);  // both prepared, neither committed
  s.rig.repl->Replicate();
  s.plan.Disarm();
  Sql(s.dbs.local, "create table APPDATA (ID integer)");
  const int64_t orphan = LeaveInLimbo(s.dbs.local, {"insert into APPDATA values (1)"},
                                      [](int64_t) { return std::string(); });
  std::vector<TNvRecoveryInfo> unplaced;
  s.rig.repl->OnRecovery = [&](TObject*, const TNvRecoveryInfo& info) {
    if (info.Unplaced) unplaced.push_back(info);
    else
      s.recoveries.push_back(std::string(info.Local ? "local " : "remote ") +
                             (info.Action == raCommitted ? "committed" : "other"));
  };
  EventLog ev(*s.rig.repl);
  s.rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(s.recoveries, (std::vector<std::string>{"local committed", "remote committed"}));
  ASSERT_EQ(unplaced.size(), 1u);
  EXPECT_EQ(unplaced[0].TransactionId, orphan);
  EXPECT_TRUE(unplaced[0].Local);
  EXPECT_EQ(unplaced[0].Action, raLeft);
  const std::string reason = LeftReason(unplaced[0]);
  EXPECT_NE(reason.find("gfix -commit " + std::to_string(orphan) + " " + s.dbs.local), std::string::npos) << reason;
  EXPECT_NE(reason.find("gfix -rollback " + std::to_string(orphan) + " " + s.dbs.local), std::string::npos) << reason;
  // Still in limbo: a run never settles what it cannot place.
  {
    TComponent owner(nullptr);
    TNvFbProvider provider(&owner);
    auto* db = static_cast<TNvFbDatabase*>(provider.NewDatabase(&owner));
    db->SetDBName(s.dbs.local);
    db->SetConnected(true);
    EXPECT_EQ(db->GetTransactionState(orphan), tsLimbo);
    db->SettleLimbo(orphan, false);
  }
  unplaced.clear();
  s.rig.repl->Replicate();
  EXPECT_TRUE(unplaced.empty());
  s.ExpectEqualAndNothingLeft();
}

// A transaction of the replicator's pair whose own description is missing
// is placed by its partner's, which names it, and settled with it.
TEST(RecoveryFb, ATransactionWithoutItsDescriptionIsPlacedByItsPartners) {
  Scenario s;
  const std::string localPath = ServerPath(s.dbs.local), remotePath = ServerPath(s.dbs.remote);
  // The remote side first, without a description; then the local side,
  // whose description names both.
  const int64_t remoteId = LeaveInLimbo(s.dbs.remote, {"insert into CUSTOMER (ID, NAME) values (51, 'remote')"},
                                        [](int64_t) { return std::string(); });
  const int64_t localId = LeaveInLimbo(s.dbs.local, {"insert into CUSTOMER (ID, NAME) values (50, 'local')"},
                                       [&](int64_t id) {
                                         return DescribePreparedPair("host", {localPath, id}, {remotePath, remoteId});
                                       });
  ASSERT_GT(localId, 0);
  EventLog ev(*s.rig.repl);
  s.rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(s.recoveries, (std::vector<std::string>{"local committed", "remote committed"}));
  EXPECT_EQ(Read(s.dbs.local, kLimbo)[0][0], "0");
  EXPECT_EQ(Read(s.dbs.remote, kLimbo)[0][0], "0");
  for (int run = 0; run < 2; ++run) s.rig.repl->Replicate();
  const Rows expected = {{"1", "local"},   {"2", "local"},  {"3", "local"},
                         {"10", "remote"}, {"50", "local"}, {"51", "remote"}};
  EXPECT_EQ(Read(s.dbs.local, kCustomers), expected);
  EXPECT_EQ(Read(s.dbs.remote, kCustomers), expected);
}

}  // namespace
}  // namespace replidex::testing
