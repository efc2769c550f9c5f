// Conflict policies per table: local, remote and newer settle a conflict in
// the run that finds it and leave an audit record; newer falls back to a
// person when the log's times cannot tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

// The inserts into PAIRS in this suite give four values without naming columns, one more than this
// ddl declares. A column added to the ddl, or a change of order, means changing those inserts as
// well.
TableSpec PairTable() {
  TableSpec t;
  t.name = "PAIRS";
  t.ddl = "create table PAIRS (A integer not null, B varchar(10) not null, VAL varchar(20), primary key (A, B))";
  t.pk1 = "A";
  t.pk2 = "B";
  t.priority = 3;
  return t;
}

// One row (or reference set) changed on both sides.
struct ConflictCase {
  const char* name;
  std::vector<std::string> shared;  // rows both databases hold before
  const char* localChange;
  const char* remoteChange;
  const char* select;  // the row or set, as the test reads it
  Rows localVersion;   // what the select gives when the local change wins
  Rows remoteVersion;
  const char* logWhere;  // the RPL$LOG rows of the row or set
  // Written the way Joined prints a record: fields parted by '|', nulls as <null>. A key conflict
  // fills the PK fields and leaves REF_VALUE null; a reference conflict does the opposite.
  const char* audit;     // TABLE_NAME, PK1_VALUE, PK2_VALUE, REF_VALUE of its record
};

