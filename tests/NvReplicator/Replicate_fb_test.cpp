// Whole replication runs between two real embedded databases prepared with the
// generated schema and triggers; application changes are made under their own
// login, the replicator uses its two replication logins.
#include <gtest/gtest.h>

#include <algorithm>

#include <replidex/NvLog/NvLog.h>
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

const char* kCustomers = "select ID, NAME, NOTE from CUSTOMER order by ID";

Rows Customers(const std::string& db) { return Read(db, kCustomers); }

TEST(ReplicateFb, ChangesOfBothSidesArriveAndNothingIsLeft) {
  TwoDatabases dbs({CustomerTable()});
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    app.Exec("insert into CUSTOMER (ID, NAME) values (2, 'Bob')");
    app.Exec("insert into CUSTOMER (ID, NAME) values (3, 'Cy')");
    app.Exec("update CUSTOMER set NAME = 'Ada2' where ID = 1");
    app.Exec("update CUSTOMER set NOTE = 'n' where ID = 1");
    app.Commit();
    Conn rapp(dbs.remote, kApp);
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (10, 'Dan')");
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (11, 'Eve')");
    rapp.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  // Five rows changed: the insert and two updates of row 1 are one line.
  EXPECT_EQ(ev.Count("OnRowReplicated"), 5);
  const Rows expected1 = {{"1", "Ada2", "n"},
                          {"2", "Bob", "<null>"},
                          {"3", "Cy", "<null>"},
                          {"10", "Dan", "<null>"},
                          {"11", "Eve", "<null>"}};
  EXPECT_EQ(Customers(dbs.local), expected1);
  EXPECT_EQ(Customers(dbs.remote), expected1);
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);

  {
    Conn app(dbs.local, kApp);
    app.Exec("update CUSTOMER set ID = 20 where ID = 2");
    app.Exec("delete from CUSTOMER where ID = 3");
    app.Commit();
    Conn rapp(dbs.remote, kApp);
    rapp.Exec("update CUSTOMER set NAME = 'Dan2' where ID = 10");
    rapp.Exec("delete from CUSTOMER where ID = 11");
    rapp.Commit();
  }
  ev.events.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  const Rows expected2 = {{"1", "Ada2", "n"}, {"10", "Dan2", "<null>"}, {"20", "Bob", "<null>"}};
  EXPECT_EQ(Customers(dbs.local), expected2);
  EXPECT_EQ(Customers(dbs.remote), expected2);
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);

  ev.events.clear();
  rig.repl->Replicate();
  EXPECT_EQ(ev.Count("OnEmptyLog"), 1);
  EXPECT_EQ(ev.Count("OnRowReplicating"), 0);
  EXPECT_EQ(Customers(dbs.remote), expected2);
}

TEST(ReplicateFb, ConflictIsSetApartAndResolvedByChoice) {
  struct Case {
    const char* chosen;
    const char* winner;
  } cases[] = {{"  RREPL  ", "remote"}, {" LREPL", "local"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    TwoDatabases dbs({CustomerTable()});
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    ReplicatorRig rig(dbs.local, dbs.remote);
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    ASSERT_EQ(Customers(dbs.remote), Customers(dbs.local));
    {
      Conn app(dbs.local, kApp);
      app.Exec("update CUSTOMER set NAME = 'local' where ID = 1");
      app.Commit();
      Conn rapp(dbs.remote, kApp);
      rapp.Exec("update CUSTOMER set NAME = 'remote' where ID = 1");
      rapp.Commit();
    }
    ev.events.clear();
    rig.repl->Replicate();
    EXPECT_EQ(ev.Count("OnConflict"), 1);
    EXPECT_EQ(ev.Count("OnRowReplicating"), 0);
    EXPECT_EQ(Read(dbs.local, "select NAME from CUSTOMER")[0][0], "local");
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER")[0][0], "remote");
    const char* conflicts = "select CODE, USER1, USER2, TABLE_NAME, PK1_VALUE, CHOSEN_USER from RPL$CONFLICTS";
    Rows lc = Read(dbs.local, conflicts), rc = Read(dbs.remote, conflicts);
    ASSERT_EQ(lc.size(), 1u);
    EXPECT_EQ(lc, rc);
    EXPECT_EQ(lc[0][1], "RREPL");
    EXPECT_EQ(lc[0][2], "LREPL");
    EXPECT_EQ(lc[0][3], "CUSTOMER");
    EXPECT_EQ(lc[0][4], "1");
    EXPECT_EQ(lc[0][5], "<null>");
    for (const auto& db : {dbs.local, dbs.remote}) {
      EXPECT_EQ(Read(db, "select count(*) from RPL$LOG where CONFLICT = 'Y'")[0][0],
                Read(db, "select count(*) from RPL$LOG")[0][0]);
      EXPECT_NE(Read(db, "select count(*) from RPL$LOG")[0][0], "0");
    }
    // A second run without a choice changes nothing and reports nothing new.
    ev.events.clear();
    rig.repl->Replicate();
    EXPECT_EQ(ev.Count("OnConflict"), 0);
    EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS")[0][0], "1");

    Sql(dbs.local, std::string("update RPL$CONFLICTS set CHOSEN_USER = '") + c.chosen + "'");
    ev.events.clear();
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty());
    EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
    EXPECT_EQ(Read(dbs.local, "select NAME from CUSTOMER")[0][0], c.winner);
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER")[0][0], c.winner);
    EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS")[0][0], "0");
    EXPECT_EQ(Read(dbs.remote, "select count(*) from RPL$CONFLICTS")[0][0], "0");
    EXPECT_EQ(PendingFor(dbs.local), 0);
    EXPECT_EQ(PendingFor(dbs.remote), 0);
  }
}

