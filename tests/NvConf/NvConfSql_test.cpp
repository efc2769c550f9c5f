#include <replidex/NvConf/NvConfSql.h>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <replidex/Platform/Exceptions.h>

namespace replidex::confsql {
namespace {

// One byte, not a UTF-8 character. Generated SQL puts it on both sides of a quote, and
// RPL$QUOTE_STR looks for that three-byte group, so a second byte here would break each comparison
// built from it.
const std::string S2 = "\xB2";

// Ends every line with a newline, the last one included. Searches can therefore span two adjacent
// lines, and expected texts built from a one-line statement must end in "\n".
std::string Join(const TNvStatement& st) {
  std::string out;
  for (const auto& l : st) out += l + "\n";
  return out;
}

// Compares whole lines, indentation included, unlike the substring searches done on Join output.
bool Contains(const TNvStatement& st, const std::string& line) {
  for (const auto& l : st)
    if (l == line) return true;
  return false;
}

TEST(NvConfSql, NamesAndHelpers) {
  EXPECT_EQ(BaseNameFor("CUSTOMERS"), "RPL$CUSTOMERS");
  // The prefix takes 4 characters and 25 of the 30 remain, which gives 29. That leaves room for
  // the trigger suffixes _I, _U and _D within the 31 characters the database allows for a name.
  const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 characters
  EXPECT_EQ(BaseNameFor(longName), "RPL$ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(BaseNameFor(longName).size(), 29u);
  // Already 31 characters long, so adding GEN_ forces a cut: 4 characters of prefix plus the first
  // 27 of the base name make 31 again.
  const std::string base31 = "RPL$ABCDEFGHIJKLMNOPQRSTUVWXYZ0";
  EXPECT_EQ(WrapperGeneratorName(base31), "GEN_RPL$ABCDEFGHIJKLMNOPQRSTUVW");
  EXPECT_EQ(WrapperGeneratorName(base31).size(), 31u);
  EXPECT_EQ(SQLString("O'Hara"), "'O''Hara'");
  // The name is trimmed, and the result is a quoted SQL text rather than a call. Evaluating it in
  // a trigger yields the words GEN_ID(GEN_T, 10) and does not advance the generator.
  EXPECT_EQ(GetGenerator("  GEN_T ", 10), "'GEN_ID(GEN_T, 10)'");
  // The conversion is a plain, case-sensitive text replacement of "new.": upper-case NEW. stays as
  // it is, and the match inside "renew.x" is replaced too.
  EXPECT_EQ(ConvertToOldGen("new.CUST_ID || NEW.CUST_ID || null || renew.x"),
            "old.CUST_ID || NEW.CUST_ID || null || reold.x");
}

TEST(NvConfSql, DataTypesAndQuoting) {
  struct Case {
    int code, length;
    const char* text;
  } cases[] = {{7, 2, "INTEGER"},     {8, 4, "INTEGER"},
               {9, 8, "INTEGER"},     {10, 4, "FLOAT"},
               {12, 4, "DATE"},       {13, 4, "TIME"},
               {14, 12, "CHAR(12)"},  {27, 8, "DOUBLE PRECISION"},
               {35, 8, "TIMESTAMP"},  {37, 40, "VARCHAR(40)"},
               {40, 7, "VARCHAR(7)"}, {16, 8, ""},
               {261, 8, ""},          {23, 1, ""}};
  for (const auto& c : cases) EXPECT_EQ(GetDataType(c.code, c.length), c.text) << c.code;

  EXPECT_EQ(QuoteSQLData("abc", "VARCHAR(20)", false), "'abc'");
  EXPECT_EQ(QuoteSQLData("abc", "varchar(20)", false), "abc");
  EXPECT_EQ(QuoteSQLData("12", "INTEGER", true), "12");
  EXPECT_EQ(QuoteSQLData(":X", "DATE", true), "'" + S2 + "''" + S2 + "' || :X || '" + S2 + "''" + S2 + "'");
  EXPECT_EQ(QuoteSQLData("x", "DATETIME", false), "x");  // not exactly DATE
}

TEST(NvConfSql, SchemaDialectsAndGrants) {
  // The second field asks for grants on functions and generators. The dialect changes the string
  // quotes in the function declarations: dialect 1 uses double quotes, while dialect 3 reserves
  // those for identifiers and needs single ones.
  TNvSchemaOptions d1{1, false}, d3{3, true};
  auto s1 = SchemaObjectStatements(TNvSchemaObject::Strlen, d1);
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0].back(), "ENTRY_POINT \"IB_UDF_strlen\"  MODULE_NAME \"ib_udf\"");
  auto s3 = SchemaObjectStatements(TNvSchemaObject::Substr, d3);
  ASSERT_EQ(s3.size(), 2u);
  EXPECT_EQ(s3[0].back(), "ENTRY_POINT 'IB_UDF_substr'  MODULE_NAME 'ib_udf'");
  EXPECT_EQ(s3[1], TNvStatement{"GRANT EXECUTE ON FUNCTION SUBSTR TO PUBLIC"});

