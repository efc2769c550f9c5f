// The generated statements on the real engine: schema, change capture,
// generator expressions, procedure wrappers and their removal, with the
// changes made by logins that do not own the schema.
#include <gtest/gtest.h>

#include <optional>

#include <map>

#include <replidex/firebird/ScriptRunner.h>
#include "support/FbTestSupport.h"

namespace replidex {
namespace {

using namespace confsql;
using testing::Conn;
using testing::Str;

// Runs the generated SQL on a real engine and reads its effects back from RPL$LOG and the system
// tables. Typically an owner connection as SYSDBA installs the schema, registers logins and
// attaches triggers or procedure wrappers; then a login that owns none of this makes changes. A
// change is logged once for each registered login except the one that made it, so logins must be
// in RPL$USERS before the first change, and expected row counts are changes times the other
// logins.
const std::string S2 = kSup2;

// Runs one statement as it is and commits.
void ExecAndCommit(Conn& c, const std::string& sql) {
  c.ExecRaw(sql);
  c.Commit();
}

class ConfSqlEngine : public testing::FbTest {};

TNvStatements Schema(int dialect, bool grants, TNvStringFunctions functions = TNvStringFunctions::UDF,
                     const std::string& databaseCharset = "") {
  TNvStatements all;
  for (int i = 0; i < kSchemaObjectCount; ++i)
    for (auto& st :
         SchemaObjectStatements(static_cast<TNvSchemaObject>(i), {dialect, grants, functions, false, databaseCharset}))
      all.push_back(st);
  return all;
}

void AddUsers(Conn& owner) {
  for (const char* u : {"APP1", "APP2", "REPL"})
    ExecAndCommit(owner, std::string("insert into RPL$USERS (LOGIN, LIBELLE) values ('") + u + "', 'x')");
}

// The plain case with a single key column. Empty strings mark unused slots and reach the log as
// null. Tests copy this source and fill in generator or reference fields where they need them.
TNvTriggerSource Items() {
  TNvTriggerSource s;
  s.tableName = "ITEMS";
  s.baseName = BaseNameFor("ITEMS");
  s.pkName = {"ID", "", ""};
  s.priority = 5;
  return s;
}

void CreateItems(Conn& owner, const TNvTriggerSource& source) {
  ExecAndCommit(owner, "create table ITEMS (ID integer not null primary key, NAME varchar(40), QTY integer)");
  ExecAndCommit(owner, "grant all on ITEMS to PUBLIC");
  owner.Script(TriggerStatements(source));
}

// The tests address these columns by position, so their order must stay: 0 is LOGIN, 1 TABLE_NAME,
// 3 PK1_VALUE, 19 PRIORITY, 20 PROCEDURE_STATEMENT. A column inserted in the middle would shift
// every check after it.
const char* const kLogColumns =
    "select LOGIN, TABLE_NAME, PK1_NAME, PK1_VALUE, PK1_GEN, PK2_NAME, PK2_VALUE, PK2_GEN, PK3_NAME, PK3_VALUE, "
    "PK3_GEN, GEN1_NAME, GEN1_VALUE, GEN2_NAME, GEN2_VALUE, GEN3_NAME, GEN3_VALUE, REF_FIELD, REF_VALUE, PRIORITY, "
    "PROCEDURE_STATEMENT, CONFLICT, OPERATION_DATE from RPL$LOG";

class ConfSqlDialect : public testing::FbTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConfSqlDialect, ChangesOfOneLoginAreLoggedForTheOthers) {
  const int dialect = GetParam();
  const std::string path = NewDatabaseFile("capture" + std::to_string(dialect), dialect);
  {
    Conn owner(path, "SYSDBA", "", dialect);
    owner.Script(Schema(dialect, true));
    AddUsers(owner);
    CreateItems(owner, Items());
  }
  Conn app(path, "APP1", "", dialect);
  ExecAndCommit(app, "insert into ITEMS (ID, NAME, QTY) values (1, 'a', 2)");
  ExecAndCommit(app, "update ITEMS set ID = 2, NAME = 'b' where ID = 1");
  ExecAndCommit(app, "delete from ITEMS where ID = 2");