TEST(ReplicateFb, ReferenceConflictIsRecordedByItsReferenceValue) {
  TwoDatabases dbs({OrderLineTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into ORDERLINE values (1, 7, 1, 'N')");
    Sql(db, "insert into ORDERLINE values (9, 8, 1, 'N')");
    Sql(db, "delete from RPL$LOG");
  }
  Sql(dbs.local, "insert into ORDERLINE values (2, 7, 2, 'N')", kApp);
  Sql(dbs.local, "update ORDERLINE set QTY = 5 where ID = 9", kApp);
  Sql(dbs.remote, "update ORDERLINE set QTY = 3 where ID = 1", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_EQ(ev.Count("OnConflict"), 1);
  // Reference 8 was changed on one side only and is carried.
  EXPECT_EQ(Read(dbs.remote, "select QTY from ORDERLINE where ID = 9")[0][0], "5");
  const char* record = "select TABLE_NAME, REF_VALUE, PK1_VALUE from RPL$CONFLICTS";
  EXPECT_EQ(Read(dbs.local, record), (Rows{{"ORDERLINE", "7", "<null>"}}));
  EXPECT_EQ(Read(dbs.remote, record), Read(dbs.local, record));
  for (const auto& db : {dbs.local, dbs.remote})
    EXPECT_EQ(Read(db, "select count(*) from RPL$LOG where REF_VALUE = '7' and CONFLICT <> 'Y'")[0][0], "0");
  Sql(dbs.local, "update RPL$CONFLICTS set CHOSEN_USER = 'RREPL'");
  rig.repl->Replicate();
  const char* sql = "select ID, CUST_ID, QTY from ORDERLINE order by ID";
  EXPECT_EQ(Read(dbs.local, sql), (Rows{{"1", "7", "3"}, {"9", "8", "5"}}));
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
}

// Recording a conflict fails in the local database after the remote record
// was written: the run ends with OnException and neither database keeps
// anything of the conflict.
TEST(ReplicateFb, HalfRecordedConflictLeavesNothingBehind) {
  TwoDatabases dbs({CustomerTable()});
  Sql(dbs.local, "alter table RPL$CONFLICTS add constraint NO_CUSTOMER check (TABLE_NAME <> 'CUSTOMER')");
  // Different rows: the same row on both sides would be no conflict.
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'x')");
  Sql(dbs.remote, "insert into CUSTOMER (ID, NAME) values (1, 'y')");
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_EQ(ev.Count("OnException"), 1);
  EXPECT_EQ(ev.Count("OnConflict"), 0);
  for (const auto& db : {dbs.local, dbs.remote}) {
    EXPECT_EQ(Read(db, "select count(*) from RPL$CONFLICTS")[0][0], "0");
    EXPECT_EQ(Read(db, "select count(*) from RPL$LOG where CONFLICT = 'Y'")[0][0], "0");
  }
}

// A master keyed locally and its details: the master gets its key from the
// remote generator, the local row is re-keyed, and the detail line of the same
// run (legacy mode) follows the new key.
TEST(ReplicateFb, LocallyKeyedRowGetsTheRemoteKeyAndItsDetailsFollow) {
  TableSpec master = CustomerTable();
  master.gen1Name = "NOTE";
  master.gen1Value = "'GEN_ID(GEN_NOTE, 1)'";
  TableSpec detail = OrderLineTable();
  detail.ddl =
      "create table ORDERLINE (ID integer not null primary key, CUST_ID integer references CUSTOMER (ID) on update "
      "cascade on delete cascade, QTY integer)";
  TwoDatabases dbs({master, detail});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create generator GEN_CUSTOMER");
    Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
    Sql(db, "create generator GEN_NOTE");
    Sql(db, "grant usage on generator GEN_NOTE to PUBLIC");
    Sql(db, "create table RPL$TABLES (TABLE_NAME varchar(100), REF_TABLE varchar(50), REF_TABLE_KEY varchar(50))");
    Sql(db, "grant select on RPL$TABLES to PUBLIC");
    Sql(db, "insert into RPL$TABLES values ('CUSTOMER', null, null)");
    Sql(db, "insert into RPL$TABLES values ('ORDERLINE', 'CUSTOMER', 'ID')");
  }
  Sql(dbs.remote, "set generator GEN_CUSTOMER to 1000");
  Sql(dbs.remote, "set generator GEN_NOTE to 500");
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (-1, 'Temp', 'Y')");
    app.Exec("insert into ORDERLINE (ID, CUST_ID, QTY) values (1, -1, 5)");
    app.Exec("insert into ORDERLINE (ID, CUST_ID, QTY) values (2, -1, 6)");
    app.Commit();
  }
  EXPECT_EQ(Read(dbs.local, "select PK1_GEN from RPL$LOG where TABLE_NAME = 'CUSTOMER'")[0][0],
            "GEN_ID(GEN_CUSTOMER, 1)");
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->SetLegacyRplTables(true);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  // The key, then the generated column; only the key is remembered.
  std::vector<std::string> gens;
  for (const auto& e : ev.events)
    if (e.rfind("OnGen", 0) == 0) gens.push_back(e);
  EXPECT_EQ(gens,
            (std::vector<std::string>{"OnGenReplicating", "OnGenReplicated ID=1001", "OnGenReplicated NOTE=501"}));
  ASSERT_EQ(rig.repl->GeneratorList().size(), 1u);
  EXPECT_EQ(rig.repl->GeneratorList()[0]->TableName, "CUSTOMER");
  EXPECT_EQ(rig.repl->GeneratorList()[0]->KeyName, "ID");
  EXPECT_EQ(rig.repl->GeneratorList()[0]->OldValue, "-1");
  EXPECT_EQ(rig.repl->GeneratorList()[0]->NewValue, "1001");
  const Rows masters = {{"1001", "Temp", "501", "N"}};
  EXPECT_EQ(Read(dbs.remote, "select ID, NAME, NOTE, RPL$LOCAL from CUSTOMER"), masters);
  EXPECT_EQ(Read(dbs.local, "select ID, NAME, NOTE, RPL$LOCAL from CUSTOMER"), masters);
  const Rows details = {{"1", "1001", "5"}, {"2", "1001", "6"}};
  const char* detailSql = "select ID, CUST_ID, QTY from ORDERLINE order by ID";
  EXPECT_EQ(Read(dbs.remote, detailSql), details);
  EXPECT_EQ(Read(dbs.local, detailSql), details);
  // The details' log rows name the provisional key; they stay for the next
  // run, which finds no source row under it any more and changes nothing.
  EXPECT_EQ(PendingFor(dbs.local), 2);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  // The rewrite is forgotten at the next run.
  EXPECT_TRUE(rig.repl->GeneratorList().empty());
  EXPECT_EQ(Read(dbs.remote, detailSql), details);
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

