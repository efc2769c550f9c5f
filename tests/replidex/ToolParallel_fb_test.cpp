// A head office (hub) and its branches run by sync --all --jobs N: each run
// in a child process of its own, at most N at once, each stopped at its time
// limit; one silent branch (its hub is a listener on 127.0.0.1 that accepts
// and never answers) costs its time limit and holds back no other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include <replidex/firebird/FbProvider.h>
#include "support/FbTestSupport.h"
#include "support/Files.h"

namespace replidex::testing {
namespace {

// A listener on 127.0.0.1 that never accepts: the kernel completes the
// connections of its backlog, and nothing ever answers on them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An entry of a configuration's record of its last run ("" when none).
std::string LastRun(const std::string& dir, const std::string& name, const std::string& key) {
  std::ifstream in(dir + "/" + name + "-last-run.ini");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// Every row of ITEMS, in key order, as one text.
std::string Rows(const std::string& db) {
  return Scalar(db, "select coalesce(list(ID || ':' || NAME, ','), '') from (select ID, NAME from ITEMS order by ID)");
}

class ToolParallel : public ::testing::Test {
 protected:
  static constexpr int kBranches = 5;

  void SetUp() override {
    EnsureFirebirdRoot();
    dir_ = std::make_unique<TempDir>("replidex-parallel");
    home_ = dir_->File("config");
    ini_ = dir_->File("hub.ini");
    hub_ = dir_->File("hub.fdb");
    for (const std::string& db : {hub_, Branch(1)}) {
      TFbCreateOptions o;
      o.Dialect = 3;
      CreateFbDatabase(db, o);
      Sql(db,
          {"create table ITEMS (ID integer not null primary key, NAME varchar(40))", "grant all on ITEMS to PUBLIC"});
    }
    // Branch n is local, the hub remote; BRn reads the hub for branch n and
    // HUB reads every branch. The other branches are copies of the first,
    // prepared by the tool.
    for (int b = 1; b <= kBranches; ++b) Init("branch" + std::to_string(b), Branch(b), hub_, "BR" + std::to_string(b));
    ASSERT_EQ(Tool({"script", "--name", "branch1", "--side", "remote", "--tables", "ITEMS", "--apply"}).status, 0);
    ASSERT_EQ(Tool({"script", "--name", "branch1", "--tables", "ITEMS", "--apply"}).status, 0);
    ASSERT_EQ(Tool({"users", "add", "--name", "branch1", "--side", "local", "HUB"}).status, 0);
    for (int b = 2; b <= kBranches; ++b) std::filesystem::copy_file(Branch(1), Branch(b));
    for (int b = 1; b <= kBranches; ++b)
      ASSERT_EQ(
          Tool({"users", "add", "--name", "branch" + std::to_string(b), "--side", "remote", "BR" + std::to_string(b)})
              .status,
          0);
  }

  std::string Branch(int b) const { return dir_->File("branch" + std::to_string(b) + ".fdb"); }

  void Init(const std::string& name, const std::string& local, const std::string& remote, const std::string& login,
            std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"config",    "init", "--name",       name,  "--local",       local,
                                     "--remote",  remote, "--local-user", login, "--remote-user", "HUB",
                                     "--dialect", "3"};
    args.insert(args.end(), more.begin(), more.end());
    ToolResult r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A configuration whose hub never answers, first in the store's order.
  void AddSilent(const SilentListener& listener, int timeLimit, const std::string& name = "silent") {
    const std::string file = dir_->File(name + ".fdb");
    std::filesystem::copy_file(Branch(1), file);
    Init(name, file, "127.0.0.1/" + std::to_string(listener.Port()) + ":" + hub_, "BR1",
         {"--time-limit", std::to_string(timeLimit), "--frequency", "1"});
    const std::string text = ReadFile(ini_);
    const size_t at = text.find("[" + name + "]");
    ASSERT_NE(at, std::string::npos) << text;
    WriteFile(ini_, text.substr(at) + text.substr(0, at));
  }

  ToolResult Tool(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, home_);
  }
  std::unique_ptr<ToolProcess> Start(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ToolProcess>(all, home_);
  }

  std::unique_ptr<TempDir> dir_;
  std::string home_, ini_, hub_;
};

// Six branches, three runs at once, the first of them silent: the five
// others carry their changes in the same cycle and end before the silent
// one's time limit; the silent one is stopped at its limit, once per cycle,
// and says so. A second cycle brings every branch level with the hub.
TEST_F(ToolParallel, ASilentBranchCostsItsTimeLimitAndHoldsBackNoOther) {
  SilentListener listener;
  const int limit = 6;
  AddSilent(listener, limit);
  Sql(hub_, {"insert into ITEMS (ID, NAME) values (1, 'made at the hub')"});
  for (int b = 1; b <= kBranches; ++b)
    Sql(Branch(b), {"insert into ITEMS (ID, NAME) values (" + std::to_string(100 + b) + ", 'made at branch " +
                    std::to_string(b) + "')"});

  const std::time_t start = std::time(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  ToolResult r = Tool({"sync", "--all", "--jobs", "3"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Stopped at its limit: the worst status of the cycle.
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_GE(seconds, limit);
  EXPECT_NE(r.err.find("replidex: configuration 'silent': stopped at its time limit of 6 s (SyncTimeLimit)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Count(r.err, "stopped at its time limit"), 1u) << r.err;
  // Each branch's output under its header, in the store's order.
  size_t at = 0;
  for (int b = 1; b <= kBranches; ++b) {
    const size_t header = r.out.find("== Configuration 'branch" + std::to_string(b) + "'", at);
    ASSERT_NE(header, std::string::npos) << b << "\n" << r.out;
    at = header;
  }
  EXPECT_NE(r.out.find("All configurations: 6 run, 5 replicated every line, 0 with lines left or in conflict, "
                       "1 failed"),
            std::string::npos)
      << r.out;
  // The others were not held back: each ended before the silent one's limit.
  for (int b = 1; b <= kBranches; ++b) {
    const std::string name = "branch" + std::to_string(b);
    EXPECT_EQ(LastRun(dir_->Path(), name, "ExitStatus"), "0") << name;
    const std::string end = LastRun(dir_->Path(), name, "End");
    ASSERT_FALSE(end.empty()) << name;
    EXPECT_LT(std::stoll(end) - start, limit) << name;
  }
  // Every branch's change reached the hub, and the hub's change every branch.
  std::string expected = "1:made at the hub";
  for (int b = 1; b <= kBranches; ++b)
    expected += "," + std::to_string(100 + b) + ":made at branch " + std::to_string(b);
  EXPECT_EQ(Rows(hub_), expected);
  for (int b = 1; b <= kBranches; ++b) EXPECT_NE(Rows(Branch(b)).find("1:made at the hub"), std::string::npos) << b;

  // The next cycle: every branch level with the hub; the silent one costs its
  // limit again, and nothing more. With --json each run that ended prints its
  // document.
  ToolResult again = Tool({"sync", "--all", "--jobs", "3", "--json"});
  EXPECT_EQ(again.status, 4) << again.out << again.err;
  EXPECT_EQ(Count(again.err, "stopped at its time limit"), 1u) << again.err;
  EXPECT_EQ(Lines(again.out).size(), static_cast<size_t>(kBranches)) << again.out;
  for (int b = 1; b <= kBranches; ++b) EXPECT_EQ(Rows(Branch(b)), expected) << b;
}

// sync --watch --all --jobs 3 with a silent configuration among three that
// run every second: the silent one holds one place for its time limit each
// time it is due, and the others keep their period.
TEST_F(ToolParallel, UnderWatchASilentConfigurationHoldsOnePlaceAndTheOthersKeepTheirPeriod) {
  SilentListener listener;
  AddSilent(listener, 2);
  for (int b = 1; b <= 3; ++b)
    Init("branch" + std::to_string(b), Branch(b), hub_, "BR" + std::to_string(b), {"--frequency", "1"});
  // Branches 4 and 5 are not watched (no period).
  auto watch = Start({"sync", "--watch", "--all", "--jobs", "3", "--verbose"});
  ASSERT_TRUE(watch->WaitForOutput("up to 3 at a time", 60000)) << watch->Sofar().out << watch->Sofar().err;
  // About nine seconds, then the stop while a silent run is under way: one
  // second after its last run was stopped it is due again (at most one run
  // of the others ahead of it), and it runs for two.
  const auto t0 = std::chrono::steady_clock::now();
  auto stops = [&] { return Count(watch->Sofar().err, "stopped at its time limit"); };
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(9)) watch->Pump(100);
  const size_t before = stops();
  for (auto t = std::chrono::steady_clock::now();
       stops() == before && std::chrono::steady_clock::now() - t < std::chrono::seconds(30);)
    watch->Pump(50);
  for (auto t = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - t < std::chrono::milliseconds(1800);)
    watch->Pump(50);
  watch->Signal(SIGTERM);
  ToolResult r = watch->Wait(60000);
  // 4 when the stop cut a silent run short, 0 when it came between two of
  // them (the silent one is due every second and held two).
  EXPECT_TRUE(r.status == 4 || r.status == 0) << r.status << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("warning: configuration 'branch4' has no AutoReplicateFrequency"), std::string::npos) << r.err;
  std::map<std::string, size_t> runs;
  for (int b = 1; b <= 3; ++b) {
    const std::string name = "branch" + std::to_string(b);
    runs[name] = Count(r.out, " == Configuration '" + name + "'");
    // A run every second for about nine seconds; a busy machine may lose a few.
    EXPECT_GE(runs[name], 5u) << name << "\n" << r.out;
  }
  EXPECT_EQ(Count(r.out, "== Configuration 'branch4'"), 0u) << r.out;
  // Fair: no watched configuration fell behind the others.
  EXPECT_LE(std::max({runs["branch1"], runs["branch2"], runs["branch3"]}) -
                std::min({runs["branch1"], runs["branch2"], runs["branch3"]}),
            2u)
      << r.out;
  // Stopped at its limit each time, a new run only after the last one ended.
  const size_t stopped = Count(r.err, "replidex: configuration 'silent': stopped at its time limit of 2 s");
  EXPECT_GE(stopped, 1u) << r.err;
  EXPECT_LE(stopped, 5u) << r.err;
  EXPECT_NE(r.out.find("Stopped."), std::string::npos) << r.out;
}

// A stop during sync --all --jobs 2 stops the runs in progress (here two
// silent ones, first in the store) and starts no other.
TEST_F(ToolParallel, AStopEndsTheRunsInProgressAndStartsNoOther) {
  SilentListener listener;
  AddSilent(listener, 600, "silent2");
  AddSilent(listener, 600, "silent1");
  auto run = Start({"sync", "--all", "--jobs", "2"});
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) run->Pump(100);
  run->Signal(SIGTERM);
  ToolResult r = run->Wait(60000);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(r.err.find("stopped at its time limit"), std::string::npos) << r.err;
  for (int b = 1; b <= kBranches; ++b) {
    const std::string name = "branch" + std::to_string(b);
    EXPECT_EQ(LastRun(dir_->Path(), name, "ExitStatus"), "") << name;
    EXPECT_EQ(r.out.find("== Configuration '" + name + "'"), std::string::npos) << r.out;
  }
}

// What --jobs accepts.
TEST_F(ToolParallel, JobsNeedsAllAndAtLeastOne) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"sync", "--jobs", "2"}, "replidex: --jobs runs several configurations at once: it needs --all"},
      {{"sync", "--all", "--jobs", "0"}, "replidex: --jobs must be 1 or more"},
      {{"sync", "--all", "--jobs", "x"}, "replidex: "},
      {{"sync", "--watch-run", "--all"}, "replidex: --watch-run is one run of a configuration"},
  };
  for (const auto& c : cases) {
    ToolResult r = Tool(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1] << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
  }
}