  auto rows = app.Values(std::string(kLogColumns) + " order by CODE");
  ASSERT_EQ(rows.size(), 8u);
  for (const char* login : {"APP2", "REPL"}) {
    std::vector<std::string> keys;
    for (const auto& r : rows) {
      if (Str(r[0]) != login) continue;
      keys.push_back(Str(r[3]));
      EXPECT_EQ(Str(r[1]), "ITEMS");
      EXPECT_EQ(Str(r[2]), "ID");
      for (int c = 4; c <= 18; ++c) EXPECT_EQ(Str(r[c]), "<null>") << "column " << c;
      EXPECT_EQ(Str(r[19]), "5");
      EXPECT_EQ(Str(r[20]), "<null>");
      EXPECT_EQ(Str(r[21]), "N");
      EXPECT_FALSE(r[22].IsNull());
    }
    // insert (new 1), update (old 1, then new 2), delete (old 2)
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "1", "2", "2"})) << login;
  }
  EXPECT_EQ(Str(app.Value("select count(*) from RPL$LOG where LOGIN = 'APP1'")), "0");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConfSqlDialect, ::testing::Values(1, 3));

TEST_F(ConfSqlEngine, FaultsOfTheSchemaAsFirstWritten) {
  // Dialect 3 reads double-quoted entry points as identifiers.
  const std::string d3 = NewDatabaseFile("quotes3", 3);
  {
    Conn owner(d3, "SYSDBA", "", 3);
    auto asWritten = SchemaObjectStatements(TNvSchemaObject::Strlen, {1, false});
    EXPECT_THROW(owner.Script(asWritten), Exception);
    owner.Script(SchemaObjectStatements(TNvSchemaObject::Strlen, {3, false}));
    EXPECT_EQ(Str(owner.Value("select STRLEN('abcd') from RDB$DATABASE")), "4");
  }
  // Without the grants on functions and generators, a login that does not
  // own the schema cannot change a replicated table.
  const std::string d1 = NewDatabaseFile("grants1");
  {
    Conn owner(d1, "SYSDBA");
    owner.Script(Schema(1, false));
    AddUsers(owner);
    auto source = Items();
    source.refField = "NAME";  // expressions are always evaluated
    source.genName = {"G", "", ""};
    source.genValue = {"new.NAME", "", ""};  // a non-empty text reaches STRLEN
    CreateItems(owner, source);
  }
  {
    Conn app(d1, "APP1");
    try {
      ExecAndCommit(app, "insert into ITEMS (ID, NAME) values (1, 'a')");
      FAIL() << "insert without grants succeeded";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("no permission"), std::string::npos) << e.what();
    }
  }
  {
    Conn owner(d1, "SYSDBA");
    TNvStatements grants;
    for (auto obj :
         {TNvSchemaObject::Strlen, TNvSchemaObject::Substr, TNvSchemaObject::GenLog, TNvSchemaObject::GenConflicts}) {
      auto st = SchemaObjectStatements(obj, {1, true});
      ASSERT_EQ(st.size(), 2u);
      grants.push_back(st[1]);
    }
    owner.Script(grants);
  }
  Conn app(d1, "APP1");
  ExecAndCommit(app, "insert into ITEMS (ID, NAME) values (1, 'a')");
  EXPECT_EQ(Str(app.Value("select count(*) from RPL$LOG where GEN1_VALUE = 'a'")), "2");
}

