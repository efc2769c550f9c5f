// Key lines written in batches (BatchLines): each scenario runs once line by
// line and once in batches, on fresh databases, and both runs must raise the
// same events, report the same errors, and leave the same rows and log rows,
// while the batched one sends far fewer statements to the databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "StatementCount.h"
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

constexpr int kBatched = 60;

struct Outcome {
  std::vector<std::string> events, errors;
  std::map<std::string, Rows> rows;  // by query, on both sides
  int remoteExecutes = 0, localExecutes = 0, remoteBlocks = 0, localBlocks = 0;
};

// Prepares fresh databases with `setup`, runs once with `batchLines`, and
// reads `queries` on both sides.
Outcome RunScenario(int batchLines, const std::vector<TableSpec>& localTables,
                    const std::vector<TableSpec>& remoteTables,
                    const std::function<void(const TwoDatabases&)>& setup, const std::vector<std::string>& queries) {
  TwoDatabases dbs(localTables, remoteTables);
  setup(dbs);
  ReplicatorRig rig(dbs.local, dbs.remote);
  TStatementCount count;
  rig.repl->SetDBProvider(new TCountingProvider(&rig.owner, count));
  rig.repl->BatchLines = batchLines;
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  Outcome o;
  o.events = ev.events;
  o.errors = ev.errors;
  o.remoteExecutes = count.executes[dbs.remote];
  o.localExecutes = count.executes[dbs.local];
  o.remoteBlocks = count.blocks[dbs.remote];
  o.localBlocks = count.blocks[dbs.local];
  for (const auto& q : queries) {
    o.rows["local: " + q] = Read(dbs.local, q);
    o.rows["remote: " + q] = Read(dbs.remote, q);
  }
  // Each pending line: a key line by its key, a reference line by its value.
  const std::string pending =
      "select distinct TABLE_NAME, iif(coalesce(REF_VALUE, '') = '', PK1_VALUE, REF_VALUE) from RPL$LOG where "
      "LOGIN = '";
  o.rows["local pending"] = Read(dbs.local, pending + kRemoteRepl + "' order by 1, 2");
  o.rows["remote pending"] = Read(dbs.remote, pending + kLocalRepl + "' order by 1, 2");
  return o;
}

void ExpectSameOutcome(const Outcome& oneByOne, const Outcome& batched) {
  EXPECT_EQ(batched.errors, oneByOne.errors);
  EXPECT_EQ(batched.rows, oneByOne.rows);
  // The same events in the same order: compare them whole, then show where
  // they part when they do.
  EXPECT_EQ(batched.events.size(), oneByOne.events.size());
  const auto parted = std::mismatch(batched.events.begin(), batched.events.end(), oneByOne.events.begin(),
                                    oneByOne.events.end());
  if (parted.first != batched.events.end() || parted.second != oneByOne.events.end())
    ADD_FAILURE() << "events part at " << (parted.first - batched.events.begin()) << ": batched "
                  << (parted.first != batched.events.end() ? *parted.first : "<end>") << ", line by line "
                  << (parted.second != oneByOne.events.end() ? *parted.second : "<end>");
}

TableSpec CheckedCustomer() {
  TableSpec t = CustomerTable();
  t.ddl = "create table CUSTOMER (ID integer not null primary key, NAME varchar(40) check (NAME <> 'BAD'), NOTE "
          "varchar(40))";
  return t;
}

// Updates, deletes and inserts of one table in both directions; the remote
// side refuses two of the local lines (a check constraint), one in the middle
// of the first batch and one in the middle of the second.
void MixedChanges(const TwoDatabases& dbs) {
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db,
        "execute block as declare i integer = 1; begin while (i <= 40) do begin insert into CUSTOMER (ID, NAME, "
        "RPL$LOCAL) values (:i, 'old ' || :i, 'N'); i = i + 1; end end");
    Sql(db, "delete from RPL$LOG");
  }
  Sql(dbs.local,
      "execute block as declare i integer = 1; begin "
      "while (i <= 20) do begin update CUSTOMER set NAME = iif(:i = 10, 'BAD', 'new ' || :i) where ID = :i; "
      "i = i + 1; end "
      "while (i <= 30) do begin delete from CUSTOMER where ID = :i; i = i + 1; end "
      "i = 41; while (i <= 60) do begin insert into CUSTOMER (ID, NAME) values (:i, iif(:i = 50, 'BAD', 'added ' "
      "|| :i)); i = i + 1; end end",
      kApp);
  Sql(dbs.remote,
      "execute block as declare i integer = 100; begin while (i <= 120) do begin insert into CUSTOMER (ID, NAME) "
      "values (:i, 'remote ' || :i); i = i + 1; end update CUSTOMER set NOTE = 'remote' where ID = 35; end",
      kApp);
}

