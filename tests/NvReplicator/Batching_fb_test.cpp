// Key lines written in batches (BatchLines): each scenario runs once line by
// line and once in batches, on fresh databases, and both runs must raise the
// same events, report the same errors, and leave the same rows and log rows,
// while the batched one sends far fewer statements to the databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "StatementCount.h"
#include "support/FbArrayClient.h"
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

constexpr int kBatched = 60;

struct Outcome {
  std::vector<std::string> events, errors;
  std::vector<std::string> lines;    // the line each line event's handler sees
  std::map<std::string, Rows> rows;  // by query, on both sides
  int remoteExecutes = 0, localExecutes = 0, remoteBlocks = 0, localBlocks = 0;
};

// Prepares fresh databases with `setup`, runs once with `batchLines`, and
// reads `queries` on both sides.
Outcome RunScenario(int batchLines, const std::vector<TableSpec>& localTables,
                    const std::vector<TableSpec>& remoteTables, const std::function<void(const TwoDatabases&)>& setup,
                    const std::vector<std::string>& queries, int dialect = 1,
                    const std::function<void(TNvReplicator&)>& handlers = {}) {
  TwoDatabases dbs(localTables, remoteTables, dialect);
  setup(dbs);
  ReplicatorRig rig(dbs.local, dbs.remote);
  TStatementCount count;
  rig.repl->SetDBProvider(new TCountingProvider(&rig.owner, count));
  rig.repl->BatchLines = batchLines;
  EventLog ev(*rig.repl);
  // The line events also note the line the handler sees (table, key or
  // reference value), so that a batch raising them for another line than
  // the one it is at shows.
  std::vector<std::string> lines;
  auto named = [&](std::function<void(TObject*)> noted) {
    return [&, noted](TObject* sender) {
      noted(sender);
      TNvCustomLog* log = rig.repl->Log();
      lines.push_back(ev.events.back() + " " + Trim(log->FBN("TABLE_NAME")) + " " + Trim(log->FBN("PK1_VALUE")) + " " +
                      Trim(log->FBN("REF_VALUE")));
    };
  };
  rig.repl->OnRowReplicating = named(rig.repl->OnRowReplicating);
  rig.repl->OnRowReplicated = named(rig.repl->OnRowReplicated);
  rig.repl->OnConflict = named(rig.repl->OnConflict);
  if (handlers) handlers(*rig.repl);
  rig.repl->Replicate();
  Outcome o;
  o.events = ev.events;
  o.errors = ev.errors;
  o.lines = lines;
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
  EXPECT_EQ(batched.lines, oneByOne.lines);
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
    Sql(db, "execute block as declare i integer = 1; begin while (i <= 40) do begin insert into CUSTOMER (ID, NAME, "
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

  // Round trips: line by line every one of the 50 local lines costs the
  // remote database a statement of its own; in batches a few blocks carry
  // them all. Either way the log rows of each side go in one deletion.
  EXPECT_GE(one.remoteExecutes, 50);
  EXPECT_GE(batched.remoteBlocks + batched.localBlocks, 4);
  // Each run also marks its connection to each side (one statement, the
  // session variable), which batching does not change: left out of both.
  constexpr int kConnectionMark = 1;
  EXPECT_LT((batched.remoteExecutes - kConnectionMark) * 3, one.remoteExecutes - kConnectionMark);
  EXPECT_LT((batched.localExecutes - kConnectionMark) * 2, one.localExecutes - kConnectionMark);
}

// Key lines with a procedure call and a row keyed locally among them: the
// batches end before each, so that the destination sees every write in the
// order of the log, as line by line. A trigger of the remote database records
// the order of the writes it receives.
// Lines in conflict among the batched ones: both sides changed customers 5
// and 33 (the remote one is deleted there) in the same run.
TEST(BatchingFb, ConflictsAmongTheBatchedLinesRaiseTheSameEvents) {
  const std::vector<std::string> queries = {"select ID, NAME, NOTE from CUSTOMER order by ID"};
  auto setup = [](const TwoDatabases& dbs) {
    MixedChanges(dbs);
    Sql(dbs.remote, "update CUSTOMER set NAME = 'remote five' where ID = 5", kApp);
    Sql(dbs.remote, "update CUSTOMER set NOTE = 'remote 23' where ID = 23", kApp);
  };
  const Outcome one = RunScenario(0, {CustomerTable()}, {CheckedCustomer()}, setup, queries);
  const Outcome batched = RunScenario(kBatched, {CustomerTable()}, {CheckedCustomer()}, setup, queries);
  EXPECT_GE(std::count_if(one.events.begin(), one.events.end(), [](const std::string& e) { return e == "OnConflict"; }),
            2);
  ExpectSameOutcome(one, batched);
  EXPECT_GT(batched.remoteBlocks, 0);
}

// Values whose text the block must carry as the line's own statements do:
// a composite key of a text with quotes and accents and a date, numbers,
// times, a blob, nulls and texts of the column's full length; updates that
// set columns to null, and deletes, among the inserts.
TEST(BatchingFb, ValuesOfEveryKindLandAsLineByLine) {
  TableSpec t;
  t.name = "TYPED";
  t.ddl = "create table TYPED (CODE varchar(20) not null, DAY_ON date not null, AMOUNT numeric(18, 4), RATIO double "
          "precision, AT_TIME time, STAMP timestamp, FLAG boolean, MEMO blob sub_type text, LABEL varchar(12), "
          "primary key (CODE, DAY_ON))";
  t.pk1 = "CODE";
  t.pk2 = "DAY_ON";
  auto setup = [](const TwoDatabases& dbs) {
    Sql(dbs.local,
        "execute block as declare i integer = 1; begin while (i <= 40) do begin "
        "insert into TYPED (CODE, DAY_ON, AMOUNT, RATIO, AT_TIME, STAMP, FLAG, MEMO, LABEL) values ("
        "'O''Brien ' || :i || ' éè', dateadd(:i day to date '2026-12-25'), :i * 1234.5678 - 99999, 1e0 / (:i + 2), "
        "dateadd(:i * 997 second to time '00:00:00.0001'), dateadd(:i minute to timestamp '2026-02-28 23:59:59.9999'), "
        "mod(:i, 2) = 0, iif(mod(:i, 3) = 0, null, lpad('', 20000 + :i, 'x''é')), "
        "iif(mod(:i, 5) = 0, null, lpad('', 12, 'ü''')));"
        "i = i + 1; end end",
        kApp);
    Sql(dbs.local,
        "update TYPED set AMOUNT = null, LABEL = 'it''s', MEMO = 'short' where mod(cast(substring(CODE from 9 for 2) "
        "as integer), 4) = 1",
        kApp);
    Sql(dbs.local, "delete from TYPED where CODE starting with 'O''Brien 3'", kApp);
  };
  const std::vector<std::string> queries = {
      "select CODE, DAY_ON, AMOUNT, RATIO, AT_TIME, STAMP, FLAG, char_length(MEMO), hash(MEMO), LABEL from TYPED "
      "order by CODE, DAY_ON"};
  const Outcome one = RunScenario(0, {t}, {t}, setup, queries, 3);
  const Outcome batched = RunScenario(kBatched, {t}, {t}, setup, queries, 3);
  ExpectSameOutcome(one, batched);
  EXPECT_TRUE(batched.errors.empty());
  EXPECT_EQ(batched.rows.at("remote: " + queries[0]), batched.rows.at("local: " + queries[0]));
  EXPECT_EQ(batched.rows.at("local: " + queries[0]).size(), 29u);
  EXPECT_GT(batched.remoteBlocks, 0);
}

// A table with array columns, which neither a block nor a union can take:
// its lines go one by one in both runs, and every array lands whole.
TEST(BatchingFb, ArraysLandWholeAsLineByLine) {
  TableSpec t;
  t.name = "LANGS";
  t.ddl = "create table LANGS (ID integer not null primary key, NAME varchar(20), SPOKEN varchar(15) [1:3], "
          "HEADS integer [0:1, 1:2])";
  t.pk1 = "ID";
  const TArrayColumn spoken{"LANGS", "SPOKEN", 'V', 15, {{1, 3}}};
  const TArrayColumn heads{"LANGS", "HEADS", 'I', 0, {{0, 1}, {1, 2}}};
  auto setup = [&](const TwoDatabases& dbs) {
    Sql(dbs.local,
        "execute block as declare i integer = 1; begin while (i <= 12) do begin insert into LANGS (ID, NAME) "
        "values (:i, 'n' || :i); i = i + 1; end end",
        kApp);
    for (int id : {2, 3, 5, 7}) {
      const std::string where = " where ID = " + std::to_string(id);
      WriteArray(dbs.local, kApp, "update LANGS set SPOKEN = ?" + where, spoken,
                 {"English", "it's " + std::to_string(id), ""});
      WriteArray(dbs.local, kApp, "update LANGS set HEADS = ?" + where, heads,
                 {std::to_string(id), "-1", "0", std::to_string(id * 100)});
    }
    WriteArray(dbs.local, kApp, "update LANGS set SPOKEN = ? where ID = 3", spoken, {});
    Sql(dbs.local, "delete from LANGS where ID = 11", kApp);
    WriteArray(dbs.remote, kApp, "insert into LANGS (ID, NAME, SPOKEN) values (100, 'remote', ?)", spoken,
               {"Fran\xE7"
                "ais",
                "", "Deutsch"});
  };
  // The elements as the engine itself reads them, and the arrays whole.
  const std::vector<std::string> queries = {
      "select ID, NAME, SPOKEN[1], SPOKEN[2], SPOKEN[3], HEADS[0, 1], HEADS[0, 2], HEADS[1, 1], HEADS[1, 2] from LANGS "
      "order by ID",
      "select ID, SPOKEN, HEADS from LANGS order by ID"};
  const Outcome one = RunScenario(0, {t}, {t}, setup, queries);
  const Outcome batched = RunScenario(kBatched, {t}, {t}, setup, queries);
  ExpectSameOutcome(one, batched);
  EXPECT_TRUE(batched.errors.empty());
  for (const auto& q : queries) EXPECT_EQ(batched.rows.at("remote: " + q), batched.rows.at("local: " + q)) << q;
  const Rows& remote = batched.rows.at("remote: " + queries[0]);
  ASSERT_EQ(remote.size(), 12u);
  EXPECT_EQ(remote[1], (std::vector<std::string>{"2", "n2", "English", "it's 2", "", "2", "-1", "0", "200"}));
  EXPECT_EQ(remote[2], (std::vector<std::string>{"3", "n3", "<null>", "<null>", "<null>", "3", "-1", "0", "300"}));
  EXPECT_EQ(remote[3], (std::vector<std::string>{"4", "n4", "<null>", "<null>", "<null>", "<null>", "<null>", "<null>",
                                                 "<null>"}));
  EXPECT_EQ(remote[11], (std::vector<std::string>{"100", "remote",
                                                  "Fran\xE7"
                                                  "ais",
                                                  "", "Deutsch", "<null>", "<null>", "<null>", "<null>"}));
  EXPECT_TRUE(batched.rows.at("local pending").empty());
  EXPECT_TRUE(batched.rows.at("remote pending").empty());
}

// A handler that stops the run or throws at a line in the middle of a batch:
// the lines before it land, that line and those after it stay in the log,
// as line by line.
TEST(BatchingFb, AHandlerStoppingOrFailingInTheMiddleOfABatchActsAsLineByLine) {
  struct Case {
    const char* what;
    std::function<void(TNvReplicator&, int&)> rig;
  };
  auto atLine = [](int wanted, std::function<void(TNvReplicator&)> act) {
    return [wanted, act](TNvReplicator& r, int& seen) {
      auto replicated = r.OnRowReplicated;
      r.OnRowReplicated = [&r, &seen, wanted, act, replicated](TObject* sender) {
        replicated(sender);
        if (++seen == wanted) act(r);
      };
    };
  };
  const std::vector<Case> cases = {
      {"AbortReplication after the 15th line", atLine(15, [](TNvReplicator& r) { r.AbortReplication(); })},
      {"a handler's exception at the 12th line",
       atLine(12, [](TNvReplicator&) { throw Exception("handler refused"); })},
      {"AbortReplication while the 17th line writes",
       [](TNvReplicator& r, int& seen) {
         auto replicated = r.OnRowReplicated;
         r.OnRowReplicated = [&seen, replicated](TObject* sender) {
           replicated(sender);
           ++seen;
         };
         auto done = r.OnQueryDone;
         r.OnQueryDone = [&r, &seen, done](TObject* sender, TNvQueryType t, int rows) {
           done(sender, t, rows);
           if (seen == 16 && t != qtSelect) r.AbortReplication();
         };
       }},
  };
  const std::vector<std::string> queries = {"select ID, NAME, NOTE from CUSTOMER order by ID"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int seenOne = 0, seenBatched = 0;
    const Outcome one = RunScenario(0, {CustomerTable()}, {CheckedCustomer()}, MixedChanges, queries, 1,
                                    [&](TNvReplicator& r) { c.rig(r, seenOne); });
    const Outcome batched = RunScenario(kBatched, {CustomerTable()}, {CheckedCustomer()}, MixedChanges, queries, 1,
                                        [&](TNvReplicator& r) { c.rig(r, seenBatched); });
    ExpectSameOutcome(one, batched);
    // The remote lines come first: their writes go to the local side in blocks.
    EXPECT_GT(batched.remoteBlocks + batched.localBlocks, 0);
    EXPECT_FALSE(batched.rows.at("local pending").empty());
  }
}

// A table whose columns differ between the sides: the remote one lacks
// NOTE and has a column of its own; with and without harmonized lists.
TEST(BatchingFb, ColumnsThatDifferBetweenTheSidesActAsLineByLine) {
  TableSpec narrow = CustomerTable();
  narrow.ddl =
      "create table CUSTOMER (ID integer not null primary key, NAME varchar(40), EXTRA varchar(10) default 'x')";
  auto setup = [](const TwoDatabases& dbs) {
    Sql(dbs.local,
        "execute block as declare i integer = 1; begin while (i <= 30) do begin insert into CUSTOMER (ID, NAME, NOTE) "
        "values (:i, 'n' || :i, iif(mod(:i, 2) = 0, null, 'note')); i = i + 1; end end",
        kApp);
    Sql(dbs.remote,
        "execute block as declare i integer = 100; begin while (i <= 130) do begin insert into CUSTOMER (ID, NAME, "
        "EXTRA) values (:i, 'r' || :i, 'e'); i = i + 1; end end",
        kApp);
  };
  const std::vector<std::string> queries = {"select ID, NAME from CUSTOMER order by ID"};
  for (bool harmonize : {false, true}) {
    SCOPED_TRACE(harmonize ? "harmonized" : "as read");
    auto rig = [harmonize](TNvReplicator& r) { r.HarmonizeFields = harmonize; };
    const Outcome one = RunScenario(0, {CustomerTable()}, {narrow}, setup, queries, 1, rig);
    const Outcome batched = RunScenario(kBatched, {CustomerTable()}, {narrow}, setup, queries, 1, rig);
    ExpectSameOutcome(one, batched);
    // The columns both tables have are carried: every line lands.
    EXPECT_TRUE(batched.errors.empty());
    EXPECT_EQ(batched.rows.at("remote: " + queries[0]).size(), 61u);
    EXPECT_EQ(batched.rows.at("local: " + queries[0]).size(), 61u);
  }
}

// A table of many long-named columns: a block of a few lines is near the
// engine's limit on a statement's text.
// A table of many long-named columns: a block of a few lines is near the
// engine's limit on a statement's text; with wide columns, its parameters
// pass the limit on a message's length, and the block is refused as a whole
// (smaller blocks, then line by line).
TEST(BatchingFb, ManyColumnsNearTheEngineLimitsActAsLineByLine) {
  constexpr int kColumns = 150;
  for (int width : {20, 250}) {
    SCOPED_TRACE("varchar(" + std::to_string(width) + ")");
    TableSpec wide;
    wide.name = "WIDE";
    wide.pk1 = "ID";
    std::string columns, values;
    wide.ddl = "create table WIDE (ID integer not null primary key";
    for (int c = 1; c <= kColumns; ++c) {
      const std::string name = "A_RATHER_LONG_COLUMN_NAME_" + std::to_string(1000 + c);
      wide.ddl += ", " + name + " varchar(" + std::to_string(width) + ")";
      columns += ", " + name;
      values += ", '" + std::to_string(c) + "-' || :i";
    }
    wide.ddl += ")";
    auto setup = [&](const TwoDatabases& dbs) {
      Sql(dbs.local,
          "execute block as declare i integer = 1; begin while (i <= 25) do begin insert into WIDE (ID" + columns +
              ") values (:i" + values + "); i = i + 1; end end",
          kApp);
      Sql(dbs.local, "update WIDE set A_RATHER_LONG_COLUMN_NAME_1150 = null where ID between 5 and 9", kApp);
    };
    const std::vector<std::string> queries = {"select * from WIDE order by ID"};
    const Outcome one = RunScenario(0, {wide}, {wide}, setup, queries);
    const Outcome batched = RunScenario(kBatched, {wide}, {wide}, setup, queries);
    ExpectSameOutcome(one, batched);
    EXPECT_TRUE(batched.errors.empty());
    EXPECT_EQ(batched.rows.at("remote: " + queries[0]), batched.rows.at("local: " + queries[0]));
    EXPECT_EQ(batched.rows.at("remote: " + queries[0]).size(), 25u);
    EXPECT_GT(batched.remoteBlocks, 0);
    EXPECT_LT(batched.remoteExecutes, one.remoteExecutes);
  }
}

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
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'first " + std::to_string(id) +
               "')");
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'between')");
    app.Exec("insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (45, 'keyed locally', 'Y')");
    for (int id = 5; id <= 8; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'then " + std::to_string(id) +
               "')");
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

  // The log keeps the order the changes were made in, the calls and the
  // re-keyed row among the key lines: the writes arrive in that order, the
  // key lines around them in blocks.
  EXPECT_EQ(batched.rows.at("remote: " + writes), (Rows{{"write 1 first 1"},
                                                        {"write 2 first 2"},
                                                        {"write 3 first 3"},
                                                        {"write 4 first 4"},
                                                        {"note 1 between"},
                                                        {"write 1001 keyed locally"},
                                                        {"write 5 then 5"},
                                                        {"write 6 then 6"},
                                                        {"write 7 then 7"},
                                                        {"write 8 then 8"},
                                                        {"note 2 last"}}));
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
  // The undone line's batch ran again on the remote side; still far fewer
  // statements than line by line (whose log rows, too, go by set).
  EXPECT_LT(batched.remoteExecutes * 2, one.remoteExecutes);
}

}  // namespace
}  // namespace replidex::testing
