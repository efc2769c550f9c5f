// The Firebird provider against the embedded engine.
#include <cmath>

#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// ---- the parameter scan (pure) ----

TEST(ConvertNamedParams, MarkersOnlyOutsideLiteralsIdentifiersAndComments) {
  // A pair of input text and expected scan result; names holds one entry per question mark in text
  // order, with repeats and letter case kept. So ":A, :a, :A" expects three entries, and merging
  // them into one parameter is left to the query.
  struct Case {
    const char* sql;
    const char* positional;
    std::vector<std::string> names;
  } cases[] = {
      {"select * from T where A = :A and B = :b_2", "select * from T where A = ? and B = ?", {"A", "b_2"}},
      {"update T set X = :RPL$LOCAL where ID = :ID", "update T set X = ? where ID = ?", {"RPL$LOCAL", "ID"}},
      {"select ':x', 'it''s :y', :z from T", "select ':x', 'it''s :y', ? from T", {"z"}},
      {"select \"A:B\" from T where C = :c", "select \"A:B\" from T where C = ?", {"c"}},
      {"select 1 -- :no\n from T where a = :yes", "select 1 -- :no\n from T where a = ?", {"yes"}},
      {"select /* :no */ :yes from T", "select /* :no */ ? from T", {"yes"}},
      {"select :A, :a, :A from T", "select ?, ?, ? from T", {"A", "a", "A"}},
      {"select '10:15' as T, : x, :1 from R", "select '10:15' as T, : x, :1 from R", {}},
      {"select 'open :literal", "select 'open :literal", {}},
  };
  // Cases with an empty names list must come back unchanged: a colon before a blank or a digit is
  // no marker, and an unclosed quote makes the rest of the text a literal.
  for (const auto& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(ConvertNamedParams(c.sql, names), c.positional) << c.sql;
    EXPECT_EQ(names, c.names) << c.sql;
  }
}

// ---- fixture with one fresh database ----

class FbProviderTest : public FbTest {
 protected:
  // Has to run before the other helpers, as they use the db_ and tr_ set here. It leaves a
  // transaction running. Without arguments the database is dialect 1, and both it and the
  // connection use character set NONE.
  void Open(int dialect = 1, const std::string& dbCharset = "NONE", const std::string& connCharset = "NONE") {
    path_ = NewDatabaseFile("test.fdb", dialect, dbCharset);
    db_ = Connect(path_, "SYSDBA", "", connCharset);
    tr_ = StartTransaction(db_);
  }
  // Firebird finishes DDL at commit, so the statement is committed before a test uses the new
  // object. The commit also makes permanent whatever else is pending in tr_, and the restart gives
  // the test a new snapshot that sees it.
  void Ddl(const std::string& sql) {
    ExecSQL(db_, tr_, sql);
    tr_->Commit();
    tr_->StartTransaction();
  }
  // The single value of a one-row, one-column select.
  Variant Scalar(const std::string& sql) {
    // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a
    // value. The result is held in a local Variant before the query that owns the field is
    // deleted.
    TNvFbQuery* q = NewQuery(db_, tr_, sql);
    q->Exec();
    EXPECT_FALSE(q->GetEof()) << sql;
    Variant v = q->GetFieldByIndex(0)->GetValue();
    delete q;
    return v;
  }

  // Kept so that a test can delete db_ and connect to the same file again to see what was really
  // committed.
  std::string path_;
  TNvFbDatabase* db_ = nullptr;
  TNvFbTransaction* tr_ = nullptr;
};