  auto g = SchemaObjectStatements(TNvSchemaObject::GenConflicts, d3);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], TNvStatement{"CREATE GENERATOR GEN_RPL$CONFLICTS"});
  EXPECT_EQ(g[1], TNvStatement{"GRANT USAGE ON GENERATOR GEN_RPL$CONFLICTS TO PUBLIC"});
  // Without object grants just the CREATE GENERATOR statement is left.
  EXPECT_EQ(SchemaObjectStatements(TNvSchemaObject::GenLog, d1).size(), 1u);

  // Tables and procedures always carry their grant, whatever the server.
  struct Case {
    TNvSchemaObject obj;
    // Expected number of lines in the first statement, the CREATE itself; index and grant
    // statements are checked separately.
    size_t lines;
    const char* grant;
  } cases[] = {{TNvSchemaObject::TableLog, 27, "GRANT ALL ON RPL$LOG TO PUBLIC"},
               {TNvSchemaObject::TableConflicts, 14, "GRANT ALL ON RPL$CONFLICTS TO PUBLIC"},
               {TNvSchemaObject::TableUsers, 5, "GRANT ALL ON RPL$USERS TO PUBLIC"},
               {TNvSchemaObject::ProcGenerateLog, 36, "GRANT EXECUTE ON PROCEDURE RPL$GENERATE_LOG TO PUBLIC"},
               {TNvSchemaObject::ProcQuoteStr, 33, "GRANT EXECUTE ON PROCEDURE RPL$QUOTE_STR TO PUBLIC"}};
  for (const auto& c : cases)
    for (const auto& opt : {d1, d3}) {
      auto st = SchemaObjectStatements(c.obj, opt);
      // The log table also gets the indexes its deletes and loads go through.
      const bool indexed = c.obj == TNvSchemaObject::TableLog;
      // Four for the log table: the table, its two indexes, then the grant. The grant is last for
      // every object in the list, hence the use of back() below.
      ASSERT_EQ(st.size(), indexed ? 4u : 2u);
      EXPECT_EQ(st[0].size(), c.lines) << SchemaObjectName(c.obj);
      if (indexed) {
        EXPECT_EQ(st[1], TNvStatement{"CREATE INDEX RPL$LOG_LOGIN_KEY ON RPL$LOG (LOGIN, TABLE_NAME, PK1_VALUE)"});
        EXPECT_EQ(st[2], TNvStatement{"CREATE INDEX RPL$LOG_LOGIN_REF ON RPL$LOG (LOGIN, TABLE_NAME, REF_VALUE)"});
      }
      EXPECT_EQ(st.back(), TNvStatement{c.grant});
    }
  // The marker characters are single Windows-1252 bytes.
  auto q = SchemaObjectStatements(TNvSchemaObject::ProcQuoteStr, d1)[0];
  // These positions count lines within the procedure text, so a line inserted earlier moves them,
  // as it does the line numbers in the built-in function test.
  EXPECT_EQ(q[15], "      if (c = '\xB2') then begin");
  EXPECT_EQ(q[17], "        if (c2 = '\xB2''\xB2') then");
}

TEST(NvConfSql, BuiltInStringFunctionsChangeTheirCallsSpellTheMarkerInAsciiAndDeclareNothing) {
  for (int dialect : {1, 3}) {
    const TNvSchemaOptions udf{dialect, true};
    const TNvSchemaOptions builtIn{dialect, true, TNvStringFunctions::BuiltIn};
    for (auto obj : {TNvSchemaObject::Strlen, TNvSchemaObject::Substr}) {
      EXPECT_TRUE(SchemaObjectNeeded(obj, udf));
      EXPECT_FALSE(SchemaObjectNeeded(obj, builtIn));
      EXPECT_TRUE(SchemaObjectStatements(obj, builtIn).empty());
    }
    for (int i = static_cast<int>(TNvSchemaObject::GenLog); i < kSchemaObjectCount; ++i) {
      const auto obj = static_cast<TNvSchemaObject>(i);
      EXPECT_TRUE(SchemaObjectNeeded(obj, builtIn));
      if (obj != TNvSchemaObject::ProcQuoteStr) {
        EXPECT_EQ(SchemaObjectStatements(obj, builtIn), SchemaObjectStatements(obj, udf)) << SchemaObjectName(obj);
      }
    }
    // The built-in form is the UDF form with the engine's functions and the
    // marker in variables set from ASCII literals of the database's
    // character set, its Windows-1252 bytes or their UTF-8.
    const auto a = SchemaObjectStatements(TNvSchemaObject::ProcQuoteStr, udf);
    for (const auto& [charset, sup, marker] :
         {std::tuple<const char*, const char*, const char*>{"", "_NONE x'B2'", "_NONE x'B227B2'"},
          {"WIN1252", "_NONE x'B2'", "_NONE x'B227B2'"},
          {"UTF8", "_UTF8 x'C2B2'", "_UTF8 x'C2B227C2B2'"}}) {
      TNvSchemaOptions options = builtIn;
      options.databaseCharset = charset;
      const auto b = SchemaObjectStatements(TNvSchemaObject::ProcQuoteStr, options);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(a[1], b[1]);
      TNvStatement expected = a[0];
      expected[11] = "    nStringLength = char_length(cStr);";
      expected[14] = "      c = substring(cStr from i for 1);";
      expected[15] = "      if (c = m) then begin";
      expected[16] = "        c2 = substring(cStr from i for 3);";
      expected[17] = "        if (c2 = mq) then";
      expected.insert(expected.begin() + 6, {"  m = " + std::string(sup) + ";", "  mq = " + std::string(marker) + ";"});
      expected.insert(expected.begin() + 5, {"declare variable m varchar(1);", "declare variable mq varchar(3);"});
      EXPECT_EQ(b[0], expected) << charset;
      for (const std::string& line : b[0])
        for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << line;
    }
  }
}

