// One mixed run (inserts, updates and deletes in both directions, written in
// batches, a reference line, procedure calls, a key from the remote generator,
// a conflict whose choice is applied) with a fault injected at each of its
// calls in turn: the call fails, loses its connection, or is performed and
// then loses it. For each call of the commit at the end of the run, also a
// crash: a child process running the same run is killed at that call. Then
// clean runs, after
// which both databases must hold what a run without faults leaves: nothing
// lost, duplicated or replayed twice, nothing prepared left, and no exception
// out of Replicate.
//
// CI runs every call of the commit and recovery and a sample of the others;
// REPLIDEX_FULL_SWEEP=1 (tools/fault-sweep.sh) runs every call.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/ReplTestEnv.h"
#include "support/FaultProvider.h"
#include "support/Process.h"

namespace replidex::testing {
namespace {

namespace fs = std::filesystem;

const char* const kChildEnv = "REPLIDEX_SWEEP_CHILD";

// The two databases of the mixed run, saved once as they are before it.
class MixedRun {
 public:
  MixedRun() : dbs_(Tables()) {
    for (const auto& db : {dbs_.local, dbs_.remote}) {
      Sql(db, "create generator GEN_CUSTOMER");
      Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
      Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
      Sql(db, "grant all on NOTES to PUBLIC");
      AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
    }
    Sql(dbs_.remote, "set generator GEN_CUSTOMER to 1000");
    // Rows both sides know, then a conflict on customer 2 with its choice.
    {
      Conn app(dbs_.local, kApp);
      for (int id = 1; id <= 5; ++id)
        app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'c" + std::to_string(id) + "')");
      app.Exec("insert into ORDERLINE (ID, CUST_ID, QTY) values (1, 1, 10)");
      app.Commit();
    }
    {
      ReplicatorRig rig(dbs_.local, dbs_.remote);
      rig.repl->Replicate();
      Sql(dbs_.local, "update CUSTOMER set NOTE = 'local' where ID = 2");
      Sql(dbs_.remote, "update CUSTOMER set NOTE = 'remote' where ID = 2");
      rig.repl->Replicate();
    }
    if (testing::Read(dbs_.local, "select count(*) from RPL$CONFLICTS")[0][0] != "1")
      throw std::runtime_error("the mixed run's conflict was not recorded");
    Sql(dbs_.local, "update RPL$CONFLICTS set CHOSEN_USER = 'RREPL'");
    // The changes of the run.
    {
      Conn app(dbs_.local, kApp);
      app.Exec("insert into CUSTOMER (ID, NAME) values (6, 'new local')");
      app.Exec("update CUSTOMER set NAME = 'changed locally' where ID = 1");
      app.Exec("delete from CUSTOMER where ID = 3");
      app.Exec("insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (-1, 'keyed locally', 'Y')");
      app.Exec("insert into ORDERLINE (ID, CUST_ID, QTY) values (2, 1, 20)");
      app.Exec("update ORDERLINE set QTY = 11 where ID = 1");
      app.Exec("execute procedure RPL$ADD_NOTE(1, 'from local')");
      app.Commit();
      Conn rapp(dbs_.remote, kApp);
      rapp.Exec("insert into CUSTOMER (ID, NAME) values (20, 'new remote')");
      rapp.Exec("update CUSTOMER set NAME = 'changed remotely' where ID = 4");
      rapp.Exec("delete from CUSTOMER where ID = 5");
      rapp.Exec("execute procedure RPL$ADD_NOTE(2, 'from remote')");
      rapp.Commit();
    }
    for (const auto& db : {dbs_.local, dbs_.remote}) fs::copy_file(db, db + ".before");
  }

  const std::string& Local() const { return dbs_.local; }
  const std::string& Remote() const { return dbs_.remote; }

  // Both databases as they were before the run.
  void Restore() const {
    for (const auto& db : {dbs_.local, dbs_.remote})
      fs::copy_file(db + ".before", db, fs::copy_options::overwrite_existing);
  }