TEST_F(FbProviderTest, ColumnTypesRoundTripThroughParametersAndFields) {
  Open(3);
  Ddl("create table T (ID integer not null primary key, VS varchar(20), CH char(5), SI smallint, IT integer, "
      "BI bigint, DP double precision, FL float, NU numeric(15,2), DE decimal(9,4), TS timestamp, DA date, "
      "TI time, MEMO blob sub_type 1, BIN blob sub_type 0, BO boolean)");
  const double ts = EncodeDate(2003, 12, 31) + EncodeTime(14, 5, 9, 250);
  struct Case {
    const char* column;
    Variant in;
    TFieldType type;
    Variant out;
  } cases[] = {
      {"VS", Variant("O'Hara \xB2\xA7"), ftString, Variant("O'Hara \xB2\xA7")},
      {"CH", Variant("ab"), ftFixedChar, Variant("ab   ")},
      {"SI", Variant(int32_t{-12345}), ftSmallint, Variant(int32_t{-12345})},
      {"IT", Variant(int32_t{2147483647}), ftInteger, Variant(int32_t{2147483647})},
      {"BI", Variant(int64_t{9007199254740993}), ftLargeint, Variant(int64_t{9007199254740993})},
      {"DP", Variant(0.1), ftFloat, Variant(0.1)},
      {"FL", Variant(1.5), ftFloat, Variant(1.5)},
      {"NU", Variant("-1234567890123.45"), ftBCD, Variant("-1234567890123.45")},
      {"DE", Variant(12.5), ftBCD, Variant("12.5000")},
      {"TS", Variant::FromDateTime(ts), ftDateTime, Variant::FromDateTime(ts)},
      {"DA", Variant::FromDateTime(EncodeDate(1999, 2, 28)), ftDate, Variant::FromDateTime(EncodeDate(1999, 2, 28))},
      {"TI", Variant::FromDateTime(EncodeTime(23, 59, 58, 0)), ftTime,
       Variant::FromDateTime(EncodeTime(23, 59, 58, 0))},
      {"MEMO", Variant(std::string(70000, 'm') + "\xB2"), ftMemo, Variant(std::string(70000, 'm') + "\xB2")},
      {"BIN", Variant(std::string("\0\x01\xFF", 3)), ftBlob, Variant(std::string("\0\x01\xFF", 3))},
      {"BO", Variant(true), ftBoolean, Variant(true)},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    ++id;
    TNvFbQuery* ins = NewQuery(db_, tr_, std::string("insert into T (ID, ") + c.column + ") values (:ID, :V)");
    ins->GetParam("ID")->SetAsInteger(id);
    ins->GetParam("V")->SetValue(c.in);
    ins->Exec();
    EXPECT_EQ(ins->GetRowsAffected(), 1);
    // The same column left NULL in a second row.
    ins->Close();
    ins->GetParam("ID")->SetAsInteger(id + 100);
    ins->GetParam("V")->SetValue(Variant::Null());
    ins->Exec();

    TNvFbQuery* sel = NewQuery(db_, tr_, std::string("select ") + c.column + " from T where ID = :ID");
    sel->GetParam("ID")->SetAsInteger(id);
    sel->Exec();
    ASSERT_FALSE(sel->GetEof());
    TNVField* f = sel->GetField(c.column);
    EXPECT_EQ(f->GetDataType(), c.type);
    EXPECT_EQ(f->GetValue(), c.out) << f->GetAsString();
    EXPECT_FALSE(f->GetIsNull());
    sel->Close();
    sel->GetParam("ID")->SetAsInteger(id + 100);
    sel->Exec();
    ASSERT_FALSE(sel->GetEof());
    EXPECT_TRUE(sel->GetField(c.column)->GetValue().IsNullValue());
    EXPECT_TRUE(sel->GetField(c.column)->GetIsNull());
    delete sel;
    delete ins;
  }
}

TEST_F(FbProviderTest, Dialect1DateIsDateTimeAndScaledDoublesKeepTheirDecimals) {
  // In dialect 1 a DATE column carries a time of day, and a numeric of more than nine digits is
  // stored as a double. The fields must still report ftBCD and show the declared decimals, so
  // "1234.5" comes back as "1234.50".
  Open(1);
  Ddl("create table T (D date, N numeric(15,2), C numeric(18,4))");
  const double when = EncodeDate(2024, 2, 29) + EncodeTime(7, 8, 9, 0);
  TNvFbQuery* q = NewQuery(db_, tr_, "insert into T (D, N, C) values (:D, :N, :C)");
  q->GetParam("D")->SetAsDateTime(when);
  q->GetParam("N")->SetAsString("1234.5");
  // Currency values are integers counting ten-thousandths, which matches the four decimals of
  // column C.
  q->GetParam("C")->SetAsCurrency(-123456);  // -12.3456
  q->Exec();
  q->Close();
  q->SetSQL("select D, N, C from T");
  q->Exec();
  EXPECT_EQ(q->GetField("D")->GetDataType(), ftDateTime);
  EXPECT_DOUBLE_EQ(q->GetField("D")->GetAsDateTime(), when);
  EXPECT_EQ(q->GetField("N")->GetDataType(), ftBCD);
  EXPECT_EQ(q->GetField("N")->GetAsString(), "1234.50");
  EXPECT_EQ(q->GetField("N")->GetSize(), 2);
  EXPECT_EQ(q->GetField("C")->GetAsCurrency(), -123456);
  EXPECT_EQ(SQLFormatValue(q->GetField("N")->GetValue(), q->GetField("N")->GetDataType()), "1234.50");
}

