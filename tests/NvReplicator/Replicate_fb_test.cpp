// Whole replication runs between two real embedded databases prepared with the
// generated schema and triggers; application changes are made under their own
// login, the replicator uses its two replication logins.
//
// Most runs are scenarios of a table: the databases a scenario prepares, then
// rounds of changes, each followed by one run and the checks of what it
// reported and what both databases hold after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>

#include <replidex/NvLog/NvLog.h>
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

// Runs the replicator between two freshly prepared databases and checks rows, events and what
// remains in RPL$LOG. A test usually seeds rows, makes changes through a Conn under the login APP,
// calls Replicate and compares both databases through new connections. Where starting rows must
// not be replicated, the test deletes their log rows first. Application connections sit in inner
// blocks and commit before the block ends, since closing a Conn rolls back whatever is open. The
// last test calls LoadLog alone to look at the merged lines before anything is carried.
const char* kCustomers = "select ID, NAME, NOTE from CUSTOMER order by ID";

enum Side { kLocal, kRemote, kBoth };

// A statement run as SYSDBA, in a transaction of its own.
struct Statement {
  Side side{};
  std::string sql{};
};

// What a select must read.
struct Expect {
  Side side{};
  std::string sql{};
  Rows rows{};
};

// A select that reads the same on both sides, with that many rows (-1: any).
struct Mirror {
  std::string sql{};
  int rows = -1;
};

struct Round {
  std::vector<Statement> admin{};              // made first
  std::vector<std::string> local{}, remote{};  // the application's changes, one transaction per side
  std::vector<Expect> before{};                // what the databases hold before the run
  std::string refuseKey{};                     // the application's OnRowReplicated refuses the line of this PK1_VALUE

  // What the run reports. `errors` are the messages of OnReplicationError and
  // OnException in order (nullptr: any message; no value: not checked).
  std::optional<std::vector<const char*>> errors = std::vector<const char*>{};
  std::map<std::string, int> counts{};                    // events, by their text
  std::vector<std::string> queries{};                     // the OnQueryDone events in order, when not empty
  std::vector<std::string> generatorEvents{};             // the OnGen... events in order, when not empty
  std::vector<std::string> firstFailedLine{};             // the events of the first failed line, when not empty
  int refusals = -1;                                      // the lines refused (OnLineRefused)
  std::vector<const char*> refused{};                     // their messages in order, when not empty
  std::vector<std::string> errorsNameOneOf{};             // each line error and refusal names one of these
  std::optional<std::vector<std::string>> keyRewrites{};  // the generator list, "TABLE KEY OLD NEW"
  uint64_t maxPrepares = 0;  // statements both sides prepared since they connected, at most (0: not counted)

  // What the databases hold after it.
  std::vector<Expect> reads{};
  std::vector<Mirror> mirrors{};
  int pendingLocal = -1, pendingRemote = -1;  // RPL$LOG rows for the replicator (-1: not checked)
};

struct Scenario {
  const char* name{};
  std::vector<TableSpec> local{};
  std::vector<TableSpec> remote{};  // as the local side when empty
  int dialect = 1;
  bool notes = false;   // the NOTES table and the wrapper of ADD_NOTE (priority 3) on both sides
  bool legacy = false;  // the replicator reads RPL$TABLES
  std::vector<Statement> prepare{};
  std::vector<Round> rounds{};
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<std::string> Databases(const TwoDatabases& dbs, Side side) {
  if (side == kLocal) return {dbs.local};
  if (side == kRemote) return {dbs.remote};
  return {dbs.local, dbs.remote};
}

const char* SideName(const TwoDatabases& dbs, const std::string& db) { return db == dbs.local ? "local" : "remote"; }

std::vector<std::string> WithPrefix(const std::vector<std::string>& events, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

// The events from the OnRowReplicating of the first failed line to its OnReplicationError.
std::vector<std::string> FirstFailedLine(const std::vector<std::string>& e) {
  const auto error = std::find(e.begin(), e.end(), "OnReplicationError");
  if (error == e.end()) return {"no OnReplicationError"};
  const auto start = std::find(std::make_reverse_iterator(error), e.rend(), "OnRowReplicating");
  if (start == e.rend()) return {"no OnRowReplicating before it"};
  return std::vector<std::string>(start.base() - 1, error + 1);
}

void ApplicationChanges(const std::string& db, const std::vector<std::string>& changes) {
  if (changes.empty()) return;
  Conn app(db, kApp);
  for (const auto& sql : changes) app.Exec(sql);
  app.Commit();
}

void CheckReads(const TwoDatabases& dbs, const std::vector<Expect>& reads) {
  for (const auto& r : reads)
    for (const auto& db : Databases(dbs, r.side))
      EXPECT_EQ(Read(db, r.sql), r.rows) << SideName(dbs, db) << ": " << r.sql;
}

class ReplicateScenarioFb : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReplicateScenarioFb, Runs) {
  const Scenario& s = GetParam();
  TwoDatabases dbs(s.local, s.remote.empty() ? s.local : s.remote, s.dialect);
  if (s.notes) {
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
      Sql(db, "grant all on NOTES to PUBLIC");
      AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
    }
  }
  for (const auto& st : s.prepare)
    for (const auto& db : Databases(dbs, st.side)) Sql(db, st.sql);
  ReplicatorRig rig(dbs.local, dbs.remote);
  if (s.legacy) rig.repl->SetLegacyRplTables(true);
  if (s.dialect != 1) {
    rig.repl->LocalDB()->SQLDialect = s.dialect;
    rig.repl->RemoteDB()->SQLDialect = s.dialect;
  }
  EventLog ev(*rig.repl);
  // The line errors, besides the event log's messages.
  std::vector<std::string> lineErrors;
  const auto notedError = rig.repl->OnReplicationError;
  rig.repl->OnReplicationError = [&](TObject* sender, const Exception& e, bool& canContinue) {
    notedError(sender, e, canContinue);
    lineErrors.push_back(e.Message());
  };
  std::string refuseKey;
  const auto notedLine = rig.repl->OnRowReplicated;
  rig.repl->OnRowReplicated = [&](TObject* sender) {
    notedLine(sender);
    if (!refuseKey.empty() && rig.repl->Log()->FBN("PK1_VALUE") == refuseKey)
      throw Exception("refused by the application");
  };
  uint64_t prepares = 0;
  const auto notedFinish = rig.repl->OnFinished;
  rig.repl->OnFinished = [&](TObject* sender) {
    notedFinish(sender);
    for (TNvDBParams* side : {rig.repl->LocalDB(), rig.repl->RemoteDB()})
      if (auto* fb = dynamic_cast<TNvFbDatabase*>(side->Database)) prepares += fb->PrepareCount();
  };