TEST_F(ConfSqlEngine, GeneratorExpressions) {
  const std::string path = NewDatabaseFile("generators");
  {
    Conn owner(path, "SYSDBA");
    owner.Script(Schema(1, true));
    AddUsers(owner);
    ExecAndCommit(owner, "create generator GEN_T");
    auto local = Items();
    local.pkGen = {GetGenerator(" GEN_T ", 1), "", ""};
    local.genName = {"TAG", "", ""};
    local.genValue = {"'T-' || new.NAME", "", ""};
    CreateItems(owner, local);

    ExecAndCommit(owner, "create table CUST (ID integer not null primary key, CUST_CODE varchar(10))");
    ExecAndCommit(owner, "grant all on CUST to PUBLIC");
    ExecAndCommit(owner,
                  "create procedure NEXT_KEY (PREFIX varchar(10), SITE integer) returns (KEY_VALUE varchar(20)) as "
                  "begin KEY_VALUE = PREFIX || SITE; suspend; end");
    TNvTriggerSource cust;
    cust.tableName = "CUST";
    cust.baseName = BaseNameFor("CUST");
    cust.pkName = {"ID", "", ""};
    cust.pkGen = {
        GetGenerator("GEN_T", 1),
        ProcGenerator("NEXT_KEY", {{"cust_code", 37, 10}, {"3", 8, 4}}, "KEY_VALUE", {"ID", "CUST_CODE", "RPL$LOCAL"}),
        ""};
    cust.refField = "CUST_CODE";
    owner.Script(TriggerStatements(cust));
    ExecAndCommit(owner, "grant execute on procedure NEXT_KEY to APP1");
  }
  Conn app(path, "APP1");
  ExecAndCommit(app, "insert into ITEMS (ID, NAME, RPL$LOCAL) values (1, 'a', 'Y')");
  ExecAndCommit(app, "insert into ITEMS (ID, NAME, RPL$LOCAL) values (2, 'b', 'N')");
  ExecAndCommit(app, "delete from ITEMS where ID = 1");
  auto rows = app.Values("select PK1_VALUE, PK1_GEN, GEN1_NAME, GEN1_VALUE from RPL$LOG where LOGIN = 'REPL' "
                         "and TABLE_NAME = 'ITEMS' order by CODE");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Str(rows[0][1]), "GEN_ID(GEN_T, 1)");
  EXPECT_EQ(Str(rows[0][3]), "T-a");
  EXPECT_EQ(Str(rows[1][1]), "<null>");
  EXPECT_EQ(Str(rows[1][2]), "TAG");
  EXPECT_EQ(Str(rows[1][3]), "<null>");
  EXPECT_EQ(Str(rows[2][0]), "1");  // the delete: old row, old-row form of the expression
  EXPECT_EQ(Str(rows[2][1]), "GEN_ID(GEN_T, 1)");
  EXPECT_EQ(Str(rows[2][3]), "T-a");

  ExecAndCommit(app, "insert into CUST (ID, CUST_CODE) values (1, 'AB')");  // RPL$LOCAL 'N' by default
  ExecAndCommit(app, "insert into CUST (ID, CUST_CODE, RPL$LOCAL) values (2, 'CD', 'Y')");
  rows = app.Values("select PK1_GEN, PK2_GEN, REF_FIELD, REF_VALUE from RPL$LOG where LOGIN = 'APP2' and "
                    "TABLE_NAME = 'CUST' order by CODE");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Str(rows[0][0]), "GEN_ID(GEN_T, 1)");
  EXPECT_EQ(Str(rows[0][1]), "(SELECT KEY_VALUE FROM NEXT_KEY('AB', 3))");
  EXPECT_EQ(Str(rows[0][2]), "CUST_CODE");
  EXPECT_EQ(Str(rows[0][3]), "AB");
  EXPECT_EQ(Str(rows[1][1]), "(SELECT KEY_VALUE FROM NEXT_KEY('CD', 3))");
  // The logged text is a statement the destination can run.
  EXPECT_EQ(Str(app.Value("select KEY_VALUE from NEXT_KEY('AB', 3)")), "AB3");
}

