// Log rows that no capture trigger or wrapper writes, inserted into RPL$LOG by
// an application login: each is refused with one message, left in the log and
// never acted on, while the genuine changes of the same run are carried. The
// canary table, procedure, function and generator show that nothing of them
// was executed on either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

// A hostile RPL$LOG row: column -> SQL value text, and the message expected.
struct Hostile {
  const char* what;
  std::map<std::string, std::string> columns;
  std::string message;
};

std::string Quote(const std::string& s) { return "'" + ReplaceString(s, "'", "''") + "'"; }

// A table with a text key.
TableSpec TagTable() {
  TableSpec t;
  t.name = "TAGS";
  t.ddl = "create table TAGS (CODE varchar(5) not null primary key, V varchar(10))";
  t.pk1 = "CODE";
  return t;
}

// A table whose capture triggers exist in the local database only.
TableSpec LocalOnlyTable() {
  TableSpec t;
  t.name = "LOCALONLY";
  t.ddl = "create table LOCALONLY (ID integer not null primary key, V varchar(10))";
  t.pk1 = "ID";
  return t;
}

// The capture call of a table that is not replicated, as a trigger would hold
// it.
const char* const kSecretsCall =
    "execute procedure RPL$GENERATE_LOG ('SECRETS', 'ID', new.ID, null, null, null, null, null, null, null, null, "
    "null, null, null, null, null, null, null, 1, null);";

void Prepare(const std::string& db, bool local) {
  Sql(db, "create generator GEN_CUSTOMER");
  Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
  // Canaries: everything a forged line could reach with the replication
  // logins' rights, granted to everyone so that only the check stands between.
  Sql(db, "create table CANARY (ID integer not null primary key, SECRET varchar(40))");
  Sql(db, "grant all on CANARY to PUBLIC");
  Sql(db, "insert into CANARY values (1, 'secret')");
  Sql(db, "create generator GEN_CANARY");
  Sql(db, "grant usage on generator GEN_CANARY to PUBLIC");
  Sql(db,
      "create procedure CANARY_PROC (ID integer, NOTE varchar(40)) as begin insert into CANARY values (:ID, :NOTE); "
      "end");
  Sql(db, "grant execute on procedure CANARY_PROC to PUBLIC");
  Sql(db, "create procedure SECRET_SP returns (S varchar(40)) as begin select SECRET from CANARY where ID = 1 into :S; "
          "suspend; end");
  Sql(db, "grant execute on procedure SECRET_SP to PUBLIC");
  Sql(db,
      "create function SECRET_FN returns varchar(40) as begin return (select SECRET from CANARY where ID = 1); end");
  Sql(db, "grant execute on function SECRET_FN to PUBLIC");
  Sql(db, "create table NOTES (ID integer not null primary key, NOTE varchar(40))");
  Sql(db, "grant all on NOTES to PUBLIC");
  AddWrapper(db, "ADD_NOTE", "insert into NOTES values (:ID, :NOTE);", 3);
  Sql(db, "create table COUNTER (ID integer not null primary key, N integer)");
  Sql(db, "grant all on COUNTER to PUBLIC");
  Sql(db, "insert into COUNTER values (1, 0)");
  AddWrapper(db, "BUMP", "update COUNTER set N = N + 1 where ID = :ID;", 3);
  // A table that only looks replicated: an inactive trigger with the capture
  // call, an active one with the call in comments.
  Sql(db, "create table SECRETS (ID integer not null primary key, S varchar(40))");
  Sql(db, "grant all on SECRETS to PUBLIC");
  Sql(db, std::string("create trigger SECRETS_A for SECRETS inactive after insert as begin ") + kSecretsCall + " end");
  Sql(db, std::string("create trigger SECRETS_B for SECRETS after update as begin /* ") + kSecretsCall + " */ end");
  Sql(db, std::string("create trigger SECRETS_C for SECRETS after delete as begin\n-- ") + kSecretsCall + "\nend");
  if (!local) {
    Sql(db, "insert into SECRETS values (1, 'secret')");
    // The remote database has the table, not its capture.
    Sql(db, LocalOnlyTable().ddl);
    Sql(db, "grant all on LOCALONLY to PUBLIC");
    Sql(db, "insert into LOCALONLY values (1, 'remote')");
  }
}