TEST(ReplicateFb, ReferenceRowsOfTheDestinationEqualTheSource) {
  TwoDatabases dbs({OrderLineTable()});
  const char* sql = "select ID, CUST_ID, QTY from ORDERLINE order by ID";
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into ORDERLINE values (1, 7, 1, 'N')");
    app.Exec("insert into ORDERLINE values (2, 7, 2, 'N')");
    app.Exec("insert into ORDERLINE values (3, 8, 1, 'N')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  EXPECT_EQ(Read(dbs.remote, sql).size(), 3u);
  {
    Conn rapp(dbs.remote, kApp);
    rapp.Exec("delete from ORDERLINE where ID = 2");
    rapp.Exec("update ORDERLINE set QTY = 9 where ID = 3");
    rapp.Exec("insert into ORDERLINE values (4, 7, 5, 'N')");
    rapp.Exec("insert into ORDERLINE values (5, 7, 6, 'N')");
    rapp.Commit();
  }
  ev.events.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  const Rows expected = {{"1", "7", "1"}, {"3", "8", "9"}, {"4", "7", "5"}, {"5", "7", "6"}};
  EXPECT_EQ(Read(dbs.local, sql), expected);
  EXPECT_EQ(Read(dbs.remote, sql), expected);
  // The line of reference 7: its two destination rows replaced by the three source rows.
  std::vector<std::string> queries;
  for (const auto& e : ev.events)
    if (e.rfind("OnQueryDone", 0) == 0) queries.push_back(e);
  const std::vector<std::string> expectedQueries = {"OnQueryDone select 3", "OnQueryDone delete 2",
                                                    "OnQueryDone insert 3", "OnQueryDone select 1",
                                                    "OnQueryDone delete 1", "OnQueryDone insert 1"};
  EXPECT_EQ(queries, expectedQueries);
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
}

// A reference table whose key has an expression: the destination draws the
// keys of the rows it receives from its own generator.
TEST(ReplicateFb, ReferenceRowsGetKeysFromTheDestinationGenerator) {
  TableSpec lines = OrderLineTable();
  lines.pk1Gen = "'GEN_ID(GEN_LINE, 1)'";
  TwoDatabases dbs({lines});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create generator GEN_LINE");
    Sql(db, "grant usage on generator GEN_LINE to PUBLIC");
  }
  Sql(dbs.remote, "set generator GEN_LINE to 700");
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into ORDERLINE values (1, 7, 10, 'N')");
    app.Exec("insert into ORDERLINE values (2, 7, 20, 'N')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, "select ID, CUST_ID, QTY from ORDERLINE order by QTY"),
            (Rows{{"701", "7", "10"}, {"702", "7", "20"}}));
  EXPECT_EQ(Read(dbs.local, "select ID from ORDERLINE order by ID"), (Rows{{"1"}, {"2"}}));
}

