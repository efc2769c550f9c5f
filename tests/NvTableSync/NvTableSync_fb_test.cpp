// TNvTableSync on real embedded databases prepared with the generated schema
// and triggers: compare per key type, load, refusals, writers during a load,
// a hub with two branches, and a server lost in the middle.
#include <replidex/NvTableSync/NvTableSync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "support/FbArrayClient.h"
#include "support/ReplTestEnv.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// A TNvTableSync on two databases, with the replication logins of the test
// environment.
struct SyncRig {
  SyncRig(const std::string& local, const std::string& remote, int chunkRows, const std::string& localUser = kLocalRepl,
          const std::string& remoteUser = kRemoteRepl, const std::string& localPassword = "") {
    EnsureFirebirdRoot();
    provider = new TNvFbProvider(&owner);
    sync = new TNvTableSync(&owner);
    sync->LocalDB()->DBName = local;
    sync->RemoteDB()->DBName = remote;
    sync->Users()->LocalUser.Name = localUser;
    sync->Users()->LocalUser.Password = localPassword;
    sync->Users()->RemoteUser.Name = remoteUser;
    sync->ChunkRows = chunkRows;
    sync->SetDBProvider(provider);
    sync->Connect();
  }
  ~SyncRig() { sync->Disconnect(); }
  TComponent owner{nullptr};
  TNvFbProvider* provider;
  TNvTableSync* sync;
};

// Makes a comparison independent of the order in which keys are reported. A key reported twice
// would vanish in the set, so the counts are worth checking as well.
std::set<TNvKeyText> KeySet(const std::vector<TNvKeyText>& keys) { return {keys.begin(), keys.end()}; }

// Adds a table to a prepared database: created, filled by `fill` (before the
// triggers exist, so nothing is logged), then its triggers.
void AddTable(const std::string& db, const TableSpec& t, const std::vector<std::string>& fill) {
  Conn c(db, "SYSDBA");
  c.ExecRaw(t.ddl);
  // Firebird needs a new table committed before statements can use it, hence a commit after each
  // step rather than one at the end.
  c.Commit();
  c.ExecRaw("grant all on " + t.name + " to PUBLIC");
  c.Commit();
  // Some fills insert without a column list, so they must run while the table has just the columns
  // of its ddl. ITEM, for one, later has an RPL$LOCAL column too.
  for (const auto& s : fill) c.ExecRaw(s);
  c.Commit();
  confsql::TNvTriggerSource src;
  src.tableName = t.name;
  src.baseName = confsql::BaseNameFor(t.name);
  src.pkName[0] = t.pk1;
  src.pkName[1] = t.pk2;
  src.pkName[2] = t.pk3;
  src.priority = 1;
  // A statement arrives as a list of lines. It is joined into one text, run raw and committed
  // before the next one.
  for (const auto& st : confsql::TriggerStatements(src)) {
    std::string text;
    for (const auto& l : st) text += l + "\r\n";
    c.ExecRaw(text);
    c.Commit();
  }
}

// ---- compare and load per key type ------------------------------------------------

struct KeyCase {
  // Becomes part of the generated test name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  // In dialect 1 a DATE column also carries a time; dialect 3 has a pure DATE. The cases with a
  // date key therefore use 3.
  int dialect;
  const char* keyColumns;  // column definitions of the key
  // One to three columns in key order; the test reads no more than three.
  std::vector<std::string> pk;
  // Six keys as SQL literals ("1", "'a', 2"); keys[i] holds one literal per column.
  std::vector<std::vector<std::string>> keys;
  // The same keys as the servers write them as text.
  std::vector<TNvKeyText> texts;
};

std::vector<KeyCase> KeyCases() {
  return {
      {"Integer",
       1,
       "ID integer not null",
       {"ID"},
       {{"1"}, {"2"}, {"30"}, {"400"}, {"-5"}, {"6"}},
       {{"1"}, {"2"}, {"30"}, {"400"}, {"-5"}, {"6"}}},
      {"Text",
       1,
       "K varchar(30) not null",
       {"K"},
       {{"'O''Hara'"}, {"'two words'"}, {"'caf\xE9'"}, {"' lead'"}, {"'x%y:z'"}, {"'\xC3\xA9t\xC3\xA9'"}},
       {{"O'Hara"}, {"two words"}, {"caf\xE9"}, {" lead"}, {"x%y:z"}, {"\xC3\xA9t\xC3\xA9"}}},
      {"Composite",
       3,
       "A integer not null, B varchar(20) not null, C date not null",
       {"A", "B", "C"},
       {{"1", "'a'", "'2024-01-02'"},
        {"1", "'a'", "'2024-01-03'"},
        {"1", "'b b'", "'2024-01-02'"},
        {"2", "'a'", "'2024-01-02'"},
        {"2", "'it''s'", "'1999-12-31'"},
        {"3", "'z'", "'2024-02-29'"}},
       {{"1", "a", "2024-01-02"},
        {"1", "a", "2024-01-03"},
        {"1", "b b", "2024-01-02"},
        {"2", "a", "2024-01-02"},
        {"2", "it's", "1999-12-31"},
        {"3", "z", "2024-02-29"}}},
      {"Date",
       3,
       "D date not null",
       {"D"},
       {{"'2024-01-01'"}, {"'2024-01-02'"}, {"'2000-02-29'"}, {"'1970-01-01'"}, {"'2030-12-31'"}, {"'1900-03-01'"}},
       {{"2024-01-01"}, {"2024-01-02"}, {"2000-02-29"}, {"1970-01-01"}, {"2030-12-31"}, {"1900-03-01"}}},
      {"Timestamp",
       3,
       "T timestamp not null",
       {"T"},
       {{"'2024-01-01 10:00:00'"},
        {"'2024-01-01 10:00:00.0001'"},
        {"'2024-01-01 10:00:01'"},
        {"'1999-12-31 23:59:59.9999'"},
        {"'2024-06-30 00:00:00'"},
        {"'2024-01-01 09:59:59.5'"}},
       {{"2024-01-01 10:00:00.0000"},
        {"2024-01-01 10:00:00.0001"},
        {"2024-01-01 10:00:01.0000"},
        {"1999-12-31 23:59:59.9999"},
        {"2024-06-30 00:00:00.0000"},
        {"2024-01-01 09:59:59.5000"}}},
  };
}