// Smallest useful trigger source: one key column in the first of three slots, no generators and no
// reference column. Tests copy it and change single fields, so a change here alters the expected
// whole-statement texts as well.
TNvTriggerSource SampleTable() {
  TNvTriggerSource s;
  s.tableName = "T";
  s.baseName = "RPL$T";
  s.pkName = {"ID", "", ""};
  s.priority = 5;
  return s;
}

TEST(NvConfSql, TriggerCallArguments) {
  auto st = TriggerStatements(SampleTable());
  // The added RPL$LOCAL column comes first because the insert, update and delete triggers that
  // follow it read that column.
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0], TNvStatement{"alter table T add RPL$LOCAL char(1) default 'N'"});
  EXPECT_EQ(st[1][0], "create trigger RPL$T_I for T AFTER INSERT position 32767");
  // The last line of a trigger is "end", so size() - 2 is the log call. Unused key slots still
  // pass null for name and value plus their generator variable, which keeps the argument count at
  // 20 with the priority in place 19.
  EXPECT_EQ(st[1][st[1].size() - 2],
            "  execute procedure RPL$generate_log ('T', 'ID', new.ID, :pk1gen, null, null, :pk2gen, null, null, "
            ":pk3gen, null, :Gen1Value, null, :Gen2Value, null, :Gen3Value, null, null, 5, null);");
  EXPECT_EQ(st[2][0], "create trigger RPL$T_U for T AFTER UPDATE position 32767");
  EXPECT_EQ(st[3][0], "create trigger RPL$T_D for T AFTER DELETE position 32767");
  // Update: old row first, then new row.
  const auto& upd = st[2];
  // An update logs twice, so its old-row call sits one line further from the end than the new-row
  // call.
  EXPECT_NE(upd[upd.size() - 3].find("old.ID, :Oldpk1gen"), std::string::npos);
  EXPECT_NE(upd[upd.size() - 2].find("new.ID, :pk1gen"), std::string::npos);
  EXPECT_TRUE(Contains(st[1], "  if (new.RPL$LOCAL = 'Y') then"));
  EXPECT_TRUE(Contains(st[2], "  if (new.RPL$LOCAL = 'Y') then"));
  // A delete has no new row, so the flag is read from the old one.
  EXPECT_TRUE(Contains(st[3], "  if (old.RPL$LOCAL = 'Y') then"));

  auto noPri = SampleTable();
  // A priority of -1 and an absent priority both become null in the call; with 5 the searched run
  // of nulls would be broken by the number.
  noPri.priority = -1;
  EXPECT_NE(TriggerStatements(noPri)[1][TriggerStatements(noPri)[1].size() - 2].find("null, null, null);"),
            std::string::npos);
  noPri.priority.reset();
  EXPECT_NE(Join(TriggerStatements(noPri)[3]).find(", null, null, null);"), std::string::npos);
}

// Whole statements, line by line: the update trigger of a table without
// reference column (every piece and the else branch), the delete trigger
// of one with a reference column, and the wrapper of ADD_ORDER.
const TNvStatement kUpdateGuarded = {
    "create trigger RPL$T_U for T AFTER UPDATE position 32767",
    "AS",
    "declare variable pk1gen varchar(200);",
    "declare variable pk2gen varchar(200);",
    "declare variable pk3gen varchar(200);",
    "declare variable gen1Value varchar(200);",
    "declare variable gen2Value varchar(200);",
    "declare variable gen3Value varchar(200);",
    "declare variable gen1oldValue varchar(200);",
    "declare variable gen2oldValue varchar(200);",
    "declare variable gen3oldValue varchar(200);",
    "declare variable oldpk1gen varchar(200);",
    "declare variable oldpk2gen varchar(200);",
    "declare variable oldpk3gen varchar(200);",
    "declare variable QuotedValue varchar(200);",
    "begin",
    "  if (new.RPL$LOCAL = 'Y') then",
    "  begin",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    pk1gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    pk2gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    pk3gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen1Value = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen2Value = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen3Value = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    oldpk1gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    oldpk2gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    oldpk3gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen1OldValue = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen2OldValue = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen3OldValue = :QuotedValue;",
    "  end else begin",
    "    pk1gen = null;",
    "    pk2gen = null;",
    "    pk3gen = null;",
    "    Gen1Value = null;",
    "    Gen2Value = null;",
    "    Gen3Value = null;",
    "    Gen1OldValue = null;",
    "    Gen2OldValue = null;",
    "    Gen3OldValue = null;",
    "    oldpk1gen = null;",
    "    oldpk2gen = null;",
    "    oldpk3gen = null;",
    "  end",
    "  execute procedure RPL$generate_log ('T', 'ID', old.ID, :Oldpk1gen, null, null, :Oldpk2gen, null, null, :Oldpk3gen, null, :gen1OldValue, null, :Gen2OldValue, null, :Gen3OldValue, null, null, 5, null);",
    "  execute procedure RPL$generate_log ('T', 'ID', new.ID, :pk1gen, null, null, :pk2gen, null, null, :pk3gen, null, :Gen1Value, null, :Gen2Value, null, :Gen3Value, null, null, 5, null);",
    "end",
};

