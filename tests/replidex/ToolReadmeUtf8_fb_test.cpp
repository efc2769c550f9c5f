// The README's steps ("Using the tool on your own databases") on two UTF8
// databases with `config init --charset UTF8`: the tables, the procedure and
// every change written by isql-fb on UTF8 connections, the databases prepared
// by the tool alone (script --apply, users add, users grant), then status,
// sync, a conflict settled by `conflicts choose`, and calls of a wrapped
// procedure whose arguments hold the quote marker, quotes and 4-byte UTF-8.
// Every value is read back by a client of its own (not the library) and
// compared byte for byte on both sides.
#include <gtest/gtest.h>

#include <fstream>

#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// Product names that a quoting, a conversion or a byte count could change.
const char* const kGear = "Zahnrad \xE2\x82\xAC \xC2\xB2'\xC2\xB2";              // euro sign, the marker
const char* const kWidget = "\xE9\xBD\xBF\xE8\xBD\xAE \xF0\x9F\x98\x80 O'Hara";  // CJK, an emoji, a quote
const char* const kCalled = "A\xC2\xB2'\xC2\xB2"
                            "B \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB ''";
const char* const kCalledRemote = "\xC2\xB2'\xC2\xB2\xC2\xB2'\xC2\xB2";

// A text as an SQL literal.
std::string Literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class ToolReadmeUtf8 : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    branch_ = NewDatabaseFile("branch.fdb", 3, "UTF8");
    office_ = NewDatabaseFile("office.fdb", 3, "UTF8");
    ini_ = Dir() + "/replidex.ini";
  }

  // `replidex --config INI args...`, which must end with `status`.
  ToolResult Tool(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), {"--config", ini_});
    ToolResult r = RunTool(args, Dir() + "/config");
    std::string command;
    for (const auto& a : args) command += " " + a;
    EXPECT_EQ(r.status, status) << command << ":\n" << r.out << r.err;
    return r;
  }

  // isql-fb on a UTF8 connection, as SYSDBA, as the README runs it; no
  // statement may fail.
  void Isql(const std::string& db, const std::string& script) {
    const std::string file = Dir() + "/script" + std::to_string(++scripts_) + ".sql";
    const std::string out = file + ".out";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    EXPECT_EQ(RunIsql(db, file, "SYSDBA", "", "UTF8", out), 0) << script;
    std::ifstream printed(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Statement failed"), std::string::npos) << script << "\n" << text;
  }

  std::vector<Cells> Products(const std::string& db) {
    AppClient app(db, "UTF8");
    return app.Query("select ID, NAME, PRICE from PRODUCTS order by ID");
  }

  std::string branch_, office_, ini_;
  int scripts_ = 0;
};

// The rows of PRODUCTS as hex, so that a failure shows the bytes.
std::vector<std::vector<std::string>> Hex(const std::vector<Cells>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const Cells& row : rows) {
    std::vector<std::string> r;
    for (const Cell& c : row) r.push_back(HexText(c));
    out.push_back(r);
  }
  return out;
}