class KeyTypesFb : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTypesFb, CompareFindsExactlyTheDifferingKeysAndLoadMakesThemEqual) {
  const KeyCase& c = GetParam();
  TableSpec t;
  t.name = "KT";
  t.ddl = std::string("create table KT (") + c.keyColumns + ", NOTE varchar(40), AMOUNT numeric(15,2), DATA blob, " +
          "primary key (" +
          [&] {
            std::string k;
            for (const auto& p : c.pk) k += (k.empty() ? "" : ", ") + p;
            return k;
          }() +
          "))";
  t.pk1 = c.pk[0];
  if (c.pk.size() > 1) t.pk2 = c.pk[1];
  if (c.pk.size() > 2) t.pk3 = c.pk[2];
  TwoDatabases db({}, {}, c.dialect);
  AddTable(db.local, t, {});
  AddTable(db.remote, t, {});
  auto where = [&](int i) {
    std::string w;
    for (size_t j = 0; j < c.pk.size(); ++j) w += (j ? " and " : " where ") + c.pk[j] + " = " + c.keys[i][j];
    return w;
  };
  auto insert = [&](const std::string& dbName, int i, const std::string& note) {
    std::string vals;
    for (const auto& v : c.keys[i]) vals += v + ", ";
    std::string cols;
    for (const auto& p : c.pk) cols += p + ", ";
    Sql(dbName, "insert into KT (" + cols + "NOTE, AMOUNT, DATA) values (" + vals + note + ", 12.5, 'blob " +
                    std::to_string(i) + "')");
  };
  // Keys 0-3 on both sides (one with NULLs), 4 only local, 5 only remote.
  for (int i = 0; i < 4; ++i)
    for (const auto& d : {db.local, db.remote}) insert(d, i, i == 0 ? "null" : "'same'");
  Sql(db.local, "update KT set AMOUNT = null, DATA = null" + where(0));
  Sql(db.remote, "update KT set AMOUNT = null, DATA = null" + where(0));
  insert(db.local, 4, "'local'");
  insert(db.remote, 5, "'remote'");
  // Key 1 differs by a NULL becoming a value, key 2 by its blob.
  Sql(db.remote, "update KT set NOTE = 'changed'" + where(1));
  Sql(db.local, "update KT set DATA = 'other blob'" + where(2));
  for (const auto& d : {db.local, db.remote}) Sql(d, "delete from RPL$LOG");
  // Key 3 changed on the local side and not yet replicated.
  Sql(db.local, "update KT set NOTE = 'pending'" + where(3));
  ASSERT_EQ(PendingFor(db.local), 2);  // the two rows of an update

  for (int chunk : {1, 2, 100}) {
    SCOPED_TRACE("ChunkRows " + std::to_string(chunk));
    SyncRig rig(db.local, db.remote, chunk);
    TNvTableDiff d = rig.sync->Compare("kt");
    EXPECT_EQ(d.TableName, "KT");
    EXPECT_EQ(d.KeyColumns, c.pk);
    EXPECT_EQ(d.LocalRows, 5);
    EXPECT_EQ(d.RemoteRows, 5);
    EXPECT_EQ(KeySet(d.Keys[ksOnlyLocal]), (std::set<TNvKeyText>{c.texts[4]}));
    EXPECT_EQ(KeySet(d.Keys[ksOnlyRemote]), (std::set<TNvKeyText>{c.texts[5]}));
    EXPECT_EQ(KeySet(d.Keys[ksDifferent]), (std::set<TNvKeyText>{c.texts[1], c.texts[2]}));
    EXPECT_EQ(KeySet(d.Keys[ksPending]), (std::set<TNvKeyText>{c.texts[3]}));
    EXPECT_EQ(d.Count[ksDifferent], 2);
    EXPECT_FALSE(d.Equal());
  }

