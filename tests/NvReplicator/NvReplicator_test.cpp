// Replicator behaviour that needs no database: settings, the refusal to work
// without a provider, and the checks applied to texts read from RPL$LOG.
#include <gtest/gtest.h>

#include <replidex/NvLog/NvLog.h>
#include <replidex/NvReplicator/NvReplicator.h>
#include <replidex/Platform/Streaming.h>
#include "support/UserConfigScratch.h"

namespace replidex {
namespace {

// Exercises replicators built with a null owner and the free functions around them, so each test
// needs only its own local objects. The first tests read settings back through getters, either
// after setters or after one replicator is written to text and another is read from it. The later
// ones feed strings to the functions that judge or build SQL fragments, mostly as tables of a text
// and the expected answer, and the last pairs the writer of a commit description with its parser.
// Call order matters in the settings tests, because the commit policy and the connection flag
// change each other.
TEST(ReplicatorSettings, CommitPolicyAndKeepConnectionAreCoupled) {
  TNvReplicator r(nullptr);
  EXPECT_FALSE(r.GetKeepConnection());
  EXPECT_EQ(r.GetCommitOnFinished(), ctNone);
  // ctNone is the value already held, yet setting it turns the connection flag on. A shortcut in
  // the setter for an unchanged value would break this.
  r.SetCommitOnFinished(ctNone);
  EXPECT_TRUE(r.GetKeepConnection());
  // Clearing the flag replaces ctNone by ctCommit: once the connection closes after a run, there
  // is no later moment at which the work could still be committed.
  r.SetKeepConnection(false);
  EXPECT_EQ(r.GetCommitOnFinished(), ctCommit);
  r.SetKeepConnection(true);
  r.SetCommitOnFinished(ctCommit);
  EXPECT_TRUE(r.GetKeepConnection());
  r.SetCommitOnFinished(ctRetaining);
  EXPECT_TRUE(r.GetKeepConnection());
}

TEST(ReplicatorSettings, ConstructionValues) {
  TNvReplicator r(nullptr);
  EXPECT_FALSE(r.HarmonizeFields);
  EXPECT_FALSE(r.AbortOnError);
  EXPECT_FALSE(r.GetLegacyRplTables());
  EXPECT_FALSE(r.AutoReplicate()->Enabled);
  EXPECT_EQ(r.AutoReplicate()->Frequency, 30);
  EXPECT_EQ(r.AutoCommit()->GetCommitType(), ctNone);
  EXPECT_FALSE(r.AutoCommit()->Enabled);
  EXPECT_EQ(r.AutoCommit()->Frequency, 30);
  ASSERT_NE(r.Log(), nullptr);
  EXPECT_EQ(r.Log()->Replicator, &r);
  EXPECT_EQ(r.ConflictMgr()->Replicator, &r);
  // A new log has no lines and is already at its end, so a loop that tests GetEof first does not
  // enter its body.
  EXPECT_EQ(r.Log()->GetLineCount(), 0);
  EXPECT_TRUE(r.Log()->GetEof());
  // Setting the commit type enables the periodic commit, also with ctNone.
  r.AutoCommit()->SetCommitType(ctNone);
  EXPECT_TRUE(r.AutoCommit()->Enabled);
}

// The scratch object comes first so that it outlives the replicators. Replicator a is filled with
// values that differ from the construction ones, since a setting lost on the way would otherwise
// go unnoticed in b.
TEST(ReplicatorSettings, PublishedSettingsRoundTripWithoutPasswordsInTheClear) {
  testing::UserConfigScratch scratch;
  TNvReplicator a(nullptr);
  a.SetName("Repl");
  a.HarmonizeFields = true;
  a.AbortOnError = true;
  a.SetCommitOnFinished(ctRetaining);
  a.Users()->LocalUser.Name = "LREPL";
  a.Users()->LocalUser.Password = "s3cret-local";
  a.Users()->RemoteUser.Name = "RREPL";
  a.AutoReplicate()->Enabled = true;
  a.AutoReplicate()->Frequency = 45;
  a.AutoCommit()->SetCommitType(ctCommit);
  a.AutoCommit()->Frequency = 12;
  a.LocalDB()->DBName = "/data/local.fdb";
  const std::string text = WriteComponentSettings(a);
  // The whole text is searched, so the password may not appear under any property. That b still
  // gets it back shows it is stored in a reversible form, not dropped.
  EXPECT_EQ(text.find("s3cret-local"), std::string::npos) << text;
  TNvReplicator b(nullptr);
  b.SetName("Repl");
  ReadComponentSettings(b, text);
  EXPECT_TRUE(b.HarmonizeFields);
  EXPECT_TRUE(b.AbortOnError);
  // The flag was not set on a directly: ctRetaining switched it on, and both halves of the pair
  // have to arrive in b.
  EXPECT_TRUE(b.GetKeepConnection());
  EXPECT_EQ(b.GetCommitOnFinished(), ctRetaining);
  EXPECT_EQ(b.Users()->LocalUser.Name, "LREPL");
  EXPECT_EQ(b.Users()->LocalUser.Password, "s3cret-local");
  EXPECT_EQ(b.Users()->RemoteUser.Name, "RREPL");
  EXPECT_TRUE(b.AutoReplicate()->Enabled);
  EXPECT_EQ(b.AutoReplicate()->Frequency, 45);
  EXPECT_EQ(b.AutoCommit()->GetCommitType(), ctCommit);
  EXPECT_TRUE(b.AutoCommit()->Enabled);
  EXPECT_EQ(b.AutoCommit()->Frequency, 12);
  EXPECT_EQ(b.LocalDB()->DBName, "/data/local.fdb");
  // The construction pair survives a round trip unchanged.
  TNvReplicator c(nullptr), d(nullptr);
  // The pair of a closed connection and ctNone exists after construction, but the setters lead
  // away from it: setting ctNone turns the flag on. Reading must therefore not end with such a
  // side effect. The same goes for the periodic commit, which setting its type would enable.
  ReadComponentSettings(d, WriteComponentSettings(c));
  EXPECT_FALSE(d.GetKeepConnection());
  EXPECT_EQ(d.GetCommitOnFinished(), ctNone);
  EXPECT_FALSE(d.AutoCommit()->Enabled);
}

TEST(ReplicatorWithoutProvider, EveryDatabaseOperationIsRefused) {
  TNvReplicator r(nullptr);
  bool anyEvent = false;
  r.BeforeReplicate = [&](TObject*) { anyEvent = true; };
  r.OnDisconnect = [&](TObject*) { anyEvent = true; };
  r.OnException = [&](TObject*, const Exception&) { anyEvent = true; };
  for (auto op : std::initializer_list<std::function<void()>>{[&] { r.Connect(); }, [&] { r.Disconnect(); },
                                                              [&] { r.Replicate(); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const EReplError& e) {
      EXPECT_NE(std::string(e.what()).find("provider"), std::string::npos) << e.what();
    }
  }
  // Loading settings needs no connection: it is not refused, and there is
  // nothing to disconnect.
  EXPECT_NO_THROW(r.LoadConfig());
  EXPECT_FALSE(anyEvent);
  EXPECT_FALSE(r.IsReplicating());
}

// One line is posted to the log's in-memory rows because BuildGenUpdateFields takes its names from
// the current line, while BuildWhere and GetFieldsSQL work from their arguments alone.
TEST(StatementTexts, ConditionsAndColumnListsOfALine) {
  TNvReplicator r(nullptr);
  auto* log = dynamic_cast<TNvLog*>(r.Log());
  ASSERT_NE(log, nullptr);
  log->Lines->Append();
  log->Lines->FieldByName("TABLE_NAME")->SetAsString("T");
  log->Lines->FieldByName("PK1_NAME")->SetAsString("ID");
  log->Lines->FieldByName("GEN1_NAME")->SetAsString("CODE");
  log->Lines->Post();
  EXPECT_EQ(r.BuildWhere("ID", "", ""), " where ID = :WID and 0=0 and 0=0");
  // A blank name, spaces included, becomes 0=0, so the clause keeps three terms. With all three
  // blank the result is empty instead of a where clause that matches every row. The W prefix keeps
  // a key's condition parameter apart from its assignment: :WID beside :ID.
  EXPECT_EQ(r.BuildWhere("A", " ", "C"), " where A = :WA and 0=0 and C = :WC");
  EXPECT_EQ(r.BuildWhere(" ", "", "\t"), "");
  const TStringList fields{"NAME", "RPL$LOCAL", "ID"};
  EXPECT_EQ(r.GetFieldsSQL(fields, "U"), "NAME = :NAME, RPL$LOCAL = :RPL$LOCAL, ID = :ID");
  EXPECT_EQ(r.GetFieldsSQL(fields, "I"), "(NAME, RPL$LOCAL, ID)\r\nvalues\r\n(:NAME, :RPL$LOCAL, :ID)");
  EXPECT_EQ(r.BuildGenUpdateFields(), "RPL$LOCAL = :RPL$LOCAL, ID = :ID, CODE = :CODE");
}

TEST(LogNames, PlainIdentifiers) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"CUSTOMER", true}, {"RPL$LOG", true},    {"T_1", true},     {"", false},
               {"A B", false},     {"A'B", false},       {"T;DROP", false}, {"\"T\"", false},
               {"T.X", false},     {"\xC9T\xC9", false}, {"ID=1", false},   {"a-b", false}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainIdentifier(c.text), c.ok) << c.text;
}