// In a UTF8 database, through a UTF8 connection, the procedure form of a key
// expression takes the marker spelled in ASCII: the trigger can be created,
// it logs the call with the row's text quoted, and the log's check reads it.
TEST_F(ConfSqlEngine, ProcedureKeyExpressionsSpellTheMarkerInAsciiOnUtf8Databases) {
  const std::string path = NewDatabaseFile("generators8", 3, "UTF8");
  const std::string configured = ProcGenerator("NEXT_KEY", {{"cust_code", 37, 40}, {"3", 8, 4}}, "KEY_VALUE",
                                               {"ID", "CUST_CODE", "RPL$LOCAL"}, MarkerSql("UTF8"));
  for (unsigned char c : configured) EXPECT_LT(c, 0x80) << configured;
  {
    Conn owner(path, "SYSDBA", "", 3, "UTF8");
    owner.Script(Schema(3, true, TNvStringFunctions::BuiltIn, "UTF8"));
    AddUsers(owner);
    ExecAndCommit(owner, "create table CUST (ID integer not null primary key, CUST_CODE varchar(10))");
    ExecAndCommit(owner,
                  "create procedure NEXT_KEY (PREFIX varchar(10), SITE integer) returns (KEY_VALUE varchar(20)) as "
                  "begin KEY_VALUE = PREFIX || SITE; suspend; end");
    TNvTriggerSource cust;
    cust.tableName = "CUST";
    cust.baseName = BaseNameFor("CUST");
    cust.pkName = {"ID", "", ""};
    cust.pkGen = {configured, "", ""};
    owner.Script(TriggerStatements(cust));
  }
  Conn app(path, "SYSDBA", "", 3, "UTF8");
  ExecAndCommit(app, "insert into CUST (ID, CUST_CODE, RPL$LOCAL) values (1, 'O''\xC3\x9C', 'Y')");
  const std::string logged = Str(app.Value("select PK1_GEN from RPL$LOG where LOGIN = 'REPL' and TABLE_NAME = 'CUST'"));
  EXPECT_EQ(logged, "(SELECT KEY_VALUE FROM NEXT_KEY('O''\xC3\x9C', 3))");
  const auto tmpl = GeneratorTemplate(configured);
  ASSERT_TRUE(tmpl.has_value()) << configured;
  EXPECT_TRUE(MatchesGeneratorTemplate(*tmpl, logged)) << logged;
  EXPECT_EQ(Str(app.Value("select KEY_VALUE from NEXT_KEY('O''\xC3\x9C', 3)")), "O'\xC3\x9C"
                                                                                "3");
}

TEST_F(ConfSqlEngine, QuoteStrExamples) {
  const std::string path = NewDatabaseFile("quote");
  Conn owner(path, "SYSDBA");
  owner.Script(Schema(1, true));
  Conn app(path, "APP1");
  const std::string marker = S2 + "'" + S2;
  struct Case {
    std::string input;  // an SQL expression
    std::string expected;
  } cases[] = {
      {"''", ""},
      {"null", "<null>"},
      {"'plain text'", "plain text"},
      {"''''", "''"},
      {SQLString(marker), "'"},
      {SQLString(S2), S2},
      {SQLString("EXECUTE PROCEDURE P(" + marker + "O'Hara" + marker + ", 5)"), "EXECUTE PROCEDURE P('O''Hara', 5)"},
  };
  for (const auto& c : cases) {
    Variant v = app.Value("select QUOTED_STR from RPL$QUOTE_STR(" + c.input + ")");
    EXPECT_EQ(v.IsNull() ? "<null>" : v.AsString(), c.expected) << c.input;
  }
}

