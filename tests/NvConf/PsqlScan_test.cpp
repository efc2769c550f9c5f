// Reading what a trigger's or a procedure's source does.
#include <gtest/gtest.h>

#include "NvConf/PsqlScan.h"

namespace replidex::psql {
namespace {

using Writes = std::map<std::string, std::set<std::string>>;

TEST(PsqlScan, WritesCallsExceptionsAndGeneratorsOfRealBodies) {
  struct Case {
    const char* what;
    const char* source;
    Writes writes;
    std::set<std::string> calls, exceptions, generators;
  } cases[] = {
      {"a history trigger",
       "AS BEGIN IF (old.salary <> new.salary) THEN INSERT INTO salary_history (emp_no, change_date) "
       "VALUES (old.emp_no, 'NOW'); END",
       {{"SALARY_HISTORY", {"INSERT"}}},
       {},
       {},
       {}},
      {"a cascade through a procedure",
       "AS DECLARE VARIABLE any_sales INTEGER; BEGIN SELECT count(po_number) FROM sales WHERE sales_rep = :emp_num "
       "INTO :any_sales; IF (any_sales > 0) THEN EXCEPTION reassign_sales; UPDATE department d SET mngr_no = NULL "
       "WHERE mngr_no = :emp_num; DELETE FROM employee_project WHERE emp_no = :emp_num; /* UPDATE gone SET x = 1 */ "
       "DELETE FROM \"Mixed Case\" WHERE 1 = 0; SUSPEND; END",
       {{"DEPARTMENT", {"UPDATE"}}, {"EMPLOYEE_PROJECT", {"DELETE"}}, {"Mixed Case", {"DELETE"}}},
       {},
       {"REASSIGN_SALES"},
       {}},
      {"calls, merges and generators",
       "AS DECLARE VARIABLE n INTEGER; BEGIN EXECUTE PROCEDURE log_it :n; FOR SELECT x FROM sub_tot(1) INTO :n DO "
       "n = n + GEN_ID(g_one, 1) + NEXT VALUE FOR g_two; MERGE INTO totals t USING rdb$database ON 1 = 1 "
       "WHEN MATCHED THEN UPDATE SET t.n = 1; UPDATE OR INSERT INTO cache (k) VALUES (1) MATCHING (k); "
       "SELECT 1 FROM t FOR UPDATE INTO :n; WHEN EXCEPTION e_caught DO n = 0; END",
       {{"TOTALS", {"INSERT", "UPDATE", "DELETE"}}, {"CACHE", {"INSERT", "UPDATE"}}},
       {"LOG_IT", "SUB_TOT"},
       {"E_CAUGHT"},
       {"G_ONE", "G_TWO"}},
      {"words in texts, comments and variables",
       "AS DECLARE VARIABLE update INTEGER; BEGIN msg = 'INSERT INTO fake VALUES (1)'; -- DELETE FROM fake2\n "
       ":update = 1; EXCEPTION; END",
       {},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TPsqlEffects e = ScanPsql(c.source);
    EXPECT_EQ(e.writes, c.writes);
    EXPECT_EQ(e.calls, c.calls);
    EXPECT_EQ(e.exceptions, c.exceptions);
    EXPECT_EQ(e.generators, c.generators);
    EXPECT_EQ(e.Writes(), !c.writes.empty());
  }
}

TEST(PsqlScan, KeyAssignmentsSideEffectsAndTheReplicationGuard) {
  TPsqlEffects key = ScanPsql("AS BEGIN if (new.emp_no is null) then new.emp_no = gen_id(emp_no_gen, 1); END");
  EXPECT_EQ(key.keysFromGenerators, (std::map<std::string, std::string>{{"EMP_NO", "EMP_NO_GEN"}}));
  EXPECT_EQ(key.assignsNew, (std::set<std::string>{"EMP_NO"}));
  TPsqlEffects stamp = ScanPsql("AS BEGIN IF (NEW.A = 1) THEN NEW.CHANGED = 'NOW'; new.b = 2; END");
  EXPECT_EQ(stamp.assignsNew, (std::set<std::string>{"CHANGED", "B"}));
  EXPECT_TRUE(stamp.keysFromGenerators.empty());
  EXPECT_FALSE(key.Writes());
  TPsqlEffects seq = ScanPsql("AS BEGIN NEW.\"Id\" = NEXT VALUE FOR \"Seq\"; END");
  EXPECT_EQ(seq.keysFromGenerators, (std::map<std::string, std::string>{{"Id", "Seq"}}));

  TPsqlEffects event = ScanPsql("AS BEGIN POST_EVENT 'new_order'; END");
  EXPECT_TRUE(event.postsEvents);
  EXPECT_FALSE(event.testsReplication);
  TPsqlEffects dynamic = ScanPsql("AS BEGIN EXECUTE STATEMENT 'delete from t'; END");
  EXPECT_TRUE(dynamic.executesStatements);
  EXPECT_TRUE(dynamic.Writes());

  TPsqlEffects guarded = ScanPsql(
      "AS BEGIN IF (RDB$GET_CONTEXT('USER_SESSION', 'REPLIDEX') IS NULL) THEN INSERT INTO h (x) VALUES (1); END");
  EXPECT_TRUE(guarded.testsReplication);
  EXPECT_FALSE(
      ScanPsql("AS BEGIN IF (RDB$GET_CONTEXT('USER_SESSION', 'OTHER') IS NULL) THEN x = 1; END").testsReplication);
  EXPECT_TRUE(ScanPsql("AS BEGIN FOR SELECT a FROM t INTO :a DO SUSPEND; END").suspends);
}

}  // namespace
}  // namespace replidex::psql
