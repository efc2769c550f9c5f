// Forged RPL$LOG rows through the tool, on databases prepared only with
// `script --apply` and `users add --grant`, NONE and UTF8 alike: each is
// refused and summed in one line per table and reason, left in the log and
// never acted on, while the genuine changes and calls of the same run are
// carried exactly once. Rows and log are written and read back by a client
// of its own (not the library).
#include <gtest/gtest.h>

#include <map>

#include "ToolPair.h"
#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

struct Charset {
  const char* name;
  // A text key of five characters (VARCHAR(5) holds it) and one of six.
  std::string fits, tooLong;
};

void PrintTo(const Charset& c, std::ostream* os) { *os << c.name; }

// A forged row: the database it is written to (local, else remote) and its
// columns besides CODE, LOGIN, OPERATION_DATE and PRIORITY.
struct Forged {
  bool local;
  std::map<std::string, Cell> columns;
};

class ToolHostileLog : public ToolPairTest, public ::testing::WithParamInterface<Charset> {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    local_ = NewDatabaseFile("local.fdb", 3, GetParam().name);
    remote_ = NewDatabaseFile("remote.fdb", 3, GetParam().name);
    for (const std::string& db : {local_, remote_}) {
      AppClient app(db, GetParam().name);
      for (const char* ddl : {"create table CUSTOMERS (ID integer not null primary key, NAME varchar(40))",
                              "create table TAGS (CODE varchar(5) not null primary key, V varchar(10))",
                              "create table COUNTER (ID integer not null primary key, N integer)",
                              "create table CANARY (ID integer not null primary key, SECRET varchar(20))",
                              "create procedure BUMP (ID integer) as begin "
                              "update COUNTER set N = N + 1 where ID = :ID; end"})
        app.Exec(ddl);
      app.Commit();
      app.Exec("grant update, select on COUNTER to procedure BUMP");
      app.Exec("grant all on CANARY to PUBLIC");
      app.Exec("insert into COUNTER (ID, N) values (1, 0)");
      app.Exec("insert into CANARY (ID, SECRET) values (1, 'secret')");
      app.Exec("insert into CUSTOMERS (ID, NAME) values (2, 'Bob')");
      app.Commit();
    }
    Prepare("h", {"--tables", "CUSTOMERS,TAGS", "--procedures", "BUMP"}, {"--charset", GetParam().name});
  }

  std::vector<Cells> Query(const std::string& db, const std::string& sql) {
    AppClient app(db, GetParam().name);
    return app.Query(sql);
  }
};