// One table of strings through RPL$QUOTE_STR of the UDF form and of the
// built-in form, on databases and connections of each character set the
// tests use: the outputs are the same, row by row, and are what the marker
// convention says.
TEST_F(ConfSqlEngine, QuoteStrBuiltInFormGivesTheUdfFormsOutputs) {
  const std::string marker = S2 + "'" + S2;
  std::string mixed;  // 1000 characters: text, markers, quotes, non-ASCII
  while (mixed.size() < 1000) mixed += "a\xE9" + marker + "'" + S2;
  mixed.resize(1000);
  std::string mixedOut;  // the rule applied by hand, left to right
  for (size_t i = 0; i < mixed.size(); ++i) {
    if (mixed.compare(i, 3, marker) == 0) {
      mixedOut += "'";
      i += 2;
    } else if (mixed[i] == '\'') {
      mixedOut += "''";
    } else {
      mixedOut += mixed[i];
    }
  }
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> expected;  // nothing: the call fails (result over 1000)
  };
  const std::vector<Case> cases = {
      {std::string(), std::string()},
      {std::nullopt, std::string("<null>")},
      {std::string("plain text"), std::string("plain text")},
      {std::string("'"), std::string("''")},
      {std::string("O'Hara ''"), std::string("O''Hara ''''")},
      {marker, std::string("'")},
      {S2, S2},
      {S2 + S2, S2 + S2},
      {marker + marker, std::string("''")},
      {S2 + marker + S2, S2 + "'" + S2},
      {S2 + "''" + S2, S2 + "''''" + S2},
      {S2 + "'", S2 + "''"},
      {"P(" + marker + "O'Hara" + marker + ", 5)", std::string("P('O''Hara', 5)")},
      {std::string("caf\xE9 \x80 \xFF \xC0\xE7\xF1"), std::string("caf\xE9 \x80 \xFF \xC0\xE7\xF1")},
      {std::string(1000, 'x'), std::string(1000, 'x')},
      {std::string(1000, '\xE9'), std::string(1000, '\xE9')},
      {std::string(999, 'x') + S2, std::string(999, 'x') + S2},
      {std::string(997, 'x') + marker.substr(0, 2), std::string(997, 'x') + S2 + "''"},
      {mixed, mixedOut},
      {std::string(500, '\''), std::string(1000, '\'')},
      {std::string(501, '\''), std::nullopt},
  };
  for (const char* dbCharset : {"NONE", "WIN1252"}) {
    for (const char* connCharset : {"NONE", "WIN1252"}) {
      std::map<TNvStringFunctions, std::vector<std::string>> outputs;
      for (auto form : {TNvStringFunctions::UDF, TNvStringFunctions::BuiltIn}) {
        const std::string name = std::string("quoteform") + dbCharset + connCharset +
                                 (form == TNvStringFunctions::UDF ? "udf" : "builtin");
        const std::string path = NewDatabaseFile(name, 1, dbCharset);
        {
          Conn owner(path, "SYSDBA");
          owner.Script(Schema(1, true, form));
          ExecAndCommit(owner, "create table STRINGS (ID integer not null primary key, S varchar(1000))");
        }
        Conn app(path, "SYSDBA", "", 1, connCharset);
        for (size_t i = 0; i < cases.size(); ++i)
          ExecAndCommit(app, "insert into STRINGS (ID, S) values (" + std::to_string(i) + ", " +
                                 (cases[i].input ? SQLString(*cases[i].input) : std::string("null")) + ")");
        const std::string functions = Str(
            app.Value("select count(*) from RDB$FUNCTIONS where RDB$FUNCTION_NAME in ('STRLEN', 'SUBSTR')"));
        EXPECT_EQ(functions, form == TNvStringFunctions::UDF ? "2" : "0") << name;
        auto& out = outputs[form];
        for (size_t i = 0; i < cases.size(); ++i) {
          std::string got;
          try {
            Variant v = app.Value("select q.QUOTED_STR from STRINGS s left join RPL$QUOTE_STR(s.S) q on 1 = 1 "
                                  "where s.ID = " +
                                  std::to_string(i));
            got = v.IsNull() ? "<null>" : v.AsString();
          } catch (const Exception&) {
            got = "<fails>";
          }
          out.push_back(got);
          EXPECT_EQ(got, cases[i].expected ? *cases[i].expected : std::string("<fails>")) << name << " case " << i;
        }
      }
      EXPECT_EQ(outputs[TNvStringFunctions::UDF], outputs[TNvStringFunctions::BuiltIn])
          << dbCharset << " / " << connCharset;
    }
  }

  // A UTF8 database through a UTF8 connection: the built-in form, whose text
  // is valid there (the UDF form's is not, and it counts bytes), gives the
  // same outputs in UTF-8.
  auto utf8 = [](const std::string& cp1252) {
    std::string out;
    for (unsigned char c : cp1252) {
      if (c < 0x80) out += static_cast<char>(c);
      else if (c == 0x80) out += "\xE2\x82\xAC";
      else if (c >= 0xA0) out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      else ADD_FAILURE() << "no UTF-8 for byte " << static_cast<int>(c);
    }
    return out;
  };
  const std::string path = NewDatabaseFile("quoteformutf8", 3, "UTF8");
  {
    Conn owner(path, "SYSDBA", "", 3, "UTF8");
    owner.Script(Schema(3, true, TNvStringFunctions::BuiltIn, "UTF8"));
    ExecAndCommit(owner, "create table STRINGS (ID integer not null primary key, S varchar(1000))");
  }
  Conn app(path, "SYSDBA", "", 3, "UTF8");
  for (size_t i = 0; i < cases.size(); ++i) {
    ExecAndCommit(app, "insert into STRINGS (ID, S) values (" + std::to_string(i) + ", " +
                           (cases[i].input ? SQLString(utf8(*cases[i].input)) : std::string("null")) + ")");
    std::string got;
    try {
      Variant v = app.Value("select q.QUOTED_STR from STRINGS s left join RPL$QUOTE_STR(s.S) q on 1 = 1 where s.ID = " +
                            std::to_string(i));
      got = v.IsNull() ? "<null>" : v.AsString();
    } catch (const Exception&) {
      got = "<fails>";
    }
    const std::string expected = !cases[i].expected               ? "<fails>"
                                 : *cases[i].expected == "<null>" ? "<null>"
                                                                  : utf8(*cases[i].expected);
    EXPECT_EQ(got, expected) << "UTF8 case " << i;
  }
}