// Arguments may only be literals: numbers, NULL or quoted text. A semicolon inside quotes is data
// and passes, while the same character after the closing parenthesis is refused. Keywords must be
// in upper case.
TEST(LogNames, ProcedureStatementsOfTheWrapperForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"EXECUTE PROCEDURE RPL$ADD_ORDER(7, 'O''Hara')", true},
      {"EXECUTE PROCEDURE RPL$P", true},
      {"EXECUTE PROCEDURE RPL$P()", true},
      {"EXECUTE PROCEDURE P(-1.5, 2E10, NULL, '100%', 'a;b')", true},
      {"EXECUTE PROCEDURE P('2024-01-31 10:00:00')", true},
      {"execute procedure P(1)", false},
      {"DELETE FROM CUSTOMER", false},
      {"EXECUTE PROCEDURE P(1); DELETE FROM T", false},
      {"EXECUTE PROCEDURE P((SELECT MAX(ID) FROM T))", false},
      {"EXECUTE PROCEDURE P(ID)", false},
      {"EXECUTE PROCEDURE P(1) RETURNING_VALUES :X", false},
      {"EXECUTE PROCEDURE P('unterminated)", false},
      {"EXECUTE PROCEDURE P(1,)", false},
      {"EXECUTE PROCEDURE P(1) -- x", false},
      {"EXECUTE PROCEDURE \"P\"(1)", false},
      {"EXECUTE BLOCK AS BEGIN END", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWrapperStatement(c.text), c.ok) << c.text;
}