const std::vector<ConflictCase>& Cases() {
  static const std::vector<ConflictCase> cases = {
      {"key update/update",
       {"insert into CUSTOMER (ID, NAME) values (1, 'b1')"},
       "update CUSTOMER set NAME = 'L1' where ID = 1",
       "update CUSTOMER set NAME = 'R1' where ID = 1",
       "select ID, NAME from CUSTOMER where ID = 1",
       {{"1", "L1"}},
       {{"1", "R1"}},
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '1'",
       "CUSTOMER|1|<null>|<null>"},
      {"key update/delete",
       {"insert into CUSTOMER (ID, NAME) values (2, 'b2')"},
       "update CUSTOMER set NAME = 'L2' where ID = 2",
       "delete from CUSTOMER where ID = 2",
       "select ID, NAME from CUSTOMER where ID = 2",
       {{"2", "L2"}},
       {},
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '2'",
       "CUSTOMER|2|<null>|<null>"},
      {"key delete/update",
       {"insert into CUSTOMER (ID, NAME) values (3, 'b3')"},
       "delete from CUSTOMER where ID = 3",
       "update CUSTOMER set NAME = 'R3' where ID = 3",
       "select ID, NAME from CUSTOMER where ID = 3",
       {},
       {{"3", "R3"}},
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '3'",
       "CUSTOMER|3|<null>|<null>"},
      {"key insert/insert",
       {},
       "insert into CUSTOMER (ID, NAME) values (4, 'L4')",
       "insert into CUSTOMER (ID, NAME) values (4, 'R4')",
       "select ID, NAME from CUSTOMER where ID = 4",
       {{"4", "L4"}},
       {{"4", "R4"}},
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '4'",
       "CUSTOMER|4|<null>|<null>"},
      {"composite update/update",
       {"insert into PAIRS values (1, 'x', 'b', 'N')"},
       "update PAIRS set VAL = 'L' where A = 1 and B = 'x'",
       "update PAIRS set VAL = 'R' where A = 1 and B = 'x'",
       "select A, B, VAL from PAIRS where A = 1",
       {{"1", "x", "L"}},
       {{"1", "x", "R"}},
       "TABLE_NAME = 'PAIRS' and PK1_VALUE = '1'",
       "PAIRS|1|x|<null>"},
      {"composite update/delete",
       {"insert into PAIRS values (2, 'y', 'b', 'N')"},
       "update PAIRS set VAL = 'L' where A = 2",
       "delete from PAIRS where A = 2",
       "select A, B, VAL from PAIRS where A = 2",
       {{"2", "y", "L"}},
       {},
       "TABLE_NAME = 'PAIRS' and PK1_VALUE = '2'",
       "PAIRS|2|y|<null>"},
      {"composite delete/update",
       {"insert into PAIRS values (3, 'z', 'b', 'N')"},
       "delete from PAIRS where A = 3",
       "update PAIRS set VAL = 'R' where A = 3",
       "select A, B, VAL from PAIRS where A = 3",
       {},
       {{"3", "z", "R"}},
       "TABLE_NAME = 'PAIRS' and PK1_VALUE = '3'",
       "PAIRS|3|z|<null>"},
      {"composite insert/insert",
       {},
       "insert into PAIRS values (4, 'w', 'L', 'N')",
       "insert into PAIRS values (4, 'w', 'R', 'N')",
       "select A, B, VAL from PAIRS where A = 4",
       {{"4", "w", "L"}},
       {{"4", "w", "R"}},
       "TABLE_NAME = 'PAIRS' and PK1_VALUE = '4'",
       "PAIRS|4|w|<null>"},
      {"reference update/update",
       {"insert into ORDERLINE values (1, 7, 1, 'N')", "insert into ORDERLINE values (2, 7, 1, 'N')"},
       "update ORDERLINE set QTY = 5 where ID = 1",
       "update ORDERLINE set QTY = 6 where ID = 2",
       "select ID, CUST_ID, QTY from ORDERLINE where CUST_ID = 7 order by ID",
       {{"1", "7", "5"}, {"2", "7", "1"}},
       {{"1", "7", "1"}, {"2", "7", "6"}},
       "TABLE_NAME = 'ORDERLINE' and REF_VALUE = '7'",
       "ORDERLINE|<null>|<null>|7"},
      {"reference update/delete",
       {"insert into ORDERLINE values (3, 8, 1, 'N')"},
       "update ORDERLINE set QTY = 5 where ID = 3",
       "delete from ORDERLINE where CUST_ID = 8",
       "select ID, CUST_ID, QTY from ORDERLINE where CUST_ID = 8 order by ID",
       {{"3", "8", "5"}},
       {},
       "TABLE_NAME = 'ORDERLINE' and REF_VALUE = '8'",
       "ORDERLINE|<null>|<null>|8"},
      {"reference delete/update",
       {"insert into ORDERLINE values (4, 9, 1, 'N')"},
       "delete from ORDERLINE where CUST_ID = 9",
       "update ORDERLINE set QTY = 6 where ID = 4",
       "select ID, CUST_ID, QTY from ORDERLINE where CUST_ID = 9 order by ID",
       {},
       {{"4", "9", "6"}},
       "TABLE_NAME = 'ORDERLINE' and REF_VALUE = '9'",
       "ORDERLINE|<null>|<null>|9"},
      {"reference insert/insert",
       {},
       "insert into ORDERLINE values (5, 10, 5, 'N')",
       "insert into ORDERLINE values (6, 10, 6, 'N')",
       "select ID, CUST_ID, QTY from ORDERLINE where CUST_ID = 10 order by ID",
       {{"5", "10", "5"}},
       {{"6", "10", "6"}},
       "TABLE_NAME = 'ORDERLINE' and REF_VALUE = '10'",
       "ORDERLINE|<null>|<null>|10"},
  };
  return cases;
}

// Both databases with the shared rows and an empty log, then both changes
// of every case made by the application.
void MakeConflicts(const TwoDatabases& dbs) {
  for (const auto& db : {dbs.local, dbs.remote}) {
    for (const auto& c : Cases())
      for (const auto& sql : c.shared) Sql(db, sql);
    // Whatever the setup left in the log must go, or the run would treat the shared rows as
    // changes of its own.
    Sql(db, "delete from RPL$LOG");
  }
  // A second loop, because emptying the log after a change would lose that change. Here both logs
  // are already empty when the first change is made.
  for (const auto& c : Cases()) {
    Sql(dbs.local, c.localChange, kApp);
    Sql(dbs.remote, c.remoteChange, kApp);
  }
}

// Cells are parted by '|' but rows are not parted at all: {a, b} and {c} give "a|bc". Callers that
// need to tell rows apart pass one row at a time.
std::string Joined(const Rows& rows) {
  std::string s;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) s += (i ? "|" : "") + row[i];
  return s;
}