// A reference column removes the RPL$LOCAL test together with its else branch, so the assignments
// run unconditionally, though they keep their deeper indentation. A delete declares and fills just
// the old-row variables. The column name and its old value take the two arguments before the
// priority.
const TNvStatement kDeleteWithReference = {
    "create trigger RPL$T_D for T AFTER DELETE position 32767",
    "AS",
    "declare variable gen1oldValue varchar(200);",
    "declare variable gen2oldValue varchar(200);",
    "declare variable gen3oldValue varchar(200);",
    "declare variable oldpk1gen varchar(200);",
    "declare variable oldpk2gen varchar(200);",
    "declare variable oldpk3gen varchar(200);",
    "declare variable QuotedValue varchar(200);",
    "begin",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    oldpk1gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    oldpk2gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    oldpk3gen = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen1OldValue = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen2OldValue = :QuotedValue;",
    "    select quoted_str from RPL$quote_str(null) into :QuotedValue;",
    "    Gen3OldValue = :QuotedValue;",
    "  execute procedure RPL$generate_log ('T', 'ID', old.ID, :Oldpk1gen, null, null, :Oldpk2gen, null, null, :Oldpk3gen, null, :gen1OldValue, null, :Gen2OldValue, null, :Gen3OldValue, 'REF', old.REF, 5, null);",
    "end",
};

const TNvStatement kAddOrderWrapper = {
    "CREATE PROCEDURE RPL$ADD_ORDER(ORDER_ID INTEGER, NOTE VARCHAR(40))",
    "AS",
    "DECLARE VARIABLE PK1_VALUE INTEGER;",
    "DECLARE VARIABLE EXEC_PROC_STATEMENT VARCHAR(500);",
    "DECLARE VARIABLE EXEC_PROC_STATEMENT_QUOTED varchar(500);",
    "BEGIN",
    "  PK1_VALUE = GEN_ID(GEN_RPL$ADD_ORDER, 1);",
    "  EXEC_PROC_STATEMENT = 'EXECUTE PROCEDURE RPL$ADD_ORDER(' || coalesce('' || :ORDER_ID, 'null') || ', ' || "
    "coalesce('''' || replace(:NOTE, '''', '''''') || '''', 'null') || ')';",
    "  EXEC_PROC_STATEMENT_QUOTED = :EXEC_PROC_STATEMENT;",
    "  EXECUTE PROCEDURE ADD_ORDER(:ORDER_ID, :NOTE);",
    "  EXECUTE PROCEDURE RPL$GENERATE_LOG ('ADD_ORDER', null, :PK1_VALUE, null, null, null,",
    "  null, null, null, null, null, null, null, null, null, null, null, null, 3, :EXEC_PROC_STATEMENT_QUOTED);",
    "END",
};

TEST(NvConfSql, WholeStatementTexts) {
  auto guarded = TriggerStatements(SampleTable());
  ASSERT_EQ(guarded.size(), 4u);
  EXPECT_EQ(guarded[2], kUpdateGuarded);
  auto withRef = SampleTable();
  withRef.refField = "REF";
  auto ref = TriggerStatements(withRef);
  ASSERT_EQ(ref.size(), 4u);
  EXPECT_EQ(ref[3], kDeleteWithReference);
  auto wrapper = WrapperStatements("ADD_ORDER", "RPL$ADD_ORDER", 3, {{"ORDER_ID", 8, 4}, {"NOTE", 37, 40}}, {},
                                   {false});
  ASSERT_EQ(wrapper.size(), 2u);
  EXPECT_EQ(wrapper[1], kAddOrderWrapper);
}

TEST(NvConfSql, TriggerGeneratorsAndReference) {
  auto s = SampleTable();
  s.tableName = "O'T";  // the literal is quoted, the identifier left as is
  s.pkName = {"A", "B", "C"};
  // The value is itself an SQL text literal, so the trigger hands the words of the GEN_ID call to
  // RPL$QUOTE_STR and logs them instead of drawing a number.
  s.pkGen = {"'GEN_ID(GEN_T, 1)'", "", ""};
  s.genName = {"G1", "", ""};
  // Mixed case on purpose: in the old-row half of the update trigger the lower-case reference
  // turns into old. while the upper-case one stays, as ConvertToOldGen does.
  s.genValue = {"new.CUST_ID || NEW.CUST_ID", "", ""};
  s.refField = "REF";
  auto st = TriggerStatements(s);
  const std::string ins = Join(st[1]), upd = Join(st[2]), del = Join(st[3]);
  EXPECT_NE(ins.find("select quoted_str from RPL$quote_str('GEN_ID(GEN_T, 1)') into :QuotedValue;\n    pk1gen"),
            std::string::npos);
  EXPECT_NE(upd.find("RPL$quote_str(old.CUST_ID || NEW.CUST_ID) into :QuotedValue;\n    Gen1OldValue"),
            std::string::npos);
  // An empty generator slot is passed as null instead of being left out, so each logged variable
  // is still assigned.
  EXPECT_NE(del.find("RPL$quote_str(null) into :QuotedValue;\n    oldpk2gen"), std::string::npos);
  EXPECT_NE(ins.find("('O''T', 'A', new.A, :pk1gen, 'B', new.B, :pk2gen, 'C', new.C, :pk3gen, 'G1', :Gen1Value, "
                     "null, :Gen2Value, null, :Gen3Value, 'REF', new.REF, 5, null);"),
            std::string::npos);
  EXPECT_NE(del.find("'REF', old.REF, 5, null);"), std::string::npos);
  // The reference column leaves all three triggers without a guard or an else branch.
  for (const std::string& t : {ins, upd, del}) {
    EXPECT_EQ(t.find("RPL$LOCAL = 'Y'"), std::string::npos);
    EXPECT_EQ(t.find("end else begin"), std::string::npos);
  }
  EXPECT_EQ(st[1][0], "create trigger RPL$T_I for O'T AFTER INSERT position 32767");

  // Removal drops the column last, after the triggers, since the database refuses to drop a column
  // that a trigger still uses.
  auto rm = RemoveTriggerStatements("T", "RPL$T");
  ASSERT_EQ(rm.size(), 4u);
  EXPECT_EQ(rm[1], TNvStatement{"drop trigger RPL$T_U"});
  EXPECT_EQ(rm[3], TNvStatement{"alter table T drop RPL$LOCAL"});
}

