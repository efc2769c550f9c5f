// TNvConfig on real Firebird databases: the schema check, the list filling,
// and the statements it writes for tables and procedures, run with the
// script runner and exercised by logins that do not own the schema.
#include <gtest/gtest.h>

#include <functional>

#include <replidex/NvConf/NvConf.h>
#include <replidex/firebird/ScriptRunner.h>
#include "Platform/Files.h"
#include "support/FbTestSupport.h"

namespace replidex {
namespace {

// Shortens the expected text in the wrapped procedure test, where it stands on both sides of a
// doubled quote.
const std::string S2 = confsql::kSup2;

// A transaction that counts its commits.
class CountingTransaction : public TNvFbTransaction {
 public:
  using TNvFbTransaction::TNvFbTransaction;
  // Grows over the life of the transaction object, across disconnects too, so tests compare it
  // with a value taken earlier.
  int commits = 0;

 protected:
  void DoCommit() override {
    TNvFbTransaction::DoCommit();
    // Counted after the base call returns, so a commit that throws is not counted.
    ++commits;
  }
};

class CountingProvider : public TNvFbProvider {
 public:
  using TNvFbProvider::TNvFbProvider;
  // ConfigTest::Commits() casts the component's transaction to CountingTransaction without a
  // check. The cast holds because transactions made by this provider have that type.
  TNVTransaction* NewTransaction(TComponent* owner) override { return new CountingTransaction(owner); }
};

using testing::Str;

// Fixture that plays both sides: config_ writes SQL into its Script() without running it,
// RunEmitted() runs that text, and Login() sessions then use the result. A test that skips
// RunEmitted() leaves the database without the written objects. The handlers installed by
// MakeConfig() feed asked_ and scriptReady_, which tests reset between steps.
class ConfigTest : public replidex::testing::FbTest {
 protected:
  // A storage with one configuration whose local database is `db`, lists
  // bound to it, and a configuration component using them.
  void MakeConfig(const std::string& db, int dialect = 1) {
    storage_ = new TNvConfigStorage(&Owner());
    // With the registry off and the path under Dir(), the configuration stays in the test's own
    // directory.
    storage_->SetUseRegistry(false);
    storage_->SetPath(Dir() + "/config.ini");
    // Components made in code are not streamed from a form, so Loaded() is called by hand, here
    // and for both lists.
    storage_->Loaded();
    storage_->Open();
    storage_->Append();
    storage_->FieldByName("ConfigName")->SetAsString("main");
    // The list files get fixed names because ListFilling looks for tables.ini by name, both in the
    // rename hook and on disk.
    storage_->FieldByName("TablesPath")->SetAsString(Dir() + "/tables.ini");
    storage_->FieldByName("ProceduresPath")->SetAsString(Dir() + "/procs.ini");
    storage_->FieldByName("LocalDBName")->SetAsString(db);
    storage_->FieldByName("LocalSYSDBAName")->SetAsString("SYSDBA");
    storage_->FieldByName("LocalCharSet")->SetAsString("NONE");
    storage_->FieldByName("LocalSQLDialect")->SetAsInteger(dialect);
    storage_->Post();
    tables_ = new TNvTables(&Owner());
    tables_->Loaded();
    tables_->SetConfigStorage(storage_);
    procs_ = new TNvProcedures(&Owner());
    procs_->Loaded();
    procs_->SetConfigStorage(storage_);
    config_ = new TNvConfig(&Owner());
    config_->SetDBProvider(&provider_);
    config_->SetConfigStorage(storage_);
    config_->SetTables(tables_);
    config_->SetProcedures(procs_);
    // consent_ is read when the question comes, not when the handler is installed, so a test can
    // change the answer after MakeConfig() or between two connects.
    config_->OnCreateMetadata = [this](TObject*, bool& ok) {
      ++asked_;
      ok = consent_;
    };
    config_->OnScriptReady = [this](TObject*) { ++scriptReady_; };
    config_->LoadConfig();  // as the storage does when its current row changes
    // A fatal assertion in a helper returns from the helper only; the calling test still goes on,
    // with the failure recorded.
    ASSERT_EQ(config_->ConnectParams().GetDBName(), db);
  }
  void TearDown() override {
    // config_ is null in a test that never called MakeConfig(). Otherwise it goes first, while the
    // provider, the storage and the lists it points at still exist.
    if (config_) config_->Disconnect();
    delete config_;
    config_ = nullptr;
    replidex::testing::FbTest::TearDown();
  }
  // Disconnects and connects again (lists refilled, schema checked).
  void Reconnect() {
    config_->Disconnect();
    config_->Connect();
  }
  // Valid only for a config_ that took its transaction from provider_. The count belongs to the
  // current transaction object, so a replaced transaction starts again at zero.
  int Commits() { return static_cast<CountingTransaction*>(config_->Transaction())->commits; }

