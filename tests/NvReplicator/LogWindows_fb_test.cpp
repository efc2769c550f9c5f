// A log read in windows merges rows and sets conflicts apart exactly as a
// whole load does: each case runs twice on fresh copies of the same changes,
// once with windows larger than the log and once with windows of a few rows,
// so that one key's rows lie on both sides of a window boundary (of one side,
// or of the two sides). The lines (key, origin, merged values, final state),
// each line's events, the conflicts recorded and both databases must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <replidex/NvLog/NvLog.h>
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

struct Change {
  bool local;
  std::string sql;
};

struct Case {
  const char* name;
  std::vector<Change> changes;  // each committed by itself, in this order
  int windowRows;
  // For the key these name (table and first key or reference value): its
  // lines, and the state of each ("0" none, "1" ok, "2" error, "3" conflict).
  std::string table, key;
  std::vector<std::string> keyStates;
  std::map<std::string, TNvConflictPolicy> policies;
};

struct Outcome {
  std::vector<std::string> lines;                              // sorted
  std::map<std::string, std::vector<std::string>> lineEvents;  // by line label
  std::vector<std::string> conflicts;                          // sorted labels
  int windows = 0;                                             // lines let go of during the run
  Rows local, remote, localLog, remoteLog, records;
};

std::string Label(TNvCustomLog* log) {
  return Trim(log->FBN("TABLE_NAME")) + " " + log->FBN("PK1_VALUE") + "/" + log->FBN("REF_VALUE") + " from " +
         log->FBN("ORIGINE");
}

std::string Line(TNvCustomLog* log) {
  return Label(log) + " state " + log->FBN("STATE") + " priority " + log->FBN("PRIORITY") + " gen " +
         log->FBN("PK1_GEN") + " " + log->FBN("GEN1_VALUE") + " conflict noted " + log->FBN("REFUSAL");
}

Outcome RunCase(const Case& c, int windowRows) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "execute block as declare i integer = 1; begin while (i <= 12) do begin insert into CUSTOMER (ID, NAME, "
            "RPL$LOCAL) values (:i, 'old ' || :i, 'N'); insert into ORDERLINE (ID, CUST_ID, QTY, RPL$LOCAL) values "
            "(:i, mod(:i, 4), 1, 'N'); i = i + 1; end end");
    Sql(db, "delete from RPL$LOG");
  }
  for (const auto& ch : c.changes) Sql(ch.local ? dbs.local : dbs.remote, ch.sql, kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  for (const auto& [table, policy] : c.policies) rig.repl->SetConflictPolicy(table, policy);
  auto* log = dynamic_cast<TNvLog*>(rig.repl->Log());
  EXPECT_NE(log, nullptr);
  log->WindowRows = windowRows;
  EventLog ev(*rig.repl);
  Outcome o;
  std::string current;
  auto note = [&](const std::string& what) {
    if (!current.empty()) o.lineEvents[current].push_back(what);
  };
  auto replicating = rig.repl->OnRowReplicating;
  rig.repl->OnRowReplicating = [&, replicating](TObject* sender) {
    replicating(sender);
    current = Label(log);
    note("OnRowReplicating");
  };
  auto done = rig.repl->OnQueryDone;
  rig.repl->OnQueryDone = [&, done](TObject* sender, TNvQueryType type, int rows) {
    done(sender, type, rows);
    note("OnQueryDone " + std::to_string(type) + " " + std::to_string(rows));
  };
  auto replicated = rig.repl->OnRowReplicated;
  rig.repl->OnRowReplicated = [&, replicated](TObject* sender) {
    replicated(sender);
    note("OnRowReplicated");
  };
  auto failed = rig.repl->OnReplicationError;
  rig.repl->OnReplicationError = [&, failed](TObject* sender, const Exception& e, bool& go) {
    failed(sender, e, go);
    note("OnReplicationError");
  };
  auto conflict = rig.repl->OnConflict;
  rig.repl->OnConflict = [&, conflict](TObject* sender) {
    conflict(sender);
    o.conflicts.push_back(Label(log));
  };
  log->OnLineRetiring = [&](TObject*) {
    ++o.windows;
    o.lines.push_back(Line(log));
  };
  rig.repl->Replicate();
  EXPECT_TRUE(std::none_of(ev.events.begin(), ev.events.end(), [](const std::string& e) { return e == "OnException"; }))
      << (ev.errors.empty() ? "" : ev.errors.back());
  for (log->First(); !log->GetEof(); log->Next()) o.lines.push_back(Line(log));
  std::sort(o.lines.begin(), o.lines.end());
  std::sort(o.conflicts.begin(), o.conflicts.end());
  const std::string rows = "select ID, NAME from CUSTOMER order by ID";
  const std::string details = "select ID, CUST_ID, QTY from ORDERLINE order by ID";
  o.local = Read(dbs.local, rows);
  o.remote = Read(dbs.remote, rows);
  for (const auto& r : Read(dbs.local, details)) o.local.push_back(r);
  for (const auto& r : Read(dbs.remote, details)) o.remote.push_back(r);
  const std::string logged =
      "select TABLE_NAME, PK1_VALUE, REF_VALUE, CONFLICT, count(*) from RPL$LOG group by 1, 2, 3, 4 order by 1, 2, 3, 4";
  o.localLog = Read(dbs.local, logged);
  o.remoteLog = Read(dbs.remote, logged);
  o.records = Read(dbs.local,
                   "select TABLE_NAME, PK1_VALUE, REF_VALUE, CHOSEN_USER from RPL$CONFLICTS order by 1, 2, 3, 4");
  return o;
}

