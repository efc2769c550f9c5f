// Array columns through the provider: read and written as their text, every
// element, the bounds and null arrays kept, checked against arrays that the
// Firebird client writes and reads on a connection of its own.
#include "support/FbArrayClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

struct ArrayCase {
  TArrayColumn column;
  std::string type;                   // the column's SQL type
  std::vector<std::string> elements;  // as the client writes them
  std::string text;                   // as the provider gives them
};

std::vector<ArrayCase> Cases() {
  return {
      {{"ARR", "V", 'V', 10, {{1, 3}}},
       "varchar(10) [1:3]",
       {"it's", "Fr\xE9", ""},
       "ARRAY[1:3]('it''s', 'Fr\xE9', '')"},
      {{"ARR", "C", 'C', 4, {{0, 1}}}, "char(4) [0:1]", {"ab  ", "wxyz"}, "ARRAY[0:1]('ab  ', 'wxyz')"},
      {{"ARR", "S", 'S', 0, {{1, 2}}}, "smallint [2]", {"-5", "32767"}, "ARRAY[1:2](-5, 32767)"},
      {{"ARR", "N", 'I', 0, {{1, 3}}, -2}, "numeric(9,2) [3]", {"1250", "-5", "0"}, "ARRAY[1:3](12.50, -0.05, 0.00)"},
      {{"ARR", "B", 'B', 0, {{-1, 0}}},
       "bigint [-1:0]",
       {"9223372036854775807", "-9223372036854775808"},
       "ARRAY[-1:0](9223372036854775807, -9223372036854775808)"},
      {{"ARR", "D", 'D', 0, {{1, 2}}}, "double precision [2]", {"0.1", "-1.5"}, "ARRAY[1:2](0.1, -1.5)"},
      {{"ARR", "DT", 'A', 0, {{1, 2}}},
       "date [2]",
       {"2024-02-29", "1900-01-01"},
       "ARRAY[1:2]('2024-02-29', '1900-01-01')"},
      {{"ARR", "TS", 'T', 0, {{1, 2}}},
       "timestamp [2]",
       {"2024-02-29 13:45:07", "1999-12-31 23:59:59"},
       "ARRAY[1:2]('2024-02-29 13:45:07.0000', '1999-12-31 23:59:59.0000')"},
      {{"ARR", "L", 'L', 0, {{1, 2}}}, "boolean [2]", {"1", "0"}, "ARRAY[1:2](TRUE, FALSE)"},
      {{"ARR", "M", 'I', 0, {{1, 2}, {0, 2}}},
       "integer [1:2, 0:2]",
       {"1", "2", "3", "4", "5", "6"},
       "ARRAY[1:2, 0:2](1, 2, 3, 4, 5, 6)"},
  };
}

class FbArraysTest : public FbTest {
 protected:
  void Open(const std::string& dbCharset = "NONE", const std::string& connCharset = "NONE") {
    path_ = NewDatabaseFile("arrays.fdb", 3, dbCharset);
    db_ = Connect(path_, "SYSDBA", "", connCharset);
    tr_ = StartTransaction(db_);
    std::string ddl = "create table ARR (ID integer not null primary key";
    for (const auto& c : Cases()) ddl += ", " + c.column.field + " " + c.type;
    ExecSQL(db_, tr_, ddl + ")");
    Renew();
    ExecSQL(db_, tr_, "insert into ARR (ID) values (1)");
    ExecSQL(db_, tr_, "insert into ARR (ID) values (2)");
    Renew();
  }
  void Renew() {
    tr_->Commit();
    tr_->StartTransaction();
  }
  std::string path_;
  TNvFbDatabase* db_ = nullptr;
  TNvFbTransaction* tr_ = nullptr;
};

TEST_F(FbArraysTest, ArraysWrittenByTheClientReadAsTheirTextAndNullStaysNull) {
  Open();
  for (const auto& c : Cases())
    WriteArray(path_, "SYSDBA", "update ARR set " + c.column.field + " = ? where ID = 1", c.column, c.elements);
  Renew();
  TNvFbQuery* q = NewQuery(db_, tr_, "select * from ARR order by ID");
  q->Exec();
  for (const auto& c : Cases()) {
    TNVField* f = q->GetField(c.column.field);
    EXPECT_EQ(f->GetDataType(), ftArray) << c.column.field;
    EXPECT_EQ(f->GetAsString(), c.text) << c.column.field;
  }
  q->Next();
  ASSERT_FALSE(q->GetEof());
  for (const auto& c : Cases()) EXPECT_TRUE(q->GetField(c.column.field)->GetIsNull()) << c.column.field;
  delete q;
}