  SyncRig rig(db.local, db.remote, 2);
  rig.sync->DeleteExtra = true;
  TNvLoadResult r = rig.sync->Load("KT", true);
  EXPECT_EQ(r.Inserted, 1);
  EXPECT_EQ(r.Updated, 3);  // the two different rows and the one pending on the source
  EXPECT_EQ(r.Deleted, 1);
  EXPECT_EQ(r.PendingSkipped, 0);
  TNvTableDiff after = rig.sync->Compare("KT");
  EXPECT_TRUE(after.Equal());
  for (int s = 0; s < kKeyStates; ++s) EXPECT_EQ(after.Count[s], 0) << s;
  const std::string all = "select " + [&] {
    std::string k;
    for (const auto& p : c.pk) k += p + ", ";
    return k;
  }() + "NOTE, AMOUNT, DATA from KT order by 1, 2";
  EXPECT_EQ(Read(db.local, all), Read(db.remote, all));
  // Written through the remote side's replication login: nothing logged
  // there for the local side; the local log still holds its pending change.
  EXPECT_EQ(PendingFor(db.remote), 0);
  EXPECT_EQ(PendingFor(db.local), 2);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTypesFb, ::testing::ValuesIn(KeyCases()),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// ---- a table filled before its triggers -------------------------------------------

TEST(TableSyncFb, TableFilledBeforeItsTriggersIsLoadedThenEqual) {
  TwoDatabases db({});
  TableSpec t;
  t.name = "ITEM";
  t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40), QTY integer)";
  t.pk1 = "ID";
  // Every seventh QTY is NULL, 35 of the 250 rows, so the load has to carry NULLs among ordinary
  // values.
  AddTable(db.local, t,
           {"execute block as declare i integer = 1; begin while (i <= 250) do begin insert into ITEM values (:i, "
            "'item ' || :i, iif(mod(:i, 7) = 0, null, :i)); i = i + 1; end end"});
  AddTable(db.remote, t, {});
  ASSERT_EQ(PendingFor(db.local), 0);
  SyncRig rig(db.local, db.remote, 40);
  TNvTableDiff before = rig.sync->Compare("ITEM");
  // Count gives the full number, while the key list is cut off. Code that needs the total must not
  // use the size of the list.
  EXPECT_EQ(before.Count[ksOnlyLocal], 250);
  EXPECT_EQ(before.Keys[ksOnlyLocal].size(), 20u);  // KeyLimit
  int ranges = 0;
  rig.sync->OnRange = [&](TObject*, const std::string& table, int done, int total) {
    EXPECT_EQ(table, "ITEM");
    EXPECT_LE(done, total);
    ++ranges;
  };
  TNvLoadResult r = rig.sync->Load("ITEM", true);
  EXPECT_EQ(r.SourceRows, 250);
  EXPECT_EQ(r.Inserted, 250);
  // 250 rows make six ranges of 40 and a last one of 10.
  EXPECT_EQ(r.RangesWritten, 7);  // 40 rows each
  // The callback comes more often than ranges are written, so one call does not stand for one
  // written range.
  EXPECT_GT(ranges, 7);
  EXPECT_TRUE(rig.sync->Compare("ITEM").Equal());
  EXPECT_EQ(Read(db.local, "select ID, NAME, QTY from ITEM order by ID"),
            Read(db.remote, "select ID, NAME, QTY from ITEM order by ID"));
  // RPL$LOCAL is not in the ddl above. The value N on all 250 rows marks them as written by the
  // replication login.
  EXPECT_EQ(Read(db.remote, "select count(*) from ITEM where RPL$LOCAL = 'N'"), (Rows{{"250"}}));
  EXPECT_EQ(PendingFor(db.local) + PendingFor(db.remote), 0);
  // A second load finds every range equal and writes nothing.
  TNvLoadResult again = rig.sync->Load("ITEM", true);
  EXPECT_EQ(again.RangesWritten, 0);
  EXPECT_EQ(again.Inserted + again.Updated + again.Deleted, 0);
}

// Sample: the counts and both ends of the key order, on tables filled before
// their triggers as a user's data is. A difference between the ends is not
// seen (Compare sees it); one at an end or in the count is.
TEST(TableSyncFb, SampleSeesTheCountsAndBothEndsOfTheKeyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> remoteChanges;  // on a copy of the local rows
    bool equal, endsEqual;
  } cases[] = {
      {"equal", {}, true, true},
      {"a row missing in the middle", {"delete from ITEM where ID = 100"}, false, true},
      {"a value changed in the first row", {"update ITEM set NAME = 'other' where ID = 1"}, false, false},
      {"a value changed in the last row", {"update ITEM set QTY = 0 where ID = 200"}, false, false},
      {"a null at an end", {"update ITEM set QTY = null where ID = 199"}, false, false},
      {"a row swapped for another in the middle",
       {"delete from ITEM where ID = 100", "insert into ITEM (ID, NAME, QTY) values (1000, 'x', 1)"},
       false,
       false},
      {"a value changed in the middle", {"update ITEM set NAME = 'other' where ID = 100"}, true, true},
  };
  const std::string fill =
      "execute block as declare i integer = 1; begin while (i <= 200) do begin insert into ITEM (ID, NAME, QTY) "
      "values (:i, 'item ' || :i, :i); i = i + 1; end end";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases db({});
    TableSpec t;
    t.name = "ITEM";
    t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40), QTY integer)";
    t.pk1 = "ID";
    std::vector<std::string> remote = {fill};
    remote.insert(remote.end(), c.remoteChanges.begin(), c.remoteChanges.end());
    AddTable(db.local, t, {fill});
    AddTable(db.remote, t, remote);
    SyncRig rig(db.local, db.remote, 40);
    const TNvTableSample sample = rig.sync->Sample("item", 20);
    EXPECT_EQ(sample.TableName, "ITEM");
    EXPECT_EQ(sample.LocalRows, 200);
    EXPECT_EQ(sample.RemoteRows, std::stoll(Read(db.remote, "select count(*) from ITEM")[0][0]));
    EXPECT_EQ(sample.EndsEqual, c.endsEqual);
    EXPECT_EQ(sample.Equal(), c.equal);
  }
}