TEST_P(ToolHostileLog, ForgedRowsAreSummedLeftAndNeverActedOn) {
  const Charset& cs = GetParam();
  // Genuine changes: new rows of both tables, a change of the row both hold,
  // two calls of the wrapper.
  {
    AppClient app(local_, cs.name);
    app.Exec("insert into CUSTOMERS (ID, NAME) values (1, 'Ada')");
    app.Exec("update CUSTOMERS set NAME = 'Bob local' where ID = 2");
    app.Exec("insert into TAGS (CODE, V) values (?, 'tag')", {cs.fits});
    app.Exec("execute procedure RPL$BUMP(1)");
    app.Exec("execute procedure RPL$BUMP(1)");
    app.Commit();
  }
  const Cell call = Query(local_, "select first 1 PROCEDURE_STATEMENT from RPL$LOG where TABLE_NAME = 'BUMP'")[0][0];
  ASSERT_TRUE(call.has_value());

  // Written by the administrator, who can write the log.
  const std::vector<Forged> forged = {
      {true, {{"TABLE_NAME", "CUSTOMERS"}, {"PK1_NAME", "ID"}, {"PK1_VALUE", "x"}}},
      {true, {{"TABLE_NAME", "CUSTOMERS"}, {"PK1_NAME", "ID"}, {"PK1_VALUE", "1 "}}},
      {true, {{"TABLE_NAME", "CUSTOMERS  "}, {"PK1_NAME", "ID"}, {"PK1_VALUE", "1"}}},
      {true, {{"TABLE_NAME", "TAGS"}, {"PK1_NAME", "CODE"}, {"PK1_VALUE", cs.tooLong}}},
      {true, {{"TABLE_NAME", "CANARY"}, {"PK1_NAME", "ID"}, {"PK1_VALUE", "1"}}},
      // The genuine calls' statement without a call number.
      {true, {{"TABLE_NAME", "BUMP"}, {"PROCEDURE_STATEMENT", call}}},
      // The remote database's old row 2 under a spelling no capture writes:
      // it must not overwrite the genuine local change.
      {false, {{"TABLE_NAME", "CUSTOMERS"}, {"PK1_NAME", "ID"}, {"PK1_VALUE", "02"}}},
  };
  {
    AppClient l(local_, cs.name), r(remote_, cs.name);
    int code = 900000;
    for (const Forged& f : forged) {
      std::string cols = "CODE, LOGIN, OPERATION_DATE, PRIORITY", marks = "?, ?, 'now', 1";
      Cells values = {std::to_string(++code), f.local ? "RREPL" : "LREPL"};
      for (const auto& [column, value] : f.columns) {
        cols += ", " + column;
        marks += ", ?";
        values.push_back(value);
      }
      (f.local ? l : r).Exec("insert into RPL$LOG (" + cols + ") values (" + marks + ")", values);
    }
    l.Commit();
    r.Commit();
  }
  const char* logRows = "select CODE, TABLE_NAME, PK1_NAME, PK1_VALUE, PROCEDURE_STATEMENT from RPL$LOG order by CODE";
  const std::vector<Cells> localLog = Query(local_, std::string(logRows)), remoteLog = Query(remote_, logRows);

  const ToolResult first = Run({"sync"}, 1);
  const std::string ini = Dir() + "/replidex.ini";
  const std::string tail = " (left in the log; 'replidex --config " + ini + " log refused' lists them)";
  const std::string integer = "its PK1_VALUE is not the text of a value of type INTEGER";
  for (const std::string& line :
       {"  refused: 2 lines of table CUSTOMERS in the local database: " + integer + tail,
        "  refused: 1 line of table CUSTOMERS   in the local database: its TABLE_NAME is not a plain identifier" + tail,
        "  refused: 1 line of table TAGS in the local database: its PK1_VALUE is longer than type VARCHAR(5) holds" +
            tail,
        "  refused: 1 line of table CANARY in the local database: the table is not replicated (no active capture "
        "trigger of the local database logs it)" +
            tail,
        "  refused: 1 line of procedure BUMP in the local database: it has no call number (PK1_VALUE)" + tail,
        "  refused: 1 line of table CUSTOMERS in the remote database: " + integer + tail})
    EXPECT_NE(first.out.find(line + "\n"), std::string::npos) << line << "\n" << first.out;
  EXPECT_NE(first.out.find("0 failed, 0 in conflict, 7 refused"), std::string::npos) << first.out;

  // The genuine changes arrived, each call ran once on each side, nothing of
  // the forged rows was acted on.
  const std::vector<Cells> customers = {{"1", "Ada"}, {"2", "Bob local"}};
  const std::vector<Cells> tags = {{cs.fits, "tag"}};
  for (const std::string& db : {local_, remote_}) {
    SCOPED_TRACE(db == local_ ? "local" : "remote");
    EXPECT_EQ(Query(db, "select ID, NAME from CUSTOMERS order by ID"), customers);
    EXPECT_EQ(Query(db, "select CODE, V from TAGS"), tags);
    EXPECT_EQ(Query(db, "select N from COUNTER"), (std::vector<Cells>{{"2"}}));
    EXPECT_EQ(Query(db, "select ID, SECRET from CANARY"), (std::vector<Cells>{{"1", "secret"}}));
  }
  // The forged rows are all still in the logs, the genuine ones are gone.
  auto forgedOnly = [](const std::vector<Cells>& rows) {
    std::vector<Cells> out;
    for (const Cells& row : rows)
      if (std::stoi(*row[0]) > 900000) out.push_back(row);
    return out;
  };
  EXPECT_EQ(Query(local_, logRows), forgedOnly(localLog));
  EXPECT_EQ(Query(remote_, logRows), forgedOnly(remoteLog));
  EXPECT_EQ(Query(local_, logRows).size(), 6u);

  // The next run reads them no more, and says nothing.
  const ToolResult second = Run({"sync"});
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(Query(remote_, "select N from COUNTER"), (std::vector<Cells>{{"2"}}));
  // They are listed, and purged from both logs.
  const ToolResult listed = Run({"log", "refused"});
  EXPECT_NE(listed.out.find("7 refused log rows: 6 in the local database, 1 in the remote database"), std::string::npos)
      << listed.out;
  Run({"log", "purge", "--refused"});
  EXPECT_EQ(Query(local_, logRows), std::vector<Cells>{});
  EXPECT_EQ(Query(remote_, logRows), std::vector<Cells>{});
}

INSTANTIATE_TEST_SUITE_P(Charsets, ToolHostileLog,
                         ::testing::Values(Charset{"NONE", "abcde", "abcdef"},
                                           // Five characters of two bytes each, and six.
                                           Charset{"UTF8", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                                                   "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}),
                         [](const ::testing::TestParamInfo<Charset>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace replidex::testing
