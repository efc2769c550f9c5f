// The application's client of the tests (support/AppClient.h) keeps every
// value as it was written: the control that the tests which compare values
// through it rest on.
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class AppClientTest : public FbTest {};

struct ValueCase {
  const char* column;
  Cell value;
};

// One database character set, the connection's, and the columns with values
// in that connection's bytes.
struct CharsetCase {
  const char* database;
  const char* connection;
  std::vector<ValueCase> values;
};

TEST_F(AppClientTest, EveryValueReadsBackExactlyOnUtf8Win1252AndNoneDatabases) {
  const std::string table =
      "create table T (ID integer not null primary key, U varchar(4) character set UTF8, W varchar(30) character "
      "set WIN1252, O varchar(8) character set OCTETS, M blob sub_type 1, BL blob sub_type 0, N numeric(18,4), "
      "BI bigint, DB double precision, D date, TS timestamp, TI time, BO boolean, NN varchar(5) not null)";
  const std::vector<ValueCase> common = {
      {"O", std::string("\xFF\x00\xFE", 3)},
      {"BL", std::string("\x00\x01\xFF", 3)},
      {"N", "-99999999999999.9999"},
      {"BI", "-9223372036854775808"},
      {"DB", "-0"},
      {"D", "0001-01-01"},
      {"TS", "9999-12-31 23:59:59.9999"},
      {"TI", "12:34:56.7891"},
      {"BO", "FALSE"},
      {"NN", ""},
  };
  const std::vector<CharsetCase> cases = {
      {"UTF8",
       "UTF8",
       {{"U", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}, {"W", "\xC3\x80\xC3\xBF"}, {"M", "\xF0\x9F\x98\x80"}}},
      {"WIN1252", "WIN1252", {{"U", "\xE9\xE9\xE9\xE9"}, {"W", "\x80\xC0\xFF"}, {"M", "\xE9"}}},
      {"NONE", "NONE", {{"U", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}, {"W", "\xC0\xFF"}, {"M", std::string("")}}},
  };
  for (const CharsetCase& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " database, " + c.connection + " connection");
    const std::string path = NewDatabaseFile(std::string(c.database) + ".fdb", 3, c.database);
    std::vector<ValueCase> values = common;
    values.insert(values.end(), c.values.begin(), c.values.end());
    std::string columns = "ID", marks = "?";
    Cells params = {Cell("1")};
    for (const ValueCase& v : values) {
      columns += ", " + std::string(v.column);
      marks += ", ?";
      params.push_back(v.value);
    }
    {
      AppClient app(path, c.connection);
      app.Exec(table);
      app.Commit();
      EXPECT_EQ(app.Exec("insert into T (" + columns + ") values (" + marks + ")", params), 1);
      // NULL and an empty text stay apart.
      EXPECT_EQ(app.Exec("insert into T (ID, U, NN) values (2, ?, ?)", {std::nullopt, std::string("")}), 1);
      app.Commit();
    }
    AppClient app(path, c.connection);
    for (const ValueCase& v : values)
      EXPECT_EQ(HexText(app.Row("select " + std::string(v.column) + " from T where ID = 1")[0]), HexText(v.value))
          << v.column;
    EXPECT_EQ(app.Row("select U, NN from T where ID = 2"), (Cells{std::nullopt, std::string("")}));
    EXPECT_EQ(app.Query("select ID from T order by ID"), (std::vector<Cells>{{Cell("1")}, {Cell("2")}}));
  }
}

TEST_F(AppClientTest, TheEngineRefusalIsTheErrorAndTheTransactionGoesOn) {
  const std::string path = NewDatabaseFile("t.fdb", 3, "UTF8");
  AppClient app(path, "UTF8");
  app.Exec("create table T (ID integer not null primary key, S varchar(2))");
  app.Commit();
  app.Exec("insert into T (ID, S) values (1, 'ab')");
  try {
    app.Exec("insert into T (ID, S) values (?, ?)", {Cell("2"), Cell("abc")});
    ADD_FAILURE() << "a text too long for its column is taken";
  } catch (const AppClientError& e) {
    EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos) << e.what();
  }
  EXPECT_EQ(app.Exec("update T set S = ? where ID = 1", {Cell("cd")}), 1);
  app.Rollback();
  EXPECT_TRUE(app.Query("select * from T").empty());
  // A database it cannot open is said when the client starts.
  EXPECT_THROW(AppClient(Dir() + "/missing.fdb", "UTF8"), AppClientError);
}

}  // namespace
}  // namespace replidex::testing