  // Runs what the component wrote since `from` on a fresh owner connection.
  void RunEmitted(int from = 0) {
    // Script() keeps growing and is not emptied after a run. A caller that runs a second batch
    // takes Count() before generating and passes it as `from`; otherwise the CREATE statements
    // would run again and fail on existing objects. With 40 schema entries already run, `from` is
    // 40.
    TStringList part;
    for (int i = from; i < config_->Script().Count(); ++i) part.Add(config_->Script()[i]);
    TFbScriptTarget target;
    target.DBName = config_->ConnectParams().GetDBName();
    // The dialect must be that of the configuration, since the emitted text quotes its strings to
    // suit it.
    target.SQLDialect = config_->ConnectParams().GetSQLDialect();
    ::replidex::RunScript(part, config_->Terminator, target);
  }
  // A connection under `user` with its own transaction.
  struct Session {
    // Plain pointers: a Session passed by value still means the same connection and transaction,
    // and nothing in the struct frees them.
    TNvFbDatabase* db;
    TNvFbTransaction* tr;
  };
  Session Login(const std::string& db, const std::string& user) {
    Session s{Connect(db, user), nullptr};
    s.tr = StartTransaction(s.db);
    return s;
  }
  void Exec(Session s, const std::string& sql) {
    // The previous call committed, which ended the transaction, so the next one starts it again.
    if (!s.tr->GetActive()) s.tr->StartTransaction();
    ExecSQL(s.db, s.tr, sql);
    // Each statement is committed alone, so other connections, such as config_ after Reconnect(),
    // can see it. If ExecSQL throws, the commit is skipped and the transaction stays active.
    s.tr->Commit();
  }
  std::vector<std::vector<Variant>> Rows(Session s, const std::string& sql) {
    if (!s.tr->GetActive()) s.tr->StartTransaction();
    TNvFbQuery* q = NewQuery(s.db, s.tr, sql);
    q->Exec();
    // All values are copied out before the query is closed and the transaction committed, so the
    // result does not depend on either.
    std::vector<std::vector<Variant>> rows;
    while (!q->GetEof()) {
      std::vector<Variant> row;
      for (int i = 0; i < q->GetFieldCount(); ++i) row.push_back(q->GetFieldByIndex(i)->GetValue());
      rows.push_back(std::move(row));
      q->Next();
    }
    q->Close();
    // The commit matters for more than reads: Value() also sends "execute procedure" through here,
    // and this keeps the rows that the procedure wrote.
    s.tr->Commit();
    return rows;
  }
  // For statements that give at least one row and column; an empty result makes at() throw instead
  // of comparing as an empty string.
  std::string Value(Session s, const std::string& sql) { return Str(Rows(s, sql).at(0).at(0)); }