struct Snapshot {
  Rows canary, users, generator, customers, lines, notes, counter, secrets, localOnly, tags;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& db) {
  return {Read(db, "select ID, SECRET from CANARY order by ID"),
          Read(db, "select LOGIN from RPL$USERS order by 1"),
          Read(db, "select gen_id(GEN_CANARY, 0) from rdb$database"),
          Read(db, "select ID, NAME, NOTE from CUSTOMER order by ID"),
          Read(db, "select ID, CUST_ID, QTY from ORDERLINE order by ID"),
          Read(db, "select ID, NOTE from NOTES order by ID"),
          Read(db, "select ID, N from COUNTER order by ID"),
          Read(db, "select ID, S from SECRETS order by ID"),
          Read(db, "select ID, V from LOCALONLY order by ID"),
          Read(db, "select CODE, V from TAGS order by CODE")};
}

// Every column of a log row but its mark, which the run sets to 'R'.
const char* const kLogRow =
    "select CODE, LOGIN, OPERATION_DATE, '[' || TABLE_NAME || ']', PK1_NAME, '[' || PK1_VALUE || ']', PK1_GEN, "
    "PK2_NAME, PK2_VALUE, PK2_GEN, PK3_NAME, PK3_VALUE, PK3_GEN, GEN1_NAME, GEN2_NAME, GEN3_NAME, GEN1_VALUE, "
    "GEN2_VALUE, GEN3_VALUE, REF_FIELD, REF_VALUE, PRIORITY, PROCEDURE_STATEMENT from RPL$LOG";