// The names are those of the tables used in Cases(). A table added there but not here would stay
// manual, and its conflicts would wait for a person instead of being settled.
void SetAllPolicies(TNvReplicator* r, TNvConflictPolicy p) {
  for (const char* t : {"CUSTOMER", "PAIRS", "ORDERLINE"}) r->SetConflictPolicy(t, p);
}

TEST(ConflictPolicyFb, EachPolicySettlesEveryKindOfConflictInOneRunWithAnAuditRecord) {
  struct Policy {
    const char* name;
    TNvConflictPolicy policy;
    // Per case (by position): true when the local change must win.
    std::function<bool(size_t)> localWins;
    // Expected in RPL$LOCAL of the audit record. It tells what settled the conflict, not which
    // side won: newer writes T for either winner, and CHOSEN_USER names the winner.
    const char* mark;
  } policies[] = {
      {"local", cpLocal, [](size_t) { return true; }, "L"},
      {"remote", cpRemote, [](size_t) { return false; }, "R"},
      // Every other case has its local change logged later.
      {"newer", cpNewer, [](size_t i) { return i % 2 == 0; }, "T"},
  };
  for (const auto& p : policies) {
    SCOPED_TRACE(p.name);
    // New databases for each policy, since a run settles the conflicts and leaves its records
    // behind.
    TwoDatabases dbs({CustomerTable(), OrderLineTable(), PairTable()});
    MakeConflicts(dbs);
    if (p.policy == cpNewer) {
      // The logged times are overwritten so that the winner does not depend on how fast the test
      // ran. Local rows get 10:00:00.0000. For case 0 the remote rows get 09:59:59.5000, so local
      // is later; for case 1 they get 10:00:00.2500, so remote is later by a quarter of a second,
      // which a comparison in whole seconds would take for equal times.
      Sql(dbs.local, "update RPL$LOG set OPERATION_DATE = '2026-03-01 10:00:00.0000'");
      for (size_t i = 0; i < Cases().size(); ++i)
        Sql(dbs.remote, std::string("update RPL$LOG set OPERATION_DATE = '") +
                            (p.localWins(i) ? "2026-03-01 09:59:59.5000" : "2026-03-01 10:00:00.2500") + "' where " +
                            Cases()[i].logWhere);
    }
    ReplicatorRig rig(dbs.local, dbs.remote);
    SetAllPolicies(rig.repl, p.policy);
    EventLog ev(*rig.repl);
    int settled = 0;
    // Counted per conflict, not per row: the two ORDERLINE rows of CUST_ID 7, one changed on each
    // side, add one.
    rig.repl->OnConflictSettled = [&](TObject*) { ++settled; };
    rig.repl->Replicate();
    // gtest evaluates the streamed text only when the check fails, and then errors has an entry,
    // so errors[0] is not read from an empty vector.
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    // OnConflict announces a conflict left to a person; a policy that settles it must not raise
    // it.
    EXPECT_EQ(ev.Count("OnConflict"), 0);
    EXPECT_EQ(settled, static_cast<int>(Cases().size()));

    std::vector<std::string> audit;
    for (size_t i = 0; i < Cases().size(); ++i) {
      const ConflictCase& c = Cases()[i];
      SCOPED_TRACE(c.name);
      // When the winning change was a delete, the expected version is empty, so the row must be
      // gone from both databases and not come back from the losing side.
      const Rows& expected = p.localWins(i) ? c.localVersion : c.remoteVersion;
      EXPECT_EQ(Read(dbs.local, c.select), expected);
      EXPECT_EQ(Read(dbs.remote, c.select), expected);
      // Under the remote policy, case 0 expects "CUSTOMER|1|<null>|<null>|RREPL|R".
      audit.push_back(std::string(c.audit) + "|" + (p.localWins(i) ? kLocalRepl : kRemoteRepl) + "|" + p.mark);
    }
    const char* records =
        "select TABLE_NAME, PK1_VALUE, PK2_VALUE, REF_VALUE, CHOSEN_USER, RPL$LOCAL from RPL$CONFLICTS order by CODE";
    std::vector<std::string> found;
    for (const auto& row : Read(dbs.local, records)) found.push_back(Joined({row}));
    // The order in which the run settles its conflicts is not part of what is tested, so both
    // lists are sorted before they are compared.
    std::sort(found.begin(), found.end());
    std::sort(audit.begin(), audit.end());
    EXPECT_EQ(found, audit);
    // Both reads are ordered by CODE, so this also fails when the two databases number the same
    // conflicts in a different order.
    EXPECT_EQ(Read(dbs.remote, records), Read(dbs.local, records));
    // Each conflict has a CODE of its own, and USER1 and USER2 hold the same two logins whichever
    // side won.
    EXPECT_EQ(Read(dbs.local, "select count(distinct CODE) from RPL$CONFLICTS where USER1 = 'RREPL' and USER2 = "
                              "'LREPL'")[0][0],
              std::to_string(Cases().size()));
    // A settled conflict must also clear its log rows on both sides; rows left pending would be
    // found again by the next run.
    EXPECT_EQ(PendingFor(dbs.local), 0);
    EXPECT_EQ(PendingFor(dbs.remote), 0);

    // The audit records are never applied again: a later change of a row
    // settled before replicates as usual and the records stay.
    Sql(dbs.remote, "update CUSTOMER set NAME = 'later' where ID = 1", kApp);
    ev.events.clear();
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_EQ(Read(dbs.local, "select NAME from CUSTOMER where ID = 1"), (Rows{{"later"}}));
    // Still one record per case: the second run neither added a record nor removed one.
    EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS")[0][0], std::to_string(Cases().size()));
    EXPECT_EQ(PendingFor(dbs.local), 0);
    EXPECT_EQ(PendingFor(dbs.remote), 0);
  }
}

