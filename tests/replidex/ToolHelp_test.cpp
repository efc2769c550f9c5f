// replidex --version and the help of each subcommand.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include <replidex/Nvat/Nvat.h>
#include "ToolRunner.h"
#include "support/UserConfigScratch.h"

namespace replidex::testing {
namespace {

class ToolHelp : public ::testing::Test {
 protected:
  ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, scratch_.ConfigDir()); }
  UserConfigScratch scratch_;
};

// The subcommand an entry line of the full help starts ("  users list|add ..."
// gives "users"), or "".
std::string EntryName(const std::string& line) {
  static const std::regex entry("^  ([a-z]+)[ \\[].*");
  std::smatch m;
  return std::regex_match(line, m, entry) ? m[1].str() : "";
}

TEST_F(ToolHelp, VersionIsTheProjectVersion) {
  ToolResult r = Run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("replidex ") + REPLIDEX_PROJECT_VERSION + "\n");
  EXPECT_EQ(Version(), REPLIDEX_PROJECT_VERSION);
  EXPECT_TRUE(std::regex_match(Version(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << Version();
  EXPECT_EQ(r.err, "");
}

// A mistyped subcommand is answered with the nearest one, two letters away at
// most; a word further from all of them gets none.
TEST_F(ToolHelp, AMistypedSubcommandGetsTheNearestOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"synk", "sync"},   {"stat", "status"}, {"confilcts", "conflicts"}, {"lod", "load"},
      {"sevre", "serve"}, {"usres", "users"}, {"xyz", nullptr},           {"replicate", nullptr},
  };
  for (const auto& [typed, meant] : cases) {
    SCOPED_TRACE(typed);
    ToolResult r = Run({typed});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "replidex: unknown subcommand '" + std::string(typed) + "'" +
                         (meant ? "; did you mean '" + std::string(meant) + "'?" : std::string()) +
                         " (the subcommands are in 'replidex help')\n");
  }
}

// Every subcommand of the full help has its own help, the same three ways,
// holding all of its entries and none of another subcommand's.
TEST_F(ToolHelp, EachSubcommandHasItsOwnHelp) {
  ToolResult full = Run({"help"});
  ASSERT_EQ(full.status, 0) << full.err;
  std::map<std::string, std::vector<std::string>> entries;  // subcommand -> its first lines
  for (const std::string& line : Lines(full.out))
    if (std::string name = EntryName(line); !name.empty()) entries[name].push_back(line);
  for (const char* known : {"demo", "config", "users", "status", "conflicts", "script", "sync"})
    EXPECT_EQ(entries.count(known), 1u) << known << " missing from:\n" << full.out;

  for (const auto& [name, lines] : entries) {
    SCOPED_TRACE(name);
    ToolResult viaHelp = Run({"help", name});
    EXPECT_EQ(viaHelp.status, 0) << viaHelp.err;
    EXPECT_EQ(viaHelp.err, "");
    EXPECT_EQ(viaHelp.out.rfind("Usage: replidex [--config FILE] [--name NAME] " + name, 0), 0u) << viaHelp.out;
    for (const std::string& line : lines) EXPECT_NE(viaHelp.out.find(line + "\n"), std::string::npos) << line;
    for (const std::string& line : Lines(viaHelp.out)) {
      std::string other = EntryName(line);
      EXPECT_TRUE(other.empty() || other == name) << line;
    }
    EXPECT_NE(viaHelp.out.find("Exit status:"), std::string::npos);
    for (const char* flag : {"--help", "-h"}) {
      ToolResult viaFlag = Run({name, flag});
      EXPECT_EQ(viaFlag.status, 0) << flag << " " << viaFlag.err;
      EXPECT_EQ(viaFlag.out, viaHelp.out) << flag;
    }
  }
}

// A help flag anywhere among the words of a subcommand shows the help and
// does nothing else; after "--" it is an ordinary word.
TEST_F(ToolHelp, HelpFlagDoesNothingElse) {
  std::string ini = scratch_.Path("replidex.ini");
  ToolResult r = Run({"config", "init", "--config", ini, "--name", "Office", "--local", "/data/a.fdb", "--remote",
                      "/data/b.fdb", "--local-user", "a", "--remote-user", "b", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  config init --name NAME"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(ini));

  ToolResult afterDashes = Run({"--config", ini, "config", "show", "--", "-h"});
  EXPECT_EQ(afterDashes.status, 2) << afterDashes.out << afterDashes.err;
  EXPECT_EQ(afterDashes.out.find("Usage:"), std::string::npos) << afterDashes.out;
}

TEST_F(ToolHelp, HelpForAnUnknownSubcommandIsAUsageError) {
  ToolResult r = Run({"help", "nosuch"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("nosuch"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace replidex::testing