TEST_F(FbProviderTest, TextParametersAreConvertedByTheDatabaseForAnyColumnType) {
  Open(3);
  Ddl("create table T (I integer, B bigint, N numeric(18,3), D date, TS timestamp, TI time, F double precision, "
      "BO boolean, M blob sub_type 1)");
  TNvFbQuery* q = NewQuery(
      db_, tr_, "insert into T (I, B, N, D, TS, TI, F, BO, M) values (:I, :B, :N, :D, :TS, :TI, :F, :BO, :M)");
  const char* texts[][2] = {{"I", "42"},
                            {"B", "-9223372036854775807"},
                            {"N", "123456789012345.678"},
                            {"D", "2003-12-31"},
                            {"TS", "12/31/2003 14:05:09"},
                            {"TI", "14:05:09"},
                            {"F", "2.5e-3"},
                            {"BO", "true"},
                            {"M", "memo text"}};
  for (const auto& t : texts) q->GetParam(t[0])->SetAsString(t[1]);
  q->Exec();
  q->Close();
  q->SetSQL("select * from T");
  q->Exec();
  EXPECT_EQ(q->GetField("I")->GetValue(), Variant(int32_t{42}));
  EXPECT_EQ(q->GetField("B")->GetValue(), Variant(int64_t{-9223372036854775807}));
  EXPECT_EQ(q->GetField("N")->GetAsString(), "123456789012345.678");
  EXPECT_DOUBLE_EQ(q->GetField("D")->GetAsDateTime(), EncodeDate(2003, 12, 31));
  EXPECT_DOUBLE_EQ(q->GetField("TS")->GetAsDateTime(), EncodeDate(2003, 12, 31) + EncodeTime(14, 5, 9, 0));
  EXPECT_DOUBLE_EQ(q->GetField("TI")->GetAsDateTime(), EncodeTime(14, 5, 9, 0));
  EXPECT_DOUBLE_EQ(q->GetField("F")->GetAsFloat(), 2.5e-3);
  EXPECT_EQ(q->GetField("BO")->GetValue(), Variant(true));
  EXPECT_EQ(q->GetField("M")->GetAsString(), "memo text");
  // A key value read back as text finds its row again.
  std::string key = q->GetField("B")->GetAsString();
  q->Close();
  q->SetSQL("select count(*) from T where B = :K and N = :N");
  q->GetParam("K")->SetAsString(key);
  q->GetParam("N")->SetValue(Variant("123456789012345.678"));
  q->Exec();
  EXPECT_EQ(q->GetFieldByIndex(0)->GetAsInteger(), 1);
}

TEST_F(FbProviderTest, RepeatedNamesBindEveryPlaceAndColonsInLiteralsStay) {
  Open();
  Ddl("create table T (ID integer, A varchar(30), B varchar(30))");
  TNvFbQuery* q = NewQuery(db_, tr_,
                           "insert into T (ID, A, B) values (:id, ':id is literal' || :TXT, /* :x */ :Txt) -- :y");
  EXPECT_EQ(q->GetParamCount(), 0);  // not prepared yet
  q->GetParam("ID")->SetAsInteger(7);
  // Asking for a parameter makes the query scan its text, hence 0 before and 2 now: ID and TXT.
  // The spellings :TXT and :Txt are one parameter, and the colons in the literal and in the two
  // comments add none.
  EXPECT_EQ(q->GetParamCount(), 2);
  // The lookup ignores letter case and surrounding blanks, and this one value has to fill both
  // places of the parameter.
  q->GetParam(" txt ")->SetAsString("!");
  q->Exec();
  EXPECT_EQ(q->PositionalSQL(), "insert into T (ID, A, B) values (?, ':id is literal' || ?, /* :x */ ?) -- :y");
  q->Close();
  // One named parameter stands in three places, including a bare null test, so a single assignment
  // must supply all three positional values.
  q->SetSQL("select A, B from T where ID = :ID and (:ID > 0 or :ID is null)");
  q->GetParam("ID")->SetAsInteger(7);
  q->Exec();
  ASSERT_FALSE(q->GetEof());
  EXPECT_EQ(q->GetField("A")->GetAsString(), ":id is literal!");
  EXPECT_EQ(q->GetField("B")->GetAsString(), "!");
}

TEST_F(FbProviderTest, MacrosArePastedVerbatimInOnePass) {
  Open();
  Ddl("create table ITEMS (ID varchar(10), IDX varchar(10))");
  Ddl("insert into ITEMS values ('A%IDX', 'x')");
  Ddl("insert into ITEMS values ('B', 'A%IDX')");
  // ID is a prefix of IDX, so the macro name has to be read to its end: %IDX is its own macro and
  // not %ID followed by an X. That gives three macros.
  TNvFbQuery* q = NewQuery(db_, tr_, "select count(*) from %TBL where ID = %ID and IDX = %IDX");
  ASSERT_EQ(q->GetMacroCount(), 3);
  q->GetMacro("TBL")->SetValue("ITEMS");
  // This value itself contains the text of a macro. Pasted in one pass it stays 'A%IDX' and
  // matches the first row; a second pass would replace the inner %IDX with 'x' and break the
  // literal.
  q->GetMacro("ID")->SetValue("'A%IDX'");
  q->GetMacro("IDX")->SetValue("'x'");
  q->Exec();
  EXPECT_EQ(q->GetSQL(), "select count(*) from ITEMS where ID = 'A%IDX' and IDX = 'x'");
  EXPECT_EQ(q->GetFieldByIndex(0)->GetAsInteger(), 1);
  q->Close();
  q->GetMacro("ID")->SetValue("'B'");
  // Now the macro text sits in the value of IDX itself, where repeated replacement would never
  // settle. The expected match is the second row.
  q->GetMacro("IDX")->SetValue("'A%IDX'");
  q->Exec();
  EXPECT_EQ(q->GetFieldByIndex(0)->GetAsInteger(), 1);
  // Quotes do not hide a macro; its value is pasted inside the literal.
  q->Close();
  q->SetSQL("select count(*) from ITEMS where ID = '%key_value'");
  q->GetMacro("key_value")->SetValue("B");
  q->Exec();
  EXPECT_EQ(q->GetFieldByIndex(0)->GetAsInteger(), 1);
}