  // A member of the fixture, not a local, because config_ keeps using it until TearDown() deletes
  // it.
  CountingProvider provider_{nullptr};
  TNvConfigStorage* storage_ = nullptr;
  TNvTables* tables_ = nullptr;
  TNvProcedures* procs_ = nullptr;
  TNvConfig* config_ = nullptr;
  bool consent_ = true;
  int asked_ = 0;
  int scriptReady_ = 0;
};

TEST_F(ConfigTest, SchemaOnAnEmptyDatabaseIsAskedOnceWrittenAndRuns) {
  const std::string db = NewDatabaseFile("empty.fdb");
  MakeConfig(db);
  std::vector<std::string> firstLines;
  config_->OnQueryReady = [&](TObject* sender, TStringList& lines) {
    EXPECT_EQ(sender, config_);
    firstLines.push_back(lines[0]);
  };
  config_->Connect();
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(scriptReady_, 9);
  EXPECT_EQ(Commits(), 2);
  EXPECT_TRUE(config_->ServerHasObjectPrivileges());  // Firebird 3
  const std::vector<std::string> expected = {
      "DECLARE EXTERNAL FUNCTION STRLEN",
      "GRANT EXECUTE ON FUNCTION STRLEN TO PUBLIC",
      "DECLARE EXTERNAL FUNCTION SUBSTR",
      "GRANT EXECUTE ON FUNCTION SUBSTR TO PUBLIC",
      "CREATE GENERATOR GEN_RPL$LOG",
      "GRANT USAGE ON GENERATOR GEN_RPL$LOG TO PUBLIC",
      "CREATE GENERATOR GEN_RPL$CONFLICTS",
      "GRANT USAGE ON GENERATOR GEN_RPL$CONFLICTS TO PUBLIC",
      "CREATE TABLE RPL$LOG (",
      "CREATE INDEX RPL$LOG_LOGIN_KEY ON RPL$LOG (LOGIN, TABLE_NAME, PK1_VALUE)",
      "CREATE INDEX RPL$LOG_LOGIN_REF ON RPL$LOG (LOGIN, TABLE_NAME, REF_VALUE)",
      "GRANT ALL ON RPL$LOG TO PUBLIC",
      "CREATE TABLE RPL$CONFLICTS (",
      "GRANT ALL ON RPL$CONFLICTS TO PUBLIC",
      "CREATE TABLE RPL$USERS (",
      "GRANT ALL ON RPL$USERS TO PUBLIC",
      "CREATE PROCEDURE RPL$GENERATE_LOG",
      "GRANT EXECUTE ON PROCEDURE RPL$GENERATE_LOG TO PUBLIC",
      "CREATE PROCEDURE RPL$QUOTE_STR (CSTR VARCHAR(1000)) RETURNS (QUOTED_STR VARCHAR(1000))AS",
      "GRANT EXECUTE ON PROCEDURE RPL$QUOTE_STR TO PUBLIC"};
  EXPECT_EQ(firstLines, expected);
  const TStringList& script = config_->Script();
  ASSERT_EQ(script.Count(), 40);
  for (int i = 0; i < script.Count(); i += 2) {
    EXPECT_EQ(script[i + 1], "\xA7");
    EXPECT_EQ(script[i].substr(script[i].size() - 2), "\r\n");
  }
  EXPECT_EQ(script[0], "DECLARE EXTERNAL FUNCTION STRLEN\r\nCSTRING(32767)\r\nRETURNS INTEGER BY VALUE\r\n"
                       "ENTRY_POINT \"IB_UDF_strlen\"  MODULE_NAME \"ib_udf\"\r\n");

  RunEmitted();

  // Everything exists now: nothing is asked or written, one commit.
  config_->Disconnect();
  asked_ = scriptReady_ = 0;
  const int before = config_->Script().Count();
  const int commits = Commits();
  config_->Connect();
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(scriptReady_, 0);
  EXPECT_EQ(config_->Script().Count(), before);
  EXPECT_EQ(Commits(), commits + 1);
  EXPECT_TRUE(config_->CheckTable("rpl$log"));
  EXPECT_TRUE(config_->UDFDeclared(" strlen "));
  EXPECT_TRUE(config_->GenDeclared("gen_rpl$conflicts"));
}

TEST_F(ConfigTest, BuiltInQuoteFunctionsOnAnEmptyDatabaseDeclareNoFunction) {
  // An empty database, the form chosen from the server: Firebird 3 has the
  // built-in functions, so no external function is looked for or declared.
  const std::string db = NewDatabaseFile("builtin.fdb");
  MakeConfig(db);
  config_->QuoteFunctions = TNvQuoteFunctions::ServerBuiltIn;
  std::vector<std::string> firstLines;
  config_->OnQueryReady = [&](TObject*, TStringList& lines) { firstLines.push_back(lines[0]); };
  config_->Connect();
  EXPECT_TRUE(config_->ServerHasBuiltinStringFunctions());
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(scriptReady_, 7);
  ASSERT_FALSE(firstLines.empty());
  EXPECT_EQ(firstLines[0], "CREATE GENERATOR GEN_RPL$LOG");
  for (const auto& l : firstLines) EXPECT_EQ(l.find("FUNCTION"), std::string::npos) << l;
  RunEmitted();
  Session owner = Login(db, "SYSDBA");
  EXPECT_EQ(Value(owner, "select count(*) from RDB$FUNCTIONS"), "0");
  EXPECT_EQ(Value(owner, "select QUOTED_STR from RPL$QUOTE_STR('a\xB2''\xB2"
                         "b''c')"),
            "a'b''c");
  // Prepared: nothing more is asked or written.
  asked_ = scriptReady_ = 0;
  const int before = config_->Script().Count();
  Reconnect();
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(config_->Script().Count(), before);
}

TEST_F(ConfigTest, ADatabasePreparedWithTheUdfFormKeepsItUnderTheBuiltInSetting) {
  // Its schema is complete as it is: nothing is asked or written, and its
  // procedure still answers through the functions.
  const std::string old = NewDatabaseFile("udfform.fdb");
  TStringList script;
  // Builds the whole schema directly from the statement source, without the component, by walking
  // the enumeration from 0 to the count less one.
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
    for (const auto& st : confsql::SchemaObjectStatements(static_cast<confsql::TNvSchemaObject>(i), {1, true})) {
      std::string text;
      // Joins the lines with CRLF into one list entry per statement, the shape that Script() has
      // too.
      for (const auto& l : st) text += l + "\r\n";
      script.Add(text);
    }
  TFbScriptTarget target;
  target.DBName = old;
  ::replidex::RunScript(script, confsql::kSection, target);
  MakeConfig(old);
  config_->QuoteFunctions = TNvQuoteFunctions::BuiltIn;
  config_->Connect();
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(scriptReady_, 0);
  EXPECT_EQ(config_->Script().Count(), 0);
  // APP1 does not own the schema, so the call also shows that the grants to PUBLIC are enough.
  Session app = Login(old, "APP1");
  // The marked outer quotes come out as plain delimiters and the inner one is doubled, which gives
  // a complete SQL literal for O'Hara.
  EXPECT_EQ(Value(app, "select QUOTED_STR from RPL$QUOTE_STR('\xB2''\xB2O''Hara\xB2''\xB2')"), "'O''Hara'");
  EXPECT_EQ(Value(app, "select count(*) from RDB$FUNCTIONS where RDB$FUNCTION_NAME = 'STRLEN'"), "1");
}

// A refusal ends the connect with EAbort, the exception that applications conventionally do not
// show to the user. It comes before the first commit and before any statement is written.
TEST_F(ConfigTest, RefusedSchemaAbortsSilentlyAndWritesNothing) {
  const std::string db = NewDatabaseFile("refused.fdb");
  MakeConfig(db);
  consent_ = false;
  EXPECT_THROW(config_->Connect(), EAbort);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(scriptReady_, 0);
  EXPECT_EQ(config_->Script().Count(), 0);
  EXPECT_EQ(Commits(), 0);
  // The abort leaves the connection open, which is why the next test disconnects before it tries
  // again.
  EXPECT_TRUE(config_->Database()->GetConnected());
  EXPECT_TRUE(config_->CheckTable("RPL$LOG") == false);
}

TEST_F(ConfigTest, OnlyTheLastObjectMissingAsksAfterTheFirstCommit) {
  const std::string db = NewDatabaseFile("almost.fdb");
  TStringList script;
  // Stops one object short, so only RPL$QUOTE_STR, the last in the enumeration, is missing.
  for (int i = 0; i < confsql::kSchemaObjectCount - 1; ++i)
    for (const auto& st : confsql::SchemaObjectStatements(static_cast<confsql::TNvSchemaObject>(i), {1, true})) {
      std::string text;
      for (const auto& l : st) text += l + "\r\n";
      script.Add(text);
    }
  TFbScriptTarget target;
  target.DBName = db;
  ::replidex::RunScript(script, confsql::kSection, target);
  MakeConfig(db);
  consent_ = false;
  EXPECT_THROW(config_->Connect(), EAbort);
  EXPECT_EQ(asked_, 1);
  // The earlier objects were found and one commit was made before the question came. In the
  // refused test, where the first object is already missing, the count stays at zero.
  EXPECT_EQ(Commits(), 1);
  EXPECT_EQ(config_->Script().Count(), 0);
  consent_ = true;
  asked_ = 0;
  config_->Disconnect();
  config_->Connect();
  EXPECT_EQ(asked_, 1);
  // Only the missing object is written: CREATE, terminator, GRANT, terminator. Entry 2 is
  // therefore the grant.
  ASSERT_EQ(config_->Script().Count(), 4);
  EXPECT_EQ(config_->Script()[2], "GRANT EXECUTE ON PROCEDURE RPL$QUOTE_STR TO PUBLIC\r\n");
}

TEST_F(ConfigTest, Dialect3SchemaQuotesEntryPointsWithSingleQuotes) {
  // The database and the configuration are both given dialect 3; MakeConfig() would otherwise
  // store 1.
  const std::string db = NewDatabaseFile("d3.fdb", 3);
  MakeConfig(db, 3);
  config_->Connect();
  ASSERT_EQ(config_->Script().Count(), 40);
  EXPECT_NE(config_->Script()[0].find("ENTRY_POINT 'IB_UDF_strlen'  MODULE_NAME 'ib_udf'"), std::string::npos);
  RunEmitted();
  // The schema works in dialect 3: a table made replicated logs changes.
  Session owner = Login(db, "SYSDBA");
  Exec(owner, "create table ITEMS (ID integer not null primary key, NAME varchar(20))");
  Exec(owner, "insert into RPL$USERS (LOGIN) values ('APP1')");
  Exec(owner, "insert into RPL$USERS (LOGIN) values ('REPL')");
  Exec(owner, "grant all on ITEMS to PUBLIC");
  Reconnect();  // a new transaction sees the new table
  // CheckTable() does more than answer: on a hit it leaves tables_ on the row found, which other
  // tests rely on to read or edit that row.
  ASSERT_TRUE(config_->CheckTable("ITEMS"));
  const int from = config_->Script().Count();
  config_->GenerateTriggers();
  RunEmitted(from);
  Session app = Login(db, "APP1");
  Exec(app, "insert into ITEMS (ID, NAME) values (1, 'x')");
  // The log row is addressed to REPL, the other listed login, not to APP1 who made the change. It
  // carries the key column ID and its value 1.
  EXPECT_EQ(Value(app, "select LOGIN || '/' || PK1_NAME || '/' || PK1_VALUE from RPL$LOG"), "REPL/ID/1");
}

TEST_F(ConfigTest, ListFilling) {
  const std::string db = NewDatabaseFile("lists.fdb");
  {
    Session owner = Login(db, "SYSDBA");
    Exec(owner, "create table CUSTOMERS (ID integer not null primary key)");
    Exec(owner, "create table ABCDEFGHIJKLMNOPQRSTUVWXYZ0123 (ID integer not null primary key)");
    Exec(owner, "create table FOURKEY (A integer not null, B integer not null, C integer not null, "
                "D integer not null, primary key (D, C, B, A))");
    Exec(owner, "create view V_CUST as select ID from CUSTOMERS");
    Exec(owner, "create procedure NOPARAMS as begin end");
    Exec(owner, "create procedure ONLYOUT returns (X integer) as begin X = 1; end");
  }
  MakeConfig(db);
  // A row kept from before, under another letter case and its own stem.
  tables_->Append();
  tables_->FieldByName("TABLE_NAME")->SetAsString("customers");
  tables_->FieldByName("BASE_NAME")->SetAsString("KEEP");
  tables_->FieldByName("PK2_NAME")->SetAsString("OLD");
  tables_->Post();
  // Each post rewrites the list file: count the writes of tables.ini.
  int listWrites = 0;
  SetBeforeRenameHookForTesting([&](const std::string& temp) {
    if (temp.find("/.tables.ini.") != std::string::npos) ++listWrites;
  });
  config_->Connect();
  EXPECT_EQ(listWrites, 4) << "three new rows, one row whose key column was filled: one post each";
  listWrites = 0;
  config_->FillTables();  // a second fill adds nothing
  SetBeforeRenameHookForTesting(nullptr);
  EXPECT_EQ(listWrites, 0) << "nothing changed: the list file is not rewritten";
  EXPECT_EQ(TIniFile(Dir() + "/tables.ini").ReadString("FOURKEY", "PK3_NAME", ""), "B");

  std::vector<std::string> names;
  for (tables_->First(); !tables_->Eof(); tables_->Next())
    names.push_back(tables_->FieldByName("TABLE_NAME")->AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "customers", "FOURKEY", "V_CUST"}));