// The time limit is a setting of each configuration, stored only when set.
TEST(ToolTimeLimit, IsStoredWhenSetAndShownWithItsDefault) {
  TempDir dir("replidex-limit");
  const std::string ini = dir.File("r.ini"), home = dir.File("config");
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", ini});
    return RunTool(args, home);
  };
  ASSERT_EQ(tool({"config", "init", "--name", "shop", "--local", "/l.fdb", "--remote", "/r.fdb", "--local-user", "A",
                  "--remote-user", "B"})
                .status,
            0);
  const struct {
    std::vector<std::string> set;  // config init options, or none
    std::string shown;             // in config show
    std::string stored;            // the entry, or "" for none
  } cases[] = {
      {{}, "time limit       600 s a run of sync --all (the default)", ""},
      {{"--time-limit", "45"}, "time limit       45 s a run of sync --all\n", "SyncTimeLimit=45"},
      {{"--frequency", "5"}, "time limit       45 s a run of sync --all\n", "SyncTimeLimit=45"},
      {{"--time-limit", "0"}, "time limit       600 s a run of sync --all (the default)", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> init = {"config", "init", "--name", "shop"};
    init.insert(init.end(), c.set.begin(), c.set.end());
    if (!c.set.empty()) {
      ASSERT_EQ(tool(init).status, 0) << c.stored;
    }
    ToolResult show = tool({"config", "show"});
    EXPECT_NE(show.out.find(c.shown), std::string::npos) << show.out;
    const std::string text = ReadFile(ini);
    if (c.stored.empty()) {
      EXPECT_EQ(text.find("SyncTimeLimit"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.stored + "\n"), std::string::npos) << text;
    }
  }
  ToolResult bad = tool({"config", "init", "--name", "shop", "--time-limit", "-1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--time-limit must be a number of seconds"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace replidex::testing