TEST_F(FbArraysTest, ArrayTextsWrittenThroughParametersReadBackWholeWithTheClient) {
  Open();
  // Row 1 through one update, row 2 through an insert: every element, every
  // bound; a null parameter writes a null array.
  std::string set, columns, values;
  for (const auto& c : Cases()) {
    set += (set.empty() ? "" : ", ") + c.column.field + " = :" + c.column.field;
    columns += ", " + c.column.field;
    values += ", :" + c.column.field;
  }
  TNvFbQuery* u = NewQuery(db_, tr_, "update ARR set " + set + " where ID = 1");
  for (const auto& c : Cases()) u->GetParam(c.column.field)->SetAsString(c.text);
  u->Exec();
  EXPECT_EQ(u->GetRowsAffected(), 1);
  delete u;
  TNvFbQuery* ins = NewQuery(db_, tr_, "insert into ARR (ID" + columns + ") values (3" + values + ")");
  for (const auto& c : Cases()) ins->GetParam(c.column.field)->SetAsString(c.text);
  ins->GetParam("V")->SetValue(Variant::Null());
  ins->Exec();
  delete ins;
  Renew();
  for (const auto& c : Cases()) {
    EXPECT_EQ(ReadArray(path_, "SYSDBA", "select " + c.column.field + " from ARR where ID = 1", c.column),
              std::optional(c.elements))
        << c.column.field;
    if (c.column.field != "V") {
      EXPECT_EQ(ReadArray(path_, "SYSDBA", "select " + c.column.field + " from ARR where ID = 3", c.column),
                std::optional(c.elements))
          << c.column.field;
    }
  }
  EXPECT_EQ(ReadArray(path_, "SYSDBA", "select V from ARR where ID = 3", Cases()[0].column), std::nullopt);
}

// Text elements are the bytes of the column's character set, on a NONE
// connection and on one in the database's own set alike.
TEST_F(FbArraysTest, TextElementsKeepTheirBytesInAUtf8Database) {
  const TArrayColumn col{"ARR", "V", 'V', 40, {{1, 3}}};
  for (const char* conn : {"NONE", "UTF8"}) {
    SCOPED_TRACE(conn);
    path_ = NewDatabaseFile(std::string("utf8-") + conn + ".fdb", 3, "UTF8");
    db_ = Connect(path_, "SYSDBA", "", conn);
    tr_ = StartTransaction(db_);
    ExecSQL(db_, tr_, "create table ARR (ID integer not null primary key, V varchar(10) [1:3])");
    Renew();
    const std::vector<std::string> written = {"Fran\xC3\xA7"
                                              "ais",
                                              "\xE2\x82\xAC 5", "l'\xC3\xA9t\xC3\xA9"};
    TNvFbQuery* ins = NewQuery(db_, tr_, "insert into ARR (ID, V) values (1, :V)");
    ins->GetParam("V")->SetAsString("ARRAY[1:3]('Fran\xC3\xA7"
                                    "ais', '\xE2\x82\xAC 5', 'l''\xC3\xA9t\xC3\xA9')");
    ins->Exec();
    delete ins;
    Renew();
    EXPECT_EQ(ReadArray(path_, "SYSDBA", "select V from ARR", col, conn), std::optional(written));
    WriteArray(path_, "SYSDBA", "update ARR set V = ? where ID = 1", col, {"\xC3\xBC", "", "x"}, conn);
    Renew();
    TNvFbQuery* q = NewQuery(db_, tr_, "select V from ARR");
    q->Exec();
    EXPECT_EQ(q->GetFieldByIndex(0)->GetAsString(), "ARRAY[1:3]('\xC3\xBC', '', 'x')");
    delete q;
  }
}

TEST_F(FbArraysTest, AValueTheColumnCannotHoldIsRefusedNamingTheColumnAndWritesNothing) {
  Open();
  const ArrayCase v = Cases()[0], n = Cases()[3], dt = Cases()[6];
  WriteArray(path_, "SYSDBA", "update ARR set V = ? where ID = 1", v.column, v.elements);
  struct Refusal {
    const char* column;
    const char* text;
    const char* says;
  } refusals[] = {
      {"V", "ARRAY[1:4]('a', 'b', 'c', 'd')", "has the bounds [1:3], and the value [1:4]"},
      {"V", "ARRAY[1:3]('a', 'b')", "has 3 elements, and the value 2"},
      {"V", "ARRAY[1:3]('a', 'eleven char', 'c')", "longer than the 10 bytes"},
      {"V", "ARRAY[1:3](a, 'b', 'c')", "between quotes"},
      {"V", "English", "does not start with ARRAY["},
      {"V", "ARRAY[1:3]('a', 'b', 'c'", "has no ) after its elements"},
      {"N", "ARRAY[1:3](1.005, 2, 3)", "not a number of scale 2"},
      {"N", "ARRAY[1:3](x, 2, 3)", "not a number of scale 2"},
      {"DT", "ARRAY[1:2]('2024-13-01', '2024-01-01')", "not a date"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    TNvFbQuery* u = NewQuery(db_, tr_, std::string("update ARR set ") + r.column + " = :A where ID = 1");
    u->GetParam("A")->SetAsString(r.text);
    try {
      u->Exec();
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("ARR.") + r.column), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
    delete u;
  }
  Renew();
  EXPECT_EQ(ReadArray(path_, "SYSDBA", "select V from ARR where ID = 1", v.column), std::optional(v.elements));
  EXPECT_EQ(ReadArray(path_, "SYSDBA", "select N from ARR where ID = 1", n.column), std::nullopt);
  EXPECT_EQ(ReadArray(path_, "SYSDBA", "select DT from ARR where ID = 1", dt.column), std::nullopt);
}

}  // namespace
}  // namespace replidex::testing