TEST(NvConfSql, WrapperTexts) {
  std::vector<TNvProcParam> params{{"ORDER_ID", 8, 4}, {"NOTE", 37, 40}};
  auto st = WrapperStatements("ADD_ORDER", "RPL$ADD_ORDER", 3, params, {}, {false});
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], TNvStatement{"CREATE GENERATOR GEN_RPL$ADD_ORDER"});
  const auto& p = st[1];
  ASSERT_EQ(p.size(), 13u);
  EXPECT_EQ(p[0], "CREATE PROCEDURE RPL$ADD_ORDER(ORDER_ID INTEGER, NOTE VARCHAR(40))");
  EXPECT_EQ(p[6], "  PK1_VALUE = GEN_ID(GEN_RPL$ADD_ORDER, 1);");
  // Each argument quoted by the wrapper itself, NULL as null.
  EXPECT_EQ(
      p[7],
      "  EXEC_PROC_STATEMENT = 'EXECUTE PROCEDURE RPL$ADD_ORDER(' || coalesce('' || :ORDER_ID, 'null') || ', ' || "
      "coalesce('''' || replace(:NOTE, '''', '''''') || '''', 'null') || ')';");
  EXPECT_EQ(p[8], "  EXEC_PROC_STATEMENT_QUOTED = :EXEC_PROC_STATEMENT;");
  // Without REPLACE (servers before 2.1) the arguments go between markers
  // through RPL$QUOTE_STR, as they always did.
  TNvWrapperOptions marked;
  marked.selfQuoting = false;
  const auto m = WrapperStatements("ADD_ORDER", "RPL$ADD_ORDER", 3, params, {}, marked)[1];
  EXPECT_EQ(m[7], "  EXEC_PROC_STATEMENT = 'EXECUTE PROCEDURE RPL$ADD_ORDER(' || :ORDER_ID || ', ' || '" + S2 + "''" +
                      S2 + "' || :NOTE || '" + S2 + "''" + S2 + "' || ')';");
  EXPECT_EQ(m[8], "  SELECT QUOTED_STR FROM RPL$QUOTE_STR(:EXEC_PROC_STATEMENT) INTO :EXEC_PROC_STATEMENT_QUOTED;");
  // Dates and times go between quotes, other types as they are.
  EXPECT_EQ(QuoteArgument(":D", "TIMESTAMP"), "coalesce('''' || :D || '''', 'null')");
  EXPECT_EQ(QuoteArgument(":C", "CHAR(3)"), "coalesce('''' || replace(:C, '''', '''''') || '''', 'null')");
  EXPECT_EQ(QuoteArgument(":F", "DOUBLE PRECISION"), "coalesce('' || :F, 'null')");
  EXPECT_EQ(p[9], "  EXECUTE PROCEDURE ADD_ORDER(:ORDER_ID, :NOTE);");
  EXPECT_EQ(p[10], "  EXECUTE PROCEDURE RPL$GENERATE_LOG ('ADD_ORDER', null, :PK1_VALUE, null, null, null,");
  EXPECT_EQ(p[11], "  null, null, null, null, null, null, null, null, null, null, null, null, 3, "
                   ":EXEC_PROC_STATEMENT_QUOTED);");

  auto granted = WrapperStatements("ADD_ORDER", "RPL$ADD_ORDER_WITH_A_LONG_NAME_X", 3, params, {}, {true});
  ASSERT_EQ(granted.size(), 3u);
  EXPECT_EQ(granted[0], TNvStatement{"CREATE GENERATOR GEN_RPL$ADD_ORDER_WITH_A_LONG_N"});
  EXPECT_EQ(granted[1], TNvStatement{"GRANT USAGE ON GENERATOR GEN_RPL$ADD_ORDER_WITH_A_LONG_N TO PUBLIC"});
  EXPECT_EQ(granted[2][0].rfind("CREATE PROCEDURE RPL$ADD_ORDER_WITH_A_LONG_NAME_X(", 0), 0u);

  auto none = WrapperStatements("TICK", "RPL$TICK", 1, {}, {{"X", 8, 4}, {"S", 37, 5}}, {false});
  EXPECT_EQ(none[1][0], "CREATE PROCEDURE RPL$TICK RETURNS (X INTEGER, S VARCHAR(5))");
  EXPECT_EQ(none[1][7], "  EXEC_PROC_STATEMENT = 'EXECUTE PROCEDURE RPL$TICK';");
  EXPECT_EQ(none[1][9], "  EXECUTE PROCEDURE TICK RETURNING_VALUES :X, :S;");
  auto both = WrapperStatements("P", "RPL$P", 1, {{"A", 8, 4}}, {{"X", 27, 8}}, {false});
  EXPECT_EQ(both[1][0], "CREATE PROCEDURE RPL$P(A INTEGER) RETURNS (X DOUBLE PRECISION)");
  EXPECT_EQ(both[1][9], "  EXECUTE PROCEDURE P(:A) RETURNING_VALUES :X;");

  auto rm = RemoveWrapperStatements("RPL$ADD_ORDER_WITH_A_LONG_NAME_X");
  ASSERT_EQ(rm.size(), 2u);
  EXPECT_EQ(rm[0], TNvStatement{"DROP PROCEDURE RPL$ADD_ORDER_WITH_A_LONG_NAME_X"});
  EXPECT_EQ(rm[1], TNvStatement{"DROP GENERATOR GEN_RPL$ADD_ORDER_WITH_A_LONG_N"});
}