// ---- refusals -------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  // An empty ddl means that the table is not created on that side.
  std::string localDdl, remoteDdl;
  bool localTriggers, remoteTriggers;
  // Looked for as a part of the error text, so a message that goes on with a database path can
  // stop before it.
  const char* message;
};

TEST(TableSyncFb, TablesThatCannotBeComparedAreRefusedBeforeAnyChange) {
  const std::string plain = "create table T (ID integer not null primary key, NAME varchar(20))";
  const std::vector<RefusalCase> cases = {
      {"no triggers", plain, plain, false, false, "T is not replicated: the local database " /* then the path */},
      {"triggers on one side", plain, plain, true, false, "T is not replicated: the remote database "},
      {"no primary key", "create table T (ID integer not null, NAME varchar(20))",
       "create table T (ID integer not null, NAME varchar(20))", true, true,
       "T has no primary key in the local database "},
      {"other key columns", plain,
       "create table T (ID integer not null, NAME varchar(20) not null, primary key (ID, NAME))", true, true,
       "T has other key columns in the local database (ID) than in the remote database (ID, NAME)"},
      {"missing on one side", plain, "", true, false, "T: no such table in the remote database "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases db({});
    TableSpec t;
    t.name = "T";
    t.pk1 = "ID";
    auto make = [&](const std::string& dbName, const std::string& ddl, bool triggers) {
      if (ddl.empty()) return;
      t.ddl = ddl;
      if (triggers) {
        AddTable(dbName, t, {});
      } else {
        Sql(dbName, ddl);
        Sql(dbName, "grant all on T to PUBLIC");
      }
    };
    make(db.local, c.localDdl, c.localTriggers);
    make(db.remote, c.remoteDdl, c.remoteTriggers);
    Sql(db.local, "insert into T (ID, NAME) values (1, 'local')");
    if (!c.remoteDdl.empty()) Sql(db.remote, "insert into T (ID, NAME) values (2, 'remote')");
    SyncRig rig(db.local, db.remote, 10);
    rig.sync->DeleteExtra = true;
    for (bool load : {false, true}) {
      try {
        if (load) rig.sync->Load("T", true);
        else rig.sync->Compare("T");
        ADD_FAILURE() << "not refused";
      } catch (const ETableSyncError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find(c.message), std::string::npos) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      }
    }
    if (!c.remoteDdl.empty()) {
      EXPECT_EQ(Read(db.remote, "select ID, NAME from T"), (Rows{{"2", "remote"}}));
    }
    EXPECT_EQ(Read(db.local, "select ID, NAME from T"), (Rows{{"1", "local"}}));
  }
}

// ---- array columns and conflicts ---------------------------------------------------

// Arrays count element by element: a change of one element makes the row
// different, a null array against a filled one too; an array too large to
// hash is named and not compared, but a load still writes it whole.
TEST(TableSyncFb, ArrayElementsAreComparedAndLoadedWhole) {
  TwoDatabases db({});
  TableSpec t;
  t.name = "LANGS";
  t.ddl = "create table LANGS (ID integer not null primary key, SPOKEN varchar(15) [1:3], HEADS integer [0:1, 1:2], "
          "BIG smallint [1:300])";
  t.pk1 = "ID";
  const TArrayColumn spoken{"LANGS", "SPOKEN", 'V', 15, {{1, 3}}};
  const TArrayColumn heads{"LANGS", "HEADS", 'I', 0, {{0, 1}, {1, 2}}};
  const TArrayColumn big{"LANGS", "BIG", 'S', 0, {{1, 300}}};
  std::vector<std::string> bigElements(300, "7");
  for (const auto& d : {db.local, db.remote}) {
    AddTable(d, t,
             {"insert into LANGS (ID) values (1)", "insert into LANGS (ID) values (2)",
              "insert into LANGS (ID) values (3)", "insert into LANGS (ID) values (4)",
              "insert into LANGS (ID) values (5)"});
    for (int id = 1; id <= 5; ++id) {
      const std::string where = " where ID = " + std::to_string(id);
      if (id != 5 || d == db.local)
        WriteArray(d, "SYSDBA", "update LANGS set SPOKEN = ?" + where, spoken, {"a", "b", "c"});
      WriteArray(d, "SYSDBA", "update LANGS set HEADS = ?" + where, heads, {"1", "2", "3", "4"});
      WriteArray(d, "SYSDBA", "update LANGS set BIG = ?" + where, big, bigElements);
    }
  }
  WriteArray(db.remote, "SYSDBA", "update LANGS set SPOKEN = ? where ID = 2", spoken, {"a", "b", "C"});
  WriteArray(db.local, "SYSDBA", "update LANGS set HEADS = ? where ID = 3", heads, {"1", "2", "3", "-4"});
  bigElements[299] = "8";
  WriteArray(db.local, "SYSDBA", "update LANGS set BIG = ? where ID = 4", big, bigElements);
  for (const auto& d : {db.local, db.remote}) Sql(d, "delete from RPL$LOG");

  SyncRig rig(db.local, db.remote, 2);
  TNvTableDiff d = rig.sync->Compare("LANGS");
  EXPECT_EQ(KeySet(d.Keys[ksDifferent]), (std::set<TNvKeyText>{{"2"}, {"3"}, {"5"}}));
  EXPECT_EQ(d.Count[ksOnlyLocal] + d.Count[ksOnlyRemote] + d.Count[ksPending] + d.Count[ksConflict], 0);
  ASSERT_EQ(d.UncomparedColumns.size(), 1u);
  EXPECT_EQ(d.UncomparedColumns[0], "BIG (an array of 300 elements; a compare hashes 256 elements of a table at most)");

  TNvLoadResult r = rig.sync->Load("LANGS", true);
  EXPECT_EQ(r.Updated, 3);
  EXPECT_TRUE(rig.sync->Compare("LANGS").Equal());
  for (int id : {2, 3, 5}) {
    const std::string where = " from LANGS where ID = " + std::to_string(id);
    EXPECT_EQ(ReadArray(db.remote, "SYSDBA", "select SPOKEN" + where, spoken),
              ReadArray(db.local, "SYSDBA", "select SPOKEN" + where, spoken));
    EXPECT_EQ(ReadArray(db.remote, "SYSDBA", "select HEADS" + where, heads),
              ReadArray(db.local, "SYSDBA", "select HEADS" + where, heads));
  }
  EXPECT_EQ(ReadArray(db.remote, "SYSDBA", "select HEADS from LANGS where ID = 3", heads),
            std::optional(std::vector<std::string>{"1", "2", "3", "-4"}));
}

