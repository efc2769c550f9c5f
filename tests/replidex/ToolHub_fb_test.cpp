// A head office (hub) and three branches, one configuration per branch in
// one store, carried by sync --all: random changes at every site reach every
// other site through the hub, all four converge, and nothing comes back to
// where it was made.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include <replidex/firebird/FbProvider.h>
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// Every row of ITEMS, in key order, as one text.
std::string Rows(const std::string& db) {
  return Scalar(db, "select coalesce(list(ID || ':' || NAME || ':' || coalesce(QTY, -1), ','), '') from "
                    "(select ID, NAME, QTY from ITEMS order by ID)");
}

TEST(ToolHub, ChangesOfEveryBranchReachTheOthersThroughTheHubAndNeverComeBack) {
  EnsureFirebirdRoot();
  TempDir dir("replidex-hub");
  const std::string home = dir.Path() + "/config", ini = dir.Path() + "/hub.ini";
  const std::string hub = dir.Path() + "/hub.fdb";
  std::vector<std::string> sites = {hub};
  for (int b = 1; b <= 3; ++b) sites.push_back(dir.Path() + "/branch" + std::to_string(b) + ".fdb");
  for (const auto& db : sites) {
    TFbCreateOptions o;
    o.Dialect = 3;
    CreateFbDatabase(db, o);
    Sql(db, {"create table ITEMS (ID integer not null primary key, NAME varchar(40), QTY integer)",
             "grant all on ITEMS to PUBLIC"});
  }
  auto tool = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", ini};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, home);
  };
  // One configuration per branch: the branch is local, the hub remote. BRn
  // reads the hub for branch n, HUBn reads branch n; the hub lists every
  // branch's login, so that what one branch sends is logged for the others.
  for (int b = 1; b <= 3; ++b) {
    const std::string n = std::to_string(b);
    ToolResult init = tool({"config", "init", "--name", "branch" + n, "--local", sites[b], "--remote", hub,
                            "--local-user", "BR" + n, "--remote-user", "HUB" + n});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    ToolResult local = tool({"script", "--name", "branch" + n, "--tables", "ITEMS", "--apply"});
    ASSERT_EQ(local.status, 0) << local.out << local.err;
    if (b == 1) {
      ToolResult remote = tool({"script", "--name", "branch1", "--side", "remote", "--tables", "ITEMS", "--apply"});
      ASSERT_EQ(remote.status, 0) << remote.out << remote.err;
    }
    ASSERT_EQ(tool({"users", "add", "--name", "branch" + n, "--side", "local", "HUB" + n}).status, 0);
    ASSERT_EQ(tool({"users", "add", "--name", "branch" + n, "--side", "remote", "BR" + n}).status, 0);
  }

  // Random changes at every site, each on keys of its own range so that no
  // two sites change the same row: inserts, updates and deletes.
  std::mt19937 rng(20261218);
  for (size_t s = 0; s < sites.size(); ++s) {
    const int base = 1000 * static_cast<int>(s + 1);
    std::vector<std::string> statements;
    for (int i = 0; i < 12; ++i)
      statements.push_back("insert into ITEMS (ID, NAME, QTY) values (" + std::to_string(base + i) + ", 'site" +
                           std::to_string(s) + " item " + std::to_string(i) + "', " + std::to_string(rng() % 100) +
                           ")");
    for (int i = 0; i < 6; ++i) {
      const int id = base + static_cast<int>(rng() % 12);
      if (rng() % 3 == 0) statements.push_back("delete from ITEMS where ID = " + std::to_string(id));
      else
        statements.push_back("update ITEMS set QTY = " + std::to_string(rng() % 100) +
                             ", NAME = 'changed ' || ID "
                             "where ID = " +
                             std::to_string(id));
    }
    Sql(sites[s], statements);
  }
  Sql(sites[1], {"insert into ITEMS (ID, NAME, QTY) values (1, 'made at branch 1', 7)"});
  const std::string hubRows0 = Rows(hub);

  // Round 1: each branch in turn sends to the hub and takes what the hub has
  // so far; round 2 brings branch 1 and 2 what the later branches sent.
  for (int round = 1; round <= 2; ++round) {
    ToolResult r = tool({"sync", "--all"});
    ASSERT_EQ(r.status, 0) << "round " << round << "\n" << r.out << r.err;
  }
  const std::string expected = Rows(hub);
  EXPECT_NE(expected, hubRows0);
  for (size_t s = 1; s < sites.size(); ++s) EXPECT_EQ(Rows(sites[s]), expected) << sites[s];
  for (int b = 2; b <= 3; ++b)
    EXPECT_EQ(Scalar(sites[b], "select NAME from ITEMS where ID = 1"), "made at branch 1") << b;

  // Nothing is left anywhere, and a further round carries nothing: no change
  // came back to its origin or went round again.
  for (const auto& db : sites) EXPECT_EQ(Scalar(db, "select count(*) from RPL$LOG"), "0") << db;
  ToolResult quiet = tool({"sync", "--all", "--json"});
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  ASSERT_EQ(Lines(quiet.out).size(), 3u) << quiet.out;
  for (const auto& line : Lines(quiet.out)) EXPECT_NE(line.find("\"lines\": 0, "), std::string::npos) << line;
  for (size_t s = 1; s < sites.size(); ++s) EXPECT_EQ(Rows(sites[s]), expected) << sites[s];
}

}  // namespace
}  // namespace replidex::testing