TEST_F(FbProviderTest, SqlErrorsCarryTheServersMessage) {
  Open();
  Ddl("create table T (ID integer not null primary key)");
  TNvFbQuery* q = NewQuery(db_, tr_, "select NOPE from T");
  // Caught by hand instead of with EXPECT_THROW, because the message and the code are checked too.
  // FAIL is reached only if Exec returns normally.
  try {
    q->Exec();
    FAIL() << "no error";
  } catch (const EFbError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("Column unknown"), std::string::npos) << msg;
    EXPECT_NE(msg.find("NOPE"), std::string::npos) << msg;
    // -206 is the SQL code Firebird gives for an unknown column.
    EXPECT_EQ(e.SQLCode(), -206);
  }
  EXPECT_TRUE(db_->GetConnected());  // an ordinary error keeps the connection
  q->Close();
  q->SetSQL("insert into T (ID) values (:ID)");
  q->GetParam("ID")->SetAsInteger(1);
  q->Exec();
  q->Close();
  // The same key as in the row just inserted, so the primary key must reject this run.
  q->GetParam("ID")->SetAsInteger(1);
  try {
    q->Exec();
    FAIL() << "duplicate key accepted";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find("violation of PRIMARY or UNIQUE KEY"), std::string::npos) << e.what();
  }
  // Errors of Exec on a live connection reach the caller through the guard too.
  int lost = 0;
  db_->OnConnectLost = [&](TObject*) { ++lost; };
  q->Close();
  // Assigning the text succeeds; the error comes from Exec, when the database tries to convert it
  // for the integer column. A failed conversion is no lost connection, so the counter has to stay
  // 0.
  q->GetParam("ID")->SetAsString("not a number");
  EXPECT_THROW(q->Exec(), EFbError);
  EXPECT_EQ(lost, 0);
}

TEST_F(FbProviderTest, RowsAffectedRecordCountAndEof) {
  Open();
  Ddl("create table T (ID integer, G integer)");
  TNvFbQuery* q = NewQuery(db_, tr_, "insert into T (ID, G) values (:ID, :G)");
  for (int i = 1; i <= 5; ++i) {
    q->GetParam("ID")->SetAsInteger(i);
    // G becomes 1, 0, 1, 0, 1 for the IDs 1 to 5, which is why the update below must report three
    // rows.
    q->GetParam("G")->SetAsInteger(i % 2);
    q->Exec();
    q->Close();
  }
  q->SetSQL("update T set G = 9 where G = :G");
  q->GetParam("G")->SetAsInteger(1);
  q->Exec();
  EXPECT_EQ(q->GetRowsAffected(), 3);
  q->Close();
  q->SetSQL("delete from T where ID > 100");
  q->Exec();
  EXPECT_EQ(q->GetRowsAffected(), 0);
  q->Close();

  q->SetSQL("select ID from T order by ID");
  q->Exec();
  EXPECT_TRUE(q->GetActive());
  // Before the rows are read, only a count above zero is demanded; the exact number is proved by
  // the loop.
  EXPECT_GT(q->GetRecordCount(), 0);
  int rows = 0;
  // The increment inside the expectation both counts the rows and supplies the ID expected next,
  // so order and completeness are checked together.
  for (; !q->GetEof(); q->Next()) EXPECT_EQ(q->GetField("ID")->GetAsInteger(), ++rows);
  EXPECT_EQ(rows, 5);
  q->Close();
  EXPECT_FALSE(q->GetActive());
  q->SetSQL("select ID from T where ID < 0");
  q->Exec();
  EXPECT_TRUE(q->GetEof());
  EXPECT_EQ(q->GetRecordCount(), 0);
  // An empty result still has its columns, and reading one gives null instead of an error.
  EXPECT_TRUE(q->GetField("ID")->GetIsNull());
}