// Tables without a policy keep the manual behaviour next to tables with one.
TEST(ConflictPolicyFb, TablesWithoutAPolicyStayManual) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable(), PairTable()});
  MakeConflicts(dbs);
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->SetConflictPolicy("customer", cpRemote);  // names compare in upper case
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  // Twelve cases less the four of CUSTOMER, which its policy settles.
  EXPECT_EQ(ev.Count("OnConflict"), 8);
  for (size_t i = 0; i < Cases().size(); ++i) {
    const ConflictCase& c = Cases()[i];
    SCOPED_TRACE(c.name);
    // The select text tells the table: "CUSTOMER " with its space matches "from CUSTOMER where",
    // while the CUST_ID column in the ORDERLINE selects does not match.
    if (std::string(c.select).find("CUSTOMER ") != std::string::npos) {
      // Only the local side is read, as that is the one the remote policy has to change.
      EXPECT_EQ(Read(dbs.local, c.select), c.remoteVersion);
    } else {
      // Until a person chooses, each database keeps its own version.
      EXPECT_EQ(Read(dbs.local, c.select), c.localVersion);
      EXPECT_EQ(Read(dbs.remote, c.select), c.remoteVersion);
    }
  }
  // An open conflict has no CHOSEN_USER and the mark N; the settled ones, counted next, carry the
  // winner's login and the mark of their policy.
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS where CHOSEN_USER is null and RPL$LOCAL = 'N' and "
                            "TABLE_NAME <> 'CUSTOMER'")[0][0],
            "8");
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$CONFLICTS where CHOSEN_USER = 'RREPL' and RPL$LOCAL = 'R' and "
                            "TABLE_NAME = 'CUSTOMER'")[0][0],
            "4");
}