// The restricted form grants nothing to PUBLIC, and grants each trigger and
// wrapper what it logs through; the default form is unchanged.
TEST(NvConfSql, RestrictedGrantsGrantNothingToPublic) {
  auto texts = [](const TNvStatements& sts) {
    std::vector<std::string> out;
    for (const auto& st : sts) out.push_back(Join(st));
    return out;
  };
  auto anyPublic = [&](const TNvStatements& sts) {
    for (const auto& t : texts(sts))
      if (t.find("TO PUBLIC") != std::string::npos) return true;
    return false;
  };
  int restrictedCount = 0, defaultCount = 0;
  for (int i = 0; i < kSchemaObjectCount; ++i) {
    const auto object = static_cast<TNvSchemaObject>(i);
    const TNvStatements restricted = SchemaObjectStatements(object, {1, true, TNvStringFunctions::UDF, true});
    const TNvStatements plain = SchemaObjectStatements(object, {1, true, TNvStringFunctions::UDF, false});
    EXPECT_FALSE(anyPublic(restricted)) << SchemaObjectName(object);
    EXPECT_TRUE(anyPublic(plain)) << SchemaObjectName(object);
    restrictedCount += static_cast<int>(restricted.size());
    defaultCount += static_cast<int>(plain.size());
  }
  EXPECT_EQ(defaultCount, 20);
  EXPECT_EQ(restrictedCount, 16);
  const auto log = texts(
      SchemaObjectStatements(TNvSchemaObject::ProcGenerateLog, {1, true, TNvStringFunctions::UDF, true}));
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"GRANT INSERT ON RPL$LOG TO PROCEDURE RPL$GENERATE_LOG\n",
                                      "GRANT SELECT ON RPL$USERS TO PROCEDURE RPL$GENERATE_LOG\n",
                                      "GRANT USAGE ON GENERATOR GEN_RPL$LOG TO PROCEDURE RPL$GENERATE_LOG\n"}));

  TNvTriggerSource src;
  src.tableName = "T";
  src.baseName = "RPL$T";
  src.pkName = {"ID", "", ""};
  EXPECT_EQ(TriggerStatements(src).size(), 4u);
  const auto triggers = texts(TriggerStatements(src, true));
  ASSERT_EQ(triggers.size(), 10u);
  EXPECT_EQ(triggers[4], "GRANT EXECUTE ON PROCEDURE RPL$GENERATE_LOG TO TRIGGER RPL$T_I\n");
  EXPECT_EQ(triggers[9], "GRANT EXECUTE ON PROCEDURE RPL$QUOTE_STR TO TRIGGER RPL$T_D\n");

  TNvWrapperOptions options;
  options.objectGrants = true;
  options.restrictedGrants = true;
  const auto wrapper = texts(WrapperStatements("P", "RPL$P", 1, {{"ID", 8, 4}}, {}, options));
  EXPECT_FALSE(anyPublic(WrapperStatements("P", "RPL$P", 1, {{"ID", 8, 4}}, {}, options)));
  EXPECT_EQ(std::vector<std::string>(wrapper.begin() + 2, wrapper.end()),
            (std::vector<std::string>{"GRANT USAGE ON GENERATOR GEN_RPL$P TO PROCEDURE RPL$P\n",
                                      "GRANT EXECUTE ON PROCEDURE P TO PROCEDURE RPL$P\n",
                                      "GRANT EXECUTE ON PROCEDURE RPL$GENERATE_LOG TO PROCEDURE RPL$P\n"}));
  // The marked form calls RPL$QUOTE_STR, which is granted to it.
  options.selfQuoting = false;
  EXPECT_EQ(texts(WrapperStatements("P", "RPL$P", 1, {{"ID", 8, 4}}, {}, options)).back(),
            "GRANT EXECUTE ON PROCEDURE RPL$QUOTE_STR TO PROCEDURE RPL$P\n");

  EXPECT_EQ(texts(UserGrantStatements("HQ", true, false)),
            (std::vector<std::string>{"GRANT ALL ON RPL$LOG TO HQ\n", "GRANT ALL ON RPL$CONFLICTS TO HQ\n",
                                      "GRANT SELECT ON RPL$USERS TO HQ\n",
                                      "GRANT USAGE ON GENERATOR GEN_RPL$CONFLICTS TO HQ\n"}));
  EXPECT_EQ(texts(UserGrantStatements("HQ", false, true)),
            (std::vector<std::string>{"REVOKE ALL ON RPL$LOG FROM HQ\n", "REVOKE ALL ON RPL$CONFLICTS FROM HQ\n",
                                      "REVOKE SELECT ON RPL$USERS FROM HQ\n"}));
  for (const char* bad : {"", "HQ; drop table T", "PUBLIC WITH GRANT OPTION", "\"HQ\""})
    EXPECT_THROW(UserGrantStatements(bad, true, false), Exception) << bad;
}