// One prepared insert reused for rows whose values travel differently
// (texts of every length, nulls, texts for an integer column, integers):
// every row lands with its own values, and the row count is the last
// statement's, asked for or not in between.
TEST_F(FbProviderTest, ReusedStatementCarriesEachRowsOwnValues) {
  Open();
  Ddl("create table T (ID integer, N integer, S varchar(40))");
  TNvFbQuery* q = NewQuery(db_, tr_, "insert into T (ID, N, S) values (:ID, :N, :S)");
  const std::string longText(40, 'x');
  struct Row {
    Variant n, s;
    std::string expected;
  };
  // The index in this list becomes the row's ID. The expected text is N, a bar and S, with <null>
  // for NULL, so the empty string in the third row stays distinct from the NULL in the fourth.
  // Neighbouring rows switch between integer, text and null on purpose: a type or length left over
  // from the previous run would show.
  const std::vector<Row> rows = {
      {Variant(1), Variant("a"), "1|a"},
      {Variant("123456789"), Variant(longText), "123456789|" + longText},
      {Variant::Null(), Variant(""), "<null>|"},
      {Variant("7"), Variant::Null(), "7|<null>"},
      {Variant(int64_t(42)), Variant("it's"), "42|it's"},
      {Variant("-2"), Variant("b"), "-2|b"},
  };
  const uint64_t prepares = db_->PrepareCount();
  for (size_t i = 0; i < rows.size(); ++i) {
    q->GetParam("ID")->SetAsInteger(static_cast<int>(i));
    q->GetParam("N")->SetValue(rows[i].n);
    q->GetParam("S")->SetValue(rows[i].s);
    q->Exec();
    // The count is read after every second run only, so a count nobody asked for must not disturb
    // the next execution.
    if (i % 2 == 1) {
      EXPECT_EQ(q->GetRowsAffected(), 1);
    }
    q->Close();
  }
  // Six executions with changing value types may cost one prepare in total.
  EXPECT_EQ(db_->PrepareCount(), prepares + 1);
  q->SetSQL("update T set N = 0 where ID >= :ID");
  q->GetParam("ID")->SetAsInteger(4);
  q->Exec();
  q->Close();
  // The first run touched rows 4 and 5, this one touches rows 1 to 5. The expected count of 5
  // therefore rules out both a stale 2 and an accumulated 7, and asking twice must not change it.
  q->GetParam("ID")->SetAsInteger(1);
  q->Exec();
  EXPECT_EQ(q->GetRowsAffected(), 5);
  EXPECT_EQ(q->GetRowsAffected(), 5);
  q->Close();
  // The updates above set N to 0 in rows 1 to 5. Writing the original values back sends the same
  // mix of types through an UPDATE, so the final comparison covers this statement as well as the
  // insert.
  q->SetSQL("update T set N = :N where ID = :ID");
  for (size_t i = 0; i < rows.size(); ++i) {
    q->GetParam("ID")->SetAsInteger(static_cast<int>(i));
    q->GetParam("N")->SetValue(rows[i].n);
    q->Exec();
    q->Close();
  }
  q->SetSQL("select ID, N, S from T order by ID");
  q->Exec();
  for (size_t i = 0; i < rows.size(); ++i, q->Next()) {
    ASSERT_FALSE(q->GetEof());
    auto text = [&](const char* f) {
      TNVField* field = q->GetField(f);
      return field->GetIsNull() ? std::string("<null>") : field->GetAsString();
    };
    EXPECT_EQ(text("N") + "|" + text("S"), rows[i].expected) << "row " << i;
  }
  EXPECT_TRUE(q->GetEof());
}

TEST_F(FbProviderTest, GenIdGivesTheGeneratorValueAfterTheIncrement) {
  Open();
  Ddl("create generator GEN_T");
  // A new generator starts at 0, so a step of 1 gives 1 and a step of 10 then gives 11. A step of
  // 0 reads the value without changing it, and the name may be in either case.
  EXPECT_EQ(db_->Gen_Id("GEN_T", 1), 1);
  EXPECT_EQ(db_->Gen_Id("GEN_T", 10), 11);
  EXPECT_EQ(db_->Gen_Id("gen_t", 0), 11);
  // Text that is no plain generator name raises an Exception, whereas a well-formed name the
  // database does not know brings the engine's own EFbError.
  EXPECT_THROW(db_->Gen_Id("GEN_T); delete from T; --", 1), Exception);
  EXPECT_THROW(db_->Gen_Id("NO_SUCH_GEN", 1), EFbError);
  // Without a running transaction of the database it uses one of its own.
  tr_->Commit();
  EXPECT_EQ(db_->Gen_Id("GEN_T", 1), 12);
  // The step does not fit in 32 bits, so step and result must both travel as 64-bit integers: 12 +
  // 5000000000.
  EXPECT_EQ(db_->Gen_Id("GEN_T", 5000000000), 5000000012);
}

TEST_F(FbProviderTest, MovingARunningTransactionToAnotherDatabaseRollsItBack) {
  Open();
  Ddl("create table T (ID integer)");
  ExecSQL(db_, tr_, "insert into T (ID) values (1)");
  TNvFbDatabase* other = Connect(NewDatabaseFile("other.fdb"));
  // The inserted row is still uncommitted here. The move has to come before db_ is deleted, so
  // that the transaction already belongs to the other database by then.
  tr_->SetDatabase(other);
  EXPECT_FALSE(tr_->GetActive());
  delete db_;  // the transaction no longer refers to it
  db_ = Connect(path_);
  tr_->SetDatabase(db_);
  tr_->StartTransaction();
  // Read through a new connection: 0 shows the insert was rolled back, where a commit during the
  // move would give 1.
  EXPECT_EQ(Scalar("select count(*) from T"), Variant(int32_t{0}));
  delete other;
  delete tr_;
  tr_ = nullptr;
}