  ASSERT_TRUE(config_->CheckTable("CUSTOMERS"));
  EXPECT_EQ(tables_->FieldByName("BASE_NAME")->AsString(), "KEEP");
  EXPECT_EQ(tables_->FieldByName("PK1_NAME")->AsString(), "ID");
  EXPECT_EQ(tables_->FieldByName("PK2_NAME")->AsString(), "OLD");  // no second key column: kept
  ASSERT_TRUE(config_->CheckTable("abcdefghijklmnopqrstuvwxyz0123"));
  EXPECT_EQ(tables_->FieldByName("BASE_NAME")->AsString(), "RPL$ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(tables_->FieldByName("CREATED")->AsString(), "N");
  ASSERT_TRUE(config_->CheckTable("FOURKEY"));
  EXPECT_EQ(tables_->FieldByName("PK1_NAME")->AsString(), "D");
  EXPECT_EQ(tables_->FieldByName("PK2_NAME")->AsString(), "C");
  EXPECT_EQ(tables_->FieldByName("PK3_NAME")->AsString(), "B");

  EXPECT_FALSE(config_->CheckProc("NOPARAMS"));
  ASSERT_TRUE(config_->CheckProc("onlyout"));
  EXPECT_EQ(procs_->FieldByName("BASE_NAME")->AsString(), "RPL$ONLYOUT");
  EXPECT_EQ(procs_->FieldByName("CREATED")->AsString(), "Y");

  // The schema written on the first connect is listed after it ran.
  RunEmitted();
  Reconnect();
  EXPECT_TRUE(config_->CheckTable("RPL$USERS"));
  EXPECT_TRUE(config_->CheckProc("RPL$QUOTE_STR"));
}

// Counts the fills of its lists.
class CountingConfig : public TNvConfig {
 public:
  using TNvConfig::TNvConfig;
  int tableFills = 0, procFills = 0;
  // Counts and then does the real fill, so the lists still get their rows. The override also
  // catches calls made from inside the component, which is what the test measures.
  void FillTables() override {
    ++tableFills;
    TNvConfig::FillTables();
  }
  void FillProcedures() override {
    ++procFills;
    TNvConfig::FillProcedures();
  }
};

TEST_F(ConfigTest, ConnectOpensClosedListsAndFillsEachOnce) {
  const std::string db = NewDatabaseFile("closedlists.fdb");
  {
    Session owner = Login(db, "SYSDBA");
    Exec(owner, "create table CUSTOMERS (ID integer not null primary key)");
  }
  // Lists of their own (not bound to a storage), closed.
  TNvTables tables(nullptr);
  tables.SetPath(Dir() + "/own-tables.ini");
  tables.Loaded();
  TNvProcedures procs(nullptr);
  procs.SetPath(Dir() + "/own-procs.ini");
  procs.Loaded();
  // Declared after both lists, so it is destroyed before them and never points at a list that is
  // gone.
  CountingConfig config(nullptr);
  config.SetDBProvider(&provider_);
  config.ConnectParams().SetDBName(db);
  config.ConnectParams().SetUserName("SYSDBA");
  config.SetTables(&tables);
  config.SetProcedures(&procs);
  // The database has no schema, so without this consent Connect() would end in EAbort.
  config.OnCreateMetadata = [](TObject*, bool& ok) { ok = true; };
  config.tableFills = config.procFills = 0;  // attaching fills nothing while disconnected

  config.Connect();
  EXPECT_TRUE(tables.Active());
  EXPECT_TRUE(procs.Active());
  EXPECT_EQ(config.tableFills, 1) << "through the list's after-open hook, not a second time";
  EXPECT_EQ(config.procFills, 1);
  EXPECT_TRUE(config.CheckTable("CUSTOMERS"));

  // Open lists are filled directly, once each.
  config.Disconnect();
  config.Connect();
  EXPECT_EQ(config.tableFills, 2);
  EXPECT_EQ(config.procFills, 2);
  config.Disconnect();
}

TEST_F(ConfigTest, ReplicatedTableThroughTheComponent) {
  const std::string db = NewDatabaseFile("table.fdb");
  MakeConfig(db);
  config_->Connect();
  RunEmitted();
  Session owner = Login(db, "SYSDBA");
  for (const char* u : {"APP1", "APP2", "REPL"})
    Exec(owner, std::string("insert into RPL$USERS (LOGIN) values ('") + u + "')");
  Exec(owner, "create table ITEMS (ID integer not null primary key, NAME varchar(20))");
  Exec(owner, "grant all on ITEMS to PUBLIC");
  Exec(owner, "create generator GEN_ITEMS");
  Reconnect();

  ASSERT_TRUE(config_->CheckTable("items"));
  tables_->Edit();
  tables_->FieldByName("PRIORITY")->SetAsInteger(5);
  tables_->FieldByName("PK1_GEN")->SetAsString(TNvConfig::GetGenerator("GEN_ITEMS", 1));
  tables_->Post();
  int from = config_->Script().Count();
  scriptReady_ = 0;
  config_->GenerateTriggers("ITEMS");
  EXPECT_EQ(config_->Script().Count() - from, 8);
  EXPECT_EQ(scriptReady_, 1);
  RunEmitted(from);

  Session app = Login(db, "APP1");
  Exec(app, "insert into ITEMS (ID, NAME) values (1, 'a')");
  Exec(app, "update ITEMS set ID = 2 where ID = 1");
  Exec(app, "delete from ITEMS where ID = 2");
  Exec(app, "insert into ITEMS (ID, NAME, RPL$LOCAL) values (3, 'c', 'Y')");
  auto rows = Rows(app, "select LOGIN, PK1_NAME, PK1_VALUE, PK1_GEN, PRIORITY from RPL$LOG order by LOGIN, CODE");
  ASSERT_EQ(rows.size(), 10u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Str(rows[i][0]), i < 5 ? "APP2" : "REPL");
    EXPECT_EQ(Str(rows[i][1]), "ID");
    EXPECT_EQ(Str(rows[i][2]), std::string("11223").substr(i % 5, 1)) << i;
    EXPECT_EQ(Str(rows[i][3]), i % 5 == 4 ? "GEN_ID(GEN_ITEMS, 1)" : "<null>") << i;
    EXPECT_EQ(Str(rows[i][4]), "5");
  }