// A row set apart as a conflict waits for a choice: it is not pending (the
// next run would not carry it) until a side is chosen.
TEST(TableSyncFb, RowsWaitingOnAConflictAreToldFromPendingOnes) {
  TwoDatabases db({CustomerTable()});
  for (const auto& d : {db.local, db.remote}) {
    Sql(d, "insert into CUSTOMER (ID, NAME) values (1, 'same')");
    Sql(d, "insert into CUSTOMER (ID, NAME) values (2, 'same')");
    Sql(d, "delete from RPL$LOG");
  }
  Sql(db.local, "update CUSTOMER set NAME = 'local' where ID = 1", kApp);
  Sql(db.remote, "update CUSTOMER set NAME = 'remote' where ID = 1", kApp);
  {
    ReplicatorRig repl(db.local, db.remote);
    repl.repl->Replicate();
  }
  Sql(db.local, "update CUSTOMER set NAME = 'later' where ID = 2", kApp);
  {
    SyncRig rig(db.local, db.remote, 10);
    TNvTableDiff d = rig.sync->Compare("CUSTOMER");
    EXPECT_EQ(KeySet(d.Keys[ksConflict]), (std::set<TNvKeyText>{{"1"}}));
    EXPECT_EQ(KeySet(d.Keys[ksPending]), (std::set<TNvKeyText>{{"2"}}));
    EXPECT_FALSE(d.Equal());
  }
  // The remote side chosen: the next run applies it.
  Sql(db.local, "update RPL$CONFLICTS set CHOSEN_USER = '" + std::string(kRemoteRepl) + "'");
  SyncRig rig(db.local, db.remote, 10);
  TNvTableDiff d = rig.sync->Compare("CUSTOMER");
  EXPECT_EQ(KeySet(d.Keys[ksPending]), (std::set<TNvKeyText>{{"1"}, {"2"}}));
  EXPECT_EQ(d.Count[ksConflict], 0);
  EXPECT_TRUE(d.Equal());
}

// The connections of a load and of a run carry the session variable that an
// application's trigger tests; the application's own do not.
TEST(TableSyncFb, ApplicationTriggersTellTheConnectionsOfALoadAndARun) {
  TwoDatabases db({CustomerTable()});
  Sql(db.remote, {"create table SEEN (N integer not null primary key, WHO varchar(10))", "create generator GEN_SEEN",
                  "grant all on SEEN to PUBLIC", "grant usage on generator GEN_SEEN to PUBLIC",
                  "create trigger WHO_WROTE for CUSTOMER after insert as begin insert into SEEN values "
                  "(gen_id(GEN_SEEN, 1), coalesce(rdb$get_context('USER_SESSION', 'REPLIDEX'), 'APP')); end"});
  Sql(db.local, {"insert into CUSTOMER (ID, NAME) values (1, 'loaded')", "delete from RPL$LOG"});
  {
    SyncRig rig(db.local, db.remote, 10);
    EXPECT_EQ(rig.sync->Load("CUSTOMER", true).Inserted, 1);
  }
  Sql(db.local, "insert into CUSTOMER (ID, NAME) values (2, 'carried')", kApp);
  {
    ReplicatorRig repl(db.local, db.remote);
    repl.repl->Replicate();
  }
  Sql(db.remote, "insert into CUSTOMER (ID, NAME) values (3, 'own')", kApp);
  EXPECT_EQ(Read(db.remote, "select WHO from SEEN order by N"), (Rows{{"LOAD"}, {"SYNC"}, {"APP"}}));
}

// ---- writers during a load -------------------------------------------------------

