// Every value arrives as an application wrote it, checked by a client that
// nobody on this project wrote: Perl's DBD::Firebird connected with
// ib_charset=UTF8 (tests/replidex/app_values.pl). Two UTF8 databases of a
// private server, prepared only with the tool (config init, set-password,
// script --apply, users add --grant); the application writes on both sides,
// `replidex sync` runs twice, and the client reads both sides back and
// compares them with what it wrote. With the tool's default character set
// and with --charset UTF8.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ServerToolTest.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

struct Setting {
  const char* name;
  std::vector<std::string> initCharset;
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

class ToolOutsideClient : public ServerToolTest, public ::testing::WithParamInterface<Setting> {
 protected:
  void SetUp() override {
    ServerToolTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"local.fdb", "remote.fdb"}) {
      Server().CreateDatabase(Dir() + "/" + name, "RPLADMIN", 3, "UTF8");
      (*name == 'l' ? local_ : remote_) = Server().RemoteName(Dir() + "/" + name);
    }
    for (const std::string& db : {local_, remote_}) App({"schema", db});
    std::vector<std::string> init = {"config",        "init",      "--name",    "shop",     "--local",      local_,
                                     "--remote",      remote_,     "--admin",   "rpladmin", "--local-user", "rpllocal",
                                     "--remote-user", "rplremote", "--dialect", "3"};
    init.insert(init.end(), GetParam().initCharset.begin(), GetParam().initCharset.end());
    Step(init);
    for (const char* which : {"admin", "local", "remote"})
      Step({"config", "set-password", "--which", which},
           std::string(which) == "admin" ? "adminpw\n" : std::string(which) + "pw\n");
    Step({"script", "--tables", "V,K", "--priority", "1", "--apply"});
    Step({"script", "--side", "remote", "--tables", "V,K", "--apply"});
    Step({"users", "add", "--side", "local", "RPLREMOTE", "--grant"});
    Step({"users", "add", "--side", "remote", "RPLLOCAL", "--grant"});
  }

  ToolResult Step(const std::vector<std::string>& args, const std::string& input = "") {
    ToolResult r = Tool(args, input);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ":\n" << r.out << r.err;
    return r;
  }

  // The application's client: `app_values.pl args...` as RPLADMIN.
  ProcessResult App(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Perl(), std::string(REPLIDEX_SOURCE_DIR) + "/tests/replidex/app_values.pl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, {"APP_USER=RPLADMIN", "APP_PASSWORD=adminpw"});
    p.CloseInput();
    ProcessResult r = p.Wait(120000);
    if (args[0] != "check") {
      EXPECT_EQ(r.status, 0) << args[0] << ":\n" << r.out << r.err;
    }
    return r;
  }

  // Both sides read back after a phase: what the client found, with its
  // last line "checked: N values, D differ".
  void CheckBoth(int phase) {
    for (const std::string& db : {local_, remote_}) {
      ProcessResult r = App({"check", db, std::to_string(phase), "both"});
      const std::vector<std::string> lines = Lines(r.out);
      ASSERT_FALSE(lines.empty()) << r.err;
      std::printf("phase %d, %s: %s\n", phase, db == local_ ? "local" : "remote", lines.back().c_str());
      EXPECT_EQ(r.status, 0) << (db == local_ ? "local" : "remote") << " after phase " << phase << ":\n"
                             << r.out << r.err;
      EXPECT_NE(lines.back().find(", 0 differ"), std::string::npos) << lines.back();
    }
  }

  void Sync() {
    for (int run = 0; run < 2; ++run) {
      ToolResult s = Step({"sync"});
      EXPECT_EQ(s.out.find("FAILED"), std::string::npos) << s.out;
    }
  }

  static std::string Perl() { return ::access("/usr/bin/perl", X_OK) == 0 ? "/usr/bin/perl" : "perl"; }

  std::string local_, remote_;
};

TEST_P(ToolOutsideClient, WhatTheApplicationWroteIsWhatBothSidesHold) {
  // The control: each side holds what its client wrote there, read back
  // the same way, before anything is replicated.
  App({"write", local_, "local", "1"});
  App({"write", remote_, "remote", "1"});
  for (const auto& [db, side] : {std::pair{local_, "local"}, std::pair{remote_, "remote"}}) {
    ProcessResult control = App({"check", db, "1", side});
    EXPECT_EQ(control.status, 0) << side << " control:\n" << control.out << control.err;
  }
  Sync();
  CheckBoth(1);

  // Each side changes its copy of the other side's rows, then deletes the
  // other side's keyed rows by their keys.
  for (int phase : {2, 3}) {
    App({"write", local_, "local", std::to_string(phase)});
    App({"write", remote_, "remote", std::to_string(phase)});
    Sync();
    CheckBoth(phase);
  }
}

INSTANTIATE_TEST_SUITE_P(Charsets, ToolOutsideClient,
                         ::testing::Values(Setting{"TheDatabasesDefault", {}}, Setting{"Utf8", {"--charset", "UTF8"}}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace replidex::testing