// newer never guesses: a log without the time of day, equal times and a
// missing time leave the conflict to a person and say why.
TEST(ConflictPolicyFb, NewerFallsBackToManualWhenTheTimesCannotTell) {
  struct Case {
    const char* name;
    int dialect;
    const char* localDate;  // OPERATION_DATE set on the local log rows; null: left as logged
    const char* remoteDate;
    const char* why;
  } cases[] = {
      {"dialect 3 DATE", 3, nullptr, nullptr, "holds no time of day"},
      {"equal times", 1, "'2026-03-01 10:00:00'", "'2026-03-01 10:00:00'", "at the same time"},
      {"missing time", 1, "null", nullptr, "has no OPERATION_DATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases dbs({CustomerTable()}, {CustomerTable()}, c.dialect);
    for (const auto& db : {dbs.local, dbs.remote}) {
      Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'b')");
      Sql(db, "delete from RPL$LOG");
    }
    Sql(dbs.local, "update CUSTOMER set NAME = 'L' where ID = 1", kApp);
    Sql(dbs.remote, "update CUSTOMER set NAME = 'R' where ID = 1", kApp);
    if (c.localDate) Sql(dbs.local, std::string("update RPL$LOG set OPERATION_DATE = ") + c.localDate);
    if (c.remoteDate) Sql(dbs.remote, std::string("update RPL$LOG set OPERATION_DATE = ") + c.remoteDate);
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->LocalDB()->SQLDialect = c.dialect;
    rig.repl->RemoteDB()->SQLDialect = c.dialect;
    rig.repl->SetConflictPolicy("CUSTOMER", cpNewer);
    EventLog ev(*rig.repl);
    std::string note;
    rig.repl->OnConflict = [&](TObject*) {
      ev.events.push_back("OnConflict");
      note = rig.repl->ConflictNote();
    };
    rig.repl->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
    EXPECT_EQ(ev.Count("OnConflict"), 1);
    EXPECT_NE(note.find(c.why), std::string::npos) << note;
    EXPECT_EQ(Read(dbs.local, "select NAME from CUSTOMER"), (Rows{{"L"}}));
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER"), (Rows{{"R"}}));
    for (const auto& db : {dbs.local, dbs.remote}) {
      EXPECT_EQ(Read(db, "select CHOSEN_USER, RPL$LOCAL from RPL$CONFLICTS"), (Rows{{"<null>", "N"}}));
      EXPECT_EQ(Read(db, "select count(*) from RPL$LOG where CONFLICT <> 'Y'")[0][0], "0");
    }
  }
}

