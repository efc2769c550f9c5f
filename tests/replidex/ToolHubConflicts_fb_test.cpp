// Conflicts at a head office with several branches: a branch whose line the
// hub holds back for a conflict between the hub and another branch says
// which conflict, of which configuration, and the command that resolves it;
// conflicts --all lists the open conflicts of every configuration once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolRunner.h"
#include <replidex/firebird/FbProvider.h>
#include "support/FbTestSupport.h"
#include "support/Files.h"

namespace replidex::testing {
namespace {

std::string Padded(std::string text, size_t width) {
  return text.size() < width ? text.append(width - text.size(), ' ') : text;
}

// A hub (UTF8) and three branches (NONE), one configuration per branch: the
// branch is local, the hub remote; BRn reads the hub for branch n and HUBn
// reads branch n. Every table settles its conflicts by hand.
class ToolHubConflicts : public ::testing::Test {
 protected:
  static constexpr int kBranches = 3;

  void SetUp() override {
    EnsureFirebirdRoot();
    dir_ = std::make_unique<TempDir>("replidex-hub-conflicts");
    home_ = dir_->File("config");
    ini_ = dir_->File("hub.ini");
    hub_ = dir_->File("hub.fdb");
    for (int b = 0; b <= kBranches; ++b) {
      TFbCreateOptions o;
      o.Dialect = 3;
      o.CharSet = b == 0 ? "UTF8" : "NONE";
      CreateFbDatabase(Site(b), o);
      Sql(Site(b),
          {"create table ITEMS (ID integer not null primary key, NAME varchar(40))", "grant all on ITEMS to PUBLIC"});
    }
    for (int b = 1; b <= kBranches; ++b) {
      const std::string n = std::to_string(b);
      ToolResult init = Tool({"config", "init", "--name", "branch" + n, "--local", Site(b), "--remote", hub_,
                              "--local-user", "BR" + n, "--remote-user", "HUB" + n});
      ASSERT_EQ(init.status, 0) << init.out << init.err;
      ASSERT_EQ(Tool({"script", "--name", "branch" + n, "--tables", "ITEMS", "--apply"}).status, 0);
      if (b == 1) {
        ASSERT_EQ(Tool({"script", "--name", "branch1", "--side", "remote", "--tables", "ITEMS", "--apply"}).status, 0);
      }
      ASSERT_EQ(Tool({"users", "add", "--name", "branch" + n, "--side", "local", "HUB" + n}).status, 0);
      ASSERT_EQ(Tool({"users", "add", "--name", "branch" + n, "--side", "remote", "BR" + n}).status, 0);
    }
    Sql(hub_,
        {"insert into ITEMS (ID, NAME) values (1, 'first')", "insert into ITEMS (ID, NAME) values (2, 'second')"});
    ToolResult all = Tool({"sync", "--all", "--jobs", "1"});
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    for (int b = 0; b <= kBranches; ++b) ASSERT_EQ(Names(Site(b)), "1:first,2:second") << b;
  }

  std::string Site(int b) const { return b == 0 ? hub_ : dir_->File("branch" + std::to_string(b) + ".fdb"); }
  ToolResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", ini_});
    return RunTool(args, home_);
  }
  static std::string Names(const std::string& db) {
    return Scalar(db,
                  "select coalesce(list(ID || ':' || NAME, ','), '') from (select ID, NAME from ITEMS order by ID)");
  }
  // The code of the open conflict of a branch's database on a key.
  std::string Code(int b, int id) const {
    return Scalar(Site(b), "select CODE from RPL$CONFLICTS where PK1_VALUE = '" + std::to_string(id) + "'");
  }