TEST_F(FbProviderTest, Windows1252BytesTravelUnchanged) {
  const std::string text = "x\xB2y\xA7z\xE9\x80";
  // Database and connection get the same character set in each pass, so no conversion between sets
  // is called for and the bytes must come back as they went in.
  for (const char* charset : {"NONE", "WIN1252"}) {
    SCOPED_TRACE(charset);
    SetUp();
    Open(1, charset, charset);
    Ddl("create table T (S varchar(20), C char(8), M blob sub_type 1)");
    // A single parameter feeds a varchar, a char and a blob column, so the bytes are checked on
    // three storage paths.
    TNvFbQuery* q = NewQuery(db_, tr_, "insert into T (S, C, M) values (:S, :S, :S)");
    q->GetParam("S")->SetAsString(text);
    q->Exec();
    q->Close();
    // A literal with the bytes in it finds the row too.
    q->SetSQL("select S, C, M from T where S = " + SQLFormatValue(Variant(text), ftString));
    q->Exec();
    ASSERT_FALSE(q->GetEof());
    EXPECT_EQ(q->GetField("S")->GetAsString(), text);
    // The text has 7 bytes, so char(8) adds one blank.
    EXPECT_EQ(q->GetField("C")->GetAsString(), text + " ");
    EXPECT_EQ(q->GetField("M")->GetAsString(), text);
    TearDown();
  }
}

TEST_F(FbProviderTest, PreparedStatementsAreReusedByFinalText) {
  Open();
  Ddl("create table T (ID integer)");
  // Later counts are taken relative to this one, because creating the table may already have
  // prepared statements.
  uint64_t before = db_->PrepareCount();
  TNvFbQuery* q = NewQuery(db_, tr_, "select count(*) from %TBL where ID = :ID");
  for (int i = 0; i < 20; ++i) {
    q->GetMacro("TBL")->SetValue("T");
    q->GetParam("ID")->SetAsInteger(i);
    q->Exec();
    EXPECT_EQ(q->GetFieldByIndex(0)->GetAsInteger(), 0);
    q->Close();
  }
  // The macro and the parameter are set anew in each of the 20 rounds, but the text after macro
  // replacement is the same, so one prepare serves them all.
  EXPECT_EQ(db_->PrepareCount() - before, 1u);
  // Two queries with one text open at the same time use two statements.
  TNvFbQuery* a = NewQuery(db_, tr_, "select ID from T");
  TNvFbQuery* b = NewQuery(db_, tr_, "select ID from T");
  a->Exec();
  b->Exec();
  EXPECT_TRUE(a->GetActive());
  EXPECT_TRUE(b->GetActive());
  // One prepare from the loop plus one each for a and b: a statement with an open result cannot be
  // lent to a second query.
  EXPECT_EQ(db_->PrepareCount() - before, 3u);
  a->Close();
  b->Close();
  // The cache is bounded.
  db_->SetStatementCacheSize(4);
  // Ten different texts against a limit of four force older statements out of the cache.
  for (int i = 0; i < 10; ++i) {
    q->SetSQL("select " + std::to_string(i) + " from rdb$database");
    q->Exec();
    q->Close();
  }
  q->UnPrepare();
  EXPECT_LE(db_->CachedStatementCount(), 4u);
}

TEST_F(FbProviderTest, CachedStatementsDoNotBlockDdlOnTheirObjects) {
  Open();
  Ddl("create table T (ID integer)");
  Ddl("create table U (ID integer)");
  TNvFbQuery* q = NewQuery(db_, tr_, "select ID from T");
  q->Exec();
  q->UnPrepare();
  q->SetSQL("select ID from U");
  q->Exec();
  q->UnPrepare();
  // Checks the precondition of the test: both selects are still cached after UnPrepare. Without
  // that, the drops below would prove nothing.
  ASSERT_GE(db_->CachedStatementCount(), 2u);
  // Through a query and through immediate execution.
  q->SetSQL("drop table T");
  q->Exec();
  // Firebird does the actual drop at commit and refuses it while a prepared statement still uses
  // the table, so the commit is the step that would fail.
  EXPECT_NO_THROW(tr_->Commit());
  tr_->StartTransaction();
  ExecSQL(db_, tr_, "drop table U");
  EXPECT_NO_THROW(tr_->Commit());
}

TEST_F(FbProviderTest, ImmediateExecutionRunsPsqlUnchanged) {
  Open();
  Ddl("create table T (ID integer)");
  // ":new.ID" and "%" would be a parameter and a macro for a query.
  RunScript(
      db_,
      {"create procedure P (A integer) returns (B integer) as begin B = :A * 2; suspend; end", "\xA7",
       "create trigger T_BI for T before insert as begin if (new.ID is null) then new.ID = char_length('%TBL') + 96; "
       "end",
       "\xA7"},
      "\xA7");
  tr_->Commit();  // a snapshot started before the script does not see what it created
  tr_->StartTransaction();
  TNvFbQuery* q = NewQuery(db_, tr_, "select B from P(:A)");
  q->GetParam("A")->SetAsInteger(21);
  q->Exec();
  EXPECT_EQ(q->GetField("B")->GetAsInteger(), 42);
  q->Close();
  // EXECUTE PROCEDURE gives one row of output.
  q->SetSQL("execute procedure P 5");
  q->Exec();
  ASSERT_FALSE(q->GetEof());
  EXPECT_EQ(q->GetField("B")->GetAsInteger(), 10);
  q->Next();
  EXPECT_TRUE(q->GetEof());
  q->Close();
  ExecSQL(db_, tr_, "insert into T (ID) values (null)");
  EXPECT_EQ(Scalar("select ID from T"), Variant(int32_t{100}));
}

