// replidex config and the command-line conventions, without any database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ToolRunner.h"
#include "support/UserConfigScratch.h"

namespace replidex::testing {
namespace {

// Gives each test a scratch folder of its own, which holds both the configuration file named by
// Ini() and the tool's per-user store. Neither has a configuration until a test runs Init() or a
// config init of its own.
class ToolConfig : public ::testing::Test {
 protected:
  // Input becomes the tool's standard input, which is how passwords reach it. Passing ConfigDir()
  // keeps a run without --config inside the scratch folder and away from the real user's
  // configuration.
  ToolResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunTool(args, scratch_.ConfigDir(), input);
  }
  std::string Ini() const { return scratch_.Path("replidex.ini"); }
  // Stores the paths and logins as text; the databases do not have to exist. A failed ASSERT here
  // returns from Init() alone, so the calling test goes on and fails at its own checks as well.
  void Init() {
    ToolResult r = Run({"config", "init", "--config", Ini(), "--name", "Office", "--local", "/data/branch.fdb",
                        "--remote", "server/3050:/data/hq.fdb", "--local-user", "branch", "--remote-user", "hq",
                        "--frequency", "45"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  UserConfigScratch scratch_;
};

// Every failure is exactly one line on standard error, starting with the
// program's name, and nothing on standard output.
void ExpectOneErrorLine(const ToolResult& r, int status, const std::string& part) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  std::vector<std::string> lines = Lines(r.err);
  // Must stay an ASSERT: it leaves the helper before lines[0] is read, which would be out of range
  // when standard error is empty.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // A backward search starting at position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(lines[0].rfind("replidex: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
}

// A file that cannot be opened gives an empty string, not an exception.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A relative embedded path is stored absolute (against the folder config
// init ran in); server names stay as they were given.
TEST_F(ToolConfig, RelativeDatabasePathsAreStoredAbsolute) {
  // The path has a detour in it and names nothing that must exist: data/../data/branch.fdb has to
  // come out as the current folder plus /data/branch.fdb, with the ".." resolved.
  ToolResult r = Run({"config", "init", "--config", Ini(), "--name", "Rel", "--local", "data/../data/branch.fdb",
                      "--remote", "hq:/data/hq.fdb", "--local-user", "branch", "--remote-user", "hq"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ini = FileText(Ini());
  // The expected paths are built from this process's current folder, so they match only while the
  // tool is started in the same one.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_NE(ini.find("LocalDBName=" + cwd + "/data/branch.fdb\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("RemoteDBName=hq:/data/hq.fdb\n"), std::string::npos) << ini;
  // An update follows the same rule as a first init: hq2.fdb has no server part, so it counts as
  // an embedded path and is made absolute.
  ToolResult upd = Run({"config", "init", "--config", Ini(), "--name", "Rel", "--remote", "hq2.fdb"});
  ASSERT_EQ(upd.status, 0) << upd.err;
  EXPECT_NE(FileText(Ini()).find("RemoteDBName=" + cwd + "/hq2.fdb\n"), std::string::npos) << FileText(Ini());
}

TEST_F(ToolConfig, InitShowAndUpdate) {
  Init();
  // The option stands before the subcommand here and after it in the later calls; both places have
  // to work.
  ToolResult show = Run({"--config", Ini(), "config", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("Configuration 'Office'"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("/data/branch.fdb"), std::string::npos);
  EXPECT_NE(show.out.find("server/3050:/data/hq.fdb"), std::string::npos);
  // Logins are kept as the server reports them: upper case.
  EXPECT_NE(show.out.find("BRANCH"), std::string::npos);
  EXPECT_NE(show.out.find("HQ"), std::string::npos);
  EXPECT_NE(show.out.find("every 45 s"), std::string::npos);
  // The lists live next to the configuration file.
  EXPECT_NE(show.out.find(scratch_.Path("Office-tables.ini")), std::string::npos) << show.out;

  // init on an existing name changes only what is given.
  ToolResult upd = Run({"config", "init", "--config", Ini(), "--name", "office", "--remote", "/data/hq2.fdb"});
  ASSERT_EQ(upd.status, 0) << upd.err;
  EXPECT_NE(upd.out.find("Updated"), std::string::npos);
  show = Run({"config", "show", "--config", Ini()});
  EXPECT_NE(show.out.find("/data/hq2.fdb"), std::string::npos);
  EXPECT_NE(show.out.find("/data/branch.fdb"), std::string::npos);

  ToolResult list = Run({"config", "list", "--config", Ini()});
  // The update above named "office". One entry in the old spelling shows that names are matched
  // without regard to case and that no second configuration was made.
  EXPECT_EQ(list.out, "Office\n");
}

TEST_F(ToolConfig, PasswordsAreStoredProtectedAndNeverShown) {
  Init();
  const std::string secret = "S3cret-pw'x";
  for (const char* which : {"local", "remote", "admin"}) {
    // The password is piped in with a line break and is not an argument, so it does not appear in
    // the process list.
    ToolResult r = Run({"--config", Ini(), "config", "set-password", "--which", which}, secret + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  std::string file = UserConfigScratch::Read(Ini());
  EXPECT_EQ(file.find(secret), std::string::npos) << file;
  // The fields follow the order of the loop above: admin is stored as LocalSYSDBAPassword. The
  // rdxp1: prefix marks a value in its protected form.
  for (const char* field : {"LocalPassword=rdxp1:", "RemotePassword=rdxp1:", "LocalSYSDBAPassword=rdxp1:"})
    EXPECT_NE(file.find(field), std::string::npos) << field;
  ToolResult show = Run({"--config", Ini(), "config", "show"});
  EXPECT_EQ(show.out.find(secret), std::string::npos);
  EXPECT_EQ(show.out.find("rdxp1:"), std::string::npos);
  EXPECT_NE(show.out.find("password set"), std::string::npos);
  // A single login with a password would satisfy the check before this one; only the absence of
  // "no password" covers the others.
  EXPECT_EQ(show.out.find("no password"), std::string::npos);
  // Nothing else in the folder holds the secret either.
  for (auto& e : std::filesystem::recursive_directory_iterator(scratch_.Dir())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(UserConfigScratch::Read(e.path().string()).find(secret), std::string::npos) << e.path();
    }
  }
}

TEST_F(ToolConfig, PerUserStoreWithoutConfigOption) {
  ToolResult r = Run({"config", "init", "--name", "Home", "--local", "/a.fdb", "--remote", "/b.fdb", "--local-user",
                      "l1", "--remote-user", "r1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("the per-user store"), std::string::npos);
  // With one configuration in the store, show needs no --name to pick it.
  ToolResult show = Run({"config", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("/a.fdb"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(scratch_.ConfigDir() + "/replidex/registry"));
}

TEST_F(ToolConfig, BadInputGivesOneLineAndItsStatus) {
  Init();
  std::filesystem::create_directory(scratch_.Path("folder.ini"));
  const std::string ini = Ini();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string part;
  } cases[] = {
      {{"frobnicate"}, "", 2, "unknown subcommand 'frobnicate'"},
      {{"status", "--bogus"}, "", 2, "unknown option --bogus"},
      {{"config"}, "", 2, "needs an action"},
      {{"config", "show", "--config"}, "", 2, "--config needs a value"},
      {{"config", "init", "--config", ini}, "", 2, "needs --name"},
      {{"config", "init", "--config", ini, "--name", "New", "--local", "/x.fdb"}, "", 2, "needs --remote"},
      {{"config", "init", "--config", ini, "--name", "Office", "--dialect", "2"}, "", 2, "--dialect must be 1 or 3"},
      {{"config", "init", "--config", ini, "--name", "Office", "--frequency", "soon"}, "", 2, "whole number"},
      {{"config", "init", "--config", ini, "--name", "Office", "--local-user", "\"Mixed\""}, "", 2, "quoted"},
      {{"config", "set-password", "--config", ini, "--which", "other"}, "", 2, "--which must be"},
      {{"config", "set-password", "--config", ini, "--which", "local"}, "", 3, "no password"},
      {{"config", "set-password", "--config", ini, "--which", "local"}, "\n", 3, "empty"},
      {{"config", "show", "--config", ini, "--name", "Elsewhere"}, "", 5, "no configuration named 'Elsewhere'"},
      {{"config", "show", "--config", scratch_.Path("missing.ini")}, "", 5, "does not exist"},
      {{"config", "show", "--config", scratch_.Path("folder.ini")}, "", 5, "is a folder"},
      {{"config", "show"}, "", 5, "no configuration in the per-user store"},
      {{"users", "list", "--config", ini}, "", 2, "needs --side"},
      {{"users", "add", "--config", ini, "--side", "middle", "X"}, "", 2, "--side must be local or remote"},
      {{"users", "add", "--config", ini, "--side", "local"}, "", 2, "needs a LOGIN"},
      {{"conflicts", "choose", "--config", ini, "x", "local"}, "", 2, "CODE must be"},
      {{"conflicts", "choose", "--config", ini, "3", "mine"}, "", 2, "must be local or remote"},
      {{"script", "--config", ini, "--tables", "T", "--ref-field", "A B"}, "", 2, "'A B' is not a plain column"},
      {{"script", "--config", ini, "--tables", "T", "--key-generator", "G;1"}, "", 2, "'G;1' is not a plain column"},
      {{"script", "--config", ini, "--tables", "T", "--ref-field", "CAF\xC9"}, "", 2, "is not a plain column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    ExpectOneErrorLine(Run(c.args, c.input), c.status, c.part);
  }
  // A failed init left the stored configuration as it was.
  EXPECT_EQ(UserConfigScratch::Read(Ini()).find("Mixed"), std::string::npos);
}

// Stored texts are shown escaped: a database name holding an escape
// sequence and a line break cannot drive the terminal or forge a line.
TEST_F(ToolConfig, StoredTextIsShownEscaped) {
  ToolResult r = Run({"config", "init", "--name", "Esc\x1b[2J", "--local", "/a\x1b[31m.fdb\nSummary: forged",
                      "--remote", "/b\x9b.fdb", "--local-user", "l1", "--remote-user", "r1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ToolResult show = Run({"config", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  const std::string all = r.out + show.out + Run({"config", "list"}).out;
  EXPECT_NE(all.find("/a\\x1b[31m.fdb\\nSummary: forged"), std::string::npos) << all;
  EXPECT_NE(all.find("'Esc\\x1b[2J'"), std::string::npos) << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
  for (const std::string& line : Lines(all)) EXPECT_NE(line.rfind("Summary", 0), 0u) << line;
  // An error naming the configuration shows it escaped as well.
  ToolResult err = Run({"config", "show", "--name", "No\x1b[2Jne"});
  ExpectOneErrorLine(err, 5, "'No\\x1b[2Jne'");
}

TEST_F(ToolConfig, UnreadableConfigurationFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  Init();
  ::chmod(Ini().c_str(), 0);
  ExpectOneErrorLine(Run({"config", "show", "--config", Ini()}), 5, "cannot read the configuration file");
  ::chmod(Ini().c_str(), 0600);
}

TEST_F(ToolConfig, HelpGoesToStandardOutput) {
  ToolResult r = Run({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: replidex"), std::string::npos);
  // Help that was asked for is a success on standard output. A run without arguments is a usage
  // error, so the same text goes to standard error with status 2.
  ToolResult none = Run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Usage: replidex"), std::string::npos);
}

}  // namespace
}  // namespace replidex::testing
