// replidex demo, sync and script on real embedded databases.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "DemoTemplate.h"
#include "HeldRows.h"
#include <replidex/NvReplicator/TwoSidedCommit.h>
#include "ToolRunner.h"
#include <replidex/firebird/ScriptRunner.h>
#include "support/FbTestSupport.h"
#include "support/Files.h"

namespace replidex::testing {
namespace {

// A folder prepared by `replidex demo` (the databases end in sync), a copy
// of one made once per build of the tool.
class ToolSync : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("replidex-tool");
    home_ = dir_->Path() + "/config";
    demo_ = dir_->Path() + "/demo";
    demo_result_ = CopyOfDemo(demo_);
    ini_ = demo_ + "/replidex.ini";
    local_ = demo_ + "/local.fdb";
    remote_ = demo_ + "/remote.fdb";
  }
  ToolResult Tool(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, home_, input);
  }
  std::unique_ptr<TempDir> dir_;
  std::string home_, demo_, ini_, local_, remote_;
  ToolResult demo_result_;
};

TEST_F(ToolSync, DemoEndsInSyncAndTellsWhatHappened) {
  const ToolResult& r = demo_result_;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "in sync");
  for (const char* part :
       {"Folder: ", "local -> remote  CUSTOMERS ID=-1: inserted; provisional key ID=-1 replaced by 5",
        "remote -> local  CUSTOMERS ID=4: inserted", "remote -> local  CUSTOMERS ID=3: deleted",
        "local -> remote  ORDERS CUSTOMER_ID=-1: rows replaced (0 deleted, 2 inserted); carried as "
        "ORDERS CUSTOMER_ID=5, its master's new key",
        "procedure SET_PRICE: call replayed; EXECUTE PROCEDURE RPL$SET_PRICE('WIDGET', 1250)",
        "conflict: CUSTOMERS ID=1 was changed on both sides", "Conflict 1: the remote version wins",
        "remote -> local  CUSTOMERS ID=1: updated", "CUSTOMERS: 4 rows, the same on both sides",
        "ORDERS: 5 rows, the same on both sides", "PRICES: 2 rows, the same on both sides"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  // The detail rows of the re-keyed customer followed it on both sides.
  EXPECT_EQ(Scalar(local_, "select count(*) from ORDERS where CUSTOMER_ID = 5"), "2");
  EXPECT_EQ(Scalar(remote_, "select count(*) from ORDERS where CUSTOMER_ID = 5"), "2");
  EXPECT_EQ(Scalar(local_, "select CITY from CUSTOMERS where ID = 1"), "Paris");
  // Nothing is left for the replicator, and the tool reads the demo's configuration.
  ToolResult status = Tool({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("nothing to carry to the remote database"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("nothing to carry to the local database"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Open conflicts: none"), std::string::npos) << status.out;
  // A folder that already holds a demo is refused.
  ToolResult again = RunTool({"demo", "--dir", demo_}, home_);
  EXPECT_EQ(again.status, 3);
  EXPECT_NE(again.err.find("already holds local.fdb"), std::string::npos) << again.err;
}

TEST_F(ToolSync, ExitStatusesOfSync) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  // Nothing pending.
  ToolResult empty = Tool({"sync"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // Changes of both sides arrive: status 0, a summary per table.
  Sql(local_, {"insert into CUSTOMERS (ID, NAME, CITY) values (10, 'Local Ten', 'Oslo')"});
  Sql(remote_, {"update CUSTOMERS set NAME = 'Remote Four' where ID = 4"});
  ToolResult ok = Tool({"sync"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_NE(ok.out.find("Summary: 2 lines replicated, 0 failed, 0 in conflict"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("CUSTOMERS                2 replicated"), std::string::npos) << ok.out;
  EXPECT_EQ(Scalar(remote_, "select NAME from CUSTOMERS where ID = 10"), "Local Ten");
  EXPECT_EQ(Scalar(local_, "select NAME from CUSTOMERS where ID = 4"), "Remote Four");

  // A row changed on both sides: status 1, one line on standard error.
  Sql(local_, {"update CUSTOMERS set CITY = 'L' where ID = 2"});
  Sql(remote_, {"update CUSTOMERS set CITY = 'R' where ID = 2"});
  ToolResult conflict = Tool({"sync", "--quiet"});
  EXPECT_EQ(conflict.status, 1) << conflict.out;
  EXPECT_EQ(Lines(conflict.err), std::vector<std::string>{"replidex: 0 lines failed, 1 in conflict"});
  EXPECT_EQ(Lines(conflict.out).size(), 1u) << conflict.out;  // --quiet: the summary only

  // A line the destination refuses (a column the remote table lacks): status 1.
  Sql(local_, {"alter table ORDERS add NOTE varchar(10)"});
  Sql(local_, {"insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY, NOTE) values (1, 9, 'X', 1, 'n')"});
  ToolResult failed = Tool({"sync"});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.out.find("1 failed"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("failed: ORDERS CUSTOMER_ID=1:"), std::string::npos) << failed.out;
  EXPECT_NE(failed.err.find("1 line failed"), std::string::npos) << failed.err;

  // The run cannot start (the remote database is gone): status 3, one line
  // naming the database.
  std::filesystem::rename(remote_, remote_ + ".away");
  ToolResult error = Tool({"sync"});
  EXPECT_EQ(error.status, 3) << error.out;
  ASSERT_EQ(Lines(error.err).size(), 1u) << error.err;
  EXPECT_NE(error.err.find("replidex: cannot open the remote database " + remote_ + " as BRANCH:"), std::string::npos)
      << error.err;
  std::filesystem::rename(remote_ + ".away", remote_);

  // A run that ends on an error after it started (a replication login that
  // may no longer read the log): status 3, the error in one line.
  Sql(local_,
      {"insert into CUSTOMERS (ID, NAME, CITY) values (11, 'Eleven', 'Rome')", "revoke all on RPL$LOG from OFFICE"});
  ToolResult broken = Tool({"sync"});
  EXPECT_EQ(broken.status, 3) << broken.out;
  ASSERT_EQ(Lines(broken.err).size(), 1u) << broken.err;
  EXPECT_NE(broken.err.find("replidex: the run ended on an error:"), std::string::npos) << broken.err;
  EXPECT_NE(broken.out.find("Summary: the run ended on an error:"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("; no line was loaded, nothing was carried in "), std::string::npos) << broken.out;
  Sql(local_, {"grant all on RPL$LOG to OFFICE"});
  Tool({"sync", "--quiet"});  // the failed line and the conflict of above are still there
  EXPECT_EQ(Scalar(remote_, "select NAME from CUSTOMERS where ID = 11"), "Eleven");
}

// Text from a database never reaches the terminal raw: a log row whose table
// name, key and reference hold an escape sequence and line breaks cannot
// drive the terminal nor forge a line of output, in any subcommand.
TEST_F(ToolSync, TextFromTheLogIsShownEscaped) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  const std::string forged = "'EVIL' || ascii_char(27) || '[2J' || ascii_char(10) || 'Summary: 99 lines replicated'";
  Sql(local_, {"insert into RPL$LOG (CODE, LOGIN, TABLE_NAME, PK1_NAME, PK1_VALUE, CONFLICT) values (900001, "
               "'OFFICE', " +
                   forged + ", 'ID' || ascii_char(13) || 'X', '1' || ascii_char(10) || 'Stopped.', 'N')",
               "insert into RPL$CONFLICTS (CODE, TABLE_NAME, PK1_VALUE) values (900002, " + forged +
                   ", '7' || ascii_char(27) || ']0;title' || ascii_char(7))",
               "insert into RPL$TABLES values (" + forged + ", null, null)",
               "insert into RPL$USERS (LOGIN, LIBELLE) values ('EVIL' || ascii_char(27) || '[2J', 'x' || "
               "ascii_char(10) || 'Stopped.')"});
  // The log reads only the tables RPL$TABLES lists, on both sides.
  Sql(remote_, {"insert into RPL$TABLES values (" + forged + ", null, null)"});
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // what must appear, escaped
  } cases[] = {
      {{"status"}, "EVIL\\x1b[2J\\nSummary: 99 lines replicated"},
      {{"conflicts"}, "key 7\\x1b]0;title"},
      {{"users", "list", "--side", "local"}, "  EVIL\\x1b[2J "},
      {{"users", "list", "--side", "local"}, "\"x\\nStopped.\""},
      {{"sync"}, "EVIL\\x1b[2J\\nSummary: 99 lines replicated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ToolResult r = Tool(c.args);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.shown), std::string::npos) << all;
    for (char bad : {'\x1b', '\r', '\x07'}) EXPECT_EQ(all.find(bad), std::string::npos) << all;
    for (const std::string& line : Lines(all)) {
      std::string t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      EXPECT_NE(t.rfind("Summary: 99", 0), 0u) << line;
      EXPECT_NE(t.rfind("Stopped.", 0), 0u) << line;
    }
  }
}

TEST_F(ToolSync, WatchRunsOnTheFrequencyAndStopsOnSignals) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  ToolResult noFrequency = RunTool({"config", "init", "--config", ini_, "--name", "demo", "--frequency", "0"}, home_);
  ASSERT_EQ(noFrequency.status, 0);
  ToolResult refused = Tool({"sync", "--watch"});
  EXPECT_EQ(refused.status, 5);
  EXPECT_NE(refused.err.find("has no AutoReplicateFrequency"), std::string::npos) << refused.err;

  ASSERT_EQ(RunTool({"config", "init", "--config", ini_, "--name", "demo", "--frequency", "1"}, home_).status, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // --verbose: runs with nothing to do print their summary too.
    ToolProcess p({"--config", ini_, "sync", "--watch", "--verbose"}, home_);
    ASSERT_TRUE(p.WaitForOutput("Watching: a run every 1 s", 60000)) << p.Sofar().out << p.Sofar().err;
    // At least one run from the timer after the first one.
    auto summaries = [&] {
      size_t n = 0, at = 0;
      while ((at = p.Sofar().out.find("Summary:", at)) != std::string::npos) ++n, ++at;
      return n;
    };
    // Bounded in time, not in reads: every chunk of output ends a Pump.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (summaries() < 2 && std::chrono::steady_clock::now() < end && !p.Pump(100)) {
    }
    EXPECT_GE(summaries(), 2u) << p.Sofar().out;
    p.Signal(sig);
    ToolResult r = p.Wait(60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Stopped."), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A second run of a configuration that is running is refused with the pid
// of the first, whatever spelling names the configuration; the lock of a
// killed run does not block the next one.
TEST_F(ToolSync, OneRunPerConfigurationAtATime) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  ASSERT_EQ(RunTool({"config", "init", "--config", ini_, "--name", "demo", "--frequency", "1"}, home_).status, 0);
  const std::string link = dir_->Path() + "/link.ini";
  std::filesystem::create_symlink(ini_, link);
  auto first = std::make_unique<ToolProcess>(std::vector<std::string>{"--config", ini_, "sync", "--watch"}, home_);
  ASSERT_TRUE(first->WaitForOutput("Watching:", 60000)) << first->Sofar().out << first->Sofar().err;
  const std::string expected = "replidex: a sync of configuration 'demo' is already running (pid " +
                               std::to_string(first->Pid()) + ")";
  const std::vector<std::vector<std::string>> second = {
      {"--config", ini_, "sync"},
      {"--config", ini_, "sync", "--watch"},
      {"--config", ini_, "--name", "DEMO", "sync", "--quiet"},
      {"--config", link, "sync"},
  };
  for (const auto& args : second) {
    SCOPED_TRACE(args.back());
    ToolResult r = RunTool(args, home_);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{expected});
    EXPECT_EQ(r.out.find("Summary:"), std::string::npos) << r.out;
  }
  // Other subcommands are not runs: they work while it runs. The watch runs
  // every second, so status may find its commit halfway (both sides prepared):
  // that is attention, and it lists them.
  ToolResult status = Tool({"status"});
  EXPECT_TRUE(status.status == 0 ||
              (status.status == 1 && status.out.find("Prepared by an earlier run") != std::string::npos))
      << status.status << status.out << status.err;
  EXPECT_NE(status.out.find("Health: "), std::string::npos) << status.out;

  // The first one dies without a word: its lock goes with it.
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(60000).status, 128 + SIGKILL);
  Sql(local_, {"insert into CUSTOMERS (ID, NAME, CITY) values (10, 'Ten', 'Oslo')"});
  ToolResult next = Tool({"sync"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(Scalar(remote_, "select NAME from CUSTOMERS where ID = 10"), "Ten");
}

// Every process keeps its engine root in the runtime folder; the next one
// removes those of killed processes and keeps those of live ones.
TEST_F(ToolSync, RootsOfKilledRunsAreRemovedByTheNextRun) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  ASSERT_EQ(RunTool({"config", "init", "--config", ini_, "--name", "demo", "--frequency", "1"}, home_).status, 0);
  namespace fs = std::filesystem;
  const std::string runtime = dir_->Path() + "/run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
  const std::string base = runtime + "/replidex";
  // The private folders there, each with the pid its owner record names.
  auto folders = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(base)) {
      std::string name = e.path().filename().string();
      if (name.rfind("root-", 0) != 0 && name.rfind("work-", 0) != 0 && name.rfind("new-", 0) != 0) continue;
      out[name] = Trim(ReadFile(e.path().string() + "/owner.pid"));
    }
    return out;
  };
  auto watch = [&] {
    auto p = std::make_unique<ToolProcess>(std::vector<std::string>{"--config", ini_, "sync", "--watch"}, home_, "",
                                           env);
    EXPECT_TRUE(p->WaitForOutput("Watching:", 60000)) << p->Sofar().out << p->Sofar().err;
    return p;
  };

  auto killed = watch();
  const std::string killedPid = std::to_string(killed->Pid());
  killed->Signal(SIGKILL);
  killed->Wait(60000);
  auto left = folders();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->second, killedPid);
  // Made by hand: a folder whose owner died (its record is not locked), one
  // without a record (not made by this tool as it is now), and folders left
  // half made: by a process killed a while ago, or being made right now.
  fs::create_directory(base + "/work-dead01");
  { std::ofstream(base + "/work-dead01/owner.pid") << "999999\n"; }
  fs::create_directory(base + "/root-norecord");
  fs::create_directory(base + "/new-killed");
  { std::ofstream(base + "/new-killed/owner.pid") << "999998\n"; }
  fs::last_write_time(base + "/new-killed", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  fs::create_directory(base + "/new-now");

  auto live = watch();
  const std::string livePid = std::to_string(live->Pid());
  ToolResult status = RunTool({"--config", ini_, "status"}, home_, "", env);
  EXPECT_EQ(status.status, 0) << status.err;
  auto kept = folders();
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.count("work-dead01"), 0u);
  EXPECT_EQ(kept.count("new-killed"), 0u);
  EXPECT_EQ(kept.count("root-norecord"), 1u);
  EXPECT_EQ(kept.count("new-now"), 1u);
  for (const auto& [name, pid] : kept) {
    if (name == "root-norecord" || name == "new-now") continue;
    EXPECT_EQ(pid, livePid) << name;
  }

  live->Signal(SIGKILL);
  live->Wait(60000);
  ASSERT_EQ(RunTool({"--config", ini_, "status"}, home_, "", env).status, 0);
  EXPECT_EQ(folders(), (std::map<std::string, std::string>{{"new-now", ""}, {"root-norecord", ""}}));
}

TEST_F(ToolSync, MasterTablesOfTheLogMustBeOnBothSides) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  // A table missing from RPL$TABLES is not read while RPL$TABLES exists: status says so.
  Sql(local_,
      {"delete from RPL$TABLES where TABLE_NAME = 'CUSTOMERS'", "update CUSTOMERS set CITY = 'Lyon' where ID = 2"});
  ToolResult status = Tool({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("CUSTOMERS is not in RPL$TABLES"), std::string::npos) << status.out;
  // Only one side has it: refused before anything is read.
  Sql(remote_, {"drop table RPL$TABLES"});
  ToolResult r = Tool({"sync"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(Lines(r.err),
            std::vector<std::string>{
                "replidex: RPL$TABLES exists in the local database only; create it in both databases or in neither"});
  // Without it on either side, plain replication goes on.
  Sql(local_, {"drop table RPL$TABLES"});
  ToolResult plain = Tool({"sync"});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(Scalar(remote_, "select CITY from CUSTOMERS where ID = 2"), "Lyon");
}

// Leaves a prepared transaction in each demo database with the replicator's
// description naming both, as a commit cut short after both prepares does
// (a change of customer 1 in the local one, of customer 2 in the remote one). `remoteId`, when not 0, is written for
// the remote transaction instead of its own number.
void LeavePrepared(const std::string& local, const std::string& remote, int64_t remoteId = 0, int lines = -1) {
  EnsureFirebirdRoot();
  TComponent owner(nullptr);
  TNvFbProvider provider(&owner);
  struct Side {
    TNvFbDatabase* db;
    TNVTransaction* tr;
    TNvPreparedParty party;
  };
  auto open = [&](const std::string& path, int customer) {
    Side s;
    s.db = static_cast<TNvFbDatabase*>(provider.NewDatabase(&owner));
    s.db->SetDBName(path);
    s.db->SetUserName("SYSDBA");
    s.db->SetConnected(true);
    s.tr = provider.NewTransaction(&owner);
    s.tr->SetDatabase(s.db);
    s.tr->StartTransaction();
    TNvQuery* q = provider.NewQuery(&owner);
    q->SetDatabase(s.db);
    q->SetTransaction(s.tr);
    q->SetSQL("select cast(current_transaction as varchar(20)) as T, mon$database_name as P from mon$database");
    q->Exec();
    s.party.Id = std::stoll(q->GetField("T")->GetAsString());
    s.party.Path = Trim(q->GetField("P")->GetAsString());
    q->Close();
    s.db->ExecuteImmediate(s.tr, "update CUSTOMERS set NAME = NAME || '!' where ID = " + std::to_string(customer));
    return s;
  };
  Side l = open(local, 1), r = open(remote, 2);
  TNvPreparedParty rp = r.party;
  if (remoteId) rp.Id = remoteId;
  const std::string description = DescribePreparedPair("testhost", l.party, rp, lines);
  l.tr->PrepareCommit(description);
  r.tr->PrepareCommit(description);
  l.db->Sever();
  r.db->Sever();
}

// A commit cut short after both prepares: status says what the next run
// does, the run settles both and says so, and nothing is left.
TEST_F(ToolSync, ARunSettlesWhatACommitCutShortLeftPrepared) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  LeavePrepared(local_, remote_);
  ToolResult before = Tool({"status"});
  EXPECT_EQ(before.status, 1) << before.out << before.err;
  EXPECT_NE(before.out.find("2 transactions left prepared by an earlier run's commit"), std::string::npos)
      << before.out;
  size_t shown = 0;
  for (const auto& l : Lines(before.out))
    shown += l.rfind("Prepared by an earlier run: transaction ", 0) == 0 &&
             l.find("the next 'replidex --config " + ini_ + " sync' commits it") != std::string::npos;
  EXPECT_EQ(shown, 2u) << before.out;
  ToolResult sync = Tool({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  size_t settled = 0;
  for (const auto& l : Lines(sync.out))
    settled += l.rfind("Recovery: transaction ", 0) == 0 && l.find(", committed (its partner ") != std::string::npos;
  EXPECT_EQ(settled, 2u) << sync.out;
  for (const char* id : {"1", "2"}) {
    const std::string sql = std::string("select NAME from CUSTOMERS where ID = ") + id;
    EXPECT_EQ(Scalar(local_, sql), Scalar(remote_, sql));
    EXPECT_EQ(Scalar(local_, sql).back(), '!');
  }
  EXPECT_EQ(Scalar(local_, "select count(*) from RDB$TRANSACTIONS where RDB$TRANSACTION_STATE = 1"), "0");
  EXPECT_EQ(Scalar(remote_, "select count(*) from RDB$TRANSACTIONS where RDB$TRANSACTION_STATE = 1"), "0");
  ToolResult after = Tool({"status"});
  EXPECT_EQ(after.out.find("Prepared by an earlier run"), std::string::npos) << after.out;
}

// A prepared transaction whose partner the other database does not know
// (a restored backup, say) is left as it is: status names it, and a run
// stops with one line naming its database instead of deciding blindly.
TEST_F(ToolSync, APreparedTransactionWithAnUnknownPartnerStopsTheRun) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  LeavePrepared(local_, remote_, 900000000);
  ToolResult status = Tool({"status"});
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  EXPECT_NE(status.out.find("is unknown there; a run cannot settle it"), std::string::npos) << status.out;
  ToolResult sync = Tool({"sync"});
  EXPECT_EQ(sync.status, 3) << sync.out;
  ASSERT_EQ(Lines(sync.err).size(), 1u) << sync.err;
  EXPECT_NE(sync.err.find("Database " + local_ + " holds transaction"), std::string::npos) << sync.err;
  EXPECT_EQ(Scalar(local_, "select count(*) from RDB$TRANSACTIONS where RDB$TRANSACTION_STATE = 1"), "1");
}

TEST_F(ToolSync, SignalDuringARunStopsBetweenLines) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  const int rows = 300;
  Sql(local_, {"execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
               ") do begin insert into CUSTOMERS (ID, NAME) values (1000 + :i, 'many'); i = i + 1; end end"});
  // The signal comes while the run waits for a row held halfway through.
  SetLockTimeout(ini_, 0);
  SharedEmbeddedEngine engine(dir_->Path());
  HeldRows lock(engine, remote_,
                "insert into CUSTOMERS (ID, NAME) values (" + std::to_string(1000 + rows / 2) + ", 'held')");
  ToolProcess p({"--config", ini_, "sync"}, home_, "", engine.Env());
  ASSERT_TRUE(p.WaitForOutput("log lines to replicate", 60000)) << p.Sofar().out << p.Sofar().err;
  ASSERT_TRUE(WaitUntilBlocked(p, LookThroughIsql(engine, remote_, "BRANCH", "CUSTOMERS")))
      << p.Sofar().out << p.Sofar().err;
  p.Signal(SIGINT);
  lock.Release();
  ToolResult r = p.Wait(120000);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"replidex: the run was stopped before its end"}) << r.err;
  EXPECT_NE(r.out.find("not reached"), std::string::npos) << r.out;
  // Every line is either carried whole with its log rows gone, or untouched
  // with its log row still there.
  const int carried = std::stoi(Scalar(remote_, "select count(*) from CUSTOMERS where NAME = 'many'"));
  const int pending = std::stoi(Scalar(local_, "select count(*) from RPL$LOG where LOGIN = 'OFFICE'"));
  EXPECT_GT(pending, 0);
  EXPECT_EQ(carried + pending, rows);
  // The summary says as much: what was committed, and what is left.
  EXPECT_NE(r.out.find("Summary: the run was stopped; " + std::to_string(carried) + " of " + std::to_string(rows) +
                       " lines committed, " + std::to_string(pending) + " left for the next run ("),
            std::string::npos)
      << r.out;
  // The next run carries the rest.
  ToolResult rest = Tool({"sync", "--quiet"});
  EXPECT_EQ(rest.status, 0) << rest.out << rest.err;
  EXPECT_EQ(Scalar(remote_, "select count(*) from CUSTOMERS where NAME = 'many'"), std::to_string(rows));
}

// A run whose commit fails carried its lines into transactions that were
// rolled back: none of them counts as replicated, all are left.
TEST_F(ToolSync, LinesOfARunWhoseCommitFailedAreNotCountedAsReplicated) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  // The remote database refuses the commits of the replication login.
  Sql(remote_, {"create exception E_NO_COMMIT 'commits of BRANCH are refused'",
                "create trigger NO_COMMIT on transaction commit as begin if (current_user = 'BRANCH' and exists "
                "(select 1 from RDB$DATABASE where 1 = (select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = "
                "'NO_COMMIT_FLAG'))) then exception E_NO_COMMIT; end",
                "create table NO_COMMIT_FLAG (X integer)"});
  Sql(local_, {"insert into CUSTOMERS (ID, NAME, CITY) values (20, 'Twenty', 'Oslo')",
               "insert into CUSTOMERS (ID, NAME, CITY) values (21, 'Twenty-one', 'Oslo')",
               "update CUSTOMERS set CITY = 'Bern' where ID = 2"});
  const std::string pending = Scalar(local_, "select count(*) from RPL$LOG where LOGIN = 'OFFICE'");
  ToolResult r = Tool({"sync"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("commits of BRANCH are refused"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("; 0 of 3 lines committed, 3 left for the next run (3 rolled back), 0 in conflict"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("CUSTOMERS                0 replicated, 3 rolled back"), std::string::npos) << r.out;
  EXPECT_EQ(Scalar(remote_, "select count(*) from CUSTOMERS where ID in (20, 21)"), "0");
  EXPECT_EQ(Scalar(local_, "select count(*) from RPL$LOG where LOGIN = 'OFFICE'"), pending);

  // Commits allowed again: the same three lines are carried, and counted.
  Sql(remote_, {"drop table NO_COMMIT_FLAG"});
  ToolResult ok = Tool({"sync"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Summary: 3 lines replicated, 0 failed, 0 in conflict"), std::string::npos) << ok.out;
  EXPECT_EQ(Scalar(remote_, "select count(*) from CUSTOMERS where ID in (20, 21)"), "2");
  EXPECT_EQ(Scalar(local_, "select count(*) from RPL$LOG where LOGIN = 'OFFICE'"), "0");
}

// Two tool processes open the same embedded databases at once: a status
// taken while a run holds both connections, kept waiting on a row that an
// open transaction of the application holds on the remote database.
TEST_F(ToolSync, StatusWhileARunHoldsTheDatabases) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  const int rows = 20, held = 1000 + rows / 2;
  Sql(local_, {"execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
               ") do begin insert into CUSTOMERS (ID, NAME) values (1000 + :i, 'many'); i = i + 1; end end"});
  SetLockTimeout(ini_, 0);  // the run waits for the row as long as it is held
  SharedEmbeddedEngine engine(dir_->Path());
  HeldRows lock(engine, remote_, "insert into CUSTOMERS (ID, NAME) values (" + std::to_string(held) + ", 'held')");
  ToolProcess run({"--config", ini_, "sync"}, home_, "", engine.Env());
  ASSERT_TRUE(run.WaitForOutput("log lines to replicate", 60000)) << run.Sofar().out << run.Sofar().err;
  ASSERT_TRUE(WaitUntilBlocked(run, LookThroughIsql(engine, remote_, "BRANCH", "CUSTOMERS")))
      << run.Sofar().out << run.Sofar().err;
  ToolResult status = RunTool({"--config", ini_, "status"}, home_, "", engine.Env());
  run.Pump(0);
  const bool overlapped = run.Sofar().out.find("Summary:") == std::string::npos;
  lock.Release();
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("CUSTOMERS"), std::string::npos) << status.out;
  EXPECT_EQ(status.err, "");
  ToolResult r = run.Wait(180000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(overlapped) << "the run ended before the status was taken; nothing was shown";
  EXPECT_EQ(Scalar(remote_, "select count(*) from CUSTOMERS where NAME = 'many'"), std::to_string(rows));
}

// A policy set with script settles the conflicts of its table in the run
// that finds them; a list naming an unknown policy is refused by script and
// sync in one line naming the table.
TEST_F(ToolSync, ConflictPolicyFromTheTablesList) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  ToolResult set = Tool({"script", "--tables", "CUSTOMERS", "--conflict-policy", "Remote", "-o", "/dev/null"});
  ASSERT_EQ(set.status, 0) << set.err;
  const std::string listPath = demo_ + "/demo-tables.ini";
  std::string list = ReadFile(listPath);
  size_t at = list.find("[CUSTOMERS]");
  ASSERT_NE(at, std::string::npos) << list;
  EXPECT_NE(list.substr(at, list.find("\n[", at + 1) - at).find("CONFLICT_POLICY=remote"), std::string::npos) << list;

  Sql(local_, {"update CUSTOMERS set CITY = 'L' where ID = 2"});
  Sql(remote_, {"update CUSTOMERS set CITY = 'R' where ID = 2"});
  ToolResult run = Tool({"sync"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("conflict: CUSTOMERS ID=2 was changed on both sides; the remote version is kept (policy "
                         "remote)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Summary: 1 line replicated, 0 failed, 0 in conflict, 1 conflict settled by policy"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Scalar(local_, "select CITY from CUSTOMERS where ID = 2"), "R");
  EXPECT_EQ(Scalar(remote_, "select CITY from CUSTOMERS where ID = 2"), "R");
  EXPECT_EQ(Scalar(local_, "select CHOSEN_USER || ' ' || RPL$LOCAL from RPL$CONFLICTS where PK1_VALUE = '2'"),
            Scalar(remote_, "select CHOSEN_USER || ' ' || RPL$LOCAL from RPL$CONFLICTS where PK1_VALUE = '2'"));
  EXPECT_EQ(Scalar(local_, "select RPL$LOCAL from RPL$CONFLICTS where PK1_VALUE = '2'"), "R");
  // The audit record is no open conflict.
  ToolResult status = Tool({"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("Open conflicts: none"), std::string::npos) << status.out;
  EXPECT_NE(Tool({"status", "--json"}).out.find("\"open_conflicts\": 0"), std::string::npos);

  // The same change on both sides is no conflict, and the summary counts it.
  Sql(local_, {"update CUSTOMERS set CITY = 'Same' where ID = 4"});
  Sql(remote_, {"update CUSTOMERS set CITY = 'Same' where ID = 4"});
  ToolResult same = Tool({"sync"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("Summary: 0 lines replicated, 0 failed, 0 in conflict, 1 the same on both sides"),
            std::string::npos)
      << same.out;
  EXPECT_NE(same.out.find("CUSTOMERS                0 replicated, 1 the same on both sides"), std::string::npos)
      << same.out;
  EXPECT_EQ(Scalar(local_, "select count(*) from RPL$CONFLICTS where PK1_VALUE = '4'"), "0");
  EXPECT_EQ(Scalar(local_, "select count(*) from RPL$LOG"), "0");
  EXPECT_EQ(Scalar(remote_, "select count(*) from RPL$LOG"), "0");

  // An unknown name in the list: both commands refuse it, nothing runs.
  list = ReadFile(listPath);
  list.replace(list.find("CONFLICT_POLICY=remote"), 22, "CONFLICT_POLICY=latest");
  std::ofstream(listPath, std::ios::binary | std::ios::trunc) << list;
  Sql(local_, {"update CUSTOMERS set CITY = 'L2' where ID = 2"});
  for (std::vector<std::string> args : {std::vector<std::string>{"sync"},
                                        std::vector<std::string>{"script", "--tables", "PRICES", "-o", "/dev/null"}}) {
    ToolResult r = Tool(args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.status, 5) << r.out;
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("table CUSTOMERS has the unknown conflict policy 'latest'"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Scalar(remote_, "select CITY from CUSTOMERS where ID = 2"), "R");
  ToolResult bad = Tool({"script", "--tables", "CUSTOMERS", "--conflict-policy", "first"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--conflict-policy must be manual, local, remote or newer"), std::string::npos) << bad.err;
}

// The tool prepares databases with the engine's own string functions: no
// external function is declared, so a server that forbids UDFs runs the
// replication schema as it is.
TEST_F(ToolSync, PreparedSchemaDeclaresNoExternalFunction) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  for (const std::string& db : {local_, remote_}) {
    EXPECT_EQ(Scalar(db, "select count(*) from RDB$FUNCTIONS where RDB$FUNCTION_NAME in ('STRLEN', 'SUBSTR')"), "0")
        << db;
    EXPECT_EQ(Scalar(db, "select count(*) from RDB$PROCEDURES where RDB$PROCEDURE_NAME = 'RPL$QUOTE_STR' and "
                         "RDB$PROCEDURE_SOURCE containing 'char_length(cStr)'"),
              "1")
        << db;
  }
  // A quoted, non-ASCII text goes through the procedure in the trigger and
  // arrives as it was.
  Sql(local_, {"insert into CUSTOMERS (ID, NAME) values (900, 'O''Hara \xE9\xB2')"});
  ToolResult r = Tool({"sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Scalar(remote_, "select NAME from CUSTOMERS where ID = 900"), "O'Hara \xE9\xB2");
}

// status --json and sync --json follow their schemas in docs/ (checked by
// tests/replidex/validate_json.py: strict UTF-8, strict JSON, the schema),
// and the exit status of status tells health from attention.
TEST_F(ToolSync, MonitoringDocumentsFollowTheirSchemasAndStatusTellsHealth) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  auto invalid = [&](const std::string& doc, const std::string& schema) {
    return SchemaFault(dir_->Path(), doc, schema);
  };
  auto has = [](const ToolResult& r, const std::string& part) { return r.out.find(part) != std::string::npos; };

  ToolResult healthy = Tool({"status", "--json"});
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  EXPECT_EQ(invalid(healthy.out, "status"), "") << healthy.out;
  EXPECT_EQ(Lines(healthy.out).size(), 1u);
  EXPECT_TRUE(has(healthy, "\"health\": \"healthy\"")) << healthy.out;
  EXPECT_TRUE(has(healthy, "\"last_run\": null")) << healthy.out;

  // A run: its document, and its record beside the configuration.
  Sql(local_, {"update CUSTOMERS set CITY = 'Lyon' where ID = 2"});
  ToolResult run = Tool({"sync", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(invalid(run.out, "sync"), "") << run.out;
  EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_TRUE(has(run, "\"result\": \"ok\"")) << run.out;
  EXPECT_TRUE(has(run, "{\"table\": \"CUSTOMERS\", \"procedure\": false, \"replicated\": 1,")) << run.out;
  const std::string record = demo_ + "/demo-last-run.ini";
  EXPECT_NE(ReadFile(record).find("Replicated=1\n"), std::string::npos) << ReadFile(record);
  ToolResult after = Tool({"status", "--json"});
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_TRUE(has(after, "\"last_run\": {\"start\": \"")) << after.out;
  EXPECT_TRUE(has(after, "\"replicated\": 1, ")) << after.out;

  // Each cause of attention, one at a time, in both forms of status.
  struct Case {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> args;
    std::string code;
    std::function<void()> undo;
  };
  const std::string stored = remote_ + ".away";
  const std::vector<Case> cases = {
      {"pending older than --max-age",
       [&] {
         // The demo's log keeps the day of a change (dialect 3): one of
         // yesterday is a day old.
         Sql(local_, {"update CUSTOMERS set CITY = 'Old' where ID = 2",
                      "update RPL$LOG set OPERATION_DATE = current_date - 1"});
       },
       {"--max-age", "1"},
       "pending_too_old",
       [&] { Tool({"sync"}); }},
      {"open conflict",
       [&] {
         Sql(local_, {"update CUSTOMERS set CITY = 'L' where ID = 2"});
         Sql(remote_, {"update CUSTOMERS set CITY = 'R' where ID = 2"});
         Tool({"sync"});
       },
       {},
       "open_conflicts",
       [&] {
         Tool({"conflicts", "choose", Scalar(local_, "select max(CODE) from RPL$CONFLICTS"), "local"});
         Tool({"sync"});
       }},
      {"login missing from RPL$USERS",
       [&] { Sql(remote_, {"delete from RPL$USERS where LOGIN = 'BRANCH'"}); },
       {},
       "login_not_in_users",
       [&] { Sql(remote_, {"insert into RPL$USERS (LOGIN, LIBELLE) values ('BRANCH', 'b')"}); }},
      {"triggers on one side",
       [&] {
         Sql(local_, {"create table NOTES (ID integer not null primary key)"});
         Tool({"script", "--tables", "NOTES", "--apply"});
       },
       {},
       "triggers_on_one_side",
       [&] {
         Tool({"script", "--tables", "NOTES", "--remove", "--apply"});
       }},
      {"a side unreachable",
       [&] { std::filesystem::rename(remote_, stored); },
       {},
       "side_unreachable",
       [&] { std::filesystem::rename(stored, remote_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::vector<std::string> args = {"status", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = Tool(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(invalid(r.out, "status"), "") << r.out;
    EXPECT_TRUE(has(r, "\"health\": \"attention\"")) << r.out;
    EXPECT_TRUE(has(r, "{\"code\": \"" + c.code + "\"")) << r.out;
    if (c.code != "side_unreachable") {
      std::vector<std::string> plain = {"status"};
      plain.insert(plain.end(), c.args.begin(), c.args.end());
      ToolResult p = Tool(plain);
      EXPECT_EQ(p.status, 1) << p.out << p.err;
      EXPECT_TRUE(has(p, "Health: attention")) << p.out;
    }
    c.undo();
    ToolResult back = Tool({"status", "--json"});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
  }
  ToolResult wide = Tool({"status", "--json", "--max-age", "3600"});
  EXPECT_EQ(wide.status, 0) << wide.out;
  EXPECT_TRUE(has(wide, "\"max_age_seconds\": 3600")) << wide.out;
  EXPECT_EQ(Tool({"status", "--max-age", "-1"}).status, 2);

  // Text that is not plain: quotes, a backslash, control characters, a
  // Windows-1252 byte and UTF-8, read back from the record of a failed run.
  std::string text = ReadFile(record);
  text.replace(text.find("Result=ok"), 9, "Result=error");
  text.replace(text.find("Error="), 6, "Error=say \"no\" \\ \x01\t caf\xE9 caf\xC3\xA9 \x7F");
  std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
  ToolResult odd = Tool({"status", "--json"});
  EXPECT_EQ(odd.status, 1) << odd.out;
  EXPECT_EQ(invalid(odd.out, "status"), "") << odd.out;
  EXPECT_TRUE(has(odd, "say \\\"no\\\" \\\\ \\u0001\\t caf\\u00e9 caf\xC3\xA9 \\u007f")) << odd.out;
}

// A run that meets a line the destination refuses, a row changed the same way
// on both sides and two transactions an earlier commit left prepared: sync
// --json counts each (its standard output the document alone), the record
// keeps them, and status reports the failed line (status 1) until a run
// carries it.
TEST_F(ToolSync, FailedLinesSameChangesAndRecoveryInTheMonitoringDocuments) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  auto has = [](const ToolResult& r, const std::string& part) { return r.out.find(part) != std::string::npos; };
  // The remote ORDERS lacks the column the new line carries.
  Sql(local_, {"alter table ORDERS add NOTE varchar(10)"});
  Sql(local_, {"insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY, NOTE) values (1, 9, 'X', 1, 'n')"});
  Sql(local_, {"update CUSTOMERS set CITY = 'Same' where ID = 4"});
  Sql(remote_, {"update CUSTOMERS set CITY = 'Same' where ID = 4"});
  // Its description says the commit carried 7 lines: counted once for the pair.
  LeavePrepared(local_, remote_, 0, 7);

  ToolResult run = Tool({"sync", "--json"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  ASSERT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_EQ(SchemaFault(dir_->Path(), run.out, "sync"), "") << run.out;
  for (const char* part : {"\"failed\": 1, ",
                           "\"same_on_both_sides\": 1, \"recovery_committed\": 2, "
                           "\"recovery_rolled_back\": 0, \"recovery_lines_replicated\": 7, "
                           "\"recovery_lines_rolled_back\": 0, ",
                           "{\"table\": \"ORDERS\", \"procedure\": false, \"replicated\": 0, \"rolled_back\": 0, "
                           "\"failed\": 1, ",
                           "\"failures\": [\"ORDERS CUSTOMER_ID=1: "})
    EXPECT_TRUE(has(run, part)) << part << "\n" << run.out;
  EXPECT_NE(run.out.find("\"table\": \"CUSTOMERS\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"same_on_both_sides\": 1}"), std::string::npos) << run.out;  // CUSTOMERS' count
  size_t recovered = 0;
  for (const auto& l : Lines(run.err))
    recovered += l.rfind("Recovery: transaction ", 0) == 0 &&
                 l.find(", committed (its partner ") != std::string::npos &&
                 l.find("): 7 lines of that commit replicated") != std::string::npos;
  EXPECT_EQ(recovered, 2u) << run.err;
  EXPECT_EQ(Scalar(remote_, "select count(*) from ORDERS where LINE_NO = 9"), "0");

  ToolResult status = Tool({"status", "--json"});
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  EXPECT_EQ(SchemaFault(dir_->Path(), status.out, "status"), "") << status.out;
  EXPECT_TRUE(has(status, "{\"code\": \"failed_lines\", \"message\": \"1 line failed in the last run: it stays in "
                          "the log, and 'replidex --config " +
                              ini_ + " sync' tries it again and says why it fails\"}"))
      << status.out;
  EXPECT_TRUE(has(status, "\"failed_lines\": 1,")) << status.out;
  EXPECT_TRUE(has(status, "\"same_on_both_sides\": 1, \"recovery_committed\": 2, ")) << status.out;
  ToolResult plain = Tool({"status"});
  EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
  EXPECT_TRUE(has(plain, "Health: attention")) << plain.out;

  // The column exists on the remote side too: the next run carries the line.
  Sql(remote_, {"alter table ORDERS add NOTE varchar(10)"});
  ToolResult again = Tool({"sync", "--json"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(SchemaFault(dir_->Path(), again.out, "sync"), "") << again.out;
  EXPECT_TRUE(has(again, "\"replicated\": 1, \"rolled_back\": 0, \"failed\": 0, ")) << again.out;
  EXPECT_EQ(Scalar(remote_, "select NOTE from ORDERS where LINE_NO = 9"), "n");
  ToolResult healthy = Tool({"status", "--json"});
  EXPECT_EQ(healthy.status, 0) << healthy.out;
  EXPECT_TRUE(has(healthy, "\"failed_lines\": 0,")) << healthy.out;
}

// sync --all runs every configuration of the store in turn: one that fails
// (here the first, whose local database is missing) is reported and the next
// still runs; the status is the worst of theirs.
TEST_F(ToolSync, SyncAllRunsEveryConfigurationAndOneFailingStopsNoOther) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  std::string ini = ReadFile(ini_);
  std::string broken = ini.substr(0, ini.find("\n[", 1) == std::string::npos ? ini.size() : ini.find("\n[", 1) + 1);
  broken.replace(0, broken.find('\n'), "[broken]");
  const size_t at = broken.find("LocalDBName=");
  broken.replace(at, broken.find('\n', at) - at, "LocalDBName=" + dir_->Path() + "/missing/local.fdb");
  std::ofstream(ini_, std::ios::binary | std::ios::trunc) << broken << ini;

  Sql(local_, {"update CUSTOMERS set CITY = 'Nantes' where ID = 2"});
  ToolResult r = Tool({"sync", "--all"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // The broken one printed nothing on standard output (its header goes with
  // output only): its failure is on standard error, named.
  EXPECT_EQ(r.out.find("== Configuration 'broken'"), std::string::npos) << r.out;
  const size_t d = r.out.find("== Configuration 'demo'");
  ASSERT_NE(d, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 1 line replicated, 0 failed, 0 in conflict", d), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("All configurations: 2 run, 1 replicated every line, 0 with lines left or in conflict, 1 failed"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("replidex: configuration 'broken': cannot open the local database " + dir_->Path() +
                            "/missing/local.fdb",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(Scalar(remote_, "select CITY from CUSTOMERS where ID = 2"), "Nantes");

  // Nothing left: the healthy configuration alone gives 0, and --json gives
  // its document.
  ini = ReadFile(ini_);
  std::ofstream(ini_, std::ios::binary | std::ios::trunc) << ini.substr(ini.find("[demo]"));
  ToolResult again = Tool({"sync", "--all", "--json"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  ASSERT_EQ(Lines(again.out).size(), 1u) << again.out;
  EXPECT_NE(again.out.find("\"configuration\": \"demo\""), std::string::npos) << again.out;

  // Nothing to do anywhere: nothing printed; --verbose says it all.
  ToolResult idle = Tool({"sync", "--all"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "");
  ToolResult told = Tool({"sync", "--all", "--verbose"});
  EXPECT_NE(told.out.find("== Configuration 'demo'\nNothing to replicate.\nSummary: 0 lines replicated"),
            std::string::npos)
      << told.out;
  EXPECT_NE(told.out.find("All configurations: 1 run, 1 replicated every line"), std::string::npos) << told.out;

  ToolResult bad = Tool({"sync", "--all", "--name", "demo"});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

// On a 40-column terminal the progress bar stays within the line (each
// redraw narrower than the terminal, so it never wraps), and a run stopped in the
// middle ends its bar on the lines it went through, not on all of them; the
// summaries of sync --all are broken to fit as well.
TEST_F(ToolSync, ProgressBarFitsANarrowTerminalAndAStoppedRunIsNotShownDone) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  const int rows = 20000;
  Sql(local_, {"execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
               ") do begin insert into CUSTOMERS (ID, NAME) values (1000 + :i, 'many'); i = i + 1; end end"});
  // The tool on a terminal of its own, 40 columns wide. With `stopAtBar`,
  // SIGINT (as Ctrl-C would send) goes once the bar has been drawn.
  auto onTerminal = [&](bool stopAtBar, const std::vector<std::string>& more = {}) {
    std::string out;
    // Everything the child needs is made before the fork: the test process
    // has threads, so the child only calls execve.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("FIREBIRD", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0)
        env.push_back(v);
    }
    env.push_back("XDG_CONFIG_HOME=" + home_);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {REPLIDEX_BIN, "--config", ini_, "sync"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    struct winsize ws {};
    ws.ws_col = 40;
    ws.ws_row = 24;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return out;
    if (pid == 0) {
      ::execve(REPLIDEX_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    bool signalled = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) {
      struct pollfd p {
        master, POLLIN, 0
      };
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the tool ended (EIO once the terminal closes)
      out.append(buf, static_cast<size_t>(n));
      if (stopAtBar && !signalled && out.find("\r[") != std::string::npos) {
        ::kill(pid, SIGINT);
        signalled = true;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return out;
  };
  // The pieces of output between carriage returns and line breaks.
  auto pieces = [](const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  };
  const std::string stopped = onTerminal(true);
  std::vector<std::string> bars;
  auto isBar = [](const std::string& p) { return p.size() > 1 && p[0] == '[' && (p[1] == '#' || p[1] == '.'); };
  for (const auto& p : pieces(stopped))
    if (isBar(p)) bars.push_back(p);
  for (const auto& b : bars) EXPECT_LE(b.size(), 39u) << "[" << b << "]";
  ASSERT_FALSE(bars.empty()) << stopped;
  EXPECT_NE(stopped.find("the run was stopped"), std::string::npos) << stopped;
  const std::string last = bars.back();
  const std::string total = "/" + std::to_string(rows);
  ASSERT_NE(last.find(total), std::string::npos) << last;
  EXPECT_EQ(last.find(std::to_string(rows) + total), std::string::npos) << "a stopped run shown done: " << last;
  EXPECT_NE(last.find('.'), std::string::npos) << last;

  // Run to its end: the bar ends full.
  const std::string done = onTerminal(false);
  bars.clear();
  for (const auto& p : pieces(done))
    if (isBar(p)) bars.push_back(p);
  for (const auto& b : bars) EXPECT_LE(b.size(), 39u) << "[" << b << "]";
  ASSERT_FALSE(bars.empty()) << done;
  EXPECT_EQ(bars.back().find('.'), std::string::npos) << bars.back();
  EXPECT_EQ(Scalar(remote_, "select count(*) from CUSTOMERS where NAME = 'many'"), std::to_string(rows));

  // The lines after the bar fit too: the summaries are broken at spaces,
  // the lines after the first indented, and say what they said.
  Sql(local_, {"update CUSTOMERS set CITY = 'Narrow' where ID = 2"});
  const std::string all = onTerminal(false, {"--all"});
  for (const auto& p : pieces(all)) EXPECT_LE(p.size(), 39u) << "[" << p << "]\n" << all;
  std::string joined = all;
  for (size_t at; (at = joined.find("\r\n  ")) != std::string::npos;) joined.replace(at, 4, " ");
  EXPECT_NE(joined.find("\nSummary: 1 line replicated, 0 failed, 0 in conflict in "), std::string::npos) << all;
  EXPECT_NE(joined.find("\nAll configurations: 1 run, 1 replicated every line, 0 with lines left or in conflict, "
                        "0 failed"),
            std::string::npos)
      << all;
  EXPECT_EQ(Scalar(remote_, "select CITY from CUSTOMERS where ID = 2"), "Narrow");
}

// conflicts list shows both versions (the columns that differ, a deleted row,
// a reference set), show and --json give them whole, and choose --all
// settles them in bulk: the row comes back, the delete goes through.
TEST_F(ToolSync, ConflictsShowBothVersionsAndAreChosenInBulk) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  Sql(local_, {"insert into CUSTOMERS (ID, NAME, CITY) values (20, 'Twenty', 'Lima')",
               "insert into CUSTOMERS (ID, NAME, CITY) values (21, 'Twenty-one', 'Quito')"});
  ASSERT_EQ(Tool({"sync", "--quiet"}).status, 0);
  Sql(local_,
      {"update CUSTOMERS set CITY = 'Lyon' where ID = 2", "update CUSTOMERS set NAME = 'Kept' where ID = 21",
       "delete from CUSTOMERS where ID = 20", "update ORDERS set QTY = 11 where CUSTOMER_ID = 5 and LINE_NO = 1"});
  Sql(remote_, {"update CUSTOMERS set CITY = 'Nice' where ID = 2", "delete from CUSTOMERS where ID = 21",
                "update CUSTOMERS set CITY = 'Cusco' where ID = 20",
                "update ORDERS set QTY = 4 where CUSTOMER_ID = 5 and LINE_NO = 2"});
  ToolResult run = Tool({"sync", "--quiet"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("4 in conflict"), std::string::npos) << run.out;

  ToolResult list = Tool({"conflicts", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* part : {"    CITY                 local 'Lyon', remote 'Nice'",
                           "    deleted in the remote database; the local row: ID='21', NAME='Kept', CITY='Quito'",
                           "    deleted in the local database; the remote row: ID='20', NAME='Twenty', CITY='Cusco'",
                           "    reference set: 2 local rows, 2 remote rows",
                           "    local:  CUSTOMER_ID='5', LINE_NO='1', ITEM='WIDGET', QTY='11'",
                           "    remote: CUSTOMER_ID='5', LINE_NO='2', ITEM='GEAR', QTY='4'"})
    EXPECT_NE(list.out.find(part), std::string::npos) << part << "\n" << list.out;
  // Only the columns that differ, unless asked.
  EXPECT_EQ(list.out.find("    NAME "), std::string::npos) << list.out;
  ToolResult all = Tool({"conflicts", "list", "--all-columns"});
  EXPECT_NE(all.out.find("    NAME                 local 'Grace Hopper', remote 'Grace Hopper'"), std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("    CITY                 local 'Lyon', remote 'Nice'  (differs)"), std::string::npos)
      << all.out;

  const std::string code = Scalar(local_, "select CODE from RPL$CONFLICTS where PK1_VALUE = '2'");
  ToolResult show = Tool({"conflicts", "show", code});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("Conflict " + code + ": CUSTOMERS key 2; not chosen"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("    ID                   local '2', remote '2'"), std::string::npos) << show.out;
  ToolResult showJson = Tool({"conflicts", "show", code, "--json"});
  EXPECT_NE(showJson.out.find("\"code\":" + code +
                              ",\"table\":\"CUSTOMERS\",\"key\":[\"2\"],\"reference\":null,"
                              "\"chosen\":null"),
            std::string::npos)
      << showJson.out;
  EXPECT_NE(showJson.out.find("\"differing\":[\"CITY\"]"), std::string::npos) << showJson.out;
  ToolResult listJson = Tool({"conflicts", "list", "--json"});
  EXPECT_EQ(listJson.out.rfind("{\"schema\":\"replidex-conflicts\",\"version\":2,\"conflicts\":[{", 0), 0u)
      << listJson.out;
  EXPECT_EQ(SchemaFault(dir_->Path(), listJson.out, "conflicts"), "") << listJson.out;
  EXPECT_EQ(showJson.out.rfind("{\"schema\":\"replidex-conflict\",\"version\":2,\"code\":", 0), 0u) << showJson.out;
  EXPECT_EQ(SchemaFault(dir_->Path(), showJson.out, "conflicts"), "") << showJson.out;
  EXPECT_NE(listJson.out.find("\"remote\":{\"deleted\":true,\"rows\":[]}"), std::string::npos) << listJson.out;
  EXPECT_NE(listJson.out.find("\"reference\":\"5\""), std::string::npos) << listJson.out;
  EXPECT_EQ(Tool({"conflicts", "show", "999"}).status, 3);

  // In bulk: the customers keep the local version, the rest the remote one.
  ToolResult customers = Tool({"conflicts", "choose", "--all", "local", "--table", "customers"});
  ASSERT_EQ(customers.status, 0) << customers.err;
  EXPECT_NE(customers.out.find("3 conflicts of CUSTOMERS: the local version wins"), std::string::npos) << customers.out;
  ToolResult rest = Tool({"conflicts", "choose", "--all", "remote"});
  EXPECT_NE(rest.out.find("1 conflict: the remote version wins"), std::string::npos) << rest.out;
  EXPECT_EQ(Tool({"conflicts", "choose", "--all", "remote"}).out.find("0 conflicts"), 0u);
  ToolResult settle = Tool({"sync", "--quiet"});
  EXPECT_EQ(settle.status, 0) << settle.out << settle.err;
  for (const std::string& db : {local_, remote_}) {
    EXPECT_EQ(Scalar(db, "select CITY from CUSTOMERS where ID = 2"), "Lyon");
    EXPECT_EQ(Scalar(db, "select NAME from CUSTOMERS where ID = 21"), "Kept");   // the row came back
    EXPECT_EQ(Scalar(db, "select count(*) from CUSTOMERS where ID = 20"), "0");  // the delete went through
    EXPECT_EQ(Scalar(db, "select list(QTY) from (select QTY from ORDERS where CUSTOMER_ID = 5 order by LINE_NO)"),
              "3,4");
    EXPECT_EQ(Scalar(db, "select count(*) from RPL$CONFLICTS"), "0");
  }
  EXPECT_NE(Tool({"conflicts"}).out.find("No open conflicts."), std::string::npos);
}

// A replication login missing from RPL$USERS of the side it reads: sync
// warns and names the command that adds it; the run still goes.
TEST_F(ToolSync, SyncWarnsOfAReplicationLoginMissingFromRplUsers) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  ToolResult clean = Tool({"sync"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.err, "");
  Sql(remote_, {"delete from RPL$USERS where LOGIN = 'BRANCH'"});
  // On standard error, in every form of sync (a run with nothing to do, --json).
  for (std::vector<std::string> args : {std::vector<std::string>{"sync"}, std::vector<std::string>{"sync", "--json"}}) {
    ToolResult r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.err),
              std::vector<std::string>{"replidex: warning: BRANCH is not in RPL$USERS of the remote database: changes "
                                       "made there are not logged for it; add it with 'replidex --config " +
                                       ini_ + " users add --side remote BRANCH'"})
        << r.err;
    EXPECT_EQ(r.out.find("arning"), std::string::npos) << r.out;
  }
  ToolResult add = Tool({"users", "add", "--name", "demo", "--side", "remote", "BRANCH"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_EQ(Tool({"sync"}).err, "");
}

TEST_F(ToolSync, ScriptWritesAppliesAndRefuses) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.err;
  Sql(local_, {"create table NOTES (ID integer not null primary key, BODY varchar(100))",
               "create procedure ADD_NOTE (ID integer, BODY varchar(100)) as begin insert into NOTES values (:ID, "
               ":BODY); end"});
  // The schema is complete: only the table's four statements and the six
  // grants of the two log procedures to its triggers, each with its
  // terminator line.
  ToolResult text = Tool({"script", "--tables", "notes"});
  ASSERT_EQ(text.status, 0) << text.err;
  size_t terminators = 0;
  for (const auto& l : Lines(text.out)) terminators += l == "\xA7\r";
  EXPECT_EQ(terminators, 10u) << text.out;
  EXPECT_NE(text.out.find("GRANT EXECUTE ON PROCEDURE RPL$GENERATE_LOG TO TRIGGER RPL$NOTES_U"), std::string::npos);
  EXPECT_NE(text.out.find("alter table NOTES add RPL$LOCAL char(1) default 'N'"), std::string::npos);
  EXPECT_NE(text.out.find("create trigger RPL$NOTES_I for NOTES"), std::string::npos);
  EXPECT_EQ(Scalar(local_, "select count(*) from rdb$triggers where rdb$trigger_name starting with 'RPL$NOTES'"), "0");
  // --all-tables: every table but views and the RPL$ tables.
  Sql(local_, {"create view CITIES as select distinct CITY from CUSTOMERS"});
  ToolResult all = Tool({"script", "--all-tables"});
  ASSERT_EQ(all.status, 0) << all.err;
  for (const char* t : {"PRICES", "NOTES"})
    EXPECT_NE(all.out.find(std::string("create trigger RPL$") + t + "_I"), std::string::npos) << t;
  // The demo prepared these two: they are left out and named on standard error.
  for (const char* t : {"CUSTOMERS", "ORDERS"}) {
    EXPECT_EQ(all.out.find(std::string("for ") + t + " "), std::string::npos) << t;
    EXPECT_NE(all.err.find(std::string("Already prepared: triggers of ") + t + "\n"), std::string::npos) << all.err;
  }
  for (const char* t : {"CITIES", "RPL$LOG", "RPL$TABLES", "RPL$USERS"})
    EXPECT_EQ(all.out.find(std::string("for ") + t + " "), std::string::npos) << t;

  // Settings given on the command line are kept in the table list.
  Sql(local_, {"create table TAGS (ID integer not null primary key, NOTE_ID integer)"});
  ToolResult settings = Tool({"script", "--tables", "TAGS", "--priority", "7", "--ref-field", "note_id",
                              "--key-generator", "gen_customers", "-o", "/dev/null"});
  ASSERT_EQ(settings.status, 0) << settings.err;
  std::string list = ReadFile(demo_ + "/demo-tables.ini");
  size_t at = list.find("[TAGS]");
  ASSERT_NE(at, std::string::npos) << list;
  std::string section = list.substr(at, list.find("\n[", at + 1) - at);
  for (const char* entry : {"PRIORITY=7", "REF_FIELD=NOTE_ID", "PK1_GEN='GEN_ID(GEN_CUSTOMERS, 1)'"})
    EXPECT_NE(section.find(entry), std::string::npos) << entry << " in " << section;
  EXPECT_FALSE(std::filesystem::is_regular_file("/dev/null"));

  // Names not in the catalogue: one line, nothing written.
  const std::string out = dir_->Path() + "/notes.sql";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string part;
  } cases[] = {
      {{"script", "--tables", "NOTES,NOPE", "-o", out}, 3, "there is no table NOPE in the catalogue of the local"},
      {{"script", "--procedures", "MISSING", "-o", out}, 3, "there is no procedure MISSING"},
      {{"script", "--tables", "A", "--all-tables"}, 2, "not both"},
      {{"script", "--remove"}, 2, "--remove needs"},
      {{"script", "--side", "up"}, 2, "--side must be local or remote"},
  };
  for (const auto& c : cases) {
    ToolResult r = Tool(c.args);
    SCOPED_TRACE(c.part);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.part), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));

  // Written to a file and applied.
  ToolResult applied = Tool(
      {"script", "--tables", "NOTES", "--procedures", "ADD_NOTE", "--priority", "4", "-o", out, "--apply"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("Applied 15 statements in 2 parts to the local database"), std::string::npos)
      << applied.out;
  EXPECT_NE(ReadFile(out).find("CREATE PROCEDURE RPL$ADD_NOTE"), std::string::npos);
  EXPECT_EQ(Scalar(local_, "select count(*) from rdb$triggers where rdb$trigger_name starting with 'RPL$NOTES'"), "3");
  EXPECT_EQ(Scalar(local_, "select count(*) from rdb$procedures where rdb$procedure_name = 'RPL$ADD_NOTE'"), "1");

  // Applying the same again finds it all there and changes nothing.
  ToolResult twice = Tool({"script", "--tables", "NOTES", "--apply"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(twice.out, "Already prepared: triggers of NOTES\nNothing to apply: the local database " + local_ +
                           " already has all of it.\n");
  EXPECT_EQ(Scalar(local_, "select count(*) from rdb$triggers where rdb$trigger_name starting with 'RPL$NOTES'"), "3");

  // Removed again, on the remote side too where nothing was ever made: that
  // side refuses, the local side is cleaned.
  ToolResult removed = Tool({"script", "--tables", "NOTES", "--procedures", "ADD_NOTE", "--remove", "--apply"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(Scalar(local_, "select count(*) from rdb$triggers where rdb$trigger_name starting with 'RPL$NOTES'"), "0");
  ToolResult remote = Tool({"script", "--side", "remote", "--tables", "NOTES"});
  EXPECT_EQ(remote.status, 3);
  EXPECT_NE(remote.err.find("there is no table NOTES in the catalogue of the remote database"), std::string::npos)
      << remote.err;
}

}  // namespace
}  // namespace replidex::testing