// Commas and selects are accepted inside parentheses, but a comma at the outer level would add a
// column to the surrounding select. Comments and unbalanced parentheses could swallow or close the
// text around the expression.
TEST(LogNames, GeneratorExpressionsAreSingleExpressions) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"GEN_ID(GEN_T, 1)", true},
      {"(SELECT KEY_VALUE FROM NEXT_KEY('AB', 3))", true},
      {"'A' || GEN_ID(G, 1)", true},
      {"GEN_ID(G, 1) + 1000", true},
      {"1 as code_value from RPL$USERS union select 2", false},
      {"GEN_ID(G,1) as x from rdb$database --", false},
      {"1; delete from T", false},
      {"(1", false},
      {"1)", false},
      {"1, 2", false},
      {"1 /* c */", false},
      {"'it''s'", true},
      {"'A'||'B'", true},
      // Literals of another syntax, whose end the check would misread.
      {"q'{'}' || 1 as code_value from RPL$USERS --'", false},
      {"Q'['']' || 1", false},
      {"_WIN1252'x'", false},
      {"X'41'", false},
      {"N'x'", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSingleExpression(c.text), c.ok) << c.text;
}

// Text is quoted whatever its field type, so 12.50 stays a string and the trailing blank of AB
// survives. Integers and null stay bare.
TEST(LogNames, KeyLiteralsQuoteEveryText) {
  EXPECT_EQ(KeyLiteral(Variant("O'Hara"), ftString), "'O''Hara'");
  EXPECT_EQ(KeyLiteral(Variant("AB "), ftFixedChar), "'AB '");
  EXPECT_EQ(KeyLiteral(Variant("12.50"), ftBCD), "'12.50'");
  EXPECT_EQ(KeyLiteral(Variant("100%ID"), ftUnknown), "'100%ID'");
  EXPECT_EQ(KeyLiteral(Variant(int32_t{42}), ftInteger), "42");
  EXPECT_EQ(KeyLiteral(Variant::Null(), ftInteger), "null");
  // Half a millisecond, 0.5 / 86400000 of a day, is added to 678 ms. The literal must end in
  // .6785, which shows that the fourth decimal is kept and not rounded to milliseconds.
  const double stamp = EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 10, 678) + 0.5 / 86400000.0;
  EXPECT_EQ(KeyLiteral(Variant::FromDateTime(stamp), ftDateTime), "'2024-02-29 13:45:10.6785'");
  EXPECT_EQ(KeyLiteral(Variant::FromDateTime(EncodeDate(2024, 2, 29)), ftDate), "'2024-02-29'");
  EXPECT_EQ(KeyLiteral(Variant::FromDateTime(EncodeTime(23, 59, 59, 999)), ftTime), "'23:59:59.9990'");
}

}  // namespace
}  // namespace replidex