TEST_F(ConfSqlEngine, WrappedProcedureCallsAreLoggedAndReplayable) {
  const std::string path = NewDatabaseFile("wrappers");
  {
    Conn owner(path, "SYSDBA");
    owner.Script(Schema(1, true));
    AddUsers(owner);
    ExecAndCommit(owner, "create table ORDERS (ID integer not null primary key, NOTE varchar(40))");
    ExecAndCommit(owner, "grant all on ORDERS to PUBLIC");
    ExecAndCommit(owner, "create procedure ADD_ORDER (ORDER_ID integer, NOTE varchar(40)) as begin "
                         "insert into ORDERS (ID, NOTE) values (:ORDER_ID, :NOTE); end");
    ExecAndCommit(owner, "create procedure TICK returns (X integer) as begin X = 41 + 1; end");
    owner.Script(WrapperStatements("ADD_ORDER", BaseNameFor("ADD_ORDER"), 3, {{"ORDER_ID", 8, 4}, {"NOTE", 37, 40}}, {},
                                   {true}));
    owner.Script(WrapperStatements("TICK", BaseNameFor("TICK"), 4, {}, {{"X", 8, 4}}, {true}));
    // Nothing generated grants EXECUTE on a wrapper or on what it calls.
    for (const char* grant :
         {"grant execute on procedure RPL$ADD_ORDER to APP1", "grant execute on procedure RPL$ADD_ORDER to REPL",
          "grant execute on procedure ADD_ORDER to APP1", "grant execute on procedure ADD_ORDER to REPL",
          "grant execute on procedure RPL$TICK to APP1", "grant execute on procedure TICK to APP1"})
      ExecAndCommit(owner, grant);
  }
  Conn app(path, "APP1");
  ExecAndCommit(app, "execute procedure RPL$ADD_ORDER(7, 'O''Hara')");
  ExecAndCommit(app, "execute procedure RPL$ADD_ORDER(8, null)");
  EXPECT_EQ(Str(app.Value("execute procedure RPL$TICK")), "42");

  auto rows = app.Values(std::string(kLogColumns) + " where LOGIN = 'REPL' order by CODE");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Str(rows[0][1]), "ADD_ORDER");
  EXPECT_EQ(Str(rows[0][3]), "1");
  EXPECT_EQ(Str(rows[0][19]), "3");
  EXPECT_EQ(Str(rows[0][20]), "EXECUTE PROCEDURE RPL$ADD_ORDER(7, 'O''Hara')");
  for (int c : {2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}) EXPECT_EQ(Str(rows[0][c]), "<null>") << c;
  EXPECT_EQ(Str(rows[1][3]), "2");                                          // a fresh counter value per call
  EXPECT_EQ(Str(rows[1][20]), "EXECUTE PROCEDURE RPL$ADD_ORDER(8, null)");  // a null argument replays as null
  EXPECT_EQ(Str(rows[2][1]), "TICK");
  EXPECT_EQ(Str(rows[2][20]), "EXECUTE PROCEDURE RPL$TICK");
  EXPECT_EQ(Str(app.Value("select count(*) from RPL$LOG where LOGIN = 'APP2'")), "3");
  EXPECT_EQ(Str(app.Value("select NOTE from ORDERS where ID = 7")), "O'Hara");

  // The replication login replays the logged statement (here on the same
  // database): the call runs again and is logged for the others.
  ExecAndCommit(app, "delete from ORDERS");
  const std::string statement = Str(rows[0][20]);
  Conn repl(path, "REPL");
  ExecAndCommit(repl, statement);
  EXPECT_EQ(Str(repl.Value("select NOTE from ORDERS where ID = 7")), "O'Hara");
  EXPECT_EQ(Str(repl.Value("select count(*) from RPL$LOG where LOGIN = 'APP1'")), "1");
  EXPECT_EQ(Str(repl.Value("select count(*) from RPL$LOG where LOGIN = 'REPL'")), "3");
}

