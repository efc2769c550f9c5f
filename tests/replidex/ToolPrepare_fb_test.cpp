// replidex script on real embedded databases: tables it refuses, the note on
// RPL$LOCAL, a second --apply that completes what is missing, and the --isql
// script run by isql-fb itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every row of a query, its columns joined by '|', one row a line; line ends
// inside values are dropped (isql sends its lines without carriage returns).
std::string Rows(const std::string& path, const std::string& sql) {
  EnsureFirebirdRoot();
  TComponent owner(nullptr);
  TNvFbProvider provider(&owner);
  TNVDatabase* db = provider.NewDatabase(&owner);
  TNVTransaction* tr = provider.NewTransaction(&owner);
  tr->SetDatabase(db);
  db->SetTransaction(tr);
  db->SetDBName(path);
  db->SetUserName("SYSDBA");
  db->SetConnected(true);
  tr->StartTransaction();
  TNvQuery* q = provider.NewQuery(&owner);
  q->SetDatabase(db);
  q->SetTransaction(tr);
  q->SetSQL(sql);
  q->Exec();
  std::string out;
  for (; !q->GetEof(); q->Next()) {
    for (int i = 0; i < q->GetFieldCount(); ++i) {
      std::string v = q->GetFieldByIndex(i)->GetAsString();
      std::string kept;
      for (char c : v)
        if (c != '\r') kept += c;
      out += (i ? "|" : "") + kept;
    }
    out += "\n";
  }
  q->Close();
  tr->Commit();
  db->SetConnected(false);
  return out;
}

// What preparing left in a database's catalogue: columns, triggers with their
// text, procedures with their text and parameters, generators, privileges.
std::string Catalogue(const std::string& path) {
  return Rows(path, "select trim(rdb$relation_name), trim(rdb$field_name), rdb$field_position from rdb$relation_fields "
                    "where rdb$relation_name starting with 'RPL$' or rdb$field_name = 'RPL$LOCAL' order by 1, 3") +
         Rows(path, "select trim(rdb$trigger_name), trim(rdb$relation_name), rdb$trigger_type, rdb$trigger_sequence, "
                    "rdb$trigger_source from rdb$triggers where rdb$trigger_name starting with 'RPL$' order by 1") +
         Rows(path, "select trim(rdb$procedure_name), rdb$procedure_source from rdb$procedures "
                    "where rdb$procedure_name starting with 'RPL$' order by 1") +
         Rows(path, "select trim(rdb$procedure_name), trim(rdb$parameter_name), rdb$parameter_type, "
                    "rdb$parameter_number from rdb$procedure_parameters where rdb$procedure_name starting with 'RPL$' "
                    "order by 1, 3, 4") +
         Rows(path, "select trim(rdb$generator_name) from rdb$generators where rdb$generator_name containing 'RPL$' "
                    "order by 1") +
         Rows(path, "select trim(rdb$user), trim(rdb$relation_name), rdb$privilege, rdb$user_type, rdb$object_type "
                    "from rdb$user_privileges where rdb$user starting with 'RPL$' or rdb$relation_name starting with "
                    "'RPL$' or rdb$user in ('PUBLIC', 'HQ') order by 1, 2, 3");
}