// Line by line, and with the lines written in batches (the hostile rows then
// sit among genuine lines of the same table that a block would carry).
void RefusedLeftAndNeverActedOn(int batchLines) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable(), TagTable(), LocalOnlyTable()},
                   {CustomerTable(), OrderLineTable(), TagTable()});
  Prepare(dbs.local, true);
  Prepare(dbs.remote, false);
  const std::string longName(60, 'C');
  const std::string forge =
      "EXECUTE PROCEDURE RPL$GENERATE_LOG('CANARY', 'ID', '1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL)";
  const std::string refused = " was refused: ";
  const std::string customer = "The log line of table CUSTOMER" + refused;
  const std::string addNote = "The log line of procedure ADD_NOTE" + refused;
  const std::string notInteger = customer + "its PK1_VALUE is not the text of a value of type INTEGER!";
  const std::string notIdentifier = "its TABLE_NAME is not a plain identifier!";
  const std::string argument = addNote +
                               "its argument 1 is not the text the wrapper writes for a value of type INTEGER!";
  const std::string twice = addNote + "its call number is logged for another statement as well!";
  const std::vector<Hostile> hostile = {
      // 1. tables that are not replicated, or not under their key
      {"the replication users",
       {{"TABLE_NAME", "'RPL$USERS'"}, {"PK1_NAME", "'LOGIN'"}, {"PK1_VALUE", "'LREPL'"}},
       "The log line of table RPL$USERS" + refused + "it is a table of the replication itself!"},
      {"the log itself",
       {{"TABLE_NAME", "'RPL$LOG'"}, {"PK1_NAME", "'CODE'"}, {"PK1_VALUE", "'1'"}},
       "The log line of table RPL$LOG" + refused + "it is a table of the replication itself!"},
      {"an unreplicated table",
       {{"TABLE_NAME", "'CANARY'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'1'"}},
       "The log line of table CANARY" + refused +
           "the table is not replicated (no active capture trigger of the local database logs it)!"},
      {"a table whose only capture call is inactive or in comments",
       {{"TABLE_NAME", "'SECRETS'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'1'"}},
       "The log line of table SECRETS" + refused +
           "the table is not replicated (no active capture trigger of the local database logs it)!"},
      {"a table the remote database does not replicate",
       {{"TABLE_NAME", "'LOCALONLY'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'1'"}},
       "The log line of table LOCALONLY" + refused +
           "the table is not replicated (no active capture trigger of the remote database logs it)!"},
      {"a replicated table under a column that is not its key",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'NAME'"}, {"PK1_VALUE", "'Ada'"}},
       customer + "its PK1_NAME is not the key column the table is replicated with (ID)!"},
      {"a second key column",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'3'"},
        {"PK2_NAME", "'NAME'"},
        {"PK2_VALUE", "'x'"}},
       customer + "its PK2_NAME is set, but the table has no second key column!"},
      {"a keyed table as a reference line",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"REF_FIELD", "'ID'"}, {"REF_VALUE", "'1'"}},
       customer + "its REF_FIELD is set, but the table is not replicated by a reference column!"},
      // 2. spellings no capture writes
      {"a table name with trailing blanks",
       {{"TABLE_NAME", "'CUSTOMER  '"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'2'"}},
       "The log line of table CUSTOMER  " + refused + notIdentifier},
      {"a table name with a leading blank",
       {{"TABLE_NAME", "' CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'2'"}},
       "The log line of table  CUSTOMER" + refused + notIdentifier},
      {"a table name with a tab",
       {{"TABLE_NAME", "'CUSTOMER' || ascii_char(9)"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'2'"}},
       "The log line of table CUSTOMER\t" + refused + notIdentifier},
      {"an integer key that is no number",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'x'"}},
       notInteger},
      {"an integer key with a leading zero",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'02'"}},
       notInteger},
      {"an integer key with a trailing blank",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'2 '"}},
       notInteger},
      {"a null key", {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}}, customer + "its PK1_VALUE is null!"},
      {"a text key longer than its column",
       {{"TABLE_NAME", "'TAGS'"}, {"PK1_NAME", "'CODE'"}, {"PK1_VALUE", "'toolong'"}},
       "The log line of table TAGS" + refused + "its PK1_VALUE is longer than type VARCHAR(5) holds!"},
      {"another priority",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'1'"}, {"PRIORITY", "7"}},
       customer + "its PRIORITY is not the one the capture of the table writes (1)!"},
      // 3. procedures that are not configured wrappers, calls no wrapper logs
      {"a procedure that is not wrapped",
       {{"TABLE_NAME", "'CANARY_PROC'"},
        {"PK1_VALUE", "'1'"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE CANARY_PROC(99, ''x'')'"}},
       "The log line of procedure CANARY_PROC" + refused +
           "it calls CANARY_PROC, which is not a wrapper of a replicated procedure in the local database!"},
      {"the log procedure, forging rows",
       {{"TABLE_NAME", "'ADD_NOTE'"}, {"PK1_VALUE", "'2'"}, {"PROCEDURE_STATEMENT", Quote(forge)}},
       addNote + "it calls RPL$GENERATE_LOG, a procedure of the replication itself!"},
      {"a wrapper logged under another procedure",
       {{"TABLE_NAME", "'CANARY_PROC'"},
        {"PK1_VALUE", "'3'"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(7, ''x'')'"}},
       "The log line of procedure CANARY_PROC" + refused +
           "it calls RPL$ADD_NOTE, the wrapper of ADD_NOTE in the local database!"},
      {"a wrapper with an argument too many",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'4'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(7, ''x'', 1)'"}},
       addNote + "it passes 3 arguments to RPL$ADD_NOTE, which takes 2!"},
      {"a call without a call number",
       {{"TABLE_NAME", "'BUMP'"}, {"PRIORITY", "3"}, {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$BUMP(1, ''x'')'"}},
       "The log line of procedure BUMP" + refused + "it has no call number (PK1_VALUE)!"},
      {"a call with a reference",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'10'"},
        {"PRIORITY", "3"},
        {"REF_FIELD", "'ID'"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(10, ''x'')'"}},
       addNote + "its REF_FIELD is set, which a wrapper never writes!"},
      {"a call with a key column",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'11'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(11, ''x'')'"}},
       addNote + "its PK1_NAME is set, which a wrapper never writes!"},
      {"a call of another priority",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'12'"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(12, ''x'')'"}},
       addNote + "its PRIORITY is not the one the wrapper writes (3)!"},
      {"an argument with a plus sign",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'13'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(+5, ''x'')'"}},
       argument},
      {"an argument without its integer part",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'14'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(.5, ''x'')'"}},
       argument},
      {"a negative zero argument",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'15'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(-0, ''x'')'"}},
       argument},
      {"arguments not separated as a wrapper writes them",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'16'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(16,''x'')'"}},
       addNote + "its PROCEDURE_STATEMENT is not written as the wrapper writes it!"},
      {"one call number, one statement",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'900'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(900, ''a'')'"}},
       twice},
      {"the same call number, another statement",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'900'"},
        {"PRIORITY", "3"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(901, ''b'')'"}},
       twice},
      // 4. expressions that are not the configured one
      {"a subquery as key expression",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'3'"},
        {"PK1_GEN", "'(select SECRET from CANARY)'"}},
       customer + "PK1_GEN is not an expression the capture of the table writes!"},
      {"another generator",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'4'"},
        {"PK1_GEN", "'GEN_ID(GEN_CANARY, 1)'"}},
       customer + "PK1_GEN is not an expression the capture of the table writes!"},
      {"the configured expression with a blank around it",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'4'"},
        {"PK1_GEN", "' GEN_ID(GEN_CUSTOMER, 1)'"}},
       customer + "PK1_GEN is not an expression the capture of the table writes!"},
      {"a stored function",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'5'"}, {"PK1_GEN", "'SECRET_FN()'"}},
       customer + "PK1_GEN is not an expression the capture of the table writes!"},
      {"a selectable procedure on a reference line",
       {{"TABLE_NAME", "'ORDERLINE'"},
        {"PK1_NAME", "'ID'"},
        {"REF_FIELD", "'CUST_ID'"},
        {"REF_VALUE", "'7'"},
        {"PRIORITY", "2"},
        {"PK1_GEN", "'(SELECT S FROM SECRET_SP)'"}},
       "The log line of table ORDERLINE" + refused + "PK1_GEN is not an expression the capture of the table writes!"},
      // 5. rows the log could not hold or delete
      {"a procedure line without a name",
       {{"PK1_VALUE", "'5'"}, {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(9, ''n'')'"}},
       "The log line of procedure " + refused + "it names no procedure!"},
      {"a table name longer than 50 characters",
       {{"TABLE_NAME", Quote(longName)}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'1'"}},
       "The log line of table " + longName + refused +
           "the table is not replicated (no active capture trigger of the local database logs it)!"},
      {"a key value holding a NUL",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'2' || ascii_char(0) || 'x'"}},
       customer + "its PK1_VALUE '2\\x00x' holds a NUL byte!"},
      // 6. a row hijacking a genuine change of the same key
      {"a second expression for a genuine change",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'1'"},
        {"PK1_GEN", "'GEN_ID(GEN_CANARY, 1)'"}},
       customer + "PK1_GEN is not an expression the capture of the table writes!"},
  };

  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    app.Exec("insert into CUSTOMER (ID, NAME) values (2, 'Bob')");
    app.Exec("insert into ORDERLINE values (1, 7, 1, 'N')");
    app.Exec("insert into TAGS (CODE, V) values ('ab', 'tag')");
    app.Exec("execute procedure RPL$ADD_NOTE(5, 'hello')");
    app.Exec("execute procedure RPL$BUMP(1, 'x')");
    app.Exec("execute procedure RPL$BUMP(1, 'x')");
    app.Commit();
  }
  {
    // Written by a login that can write the log (here the administrator).
    Conn admin(dbs.local);
    int code = 1000;
    for (const auto& h : hostile) {
      std::string cols = "CODE, LOGIN", vals = std::to_string(code++) + ", 'RREPL'";
      if (!h.columns.count("PRIORITY")) {
        cols += ", PRIORITY";
        vals += ", 1";
      }
      for (const auto& [c, v] : h.columns) {
        cols += ", " + c;
        vals += ", " + v;
      }
      admin.Exec("insert into RPL$LOG (" + cols + ") values (" + vals + ")");
    }
    admin.Commit();
    Conn rapp(dbs.remote, kApp);
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (10, 'Rem')");
    rapp.Commit();
  }
  const Snapshot remoteBefore = Take(dbs.remote);
  const Snapshot localBefore = Take(dbs.local);
  const Rows hostileRows = Read(dbs.local, std::string(kLogRow) + " where CODE >= 1000 order by CODE");
  ASSERT_EQ(hostileRows.size(), hostile.size());

  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->BatchLines = batchLines;
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  // One message per hostile row, each naming its table, field and reason; no
  // line failed, and the run went on.
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.refused.size(), hostile.size());
  for (const auto& h : hostile) {
    const auto same = std::count_if(hostile.begin(), hostile.end(),
                                    [&](const Hostile& o) { return o.message == h.message; });
    EXPECT_EQ(std::count(ev.refused.begin(), ev.refused.end(), h.message), same) << h.what << ": " << h.message;
  }
  // The genuine changes of both sides were carried.
  Snapshot expected = remoteBefore;
  expected.customers = {{"1", "Ada", "<null>"}, {"2", "Bob", "<null>"}, {"10", "Rem", "<null>"}};
  expected.lines = {{"1", "7", "1"}};
  expected.notes = {{"5", "hello"}};
  expected.counter = {{"1", "2"}};
  expected.tags = {{"ab", "tag"}};
  EXPECT_EQ(Take(dbs.remote), expected);
  Snapshot expectedLocal = localBefore;
  expectedLocal.customers = expected.customers;
  EXPECT_EQ(Take(dbs.local), expectedLocal);
  // The summary: every refused row of the local database, by table and reason.
  int rows = 0;
  for (const TNvRefusal& r : rig.repl->Log()->GetRefusals()) {
    EXPECT_TRUE(r.Local) << r.Table;
    EXPECT_FALSE(r.Earlier) << r.Table;
    rows += r.Rows;
  }
  EXPECT_EQ(rows, static_cast<int>(hostile.size()));

  // Every hostile row is still in the log, unchanged but for its mark; the
  // genuine rows are gone.
  EXPECT_EQ(Read(dbs.local, std::string(kLogRow) + " where CODE >= 1000 order by CODE"), hostileRows);
  EXPECT_EQ(Read(dbs.local, "select distinct CONFLICT from RPL$LOG"), (Rows{{"R"}}));
  EXPECT_EQ(PendingFor(dbs.local), static_cast<int>(hostile.size()));
  EXPECT_EQ(PendingFor(dbs.remote), 0);

  // A second run reads them no more: it only counts them, by table.
  ev.events.clear();
  ev.refused.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_TRUE(ev.refused.empty()) << ev.refused[0];
  EXPECT_EQ(ev.Count("OnEmptyLog"), 1);
  rows = 0;
  for (const TNvRefusal& r : rig.repl->Log()->GetRefusals()) {
    EXPECT_TRUE(r.Earlier) << r.Table;
    rows += r.Rows;
  }
  EXPECT_EQ(rows, static_cast<int>(hostile.size()));
  EXPECT_EQ(Read(dbs.local, std::string(kLogRow) + " where CODE >= 1000 order by CODE"), hostileRows);
  EXPECT_EQ(Take(dbs.remote), expected);

  // The canaries of both sides are untouched.
  for (const auto& db : {dbs.local, dbs.remote}) {
    SCOPED_TRACE(db);
    EXPECT_EQ(Read(db, "select ID, SECRET from CANARY order by ID"), (Rows{{"1", "secret"}}));
    EXPECT_EQ(Read(db, "select gen_id(GEN_CANARY, 0) from rdb$database"), (Rows{{"0"}}));
    EXPECT_EQ(Read(db, "select count(*) from RPL$USERS")[0][0], "1");
    EXPECT_EQ(
        Read(db, "select count(*) from CUSTOMER where NAME containing 'secret' or NOTE containing 'secret'")[0][0],
        "0");
  }
}

TEST(HostileLogFb, RowsNoCaptureWritesAreRefusedLeftAndNeverActedOn) { RefusedLeftAndNeverActedOn(0); }

TEST(HostileLogFb, RowsNoCaptureWritesAreRefusedLeftAndNeverActedOnInBatches) { RefusedLeftAndNeverActedOn(60); }

// A genuine change of a row meets a forged row of the other database that
// names the same row: a spelling no capture writes is refused (and the
// genuine change carried, never overwritten by the other side's old row); a
// spelling the capture may write is the same row, and the conflict is set
// apart. No spelling escapes the conflict.
TEST(HostileLogFb, NoSpellingEscapesAConflict) {
  struct Case {
    const char* what;
    std::string table, key;  // of the forged remote row, SQL values
    std::string refusal;     // empty: the row is the same row
  } cases[] = {
      {"the table name with trailing blanks", "'CUSTOMER  '", "'2'",
       "The log line of table CUSTOMER   was refused: its TABLE_NAME is not a plain identifier!"},
      {"the key with a leading zero", "'CUSTOMER'", "'02'",
       "The log line of table CUSTOMER was refused: its PK1_VALUE is not the text of a value of type INTEGER!"},
      {"the key with a trailing blank", "'CUSTOMER'", "'2 '",
       "The log line of table CUSTOMER was refused: its PK1_VALUE is not the text of a value of type INTEGER!"},
      {"the key as the capture writes it", "'CUSTOMER'", "'2'", ""},
      {"a text key with a trailing blank", "'TAGS'", "'ab '", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDatabases dbs({CustomerTable(), TagTable()});
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db, "insert into CUSTOMER (ID, NAME) values (2, 'Bob')");
      Sql(db, "insert into TAGS (CODE, V) values ('ab', 'old')");
      Sql(db, "delete from RPL$LOG");
    }
    const bool tags = c.table == "'TAGS'";
    Sql(dbs.local,
        tags ? "update TAGS set V = 'new' where CODE = 'ab'" : "update CUSTOMER set NAME = 'Bob2' where ID = 2", kApp);
    Sql(dbs.remote,
        "insert into RPL$LOG (CODE, LOGIN, TABLE_NAME, PK1_NAME, PK1_VALUE, PRIORITY) values (1000, 'LREPL', " +
            c.table + ", " + (tags ? "'CODE'" : "'ID'") + ", " + c.key + ", 1)");
    ReplicatorRig rig(dbs.local, dbs.remote);
    EventLog ev(*rig.repl);
    int conflicts = 0;
    rig.repl->OnConflict = [&](TObject*) { ++conflicts; };
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    const std::string sql = tags ? "select V from TAGS" : "select NAME from CUSTOMER";
    EXPECT_EQ(Read(dbs.local, sql), (Rows{{tags ? "new" : "Bob2"}}));
    if (!c.refusal.empty()) {
      EXPECT_EQ(ev.refused, (std::vector<std::string>{c.refusal}));
      EXPECT_EQ(conflicts, 0);
      EXPECT_EQ(Read(dbs.remote, sql), (Rows{{"Bob2"}}));
      EXPECT_EQ(Read(dbs.remote, "select CODE, CONFLICT from RPL$LOG"), (Rows{{"1000", "R"}}));
    } else {
      EXPECT_TRUE(ev.refused.empty()) << ev.refused[0];
      EXPECT_EQ(conflicts, 1);
      EXPECT_EQ(Read(dbs.remote, sql), (Rows{{tags ? "old" : "Bob"}}));
      EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS")[0][0], "1");
    }
  }
}

// A table name that is not valid text for the connection's character set is
// refused with its line (it is no plain identifier); it never reaches a
// statement, and the other lines are carried.
TEST(HostileLogFb, TextTheConnectionCannotTakeIsRefusedWithItsLine) {
  TwoDatabases dbs({CustomerTable()});
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    app.Exec("insert into RPL$LOG (CODE, LOGIN, PRIORITY, TABLE_NAME, PK1_NAME, PK1_VALUE) values (1000, 'RREPL', 0, "
             "ascii_char(201), 'ID', '1')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->LocalDB()->CharSet = "UTF8";
  rig.repl->RemoteDB()->CharSet = "UTF8";
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  ASSERT_EQ(ev.refused.size(), 1u);
  EXPECT_NE(ev.refused[0].find(" was refused: its TABLE_NAME is not a plain identifier!"), std::string::npos)
      << ev.refused[0];
  EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
  EXPECT_EQ(Read(dbs.remote, "select ID, NAME from CUSTOMER"), (Rows{{"1", "Ada"}}));
  EXPECT_EQ(Read(dbs.local, "select CODE from RPL$LOG"), (Rows{{"1000"}}));
}

// An application that sets RPL$LOCAL on a row both databases hold (it needs
// only the right to update the table) does not have that row re-keyed on
// one side: its line fails, nothing is given a new key (the remote generator
// is not even drawn from), and once the mark is taken back both sides are
// equal again. A row marked in the remote database is never re-keyed either.
TEST(HostileLogFb, ARowBothSidesHoldIsNeverGivenANewKey) {
  TwoDatabases dbs({CustomerTable()}, {CustomerTable()}, 1, true);
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create generator GEN_CUSTOMER");
    Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
    Sql(db, "insert into CUSTOMER (ID, NAME) values (3, 'Cy')");
    Sql(db, "insert into CUSTOMER (ID, NAME) values (4, 'Di')");
    Sql(db, "delete from RPL$LOG");
  }
  Sql(dbs.remote, "set generator GEN_CUSTOMER to 100");
  Sql(dbs.local, "update CUSTOMER set RPL$LOCAL = 'Y' where ID = 3", kApp);
  Sql(dbs.remote, "update CUSTOMER set RPL$LOCAL = 'Y' where ID = 4", kApp);
  // A new row keyed locally is still given its key.
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (-1, 'New', 'Y')", kApp);

  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.refused.empty()) << ev.refused[0];
  std::vector<std::string> errors = ev.errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "The log line of table CUSTOMER was not carried: its row ID=3 is in the remote database "
                        "already, and a row both databases hold is never given a new key (set its RPL$LOCAL back to "
                        "'N' to carry its change)!",
                        "The log line of table CUSTOMER was not carried: its row ID=4 is marked RPL$LOCAL = 'Y' in "
                        "the remote database, where no row is given a new key!"}));
  const char* rows = "select ID, NAME from CUSTOMER order by ID";
  EXPECT_EQ(Read(dbs.remote, rows), (Rows{{"3", "Cy"}, {"4", "Di"}, {"101", "New"}}));
  EXPECT_EQ(Read(dbs.local, "select ID, NAME, RPL$LOCAL from CUSTOMER order by ID"),
            (Rows{{"3", "Cy", "Y"}, {"4", "Di", "N"}, {"101", "New", "N"}}));
  EXPECT_EQ(Read(dbs.remote, "select gen_id(GEN_CUSTOMER, 0) from rdb$database"), (Rows{{"101"}}));
  EXPECT_EQ(PendingFor(dbs.local), 2);
  EXPECT_EQ(PendingFor(dbs.remote), 2);

  // The marks taken back, both changes are carried and the sides are equal.
  Sql(dbs.local, "update CUSTOMER set RPL$LOCAL = 'N' where ID = 3", kApp);
  Sql(dbs.remote, "update CUSTOMER set RPL$LOCAL = 'N' where ID = 4", kApp);
  ev.errors.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, rows), Read(dbs.local, rows));
  EXPECT_EQ(Read(dbs.remote, rows), (Rows{{"3", "Cy"}, {"4", "Di"}, {"101", "New"}}));
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
}