TEST_F(ConfSqlEngine, RemovalStopsTheLogging) {
  const std::string path = NewDatabaseFile("removal");
  {
    Conn owner(path, "SYSDBA");
    owner.Script(Schema(1, true));
    AddUsers(owner);
    CreateItems(owner, Items());
    ExecAndCommit(owner, "create procedure PING (N integer) as begin end");
    owner.Script(WrapperStatements("PING", "RPL$PING", 1, {{"N", 8, 4}}, {}, {true}));
    ExecAndCommit(owner, "grant execute on procedure RPL$PING to APP1");
    ExecAndCommit(owner, "grant execute on procedure PING to APP1");
  }
  {
    Conn app(path, "APP1");
    ExecAndCommit(app, "insert into ITEMS (ID) values (1)");
    ExecAndCommit(app, "execute procedure RPL$PING(1)");
    EXPECT_EQ(Str(app.Value("select count(*) from RPL$LOG")), "4");
  }
  {
    Conn owner(path, "SYSDBA");
    owner.Script(RemoveTriggerStatements("ITEMS", BaseNameFor("ITEMS")));
    owner.Script(RemoveWrapperStatements("RPL$PING"));
  }
  Conn app(path, "APP1");
  ExecAndCommit(app, "insert into ITEMS (ID) values (2)");
  ExecAndCommit(app, "update ITEMS set ID = 3 where ID = 1");
  ExecAndCommit(app, "delete from ITEMS");
  EXPECT_EQ(Str(app.Value("select count(*) from RPL$LOG")), "4");
  EXPECT_THROW(ExecAndCommit(app, "execute procedure RPL$PING(1)"), Exception);
  EXPECT_EQ(Str(app.Value("select count(*) from RDB$RELATION_FIELDS where RDB$FIELD_NAME = 'RPL$LOCAL' and "
                          "RDB$RELATION_NAME = 'ITEMS'")),
            "0");
  EXPECT_EQ(Str(app.Value("select count(*) from RDB$GENERATORS where RDB$GENERATOR_NAME = 'GEN_RPL$PING'")), "0");
}

TEST_F(ConfSqlEngine, ScriptRunnerSkipsTerminatorsAndRollsBackOnError) {
  const std::string path = NewDatabaseFile("runner");
  Conn owner(path, "SYSDBA");
  TStringList script;
  script.Add("create table A (X integer)\r\n");
  script.Add(kSection);
  script.Add("create table B (X integer)\r\n");
  script.Add(kSection);
  ::replidex::RunScript(script, kSection, owner.Database(), owner.Transaction());
  EXPECT_FALSE(owner.Transaction()->GetActive());
  EXPECT_EQ(Str(owner.Value("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME in ('A', 'B')")), "2");

  TStringList bad;
  bad.Add("create table C (X integer)\r\n");
  bad.Add(kSection);
  bad.Add("create tabel D (X integer)\r\nsecond line\r\n");
  bad.Add(kSection);
  try {
    ::replidex::RunScript(bad, kSection, owner.Database(), owner.Transaction());
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Script statement 2 (create tabel D (X integer))"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Str(owner.Value("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'C'")), "0");
}

}  // namespace
}  // namespace replidex