// Both sides made the same change: no conflict, no record, the log rows of
// both sides dropped; a change that differs in one shared column is still a
// conflict. The remote CUSTOMER has a column of its own, which is not compared.
TEST(ConflictPolicyFb, IdenticalChangesAreNoConflict) {
  TableSpec remoteCustomer = CustomerTable();
  remoteCustomer.ddl =
      "create table CUSTOMER (ID integer not null primary key, NAME varchar(40), NOTE varchar(40), EXTRA varchar(10))";
  TwoDatabases dbs({CustomerTable(), OrderLineTable(), PairTable()}, {remoteCustomer, OrderLineTable(), PairTable()});
  struct Case {
    const char* name;
    std::vector<std::string> shared;
    const char* localChange;
    const char* remoteChange;
    bool same;
    const char* logWhere;
  } cases[] = {
      {"same update",
       {"insert into CUSTOMER (ID, NAME) values (1, 'b')"},
       "update CUSTOMER set NAME = 'n' where ID = 1",
       "update CUSTOMER set NAME = 'n', EXTRA = 'x' where ID = 1",
       true,
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '1'"},
      {"both deleted",
       {"insert into CUSTOMER (ID, NAME) values (2, 'b')"},
       "delete from CUSTOMER where ID = 2",
       "delete from CUSTOMER where ID = 2",
       true,
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '2'"},
      {"same insert",
       {},
       "insert into CUSTOMER (ID, NAME, NOTE) values (3, 'n', null)",
       "insert into CUSTOMER (ID, NAME, NOTE, EXTRA) values (3, 'n', null, 'y')",
       true,
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '3'"},
      {"null against empty",
       {"insert into CUSTOMER (ID, NAME) values (4, 'b')"},
       "update CUSTOMER set NOTE = '' where ID = 4",
       "update CUSTOMER set NOTE = null, NAME = 'b' where ID = 4",
       false,
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '4'"},
      {"one column differs",
       {"insert into CUSTOMER (ID, NAME) values (5, 'b')"},
       "update CUSTOMER set NAME = 'n', NOTE = 'l' where ID = 5",
       "update CUSTOMER set NAME = 'n' where ID = 5",
       false,
       "TABLE_NAME = 'CUSTOMER' and PK1_VALUE = '5'"},
      {"composite same update",
       {"insert into PAIRS values (1, 'x', 'b', 'N')"},
       "update PAIRS set VAL = 'v' where A = 1",
       "update PAIRS set VAL = 'v' where A = 1",
       true,
       "TABLE_NAME = 'PAIRS' and PK1_VALUE = '1'"},
      {"reference set the same",
       {"insert into ORDERLINE values (1, 7, 1, 'N')", "insert into ORDERLINE values (2, 7, 1, 'N')"},
       "update ORDERLINE set QTY = 3 where CUST_ID = 7",
       "update ORDERLINE set QTY = 3 where CUST_ID = 7",
       true,
       "TABLE_NAME = 'ORDERLINE' and REF_VALUE = '7'"},
      {"reference set differs",
       {"insert into ORDERLINE values (3, 8, 1, 'N')", "insert into ORDERLINE values (4, 8, 1, 'N')"},
       "update ORDERLINE set QTY = 3 where ID = 3",
       "update ORDERLINE set QTY = 3 where ID = 4",
       false,
       "TABLE_NAME = 'ORDERLINE' and REF_VALUE = '8'"},
  };
  for (const auto& db : {dbs.local, dbs.remote}) {
    for (const auto& c : cases)
      for (const auto& sql : c.shared) Sql(db, sql);
    Sql(db, "delete from RPL$LOG");
  }
  for (const auto& c : cases) {
    Sql(dbs.local, c.localChange, kApp);
    Sql(dbs.remote, c.remoteChange, kApp);
  }
  ReplicatorRig rig(dbs.local, dbs.remote);
  // Identical changes are found before any policy: a policy table too.
  rig.repl->SetConflictPolicy("PAIRS", cpLocal);
  EventLog ev(*rig.repl);
  int same = 0;
  rig.repl->OnSameChange = [&](TObject*) { ++same; };
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnRowReplicated"), 0);
  int expectedSame = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectedSame += c.same;
    const std::string where = c.logWhere;
    for (const auto& db : {dbs.local, dbs.remote}) {
      // The record has the log's table and key columns.
      const std::string records = Read(db, "select count(*) from RPL$CONFLICTS where " + where)[0][0];
      EXPECT_EQ(records, c.same ? "0" : "1");
      EXPECT_EQ(Read(db, "select count(*) from RPL$LOG where " + where)[0][0] == "0", c.same);
    }
  }
  EXPECT_EQ(same, expectedSame);
  EXPECT_EQ(ev.Count("OnConflict"), 3);
}

// The application's handler sees both versions before the policy: its
// answer settles the conflict (mark E), undecided leaves it to the policy.
TEST(ConflictPolicyFb, TheApplicationsHandlerDecidesBeforeThePolicy) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable(), PairTable()});
  MakeConflicts(dbs);
  // One more row changed on one side only, carried whatever the handler does.
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (50, 'one side')", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  SetAllPolicies(rig.repl, cpLocal);
  EventLog ev(*rig.repl);
  std::map<std::string, TNvConflictVersions> seen;
  // CUSTOMER: the remote version; PAIRS: undecided (the policy, local); the
  // reference table: the side that holds more rows.
  rig.repl->OnResolveConflict = [&](TObject* sender, const TNvConflictVersions& v) {
    EXPECT_EQ(sender, rig.repl);
    // Builds keys such as "CUSTOMER ID=2", "PAIRS A=1 B=x" or "ORDERLINE CUST_ID=7"; the lookups
    // after the run use the same spelling, including the order of the key columns.
    std::string key = v.Table;
    for (const auto& [column, value] : v.Key) key += " " + column + "=" + value;
    seen[key] = v;
    if (v.Table == "CUSTOMER") return cwRemote;
    if (v.Table == "PAIRS") return cwNone;
    // Row counts for the reference sets: CUST_ID 7 has 2 against 2 and 10 has 1 against 1, ties
    // that go to local; 8 has 1 against 0, local; 9 has 0 against 1, remote.
    return v.Local.size() >= v.Remote.size() ? cwLocal : cwRemote;
  };
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnConflict"), 0);
  // One entry per conflict. Customer 50, changed on one side only, must not reach the handler.
  EXPECT_EQ(seen.size(), Cases().size());
  // What the handler received.
  ASSERT_TRUE(seen.count("CUSTOMER ID=2"));
  // The key is asserted first because operator[] would add an empty entry for a missing one, and
  // the checks would then fail for a misleading reason.
  const TNvConflictVersions& updDel = seen["CUSTOMER ID=2"];
  EXPECT_FALSE(updDel.Reference);
  ASSERT_EQ(updDel.Local.size(), 1u);
  EXPECT_EQ(updDel.Local[0].at("NAME").AsString(), "L2");
  EXPECT_TRUE(updDel.Local[0].at("NOTE").IsNull());
  // The side that deleted the row is passed as an empty list.
  EXPECT_TRUE(updDel.Remote.empty());
  ASSERT_TRUE(seen.count("PAIRS A=1 B=x"));
  EXPECT_EQ(seen["PAIRS A=1 B=x"].Remote.at(0).at("VAL").AsString(), "R");
  ASSERT_TRUE(seen.count("ORDERLINE CUST_ID=7"));
  EXPECT_TRUE(seen["ORDERLINE CUST_ID=7"].Reference);
  // The handler gets the whole set, not just the changed rows: each side changed one line of
  // customer 7, yet both lists hold two.
  EXPECT_EQ(seen["ORDERLINE CUST_ID=7"].Local.size(), 2u);
  EXPECT_EQ(seen["ORDERLINE CUST_ID=7"].Remote.size(), 2u);

  for (size_t i = 0; i < Cases().size(); ++i) {
    const ConflictCase& c = Cases()[i];
    SCOPED_TRACE(c.name);
    const std::string select = c.select;
    // These defaults stand for PAIRS, where the handler answers cwNone and the local policy
    // decides with its own mark.
    bool localWins = true;
    std::string mark = "L";
    if (select.find("CUSTOMER ") != std::string::npos) {
      localWins = false;
      mark = "E";
    } else if (select.find("ORDERLINE") != std::string::npos) {
      // The handler's rule again, applied to the expected versions; the two must be changed
      // together.
      localWins = c.localVersion.size() >= c.remoteVersion.size();
      mark = "E";
    }
    const Rows& expected = localWins ? c.localVersion : c.remoteVersion;
    EXPECT_EQ(Read(dbs.local, c.select), expected);
    EXPECT_EQ(Read(dbs.remote, c.select), expected);
    for (const auto& db : {dbs.local, dbs.remote})
      EXPECT_EQ(Read(db, std::string("select CHOSEN_USER, RPL$LOCAL from RPL$CONFLICTS where ") + c.logWhere),
                (Rows{{localWins ? kLocalRepl : kRemoteRepl, mark}}));
  }
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER where ID = 50"), (Rows{{"one side"}}));
  EXPECT_EQ(PendingFor(dbs.local), 0);
  EXPECT_EQ(PendingFor(dbs.remote), 0);
}