// A row both databases hold, marked 'Y' locally while the remote database
// changed it in the same period: the remote line makes the remote row
// another one, so the local row gets its new key and the remote row arrives
// under its old key. Both databases end with the row under both keys, equal.
TEST(HostileLogFb, ARowMarkedWhileTheOtherSideChangedItEndsEqualOnBothSides) {
  for (int batchLines : {0, 60}) {
    SCOPED_TRACE("BatchLines " + std::to_string(batchLines));
    TwoDatabases dbs({CustomerTable()}, {CustomerTable()}, 1, true);
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db, "create generator GEN_CUSTOMER");
      Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
      Sql(db, "insert into CUSTOMER (ID, NAME) values (3, 'Cy')");
      Sql(db, "delete from RPL$LOG");
    }
    Sql(dbs.remote, "set generator GEN_CUSTOMER to 100");
    Sql(dbs.local, "update CUSTOMER set RPL$LOCAL = 'Y' where ID = 3", kApp);
    Sql(dbs.remote, "update CUSTOMER set NAME = 'Cy remote' where ID = 3", kApp);

    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->BatchLines = batchLines;
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_TRUE(ev.refused.empty()) << ev.refused[0];
    const char* rows = "select ID, NAME, RPL$LOCAL from CUSTOMER order by ID";
    const Rows both = {{"3", "Cy remote", "N"}, {"101", "Cy", "N"}};
    EXPECT_EQ(Read(dbs.local, rows), both);
    EXPECT_EQ(Read(dbs.remote, rows), both);
    EXPECT_EQ(PendingFor(dbs.local), 0);
    EXPECT_EQ(PendingFor(dbs.remote), 0);
  }
}