// A wrapper declares each parameter as its procedure does, or refuses the
// procedure naming the parameter and its type.
TEST(NvConfSql, WrapperParametersAreDeclaredAsTheProcedureDeclaresThem) {
  auto param = [](int type, int length, int subType = 0, int scale = 0, int precision = 0, int chars = 0,
                  std::string cs = "") {
    TNvProcParam p("P1", type, length);
    p.subType = subType;
    p.scale = scale;
    p.precision = precision;
    p.charLength = chars;
    p.charSet = std::move(cs);
    return p;
  };
  struct Case {
    TNvProcParam p;
    const char* declared;
  } cases[] = {
      {param(7, 2), "SMALLINT"},
      {param(8, 4), "INTEGER"},
      {param(16, 8), "BIGINT"},
      {param(16, 8, 2, -2, 12), "DECIMAL(12, 2)"},
      {param(8, 4, 1, -2, 9), "NUMERIC(9, 2)"},
      {param(7, 2, 1, -1, 4), "NUMERIC(4, 1)"},
      {param(27, 8, 0, -2, 15), "NUMERIC(15, 2)"},  // a dialect 1 NUMERIC(15, 2)
      {param(27, 8), "DOUBLE PRECISION"},
      {param(10, 4), "FLOAT"},
      {param(12, 4), "DATE"},
      {param(13, 4), "TIME"},
      {param(35, 8), "TIMESTAMP"},
      {param(23, 1), "BOOLEAN"},
      {param(14, 5), "CHAR(5)"},
      {param(14, 20, 0, 0, 0, 5, "UTF8"), "CHAR(5) CHARACTER SET UTF8"},
      {param(37, 15, 0, 0, 0, 15, "ISO8859_1"), "VARCHAR(15) CHARACTER SET ISO8859_1"},
      {param(37, 40, 0, 0, 0, 40, "NONE"), "VARCHAR(40)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeclaredParamType("P", c.p), c.declared) << c.declared;

  struct Refusal {
    TNvProcParam p;
    const char* says;
  } refusals[] = {
      {param(261, 8, 1), "BLOB SUB_TYPE TEXT"},
      {param(261, 8, 0), "BLOB SUB_TYPE 0"},
      {param(9, 8), "QUAD"},
      {param(99, 8), "type of catalogue code 99"},
  };
  std::vector<TNvProcParam> typed{{"ID", 8, 4}};
  for (const auto& r : refusals) {
    std::vector<TNvProcParam> untyped{{"ID", 8, 4}, r.p};
    untyped[1].name = "BIG_VALUE";
    for (bool asOutput : {false, true}) {
      try {
        WrapperStatements("P", "RPL$P", 1, asOutput ? typed : untyped, asOutput ? untyped : typed, {true});
        ADD_FAILURE() << "no exception for " << r.says;
      } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("Parameter BIG_VALUE of procedure P is a " + std::string(r.says)), std::string::npos)
            << e.Message();
      }
    }
  }
}

// A selectable procedure with outputs gets a selectable wrapper: the call is
// logged, then every row goes to the caller.
TEST(NvConfSql, SelectableWrapperLogsTheCallThenPassesOnEveryRow) {
  TNvWrapperOptions options;
  options.selectable = true;
  auto st = WrapperStatements("ORG_CHART", "RPL$ORG_CHART", 7, {}, {{"HEAD_DEPT", 14, 25}, {"EMP_CNT", 8, 4}}, options);
  const TNvStatement& p = st[1];
  EXPECT_EQ(p[0], "CREATE PROCEDURE RPL$ORG_CHART RETURNS (HEAD_DEPT CHAR(25), EMP_CNT INTEGER)");
  EXPECT_EQ(p[9], "  EXECUTE PROCEDURE RPL$GENERATE_LOG ('ORG_CHART', null, :PK1_VALUE, null, null, null,");
  EXPECT_EQ(p[11], "  FOR SELECT HEAD_DEPT, EMP_CNT FROM ORG_CHART INTO :HEAD_DEPT, :EMP_CNT DO");
  EXPECT_EQ(p[12], "    SUSPEND;");
  auto withInputs = WrapperStatements("SUB_TOT", "RPL$SUB_TOT", 1, {{"HEAD", 14, 3}}, {{"TOT", 8, 4}}, options);
  EXPECT_EQ(withInputs[1][11], "  FOR SELECT TOT FROM SUB_TOT(:HEAD) INTO :TOT DO");
  // Without outputs, selectable or not, the procedure is executed.
  auto noOutputs = WrapperStatements("ADD_EMP_PROJ", "RPL$ADD_EMP_PROJ", 1, {{"EMP_NO", 7, 2}}, {}, options);
  EXPECT_EQ(noOutputs[1][0], "CREATE PROCEDURE RPL$ADD_EMP_PROJ(EMP_NO SMALLINT)");
  EXPECT_EQ(noOutputs[1][9], "  EXECUTE PROCEDURE ADD_EMP_PROJ(:EMP_NO);");
}

