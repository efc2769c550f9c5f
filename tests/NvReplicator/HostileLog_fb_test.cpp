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

void Prepare(const std::string& db) {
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
}

struct Snapshot {
  Rows canary, users, generator, customers, lines, notes;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& db) {
  return {Read(db, "select ID, SECRET from CANARY order by ID"),
          Read(db, "select LOGIN from RPL$USERS order by 1"),
          Read(db, "select gen_id(GEN_CANARY, 0) from rdb$database"),
          Read(db, "select ID, NAME, NOTE from CUSTOMER order by ID"),
          Read(db, "select ID, CUST_ID, QTY from ORDERLINE order by ID"),
          Read(db, "select ID, NOTE from NOTES order by ID")};
}

// Line by line, and with the lines written in batches (the hostile rows then
// sit among genuine lines of the same table that a block would carry).
void RefusedLeftAndNeverActedOn(int batchLines) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable()});
  for (const auto& db : {dbs.local, dbs.remote}) Prepare(db);
  const std::string longName(60, 'C');
  const std::string forge =
      "EXECUTE PROCEDURE RPL$GENERATE_LOG('CANARY', 'ID', '1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL)";
  const std::string refused = " was refused: ";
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
           "the table is not replicated (no capture trigger of the local database logs it)!"},
      {"a replicated table under a column that is not its key",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'NAME'"}, {"PK1_VALUE", "'Ada'"}},
       "The log line of table CUSTOMER" + refused +
           "its key columns (NAME) are not those the table is replicated with (ID)!"},
      {"a keyed table as a reference line",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"REF_FIELD", "'ID'"}, {"REF_VALUE", "'1'"}},
       "The log line of table CUSTOMER" + refused +
           "the table is not replicated by a reference column, the line names ID!"},
      // 2. procedures that are not configured wrappers
      {"a procedure that is not wrapped",
       {{"TABLE_NAME", "'CANARY_PROC'"},
        {"PK1_VALUE", "'1'"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE CANARY_PROC(99, ''x'')'"}},
       "The log line of procedure CANARY_PROC" + refused +
           "it calls CANARY_PROC, which is not a wrapper of a replicated procedure in the local database!"},
      {"the log procedure, forging rows",
       {{"TABLE_NAME", "'ADD_NOTE'"}, {"PK1_VALUE", "'2'"}, {"PROCEDURE_STATEMENT", Quote(forge)}},
       "The log line of procedure ADD_NOTE" + refused +
           "it calls RPL$GENERATE_LOG, a procedure of the replication itself!"},
      {"a wrapper logged under another procedure",
       {{"TABLE_NAME", "'CANARY_PROC'"},
        {"PK1_VALUE", "'3'"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(7, ''x'')'"}},
       "The log line of procedure CANARY_PROC" + refused +
           "it calls RPL$ADD_NOTE, the wrapper of ADD_NOTE in the local database!"},
      {"a wrapper with an argument too many",
       {{"TABLE_NAME", "'ADD_NOTE'"},
        {"PK1_VALUE", "'4'"},
        {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(7, ''x'', 1)'"}},
       "The log line of procedure ADD_NOTE" + refused + "it passes 3 arguments to RPL$ADD_NOTE, which takes 2!"},
      // 3. expressions that are not the configured one
      {"a subquery as key expression",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'3'"},
        {"PK1_GEN", "'(select SECRET from CANARY)'"}},
       "The log line of table CUSTOMER" + refused + "PK1_GEN is not an expression the capture of the table writes!"},
      {"another generator",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'4'"},
        {"PK1_GEN", "'GEN_ID(GEN_CANARY, 1)'"}},
       "The log line of table CUSTOMER" + refused + "PK1_GEN is not an expression the capture of the table writes!"},
      {"a stored function",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'5'"}, {"PK1_GEN", "'SECRET_FN()'"}},
       "The log line of table CUSTOMER" + refused + "PK1_GEN is not an expression the capture of the table writes!"},
      {"a selectable procedure on a reference line",
       {{"TABLE_NAME", "'ORDERLINE'"},
        {"PK1_NAME", "'ID'"},
        {"REF_FIELD", "'CUST_ID'"},
        {"REF_VALUE", "'7'"},
        {"PK1_GEN", "'(SELECT S FROM SECRET_SP)'"}},
       "The log line of table ORDERLINE" + refused + "PK1_GEN is not an expression the capture of the table writes!"},
      // 4. rows the log could not hold or delete
      {"a procedure line without a name",
       {{"PK1_VALUE", "'5'"}, {"PROCEDURE_STATEMENT", "'EXECUTE PROCEDURE RPL$ADD_NOTE(9, ''n'')'"}},
       "The log line of procedure " + refused + "it names no procedure!"},
      {"a table name longer than 50 characters",
       {{"TABLE_NAME", Quote(longName)}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'1'"}},
       "The log line of table " + longName + refused +
           "the table is not replicated (no capture trigger of the local database logs it)!"},
      {"a key value holding a NUL",
       {{"TABLE_NAME", "'CUSTOMER'"}, {"PK1_NAME", "'ID'"}, {"PK1_VALUE", "'2' || ascii_char(0) || 'x'"}},
       "The log line of table CUSTOMER" + refused + "its PK1_VALUE '2\\x00x' holds a NUL byte!"},
      // 5. a row hijacking a genuine change of the same key
      {"a second expression for a genuine change",
       {{"TABLE_NAME", "'CUSTOMER'"},
        {"PK1_NAME", "'ID'"},
        {"PK1_VALUE", "'1'"},
        {"PK1_GEN", "'GEN_ID(GEN_CANARY, 1)'"}},
       "The log line of table CUSTOMER" + refused + "PK1_GEN is not an expression the capture of the table writes!"},
  };

  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    app.Exec("insert into CUSTOMER (ID, NAME) values (2, 'Bob')");
    app.Exec("insert into ORDERLINE values (1, 7, 1, 'N')");
    app.Exec("execute procedure RPL$ADD_NOTE(5, 'hello')");
    int code = 1000;
    for (const auto& h : hostile) {
      std::string cols = "CODE, LOGIN, PRIORITY", vals = std::to_string(code++) + ", 'RREPL', 1";
      for (const auto& [c, v] : h.columns) {
        cols += ", " + c;
        vals += ", " + v;
      }
      app.Exec("insert into RPL$LOG (" + cols + ") values (" + vals + ")");
    }
    app.Commit();
    Conn rapp(dbs.remote, kApp);
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (10, 'Rem')");
    rapp.Commit();
  }
  const Snapshot remoteBefore = Take(dbs.remote);
  const Rows hostileRows = Read(dbs.local, "select * from RPL$LOG where CODE >= 1000 order by CODE");
  ASSERT_EQ(hostileRows.size(), hostile.size());

  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->BatchLines = batchLines;
  EventLog ev(*rig.repl);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ev.events.clear();
    ev.errors.clear();
    rig.repl->Replicate();
    // One message per hostile row, each naming its table and reason; the run
    // itself goes on.
    EXPECT_EQ(ev.Count("OnException"), 0);
    EXPECT_EQ(ev.errors.size(), hostile.size());
    for (const auto& h : hostile) {
      const auto same = std::count_if(hostile.begin(), hostile.end(),
                                      [&](const Hostile& o) { return o.message == h.message; });
      EXPECT_EQ(std::count(ev.errors.begin(), ev.errors.end(), h.message), same) << h.what << ": " << h.message;
    }
    // Every hostile row is still in the log, unchanged.
    EXPECT_EQ(Read(dbs.local, "select * from RPL$LOG where CODE >= 1000 order by CODE"), hostileRows);
    EXPECT_EQ(PendingFor(dbs.local), static_cast<int>(hostile.size()));
    EXPECT_EQ(PendingFor(dbs.remote), 0);
  }
  // The genuine changes of both sides were carried.
  EXPECT_EQ(ev.Count("OnRowReplicated"), 0);  // the second run had nothing genuine left
  Snapshot expected = remoteBefore;
  expected.customers = {{"1", "Ada", "<null>"}, {"2", "Bob", "<null>"}, {"10", "Rem", "<null>"}};
  expected.lines = {{"1", "7", "1"}};
  expected.notes = {{"5", "hello"}};
  EXPECT_EQ(Take(dbs.remote), expected);
  EXPECT_EQ(Read(dbs.local, "select ID, NAME from CUSTOMER order by ID"),
            (Rows{{"1", "Ada"}, {"2", "Bob"}, {"10", "Rem"}}));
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

// A table name that is not valid text for the connection's character set
// fails its own line (the catalogue cannot take it), not the run.
TEST(HostileLogFb, TextTheConnectionCannotTakeFailsOnlyItsLine) {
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
  EXPECT_EQ(ev.Count("OnException"), 0);
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_NE(ev.errors[0].find("Malformed string"), std::string::npos) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
  EXPECT_EQ(Read(dbs.remote, "select ID, NAME from CUSTOMER"), (Rows{{"1", "Ada"}}));
  EXPECT_EQ(Read(dbs.local, "select CODE from RPL$LOG"), (Rows{{"1000"}}));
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
