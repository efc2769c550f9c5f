// The tool's output conventions on copies of the demo's databases: -q and -v,
// colour on a terminal and NO_COLOR, RFC 3339 times, and lines for the
// journal (a priority prefix each, no time stamp of the tool's own).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <sys/stat.h>

#include "DemoTemplate.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class ToolConventions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("replidex-conventions");
    home_ = dir_->Path() + "/config";
    demo_ = dir_->Path() + "/demo";
    ToolResult demo = CopyOfDemo(demo_);
    ASSERT_EQ(demo.status, 0) << demo.err;
    ini_ = demo_ + "/replidex.ini";
  }
  ToolResult Tool(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, home_, "", env);
  }
  // The tool run by a shell line (`command` follows "replidex --config INI").
  std::unique_ptr<Process> Start(const std::string& command, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = env;
    all.push_back("XDG_CONFIG_HOME=" + home_);
    all.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto p = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", command}, all,
                                       std::vector<std::string>{"FIREBIRD"});
    p->CloseInput();
    return p;
  }
  ToolResult Shell(const std::string& command, const std::vector<std::string>& env = {}) {
    return Start(command, env)->Wait(60000);
  }
  // A watch started by a shell line (which ends in exec), stopped by SIGTERM
  // once it watches.
  ToolResult Watch(const std::string& command) {
    auto p = Start(command);
    EXPECT_TRUE(p->WaitForOutput("Watching: ", 60000)) << p->Sofar().out << p->Sofar().err;
    p->Signal(SIGTERM);
    return p->Wait(60000);
  }
  std::string Tool() const { return std::string(REPLIDEX_BIN) + " --config '" + ini_ + "'"; }
  std::unique_ptr<TempDir> dir_;
  std::string home_, demo_, ini_;
};

const std::regex kRfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}");

TEST_F(ToolConventions, QuietAndVerboseAnywhereOnTheLine) {
  ToolResult both = Tool({"-q", "status", "-v"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "replidex: -q (--quiet) and -v (--verbose) exclude each other\n");
  // status -q: the health alone.
  for (const auto& args : {std::vector<std::string>{"-q", "status"}, {"status", "--quiet"}}) {
    ToolResult quiet = Tool(args);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "Health: healthy\n");
  }
  ToolResult full = Tool({"status"});
  EXPECT_NE(full.out.find("Local database "), std::string::npos) << full.out;
  // Warnings go with -q, errors stay.
  Sql(demo_ + "/local.fdb", {"delete from RPL$USERS where LOGIN = 'OFFICE'"});
  ToolResult warned = Tool({"users", "add", "--side", "local", "BRANCH"});
  EXPECT_NE(warned.err.find("replidex: warning: BRANCH reads the remote database"), std::string::npos) << warned.err;
  ToolResult silent = Tool({"-q", "users", "remove", "--side", "local", "BRANCH"});
  EXPECT_EQ(silent.status, 0) << silent.err;
  ToolResult again = Tool({"-q", "users", "add", "--side", "local", "BRANCH"});
  EXPECT_EQ(again.err, "");
  ToolResult error = Tool({"-q", "users", "add", "--side", "local", "BRANCH"});
  EXPECT_EQ(error.status, 3);
  EXPECT_EQ(error.err, "replidex: BRANCH is already in RPL$USERS of the local database\n");
  // sync -v says a run with nothing to do; without it nothing.
  EXPECT_EQ(Tool({"sync"}).out, "");
  EXPECT_NE(Tool({"-v", "sync"}).out.find("Nothing to replicate."), std::string::npos);
}

// REPLIDEX_RUNTIME_DIR names the runtime folder: the engine's lock files go
// there (made private), and one that is not absolute is refused.
TEST_F(ToolConventions, TheRuntimeFolderCanBeNamed) {
  const std::string run = dir_->Path() + "/run";
  ToolResult r = Tool({"status"}, {"REPLIDEX_RUNTIME_DIR=" + run});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((run + "/firebird-lock").c_str(), &st), 0);
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ToolResult relative = Tool({"status"}, {"REPLIDEX_RUNTIME_DIR=run"});
  EXPECT_EQ(relative.status, 3);
  EXPECT_NE(relative.err.find("REPLIDEX_RUNTIME_DIR must be an absolute path, not run"), std::string::npos)
      << relative.err;
}

TEST_F(ToolConventions, ColourOnATerminalUnlessNoColor) {
  // `script` gives the tool a terminal.
  const std::string onTerminal = "script -qec \"" + Tool() + " status\" /dev/null";
  ToolResult coloured = Shell(onTerminal, {"TERM=xterm"});
  EXPECT_NE(coloured.out.find("Health: \x1b[32mhealthy\x1b[0m"), std::string::npos) << coloured.out;
  for (const std::vector<std::string>& env : {std::vector<std::string>{"TERM=xterm", "NO_COLOR=1"}, {"TERM=dumb"}}) {
    ToolResult plain = Shell(onTerminal, env);
    EXPECT_NE(plain.out.find("Health: healthy"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
  }
  // Not a terminal: no colour either.
  EXPECT_EQ(Tool({"status"}, {"TERM=xterm"}).out.find('\x1b'), std::string::npos);
}

TEST_F(ToolConventions, TimesAreRfc3339AndTheJournalGetsPrioritiesWithoutTimes) {
  ToolResult sync = Tool({"-v", "sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  ToolResult status = Tool({"status"});
  std::smatch m;
  const std::string text = status.out;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Last run: ([^,]*), ok, "))) << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kRfc3339)) << m[1];

  // Standard output and error on one pipe named by JOURNAL_STREAM, as
  // systemd connects a service: every line on standard error has its
  // priority, and the watch's lines carry no time (the journal has it).
  ASSERT_EQ(Tool({"config", "init", "--name", "demo", "--frequency", "1"}).status, 0);
  Sql(demo_ + "/local.fdb", {"delete from RPL$USERS where LOGIN = 'OFFICE'"});
  ToolResult watched = Watch("exec 2>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + Tool() +
                             " sync --watch");
  EXPECT_EQ(watched.status, 0) << watched.out;
  bool warning = false, watching = false;
  for (const std::string& line : Lines(watched.out)) {
    if (line.find("replidex: ") != std::string::npos) {
      EXPECT_TRUE(line.rfind("<3>replidex: ", 0) == 0 || line.rfind("<4>replidex: warning: ", 0) == 0) << line;
      warning = warning || line.rfind("<4>replidex: warning: OFFICE is not in RPL$USERS", 0) == 0;
    }
    if (line.find("Watching: ") != std::string::npos) {
      watching = true;
      EXPECT_EQ(line.rfind("Watching: a run every 1 s", 0), 0u) << line;
    }
  }
  EXPECT_TRUE(warning) << watched.out;
  EXPECT_TRUE(watching) << watched.out;
  // Elsewhere the watch's lines begin with their time.
  ToolResult plain = Watch("exec " + Tool() + " sync --watch");
  ASSERT_FALSE(Lines(plain.out).empty()) << plain.out << plain.err;
  const std::string first = Lines(plain.out).front();
  EXPECT_TRUE(std::regex_search(first, m, std::regex("^(\\S+) Watching: "))) << first;
  EXPECT_TRUE(std::regex_match(m[1].str(), kRfc3339)) << first;
}

}  // namespace
}  // namespace replidex::testing