TEST_F(FbProviderTest, UdfFunctionsWorkThroughThePrivateRoot) {
  Open();
  Ddl("declare external function STRLEN cstring(32767) returns integer by value entry_point 'IB_UDF_strlen' "
      "module_name 'ib_udf'");
  // The declaration only records where the function lives; the library is loaded when it is
  // called, so this select is what shows that ib_udf can be found.
  EXPECT_EQ(Scalar("select STRLEN('abcd') from rdb$database"), Variant(int32_t{4}));
}

TEST_F(FbProviderTest, DestroyingTransactionOrDatabaseNeverCommits) {
  Open();
  Ddl("create table T (ID integer)");
  TNvFbQuery* q = NewQuery(db_, tr_, "insert into T (ID) values (1)");
  q->Exec();
  TNvFbQuery* open = NewQuery(db_, tr_, "select ID from T");
  open->Exec();  // an open result when everything goes
  delete tr_;
  tr_ = nullptr;
  // Destroying the transaction must close the result that was open in it, after which its fields
  // read as null.
  EXPECT_FALSE(open->GetActive());
  EXPECT_TRUE(open->GetField("ID")->GetIsNull());
  TNvFbTransaction* t2 = StartTransaction(db_);
  // The transaction q was created with is gone, so it needs a new one before it can run again.
  q->SetTransaction(t2);
  q->Exec();  // another uncommitted row, then the database goes with t2 open
  delete db_;
  db_ = nullptr;
  EXPECT_FALSE(t2->GetActive());
  // The queries and the transaction outlive their database here, and their destructors must cope
  // with that.
  EXPECT_NO_THROW(delete q);
  EXPECT_NO_THROW(delete open);
  EXPECT_NO_THROW(delete t2);

  db_ = Connect(path_);
  tr_ = StartTransaction(db_);
  // Two rows were inserted, one lost with its transaction and one with the database; either being
  // committed would make this count nonzero.
  EXPECT_EQ(Scalar("select count(*) from T"), Variant(int32_t{0}));
}

TEST_F(FbProviderTest, SnapshotIsolationHidesLaterCommits) {
  Open();
  Ddl("create table T (ID integer)");
  TNvFbDatabase* other = Connect(path_);
  TNvFbTransaction* otr = StartTransaction(other);
  EXPECT_EQ(Scalar("select count(*) from T"), Variant(int32_t{0}));
  other->ExecuteImmediate(otr, "insert into T (ID) values (1)");
  otr->Commit();
  // The other connection has committed its row, but tr_ still reads the snapshot taken at its
  // start. Only after the commit and restart below does the count become 1.
  EXPECT_EQ(Scalar("select count(*) from T"), Variant(int32_t{0}));
  tr_->Commit();
  tr_->StartTransaction();
  EXPECT_EQ(Scalar("select count(*) from T"), Variant(int32_t{1}));
}

TEST_F(FbProviderTest, UsageErrorsAndConnectionFailures) {
  Open();
  // Built without a transaction; the same query object works once it is given one, so the failed
  // Exec must leave it usable.
  TNvFbQuery* q = NewQuery(db_, nullptr, "select 1 from rdb$database");
  EXPECT_THROW(q->Exec(), Exception);  // no transaction
  q->SetTransaction(tr_);
  q->Exec();
  EXPECT_EQ(q->GetFieldByIndex(0)->GetAsInteger(), 1);
  // A '?' the text does not name cannot be bound.
  q->Close();
  q->SetSQL("select 1 from rdb$database where 1 = ?");
  EXPECT_THROW(q->Exec(), Exception);

  TNvFbDatabase* bad = static_cast<TNvFbDatabase*>(Provider()->NewDatabase(&Owner()));
  bad->SetDBName(Dir() + "/missing.fdb");
  // Set only so that the check below has something to look for: the error message must name the
  // database file but never contain the password.
  bad->SetPassword("s3cret-pw");
  try {
    bad->SetConnected(true);
    FAIL() << "opened a missing database";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.fdb"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("s3cret-pw"), std::string::npos);
  }
  // A failed attempt must leave the object reporting itself as disconnected.
  EXPECT_FALSE(bad->GetConnected());
}

// ---- what a transaction or connection leaves behind when it ends ----