  from = config_->Script().Count();
  config_->RemoveTriggers("ITEMS");
  EXPECT_EQ(config_->Script().Count() - from, 8);
  RunEmitted(from);
  Session later = Login(db, "APP1");  // a connection opened after the column was dropped
  Exec(later, "insert into ITEMS (ID, NAME) values (4, 'd')");
  Exec(later, "delete from ITEMS");
  EXPECT_EQ(Value(later, "select count(*) from RPL$LOG"), "10");
}

TEST_F(ConfigTest, WrappedProceduresThroughTheComponent) {
  const std::string db = NewDatabaseFile("procs.fdb");
  {
    Session owner = Login(db, "SYSDBA");
    Exec(owner, "create table ORDERS (ID integer not null primary key, NOTE varchar(40))");
    Exec(owner, "grant all on ORDERS to PUBLIC");
    Exec(owner, "create procedure ADD_ORDER (ORDER_ID integer, NOTE varchar(40)) returns (TOTAL integer) as "
                "begin insert into ORDERS (ID, NOTE) values (:ORDER_ID, :NOTE); "
                "select count(*) from ORDERS into :TOTAL; end");
    Exec(owner, "create procedure TICK returns (X integer) as begin X = 42; end");
    Exec(owner, "create procedure BIGP (B blob sub_type 1) as begin end");
    Exec(owner, "create procedure NEXT_KEY (PREFIX varchar(10), SITE integer) returns (KEY_VALUE varchar(20)) "
                "as begin KEY_VALUE = PREFIX || SITE; suspend; end");
    Exec(owner, "create table CUST (ID integer not null primary key, CUST_CODE varchar(10))");
  }
  MakeConfig(db);
  config_->Connect();
  RunEmitted();
  Session owner = Login(db, "SYSDBA");
  for (const char* u : {"APP1", "APP2", "REPL"})
    Exec(owner, std::string("insert into RPL$USERS (LOGIN) values ('") + u + "')");
  Reconnect();

  // Parameters from the catalogue, inputs and outputs.
  TNvProcParams params(nullptr);
  config_->GetProcParams("ADD_ORDER", &params, true);
  ASSERT_EQ(params.RecordCount(), 2);
  params.First();
  EXPECT_EQ(params.FieldByName("PARAM_NAME")->AsString(), "ORDER_ID");
  EXPECT_EQ(params.FieldByName("FIELD_TYPE")->AsInteger(), 8);
  params.Next();
  EXPECT_EQ(params.FieldByName("PARAM_NAME")->AsString(), "NOTE");
  EXPECT_EQ(params.FieldByName("FIELD_TYPE")->AsInteger(), 37);
  EXPECT_EQ(params.FieldByName("FIELD_LENGTH")->AsInteger(), 40);
  config_->GetProcParams("ADD_ORDER", &params, false);
  ASSERT_EQ(params.RecordCount(), 1);
  EXPECT_EQ(params.FieldByName("PARAM_NAME")->AsString(), "TOTAL");
  config_->GetProcParams("", &params, true);
  EXPECT_TRUE(params.Active());
  EXPECT_EQ(params.RecordCount(), 0);

  // A parameter without a type text: refused, naming it, nothing written.
  ASSERT_TRUE(config_->CheckProc("BIGP"));
  procs_->Edit();
  procs_->FieldByName("PRIORITY")->SetAsInteger(1);
  procs_->Post();
  const int before = config_->Script().Count();
  scriptReady_ = 0;
  try {
    config_->GenerateProcedure("BIGP");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("Parameter B of procedure BIGP"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(config_->Script().Count(), before);
  EXPECT_EQ(scriptReady_, 0);

  for (const char* name : {"ADD_ORDER", "TICK"}) {
    ASSERT_TRUE(config_->CheckProc(name));
    procs_->Edit();
    procs_->FieldByName("PRIORITY")->SetAsInteger(3);
    procs_->Post();
    const int from = config_->Script().Count();
    config_->GenerateProcedure(name);
    EXPECT_EQ(config_->Script().Count() - from, 6) << name;  // generator, its grant, wrapper
    EXPECT_EQ(config_->Script()[from + 2], std::string("GRANT USAGE ON GENERATOR GEN_RPL$") + name + " TO PUBLIC\r\n");
    RunEmitted(from);
  }
  EXPECT_EQ(scriptReady_, 2);
  // Callers need EXECUTE on the wrapper and on the procedure it calls.
  for (const char* grant :
       {"grant execute on procedure RPL$ADD_ORDER to APP1", "grant execute on procedure ADD_ORDER to APP1",
        "grant execute on procedure RPL$TICK to APP1", "grant execute on procedure TICK to APP1"})
    Exec(owner, grant);

  Session app = Login(db, "APP1");
  EXPECT_EQ(Value(app, "execute procedure RPL$ADD_ORDER(7, 'O''Hara')"), "1");  // the wrapper returns P's outputs
  EXPECT_EQ(Value(app, "execute procedure RPL$TICK"), "42");
  auto rows = Rows(app, "select TABLE_NAME, PK1_VALUE, PRIORITY, PROCEDURE_STATEMENT from RPL$LOG where LOGIN = 'REPL' "
                        "order by CODE");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Str(rows[0][0]), "ADD_ORDER");
  EXPECT_EQ(Str(rows[0][1]), "1");
  EXPECT_EQ(Str(rows[0][2]), "3");
  EXPECT_EQ(Str(rows[0][3]), "EXECUTE PROCEDURE RPL$ADD_ORDER(7, 'O''Hara')");
  EXPECT_EQ(Str(rows[1][3]), "EXECUTE PROCEDURE RPL$TICK");
  EXPECT_EQ(Value(app, "select count(*) from RPL$LOG where LOGIN = 'APP1'"), "0");

  // The procedure form of a key generator, for a row of CUST.
  ASSERT_TRUE(config_->CheckTable("CUST"));
  config_->GetProcParams("NEXT_KEY", &params, true);
  params.First();
  params.Edit();
  params.FieldByName("PARAM_VALUE")->SetAsString("cust_code");
  params.Post();
  params.Next();
  params.Edit();
  params.FieldByName("PARAM_VALUE")->SetAsString("3");
  params.Post();
  // The marker is spelled in ASCII for the database's character set (NONE).
  EXPECT_EQ(config_->GetProcGenerator("CUST", "NEXT_KEY", &params, "KEY_VALUE"),
            "'(SELECT KEY_VALUE FROM NEXT_KEY(' || _NONE x'B227B2' || new.cust_code || _NONE x'B227B2' || ', ' || 3 || "
            "'))'");
  EXPECT_EQ(config_->GetProcGenerator("NO_SUCH_TABLE", "NEXT_KEY", &params, "KEY_VALUE"), "");

  const int from = config_->Script().Count();
  scriptReady_ = 0;
  config_->RemoveProcedure("add_order");
  EXPECT_EQ(config_->Script().Count() - from, 4);
  EXPECT_EQ(scriptReady_, 1);
  RunEmitted(from);
  EXPECT_THROW(Exec(app, "execute procedure RPL$ADD_ORDER(8, 'x')"), Exception);
}

// Database(), Transaction() and GeneratorListQuery() are handed out as plain
// pointers; one destroyed by the application is replaced at once, and the
// component goes on working and is destroyed cleanly.
TEST_F(ConfigTest, APartDestroyedByTheApplicationIsReplaced) {
  const std::string db = NewDatabaseFile("parts.fdb");
  {
    Session owner = Login(db, "SYSDBA");
    Exec(owner, "create table CUSTOMERS (ID integer not null primary key)");
  }
  MakeConfig(db);
  struct Case {
    const char* name;
    // A getter, not a stored pointer, because the component puts a new object in place of the
    // deleted one and the old pointer is then dead.
    std::function<TComponent*()> get;
  } cases[] = {
      {"Database", [this]() -> TComponent* { return config_->Database(); }},
      {"Transaction", [this]() -> TComponent* { return config_->Transaction(); }},
      {"GeneratorListQuery", [this]() -> TComponent* { return config_->GeneratorListQuery(); }},
  };
  for (const Case& c : cases) {
    // Each part is deleted once while disconnected and once while in use. The schema script is
    // never run here, so consent_ has to stay true for these connects to succeed.
    for (bool connected : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (connected ? " connected" : " closed"));
      if (connected) config_->Connect();
      TComponent* part = c.get();
      ASSERT_NE(part, nullptr);
      delete part;
      ASSERT_NE(c.get(), nullptr);
      config_->Connect();
      EXPECT_TRUE(config_->CheckTable("CUSTOMERS"));
      TNvQuery* generators = config_->GeneratorListQuery();
      generators->Close();
      generators->Exec();
      EXPECT_TRUE(generators->GetActive());
      generators->Close();
      config_->Disconnect();
    }
  }
}