TEST(TableSyncFb, WritersOnBothSidesDuringALoadThenSyncThenEqual) {
  TwoDatabases db({});
  TableSpec t;
  t.name = "ITEM";
  t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40), QTY integer)";
  t.pk1 = "ID";
  AddTable(db.local, t,
           {"execute block as declare i integer = 1; begin while (i <= 1200) do begin insert into ITEM values (:i, "
            "'item ' || :i, :i); i = i + 1; end end"});
  AddTable(db.remote, t, {});
  // A few rows the remote side had already, one of them stale.
  Sql(db.remote, "insert into ITEM (ID, NAME, QTY) values (5, 'stale', 0)");
  Sql(db.remote, "insert into ITEM (ID, NAME, QTY) values (5000, 'remote only', 1)");
  // With the log empty, row 5 counts as stale and row 5000 as extra. Neither looks like a change
  // the remote application is still waiting to send.
  Sql(db.remote, "delete from RPL$LOG");

  SyncRig rig(db.local, db.remote, 100);
  rig.sync->DeleteExtra = true;
  // The applications keep their own connections and the application login, so their writes are
  // logged for the other side like ordinary work.
  Conn localApp(db.local, kApp);
  Conn remoteApp(db.remote, kApp);
  int step = 0;
  rig.sync->OnRange = [&](TObject*, const std::string&, int, int) {
    ++step;
    // The applications go on: the local one touches rows before and after
    // the range under way, the remote one rows already loaded and new ones.
    localApp.Exec("update ITEM set QTY = QTY + 1000 where ID = " + std::to_string(step * 37 % 1200 + 1));
    // New local rows start at 2001 and new remote rows at 3001, so the two sides never insert the
    // same key. Step 1, for example, updates row 38 and adds 2001 and 3001.
    localApp.Exec("insert into ITEM (ID, NAME, QTY) values (" + std::to_string(2000 + step) + ", 'new local', 0)");
    if (step % 3 == 0) localApp.Exec("delete from ITEM where ID = " + std::to_string(step * 53 % 1200 + 1));
    remoteApp.Exec("insert into ITEM (ID, NAME, QTY) values (" + std::to_string(3000 + step) + ", 'new remote', 0)");
    // Row 5000 began as an extra that DeleteExtra would remove. This edit is made while the load
    // is still among lower keys; it puts the row in the remote log, so the load leaves it and the
    // sync brings it to the local side.
    if (step == 4) remoteApp.Exec("update ITEM set NAME = 'remote edit' where ID = 5000");
    // Both commit within the callback. A change left open would keep its row locked when the load
    // goes on to write.
    localApp.Commit();
    remoteApp.Commit();
  };
  TNvLoadResult r = rig.sync->Load("ITEM", true);
  // The compare at the end reports ranges too. With the callback still set, it would go on
  // changing both tables while they are compared.
  rig.sync->OnRange = nullptr;
  // 1200 rows in ranges of 100 make 12 ranges before the new rows are counted.
  EXPECT_GT(step, 12);
  // Of the 1200 source rows the remote side had only row 5, which leaves 1199. Every third step
  // deletes a local row, but each step also adds one.
  EXPECT_GE(r.Inserted, 1199);
  // The remote rows changed or added by the remote application wait for the
  // sync instead of being deleted as extra.
  EXPECT_GT(r.PendingSkipped, 0);

  // The load has left the applications' own changes in the logs of both sides. One replication run
  // carries them across, and only then can the tables be equal.
  ReplicatorRig repl(db.local, db.remote);
  EventLog ev(*repl.repl);
  repl.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnConflict"), 0);
  EXPECT_EQ(PendingFor(db.local) + PendingFor(db.remote), 0);
  TNvTableDiff d = rig.sync->Compare("ITEM");
  EXPECT_TRUE(d.Equal());
  for (int s = 0; s < 4; ++s) EXPECT_EQ(d.Count[s], 0) << s;
  EXPECT_EQ(Read(db.local, "select NAME from ITEM where ID = 5000"), (Rows{{"remote edit"}}));
  EXPECT_EQ(Read(db.local, "select ID, NAME, QTY from ITEM order by ID"),
            Read(db.remote, "select ID, NAME, QTY from ITEM order by ID"));
}