TEST(BatchingFb, FailingLineInTheMiddleOfABatchIsUndoneAloneAndTheOthersLand) {
  const std::vector<std::string> queries = {"select ID, NAME, NOTE from CUSTOMER order by ID"};
  const Outcome one = RunScenario(0, {CustomerTable()}, {CheckedCustomer()}, MixedChanges, queries);
  const Outcome batched = RunScenario(kBatched, {CustomerTable()}, {CheckedCustomer()}, MixedChanges, queries);
  ExpectSameOutcome(one, batched);

  // Only the two refused lines failed; their log rows stay, every other
  // line's are gone, and the remote rows are those of the other lines.
  EXPECT_EQ(batched.errors.size(), 2u);
  EXPECT_EQ(std::count(batched.events.begin(), batched.events.end(), "OnRowReplicated"), 20 + 10 + 20 + 22 - 2);
  EXPECT_EQ(batched.rows.at("local pending"), (Rows{{"CUSTOMER", "10"}, {"CUSTOMER", "50"}}));
  EXPECT_TRUE(batched.rows.at("remote pending").empty());
  const Rows& remote = batched.rows.at("remote: " + queries[0]);
  auto row = [&](const std::string& id) {
    for (const auto& r : remote)
      if (r[0] == id) return r;
    return std::vector<std::string>{};
  };
  EXPECT_EQ(row("9"), (std::vector<std::string>{"9", "new 9", "<null>"}));
  EXPECT_EQ(row("10"), (std::vector<std::string>{"10", "old 10", "<null>"}));
  EXPECT_EQ(row("11"), (std::vector<std::string>{"11", "new 11", "<null>"}));
  EXPECT_TRUE(row("25").empty());
  EXPECT_TRUE(row("50").empty());
  EXPECT_EQ(row("51"), (std::vector<std::string>{"51", "added 51", "<null>"}));
  EXPECT_EQ(remote.size(), 40u - 10 + 20 - 1 + 21);
  EXPECT_EQ(batched.rows.at("local: " + queries[0]).size(), 40u - 10 + 20 + 21);

  // The failed line raised what its own statements raise: its update or
  // insert refused in the block, it ran by itself (update, then insert).
  const auto& e = batched.events;
  const auto error = std::find(e.begin(), e.end(), "OnReplicationError");
  ASSERT_NE(error, e.end());
  const auto start = std::find(std::make_reverse_iterator(error), e.rend(), "OnRowReplicating");
  ASSERT_NE(start, e.rend());
  EXPECT_EQ(std::vector<std::string>(start.base() - 1, error + 1),
            (std::vector<std::string>{"OnRowReplicating", "OnQueryDone select 1", "OnProgress", "OnReplicationError"}));

  // Round trips: line by line every local line costs the remote database
  // statements of its own; in batches a few blocks carry them all.
  EXPECT_GE(one.remoteExecutes, 72);
  EXPECT_GE(batched.remoteBlocks + batched.localBlocks, 4);
  EXPECT_LT(batched.remoteExecutes * 3, one.remoteExecutes);
  EXPECT_LT(batched.localExecutes * 2, one.localExecutes);
}

// Key lines with a procedure call and a row keyed locally among them: the
// batches end before each, so that the destination sees every write in the
// order of the log, as line by line. A trigger of the remote database records
// the order of the writes it receives.
TEST(BatchingFb, ProcedureCallAndRemotelyKeyedRowKeepTheirPlaceAmongTheBatches) {
  auto setup = [](const TwoDatabases& dbs) {
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db, "create generator GEN_CUSTOMER");
      Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
      Sql(db, "create table NOTES (ID integer, NOTE varchar(40))");
      Sql(db, "grant all on NOTES to PUBLIC");
      AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 1);
      Sql(db, "create table WRITES (N integer, WHAT varchar(60))");
    }
    Sql(dbs.remote, "set generator GEN_CUSTOMER to 1000");
    Sql(dbs.remote, "create generator GEN_WRITES");
    Sql(dbs.remote, "grant all on WRITES to PUBLIC");
    Sql(dbs.remote, "grant usage on generator GEN_WRITES to PUBLIC");
    Sql(dbs.remote,
        "create trigger CUSTOMER_WRITES for CUSTOMER after insert or update or delete position 100 as begin insert "
        "into WRITES values (gen_id(GEN_WRITES, 1), iif(deleting, 'delete ' || old.ID, 'write ' || new.ID || ' ' || "
        "new.NAME)); end");
    Sql(dbs.remote,
        "create trigger NOTES_WRITES for NOTES after insert position 100 as begin insert into WRITES values "
        "(gen_id(GEN_WRITES, 1), 'note ' || new.ID || ' ' || new.NOTE); end");
    Conn app(dbs.local, kApp);
    for (int id = 1; id <= 4; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'first " + std::to_string(id) + "')");
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'between')");
    app.Exec("insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (45, 'keyed locally', 'Y')");
    for (int id = 5; id <= 8; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'then " + std::to_string(id) + "')");
    app.Exec("execute procedure RPL$ADD_NOTE(2, 'last')");
    app.Commit();
  };
  const std::vector<std::string> queries = {"select ID, NAME, RPL$LOCAL from CUSTOMER order by ID",
                                            "select ID, NOTE from NOTES order by ID"};
  const std::string writes = "select WHAT from WRITES order by N";
  std::vector<std::string> withWrites = queries;
  withWrites.push_back(writes);
  const Outcome one = RunScenario(0, {CustomerTable()}, {CustomerTable()}, setup, withWrites);
  const Outcome batched = RunScenario(kBatched, {CustomerTable()}, {CustomerTable()}, setup, withWrites);
  ExpectSameOutcome(one, batched);
  EXPECT_TRUE(batched.errors.empty()) << batched.errors[0];
  EXPECT_EQ(std::count(batched.events.begin(), batched.events.end(), "OnGenReplicated ID=1001"), 1);

  // The log puts each call among the key lines by its call number and the
  // re-keyed row by its provisional key: the writes arrive in that order,
  // the key lines around them in blocks.
  EXPECT_EQ(batched.rows.at("remote: " + writes),
            (Rows{{"note 1 between"}, {"write 1 first 1"}, {"note 2 last"}, {"write 2 first 2"}, {"write 3 first 3"},
                  {"write 4 first 4"}, {"write 1001 keyed locally"}, {"write 5 then 5"}, {"write 6 then 6"},
                  {"write 7 then 7"}, {"write 8 then 8"}}));
  EXPECT_GE(batched.remoteBlocks, 2);
  EXPECT_EQ(batched.rows.at("local: " + queries[0]), batched.rows.at("remote: " + queries[0]));
  EXPECT_TRUE(batched.rows.at("local pending").empty());
}