// A configuration component bound to a storage that is already open gets the
// current configuration's settings at once, and connects.
TEST_F(ConfigTest, BoundAfterTheStorageOpenedItConnectsWithTheStoredSettings) {
  const std::string db = NewDatabaseFile("late.fdb");
  {
    Session owner = Login(db, "SYSDBA");
    Exec(owner, "create table CUSTOMERS (ID integer not null primary key)");
  }
  MakeConfig(db);  // creates and opens the storage, then binds a first component
  auto* late = new TNvConfig(&Owner());
  late->SetDBProvider(&provider_);
  late->SetTables(tables_);
  late->SetProcedures(procs_);
  // Refuses the schema, which makes Connect() throw in the refused test. CheckConnected() below
  // must still return normally and leave the database connected.
  late->OnCreateMetadata = [](TObject*, bool& ok) { ok = false; };
  // Bound last, when the provider and both lists are in place, because the binding itself takes
  // over the stored settings.
  late->SetConfigStorage(storage_);  // no LoadConfig call: the binding loads
  EXPECT_EQ(late->ConnectParams().GetDBName(), db);
  EXPECT_EQ(late->ConnectParams().GetUserName(), "SYSDBA");
  EXPECT_NO_THROW(late->CheckConnected());
  EXPECT_TRUE(late->Database()->GetConnected());
  // TearDown() disconnects only config_, so this second component is disconnected here.
  late->Disconnect();
}

}  // namespace
}  // namespace replidex