// Writers on their own connections and threads, while the load runs: they
// change rows of the destination inside the range being written too, so
// ranges meet concurrent updates and are done again.
TEST(TableSyncFb, WritersOnOtherConnectionsAllAlongALoadThenSyncThenEqual) {
  TwoDatabases db({});
  TableSpec t;
  t.name = "ITEM";
  t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40), QTY integer)";
  t.pk1 = "ID";
  AddTable(db.local, t,
           {"execute block as declare i integer = 1; begin while (i <= 3000) do begin insert into ITEM values (:i, "
            "'item ' || :i, :i); i = i + 1; end end"});
  // The remote side holds every row, stale: each one is updated by the load.
  AddTable(db.remote, t,
           {"execute block as declare i integer = 1; begin while (i <= 3000) do begin insert into ITEM values (:i, "
            "'stale', 0); i = i + 1; end end"});
  std::atomic<bool> stop{false};
  std::atomic<int> localWrites{0}, remoteWrites{0};
  std::vector<std::string> errors;
  std::mutex errorsLock;
  // Local: rows ending in 5 and new rows from 10000; remote: rows ending in 0
  // and new rows from 20000. No row is changed on both sides.
  auto writer = [&](const std::string& dbName, int ending, int base, std::atomic<int>& count) {
    try {
      Conn app(dbName, kApp);
      for (int i = 0; !stop; ++i) {
        int id = (i * 70 + ending) % 3000 + (ending == 0 ? 10 : 0);
        try {
          app.Exec("update ITEM set QTY = QTY + 1 where ID = " + std::to_string(id));
          app.Exec("insert into ITEM (ID, NAME, QTY) values (" + std::to_string(base + i) + ", 'new', 0)");
          app.Commit();
          ++count;
        } catch (const std::exception& e) {
          // A row the load is writing at the same moment: the application
          // rolls back, as it would on any update conflict.
          app.Rollback();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(errorsLock);
      errors.push_back(e.what());
    }
  };
  std::thread local([&] { writer(db.local, 5, 10000, localWrites); });
  std::thread remote([&] { writer(db.remote, 0, 20000, remoteWrites); });
  // Both applications are writing before the load starts (bounded wait).
  for (int i = 0; i < 6000 && (localWrites == 0 || remoteWrites == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int localBefore = localWrites, remoteBefore = remoteWrites;
  TNvLoadResult r;
  {
    SyncRig rig(db.local, db.remote, 20);
    rig.sync->DeleteExtra = true;
    // Once its first range is written, the load waits (bounded) until both
    // applications have committed again, so that they write during the load
    // however fast it is.
    bool waited = false;
    rig.sync->OnRange = [&](TObject*, const std::string&, int done, int) {
      if (waited || done == 0) return;
      waited = true;
      for (int i = 0; i < 6000 && (localWrites <= localBefore || remoteWrites <= remoteBefore); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    try {
      r = rig.sync->Load("ITEM", true);
      // They went on writing during the load.
      EXPECT_GT(localWrites.load(), localBefore);
      EXPECT_GT(remoteWrites.load(), remoteBefore);
    } catch (...) {
      stop = true;
      local.join();
      remote.join();
      throw;
    }
  }
  stop = true;
  local.join();
  remote.join();
  ASSERT_TRUE(errors.empty()) << errors[0];
  EXPECT_GE(r.SourceRows, 3000);

  ReplicatorRig repl(db.local, db.remote);
  EventLog ev(*repl.repl);
  repl.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnConflict"), 0);
  SyncRig rig(db.local, db.remote, 50);
  TNvTableDiff d = rig.sync->Compare("ITEM");
  for (int s = 0; s < 4; ++s) EXPECT_EQ(d.Count[s], 0) << s;
  EXPECT_EQ(d.LocalRows, 3000 + localWrites.load() + remoteWrites.load());
}

// ---- a hub with two branches ------------------------------------------------------

TEST(TableSyncFb, ALoadAtTheHubFromOneBranchReachesTheOtherThroughTheNextSync) {
  EnsureFirebirdRoot();
  TempDir dir;
  const std::string b1 = dir.File("branch1.fdb"), hub = dir.File("hub.fdb"), b2 = dir.File("branch2.fdb");
  for (const auto& f : {b1, hub, b2}) CreateFbDatabase(f);
  // Each branch replicator opens the hub as B1REPL or B2REPL; the hub opens
  // the branches as H1REPL and H2REPL.
  PrepareDatabase(b1, "H1REPL", {});
  PrepareDatabase(b2, "H2REPL", {});
  PrepareDatabase(hub, "B1REPL", {});
  Sql(hub, "insert into RPL$USERS (LOGIN) values ('B2REPL')");
  TableSpec t;
  t.name = "ITEM";
  t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40))";
  t.pk1 = "ID";
  AddTable(b1, t,
           {"execute block as declare i integer = 1; begin while (i <= 300) do begin insert into ITEM values (:i, "
            "'item ' || :i); i = i + 1; end end"});
  AddTable(hub, t, {});
  AddTable(b2, t, {});

  {
    SyncRig rig(b1, hub, 64, "B1REPL", "H1REPL");
    TNvLoadResult r = rig.sync->Load("ITEM", true);
    EXPECT_EQ(r.Inserted, 300);
    EXPECT_TRUE(rig.sync->Compare("ITEM").Equal());
  }
  // Logged at the hub for branch 2 only, nothing back for branch 1.
  EXPECT_EQ(Read(hub, "select LOGIN, count(*) from RPL$LOG group by LOGIN"), (Rows{{"B2REPL", "300"}}));
  EXPECT_EQ(PendingFor(b1), 0);

  TComponent owner(nullptr);
  auto* provider = new TNvFbProvider(&owner);
  auto* repl = new TNvReplicator(&owner);
  repl->LocalDB()->DBName = b2;
  repl->RemoteDB()->DBName = hub;
  repl->Users()->LocalUser.Name = "B2REPL";
  repl->Users()->RemoteUser.Name = "H2REPL";
  repl->SetDBProvider(provider);
  EventLog ev(*repl);
  repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(b2, "select count(*) from ITEM"), (Rows{{"300"}}));
  EXPECT_EQ(Read(hub, "select count(*) from RPL$LOG"), (Rows{{"0"}}));
  SyncRig rig2(b2, hub, 64, "B2REPL", "H2REPL");
  EXPECT_TRUE(rig2.sync->Compare("ITEM").Equal());
  EXPECT_EQ(Read(b1, "select ID, NAME from ITEM order by ID"), Read(b2, "select ID, NAME from ITEM order by ID"));
}

// ---- a stop between ranges ---------------------------------------------------------

TEST(TableSyncFb, AStopBetweenRangesLeavesWholeRangesAndTheNextLoadFinishes) {
  TwoDatabases db({});
  TableSpec t;
  t.name = "ITEM";
  t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40))";
  t.pk1 = "ID";
  AddTable(db.local, t,
           {"execute block as declare i integer = 1; begin while (i <= 500) do begin insert into ITEM values (:i, "
            "'item ' || :i); i = i + 1; end end"});
  AddTable(db.remote, t, {});
  SyncRig rig(db.local, db.remote, 50);
  int written = 0;
  rig.sync->OnRange = [&](TObject*, const std::string&, int, int) {
    // Read uses a connection of its own and so sees only committed rows. The count moves in steps
    // of 50, one range at a time.
    written = std::stoi(Read(db.remote, "select count(*) from ITEM", kLocalRepl)[0][0]);
    if (written >= 150) rig.sync->AbortSync();
  };
  EXPECT_THROW(rig.sync->Load("ITEM", true), EAbort);
  // The table already holds 150 rows, so the callback would abort the second load at its first
  // range.
  rig.sync->OnRange = nullptr;
  // Count, lowest and highest ID together show the first three ranges whole and without gaps, with
  // nothing beyond them.
  EXPECT_EQ(Read(db.remote, "select count(*), min(ID), max(ID) from ITEM"), (Rows{{"150", "1", "150"}}));
  TNvLoadResult r = rig.sync->Load("ITEM", true);
  EXPECT_EQ(r.Inserted, 350);
  // The 350 missing rows make seven ranges of 50. The three loaded before are found equal and are
  // not written again.
  EXPECT_EQ(r.RangesWritten, 7);
  EXPECT_TRUE(rig.sync->Compare("ITEM").Equal());
}