  std::unique_ptr<TempDir> dir_;
  std::string home_, ini_, hub_;
};

// The hub and branch 1 change the same row: branch 1 records the conflict.
// Branch 2's copy of the hub's change waits on it: its sync, status and
// conflicts name conflict CODE of configuration 'branch1' and the command
// that resolves it, branch 1's own list names none, and once the command
// shown has been run, every site ends with the winner.
TEST_F(ToolHubConflicts, ALineHeldBackByAnotherBranchsConflictNamesItAndTheCommand) {
  Sql(hub_, {"update ITEMS set NAME = 'at the hub' where ID = 1"});
  Sql(Site(1), {"update ITEMS set NAME = 'at branch 1' where ID = 1"});
  ToolResult first = Tool({"--name", "branch1", "sync"});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  const std::string code = Code(1, 1);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(Scalar(hub_, "select count(*) from RPL$CONFLICTS"), "1");

  const std::string resolve = "replidex --config " + ini_ + " --name branch1 conflicts choose " + code +
                              " local|remote";
  // The hub's change, logged for every other branch, marked for each.
  const std::string rows = Scalar(hub_, "select count(*) from RPL$LOG where LOGIN = 'BR2' and CONFLICT = 'Y'");
  ASSERT_NE(rows, "0");
  const std::string line = "remote ITEMS                    key 1 (" + rows + " row" + (rows == "1" ? "" : "s") +
                           "): conflict " + code + " of configuration 'branch1'; resolve it with '" + resolve + "'";
  ToolResult sync = Tool({"--name", "branch2", "sync"});
  EXPECT_EQ(sync.status, 1) << sync.out << sync.err;
  EXPECT_NE(sync.out.find("Lines held back by conflicts of other configurations"), std::string::npos) << sync.out;
  EXPECT_NE(sync.out.find("\n  " + line + "\n"), std::string::npos) << sync.out;

  ToolResult list = Tool({"--name", "branch2", "conflicts"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("No open conflicts."), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\n  " + line + "\n"), std::string::npos) << list.out;
  ToolResult status = Tool({"--name", "branch2", "status"});
  EXPECT_NE(status.out.find("  " + line), std::string::npos) << status.out;
  ToolResult json = Tool({"--name", "branch2", "conflicts", "--json"});
  EXPECT_EQ(json.out.rfind("{\"schema\":\"replidex-conflicts\",\"version\":2,\"conflicts\":[],\"waiting\":[{", 0), 0u)
      << json.out;
  EXPECT_NE(json.out.find(
                "{\"side\":\"remote\",\"table\":\"ITEMS\",\"key\":[\"1\"],\"reference\":null,\"rows\":" + rows +
                ","
                "\"code\":" +
                code + ",\"logins\":[\"HUB1\",\"BR1\"],\"configuration\":\"branch1\",\"command\":\"" + resolve + "\"}"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(SchemaFault(dir_->Path(), json.out, "conflicts"), "") << json.out;
  // Branch 1 holds the record: its own list, and nothing held back.
  ToolResult own = Tool({"--name", "branch1", "conflicts"});
  EXPECT_NE(own.out.find(code + "      ITEMS"), std::string::npos) << own.out;
  EXPECT_EQ(own.out.find("held back"), std::string::npos) << own.out;
  // Branch 3 waits on the same conflict.
  ToolResult third = Tool({"--name", "branch3", "conflicts"});
  EXPECT_NE(third.out.find("conflict " + code + " of configuration 'branch1'; resolve it with '" + resolve + "'"),
            std::string::npos)
      << third.out;

  // The command shown, with branch 1's version, then a round: every site
  // holds it, nothing is held back any more.
  ToolResult choose = Tool({"--name", "branch1", "conflicts", "choose", code, "local"});
  ASSERT_EQ(choose.status, 0) << choose.out << choose.err;
  for (const char* name : {"branch1", "branch2", "branch3"}) {
    ToolResult r = Tool({"--name", name, "sync"});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
  }
  for (int b = 0; b <= kBranches; ++b) EXPECT_EQ(Names(Site(b)), "1:at branch 1,2:second") << b;
  EXPECT_EQ(Tool({"--name", "branch2", "status"}).out.find("held back"), std::string::npos);
}

// conflicts --all: the open conflicts of every configuration, each once
// (the hub holds a copy of every record), with their configuration, in the
// store's order; a configuration that cannot be read is named and the
// others are still listed; with --json, one document.
TEST_F(ToolHubConflicts, AllListsTheOpenConflictsOfEveryConfigurationOnce) {
  Sql(hub_, {"update ITEMS set NAME = 'at the hub' where ID in (1, 2)"});
  Sql(Site(1), {"update ITEMS set NAME = 'at branch 1' where ID = 1"});
  Sql(Site(3), {"update ITEMS set NAME = 'at branch 3' where ID in (1, 2)"});
  EXPECT_EQ(Tool({"sync", "--all", "--jobs", "1"}).status, 1);
  ASSERT_EQ(Scalar(hub_, "select count(*) from RPL$CONFLICTS"), "3");
  const std::string a = Code(1, 1), b = Code(3, 1), c = Code(3, 2);
  // A configuration whose local database is the hub reads the same records.
  ASSERT_EQ(Tool({"config", "init", "--name", "at-hub", "--local", hub_, "--remote", Site(2), "--local-user", "HUB2",
                  "--remote-user", "BR2"})
                .status,
            0);
  ASSERT_EQ(Tool({"config", "init", "--name", "gone", "--local", dir_->File("missing.fdb"), "--remote", hub_,
                  "--local-user", "BR9", "--remote-user", "HUB9"})
                .status,
            0);

  ToolResult all = Tool({"conflicts", "--all"});
  EXPECT_EQ(all.status, 1) << all.out << all.err;
  const std::vector<std::string> rows = {
      "CONFIGURATION        CODE   TABLE                    ROW                      CHOSEN",
      "branch1              " + Padded(a, 6) + " ITEMS                    key 1                    not chosen",
      "    NAME                 local 'at branch 1', remote 'at the hub'",
      "branch3              " + Padded(b, 6) + " ITEMS                    key 1                    not chosen",
      "branch3              " + Padded(c, 6) + " ITEMS                    key 2                    not chosen",
  };
  size_t at = 0;
  for (const auto& row : rows) {
    const size_t found = all.out.find(row + "\n", at);
    EXPECT_NE(found, std::string::npos) << row << "\n" << all.out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(all.out.find("at-hub "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("Configuration 'gone' cannot be read: "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("3 open conflicts in 5 configurations; choose a winner with 'replidex --config " + ini_ +
                         " --name NAME conflicts choose CODE local|remote'"),
            std::string::npos)
      << all.out;

  ToolResult json = Tool({"conflicts", "--all", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(SchemaFault(dir_->Path(), json.out, "conflicts"), "") << json.out;
  EXPECT_NE(json.out.find("{\"configuration\":\"branch1\",\"code\":" + a + ",\"table\":\"ITEMS\",\"key\":[\"1\"]"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"configuration\":\"branch3\",\"code\":" + c + ",\"table\":\"ITEMS\",\"key\":[\"2\"]"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"unreadable\":[{\"configuration\":\"gone\",\"error\":\""), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\"configuration\":\"at-hub\""), std::string::npos) << json.out;

  // What --all goes with.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } usage[] = {
      {{"--name", "branch1", "conflicts", "--all"}, "replidex: --all lists every configuration: not both"},
      {{"conflicts", "list", "--all", "--all-columns"}, "replidex: --all-columns goes with the list of one"},
  };
  for (const auto& u : usage) {
    ToolResult r = Tool(u.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(u.error, 0), 0u) << r.err;
  }
  // Branch 1 and branch 3 are both in conflict with the hub on row 1: a
  // choice at one warns of the other, whose version may reach the hub last.
  ToolResult one = Tool({"--name", "branch1", "conflicts", "choose", a, "local"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find("warning: the same row is in conflict in the remote database with configuration 'branch3' "
                         "too (conflict " +
                         b + ", not chosen): the version that reaches it last wins there; see 'replidex --config " +
                         ini_ + " --name branch3 conflicts'"),
            std::string::npos)
      << one.err;
  EXPECT_EQ(one.err.find("conflict " + c + ","), std::string::npos) << one.err;
  // choose --all keeps its side.
  ToolResult choose = Tool({"--name", "branch3", "conflicts", "choose", "--all", "remote"});
  EXPECT_EQ(choose.status, 0) << choose.err;
  EXPECT_NE(choose.out.find("2 conflicts: the remote version wins"), std::string::npos) << choose.out;
}

}  // namespace
}  // namespace replidex::testing