TEST_F(FbProviderTest, APreparedTransactionStaysInLimboWhateverEndsItsHolder) {
  Open();
  Ddl("create table T (ID integer)");
  enum class End { SetInactive, DestroyTransaction, Disconnect, Sever };
  int id = 0;
  for (End end : {End::SetInactive, End::DestroyTransaction, End::Disconnect, End::Sever}) {
    SCOPED_TRACE(static_cast<int>(end));
    ++id;
    TNvFbTransaction* tr = StartTransaction(db_);
    TNvFbQuery* q = NewQuery(db_, tr, "insert into T (ID) values (:ID)");
    q->GetParam("ID")->SetAsInteger(id);
    q->Exec();
    TNvFbQuery* current = NewQuery(db_, tr, "select current_transaction from rdb$database");
    current->Exec();
    const int64_t txId = current->GetFieldByIndex(0)->GetValue().AsInt64();
    tr->PrepareCommit("limbo test");
    EXPECT_TRUE(tr->GetPrepared());
    EXPECT_FALSE(current->GetActive());  // preparing closed the open result
    switch (end) {
      case End::SetInactive: tr->SetActive(false); break;
      case End::DestroyTransaction:
        delete tr;
        tr = nullptr;
        break;
      case End::Disconnect: db_->SetConnected(false); break;
      case End::Sever: db_->Sever(); break;
    }
    if (tr) {
      EXPECT_FALSE(tr->GetActive());
    }
    delete q;
    delete current;
    delete tr;
    if (!db_->GetConnected()) {
      db_->SetConnected(true);
      tr_->StartTransaction();
    }
    TNvFbDatabase* other = Connect(path_);
    EXPECT_EQ(other->GetTransactionState(txId), tsLimbo);
    other->SettleLimbo(txId, true);
    EXPECT_EQ(other->GetTransactionState(txId), tsCommitted);
    delete other;
    tr_->Commit();
    tr_->StartTransaction();
    EXPECT_EQ(Scalar("select count(*) from T where ID = " + std::to_string(id)), Variant(int32_t{1}));
  }
}

TEST_F(FbProviderTest, EndingATransactionClosesTheResultsOfItsQueries) {
  Open();
  Ddl("create table T (ID integer)");
  Ddl("create procedure P returns (R integer) as begin R = 7; end");
  ExecSQL(db_, tr_, "insert into T (ID) values (1)");
  tr_->Commit();
  tr_->StartTransaction();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    TNvFbQuery* select = NewQuery(db_, tr_, "select ID from T");
    TNvFbQuery* proc = NewQuery(db_, tr_, "execute procedure P");
    select->Exec();
    proc->Exec();
    ASSERT_TRUE(select->GetActive());
    ASSERT_TRUE(proc->GetActive());
    EXPECT_EQ(proc->GetField("R")->GetAsInteger(), 7);
    if (commit) tr_->Commit();
    else tr_->Rollback();
    for (TNvFbQuery* q : {select, proc}) {
      EXPECT_FALSE(q->GetActive());
      EXPECT_TRUE(q->GetEof());
      EXPECT_TRUE(q->GetFieldByIndex(0)->GetIsNull());
      q->Next();  // nothing left to fetch
      EXPECT_TRUE(q->GetEof());
    }
    // Their statements stay with them for the next transaction.
    const uint64_t prepares = db_->PrepareCount();
    tr_->StartTransaction();
    select->Exec();
    EXPECT_EQ(select->GetFieldByIndex(0)->GetAsInteger(), 1);
    proc->Exec();
    EXPECT_EQ(proc->GetField("R")->GetAsInteger(), 7);
    EXPECT_EQ(db_->PrepareCount(), prepares);
    delete select;
    delete proc;
  }
}

TEST_F(FbProviderTest, AReconnectStartsWithNoStatementAndQueriesPrepareAnew) {
  Open();
  Ddl("create table T (ID integer)");
  Ddl("create table U (ID integer)");
  ExecSQL(db_, tr_, "insert into T (ID) values (5)");
  tr_->Commit();
  tr_->StartTransaction();
  for (bool sever : {false, true}) {
    SCOPED_TRACE(sever);
    TNvFbQuery* open = NewQuery(db_, tr_, "select ID from T");
    TNvFbQuery* idle = NewQuery(db_, tr_, "select count(*) from U");
    open->Exec();
    idle->Exec();
    idle->Close();
    ASSERT_TRUE(open->GetActive());
    if (sever) db_->Sever();
    else db_->SetConnected(false);
    EXPECT_FALSE(db_->GetConnected());
    EXPECT_FALSE(tr_->GetActive());
    EXPECT_FALSE(open->GetActive());
    EXPECT_TRUE(open->GetField("ID")->GetIsNull());
    EXPECT_EQ(db_->CachedStatementCount(), 0u);
    open->Exec();  // reported as a lost connection, not raised
    EXPECT_FALSE(open->GetActive());

    db_->SetConnected(true);
    EXPECT_EQ(db_->PrepareCount(), 0u);
    tr_->StartTransaction();
    open->Exec();
    EXPECT_EQ(open->GetField("ID")->GetAsInteger(), 5);
    idle->Exec();
    EXPECT_EQ(idle->GetFieldByIndex(0)->GetAsInteger(), 0);
    EXPECT_EQ(db_->PrepareCount(), 2u);  // both prepared on the new connection
    delete open;
    delete idle;
    EXPECT_EQ(db_->CachedStatementCount(), 2u);
  }
}

}  // namespace
}  // namespace replidex::testing