// ---- a server lost in the middle ----------------------------------------------------

TEST(TableSyncServerFb, AServerLostDuringALoadOrCompareNamesItsDatabaseAndLeavesWholeRanges) {
  TempDir dir;
  testing::FbServer server(dir.Path());
  const std::string admin = "RPLADMIN", adminPw = "adminpw", replPw = "lreplpw";
  try {
    server.AddUser(admin, adminPw);
    server.AddUser(kLocalRepl, replPw);
  } catch (const testing::SkipServer& e) {
    GTEST_SKIP() << "private Firebird server not available: " << e.what();
  }
  EnsureFirebirdRoot();
  const std::string local = dir.File("local.fdb");
  const std::string remoteFile = dir.File("remote.fdb");
  CreateFbDatabase(local);
  PrepareDatabase(local, kRemoteRepl, {});
  TFbCreateOptions options;
  options.UserName = admin;
  CreateFbDatabase(remoteFile, options);
  PrepareDatabase(remoteFile, kLocalRepl, {}, admin);
  TableSpec t;
  t.name = "ITEM";
  t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40))";
  t.pk1 = "ID";
  AddTable(local, t, {});
  {
    // The remote table is filled by its owner, before the server opens it.
    Conn c(remoteFile, admin);
    c.ExecRaw(t.ddl);
    c.Commit();
    c.ExecRaw("grant all on ITEM to PUBLIC");
    c.Commit();
    c.ExecRaw("execute block as declare i integer = 1; begin while (i <= 400) do begin insert into ITEM values (:i, "
              "'item ' || :i); i = i + 1; end end");
    c.Commit();
    confsql::TNvTriggerSource src;
    src.tableName = "ITEM";
    src.baseName = confsql::BaseNameFor("ITEM");
    src.pkName[0] = "ID";
    for (const auto& st : confsql::TriggerStatements(src)) {
      std::string text;
      for (const auto& l : st) text += l + "\r\n";
      c.ExecRaw(text);
      c.Commit();
    }
  }
  try {
    server.Start();
  } catch (const testing::SkipServer& e) {
    GTEST_SKIP() << "private Firebird server not available: " << e.what();
  }
  const std::string remote = server.RemoteName(remoteFile);

  for (bool load : {true, false}) {
    SCOPED_TRACE(load ? "load" : "compare");
    if (!server.Running()) server.Start();
    SyncRig rig(local, remote, 50, kLocalRepl, kRemoteRepl, replPw);
    int ranges = 0;
    rig.sync->OnRange = [&](TObject*, const std::string&, int, int) {
      if (++ranges == 4) server.Kill();
    };
    try {
      if (load) rig.sync->Load("ITEM", false);
      else rig.sync->Compare("ITEM");
      ADD_FAILURE() << "no error";
    } catch (const ETableSyncError& e) {
      EXPECT_EQ(std::string(e.what()), "lost the connection to the remote database " + remote);
    }
    // Every range loaded before the loss is whole, nothing after it.
    std::string n = Read(local, "select count(*) from ITEM")[0][0];
    EXPECT_EQ(std::stoi(n) % 50, 0) << n;
    EXPECT_GT(std::stoi(n), 0);
    EXPECT_LT(std::stoi(n), 400);
  }
  server.Start();
  SyncRig rig(local, remote, 50, kLocalRepl, kRemoteRepl, replPw);
  TNvLoadResult r = rig.sync->Load("ITEM", false);
  EXPECT_GT(r.Inserted, 0);
  EXPECT_TRUE(rig.sync->Compare("ITEM").Equal());
}

}  // namespace
}  // namespace replidex::testing