// A handler that raises fails that line through OnReplicationError; nothing
// of the conflict is written, the other lines go on, and the next run finds
// the conflict again.
TEST(ConflictPolicyFb, AHandlerThatRaisesFailsItsLineOnly) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'b')");
    Sql(db, "delete from RPL$LOG");
  }
  Sql(dbs.local, "update CUSTOMER set NAME = 'L' where ID = 1", kApp);
  Sql(dbs.remote, "update CUSTOMER set NAME = 'R' where ID = 1", kApp);
  // A change without a conflict in the same run, to show that the failing line does not stop the
  // others.
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (2, 'other')", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->SetConflictPolicy("CUSTOMER", cpLocal);
  EventLog ev(*rig.repl);
  // The return type is written out because a lambda that only throws would be deduced to return
  // void.
  rig.repl->OnResolveConflict = [](TObject*, const TNvConflictVersions&) -> TNvConflictWinner {
    throw std::runtime_error("rules table unreachable");
  };
  rig.repl->Replicate();
  // ASSERT rather than EXPECT, since the next line reads errors[0].
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_EQ(ev.errors[0], "rules table unreachable");
  EXPECT_EQ(ev.Count("OnReplicationError"), 1);
  EXPECT_EQ(ev.Count("OnException"), 0);
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER where ID = 2"), (Rows{{"other"}}));
  // Customer 1 stays different on the two sides although the policy is local: a handler that
  // raises is not treated as undecided, so the policy is not applied.
  EXPECT_EQ(Read(dbs.local, "select NAME from CUSTOMER where ID = 1"), (Rows{{"L"}}));
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER where ID = 1"), (Rows{{"R"}}));
  for (const auto& db : {dbs.local, dbs.remote}) {
    EXPECT_EQ(Read(db, "select count(*) from RPL$CONFLICTS")[0][0], "0");
    // Still pending, not marked.
    EXPECT_NE(Read(db, "select count(*) from RPL$LOG where PK1_VALUE = '1'")[0][0], "0");
    EXPECT_EQ(Read(db, "select count(*) from RPL$LOG where CONFLICT <> 'N'")[0][0], "0");
  }
  // With the handler gone the table's policy settles it.
  rig.repl->OnResolveConflict = nullptr;
  // Drops the error of the first run, which would otherwise fail the check after the second.
  ev.errors.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER where ID = 1"), (Rows{{"L"}}));
  // The mark is L and not E: this time the policy settled the conflict, not a handler.
  EXPECT_EQ(Read(dbs.local, "select RPL$LOCAL from RPL$CONFLICTS"), (Rows{{"L"}}));
}