  // What both databases hold: the rows of each table (keys from the remote
  // generator may differ between runs, so customers are compared by their
  // other columns, and both sides must agree on every key), the pending log
  // rows, the conflicts and the prepared transactions.
  struct State {
    std::map<std::string, Rows> tables;
    bool operator==(const State& o) const { return tables == o.tables; }
  };
  State Snapshot(const std::string& db) const {
    State s;
    s.tables["CUSTOMER"] = testing::Read(db, "select NAME, NOTE from CUSTOMER order by NAME, NOTE");
    s.tables["ORDERLINE"] = testing::Read(db, "select ID, CUST_ID, QTY from ORDERLINE order by ID");
    s.tables["NOTES"] = testing::Read(db, "select ID, NOTE from NOTES order by ID, NOTE");
    s.tables["pending"] = testing::Read(db, "select count(*) from RPL$LOG where LOGIN in ('LREPL', 'RREPL')");
    s.tables["conflicts"] = testing::Read(db, "select count(*) from RPL$CONFLICTS");
    s.tables["limbo"] = testing::Read(db, "select count(*) from RDB$TRANSACTIONS where RDB$TRANSACTION_STATE = 1");
    return s;
  }
  Rows Keys(const std::string& db) const {
    return testing::Read(db, "select ID, NAME, NOTE, RPL$LOCAL from CUSTOMER order by ID");
  }

