// replidex users, status and conflicts on real embedded databases.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <replidex/NvConf/NvConfSql.h>
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes one script entry of a statement held as separate lines. Each line gets its line break, the
// last one included.
std::string Join(const TNvStatement& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

class ToolData : public FbTwoDatabasesTest {
 protected:
  void SetUp() override {
    FbTwoDatabasesTest::SetUp();
    config_home_ = Dir() + "/config";
    ini_ = Dir() + "/replidex.ini";
    for (const std::string& path : {LocalPath(), RemotePath()}) {
      std::vector<std::string> entries;
      for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
        for (const auto& st : confsql::SchemaObjectStatements(static_cast<confsql::TNvSchemaObject>(i), {1, true}))
          entries.push_back(Join(st));
      entries.push_back("create table ITEMS (ID integer not null primary key, NAME varchar(40))");
      entries.push_back("grant all on ITEMS to PUBLIC");
      confsql::TNvTriggerSource src;
      src.tableName = "ITEMS";
      src.baseName = "RPL$ITEMS";
      src.pkName = {"ID", "", ""};
      src.priority = 1;
      for (const auto& st : confsql::TriggerStatements(src)) entries.push_back(Join(st));
      Sql(path, entries);
    }
    ToolResult r = Tool({"config", "init", "--config", ini_, "--name", "t", "--local", LocalPath(), "--remote",
                         RemotePath(), "--local-user", "branch", "--remote-user", "hq", "--dialect", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Points the per-user store into the test's own folder. Calls without --config use that store
  // and so do not see configuration "t", which lives in ini_.
  ToolResult Tool(std::vector<std::string> args, const std::string& input = "") {
    return RunTool(args, config_home_, input);
  }

  std::string config_home_, ini_;
};

TEST_F(ToolData, UsersAddListRemove) {
  // The login is given in lower case and must be stored as HQ, the form in which the server
  // reports it.
  ToolResult add = Tool({"--config", ini_, "users", "add", "--side", "local", "hq", "--label", "head office"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("Added HQ"), std::string::npos) << add.out;
  EXPECT_EQ(Scalar(LocalPath(), "select LOGIN || '|' || LIBELLE from RPL$USERS"), "HQ|head office");

  ToolResult again = Tool({"--config", ini_, "users", "add", "--side", "local", "HQ"});
  // HQ and the earlier hq are the same login, so the second add is refused as a duplicate.
  EXPECT_EQ(again.status, 3);
  EXPECT_NE(again.err.find("already in RPL$USERS"), std::string::npos);

  ToolResult list = Tool({"--config", ini_, "users", "list", "--side", "local"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("HQ"), std::string::npos);
  // HQ is the configuration's --remote-user, and the listing marks it as such.
  EXPECT_NE(list.out.find("remote user"), std::string::npos) << list.out;

  // The remote side does not list BRANCH yet: the listing says what to do.
  ToolResult remote = Tool({"--config", ini_, "users", "list", "--side", "remote"});
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_NE(remote.out.find("BRANCH is not listed"), std::string::npos) << remote.out;

  ToolResult rm = Tool({"--config", ini_, "users", "remove", "--side", "local", "hq"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(Scalar(LocalPath(), "select count(*) from RPL$USERS"), "0");
  ToolResult rm2 = Tool({"--config", ini_, "users", "remove", "--side", "local", "hq"});
  EXPECT_EQ(rm2.status, 3);
  EXPECT_NE(rm2.err.find("is not in RPL$USERS"), std::string::npos);
}

TEST_F(ToolData, StatusCountsPendingRowsPerSideAndTable) {
  // The logins go in through a call of their own, so they are committed before the triggers fire
  // for the changes to ITEMS. Each listed login gets its own log rows, which is why two of them
  // are added.
  Sql(LocalPath(), {"insert into RPL$USERS (LOGIN) values ('HQ')", "insert into RPL$USERS (LOGIN) values ('OTHER')"});
  Sql(LocalPath(), {"insert into ITEMS (ID, NAME) values (1, 'a')", "insert into ITEMS (ID, NAME) values (2, 'b')",
                    "update ITEMS set NAME = 'c' where ID = 1"});
  ToolResult r = Tool({"--config", ini_, "status"});
  // The replication logins are not in RPL$USERS here: the health asks for
  // attention.
  ASSERT_EQ(r.status, 1) << r.err;
  // Status 1 still comes with the full report on standard output; it signals that something needs
  // attention, while a failed command gives 3.
  EXPECT_NE(r.out.find("Health: attention"), std::string::npos) << r.out;
  // Two inserts and an update (old and new row) for HQ, the same for OTHER.
  EXPECT_NE(r.out.find("ITEMS                        4 log rows to carry to the remote database"), std::string::npos)
      << r.out;
  // OTHER is neither login of this configuration, so its rows are reported apart and are not added
  // to the 4 that go to the remote database.
  EXPECT_NE(r.out.find("4 log rows addressed to OTHER"), std::string::npos) << r.out;
  // ITEMS was changed in the local database alone, so the remote log is empty.
  EXPECT_NE(r.out.find("nothing to carry to the local database"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Open conflicts: none"), std::string::npos) << r.out;
}

TEST_F(ToolData, ConflictsListAndChoose) {
  // The conflict is written directly, with no run and no log rows behind it. CHOSEN_USER is left
  // null, which the listing shows as "not chosen".
  Sql(LocalPath(), {"insert into RPL$CONFLICTS (CODE, USER1, USER2, CONFLICT_DATE, TABLE_NAME, PK1_VALUE) "
                    "values (7, 'HQ', 'BRANCH', 'now', 'ITEMS', '1')"});
  ToolResult list = Tool({"--config", ini_, "conflicts"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ITEMS"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("key 1"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("not chosen"), std::string::npos) << list.out;

  struct Case {
    std::string side, stored;
  } cases[] = {{"remote", "HQ"}, {"local", "BRANCH"}};
  // The order matters: the second choice must replace the first, and the checks after the loop
  // expect the local side as the final winner.
  for (const auto& c : cases) {
    ToolResult r = Tool({"--config", ini_, "conflicts", "choose", "7", c.side});
    ASSERT_EQ(r.status, 0) << r.err;
    // The side given on the command line is stored as that side's login: remote becomes HQ, local
    // becomes BRANCH.
    EXPECT_EQ(Scalar(LocalPath(), "select CHOSEN_USER from RPL$CONFLICTS where CODE = 7"), c.stored);
  }
  ToolResult shown = Tool({"--config", ini_, "conflicts", "list"});
  EXPECT_NE(shown.out.find("local (BRANCH)"), std::string::npos) << shown.out;
  ToolResult status = Tool({"--config", ini_, "status"});
  // Choosing a winner does not close a conflict; it still counts as open.
  EXPECT_NE(status.out.find("Open conflicts: 1 (1 with a chosen winner"), std::string::npos) << status.out;

  // 8 is a well-formed code with no record behind it, so the status is 3; a code that is not a
  // number gives 2.
  ToolResult missing = Tool({"--config", ini_, "conflicts", "choose", "8", "local"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("there is no conflict 8"), std::string::npos);
}

// The per-user store keeps the lists in a folder of its own, and the lists
// are shared by both databases: rows filled from the prepared local database
// do not make the bare remote one's schema look complete.
TEST_F(ToolData, PerUserStoreScriptsTheSchemaEachDatabaseLacks) {
  std::string bare = NewDatabaseFile("bare.fdb");
  ToolResult init = Tool({"config", "init", "--name", "home", "--local", LocalPath(), "--remote", bare, "--local-user",
                          "branch", "--remote-user", "hq", "--dialect", "1"});
  ASSERT_EQ(init.status, 0) << init.err;
  ToolResult local = Tool({"script", "--tables", "ITEMS", "-o", Dir() + "/local.sql"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(FileText(Dir() + "/local.sql").find("CREATE TABLE RPL$LOG"), std::string::npos);
  ToolResult remote = Tool({"script", "--side", "remote"});
  ASSERT_EQ(remote.status, 0) << remote.err;
  for (const char* object : {"CREATE TABLE RPL$LOG", "CREATE TABLE RPL$CONFLICTS", "CREATE TABLE RPL$USERS",
                             "CREATE PROCEDURE RPL$GENERATE_LOG", "CREATE PROCEDURE RPL$QUOTE_STR"})
    EXPECT_NE(remote.out.find(object), std::string::npos) << object;
  ASSERT_EQ(Tool({"script", "--side", "remote", "--apply"}).status, 0);
  ToolResult users = Tool({"users", "add", "--side", "remote", "branch"});
  EXPECT_EQ(users.status, 0) << users.err;
  // The schema the tool writes grants the log to the replication logins
  // alone: users add grants it, users remove takes it back.
  EXPECT_EQ(testing::Scalar(bare, "select count(*) from RPL$LOG", "BRANCH"), "0");
  EXPECT_ANY_THROW(testing::Scalar(bare, "select count(*) from RPL$LOG", "APP"));
  EXPECT_ANY_THROW(testing::Scalar(bare, "select count(*) from RPL$CONFLICTS", "APP"));
  ToolResult removed = Tool({"users", "remove", "--side", "remote", "branch"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_ANY_THROW(testing::Scalar(bare, "select count(*) from RPL$LOG", "BRANCH"));
}

// Log rows marked in conflict without a conflict record (no run writes such
// marks) are shown by conflicts and status, and released on request; the
// marks of a recorded conflict stay.
TEST_F(ToolData, UnrecordedConflictMarksAreShownAndReleased) {
  const std::string row = "insert into RPL$LOG (CODE, LOGIN, TABLE_NAME, PK1_NAME, PK1_VALUE, CONFLICT) values ";
  // Conflict 7 covers ITEMS with key 1, so log row 1 has a record behind its mark. Rows 2 and 3
  // share key 3, which has no conflict, and form the one unrecorded group of 2 rows.
  Sql(LocalPath(), {"insert into RPL$CONFLICTS (CODE, USER1, USER2, CONFLICT_DATE, TABLE_NAME, PK1_VALUE) "
                    "values (7, 'HQ', 'BRANCH', 'now', 'ITEMS', '1')",
                    row + "(1, 'HQ', 'ITEMS', 'ID', '1', 'Y')", row + "(2, 'HQ', 'ITEMS', 'ID', '3', 'Y')",
                    row + "(3, 'HQ', 'ITEMS', 'ID', '3', 'Y')"});
  ToolResult list = Tool({"--config", ini_, "conflicts"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("Log rows marked in conflict without a conflict record"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("local  ITEMS                    key 3 (2 rows)"), std::string::npos) << list.out;
  // The opening bracket belongs to the search text: conflict 7 is itself listed with key 1, but a
  // row count in brackets would mean its mark was taken for an unrecorded one.
  EXPECT_EQ(list.out.find("key 1 ("), std::string::npos) << list.out;
  // status reports the open conflict (code 7) in its exit status.
  ToolResult status = Tool({"--config", ini_, "status"});
  ASSERT_NE(status.status, 3) << status.err;
  EXPECT_NE(status.out.find("2 log rows marked in conflict without a conflict record"), std::string::npos)
      << status.out;

  ToolResult release = Tool({"--config", ini_, "conflicts", "release"});
  ASSERT_EQ(release.status, 0) << release.err;
  EXPECT_NE(release.out.find("Released 2 log rows of the local database"), std::string::npos) << release.out;
  // Release works on both databases and reports each, even when there is nothing to free.
  EXPECT_NE(release.out.find("Released 0 log rows of the remote database"), std::string::npos) << release.out;
  // Puts code and mark of each row into one string, sorted by code: row 1 keeps its Y for conflict
  // 7, while rows 2 and 3 go back to N.
  EXPECT_EQ(Scalar(LocalPath(), "select list(CODE || CONFLICT, ',') from (select CODE, CONFLICT from RPL$LOG order "
                                "by CODE)"),
            "1Y,2N,3N");
  ToolResult after = Tool({"--config", ini_, "conflicts"});
  EXPECT_EQ(after.out.find("without a conflict record"), std::string::npos) << after.out;
}

TEST_F(ToolData, DatabaseFailuresAreOneLine) {
  // A database without the replication schema, and one that does not exist.
  std::string bare = NewDatabaseFile("bare.fdb");
  ASSERT_EQ(Tool({"config", "init", "--config", ini_, "--name", "bare", "--local", bare, "--remote",
                  Dir() + "/missing.fdb", "--local-user", "b", "--remote-user", "h"})
                .status,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string part;
  } cases[] = {
      {{"users", "list", "--side", "local"}, "has no replication schema"},
      {{"users", "list", "--side", "remote"}, "cannot open the remote database " + Dir() + "/missing.fdb as SYSDBA"},
      {{"conflicts"}, "has no replication schema (RPL$CONFLICTS is missing)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", ini_, "--name", "bare"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = Tool(args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.part), std::string::npos) << r.err;
  }
  // status names the side it cannot open in its place and in the health,
  // with the exit status of --json: 1, attention.
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"--config", ini_, "--name", "bare", "status"};
    if (json) args.push_back("--json");
    ToolResult r = Tool(args);
    SCOPED_TRACE(json ? "status --json" : "status");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("cannot open the remote database " + Dir() + "/missing.fdb as B"), std::string::npos) << r.out;
    if (!json) {
      EXPECT_NE(r.out.find("Health: attention"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace replidex::testing