// The replication login of the remote side may not read the table: the two
// versions cannot be compared, and the conflict is recorded as before rather
// than failing the run.
TEST(ConflictPolicyFb, AVersionThatCannotBeReadLeavesAnOrdinaryConflict) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "insert into CUSTOMER (ID, NAME) values (1, 'b')");
    Sql(db, "delete from RPL$LOG");
  }
  // Taking the rights from PUBLIC shuts out the replication login. The application's login gets
  // them back by name, or its own update below would fail.
  Sql(dbs.remote, "revoke all on CUSTOMER from PUBLIC");
  Sql(dbs.remote, std::string("grant all on CUSTOMER to ") + kApp);
  // Both sides write the same value on purpose. If the versions could be read, the change would be
  // dropped as identical, so a recorded conflict shows that no comparison took place.
  Sql(dbs.local, "update CUSTOMER set NAME = 'same' where ID = 1", kApp);
  Sql(dbs.remote, "update CUSTOMER set NAME = 'same' where ID = 1", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  int handled = 0;
  rig.repl->OnResolveConflict = [&](TObject*, const TNvConflictVersions&) {
    ++handled;
    return cwLocal;
  };
  rig.repl->Replicate();
  EXPECT_EQ(ev.Count("OnException"), 0) << (ev.errors.empty() ? "" : ev.errors[0]);
  EXPECT_EQ(ev.Count("OnConflict"), 1);
  EXPECT_EQ(handled, 0);  // without both versions the handler is not asked
  for (const auto& db : {dbs.local, dbs.remote})
    EXPECT_EQ(Read(db, "select CHOSEN_USER, RPL$LOCAL from RPL$CONFLICTS"), (Rows{{"<null>", "N"}}));
}

TEST(ConflictPolicy, NamesParseAndUnknownOnesAreRefused) {
  struct Case {
    const char* text;
    bool ok;
    TNvConflictPolicy policy;
  } cases[] = {{"", true, cpManual},
               {" Manual ", true, cpManual},
               {"LOCAL", true, cpLocal},
               {"remote", true, cpRemote},
               {"newer", true, cpNewer},
               {"latest", false, cpManual},
               {"local,remote", false, cpManual}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TNvConflictPolicy p = cpManual;
    EXPECT_EQ(ParseConflictPolicy(c.text, p), c.ok);
    if (c.ok) {
      EXPECT_EQ(p, c.policy);
      EXPECT_EQ(ConflictPolicyName(p), LowerCase(Trim(c.text)).empty() ? "manual" : LowerCase(Trim(c.text)));
    }
  }
}

}  // namespace
}  // namespace replidex::testing