 private:
  static std::vector<TableSpec> Tables() { return {CustomerTable(), OrderLineTable()}; }
  TwoDatabases dbs_;
};

// Key lines of a table and side go in batches (a block for their writes and
// one for their log rows), as the replidex tool runs them.
constexpr int kBatchLines = 60;

// A replicator on the fault provider, as the sweep runs it.
struct FaultRig {
  FaultRig(const std::string& local, const std::string& remote) : rig(local, remote) {
    provider = new TFaultProvider(&rig.owner, plan);
    rig.repl->SetDBProvider(provider);
    rig.repl->SetKeepConnection(false);
    rig.repl->BatchLines = kBatchLines;
  }
  TFaultPlan plan;  // outlives the provider's objects
  ReplicatorRig rig;
  TFaultProvider* provider;
};

// Runs until nothing is left to do (at most three runs: a line carried under
// a master's new key keeps its log rows for one more run).
void CleanRuns(const MixedRun& m, std::string& errors) {
  ReplicatorRig rig(m.Local(), m.Remote());
  rig.repl->BatchLines = kBatchLines;
  EventLog ev(*rig.repl);
  for (int i = 0; i < 3; ++i) {
    ev.errors.clear();
    try {
      rig.repl->Replicate();
    } catch (const std::exception& e) {
      errors += std::string("clean run raised: ") + e.what() + "; ";
    }
    for (const auto& e : ev.errors) errors += "clean run " + std::to_string(i + 1) + ": " + e + "; ";
  }
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs the mixed run in a child process that kills itself at call `k`;
// true when it died of SIGKILL.
bool RunKilledChild(const MixedRun& m, int64_t k) {
  Process child({SelfPath(), "--gtest_filter=FaultSweepChildFb.MixedRunKilledAtACall"},
                {std::string(kChildEnv) + "=" + m.Local() + "|" + m.Remote() + "|" + std::to_string(k)}, {},
                m.Local() + ".child.log");
  const ProcessResult r = child.Finish(60000);
  return !r.timedOut && r.signal == SIGKILL;
}

// The child's side of RunKilledChild; skipped in an ordinary test run.
TEST(FaultSweepChildFb, MixedRunKilledAtACall) {
  const char* given = std::getenv(kChildEnv);
  if (!given) GTEST_SKIP() << "runs only as the child of the fault sweep";
  const std::string s = given;
  const size_t a = s.find('|'), b = s.rfind('|');
  FaultRig f(s.substr(0, a), s.substr(a + 1, b - a - 1));
  f.plan.Arm(std::stoll(s.substr(b + 1)), TFault::Kill);
  f.rig.repl->Replicate();
  FAIL() << "the run was not killed";
}

// One part of the sweep per test, so that the parts run in parallel: one kind
// of fault at each call in turn, or a crash at each call of the commit.
enum class SweepPart { Fail, Lose, DoThenLose, Crash };

class FaultSweepFb : public ::testing::TestWithParam<SweepPart> {};

TEST_P(FaultSweepFb, EveryFaultAtEveryCallEndsWithBothDatabasesEqual) {
  MixedRun m;
  // The run without faults: its calls, and what the clean runs leave.
  std::vector<std::string> names;
  {
    FaultRig f(m.Local(), m.Remote());
    f.plan.OnCall = [&](int64_t, const std::string& name) { names.push_back(name); };
    f.plan.Arm(0, TFault::None);
    EventLog ev(*f.rig.repl);
    f.rig.repl->Replicate();
    ASSERT_TRUE(ev.errors.empty()) << ev.errors[0];
    ASSERT_EQ(ev.Count("OnReplicateProc ADD_NOTE"), 2);
    ASSERT_GE(ev.Count("OnGenReplicating"), 1);
    // The key lines of each side went in blocks.
    ASSERT_EQ(f.rig.repl->BlockQuery->GetSQL().rfind("execute block", 0), 0u);
  }
  std::string errors;
  CleanRuns(m, errors);
  ASSERT_EQ(errors, "");
  const MixedRun::State expected = m.Snapshot(m.Local());
  ASSERT_EQ(m.Snapshot(m.Remote()), expected);
  ASSERT_EQ(expected.tables.at("pending"), (Rows{{"0"}}));
  ASSERT_EQ(expected.tables.at("NOTES"), (Rows{{"1", "from local"}, {"2", "from remote"}}));
  const int64_t calls = static_cast<int64_t>(names.size());

  // The commit at the end of the run: from the identity queries before the
  // two prepares to the two commits.
  int64_t commitFrom = 0;
  for (int64_t i = calls - 2; i >= 1; --i)
    if (names[i] == "prepare" && names[i + 1] == "prepare") {
      commitFrom = i - 1;  // 1-based number of the first identity query
      break;
    }
  ASSERT_GT(commitFrom, 0);
  const int64_t commitTo = commitFrom + 5;

  const bool full = std::getenv("REPLIDEX_FULL_SWEEP") != nullptr;
  auto sampled = [&](int64_t k) { return full || k <= 8 || (k >= commitFrom - 2 && k <= commitTo) || k % 7 == 0; };

  auto check = [&](const std::string& label, const std::string& faultErrors) {
    SCOPED_TRACE(label);
    std::string clean;
    CleanRuns(m, clean);
    EXPECT_EQ(faultErrors + clean, "");
    const MixedRun::State local = m.Snapshot(m.Local()), remote = m.Snapshot(m.Remote());
    EXPECT_EQ(local.tables, expected.tables);
    EXPECT_EQ(remote.tables, expected.tables);
    EXPECT_EQ(m.Keys(m.Local()), m.Keys(m.Remote()));
    return !::testing::Test::HasFailure();
  };
  if (GetParam() == SweepPart::Crash) {
    // A crash at each call of the commit: the child is killed there, a fresh
    // run settles what it left.
    int64_t crashes = 0;
    for (int64_t k = commitFrom; k <= commitTo && !::testing::Test::HasFailure(); ++k) {
      m.Restore();
      ASSERT_TRUE(RunKilledChild(m, k)) << "the child was not killed at call " << k;
      ++crashes;
      check("crash at call " + std::to_string(k) + " (" + names[k - 1] + ")", "");
    }
    std::printf("[ sweep    ] %lld calls per run; %lld crashes at the commit\n", static_cast<long long>(calls),
                static_cast<long long>(crashes));
    return;
  }
  const TFault fault = GetParam() == SweepPart::Fail   ? TFault::Fail
                       : GetParam() == SweepPart::Lose ? TFault::Lose
                                                       : TFault::DoThenLose;
  const char* what = GetParam() == SweepPart::Fail   ? "fails"
                     : GetParam() == SweepPart::Lose ? "loses its connection"
                                                     : "loses its reply";
  int64_t injected = 0, cases = 0;
  for (int64_t k = 1; k <= calls && !::testing::Test::HasFailure(); ++k) {
    if (!sampled(k)) continue;
    m.Restore();
    std::string escaped;
    {
      FaultRig f(m.Local(), m.Remote());
      f.plan.Arm(k, fault);
      try {
        f.rig.repl->Replicate();
      } catch (const std::exception& e) {
        escaped = std::string("Replicate raised: ") + e.what() + "; ";
      }
      injected += f.plan.Injected();
    }
    ++cases;
    check("call " + std::to_string(k) + " (" + names[k - 1] + ") " + what, escaped);
  }
  std::printf("[ sweep    ] %lld calls per run; %lld faults injected in %lld runs (%s)\n",
              static_cast<long long>(calls), static_cast<long long>(injected), static_cast<long long>(cases),
              full ? "every call" : "sampled; REPLIDEX_FULL_SWEEP=1 for every call");
  EXPECT_EQ(injected, cases);
}

std::string PartName(const ::testing::TestParamInfo<SweepPart>& info) {
  static const char* const names[] = {"Fail", "Lose", "DoThenLose", "Crash"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Parts, FaultSweepFb,
                         ::testing::Values(SweepPart::Fail, SweepPart::Lose, SweepPart::DoThenLose, SweepPart::Crash),
                         PartName);

}  // namespace
}  // namespace replidex::testing