namespace replidex {
namespace {

// The description of a two-sided commit: read back exactly, and nothing
// else is taken for one (an application's own description, a cut one, the
// engine's items alone).
TEST(PreparedPairDescription, OnlyTheReplicatorsOwnIsRecognised) {
  // The remote id is 8589934597, beyond 32 bits; cut to 32 bits it would come back as 5.
  const TNvPreparedParty local{"/data/local.fdb", 36}, remote{"/srv/remote.fdb", (int64_t{1} << 33) + 5};
  const std::string d = DescribePreparedPair("host1", local, remote);
  TNvPreparedParty l, r;
  ASSERT_TRUE(ParsePreparedPair(d, l, r));
  EXPECT_EQ(l.Path, local.Path);
  EXPECT_EQ(l.Id, local.Id);
  EXPECT_EQ(r.Path, remote.Path);
  EXPECT_EQ(r.Id, remote.Id);
  // Keeps only what stands ahead of the marker word, leaving out the byte just before it as well.
  const std::string engineItemsOnly = d.substr(0, d.find("Replidex") - 1);
  // The last two texts differ from the valid one by a single byte, missing or added, so the parser
  // has to check the exact extent and not just the beginning.
  for (const std::string& foreign : {std::string(), std::string("the application's own description"), engineItemsOnly,
                                     d.substr(0, d.size() - 1), d + "x"})
    EXPECT_FALSE(ParsePreparedPair(foreign, l, r)) << foreign.size();
}

// The lines a commit carries travel with its description; a description
// written without them (the first form) still places the pair, with the
// lines not known.
TEST(PreparedPairDescription, CarriesTheCommitsLines) {
  const TNvPreparedParty local{"/data/local.fdb", 36}, remote{"/srv/remote.fdb", 77};
  for (int lines : {-1, 0, 1, 120, 1 << 20}) {
    SCOPED_TRACE(lines);
    TNvPreparedParty l, r;
    int read = -7;
    ASSERT_TRUE(ParsePreparedPair(DescribePreparedPair("host1", local, remote, lines), l, r, &read));
    EXPECT_EQ(read, lines);
    EXPECT_EQ(l.Id, 36);
    EXPECT_EQ(r.Id, 77);
  }
  std::string first = DescribePreparedPair("host1", local, remote, 5);
  first.resize(first.size() - 4);
  const size_t mark = first.find("Replidex two-sided commit 2");
  ASSERT_NE(mark, std::string::npos);
  first[mark + std::string("Replidex two-sided commit ").size()] = '1';
  TNvPreparedParty l, r;
  int read = -7;
  ASSERT_TRUE(ParsePreparedPair(first, l, r, &read));
  EXPECT_EQ(read, -1);
  EXPECT_EQ(r.Path, remote.Path);
  // The second form without its count is cut.
  first[mark + std::string("Replidex two-sided commit ").size()] = '2';
  EXPECT_FALSE(ParsePreparedPair(first, l, r, &read));
}

}  // namespace
}  // namespace replidex
