// replidex sync --watch and --all as a service runs them: quiet when there is
// nothing to do, the configurations read again on SIGHUP, a stop between runs
// that exits 0, and a stop signal that cancels the run in progress and the
// runs after it. Real processes, real signals, real embedded databases
// (changed through isql while the tool runs, on the engine the tool's
// processes share).
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DemoTemplate.h"
#include "HeldRows.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"
#include "support/Files.h"

namespace replidex::testing {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The section of an INI text that starts with "[name]", up to the next one.
std::string Section(const std::string& ini, const std::string& name) {
  const size_t at = ini.find("[" + name + "]");
  if (at == std::string::npos) return "";
  const size_t end = ini.find("\n[", at);
  return ini.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// Whether a process has a child that has not ended (zombies aside), from
// the parent ids in /proc.
bool HasLiveChildren(pid_t parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') return true;
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Pumps the process's output until `done` holds (bounded); false on timeout
// or when the process ended first.
bool WaitFor(ToolProcess& p, const std::function<bool()>& done, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (p.Pump(100) && !done()) return false;
  }
  return true;
}

// Each run replaces the record of the configuration's last run (a new file
// renamed over the old one): its identity tells that a run ended.
std::string RecordStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Waits until `runs` more runs ended (bounded).
bool WaitForRuns(ToolProcess& p, const std::string& record, int runs, int timeoutMs = 60000) {
  std::string last = RecordStamp(record);
  int seen = 0;
  return WaitFor(
      p,
      [&] {
        const std::string now = RecordStamp(record);
        if (now != last) ++seen, last = now;
        return seen >= runs;
      },
      timeoutMs);
}

class ToolWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("replidex-watch");
    home_ = dir_->Path() + "/config";
    demo_ = dir_->Path() + "/demo";
    ASSERT_EQ(CopyOfDemo(demo_).status, 0);
    ini_ = demo_ + "/replidex.ini";
    local_ = demo_ + "/local.fdb";
    remote_ = demo_ + "/remote.fdb";
    engine_ = std::make_unique<SharedEmbeddedEngine>(dir_->Path());
  }
  ToolResult Tool(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, home_, "", engine_->Env());
  }
  std::unique_ptr<ToolProcess> Start(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ToolProcess>(all, home_, "", engine_->Env());
  }
  void SetFrequency(const std::string& name, int seconds) {
    ToolResult r = Tool({"config", "init", "--name", name, "--frequency", std::to_string(seconds)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // A statement of the application, committed, while tool processes may
  // have the database open.
  void Isql(const std::string& db, const std::string& sql) {
    IsqlProcess isql(*engine_, db, dir_->Path() + "/isql.log");
    isql.Write(sql + ";\ncommit;\nquit;\n");
    ASSERT_EQ(isql.Finish(), 0) << isql.Log();
  }
  // A second demo pair in `folder`, its configuration named `name`: the
  // section to add to the store.
  std::string SecondDemo(const std::string& folder, const std::string& name) {
    EXPECT_EQ(CopyOfDemo(folder).status, 0);
    std::string section = ReadFile(folder + "/replidex.ini");
    section.replace(0, section.find('\n'), "[" + name + "]");
    return section;
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<SharedEmbeddedEngine> engine_;
  std::string home_, demo_, ini_, local_, remote_;
};

// A run with nothing to do prints nothing (plain and --watch) unless
// --verbose. SIGHUP makes --watch read its configuration again: a shorter
// period carries a waiting change at once. A stop between runs exits 0 even
// with a conflict open, which status reports.
TEST_F(ToolWatch, QuietWhenIdleRereadOnSighupAndAStopBetweenRunsExitsZero) {
  ToolResult idle = Tool({"sync"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "");
  EXPECT_EQ(idle.err, "");
  ToolResult told = Tool({"sync", "--verbose"});
  EXPECT_EQ(told.status, 0) << told.err;
  EXPECT_NE(told.out.find("Nothing to replicate."), std::string::npos) << told.out;
  EXPECT_NE(told.out.find("Summary: 0 lines replicated, 0 failed, 0 in conflict"), std::string::npos) << told.out;
  ToolResult doc = Tool({"sync", "--json"});  // a plain run's document is its output, empty or not
  EXPECT_EQ(Lines(doc.out).size(), 1u) << doc.out;

  // A conflict set apart stays in the log: later runs hold it apart again,
  // which is nothing new to say (a plain sync still gives status 1).
  Sql(local_, {"update CUSTOMERS set CITY = 'L' where ID = 2"});
  Sql(remote_, {"update CUSTOMERS set CITY = 'R' where ID = 2"});
  ToolResult conflict = Tool({"sync"});
  ASSERT_EQ(conflict.status, 1) << conflict.out << conflict.err;
  EXPECT_NE(conflict.out.find("conflict: CUSTOMERS ID=2 was changed on both sides"), std::string::npos) << conflict.out;
  ToolResult held = Tool({"sync"});
  EXPECT_EQ(held.status, 1) << held.out << held.err;
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(Lines(held.err), std::vector<std::string>{"replidex: 0 lines failed, 1 in conflict"});

  SetFrequency("demo", 3600);
  const std::string record = demo_ + "/demo-last-run.ini";
  auto watch = Start({"sync", "--watch"});
  ASSERT_TRUE(watch->WaitForOutput("Watching: a run every 3600 s", 60000)) << watch->Sofar().out << watch->Sofar().err;
  EXPECT_EQ(Lines(watch->Sofar().out).size(), 1u) << watch->Sofar().out;  // the first run found nothing

  // The change waits for the next run, an hour away, until SIGHUP brings a
  // period of one second.
  Isql(local_, "update CUSTOMERS set NAME = 'Hup' where ID = 4");
  SetFrequency("demo", 1);
  watch->Signal(SIGHUP);
  ASSERT_TRUE(watch->WaitForOutput("Read again: a run every 1 s", 60000)) << watch->Sofar().out << watch->Sofar().err;
  ASSERT_TRUE(watch->WaitForOutput("Summary: 1 line replicated, 0 failed, 1 in conflict", 60000))
      << watch->Sofar().out << watch->Sofar().err;
  ASSERT_TRUE(watch->WaitForOutput("CUSTOMERS                1 replicated, 1 in conflict\n", 60000))  // its last line
      << watch->Sofar().out << watch->Sofar().err;
  // Runs with nothing to do print nothing.
  const size_t printed = watch->Sofar().out.size();
  ASSERT_TRUE(WaitForRuns(*watch, record, 2)) << watch->Sofar().out << watch->Sofar().err;
  EXPECT_EQ(watch->Sofar().out.size(), printed) << watch->Sofar().out;

  // A configuration that can no longer be watched is refused at the reread:
  // the one read before stays, and its runs go on.
  SetFrequency("demo", 0);
  watch->Signal(SIGHUP);
  const std::string refused =
      "replidex: the configuration cannot be read again; the one read before stays: configuration 'demo' has no "
      "AutoReplicateFrequency";
  ASSERT_TRUE(WaitFor(*watch, [&] { return watch->Sofar().err.find(refused) != std::string::npos; }))
      << watch->Sofar().out << watch->Sofar().err;
  ASSERT_TRUE(WaitForRuns(*watch, record, 2)) << watch->Sofar().out << watch->Sofar().err;
  EXPECT_EQ(watch->Sofar().out.size(), printed) << watch->Sofar().out;

  // An hour again: once it is read, the watch is between runs.
  SetFrequency("demo", 3600);
  watch->Signal(SIGHUP);
  ASSERT_TRUE(watch->WaitForOutput("Read again: a run every 3600 s", 60000))
      << watch->Sofar().out << watch->Sofar().err;
  watch->Signal(SIGTERM);
  ToolResult r = watch->Wait(60000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Each line of the watch starts with its time, RFC 3339 with the offset.
  EXPECT_TRUE(std::regex_match(Lines(r.out).back(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2} "
                                          "Stopped\\.")))
      << r.out;
  // Said once, by the run that carried the change (the conflict is still
  // open), and the refused reread.
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0], "replidex: 0 lines failed, 1 in conflict");
  EXPECT_EQ(err[1].rfind(refused, 0), 0u) << err[1];
  EXPECT_EQ(Scalar(remote_, "select NAME from CUSTOMERS where ID = 4"), "Hup");
  ToolResult status = Tool({"status"});
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_NE(status.out.find("Health: attention"), std::string::npos) << status.out;
}

// --watch --all runs every configuration of the store each period; one that
// cannot start is reported each time and stops no other; SIGHUP brings a
// configuration added to the store and drops one removed from it.
TEST_F(ToolWatch, WatchAllRunsEveryConfigurationAndRereadsTheStoreOnSighup) {
  std::string demo = ReadFile(ini_);
  std::string broken = demo;
  broken.replace(0, broken.find('\n'), "[broken]");
  const size_t at = broken.find("LocalDBName=");
  broken.replace(at, broken.find('\n', at) - at, "LocalDBName=" + dir_->Path() + "/missing/local.fdb");
  WriteFile(ini_, demo + broken);
  SetFrequency("demo", 1);
  SetFrequency("broken", 1);
  demo = Section(ReadFile(ini_), "demo");
  const std::string second = SecondDemo(dir_->Path() + "/second", "second");
  const std::string secondLocal = dir_->Path() + "/second/local.fdb",
                    secondRemote = dir_->Path() + "/second/remote.fdb";

  auto watch = Start({"sync", "--watch", "--all"});
  ASSERT_TRUE(watch->WaitForOutput("Watching: 2 configurations (demo every 1 s, broken every 1 s)", 60000))
      << watch->Sofar().out << watch->Sofar().err;
  const std::string cannot = "replidex: configuration 'broken': cannot open the local database";
  ASSERT_TRUE(WaitFor(*watch, [&] { return Count(watch->Sofar().err, cannot) >= 2; }))
      << watch->Sofar().out << watch->Sofar().err;
  Isql(local_, "update CUSTOMERS set NAME = 'All' where ID = 4");
  ASSERT_TRUE(watch->WaitForOutput("Summary: 1 line replicated", 60000)) << watch->Sofar().out << watch->Sofar().err;
  {
    const std::string& out = watch->Sofar().out;
    const size_t header = out.find(" == Configuration 'demo'");
    EXPECT_NE(header, std::string::npos) << out;
    EXPECT_LT(header, out.find("Summary: 1 line replicated")) << out;
    EXPECT_EQ(out.find("== Configuration 'broken'"), std::string::npos) << out;  // it never printed anything
    EXPECT_EQ(Count(out, "== Configuration"), 1u) << out;                        // idle runs show no header
  }

  // The store changes: broken goes, second comes with a change waiting.
  WriteFile(ini_, demo + second);
  SetFrequency("second", 1);
  Isql(secondLocal, "update CUSTOMERS set NAME = 'Second' where ID = 4");
  watch->Signal(SIGHUP);
  ASSERT_TRUE(watch->WaitForOutput("Read again: 2 configurations (demo every 1 s, second every 1 s)", 60000))
      << watch->Sofar().out << watch->Sofar().err;
  const size_t errAtReread = watch->Sofar().err.size();
  ASSERT_TRUE(watch->WaitForOutput("== Configuration 'second'", 60000)) << watch->Sofar().out << watch->Sofar().err;
  ASSERT_TRUE(WaitFor(*watch, [&] {
    const std::string& out = watch->Sofar().out;
    return out.find("Summary: 1 line replicated", out.find("== Configuration 'second'")) != std::string::npos;
  })) << watch->Sofar().out;
  // Two more runs of demo: broken is not tried any more. A run of broken
  // started before the reread may still end after it (each configuration has
  // one run at a time), so one message of it may follow; a broken still
  // scheduled every second would give at least two.
  ASSERT_TRUE(WaitForRuns(*watch, demo_ + "/demo-last-run.ini", 2)) << watch->Sofar().out << watch->Sofar().err;
  EXPECT_LE(Count(watch->Sofar().err.substr(errAtReread), "configuration 'broken'"), 1u) << watch->Sofar().err;

  SetFrequency("demo", 3600);
  SetFrequency("second", 3600);
  watch->Signal(SIGHUP);
  ASSERT_TRUE(watch->WaitForOutput("Read again: 2 configurations (demo every 3600 s, second every 3600 s)", 60000))
      << watch->Sofar().out << watch->Sofar().err;
  // A run started before the reread may still be going (each is a child
  // process): the stop comes once none is, between runs.
  ASSERT_TRUE(WaitFor(*watch, [&] { return !HasLiveChildren(watch->Pid()); })) << watch->Sofar().out;
  watch->Signal(SIGINT);
  ToolResult r = watch->Wait(60000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Stopped."), std::string::npos) << r.out;
  EXPECT_EQ(Scalar(remote_, "select NAME from CUSTOMERS where ID = 4"), "All");
  EXPECT_EQ(Scalar(secondRemote, "select NAME from CUSTOMERS where ID = 4"), "Second");

  // Nothing to watch: refused before any run.
  SetFrequency("demo", 0);
  SetFrequency("second", 0);
  ToolResult none = Tool({"sync", "--watch", "--all"});
  EXPECT_EQ(none.status, 5) << none.out << none.err;
  EXPECT_NE(none.err.find("has an AutoReplicateFrequency"), std::string::npos) << none.err;
}

// A stop signal during sync --all --jobs 1 (the configurations in turn, in
// this process) cancels the run in progress, even one waiting for a row an
// application holds (no lock timeout here), and no configuration after it
// runs.
TEST_F(ToolWatch, AStopDuringSyncAllCancelsTheRunAndTheRestOfTheRound) {
  const int rows = 300;
  Sql(local_, {"execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
               ") do begin insert into CUSTOMERS (ID, NAME) values (1000 + :i, 'many'); i = i + 1; end end"});
  SetLockTimeout(ini_, 0);
  const std::string second = SecondDemo(dir_->Path() + "/second", "second");
  const std::string secondLocal = dir_->Path() + "/second/local.fdb",
                    secondRemote = dir_->Path() + "/second/remote.fdb";
  WriteFile(ini_, ReadFile(ini_) + second);
  Sql(secondLocal, {"update CUSTOMERS set NAME = 'Second' where ID = 4"});
  const std::string before = Scalar(secondRemote, "select NAME from CUSTOMERS where ID = 4");

  HeldRows held(*engine_, remote_,
                "insert into CUSTOMERS (ID, NAME) values (" + std::to_string(1000 + rows / 2) + ", 'held')");
  auto run = Start({"sync", "--all", "--jobs", "1"});
  ASSERT_TRUE(run->WaitForOutput("log lines to replicate", 60000)) << run->Sofar().out << run->Sofar().err;
  ASSERT_TRUE(WaitUntilBlocked(*run, LookThroughIsql(*engine_, remote_, "BRANCH", "CUSTOMERS")))
      << run->Sofar().out << run->Sofar().err;
  run->Signal(SIGTERM);
  // The row stays held: only the cancel can end the wait.
  ToolResult r = run->Wait(60000);
  held.Release();
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("replidex: configuration 'demo': the run was stopped before its end"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("== Configuration 'demo'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("== Configuration 'second'"), std::string::npos) << r.out;
  EXPECT_EQ(Scalar(secondRemote, "select NAME from CUSTOMERS where ID = 4"), before);
  // What the stopped run committed is whole: every row carried or still pending.
  const int carried = std::stoi(Scalar(remote_, "select count(*) from CUSTOMERS where NAME = 'many'"));
  const int pending = std::stoi(Scalar(local_, "select count(*) from RPL$LOG where LOGIN = 'OFFICE'"));
  EXPECT_GT(pending, 0);
  EXPECT_EQ(carried + pending, rows);
}

}  // namespace
}  // namespace replidex::testing