TEST(ReplicateFb, WrappedProcedureCallRunsOnTheOtherSide) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
    Sql(db, "grant all on NOTES to PUBLIC");
    AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
  }
  {
    Conn app(dbs.local, kApp);
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'O''Hara 100%')");
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'again')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnReplicateProc ADD_NOTE"), 2);
  const Rows expected = {{"1", "O'Hara 100%"}, {"1", "again"}};
  EXPECT_EQ(Read(dbs.remote, "select ID, NOTE from NOTES order by NOTE"), expected);
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
  rig.repl->Replicate();
  EXPECT_EQ(Read(dbs.remote, "select count(*) from NOTES")[0][0], "2");
}

// Replaying one call of a procedure deletes that call's log row only: a
// later call of the same procedure that fails stays pending.
TEST(ReplicateFb, EachProcedureCallKeepsItsOwnLogRow) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
    Sql(db, "grant all on NOTES to PUBLIC");
  }
  Sql(dbs.remote, "alter table NOTES add constraint NOT_BAD check (NOTE <> 'bad')");
  for (const auto& db : {dbs.local, dbs.remote})
    AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
  {
    Conn app(dbs.local, kApp);
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'good')");
    app.Exec("execute procedure RPL$ADD_NOTE(2, 'bad')");
    app.Exec("execute procedure RPL$ADD_NOTE(3, 'fine')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_EQ(ev.Count("OnReplicationError"), 1);
  EXPECT_EQ(ev.Count("OnRowReplicated"), 2);
  EXPECT_EQ(Read(dbs.remote, "select ID from NOTES order by ID"), (Rows{{"1"}, {"3"}}));
  EXPECT_EQ(Read(dbs.local, "select PROCEDURE_STATEMENT from RPL$LOG"),
            (Rows{{"EXECUTE PROCEDURE RPL$ADD_NOTE(2, 'bad')"}}));
  Sql(dbs.remote, "alter table NOTES drop constraint NOT_BAD");
  ev.errors.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, "select ID from NOTES order by ID"), (Rows{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

TEST(ReplicateFb, HarmonizeFieldsDropsColumnsTheRemoteSideLacks) {
  TableSpec wide = CustomerTable();
  wide.ddl = "create table CUSTOMER (ID integer not null primary key, NAME varchar(40), NOTE varchar(40), EXTRA "
             "varchar(10))";
  for (bool harmonize : {true, false}) {
    SCOPED_TRACE(harmonize);
    TwoDatabases dbs({wide}, {CustomerTable()});
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME, EXTRA) values (1, 'Ada', 'x')");
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->HarmonizeFields = harmonize;
    std::vector<std::string> lists;
    EventLog ev(*rig.repl);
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
      EXPECT_EQ(ev.Count("OnReplicationError"), 1);
      EXPECT_TRUE(Read(dbs.remote, kCustomers).empty());
      EXPECT_EQ(PendingFor(dbs.local), 1);
    }
    // Lines from the remote side are never harmonized; the columns their
    // source lacks are dropped anyway.
    Sql(dbs.remote, "insert into CUSTOMER (ID, NAME) values (2, 'Bob')");
    ev.errors.clear();
    rig.repl->Replicate();
    EXPECT_EQ(Read(dbs.local, "select ID, NAME, EXTRA from CUSTOMER where ID = 2"), (Rows{{"2", "Bob", "<null>"}}));
  }
}