  for (size_t n = 0; n < s.rounds.size(); ++n) {
    const Round& r = s.rounds[n];
    SCOPED_TRACE("round " + std::to_string(n + 1));
    for (const auto& st : r.admin)
      for (const auto& db : Databases(dbs, st.side)) Sql(db, st.sql);
    ApplicationChanges(dbs.local, r.local);
    ApplicationChanges(dbs.remote, r.remote);
    CheckReads(dbs, r.before);
    ev.events.clear();
    ev.errors.clear();
    lineErrors.clear();
    ev.refused.clear();
    prepares = 0;
    refuseKey = r.refuseKey;
    rig.repl->Replicate();

    if (r.errors) {
      ASSERT_EQ(ev.errors.size(), r.errors->size()) << (ev.errors.empty() ? "" : ev.errors[0]);
      for (size_t i = 0; i < ev.errors.size(); ++i)
        if ((*r.errors)[i]) {
          EXPECT_EQ(ev.errors[i], (*r.errors)[i]);
        }
    }
    for (const auto& [event, count] : r.counts) EXPECT_EQ(ev.Count(event), count) << event;
    if (!r.queries.empty()) {
      EXPECT_EQ(WithPrefix(ev.events, "OnQueryDone"), r.queries);
    }
    if (!r.generatorEvents.empty()) {
      EXPECT_EQ(WithPrefix(ev.events, "OnGen"), r.generatorEvents);
    }
    if (!r.firstFailedLine.empty()) {
      EXPECT_EQ(FirstFailedLine(ev.events), r.firstFailedLine);
    }
    if (r.refusals >= 0) {
      EXPECT_EQ(static_cast<int>(ev.refused.size()), r.refusals);
    }
    if (!r.refused.empty()) {
      EXPECT_EQ(ev.refused, std::vector<std::string>(r.refused.begin(), r.refused.end()));
    }
    std::vector<std::string> named = lineErrors;
    named.insert(named.end(), ev.refused.begin(), ev.refused.end());
    for (const auto& m : named) {
      const bool named = std::any_of(r.errorsNameOneOf.begin(), r.errorsNameOneOf.end(),
                                     [&](const std::string& name) { return m.find(name) != std::string::npos; });
      if (!r.errorsNameOneOf.empty()) {
        EXPECT_TRUE(named) << m;
      }
    }
    if (r.keyRewrites) {
      std::vector<std::string> rewrites;
      for (const auto& g : rig.repl->GeneratorList())
        rewrites.push_back(g->TableName + " " + g->KeyName + " " + g->OldValue + " " + g->NewValue);
      EXPECT_EQ(rewrites, *r.keyRewrites);
    }
    if (r.maxPrepares > 0) {
      EXPECT_LE(prepares, r.maxPrepares);
    }

    CheckReads(dbs, r.reads);
    for (const auto& m : r.mirrors) {
      const Rows local = Read(dbs.local, m.sql);
      if (m.rows >= 0) {
        EXPECT_EQ(local.size(), static_cast<size_t>(m.rows)) << m.sql;
      }
      EXPECT_EQ(Read(dbs.remote, m.sql), local) << m.sql;
    }
    if (r.pendingLocal >= 0) {
      EXPECT_EQ(PendingFor(dbs.local), r.pendingLocal);
    }
    if (r.pendingRemote >= 0) {
      EXPECT_EQ(PendingFor(dbs.remote), r.pendingRemote);
    }
  }
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// ---- changes that arrive ----

// Sixty lines of one table, keyed by texts holding quotes and percent signs:
// inserts, updates and deletes arrive with their events, and the statements
// are prepared once per table and kind, not once per line.
Scenario LinesOfOneTable() {
  TableSpec keyed;
  keyed.name = "KEYED";
  keyed.ddl = "create table KEYED (K varchar(20) not null primary key, V varchar(10))";
  keyed.pk1 = "K";
  auto quoted = [](int i) { return "'" + ReplaceString("k'" + std::to_string(i) + "%K", "'", "''") + "'"; };
  Scenario s{"LinesOfOneTableShareTheirStatements", {keyed}};
  for (int i = 0; i < 40; ++i) s.prepare.push_back({kBoth, "insert into KEYED values (" + quoted(i) + ", 'old', 'N')"});
  s.prepare.push_back({kBoth, "delete from RPL$LOG"});
  Round r;
  for (int i = 0; i < 20; ++i) r.local.push_back("update KEYED set V = 'new' where K = " + quoted(i));
  for (int i = 20; i < 40; ++i) r.local.push_back("delete from KEYED where K = " + quoted(i));
  for (int i = 40; i < 60; ++i) r.local.push_back("insert into KEYED values (" + quoted(i) + ", 'added', 'N')");
  // Each line finds its own source row, or none for a deleted one.
  r.counts = {{"OnRowReplicated", 60},      {"OnQueryDone select 1", 40}, {"OnQueryDone select 0", 20},
              {"OnQueryDone update 1", 20}, {"OnQueryDone update 0", 20}, {"OnQueryDone insert 1", 20},
              {"OnQueryDone delete 1", 20}};
  // Besides the lines' statements, the log's own on each side: what it holds,
  // its window, the deletion of replicated lines' rows, the count of its
  // refused rows; the catalogue of each side (one statement, and one per
  // table); and the mark of each connection (the session variable that
  // application triggers test).
  r.maxPrepares = 28;
  r.mirrors = {{"select K, V from KEYED order by K", 40}};
  r.reads = {{kRemote, "select V from KEYED where K = " + quoted(45), {{"added"}}}};
  r.pendingLocal = 0;
  s.rounds = {r};
  return s;
}

std::vector<Scenario> Carried() {
  TableSpec lines = OrderLineTable();
  lines.pk1Gen = "'GEN_ID(GEN_LINE, 1)'";

  TableSpec typed;
  typed.name = "TYPED";
  typed.ddl = "create table TYPED (K char(6) not null primary key, D date, TS timestamp, N numeric(12,2), F double "
              "precision, B blob sub_type text, I integer, BI numeric(18,0), SI smallint, V varchar(30))";
  typed.pk1 = "K";
  const char* typedSql = "select K, D, TS, N, F, B, I, BI, SI, V, RPL$LOCAL from TYPED order by K";

  TableSpec triple;
  triple.name = "TRIPLE";
  triple.ddl = "create table TRIPLE (A integer not null, B varchar(10) not null, C integer not null, V varchar(10), "
               "primary key (A, B, C))";
  triple.pk1 = "A";
  triple.pk2 = "B";
  triple.pk3 = "C";
  const char* tripleSql = "select A, B, C, V from TRIPLE order by A, B, C";

  TableSpec items;
  items.name = "ITEM$S";
  items.ddl = "create table ITEM$S (K$ID integer not null, K2 varchar(10) not null, V$AL varchar(10), primary key "
              "(K$ID, K2))";
  items.pk1 = "K$ID";
  items.pk2 = "K2";
  const char* itemsSql = "select K$ID, K2, V$AL from ITEM$S order by K$ID";

  TableSpec stamped;
  stamped.name = "STAMPED";
  stamped.ddl = "create table STAMPED (T timestamp not null primary key, V varchar(10), W timestamp)";
  stamped.pk1 = "T";
  const char* stampedSql = "select cast(T as varchar(30)), V, cast(W as varchar(30)) from STAMPED order by T";

  TableSpec d3;
  d3.name = "AGENDA";
  d3.ddl = "create table AGENDA (D date not null, T time not null, V varchar(10), S timestamp, N numeric(15,3), "
           "BI bigint, primary key (D, T))";
  d3.pk1 = "D";
  d3.pk2 = "T";
  const char* d3Sql = "select D, cast(T as varchar(20)), V, cast(S as varchar(30)), N, BI from AGENDA order by D, T";

  TableSpec keyed;
  keyed.name = "DUP";
  keyed.ddl = "create table DUP (ID integer not null primary key, V varchar(10))";
  keyed.pk1 = "ID";
  TableSpec loose = keyed;
  loose.ddl = "create table DUP (ID integer, V varchar(10))";

  const char* orderLines = "select ID, CUST_ID, QTY from ORDERLINE order by ID";
  const Rows customers1 = {{"1", "Ada2", "n"},
                           {"2", "Bob", "<null>"},
                           {"3", "Cy", "<null>"},
                           {"10", "Dan", "<null>"},
                           {"11", "Eve", "<null>"}};
  const Rows customers2 = {{"1", "Ada2", "n"}, {"10", "Dan2", "<null>"}, {"20", "Bob", "<null>"}};

  return {
      {.name = "ChangesOfBothSidesArriveAndNothingIsLeft",
       .local = {CustomerTable()},
       .rounds =
           {{.local = {"insert into CUSTOMER (ID, NAME) values (1, 'Ada')",
                       "insert into CUSTOMER (ID, NAME) values (2, 'Bob')",
                       "insert into CUSTOMER (ID, NAME) values (3, 'Cy')",
                       "update CUSTOMER set NAME = 'Ada2' where ID = 1", "update CUSTOMER set NOTE = 'n' where ID = 1"},
             .remote = {"insert into CUSTOMER (ID, NAME) values (10, 'Dan')",
                        "insert into CUSTOMER (ID, NAME) values (11, 'Eve')"},
             // Five rows changed: the insert and two updates of row 1 are one line.
             .counts = {{"OnRowReplicated", 5}},
             .reads = {{kBoth, kCustomers, customers1}},
             .pendingLocal = 0,
             .pendingRemote = 0},
            {.local = {"update CUSTOMER set ID = 20 where ID = 2", "delete from CUSTOMER where ID = 3"},
             .remote = {"update CUSTOMER set NAME = 'Dan2' where ID = 10", "delete from CUSTOMER where ID = 11"},
             .reads = {{kBoth, kCustomers, customers2}},
             .pendingLocal = 0,
             .pendingRemote = 0},
            // Nothing left: the next run finds an empty log.
            {.counts = {{"OnEmptyLog", 1}, {"OnRowReplicating", 0}}, .reads = {{kRemote, kCustomers, customers2}}}}},
      {.name = "ReferenceRowsOfTheDestinationEqualTheSource",
       .local = {OrderLineTable()},
       .rounds =
           {{.local = {"insert into ORDERLINE values (1, 7, 1, 'N')", "insert into ORDERLINE values (2, 7, 2, 'N')",
                       "insert into ORDERLINE values (3, 8, 1, 'N')"},
             .mirrors = {{orderLines, 3}}},
            {.remote = {"delete from ORDERLINE where ID = 2", "update ORDERLINE set QTY = 9 where ID = 3",
                        "insert into ORDERLINE values (4, 7, 5, 'N')", "insert into ORDERLINE values (5, 7, 6, 'N')"},
             // The line of reference 7: its two destination rows replaced by the three source rows.
             .queries = {"OnQueryDone select 3", "OnQueryDone delete 2", "OnQueryDone insert 3", "OnQueryDone select 1",
                         "OnQueryDone delete 1", "OnQueryDone insert 1"},
             .reads = {{kBoth, orderLines, {{"1", "7", "1"}, {"3", "8", "9"}, {"4", "7", "5"}, {"5", "7", "6"}}}},
             .pendingLocal = 0,
             .pendingRemote = 0}}},
      // A reference table whose key has an expression: the destination draws
      // the keys of the rows it receives from its own generator.
      {.name = "ReferenceRowsGetKeysFromTheDestinationGenerator",
       .local = {lines},
       .prepare = {{kBoth, "create generator GEN_LINE"},
                   {kBoth, "grant usage on generator GEN_LINE to PUBLIC"},
                   {kRemote, "set generator GEN_LINE to 700"}},
       .rounds = {{.local = {"insert into ORDERLINE values (1, 7, 10, 'N')",
                             "insert into ORDERLINE values (2, 7, 20, 'N')"},
                   .reads = {{kRemote,
                              "select ID, CUST_ID, QTY from ORDERLINE order by QTY",
                              {{"701", "7", "10"}, {"702", "7", "20"}}},
                             {kLocal, "select ID from ORDERLINE order by ID", {{"1"}, {"2"}}}}}}},
      {.name = "WrappedProcedureCallRunsOnTheOtherSide",
       .local = {CustomerTable()},
       .notes = true,
       .rounds =
           {{.local = {"execute procedure RPL$ADD_NOTE(1, 'O''Hara 100%')",
                       "execute procedure RPL$ADD_NOTE(1, 'again')"},
             .counts = {{"OnReplicateProc ADD_NOTE", 2}},
             .reads = {{kRemote, "select ID, NOTE from NOTES order by NOTE", {{"1", "O'Hara 100%"}, {"1", "again"}}}},
             .pendingLocal = 0,
             .pendingRemote = 0},
            // Replayed calls are not replayed again.
            {.reads = {{kRemote, "select count(*) from NOTES", {{"2"}}}}}}},
      // Columns of every common type arrive unchanged, also under a character key.
      {.name = "ValuesOfEveryCommonTypeArrive",
       .local = {typed},
       .rounds =
           {{.local = {"insert into TYPED values ('O''H%K', '2024-02-29', '2024-02-29 13:45:10', -1234.50, 0.125, "
                       "'a long text '' with quote', 7, 123456789012, -3, 'x:y %K', 'N')",
                       "insert into TYPED (K) values ('EMPTY')"},
             .mirrors = {{typedSql, 2}}},
            // The same rows changed again travel as updates under the quoted key.
            {.local = {"update TYPED set V = 'changed', N = 0.01 where K = 'O''H%K'"},
             .counts = {{"OnQueryDone update 1", 1}},
             .mirrors = {{typedSql}}}}},
      {.name = "RowsWithAKeyOfThreeColumns",
       .local = {triple},
       .rounds = {{.local = {"insert into TRIPLE values (1, 'x', 1, 'v1', 'N')",
                             "insert into TRIPLE values (1, 'x', 2, 'v2', 'N')",
                             "insert into TRIPLE values (1, 'y', 1, 'v3', 'N')"},
                   .mirrors = {{tripleSql}}},
                  {.remote = {"update TRIPLE set B = 'z' where A = 1 and B = 'x' and C = 2",
                              "update TRIPLE set V = 'w' where A = 1 and B = 'x' and C = 1",
                              "delete from TRIPLE where B = 'y'"},
                   .reads = {{kBoth, tripleSql, {{"1", "x", "1", "w"}, {"1", "z", "2", "v2"}}}},
                   .pendingLocal = 0,
                   .pendingRemote = 0}}},
      // Key and other columns whose names hold a dollar sign, which a macro
      // name cannot: inserts, updates and deletes arrive in both directions.
      {.name = "KeyColumnsWithADollarSign",
       .local = {items},
       .rounds = {{.local = {"insert into ITEM$S (K$ID, K2, V$AL) values (1, 'a', 'one')",
                             "insert into ITEM$S (K$ID, K2, V$AL) values (2, 'b''%K2', 'two')"},
                   .reads = {{kRemote, itemsSql, {{"1", "a", "one"}, {"2", "b'%K2", "two"}}}}},
                  {.local = {"delete from ITEM$S where K$ID = 1"},
                   .remote = {"update ITEM$S set V$AL = 'changed' where K$ID = 2"},
                   .reads = {{kBoth, itemsSql, {{"2", "b'%K2", "changed"}}}},
                   .pendingLocal = 0,
                   .pendingRemote = 0}}},
      // Keys of date and time types keep their fractions of a second.
      {.name = "TimestampKeysKeepTheirFractions",
       .local = {stamped},
       .rounds = {{.local = {"insert into STAMPED values ('2024-01-02 03:04:05.6789', 'a', '1999-12-31 23:59:59.9999', "
                             "'N')"},
                   .mirrors = {{stampedSql}}},
                  {.local = {"update STAMPED set V = 'b'"},
                   .counts = {{"OnQueryDone update 1", 1}},
                   .mirrors = {{stampedSql, 1}}}}},
      // Dialect 3 databases: DATE and TIME are types of their own, also in keys.
      {.name = "DialectThreeDatesAndTimes",
       .local = {d3},
       .dialect = 3,
       .rounds = {{.local = {"insert into AGENDA values ('2024-03-01', '08:30:00.1234', 'a', '2024-03-01 08:30:00.5', "
                             "1.125, 9007199254740993, 'N')",
                             "insert into AGENDA values ('2024-03-02', '23:59:59.9999', 'b', null, null, null, 'N')"},
                   .mirrors = {{d3Sql}}},
                  {.local = {"update AGENDA set V = 'c' where V = 'a'",
                             "update AGENDA set T = '10:00:00' where V = 'b'"},
                   .mirrors = {{d3Sql, 2}},
                   .pendingLocal = 0}}},
      LinesOfOneTable(),
      // A destination without a key constraint may hold two rows of a key:
      // the line's delete or update then changes both, as a plain statement
      // does, and the events give the count.
      {.name = "KeyFoundTwiceOnTheDestinationChangesBothRows",
       .local = {keyed},
       .remote = {loose},
       .prepare = {{kLocal, "insert into DUP values (5, 'old', 'N')"},
                   {kRemote, "insert into DUP values (5, 'old', 'N')"},
                   {kRemote, "insert into DUP values (5, 'old', 'N')"},
                   {kLocal, "insert into DUP values (6, 'old', 'N')"},
                   {kRemote, "insert into DUP values (6, 'old', 'N')"},
                   {kRemote, "insert into DUP values (6, 'old', 'N')"},
                   {kBoth, "delete from RPL$LOG"}},
       .rounds = {{.local = {"delete from DUP where ID = 5", "update DUP set V = 'new' where ID = 6"},
                   .counts = {{"OnQueryDone delete 2", 1}, {"OnQueryDone update 2", 1}, {"OnQueryDone insert 1", 0}},
                   .reads = {{kRemote, "select ID, V from DUP order by ID", {{"6", "new"}, {"6", "new"}}}},
                   .pendingLocal = 0}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Carried, ReplicateScenarioFb, ::testing::ValuesIn(Carried()), ScenarioName);

// ---- lines that fail ----

// Rows written straight into RPL$LOG (any login may) never make the
// replicator run SQL of their own.
Scenario ForeignText() {
  struct Forged {
    const char* columns;
    const char* values;
  } forged[] = {
      // table name, key name, reference column, generated column, blank keys
      {"TABLE_NAME, PK1_NAME, PK1_VALUE", "'CUSTOMER WHERE 1=1 --', 'ID', '101'"},
      {"TABLE_NAME, PK1_NAME, PK1_VALUE", "'CUSTOMER', 'ID = ID OR ID', '102'"},
      {"TABLE_NAME, PK1_NAME, REF_FIELD, REF_VALUE", "'ORDERLINE', 'ID', 'CUST_ID OR 1=1', '103'"},
      {"TABLE_NAME, PK1_NAME, PK1_VALUE, GEN1_NAME", "'CUSTOMER', 'ID', '104', 'NAME = NULL,NOTE'"},
      {"TABLE_NAME, PK1_VALUE", "'CUSTOMER', '105'"},
      // a key expression, also hidden in a q-string
      {"TABLE_NAME, PK1_NAME, PK1_VALUE, PK1_GEN",
       "'CUSTOMER', 'ID', '106', '1 as code_value from RPL$USERS union select 2'"},
      {"TABLE_NAME, PK1_NAME, PK1_VALUE, PK1_GEN",
       "'CUSTOMER', 'ID', '107', 'q''{''}'' || 1 as code_value from RPL$USERS --'''"},
      // a statement, and a statement argument
      {"TABLE_NAME, PK1_VALUE, PROCEDURE_STATEMENT", "'ADD_NOTE', '77', 'delete from CUSTOMER'"},
      {"TABLE_NAME, PK1_VALUE, PROCEDURE_STATEMENT",
       "'ADD_NOTE', '78', 'EXECUTE PROCEDURE RPL$ADD_NOTE((select count(*) from CUSTOMER), ''x'')'"},
  };
  const int count = static_cast<int>(std::size(forged));
  Scenario s{"LinesWithForeignTextFailAndTouchNothing", {CustomerTable(), OrderLineTable()}};
  s.notes = true;
  s.prepare = {{kBoth, "insert into CUSTOMER (ID, NAME) values (1, 'one')"},
               {kBoth, "insert into CUSTOMER (ID, NAME) values (2, 'two')"},
               {kBoth, "insert into ORDERLINE values (1, 1, 1, 'N')"},
               {kBoth, "delete from RPL$LOG"}};
  Round r;
  for (const auto& f : forged)
    r.local.push_back(std::string("insert into RPL$LOG (CODE, LOGIN, PRIORITY, ") + f.columns +
                      ") values (gen_id(GEN_RPL$LOG, 1), 'RREPL', 1, " + f.values + ")");
  // One good change in the same run.
  r.local.push_back("insert into CUSTOMER (ID, NAME) values (50, 'good')");
  r.errors.reset();
  r.refusals = count;
  r.errorsNameOneOf = {"CUSTOMER", "ORDERLINE", "ADD_NOTE"};
  r.reads = {{kRemote, "select ID, NAME from CUSTOMER order by ID", {{"1", "one"}, {"2", "two"}, {"50", "good"}}},
             {kRemote, "select ID, CUST_ID, QTY from ORDERLINE", {{"1", "1", "1"}}},
             {kRemote, "select count(*) from NOTES", {{"0"}}}};
  // The refused rows stay for the administrator; the good one is gone.
  r.pendingLocal = count;
  s.rounds = {r};
  return s;
}

std::vector<Scenario> Refused() {
  TableSpec checkedCustomer = CustomerTable();
  checkedCustomer.ddl =
      "create table CUSTOMER (ID integer not null primary key, NAME varchar(40) check (NAME <> 'BAD'), NOTE "
      "varchar(40))";
  TableSpec checkedLines = OrderLineTable();
  checkedLines.ddl =
      "create table ORDERLINE (ID integer not null primary key, CUST_ID integer, QTY integer check (QTY < "
      "100))";
  return {
      // Replaying one call of a procedure deletes that call's log row only: a
      // later call of the same procedure that fails stays pending.
      {.name = "EachProcedureCallKeepsItsOwnLogRow",
       .local = {CustomerTable()},
       .notes = true,
       .prepare = {{kRemote, "alter table NOTES add constraint NOT_BAD check (NOTE <> 'bad')"}},
       .rounds = {{.local = {"execute procedure RPL$ADD_NOTE(1, 'good')", "execute procedure RPL$ADD_NOTE(2, 'bad')",
                             "execute procedure RPL$ADD_NOTE(3, 'fine')"},
                   .errors = std::nullopt,
                   .counts = {{"OnReplicationError", 1}, {"OnRowReplicated", 2}},
                   .reads = {{kRemote, "select ID from NOTES order by ID", {{"1"}, {"3"}}},
                             {kLocal,
                              "select PROCEDURE_STATEMENT from RPL$LOG",
                              {{"EXECUTE PROCEDURE RPL$ADD_NOTE(2, 'bad')"}}}}},
                  {.admin = {{kRemote, "alter table NOTES drop constraint NOT_BAD"}},
                   .reads = {{kRemote, "select ID from NOTES order by ID", {{"1"}, {"2"}, {"3"}}}},
                   .pendingLocal = 0}}},
      // A line whose statements fail half-way leaves nothing of itself
      // behind, while the other lines of the run are committed.
      {.name = "FailingLineIsUndoneAndTheRestCommits",
       .local = {CustomerTable(), OrderLineTable()},
       .remote = {checkedCustomer, checkedLines},
       .prepare = {{kBoth, "create generator GEN_CUSTOMER"},
                   {kBoth, "grant usage on generator GEN_CUSTOMER to PUBLIC"},
                   {kBoth, "insert into ORDERLINE values (1, 7, 1, 'N')"},
                   {kBoth, "insert into ORDERLINE values (2, 7, 2, 'N')"},
                   {kBoth, "delete from RPL$LOG"},
                   {kRemote, "set generator GEN_CUSTOMER to 1000"}},
       .rounds =
           {{.local =
                 {// Reference line: the destination's rows are deleted, then one insert fails.
                  "update ORDERLINE set QTY = 500 where ID = 2",
                  // Locally keyed row: re-keyed locally, then refused by the remote check.
                  "insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (-5, 'BAD', 'Y')",
                  // A good line.
                  "insert into CUSTOMER (ID, NAME) values (3, 'fine')"},
             .errors = std::nullopt,
             .counts = {{"OnReplicationError", 2}, {"OnRowReplicated", 1}},
             .keyRewrites = std::vector<std::string>{},
             .reads =
                 {{kRemote, "select ID, CUST_ID, QTY from ORDERLINE order by ID", {{"1", "7", "1"}, {"2", "7", "2"}}},
                  {kRemote, "select ID, NAME from CUSTOMER order by ID", {{"3", "fine"}}},
                  // The local row keeps its provisional key and mark; its line stays pending.
                  {kLocal,
                   "select ID, NAME, RPL$LOCAL from CUSTOMER order by ID",
                   {{"-5", "BAD", "Y"}, {"3", "fine", "N"}}},
                  {kLocal, "select count(*) from RPL$LOG where TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '-5'", {{"1"}}},
                  {kLocal, "select count(*) from RPL$LOG where TABLE_NAME = 'ORDERLINE'", {{"2"}}},
                  {kLocal,
                   "select count(*) from RPL$LOG where TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '3'",
                   {{"0"}}}}}}},
      ForeignText(),
      // A large run with two failing lines in its middle: one refused by a
      // check of the destination, one refused by the application after it was
      // written and its log rows deleted. Only those two are undone; every
      // other line lands and leaves the log, and the failed lines raise the
      // events they always did.
      {.name = "FailingLinesInALargeRunAreUndoneAlone",
       .local = {CustomerTable()},
       .remote = {checkedCustomer},
       .rounds =
           {{.local = {"execute block as declare i integer = 1; begin while (i <= 300) do begin insert into "
                       "CUSTOMER (ID, NAME) values (:i, iif(:i = 150, 'BAD', 'name ' || :i)); i = i + 1; end "
                       "end"},
             .refuseKey = "220",
             .errors = std::vector<const char*>{nullptr, "refused by the application"},
             .counts = {{"OnRowReplicating", 300}, {"OnRowReplicated", 299}},
             // The refused insert: read, updated nothing, then the insert failed.
             .firstFailedLine = {"OnRowReplicating", "OnQueryDone select 1", "OnProgress", "OnQueryDone update 0",
                                 "OnProgress", "OnReplicationError"},
             .reads = {{kRemote,
                        "select count(*), sum(ID) from CUSTOMER",
                        {{"298", std::to_string(300 * 301 / 2 - 150 - 220)}}},
                       {kRemote, "select count(*) from CUSTOMER where ID in (150, 220)", {{"0"}}},
                       {kLocal, "select PK1_VALUE from RPL$LOG where LOGIN = 'RREPL' order by 1", {{"150"}, {"220"}}}}},
            // The next run carries both lines once their causes are gone.
            {.local = {"update CUSTOMER set NAME = 'fine' where ID = 150"},
             .reads = {{kRemote, "select count(*) from CUSTOMER", {{"300"}}}},
             .pendingLocal = 0}}},
      // A key line of a table replicated by its reference column is not one
      // its capture writes: it is refused and stays, while the genuine
      // reference line of the same table deletes exactly its own log rows.
      {.name = "KeyLineOfAReferenceTableIsRefusedAndTheReferenceLineCarried",
       .local = {OrderLineTable()},
       .rounds = {{.local = {"insert into ORDERLINE values (1, 7, 1, 'N')",
                             "insert into RPL$LOG (CODE, LOGIN, PRIORITY, TABLE_NAME, PK1_NAME, PK1_VALUE) values "
                             "(gen_id(GEN_RPL$LOG, 1), 'RREPL', 2, 'ORDERLINE', 'ID', '1')"},
                   .counts = {{"OnRowReplicated", 1}},
                   .refused = {"The log line of table ORDERLINE was refused: its REF_FIELD is not the reference "
                               "column the table is replicated by (CUST_ID)!"},
                   .reads = {{kLocal, "select PK1_NAME, PK1_VALUE, REF_VALUE from RPL$LOG", {{"ID", "1", "<null>"}}},
                             {kRemote, "select ID, CUST_ID, QTY from ORDERLINE", {{"1", "7", "1"}}}}}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Refused, ReplicateScenarioFb, ::testing::ValuesIn(Refused()), ScenarioName);

// ---- conflicts and key rewrites ----

// Every RPL$LOG row of a side is marked as a conflict, and there is one.
const char* kAllSetApart =
    "select iif(count(*) = 0, 'empty', iif(count(*) = sum(iif(CONFLICT = 'Y', 1, 0)), 'all set apart', 'not all')) "
    "from RPL$LOG";

// A row changed on both sides is set apart, recorded in both databases and
// left alone until a person chooses the winner.
Scenario ConflictResolvedByChoice(const char* name, const char* chosen, const char* winner) {
  const char* names = "select NAME from CUSTOMER";
  const Rows won = {{winner}};
  return {
      .name = name,
      .local = {CustomerTable()},
      .prepare = {{kLocal, "insert into CUSTOMER (ID, NAME) values (1, 'Ada')"}},
      .rounds = {{.mirrors = {{kCustomers}}},
                 {.local = {"update CUSTOMER set NAME = 'local' where ID = 1"},
                  .remote = {"update CUSTOMER set NAME = 'remote' where ID = 1"},
                  .counts = {{"OnConflict", 1}, {"OnRowReplicating", 0}},
                  .reads = {{kLocal, names, {{"local"}}},
                            {kRemote, names, {{"remote"}}},
                            {kBoth,
                             "select USER1, USER2, TABLE_NAME, PK1_VALUE, CHOSEN_USER from RPL$CONFLICTS",
                             {{"RREPL", "LREPL", "CUSTOMER", "1", "<null>"}}},
                            {kBoth, kAllSetApart, {{"all set apart"}}}},
                  .mirrors = {{"select CODE, USER1, USER2, TABLE_NAME, PK1_VALUE, CHOSEN_USER from RPL$CONFLICTS", 1}}},
                 // A second run without a choice changes nothing and reports nothing new.
                 {.counts = {{"OnConflict", 0}}, .reads = {{kLocal, "select count(*) from RPL$CONFLICTS", {{"1"}}}}},
                 {.admin = {{kLocal, std::string("update RPL$CONFLICTS set CHOSEN_USER = '") + chosen + "'"}},
                  .counts = {{"OnRowReplicated", 1}},
                  .reads = {{kBoth, names, won}, {kBoth, "select count(*) from RPL$CONFLICTS", {{"0"}}}},
                  .pendingLocal = 0,
                  .pendingRemote = 0}}};
}

std::vector<Scenario> Conflicts() {
  TableSpec master = CustomerTable();
  master.gen1Name = "NOTE";
  master.gen1Value = "'GEN_ID(GEN_NOTE, 1)'";
  TableSpec detail = OrderLineTable();
  detail.ddl =
      "create table ORDERLINE (ID integer not null primary key, CUST_ID integer references CUSTOMER (ID) on update "
      "cascade on delete cascade, QTY integer)";
  const char* masters = "select ID, NAME, NOTE, RPL$LOCAL from CUSTOMER";
  const char* details = "select ID, CUST_ID, QTY from ORDERLINE order by ID";
  const char* record = "select TABLE_NAME, REF_VALUE, PK1_VALUE from RPL$CONFLICTS";
  const char* orderLines = "select ID, CUST_ID, QTY from ORDERLINE order by ID";
  return {
      // Blanks around the chosen login do not matter.
      ConflictResolvedByChoice("ConflictIsSetApartAndResolvedByChoiceOfTheRemote", "  RREPL  ", "remote"),
      ConflictResolvedByChoice("ConflictIsSetApartAndResolvedByChoiceOfTheLocal", " LREPL", "local"),
      {.name = "ReferenceConflictIsRecordedByItsReferenceValue",
       .local = {OrderLineTable()},
       .prepare = {{kBoth, "insert into ORDERLINE values (1, 7, 1, 'N')"},
                   {kBoth, "insert into ORDERLINE values (9, 8, 1, 'N')"},
                   {kBoth, "delete from RPL$LOG"}},
       .rounds =
           {{.local = {"insert into ORDERLINE values (2, 7, 2, 'N')", "update ORDERLINE set QTY = 5 where ID = 9"},
             .remote = {"update ORDERLINE set QTY = 3 where ID = 1"},
             .counts = {{"OnConflict", 1}},
             // Reference 8 was changed on one side only and is carried.
             .reads = {{kRemote, "select QTY from ORDERLINE where ID = 9", {{"5"}}},
                       {kBoth, record, {{"ORDERLINE", "7", "<null>"}}},
                       {kBoth, "select count(*) from RPL$LOG where REF_VALUE = '7' and CONFLICT <> 'Y'", {{"0"}}}}},
            {.admin = {{kLocal, "update RPL$CONFLICTS set CHOSEN_USER = 'RREPL'"}},
             .reads = {{kBoth, orderLines, {{"1", "7", "3"}, {"9", "8", "5"}}}},
             .pendingLocal = 0,
             .pendingRemote = 0}}},
      // Recording a conflict fails in the local database after the remote
      // record was written: the run ends with OnException and neither
      // database keeps anything of the conflict.
      {.name = "HalfRecordedConflictLeavesNothingBehind",
       .local = {CustomerTable()},
       .prepare = {{kLocal, "alter table RPL$CONFLICTS add constraint NO_CUSTOMER check (TABLE_NAME <> 'CUSTOMER')"},
                   // Different rows: the same row on both sides would be no conflict.
                   {kLocal, "insert into CUSTOMER (ID, NAME) values (1, 'x')"},
                   {kRemote, "insert into CUSTOMER (ID, NAME) values (1, 'y')"}},
       .rounds = {{.errors = std::vector<const char*>{nullptr},
                   .counts = {{"OnException", 1}, {"OnConflict", 0}},
                   .reads = {{kBoth, "select count(*) from RPL$CONFLICTS", {{"0"}}},
                             {kBoth, "select count(*) from RPL$LOG where CONFLICT = 'Y'", {{"0"}}}}}}},
      // A master keyed locally and its details: the master gets its key from
      // the remote generator, the local row is re-keyed, and the detail line
      // of the same run (legacy mode) follows the new key.
      {.name = "LocallyKeyedRowGetsTheRemoteKeyAndItsDetailsFollow",
       .local = {master, detail},
       .legacy = true,
       .prepare = {{kBoth, "create generator GEN_CUSTOMER"},
                   {kBoth, "grant usage on generator GEN_CUSTOMER to PUBLIC"},
                   {kBoth, "create generator GEN_NOTE"},
                   {kBoth, "grant usage on generator GEN_NOTE to PUBLIC"},
                   {kBoth, "create table RPL$TABLES (TABLE_NAME varchar(100), REF_TABLE varchar(50), REF_TABLE_KEY "
                           "varchar(50))"},
                   {kBoth, "grant select on RPL$TABLES to PUBLIC"},
                   {kBoth, "insert into RPL$TABLES values ('CUSTOMER', null, null)"},
                   {kBoth, "insert into RPL$TABLES values ('ORDERLINE', 'CUSTOMER', 'ID')"},
                   {kRemote, "set generator GEN_CUSTOMER to 1000"},
                   {kRemote, "set generator GEN_NOTE to 500"}},
       .rounds = {{.local = {"insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (-1, 'Temp', 'Y')",
                             "insert into ORDERLINE (ID, CUST_ID, QTY) values (1, -1, 5)",
                             "insert into ORDERLINE (ID, CUST_ID, QTY) values (2, -1, 6)"},
                   .before = {{kLocal,
                               "select PK1_GEN from RPL$LOG where TABLE_NAME = 'CUSTOMER'",
                               {{"GEN_ID(GEN_CUSTOMER, 1)"}}}},
                   // The key, then the generated column; only the key is remembered.
                   .generatorEvents = {"OnGenReplicating", "OnGenReplicated ID=1001", "OnGenReplicated NOTE=501"},
                   .keyRewrites = std::vector<std::string>{"CUSTOMER ID -1 1001"},
                   .reads = {{kBoth, masters, {{"1001", "Temp", "501", "N"}}},
                             {kBoth, details, {{"1", "1001", "5"}, {"2", "1001", "6"}}}},
                   // The details' log rows name the provisional key; they stay
                   // for the next run, which finds no source row under it any
                   // more and changes nothing.
                   .pendingLocal = 2,
                   .pendingRemote = 0},
                  // The rewrite is forgotten at the next run.
                  {.keyRewrites = std::vector<std::string>{},
                   .reads = {{kRemote, details, {{"1", "1001", "5"}, {"2", "1001", "6"}}}},
                   .pendingLocal = 0}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Conflicts, ReplicateScenarioFb, ::testing::ValuesIn(Conflicts()), ScenarioName);

// A row keyed provisionally (RPL$LOCAL = 'Y') is matched by that mark: the
// other side's row of the same key value is another row, never a conflict;
// the provisional row gets its key from the remote generator, and one
// deleted before it was carried takes nothing with it. Line by line and in
// batches alike.
TEST(ReplicateFb, ProvisionalKeyIsMatchedByItsMarkNotByTheOtherSidesRowOfTheSameKey) {
  for (int batchLines : {0, 60}) {
    SCOPED_TRACE("BatchLines " + std::to_string(batchLines));
    TwoDatabases dbs({CustomerTable()});
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db, "create generator GEN_CUSTOMER");
      Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
      Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'base')");
      Sql(db, "delete from RPL$LOG");
    }
    Sql(dbs.remote, "set generator GEN_CUSTOMER to 1000");
    {
      Conn app(dbs.local, kApp);
      app.Exec("insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (5, 'local new', 'Y')");
      app.Exec("update CUSTOMER set NOTE = 'edited' where ID = 5");
      app.Exec("insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (6, 'local gone', 'Y')");
      app.Exec("delete from CUSTOMER where ID = 6");
      app.Commit();
    }
    {
      Conn app(dbs.remote, kApp);
      app.Exec("insert into CUSTOMER (ID, NAME) values (5, 'remote five')");
      app.Exec("insert into CUSTOMER (ID, NAME) values (6, 'remote six')");
      app.Commit();
    }
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->BatchLines = batchLines;
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_EQ(ev.Count("OnConflict"), 0);
    const Rows expected = {{"1", "base", "<null>", "N"},
                           {"5", "remote five", "<null>", "N"},
                           {"6", "remote six", "<null>", "N"},
                           {"1001", "local new", "edited", "N"}};
    const char* all = "select ID, NAME, NOTE, RPL$LOCAL from CUSTOMER order by ID";
    EXPECT_EQ(Read(dbs.local, all), expected);
    EXPECT_EQ(Read(dbs.remote, all), expected);
    EXPECT_EQ(PendingFor(dbs.local), 0);
    EXPECT_EQ(PendingFor(dbs.remote), 0);
    EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS"), (Rows{{"0"}}));
  }
}

// A master's delete comes before the lines of its details (a lower
// priority), whose rows still hold it on the destination: it waits for them
// and goes through in the same run. One that a detail of the destination's
// own still holds fails once, as before, and stays for the next run.
TEST(ReplicateFb, MasterDeletesRunAfterTheirDetailsInTheSameRun) {
  TableSpec master;
  master.name = "DEPT";
  master.ddl = "create table DEPT (ID integer not null primary key, NAME varchar(20))";
  master.pk1 = "ID";
  master.priority = 1;
  TableSpec detail;
  detail.name = "EMP";
  detail.ddl = "create table EMP (ID integer not null primary key, DEPT_ID integer references DEPT (ID), NAME "
               "varchar(20))";
  detail.pk1 = "ID";
  detail.priority = 2;
  for (int batchLines : {0, 60}) {
    SCOPED_TRACE("BatchLines " + std::to_string(batchLines));
    TwoDatabases dbs({master, detail});
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db,
          {"insert into DEPT (ID, NAME) values (1, 'one')", "insert into DEPT (ID, NAME) values (2, 'two')",
           "insert into DEPT (ID, NAME) values (3, 'three')", "insert into EMP (ID, DEPT_ID, NAME) values (10, 1, 'a')",
           "insert into EMP (ID, DEPT_ID, NAME) values (11, 1, 'b')",
           "insert into EMP (ID, DEPT_ID, NAME) values (20, 2, 'c')", "delete from RPL$LOG"});
    }
    // The remote side has a detail of department 3 of its own.
    Sql(dbs.remote, {"insert into EMP (ID, DEPT_ID, NAME) values (30, 3, 'remote')", "delete from RPL$LOG"});
    Sql(dbs.local,
        {"delete from EMP where DEPT_ID in (1, 2)", "delete from DEPT where ID in (1, 2, 3)",
         "insert into DEPT (ID, NAME) values (4, 'four')"},
        kApp);
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->BatchLines = batchLines;
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    ASSERT_EQ(ev.errors.size(), 1u);
    EXPECT_NE(ev.errors[0].find("FOREIGN KEY"), std::string::npos) << ev.errors[0];
    EXPECT_EQ(ev.Count("OnRowReplicated"), 3 + 2 + 1);
    EXPECT_EQ(Read(dbs.remote, "select ID, NAME from DEPT order by ID"), (Rows{{"3", "three"}, {"4", "four"}}));
    EXPECT_EQ(Read(dbs.remote, "select ID from EMP order by ID"), (Rows{{"30"}}));
    // The refused delete stays for the next run.
    EXPECT_EQ(Read(dbs.local, "select PK1_VALUE from RPL$LOG where TABLE_NAME = 'DEPT'"), (Rows{{"3"}}));
  }
}

// ---- runs that look at the column lists and the loaded lines ----

TEST(ReplicateFb, HarmonizeFieldsDropsColumnsTheRemoteSideLacks) {
  TableSpec wide = CustomerTable();
  wide.ddl = "create table CUSTOMER (ID integer not null primary key, NAME varchar(40), NOTE varchar(40), EXTRA "
             "varchar(10))";
  for (bool harmonize : {true, false}) {
    SCOPED_TRACE(harmonize);
    // The first list describes the local tables, the second the remote ones.
    TwoDatabases dbs({wide}, {CustomerTable()});
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME, EXTRA) values (1, 'Ada', 'x')");
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->HarmonizeFields = harmonize;
    std::vector<std::string> lists;
    EventLog ev(*rig.repl);
    // Replaces the handler that EventLog installed, since the test needs the field list itself,
    // which EventLog does not record.
    rig.repl->OnGetFields = [&](TObject*, std::string, TStringList& f) { lists.push_back(f.DelimitedText(',')); };
    rig.repl->Replicate();
    ASSERT_EQ(lists.size(), 1u);
    if (harmonize) {
      EXPECT_TRUE(ev.errors.empty());
      EXPECT_EQ(lists[0].find("EXTRA"), std::string::npos) << lists[0];
      EXPECT_EQ(Read(dbs.remote, kCustomers), (Rows{{"1", "Ada", "<null>"}}));
      EXPECT_EQ(PendingFor(dbs.local), 0);
    } else {
      EXPECT_NE(lists[0].find("EXTRA"), std::string::npos) << lists[0];
      // The full list names a column that the remote table does not have, so the line ends in an
      // error and its log row is kept.
      EXPECT_EQ(ev.Count("OnReplicationError"), 1);
      EXPECT_TRUE(Read(dbs.remote, kCustomers).empty());
      EXPECT_EQ(PendingFor(dbs.local), 1);
    }
    // Lines from the remote side are never harmonized; the columns their
    // source lacks are dropped anyway.
    Sql(dbs.remote, "insert into CUSTOMER (ID, NAME) values (2, 'Bob')");
    // With harmonizing off, the local line is still pending and fails again in the next run, so
    // this part looks only at row 2 and not at the errors.
    ev.errors.clear();
    rig.repl->Replicate();
    // EXTRA stays null because the remote source has no value for it.
    EXPECT_EQ(Read(dbs.local, "select ID, NAME, EXTRA from CUSTOMER where ID = 2"), (Rows{{"2", "Bob", "<null>"}}));
  }
}

// Loading: repeated changes merge, procedure calls never do, a row pending on
// both sides is one conflicting local line.
TEST(ReplicateFb, LoadLogMergesAndSetsConflictsApart) {
  TwoDatabases dbs({CustomerTable()});
  // Different rows: the same row on both sides would be no conflict.
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'x')");
  Sql(dbs.remote, "insert into CUSTOMER (ID, NAME) values (1, 'y')");
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into CUSTOMER (ID, NAME) values (5, 'a')");
    app.Exec("update CUSTOMER set NAME = 'b' where ID = 5");
    app.Exec("insert into RPL$LOG (CODE, LOGIN, PRIORITY, TABLE_NAME, PK1_VALUE, PROCEDURE_STATEMENT) values "
             "(gen_id(GEN_RPL$LOG, 1), 'RREPL', 9, 'P', '1', 'EXECUTE PROCEDURE P(1)')");
    app.Exec("insert into RPL$LOG (CODE, LOGIN, PRIORITY, TABLE_NAME, PK1_VALUE, PROCEDURE_STATEMENT) values "
             "(gen_id(GEN_RPL$LOG, 1), 'RREPL', 9, 'P', '2', 'EXECUTE PROCEDURE P(2)')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->Connect();
  TNvCustomLog* log = rig.repl->Log();
  int conflicts = 0;
  rig.repl->OnConflict = [&](TObject*) { ++conflicts; };
  log->LoadLog();
  // Lines: 1 (both sides, conflict), 5 (merged), two procedure lines (of a
  // procedure without a wrapper, so refused).
  ASSERT_EQ(log->GetLineCount(), 4);
  EXPECT_EQ(conflicts, 1);
  std::vector<std::string> seen;
  for (log->First(); !log->GetEof(); log->Next())
    seen.push_back(log->FBN("TABLE_NAME") + ":" + log->FBN("PK1_VALUE") + ":" + log->FBN("LOCAL") + ":" +
                   log->FBN("STATE"));
  // Priority order: CUSTOMER (1) then P (9); remote lines first at equal priority.
  const std::vector<std::string> expected = {"CUSTOMER:1:1:3", "CUSTOMER:5:1:0", "P:1:1:5", "P:2:1:5"};
  EXPECT_EQ(seen, expected);
  rig.repl->Disconnect();
}

}  // namespace
}  // namespace replidex::testing