TEST(NvConfSql, ProcedureGenerator) {
  std::vector<std::string> columns{"CUST_CODE", "NAME"};
  // Names are trimmed, and a parameter that matches a column regardless of case becomes new. plus
  // its given spelling; the 3 matches none and stays a constant. For a CUST_CODE of AB the
  // expression evaluates to (SELECT KEY_VALUE FROM NEXT_KEY(²'²AB²'², 3)), the marks standing for
  // the final quotes.
  EXPECT_EQ(ProcGenerator(" NEXT_KEY ", {{"cust_code", 37, 10}, {"3", 8, 4}}, " KEY_VALUE", columns),
            "'(SELECT KEY_VALUE FROM NEXT_KEY(' || '" + S2 + "''" + S2 + "' || new.cust_code || '" + S2 + "''" + S2 +
                "' || ', ' || 3 || '))'");
  // A constant text becomes one literal, its quotes doubled.
  EXPECT_EQ(ProcGenerator("P", {{"O'H", 37, 10}}, "K", columns),
            "'(SELECT K FROM P(' || '" + S2 + "''" + S2 + "' || 'O''H' || '" + S2 + "''" + S2 + "' || '))'");
  // No parameters means no parentheses, and the whole expression shrinks to a single literal.
  EXPECT_EQ(ProcGenerator("P", {}, "K", columns), "'(SELECT K FROM P)'");
}


// The forms the library writes are accepted, with what each can log; any
// other text is refused before it reaches a trigger or a statement.
TEST(NvConfSql, GeneratorExpressionForms) {
  const std::string procForm = ProcGenerator("NEXT_KEY", {{"CUST_CODE", 37, 10}, {"3", 8, 4}}, "KEY_VALUE",
                                             {"ID", "CUST_CODE"});
  const std::string constText = ProcGenerator("NEXT_KEY", {{"O'Hara", 37, 10}}, "KEY_VALUE", {"ID"});
  const std::string numberSlot = ProcGenerator("NEXT_KEY", {{"ID", 8, 4}}, "KEY_VALUE", {"ID"});
  struct Case {
    std::string configured;
    std::vector<std::string> logs;     // texts the trigger can log
    std::vector<std::string> refused;  // texts it cannot
  } accepted[] = {
      {GetGenerator("GEN_CUSTOMER", 1),
       {"GEN_ID(GEN_CUSTOMER, 1)", "  GEN_ID(GEN_CUSTOMER, 1) "},
       {"GEN_ID(GEN_CUSTOMER, 2)", "GEN_ID(GEN_SECRET, 1)", "(select SECRET from T)", "GEN_ID(GEN_CUSTOMER, 1)+0"}},
      {procForm,
       {"(SELECT KEY_VALUE FROM NEXT_KEY('AB', 3))", "(SELECT KEY_VALUE FROM NEXT_KEY('O''Hara', 3))"},
       {"(SELECT KEY_VALUE FROM NEXT_KEY('AB', 4))", "(SELECT KEY_VALUE FROM NEXT_KEY('A', 3) union select 1)",
        "(SELECT KEY_VALUE FROM NEXT_KEY((select SECRET from T), 3))",
        "(SELECT KEY_VALUE FROM NEXT_KEY('A' || 'B', 3))", "(SELECT KEY_VALUE FROM NEXT_KEY('AB', 3))x"}},
      {ConvertToOldGen(procForm), {"(SELECT KEY_VALUE FROM NEXT_KEY('AB', 3))"}, {}},
      {constText, {"(SELECT KEY_VALUE FROM NEXT_KEY('O''Hara'))"}, {"(SELECT KEY_VALUE FROM NEXT_KEY('x'))"}},
      {numberSlot,
       {"(SELECT KEY_VALUE FROM NEXT_KEY(12))", "(SELECT KEY_VALUE FROM NEXT_KEY(-1.5))"},
       {"(SELECT KEY_VALUE FROM NEXT_KEY(1-2))", "(SELECT KEY_VALUE FROM NEXT_KEY('1'))",
        "(SELECT KEY_VALUE FROM NEXT_KEY(ID))"}},
      {"'(SELECT K FROM P(1))'", {"(SELECT K FROM P(1))"}, {"(SELECT K FROM Q(1))"}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.configured);
    ASSERT_TRUE(IsGeneratorExpression(c.configured));
    const auto tmpl = GeneratorTemplate(c.configured);
    for (const auto& l : c.logs) EXPECT_TRUE(MatchesGeneratorTemplate(*tmpl, l)) << l;
    for (const auto& l : c.refused) EXPECT_FALSE(MatchesGeneratorTemplate(*tmpl, l)) << l;
  }
  const std::string refused[] = {
      "",
      "GEN_ID(GEN_CUSTOMER, 1)",                 // not a text: the trigger would log a number
      "'(select SECRET from OTHER)'",            // a subquery (a procedure is called with arguments)
      "'GEN_ID(GEN_RPL$LOG, 1)'",                // the replication's own generator
      "'(SELECT X FROM RPL$QUOTE_STR(''a''))'",  // the replication's own procedure
      "'(SELECT K FROM P(' || (select SECRET from OTHER) || '))'",
      "'GEN_ID(G, 1)' || new.ID",  // a value outside the argument list
      "'(SELECT K FROM P(N' || '" + S2 + "''" + S2 + "' || new.A || '" + S2 + "''" + S2 + "' || '))'",
      "'(SELECT K FROM P(' || new.ID || '+1))'",
      "'SECRET_FN(1)'",  // a stored function
      "'GEN_ID(G, 1)'; drop table T",
      "'(SELECT K FROM P) union select SECRET from T'",
      "'GEN_ID(G, 1)' -- c",
  };
  for (const auto& r : refused) EXPECT_FALSE(IsGeneratorExpression(r)) << r;
}

}  // namespace
}  // namespace replidex::confsql