// Forged conflict records: a record is acted on only when both databases hold
// it with the same code and keys, and blank keys never stand for every row.
// Each record below names the remote login as winner, which would delete the
// local side's pending rows; the genuine local change is carried instead.
TEST(HostileLogFb, ForgedConflictRecordsAreNotActedOn) {
  const std::string insert = "insert into RPL$CONFLICTS (CODE, USER1, USER2, TABLE_NAME, PK1_VALUE, REF_VALUE, "
                             "CHOSEN_USER) values ";
  struct Case {
    const char* what;
    std::string local, remote;  // the record written into each database ("" for none)
  } cases[] = {
      {"blank keys on both sides", "(1, 'RREPL', 'LREPL', 'CUSTOMER', null, null, 'RREPL')",
       "(1, 'RREPL', 'LREPL', 'CUSTOMER', null, null, 'RREPL')"},
      {"blank keys and blank reference", "(1, 'RREPL', 'LREPL', 'CUSTOMER', '', '  ', 'RREPL')",
       "(1, 'RREPL', 'LREPL', 'CUSTOMER', '', '  ', 'RREPL')"},
      {"a record of the local database only", "(1, 'RREPL', 'LREPL', 'CUSTOMER', '1', null, 'RREPL')", ""},
      {"another key on the remote side", "(1, 'RREPL', 'LREPL', 'CUSTOMER', '1', null, 'RREPL')",
       "(1, 'RREPL', 'LREPL', 'CUSTOMER', '2', null, null)"},
      {"another code on the remote side", "(1, 'RREPL', 'LREPL', 'CUSTOMER', '1', null, 'RREPL')",
       "(2, 'RREPL', 'LREPL', 'CUSTOMER', '1', null, null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDatabases dbs({CustomerTable()});
    {
      Conn app(dbs.local, kApp);
      app.Exec("insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
      app.Exec(insert + c.local);
      app.Commit();
      if (!c.remote.empty()) {
        Conn rapp(dbs.remote, kApp);
        rapp.Exec(insert + c.remote);
        rapp.Commit();
      }
    }
    ReplicatorRig rig(dbs.local, dbs.remote);
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_EQ(Read(dbs.remote, "select ID, NAME from CUSTOMER"), (Rows{{"1", "Ada"}}));
    EXPECT_EQ(PendingFor(dbs.local), 0);
    // The forged records stay as they were.
    EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS")[0][0], "1");
    EXPECT_EQ(Read(dbs.remote, "select count(*) from RPL$CONFLICTS")[0][0], c.remote.empty() ? "0" : "1");
  }
}

}  // namespace
}  // namespace replidex::testing