std::vector<std::string> StatesOf(const Outcome& o, const std::string& table, const std::string& key) {
  std::vector<std::string> states;
  for (const auto& line : o.lines) {
    const bool refKey = line.rfind(table + " /" + key + " ", 0) == 0;
    const bool pkKey = line.rfind(table + " " + key + "/ ", 0) == 0;
    if (!refKey && !pkKey) continue;
    states.push_back(line.substr(line.find(" state ") + 7, 1));
    (void)refKey;
  }
  return states;
}

std::string Update(int id, const std::string& name) {
  return "update CUSTOMER set NAME = '" + name + "' where ID = " + std::to_string(id);
}

std::vector<Case> Cases() {
  const std::vector<Change> between = {{true, Update(2, "l2")},
                                       {true, Update(3, "l3")},
                                       {true, Update(4, "l4")},
                                       {true, Update(5, "l5")},
                                       {true, Update(6, "l6")}};
  auto with = [&](std::vector<Change> head, std::vector<Change> tail) {
    head.insert(head.end(), between.begin(), between.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"one key changed before and after the boundary, one side",
       with({{true, Update(1, "first")}}, {{true, Update(1, "last")}}),
       3,
       "CUSTOMER",
       "1",
       {"1"},
       {}},
      {"one key changed on both sides, the remote change past the local window",
       with({{true, Update(1, "local")}},
            {{false, Update(7, "r7")}, {false, Update(8, "r8")}, {false, Update(1, "remote")}}),
       2,
       "CUSTOMER",
       "1",
       {"3"},
       {}},
      {"one key changed twice on the remote side, across the remote window, and once locally",
       with({{false, Update(1, "remote first")}, {false, Update(9, "r9")}, {false, Update(10, "r10")}},
            {{false, Update(1, "remote last")}, {true, Update(1, "local")}}),
       2,
       "CUSTOMER",
       "1",
       {"3"},
       {}},
      {"a conflict settled for the remote side, its later remote rows merged into the winner",
       with({{true, Update(1, "local")}, {false, Update(1, "remote first")}},
            {{false, Update(11, "r11")}, {false, Update(1, "remote last")}}),
       2,
       "CUSTOMER",
       "1",
       {"1"},
       {{"CUSTOMER", cpRemote}}},
      {"a reference value changed on both sides of the boundary and on the remote side",
       with({{true, "update ORDERLINE set QTY = 5 where ID = 1"}},
            {{true, "update ORDERLINE set QTY = 6 where ID = 5"},
             {false, "update ORDERLINE set QTY = 7 where ID = 9"},
             {false, "update ORDERLINE set QTY = 8 where ID = 2"}}),
       2,
       "ORDERLINE",
       "1",
       {"3"},
       {}},
      {"a row marked in conflict after the boundary marks the key's line",
       with({{true, Update(1, "first")}}, {{true, Update(1, "marked")},
                                           {true, "update RPL$LOG set CONFLICT = 'Y' where PK1_VALUE = '1' and code = "
                                                  "(select max(code) from RPL$LOG where PK1_VALUE = '1')"}}),
       2,
       "CUSTOMER",
       "1",
       {"3"},
       {}},
      {"a procedure-free run of deletes and inserts around the boundary",
       with({{true, "delete from CUSTOMER where ID = 12"}},
            {{true, "insert into CUSTOMER (ID, NAME) values (12, 'again')"}, {false, Update(3, "r3")}}),
       2,
       "CUSTOMER",
       "12",
       {"1"},
       {}},
  };
  return cases;
}

// One case per test, so that they run in parallel.
class LogWindowsFb : public ::testing::TestWithParam<size_t> {};

TEST_P(LogWindowsFb, AKeyAcrossAWindowBoundaryMergesAndConflictsAsAWholeLoad) {
  const std::vector<Case> cases = Cases();
  ASSERT_LT(GetParam(), cases.size());
  {
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    const Outcome whole = RunCase(c, 100000);
    const Outcome windows = RunCase(c, c.windowRows);
    EXPECT_EQ(whole.windows, 0);
    EXPECT_GT(windows.windows, 0) << "the log fitted in one window";
    EXPECT_EQ(windows.lines, whole.lines);
    EXPECT_EQ(windows.lineEvents, whole.lineEvents);
    EXPECT_EQ(windows.conflicts, whole.conflicts);
    EXPECT_EQ(windows.records, whole.records);
    EXPECT_EQ(windows.local, whole.local);
    EXPECT_EQ(windows.remote, whole.remote);
    EXPECT_EQ(windows.localLog, whole.localLog);
    EXPECT_EQ(windows.remoteLog, whole.remoteLog);
    EXPECT_EQ(StatesOf(windows, c.table, c.key), c.keyStates);
    EXPECT_EQ(StatesOf(whole, c.table, c.key), c.keyStates);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogWindowsFb, ::testing::Range<size_t>(0, 7));

}  // namespace
}  // namespace replidex::testing