class ToolPrepare : public FbTwoDatabasesTest {
 protected:
  void SetUp() override {
    FbTwoDatabasesTest::SetUp();
    ini_ = Dir() + "/replidex.ini";
    for (const std::string& path : {LocalPath(), RemotePath()})
      Sql(path, {"create table ITEMS (ID integer not null primary key, NAME varchar(40))",
                 "create table PARTS (ID integer not null primary key, ITEM_ID integer)",
                 "create table NOTES (LINE varchar(80))",
                 "create procedure ADD_ITEM (ID integer, NAME varchar(40)) as begin "
                 "insert into ITEMS (ID, NAME) values (:ID, :NAME); end"});
    ToolResult r = Tool({"config", "init", "--name", "t", "--local", LocalPath(), "--remote", RemotePath(),
                         "--local-user", "branch", "--remote-user", "hq", "--dialect", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  ToolResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", ini_});
    return RunTool(args, Dir() + "/config");
  }

  std::string Triggers(const std::string& path, const std::string& table) {
    return Scalar(path, "select count(*) from rdb$triggers where rdb$relation_name = '" + table +
                            "' and rdb$trigger_name starting with 'RPL$'");
  }
  std::string HasLocalColumn(const std::string& path, const std::string& table) {
    return Scalar(path, "select count(*) from rdb$relation_fields where rdb$relation_name = '" + table +
                            "' and rdb$field_name = 'RPL$LOCAL'");
  }

  std::string ini_;
};

TEST_F(ToolPrepare, RefusesATableWithoutPrimaryKeyAndNotesTheAddedColumnOnce) {
  // A table without a primary key: refused by name, before anything is applied.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"script", "--tables", "ITEMS,NOTES", "--apply"}, {"script", "--all-tables"}}) {
    ToolResult r = Tool(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, 3) << r.out;
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("the table NOTES has no primary key"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ITEMS"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Scalar(LocalPath(), "select count(*) from rdb$relations where rdb$relation_name = 'RPL$LOG'"), "0");
  EXPECT_EQ(HasLocalColumn(LocalPath(), "ITEMS"), "0");

  // Two tables: one note on standard error naming both; the script itself
  // stays clean on standard output.
  ToolResult w = Tool({"script", "--tables", "ITEMS,PARTS"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(Count(w.err, "RPL$LOCAL"), 1u) << w.err;
  EXPECT_NE(w.err.find("adds the column RPL$LOCAL to ITEMS, PARTS; an INSERT without a column list"), std::string::npos)
      << w.err;
  EXPECT_EQ(Count(w.out, "add RPL$LOCAL"), 2u) << w.out;
  EXPECT_EQ(w.out.find("INSERT without"), std::string::npos);

  // Applied, then asked again: the column is there, so no note.
  ASSERT_EQ(Tool({"script", "--tables", "ITEMS,PARTS", "--apply"}).status, 0);
  ToolResult again = Tool({"script", "--tables", "ITEMS,PARTS", "--apply"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("RPL$LOCAL"), std::string::npos) << again.err;
}

TEST_F(ToolPrepare, ApplyAgainSkipsWhatIsThereAndCompletesWhatIsNot) {
  ASSERT_EQ(Tool({"script", "--apply"}).status, 0);
  ToolResult first = Tool({"script", "--tables", "ITEMS", "--procedures", "ADD_ITEM", "--apply"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string prepared = Catalogue(LocalPath());

  ToolResult again = Tool({"script", "--tables", "ITEMS", "--procedures", "ADD_ITEM", "--apply"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Already prepared: triggers of ITEMS\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Already prepared: wrapper of ADD_ITEM\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Nothing to apply"), std::string::npos) << again.out;
  EXPECT_EQ(Catalogue(LocalPath()), prepared);
  // Written out, nothing is left of it.
  ToolResult written = Tool({"script", "--tables", "ITEMS"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_NE(written.err.find("Already prepared: triggers of ITEMS"), std::string::npos) << written.err;

  // A trigger lost (a run cut short, a hand-made drop): the part is completed.
  Sql(LocalPath(), {"drop trigger RPL$ITEMS_U"});
  ToolResult completed = Tool({"script", "--tables", "ITEMS", "--apply"});
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_NE(completed.out.find("Completing triggers of ITEMS:"), std::string::npos) << completed.out;
  EXPECT_NE(completed.out.find("Applied 3 statements"), std::string::npos) << completed.out;
  EXPECT_EQ(Catalogue(LocalPath()), prepared);

  // The remote side was left with the column alone: it used to fail there
  // on the column that exists.
  ASSERT_EQ(Tool({"script", "--side", "remote", "--apply"}).status, 0);
  Sql(RemotePath(), {"alter table ITEMS add RPL$LOCAL char(1) default 'N'"});
  ToolResult remote = Tool({"script", "--side", "remote", "--tables", "ITEMS", "--procedures", "ADD_ITEM", "--apply"});
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_NE(remote.out.find("Completing triggers of ITEMS: 1 of its statements was already done"), std::string::npos)
      << remote.out;
  EXPECT_EQ(Triggers(RemotePath(), "ITEMS"), "3");

  // A new priority: the triggers and the wrapper are written again with it.
  ToolResult priority = Tool({"script", "--tables", "ITEMS", "--procedures", "ADD_ITEM", "--priority", "4", "--apply"});
  EXPECT_EQ(priority.status, 0) << priority.err;
  EXPECT_NE(priority.out.find("Replacing triggers of ITEMS: the database has 3 of them with another text"),
            std::string::npos)
      << priority.out;
  EXPECT_NE(priority.out.find("Replacing wrapper of ADD_ITEM"), std::string::npos) << priority.out;
  EXPECT_NE(Rows(LocalPath(), "select rdb$trigger_source from rdb$triggers where rdb$trigger_name = 'RPL$ITEMS_I'")
                .find(", 4, null);"),
            std::string::npos);
  EXPECT_NE(Rows(LocalPath(), "select rdb$procedure_source from rdb$procedures where rdb$procedure_name = "
                              "'RPL$ADD_ITEM'")
                .find("null, 4, :EXEC_PROC_STATEMENT_QUOTED"),
            std::string::npos);

  // A part that fails is rolled back; the parts before it stay committed.
  // Here a trigger of ITEMS holds the name the triggers of PARTS need.
  Sql(LocalPath(), {"create trigger RPL$PARTS_I for ITEMS after insert as begin end"});
  ToolResult clash = Tool({"script", "--tables", "ITEMS,PARTS", "--apply"});
  EXPECT_EQ(clash.status, 3) << clash.out;
  // The note on RPL$LOCAL, then the failure.
  ASSERT_EQ(Lines(clash.err).size(), 2u) << clash.err;
  EXPECT_NE(
      Lines(clash.err)[1].find("applying 'triggers of PARTS' failed (0 of 1 parts were committed before it, this part "
                               "was rolled back)"),
      std::string::npos)
      << clash.err;
  EXPECT_NE(clash.err.find("RPL$PARTS_I"), std::string::npos) << clash.err;
  EXPECT_EQ(HasLocalColumn(LocalPath(), "PARTS"), "0");
  EXPECT_EQ(
      Scalar(LocalPath(), "select trim(rdb$relation_name) from rdb$triggers where rdb$trigger_name = 'RPL$PARTS_I'"),
      "ITEMS");
  Sql(LocalPath(), {"drop trigger RPL$PARTS_I"});

  // Removal twice: the second finds nothing left to remove.
  ASSERT_EQ(Tool({"script", "--tables", "ITEMS", "--remove", "--apply"}).status, 0);
  EXPECT_EQ(Triggers(LocalPath(), "ITEMS"), "0");
  EXPECT_EQ(HasLocalColumn(LocalPath(), "ITEMS"), "0");
  ToolResult removed = Tool({"script", "--tables", "ITEMS", "--remove", "--apply"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("Already removed: removal of the triggers of ITEMS"), std::string::npos) << removed.out;
}

TEST_F(ToolPrepare, IsqlRunsTheIsqlScriptAsItIsWithTheResultOfApply) {
  const std::vector<std::string> what = {"--tables", "ITEMS,PARTS", "--procedures", "ADD_ITEM"};
  std::vector<std::string> apply = {"script"},
                           isql = {"script", "--side", "remote", "--isql", "-o", Dir() + "/remote.sql"};
  apply.insert(apply.end(), what.begin(), what.end());
  apply.push_back("--apply");
  isql.insert(isql.end(), what.begin(), what.end());
  ToolResult a = Tool(apply);
  ASSERT_EQ(a.status, 0) << a.err;
  ToolResult w = Tool(isql);
  ASSERT_EQ(w.status, 0) << w.err;

  const std::string log = Dir() + "/isql.out";
  EXPECT_EQ(RunIsql(RemotePath(), Dir() + "/remote.sql", "SYSDBA", "", "NONE", log), 0);
  std::ifstream in(log);
  std::stringstream printed;
  printed << in.rdbuf();
  EXPECT_EQ(printed.str().find("Statement failed"), std::string::npos) << printed.str();
  EXPECT_EQ(Catalogue(RemotePath()), Catalogue(LocalPath()));
  ToolResult after = Tool(
      {"script", "--side", "remote", "--tables", "ITEMS,PARTS", "--procedures", "ADD_ITEM", "--apply"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("Nothing to apply"), std::string::npos) << after.out;

  // Both databases log the same rows for the same changes and calls.
  for (const std::string& path : {LocalPath(), RemotePath()})
    Sql(path, {"insert into RPL$USERS (LOGIN) values ('HQ')", "insert into ITEMS (ID, NAME) values (1, 'O''Hara')",
               "insert into PARTS (ID, ITEM_ID) values (5, 1)", "execute procedure RPL$ADD_ITEM (2, 'x²y')"});
  const char* logged =
      "select LOGIN, TABLE_NAME, PK1_NAME, PK1_VALUE, PRIORITY, PROCEDURE_STATEMENT from RPL$LOG order by CODE";
  const std::string local = Rows(LocalPath(), logged);
  EXPECT_EQ(Count(local, "\n"), 4u) << local;
  EXPECT_EQ(Rows(RemotePath(), logged), local);
}

// Whether a text is well-formed UTF-8.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80                          ? 1
                     : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2
                     : (c & 0xF0) == 0xE0              ? 3
                     : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// UTF8 databases with the tool's default character set (the databases'
// own): every text the tool writes is UTF-8, the script's terminators
// included, and isql-fb runs the --isql script on a UTF8 connection with the
// result of --apply.
TEST_F(ToolPrepare, OnUtf8DatabasesTheScriptsAreUtf8AndIsqlRunsThem) {
  const std::string local = NewDatabaseFile("local8.fdb", 3, "UTF8"),
                    remote = NewDatabaseFile("remote8.fdb", 3, "UTF8");
  for (const std::string& path : {local, remote})
    Sql(path, {"create table ITEMS (ID integer not null primary key, NAME varchar(40))",
               "create procedure ADD_ITEM (ID integer, NAME varchar(40)) as begin "
               "insert into ITEMS (ID, NAME) values (:ID, :NAME); end"});
  const std::string ini = Dir() + "/utf8.ini";
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", ini});
    return RunTool(args, Dir() + "/config");
  };
  ToolResult init = tool({"config", "init", "--name", "u", "--local", local, "--remote", remote, "--local-user",
                          "branch", "--remote-user", "hq", "--dialect", "3"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_NE(tool({"config", "show"}).out.find("(character set the database's default, dialect 3)"), std::string::npos);

  const std::vector<std::string> what = {"--tables", "ITEMS", "--priority", "1", "--procedures", "ADD_ITEM"};
  std::vector<std::string> text = {"script", "-o", Dir() + "/local.txt"}, apply = {"script", "--apply"},
                           isql = {"script", "--side", "remote", "--isql", "-o", Dir() + "/remote.sql"};
  for (auto* args : {&text, &apply, &isql}) {
    args->insert(args->end(), what.begin(), what.end());
    ToolResult r = tool(*args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string script = ReadFile(Dir() + "/local.txt"), isqlScript = ReadFile(Dir() + "/remote.sql");
  EXPECT_TRUE(ValidUtf8(script)) << script;
  EXPECT_TRUE(ValidUtf8(isqlScript)) << isqlScript;
  EXPECT_GT(Count(script, "\xC2\xA7\r\n"), 5u) << "the terminator is the section sign in UTF-8";
  EXPECT_NE(isqlScript.find("isql-fb -ch UTF8"), std::string::npos) << isqlScript;

  const std::string log = Dir() + "/isql8.out";
  EXPECT_EQ(RunIsql(remote, Dir() + "/remote.sql", "SYSDBA", "", "UTF8", log), 0);
  const std::string printed = ReadFile(log);
  EXPECT_EQ(printed.find("Statement failed"), std::string::npos) << printed;
  EXPECT_EQ(Catalogue(remote), Catalogue(local));

  // Connecting these databases with NONE is said to fail keyed lines.
  ASSERT_EQ(tool({"config", "init", "--name", "u", "--charset", "NONE"}).status, 0);
  const ToolResult sync = tool({"sync"});
  EXPECT_NE(sync.err.find("the local database's default character set is UTF8 and the configuration connects with "
                          "NONE: the lines of rows keyed by a column of another character set fail until it connects "
                          "with UTF8"),
            std::string::npos)
      << sync.err;
}

}  // namespace
}  // namespace replidex::testing