// Reference lines in batches: each line's set of rows on the destination
// becomes the source's, the destination computing the keys its expression
// gives; a line the destination refuses (a check of one of its rows) is
// undone alone in the middle of its batch.
TEST(BatchingFb, ReferenceLinesReplaceTheirSetsAndAFailingOneIsUndoneAlone) {
  TableSpec lines = OrderLineTable();
  TableSpec checked = lines;
  checked.ddl = "create table ORDERLINE (ID integer not null primary key, CUST_ID integer, QTY integer check (QTY < "
                "100))";
  auto setup = [](const TwoDatabases& dbs) {
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db,
          "execute block as declare c integer = 0; begin while (c < 30) do begin insert into ORDERLINE (ID, CUST_ID, "
          "QTY, RPL$LOCAL) values (3 * :c + 1, :c, 1, 'N'); insert into ORDERLINE (ID, CUST_ID, QTY, RPL$LOCAL) "
          "values (3 * :c + 2, :c, 1, 'N'); c = c + 1; end end");
      Sql(db, "delete from RPL$LOG");
    }
    // Sets that grow, change, shrink and vanish; customer 12's new quantity
    // is refused by the remote side.
    Sql(dbs.local,
        "execute block as declare c integer = 0; begin while (c < 24) do begin "
        "if (mod(c, 4) = 0) then insert into ORDERLINE (ID, CUST_ID, QTY) values (3 * :c, :c, 2); "
        "else if (mod(c, 4) = 1) then update ORDERLINE set QTY = iif(:c = 13, 500, 7) where ID = 3 * :c + 1; "
        "else if (mod(c, 4) = 2) then delete from ORDERLINE where ID = 3 * :c + 2; "
        "else delete from ORDERLINE where CUST_ID = :c; c = c + 1; end end",
        kApp);
    Sql(dbs.remote,
        "execute block as declare c integer = 24; begin while (c < 30) do begin "
        "update ORDERLINE set QTY = 3 where CUST_ID = :c; c = c + 1; end end",
        kApp);
  };
  const std::vector<std::string> queries = {"select ID, CUST_ID, QTY from ORDERLINE order by ID"};
  const Outcome one = RunScenario(0, {lines}, {checked}, setup, queries);
  const Outcome batched = RunScenario(kBatched, {lines}, {checked}, setup, queries);
  ExpectSameOutcome(one, batched);
  ASSERT_EQ(batched.errors.size(), 1u);
  EXPECT_EQ(std::count(batched.events.begin(), batched.events.end(), "OnRowReplicated"), 24 + 6 - 1);
  EXPECT_EQ(batched.rows.at("local pending"), (Rows{{"ORDERLINE", "13"}}));
  EXPECT_TRUE(batched.rows.at("remote pending").empty());
  // The refused set keeps its old rows on the remote side; every other set
  // is the local one.
  auto without13 = [](const Rows& rows, Rows* of13) {
    Rows out;
    for (const auto& r : rows) (r[1] == "13" ? *of13 : out).push_back(r);
    return out;
  };
  Rows local13, remote13;
  EXPECT_EQ(without13(batched.rows.at("remote: " + queries[0]), &remote13),
            without13(batched.rows.at("local: " + queries[0]), &local13));
  EXPECT_EQ(remote13, (Rows{{"40", "13", "1"}, {"41", "13", "1"}}));
  EXPECT_EQ(local13, (Rows{{"40", "13", "500"}, {"41", "13", "1"}}));
  EXPECT_GE(batched.remoteBlocks, 2);
  EXPECT_GE(batched.localBlocks, 1);
  EXPECT_LT(batched.remoteExecutes * 3, one.remoteExecutes);
}

}  // namespace
}  // namespace replidex::testing