TEST_F(ToolReadmeUtf8, TheReadmeStepsOnUtf8DatabasesCarryEveryValueExactly) {
  // 1. The tables and a procedure, written with isql-fb.
  for (const std::string& db : {branch_, office_})
    Isql(db, "create table PRODUCTS (ID integer not null primary key, NAME varchar(40), PRICE integer);\n"
             "commit;\n"
             "set term ^ ;\n"
             "create procedure SET_PRODUCT (ID integer, NAME varchar(40), PRICE integer) as begin\n"
             "  update or insert into PRODUCTS (ID, NAME, PRICE) values (:ID, :NAME, :PRICE);\n"
             "end^\n"
             "set term ; ^\n"
             "commit;\n"
             "grant all on PRODUCTS to procedure SET_PRODUCT;\n"
             "commit;\n");

  // 2. The configuration, with the character set of both connections.
  Tool({"config", "init", "--name", "shop", "--local", branch_, "--remote", office_, "--local-user", "branch_sync",
        "--remote-user", "office_sync", "--charset", "UTF8"});
  const ToolResult shown = Tool({"config", "show"});
  EXPECT_NE(shown.out.find("UTF8"), std::string::npos) << shown.out;

  // 3. Both databases prepared; the procedure wrapped on both sides.
  const ToolResult look = Tool({"script", "--tables", "PRODUCTS", "--priority", "1"});
  EXPECT_NE(look.out.find("RPL$QUOTE_STR"), std::string::npos) << look.out;
  Tool({"script", "--tables", "PRODUCTS", "--priority", "1", "--apply"});
  Tool({"script", "--side", "remote", "--tables", "PRODUCTS", "--apply"});
  Tool({"script", "--procedures", "SET_PRODUCT", "--priority", "2", "--apply"});
  Tool({"script", "--side", "remote", "--procedures", "SET_PRODUCT", "--priority", "2", "--apply"});

  // 4. and 5. Who the changes are logged for, and the grants.
  Tool({"users", "add", "--side", "local", "office_sync"});
  Tool({"users", "add", "--side", "remote", "branch_sync"});
  Tool({"users", "grant", "--side", "local", "office_sync"});
  Tool({"users", "grant", "--side", "remote", "branch_sync"});

  // 6. One new product at each side, then status and sync.
  Isql(branch_, "insert into PRODUCTS (ID, NAME, PRICE) values (1, " + Literal(kGear) + ", 450);\ncommit;\n");
  Isql(office_, "insert into PRODUCTS (ID, NAME, PRICE) values (2, " + Literal(kWidget) + ", 1100);\ncommit;\n");
  Tool({"status"});
  Tool({"sync"});
  const std::vector<Cells> both = {{"1", kGear, "450"}, {"2", kWidget, "1100"}};
  EXPECT_EQ(Hex(Products(branch_)), Hex(both));
  EXPECT_EQ(Hex(Products(office_)), Hex(both));

  // 7. A conflict: set apart with status 1, settled by the remote side's
  // version, applied by the next run.
  Isql(branch_, "update PRODUCTS set PRICE = 500 where ID = 1;\ncommit;\n");
  Isql(office_, "update PRODUCTS set PRICE = 480 where ID = 1;\ncommit;\n");
  const ToolResult conflict = Tool({"sync"}, 1);
  EXPECT_NE((conflict.out + conflict.err).find("1 in conflict"), std::string::npos) << conflict.out << conflict.err;
  EXPECT_EQ(Products(branch_)[0][2], Cell("500"));
  EXPECT_EQ(Products(office_)[0][2], Cell("480"));
  const Cell code = AppClient(branch_, "UTF8").Row("select max(CODE) from RPL$CONFLICTS")[0];
  ASSERT_TRUE(code.has_value());
  const ToolResult listed = Tool({"conflicts"});
  EXPECT_NE(listed.out.find("PRODUCTS"), std::string::npos) << listed.out;
  Tool({"conflicts", "choose", *code, "remote"});
  Tool({"sync"});
  const std::vector<Cells> settled = {{"1", kGear, "480"}, {"2", kWidget, "1100"}};
  EXPECT_EQ(Hex(Products(branch_)), Hex(settled));
  EXPECT_EQ(Hex(Products(office_)), Hex(settled));

  // The wrapper, called on each side with arguments that could steer a
  // quoting: each call replays with its arguments byte for byte.
  Isql(branch_, "execute procedure RPL$SET_PRODUCT(3, " + Literal(kCalled) + ", 7);\ncommit;\n");
  Isql(office_, "execute procedure RPL$SET_PRODUCT(4, " + Literal(kCalledRemote) + ", 8);\ncommit;\n");
  Tool({"sync"});
  const std::vector<Cells> called = {
      {"1", kGear, "480"}, {"2", kWidget, "1100"}, {"3", kCalled, "7"}, {"4", kCalledRemote, "8"}};
  EXPECT_EQ(Hex(Products(branch_)), Hex(called));
  EXPECT_EQ(Hex(Products(office_)), Hex(called));

  // Nothing is left, and the tool's comparison agrees.
  const ToolResult again = Tool({"sync"});
  EXPECT_EQ(again.out.find("FAILED"), std::string::npos) << again.out;
  const ToolResult compare = Tool({"compare", "--tables", "PRODUCTS"});
  EXPECT_NE(compare.out.find("1 table compared: 0 differ."), std::string::npos) << compare.out;
  for (const std::string& db : {branch_, office_}) {
    AppClient app(db, "UTF8");
    EXPECT_EQ(app.Row("select count(*) from RPL$LOG")[0], Cell("0")) << db;
  }
}

}  // namespace
}  // namespace replidex::testing