// Columns of every common type arrive unchanged, also under a character key.
TEST(ReplicateFb, ValuesOfEveryCommonTypeArrive) {
  TableSpec typed;
  typed.name = "TYPED";
  typed.ddl = "create table TYPED (K char(6) not null primary key, D date, TS timestamp, N numeric(12,2), F double "
              "precision, B blob sub_type text, I integer, BI numeric(18,0), SI smallint, V varchar(30))";
  typed.pk1 = "K";
  TwoDatabases dbs({typed});
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into TYPED values ('O''H%K', '2024-02-29', '2024-02-29 13:45:10', -1234.50, 0.125, "
             "'a long text '' with quote', 7, 123456789012, -3, 'x:y %K', 'N')");
    app.Exec("insert into TYPED (K) values ('EMPTY')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  const char* sql = "select K, D, TS, N, F, B, I, BI, SI, V, RPL$LOCAL from TYPED order by K";
  const Rows local = Read(dbs.local, sql);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(Read(dbs.remote, sql), local);
  // The same rows changed again travel as updates under the quoted key.
  {
    Conn app(dbs.local, kApp);
    app.Exec("update TYPED set V = 'changed', N = 0.01 where K = 'O''H%K'");
    app.Commit();
  }
  ev.events.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnQueryDone update 1"), 1);
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
}

TEST(ReplicateFb, RowsWithAKeyOfThreeColumns) {
  TableSpec triple;
  triple.name = "TRIPLE";
  triple.ddl = "create table TRIPLE (A integer not null, B varchar(10) not null, C integer not null, V varchar(10), "
               "primary key (A, B, C))";
  triple.pk1 = "A";
  triple.pk2 = "B";
  triple.pk3 = "C";
  TwoDatabases dbs({triple});
  const char* sql = "select A, B, C, V from TRIPLE order by A, B, C";
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into TRIPLE values (1, 'x', 1, 'v1', 'N')");
    app.Exec("insert into TRIPLE values (1, 'x', 2, 'v2', 'N')");
    app.Exec("insert into TRIPLE values (1, 'y', 1, 'v3', 'N')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  {
    Conn rapp(dbs.remote, kApp);
    rapp.Exec("update TRIPLE set B = 'z' where A = 1 and B = 'x' and C = 2");
    rapp.Exec("update TRIPLE set V = 'w' where A = 1 and B = 'x' and C = 1");
    rapp.Exec("delete from TRIPLE where B = 'y'");
    rapp.Commit();
  }
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  const Rows expected = {{"1", "x", "1", "w"}, {"1", "z", "2", "v2"}};
  EXPECT_EQ(Read(dbs.local, sql), expected);
  EXPECT_EQ(Read(dbs.remote, sql), expected);
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
}

// Key and other columns whose names hold a dollar sign, which a macro name
// cannot: inserts, updates and deletes arrive in both directions.
TEST(ReplicateFb, KeyColumnsWithADollarSign) {
  TableSpec items;
  items.name = "ITEM$S";
  items.ddl = "create table ITEM$S (K$ID integer not null, K2 varchar(10) not null, V$AL varchar(10), primary key "
              "(K$ID, K2))";
  items.pk1 = "K$ID";
  items.pk2 = "K2";
  TwoDatabases dbs({items});
  const char* sql = "select K$ID, K2, V$AL from ITEM$S order by K$ID";
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into ITEM$S (K$ID, K2, V$AL) values (1, 'a', 'one')");
    app.Exec("insert into ITEM$S (K$ID, K2, V$AL) values (2, 'b''%K2', 'two')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, sql), (Rows{{"1", "a", "one"}, {"2", "b'%K2", "two"}}));
  Sql(dbs.remote, "update ITEM$S set V$AL = 'changed' where K$ID = 2", kApp);
  Sql(dbs.local, "delete from ITEM$S where K$ID = 1", kApp);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  const Rows expected = {{"2", "b'%K2", "changed"}};
  EXPECT_EQ(Read(dbs.local, sql), expected);
  EXPECT_EQ(Read(dbs.remote, sql), expected);
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
}

// Keys of date and time types keep their fractions of a second.
TEST(ReplicateFb, TimestampKeysKeepTheirFractions) {
  TableSpec stamped;
  stamped.name = "STAMPED";
  stamped.ddl = "create table STAMPED (T timestamp not null primary key, V varchar(10), W timestamp)";
  stamped.pk1 = "T";
  TwoDatabases dbs({stamped});
  const char* sql = "select cast(T as varchar(30)), V, cast(W as varchar(30)) from STAMPED order by T";
  Sql(dbs.local, "insert into STAMPED values ('2024-01-02 03:04:05.6789', 'a', '1999-12-31 23:59:59.9999', 'N')", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  Sql(dbs.local, "update STAMPED set V = 'b'", kApp);
  ev.events.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnQueryDone update 1"), 1);
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  EXPECT_EQ(Read(dbs.remote, sql).size(), 1u);
}

// Dialect 3 databases: DATE and TIME are types of their own, also in keys.
TEST(ReplicateFb, DialectThreeDatesAndTimes) {
  TableSpec d3;
  d3.name = "AGENDA";
  d3.ddl = "create table AGENDA (D date not null, T time not null, V varchar(10), S timestamp, N numeric(15,3), "
           "BI bigint, primary key (D, T))";
  d3.pk1 = "D";
  d3.pk2 = "T";
  TwoDatabases dbs({d3}, {d3}, 3);
  const char* sql = "select D, cast(T as varchar(20)), V, cast(S as varchar(30)), N, BI from AGENDA order by D, T";
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into AGENDA values ('2024-03-01', '08:30:00.1234', 'a', '2024-03-01 08:30:00.5', 1.125, "
             "9007199254740993, 'N')");
    app.Exec("insert into AGENDA values ('2024-03-02', '23:59:59.9999', 'b', null, null, null, 'N')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->LocalDB()->SQLDialect = 3;
  rig.repl->RemoteDB()->SQLDialect = 3;
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  Sql(dbs.local, "update AGENDA set V = 'c' where V = 'a'", kApp);
  Sql(dbs.local, "update AGENDA set T = '10:00:00' where V = 'b'", kApp);
  ev.events.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  EXPECT_EQ(Read(dbs.remote, sql).size(), 2u);
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

// Rows written straight into RPL$LOG (any login may) never make the
// replicator run SQL of their own.
TEST(ReplicateFb, LinesWithForeignTextFailAndTouchNothing) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
    Sql(db, "grant all on NOTES to PUBLIC");
    AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
  }
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'one')");
    Sql(db, "insert into CUSTOMER (ID, NAME) values (2, 'two')");
    Sql(db, "insert into ORDERLINE values (1, 1, 1, 'N')");
    Sql(db, "delete from RPL$LOG");
  }
  struct Case {
    const char* what;
    const char* columns;
    const char* values;
  } cases[] = {
      {"table name", "TABLE_NAME, PK1_NAME, PK1_VALUE", "'CUSTOMER WHERE 1=1 --', 'ID', '101'"},
      {"key name", "TABLE_NAME, PK1_NAME, PK1_VALUE", "'CUSTOMER', 'ID = ID OR ID', '102'"},
      {"reference column", "TABLE_NAME, PK1_NAME, REF_FIELD, REF_VALUE", "'ORDERLINE', 'ID', 'CUST_ID OR 1=1', '103'"},
      {"generated column", "TABLE_NAME, PK1_NAME, PK1_VALUE, GEN1_NAME", "'CUSTOMER', 'ID', '104', 'NAME = NULL,NOTE'"},
      {"blank keys", "TABLE_NAME, PK1_VALUE", "'CUSTOMER', '105'"},
      {"key expression", "TABLE_NAME, PK1_NAME, PK1_VALUE, PK1_GEN",
       "'CUSTOMER', 'ID', '106', '1 as code_value from RPL$USERS union select 2'"},
      {"key expression hidden in a q-string", "TABLE_NAME, PK1_NAME, PK1_VALUE, PK1_GEN",
       "'CUSTOMER', 'ID', '107', 'q''{''}'' || 1 as code_value from RPL$USERS --'''"},
      {"statement", "TABLE_NAME, PK1_VALUE, PROCEDURE_STATEMENT", "'ADD_NOTE', '77', 'delete from CUSTOMER'"},
      {"statement argument", "TABLE_NAME, PK1_VALUE, PROCEDURE_STATEMENT",
       "'ADD_NOTE', '78', 'EXECUTE PROCEDURE RPL$ADD_NOTE((select count(*) from CUSTOMER), ''x'')'"},
  };
  {
    Conn app(dbs.local, kApp);
    for (const auto& c : cases)
      app.Exec(std::string("insert into RPL$LOG (CODE, LOGIN, PRIORITY, ") + c.columns +
               ") values (gen_id(GEN_RPL$LOG, 1), 'RREPL', 1, " + c.values + ")");
    // One good change in the same run.
    app.Exec("insert into CUSTOMER (ID, NAME) values (50, 'good')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  int refused = 0;
  std::vector<std::string> messages;
  EventLog ev(*rig.repl);
  rig.repl->OnReplicationError = [&](TObject*, const Exception& e, bool&) {
    if (dynamic_cast<const EReplError*>(&e)) ++refused;
    messages.push_back(e.Message());
  };
  rig.repl->Replicate();
  EXPECT_EQ(refused, static_cast<int>(std::size(cases)));
  for (const auto& m : messages)
    EXPECT_TRUE(m.find("CUSTOMER") != std::string::npos || m.find("ORDERLINE") != std::string::npos ||
                m.find("ADD_NOTE") != std::string::npos)
        << m;
  EXPECT_EQ(Read(dbs.remote, "select ID, NAME from CUSTOMER order by ID"),
            (Rows{{"1", "one"}, {"2", "two"}, {"50", "good"}}));
  EXPECT_EQ(Read(dbs.remote, "select ID, CUST_ID, QTY from ORDERLINE"), (Rows{{"1", "1", "1"}}));
  EXPECT_EQ(Read(dbs.remote, "select count(*) from NOTES")[0][0], "0");
  // The refused rows stay for the administrator; the good one is gone.
  EXPECT_EQ(PendingFor(dbs.local), static_cast<int>(std::size(cases)));
}

// A line whose statements fail half-way leaves nothing of itself behind,
// while the other lines of the run are committed.
TEST(ReplicateFb, FailingLineIsUndoneAndTheRestCommits) {
  TableSpec checkedCustomer = CustomerTable();
  checkedCustomer.ddl =
      "create table CUSTOMER (ID integer not null primary key, NAME varchar(40) check (NAME <> 'BAD'), NOTE "
      "varchar(40))";
  TableSpec checkedLines = OrderLineTable();
  checkedLines.ddl =
      "create table ORDERLINE (ID integer not null primary key, CUST_ID integer, QTY integer check (QTY < "
      "100))";
  TwoDatabases dbs({CustomerTable(), OrderLineTable()}, {checkedCustomer, checkedLines});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create generator GEN_CUSTOMER");
    Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
    Sql(db, "insert into ORDERLINE values (1, 7, 1, 'N')");
    Sql(db, "insert into ORDERLINE values (2, 7, 2, 'N')");
    Sql(db, "delete from RPL$LOG");
  }
  Sql(dbs.remote, "set generator GEN_CUSTOMER to 1000");
  {
    Conn app(dbs.local, kApp);
    // Reference line: the destination's rows are deleted, then one insert fails.
    app.Exec("update ORDERLINE set QTY = 500 where ID = 2");
    // Locally keyed row: re-keyed locally, then refused by the remote check.
    app.Exec("insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (-5, 'BAD', 'Y')");
    // A good line.
    app.Exec("insert into CUSTOMER (ID, NAME) values (3, 'fine')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_EQ(ev.Count("OnReplicationError"), 2);
  EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
  EXPECT_EQ(Read(dbs.remote, "select ID, CUST_ID, QTY from ORDERLINE order by ID"),
            (Rows{{"1", "7", "1"}, {"2", "7", "2"}}));
  EXPECT_EQ(Read(dbs.remote, "select ID, NAME from CUSTOMER order by ID"), (Rows{{"3", "fine"}}));
  // The local row keeps its provisional key and mark; its line stays pending.
  EXPECT_EQ(Read(dbs.local, "select ID, NAME, RPL$LOCAL from CUSTOMER order by ID"),
            (Rows{{"-5", "BAD", "Y"}, {"3", "fine", "N"}}));
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$LOG where TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '-5'")[0][0],
            "1");
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$LOG where TABLE_NAME = 'ORDERLINE'")[0][0], "2");
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$LOG where TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '3'")[0][0],
            "0");
  EXPECT_TRUE(rig.repl->GeneratorList().empty());
}

// Sixty lines of one table, keyed by texts holding quotes and percent signs:
// inserts, updates and deletes arrive with their events, and the statements
// are prepared once per table and kind, not once per line.
TEST(ReplicateFb, LinesOfOneTableShareTheirStatements) {
  TableSpec keyed;
  keyed.name = "KEYED";
  keyed.ddl = "create table KEYED (K varchar(20) not null primary key, V varchar(10))";
  keyed.pk1 = "K";
  TwoDatabases dbs({keyed});
  auto key = [](int i) { return "k'" + std::to_string(i) + "%K"; };
  auto quoted = [&](int i) { return "'" + ReplaceString(key(i), "'", "''") + "'"; };
  for (int i = 0; i < 40; ++i)
    for (const auto& db : {dbs.local, dbs.remote}) Sql(db, "insert into KEYED values (" + quoted(i) + ", 'old', 'N')");
  for (const auto& db : {dbs.local, dbs.remote}) Sql(db, "delete from RPL$LOG");
  {
    Conn app(dbs.local, kApp);
    for (int i = 0; i < 20; ++i) app.Exec("update KEYED set V = 'new' where K = " + quoted(i));
    for (int i = 20; i < 40; ++i) app.Exec("delete from KEYED where K = " + quoted(i));
    for (int i = 40; i < 60; ++i) app.Exec("insert into KEYED values (" + quoted(i) + ", 'added', 'N')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  uint64_t prepares = 0;
  rig.repl->OnFinished = [&](TObject*) {
    for (TNvDBParams* side : {rig.repl->LocalDB(), rig.repl->RemoteDB()})
      prepares += dynamic_cast<TNvFbDatabase*>(side->Database)->PrepareCount();
  };
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnRowReplicated"), 60);
  // Each line finds its own source row, or none for a deleted one.
  EXPECT_EQ(ev.Count("OnQueryDone select 1"), 40);
  EXPECT_EQ(ev.Count("OnQueryDone select 0"), 20);
  EXPECT_EQ(ev.Count("OnQueryDone update 1"), 20);
  EXPECT_EQ(ev.Count("OnQueryDone update 0"), 20);
  EXPECT_EQ(ev.Count("OnQueryDone insert 1"), 20);
  EXPECT_EQ(ev.Count("OnQueryDone delete 1"), 20);
  const char* sql = "select K, V from KEYED order by K";
  EXPECT_EQ(Read(dbs.remote, sql), Read(dbs.local, sql));
  EXPECT_EQ(Read(dbs.remote, sql).size(), 40u);
  EXPECT_EQ(Read(dbs.remote, "select V from KEYED where K = " + quoted(45))[0][0], "added");
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_LE(prepares, 20u);
}

// A destination without a key constraint may hold two rows of a key: the
// line's delete or update then changes both, as a plain statement does, and
// the events give the count.
TEST(ReplicateFb, KeyFoundTwiceOnTheDestinationChangesBothRows) {
  TableSpec keyed;
  keyed.name = "DUP";
  keyed.ddl = "create table DUP (ID integer not null primary key, V varchar(10))";
  keyed.pk1 = "ID";
  TableSpec loose = keyed;
  loose.ddl = "create table DUP (ID integer, V varchar(10))";
  TwoDatabases dbs({keyed}, {loose});
  for (int id : {5, 6}) {
    Sql(dbs.local, "insert into DUP values (" + std::to_string(id) + ", 'old', 'N')");
    for (int copy = 0; copy < 2; ++copy)
      Sql(dbs.remote, "insert into DUP values (" + std::to_string(id) + ", 'old', 'N')");
  }
  for (const auto& db : {dbs.local, dbs.remote}) Sql(db, "delete from RPL$LOG");
  Sql(dbs.local, "delete from DUP where ID = 5", kApp);
  Sql(dbs.local, "update DUP set V = 'new' where ID = 6", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnQueryDone delete 2"), 1);
  EXPECT_EQ(ev.Count("OnQueryDone update 2"), 1);
  EXPECT_EQ(ev.Count("OnQueryDone insert 1"), 0);
  EXPECT_EQ(Read(dbs.remote, "select ID, V from DUP order by ID"), (Rows{{"6", "new"}, {"6", "new"}}));
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

// A large run with two failing lines in its middle: one refused by a check of
// the destination, one refused by the application after it was written and
// its log rows deleted. Only those two are undone; every other line lands and
// leaves the log, and the failed lines raise the events they always did.
TEST(ReplicateFb, FailingLinesInALargeRunAreUndoneAlone) {
  TableSpec checked = CustomerTable();
  checked.ddl = "create table CUSTOMER (ID integer not null primary key, NAME varchar(40) check (NAME <> 'BAD'), NOTE "
                "varchar(40))";
  TwoDatabases dbs({CustomerTable()}, {checked});
  Sql(dbs.local,
      "execute block as declare i integer = 1; begin while (i <= 300) do begin insert into CUSTOMER (ID, NAME) "
      "values (:i, iif(:i = 150, 'BAD', 'name ' || :i)); i = i + 1; end end",
      kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  const auto noted = rig.repl->OnRowReplicated;
  bool refuse = true;
  rig.repl->OnRowReplicated = [&](TObject* sender) {
    noted(sender);
    if (refuse && rig.repl->Log()->FBN("PK1_VALUE") == "220") throw Exception("refused by the application");
  };
  rig.repl->Replicate();
  EXPECT_EQ(ev.errors, (std::vector<std::string>{ev.errors.empty() ? "" : ev.errors[0], "refused by the application"}));
  EXPECT_EQ(ev.Count("OnRowReplicating"), 300);
  EXPECT_EQ(ev.Count("OnRowReplicated"), 299);
  EXPECT_EQ(Read(dbs.remote, "select count(*), sum(ID) from CUSTOMER"),
            (Rows{{"298", std::to_string(300 * 301 / 2 - 150 - 220)}}));
  EXPECT_EQ(Read(dbs.remote, "select count(*) from CUSTOMER where ID in (150, 220)")[0][0], "0");
  EXPECT_EQ(Read(dbs.local, "select PK1_VALUE from RPL$LOG where LOGIN = 'RREPL' order by 1"),
            (Rows{{"150"}, {"220"}}));
  // The refused insert: read, updated nothing, then the insert failed.
  const auto& e = ev.events;
  const auto error = std::find(e.begin(), e.end(), "OnReplicationError");
  ASSERT_NE(error, e.end());
  const auto start = std::find(std::make_reverse_iterator(error), e.rend(), "OnRowReplicating");
  ASSERT_NE(start, e.rend());
  EXPECT_EQ(std::vector<std::string>(start.base() - 1, error + 1),
            (std::vector<std::string>{"OnRowReplicating", "OnQueryDone select 1", "OnProgress", "OnQueryDone update 0",
                                      "OnProgress", "OnReplicationError"}));

  // The next run carries both lines once their causes are gone.
  Sql(dbs.local, "update CUSTOMER set NAME = 'fine' where ID = 150", kApp);
  refuse = false;
  ev.errors.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, "select count(*) from CUSTOMER")[0][0], "300");
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

// A key line of a table replicated by its reference column is not one its
// capture writes: it is refused and stays, while the genuine reference line of
// the same table deletes exactly its own log rows.
TEST(ReplicateFb, KeyLineOfAReferenceTableIsRefusedAndTheReferenceLineCarried) {
  TwoDatabases dbs({OrderLineTable()});
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into ORDERLINE values (1, 7, 1, 'N')");
    app.Exec("insert into RPL$LOG (CODE, LOGIN, PRIORITY, TABLE_NAME, PK1_NAME, PK1_VALUE) values (gen_id(GEN_RPL$LOG, "
             "1), 'RREPL', 2, 'ORDERLINE', 'ID', '1')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_EQ(ev.errors[0],
            "The log line of table ORDERLINE was refused: the table is replicated by its reference column CUST_ID!");
  EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
  EXPECT_EQ(Read(dbs.local, "select PK1_NAME, PK1_VALUE, REF_VALUE from RPL$LOG"), (Rows{{"ID", "1", "<null>"}}));
  EXPECT_EQ(Read(dbs.remote, "select ID, CUST_ID, QTY from ORDERLINE"), (Rows{{"1", "7", "1"}}));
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
             "(gen_id(GEN_RPL$LOG, 1), 'RREPL', 9, 'P', '1', 'EXECUTE PROCEDURE P(2)')");
    app.Commit();
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->Connect();
  TNvCustomLog* log = rig.repl->Log();
  int conflicts = 0;
  rig.repl->OnConflict = [&](TObject*) { ++conflicts; };
  log->LoadLog();
  // Lines: 1 (both sides, conflict), 5 (merged), two procedure lines.
  ASSERT_EQ(log->GetLineCount(), 4);
  EXPECT_EQ(conflicts, 1);
  std::vector<std::string> seen;
  for (log->First(); !log->GetEof(); log->Next())
    seen.push_back(log->FBN("TABLE_NAME") + ":" + log->FBN("PK1_VALUE") + ":" + log->FBN("LOCAL") + ":" +
                   log->FBN("STATE"));
  // Priority order: CUSTOMER (1) then P (9); remote lines first at equal priority.
  const std::vector<std::string> expected = {"CUSTOMER:1:1:3", "CUSTOMER:5:1:0", "P:1:1:0", "P:1:1:0"};
  EXPECT_EQ(seen, expected);
  rig.repl->Disconnect();
}

}  // namespace
}  // namespace replidex::testing
