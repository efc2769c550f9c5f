// An application's schema of its own, shaped like Firebird's EMPLOYEE
// example, replicated as its administrator would: `script` names what would
// go wrong (a history trigger, the key triggers), the trigger gets its guard,
// `keys set` gives each database a range, the tables are scripted masters
// first, a procedure that raises an exception is wrapped, `users add --grant`
// gives what the triggers and the wrapper use. The application then changes
// both databases through a client of its own (hires through the key
// triggers, raises, an array and a blob, a renamed project through the
// wrapper, an employee deleted with his details through a procedure, new
// customers and an order), two syncs run, and every table is read back on
// both sides with that client and compared with what the changes mean.
#include <gtest/gtest.h>

#include <map>

#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbArrayClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

const char* const kSchema[] = {
    "create domain EMPNO as smallint",
    "create generator EMP_NO_GEN",
    "create generator CUST_NO_GEN",
    "set generator CUST_NO_GEN to 1000",
    "create exception UNKNOWN_PROJECT 'No such project.'",
    "create table COUNTRY (COUNTRY varchar(15) not null primary key, CURRENCY varchar(10) not null)",
    "create table JOB (JOB_CODE varchar(5) not null, JOB_GRADE smallint not null, JOB_COUNTRY varchar(15) not null "
    "references COUNTRY, JOB_TITLE varchar(25) not null, JOB_REQUIREMENT blob sub_type text, LANGUAGE_REQ "
    "varchar(15) [5], primary key (JOB_CODE, JOB_GRADE, JOB_COUNTRY))",
    "create table DEPARTMENT (DEPT_NO char(3) not null primary key, DEPARTMENT varchar(25) not null, BUDGET "
    "decimal(12,2))",
    "create table EMPLOYEE (EMP_NO EMPNO not null primary key, FIRST_NAME varchar(15) not null, LAST_NAME "
    "varchar(20) not null, DEPT_NO char(3) not null references DEPARTMENT, JOB_CODE varchar(5) not null, JOB_GRADE "
    "smallint not null, JOB_COUNTRY varchar(15) not null, SALARY numeric(10,2) not null, FULL_NAME computed by "
    "(LAST_NAME || ', ' || FIRST_NAME), foreign key (JOB_CODE, JOB_GRADE, JOB_COUNTRY) references JOB)",
    "create trigger SET_EMP_NO for EMPLOYEE before insert as begin if (new.EMP_NO is null) then new.EMP_NO = "
    "gen_id(EMP_NO_GEN, 1); end",
    "create table SALARY_HISTORY (EMP_NO EMPNO not null references EMPLOYEE, CHANGE_DATE timestamp not null, "
    "UPDATER_ID varchar(31) not null, OLD_SALARY numeric(10,2) not null, NEW_SALARY numeric(10,2) not null, "
    "primary key (EMP_NO, CHANGE_DATE, UPDATER_ID))",
    "create trigger SAVE_SALARY_CHANGE for EMPLOYEE after update as begin if (old.SALARY <> new.SALARY) then "
    "insert into SALARY_HISTORY (EMP_NO, CHANGE_DATE, UPDATER_ID, OLD_SALARY, NEW_SALARY) values (old.EMP_NO, "
    "'NOW', user, old.SALARY, new.SALARY); end",
    "create table PROJECT (PROJ_ID char(5) not null primary key, PROJ_NAME varchar(20) not null, BUDGET "
    "decimal(12,2), PRIORITY_LEVEL smallint)",
    "create table EMPLOYEE_PROJECT (EMP_NO EMPNO not null references EMPLOYEE, PROJ_ID char(5) not null references "
    "PROJECT, primary key (EMP_NO, PROJ_ID))",
    "create table CUSTOMER (CUST_NO integer not null primary key, CUSTOMER varchar(25) not null, COUNTRY "
    "varchar(15) references COUNTRY)",
    "create trigger SET_CUST_NO for CUSTOMER before insert as begin if (new.CUST_NO is null) then new.CUST_NO = "
    "gen_id(CUST_NO_GEN, 1); end",
    "create table SALES (PO_NUMBER char(8) not null primary key, CUST_NO integer not null references CUSTOMER, "
    "SALES_REP EMPNO references EMPLOYEE, ORDER_STATUS varchar(7) not null)",
    // Projects change only through this procedure, which is replicated as a
    // call (PROJECT has no capture triggers).
    "create procedure RENAME_PROJECT (PROJ_ID char(5), NEW_NAME varchar(20), NEW_BUDGET decimal(12,2), LEVEL_NO "
    "smallint) as begin update PROJECT set PROJ_NAME = :NEW_NAME, BUDGET = :NEW_BUDGET, PRIORITY_LEVEL = :LEVEL_NO "
    "where PROJ_ID = :PROJ_ID; if (row_count = 0) then exception UNKNOWN_PROJECT; end",
    // The application deletes an employee with his details through this one,
    // which is not wrapped: its changes are carried as rows.
    "create procedure DELETE_EMPLOYEE (EMP_NUM integer) as begin delete from EMPLOYEE_PROJECT where EMP_NO = "
    ":EMP_NUM; delete from SALARY_HISTORY where EMP_NO = :EMP_NUM; delete from EMPLOYEE where EMP_NO = :EMP_NUM; end",
    "create procedure ORG_CHART returns (DEPARTMENT varchar(25), EMP_CNT integer) as begin for select d.DEPARTMENT, "
    "(select count(*) from EMPLOYEE e where e.DEPT_NO = d.DEPT_NO) from DEPARTMENT d order by 1 into :DEPARTMENT, "
    ":EMP_CNT do suspend; end",
};

const char* const kRows[] = {
    "insert into COUNTRY values ('USA', 'Dollar')",
    "insert into COUNTRY values ('France', 'Euro')",
    "insert into JOB (JOB_CODE, JOB_GRADE, JOB_COUNTRY, JOB_TITLE) values ('Eng', 2, 'USA', 'Engineer')",
    "insert into JOB (JOB_CODE, JOB_GRADE, JOB_COUNTRY, JOB_TITLE) values ('Eng', 3, 'France', 'Ing\xC3\xA9nieur')",
    "insert into DEPARTMENT values ('600', 'Engineering', 500000.00)",
    "insert into DEPARTMENT values ('700', 'Sales', 250000.50)",
    "insert into EMPLOYEE (EMP_NO, FIRST_NAME, LAST_NAME, DEPT_NO, JOB_CODE, JOB_GRADE, JOB_COUNTRY, SALARY) values "
    "(2, 'Robert', 'Nelson', '600', 'Eng', 2, 'USA', 100000.00)",
    "insert into EMPLOYEE (EMP_NO, FIRST_NAME, LAST_NAME, DEPT_NO, JOB_CODE, JOB_GRADE, JOB_COUNTRY, SALARY) values "
    "(5, 'Kim', 'Lambert', '600', 'Eng', 2, 'USA', 90000.00)",
    "insert into EMPLOYEE (EMP_NO, FIRST_NAME, LAST_NAME, DEPT_NO, JOB_CODE, JOB_GRADE, JOB_COUNTRY, SALARY) values "
    "(12, 'Terri', 'Lee', '700', 'Eng', 3, 'France', 53793.00)",
    "set generator EMP_NO_GEN to 12",
    "insert into SALARY_HISTORY values (12, '2020-01-01 00:00:00', 'admin', 50000.00, 53793.00)",
    "insert into PROJECT values ('GUIDE', 'AutoMap', 10000.00, 1)",
    "insert into PROJECT values ('VBASE', 'Video Database', 20000.00, 2)",
    "insert into EMPLOYEE_PROJECT values (12, 'GUIDE')",
    "insert into EMPLOYEE_PROJECT values (12, 'VBASE')",
    "insert into EMPLOYEE_PROJECT values (5, 'VBASE')",
    "insert into CUSTOMER (CUST_NO, CUSTOMER, COUNTRY) values (1001, 'Signature Design', 'USA')",
    "set generator CUST_NO_GEN to 1001",
    "insert into SALES values ('V9100001', 1001, 5, 'new')",
};


// The databases' character set (the application's client connects in it).
class ToolExistingSchema : public FbTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    charset_ = GetParam();
    // VARCHAR(15) elements: 15 bytes, 60 in UTF8.
    languages_ = {"JOB", "LANGUAGE_REQ", 'V', charset_ == "UTF8" ? 60u : 15u, {{1, 5}}};
    local_ = NewDatabaseFile("branch.fdb", 3, charset_);
    remote_ = NewDatabaseFile("office.fdb", 3, charset_);
    for (const std::string& db : {local_, remote_}) {
      AppClient admin(db, charset_);
      for (const char* s : kSchema) {
        admin.Exec(s);
        admin.Commit();
      }
      for (const char* s : kRows) admin.Exec(s);
      // The application's login works on the tables and calls the procedures.
      for (const char* t : {"COUNTRY", "JOB", "DEPARTMENT", "EMPLOYEE", "SALARY_HISTORY", "PROJECT", "EMPLOYEE_PROJECT",
                            "CUSTOMER", "SALES"})
        admin.Exec(std::string("grant all on ") + t + " to APP");
      for (const char* g : {"generator EMP_NO_GEN", "generator CUST_NO_GEN", "exception UNKNOWN_PROJECT"})
        admin.Exec(std::string("grant usage on ") + g + " to APP");
      admin.Exec("grant execute on procedure DELETE_EMPLOYEE to APP");
      admin.Commit();
    }
    WriteArray(local_, "SYSDBA", "update JOB set LANGUAGE_REQ = ? where JOB_CODE = 'Eng' and JOB_GRADE = 3", languages_,
               {"Fran\xC3\xA7"
                "ais",
                "English", "", "", ""},
               charset_);
    WriteArray(remote_, "SYSDBA", "update JOB set LANGUAGE_REQ = ? where JOB_CODE = 'Eng' and JOB_GRADE = 3",
               languages_,
               {"Fran\xC3\xA7"
                "ais",
                "English", "", "", ""},
               charset_);
  }

  ToolResult Run(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), {"--config", Dir() + "/emp.ini"});
    ToolResult r = RunTool(args, Dir() + "/config");
    EXPECT_EQ(r.status, status) << args[2] << ":\n" << r.out << r.err;
    return r;
  }

  // Every row of `sql` on both sides, read with the application's client
  // (CHAR values without the blanks that pad them to their length in bytes).
  std::pair<std::vector<Cells>, std::vector<Cells>> Both(const std::string& sql) {
    std::vector<Cells> sides[2];
    for (int i = 0; i < 2; ++i) {
      AppClient app(i == 0 ? local_ : remote_, charset_);
      sides[i] = app.Query(sql);
      for (auto& row : sides[i])
        for (auto& cell : row)
          while (cell && !cell->empty() && cell->back() == ' ') cell->pop_back();
    }
    return {sides[0], sides[1]};
  }
  void ExpectBoth(const std::string& sql, const std::vector<Cells>& expected) {
    auto [l, r] = Both(sql);
    EXPECT_EQ(l, expected) << "local: " << sql;
    EXPECT_EQ(r, expected) << "remote: " << sql;
  }

  std::string charset_, local_, remote_;
  TArrayColumn languages_;
};

TEST_P(ToolExistingSchema, AnApplicationsSchemaIsReplicatedWholeAfterWhatScriptAndKeysSay) {
  Run({"config", "init", "--name", "emp", "--local", local_, "--remote", remote_, "--local-user", "BRANCH_SYNC",
       "--remote-user", "OFFICE_SYNC", "--dialect", "3"});
  const std::vector<std::string> tables = {
      "COUNTRY", "JOB", "CUSTOMER", "DEPARTMENT", "EMPLOYEE", "EMPLOYEE_PROJECT", "SALARY_HISTORY", "SALES"};
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  };

  // Looking first: the history trigger and the two key triggers.
  ToolResult look = Run({"script", "--tables", joined(tables), "-o", Dir() + "/look.sql"});
  EXPECT_NE(look.err.find("replidex: warning: the trigger SAVE_SALARY_CHANGE of EMPLOYEE writes SALARY_HISTORY "
                          "(replicated): it fires again on the other side"),
            std::string::npos)
      << look.err;
  EXPECT_NE(look.err.find("    IF (RDB$GET_CONTEXT('USER_SESSION', 'REPLIDEX') IS NULL) THEN\n"), std::string::npos)
      << look.err;
  for (const char* key : {"the trigger SET_EMP_NO of EMPLOYEE takes EMP_NO from the generator EMP_NO_GEN",
                          "the trigger SET_CUST_NO of CUSTOMER takes CUST_NO from the generator CUST_NO_GEN"})
    EXPECT_NE(look.err.find(key), std::string::npos) << look.err;
  // Its hints carry the --config given.
  const std::string tool = "'replidex --config " + Dir() + "/emp.ini";
  EXPECT_NE(look.err.find(tool + " keys' shows the generators and suggests ranges, " + tool +
                          " keys set --generator EMP_NO_GEN --local FROM-TO --remote FROM-TO' sets them"),
            std::string::npos)
      << look.err;
  // The guard, in both databases.
  for (const std::string& db : {local_, remote_}) {
    AppClient admin(db, charset_);
    admin.Exec(
        "create or alter trigger SAVE_SALARY_CHANGE for EMPLOYEE after update as begin if "
        "(rdb$get_context('USER_SESSION', 'REPLIDEX') is null) then if (old.SALARY <> new.SALARY) then insert into "
        "SALARY_HISTORY (EMP_NO, CHANGE_DATE, UPDATER_ID, OLD_SALARY, NEW_SALARY) values (old.EMP_NO, 'NOW', user, "
        "old.SALARY, new.SALARY); end");
    admin.Commit();
  }

  // Masters first; the procedure that raises an exception is wrapped.
  const std::vector<std::pair<std::string, std::string>> priorities = {{"COUNTRY", "1"},
                                                                       {"JOB,CUSTOMER,DEPARTMENT", "2"},
                                                                       {"EMPLOYEE", "3"},
                                                                       {"EMPLOYEE_PROJECT,SALARY_HISTORY,SALES", "4"}};
  for (const char* side : {"local", "remote"}) {
    for (const auto& [names, priority] : priorities) {
      ToolResult r = Run({"script", "--side", side, "--tables", names, "--priority", priority, "--apply"});
      EXPECT_EQ(r.err.find("SAVE_SALARY_CHANGE"), std::string::npos) << r.err;
    }
    ToolResult wrap = Run({"script", "--side", side, "--procedures", "RENAME_PROJECT", "--priority", "5", "--apply"});
    EXPECT_EQ(wrap.err.find("warning"), std::string::npos) << wrap.err;
  }
  for (const std::string& db : {local_, remote_}) {
    AppClient admin(db, charset_);
    admin.Exec("grant execute on procedure RPL$RENAME_PROJECT to APP");
    admin.Commit();
  }

  // The keys of each database in a range of its own.
  Run({"keys"}, 1);
  Run({"keys", "set", "--generator", "EMP_NO_GEN", "--local", "1-16000", "--remote", "16001-32767"});
  Run({"keys", "set", "--generator", "CUST_NO_GEN", "--local", "1-1000000000", "--remote", "1000000001-2147483647"});
  ToolResult keys = Run({"keys"});
  EXPECT_EQ(keys.out.find("attention"), std::string::npos) << keys.out;

  ToolResult grantLocal = Run({"users", "add", "--side", "local", "OFFICE_SYNC", "--grant"});
  Run({"users", "add", "--side", "remote", "BRANCH_SYNC", "--grant"});
  for (const char* g :
       {"GRANT USAGE ON EXCEPTION UNKNOWN_PROJECT TO OFFICE_SYNC", "GRANT USAGE ON GENERATOR EMP_NO_GEN TO OFFICE_SYNC",
        "GRANT EXECUTE ON PROCEDURE RENAME_PROJECT TO OFFICE_SYNC", "GRANT SELECT, UPDATE ON PROJECT TO OFFICE_SYNC"})
    EXPECT_NE(grantLocal.out.find(g), std::string::npos) << g << " in " << grantLocal.out;

  // The application's changes, at the branch...
  {
    AppClient app(local_, charset_, "APP");
    app.Exec("insert into EMPLOYEE (FIRST_NAME, LAST_NAME, DEPT_NO, JOB_CODE, JOB_GRADE, JOB_COUNTRY, SALARY) values "
             "('Ann', 'Br\xC3\xA4nch', '600', 'Eng', 2, 'USA', 70000.00)");
    app.Exec("insert into EMPLOYEE_PROJECT (EMP_NO, PROJ_ID) values (13, 'GUIDE')");
    app.Exec("update EMPLOYEE set SALARY = 110000.00 where EMP_NO = 2");
    app.Exec("update JOB set JOB_REQUIREMENT = 'Knows C++ and SQL' where JOB_CODE = 'Eng' and JOB_GRADE = 2");
    app.Exec("execute procedure RPL$RENAME_PROJECT 'GUIDE', 'AutoMap \xC3\xA9t\xC3\xA9', 12345.67, 3");
    app.Exec("insert into CUSTOMER (CUSTOMER, COUNTRY) values ('Branch Co', 'France')");
    app.Commit();
  }
  WriteArray(local_, "APP", "update JOB set LANGUAGE_REQ = ? where JOB_CODE = 'Eng' and JOB_GRADE = 2", languages_,
             {"English", "Japanese", "O'Brien", "", "Deutsch"}, charset_);
  // ... and at the office.
  {
    AppClient app(remote_, charset_, "APP");
    app.Exec("insert into EMPLOYEE (FIRST_NAME, LAST_NAME, DEPT_NO, JOB_CODE, JOB_GRADE, JOB_COUNTRY, SALARY) values "
             "('Bob', 'Office', '700', 'Eng', 3, 'France', 60000.00)");
    app.Exec("update EMPLOYEE set SALARY = 95000.00 where EMP_NO = 5");
    app.Exec("execute procedure DELETE_EMPLOYEE 12");
    app.Exec("insert into CUSTOMER (CUSTOMER, COUNTRY) values ('Office Co', 'USA')");
    app.Exec("insert into SALES (PO_NUMBER, CUST_NO, SALES_REP, ORDER_STATUS) values ('V9200001', 1000000001, 16001, "
             "'new')");
    app.Commit();
  }

  ToolResult first = Run({"sync"});
  EXPECT_EQ(first.out.find("FAILED"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("0 failed, 0 in conflict"), std::string::npos) << first.out;
  ToolResult second = Run({"sync", "--verbose"});
  EXPECT_NE(second.out.find("Nothing to replicate."), std::string::npos) << second.out;

  // Every table as the changes mean it, the same on both sides, nothing twice.
  using C = Cells;
  ExpectBoth("select EMP_NO, FIRST_NAME, LAST_NAME, DEPT_NO, SALARY, FULL_NAME from EMPLOYEE order by EMP_NO",
             {C{"2", "Robert", "Nelson", "600", "110000.00", "Nelson, Robert"},
              C{"5", "Kim", "Lambert", "600", "95000.00", "Lambert, Kim"},
              C{"13", "Ann", "Br\xC3\xA4nch", "600", "70000.00", "Br\xC3\xA4nch, Ann"},
              C{"16001", "Bob", "Office", "700", "60000.00", "Office, Bob"}});
  // One history row per raise, written where it was made, with that login.
  ExpectBoth("select EMP_NO, UPDATER_ID, OLD_SALARY, NEW_SALARY from SALARY_HISTORY order by EMP_NO",
             {C{"2", "APP", "100000.00", "110000.00"}, C{"5", "APP", "90000.00", "95000.00"}});
  ExpectBoth("select EMP_NO, PROJ_ID from EMPLOYEE_PROJECT order by EMP_NO, PROJ_ID",
             {C{"5", "VBASE"}, C{"13", "GUIDE"}});
  ExpectBoth("select PROJ_ID, PROJ_NAME, BUDGET, PRIORITY_LEVEL from PROJECT order by PROJ_ID",
             {C{"GUIDE", "AutoMap \xC3\xA9t\xC3\xA9", "12345.67", "3"}, C{"VBASE", "Video Database", "20000.00", "2"}});
  ExpectBoth(
      "select CUST_NO, CUSTOMER, COUNTRY from CUSTOMER order by CUST_NO",
      {C{"1001", "Signature Design", "USA"}, C{"1002", "Branch Co", "France"}, C{"1000000001", "Office Co", "USA"}});
  ExpectBoth("select PO_NUMBER, CUST_NO, SALES_REP from SALES order by PO_NUMBER",
             {C{"V9100001", "1001", "5"}, C{"V9200001", "1000000001", "16001"}});
  ExpectBoth("select JOB_CODE, JOB_GRADE, JOB_REQUIREMENT from JOB order by JOB_GRADE",
             {C{"Eng", "2", "Knows C++ and SQL"}, C{"Eng", "3", std::nullopt}});
  for (const std::string& db : {local_, remote_}) {
    EXPECT_EQ(ReadArray(db, "SYSDBA", "select LANGUAGE_REQ from JOB where JOB_GRADE = 2", languages_, charset_),
              std::optional(std::vector<std::string>{"English", "Japanese", "O'Brien", "", "Deutsch"}))
        << db;
    EXPECT_EQ(ReadArray(db, "SYSDBA", "select LANGUAGE_REQ from JOB where JOB_GRADE = 3", languages_, charset_),
              std::optional(std::vector<std::string>{"Fran\xC3\xA7"
                                                     "ais",
                                                     "English", "", "", ""}))
        << db;
  }
  ExpectBoth("select count(*) from RPL$LOG", {C{"0"}});

  ToolResult compare = Run({"compare"});
  EXPECT_NE(compare.out.find("8 tables compared: 0 differ."), std::string::npos) << compare.out;
  Run({"status"});
  // A right still missing when a replay needs it: the line fails with the
  // login and the GRANT to run, and goes through once it is given.
  {
    AppClient admin(local_, charset_);
    admin.Exec("revoke usage on exception UNKNOWN_PROJECT from OFFICE_SYNC");
    admin.Commit();
    AppClient app(remote_, charset_, "APP");
    app.Exec("execute procedure RPL$RENAME_PROJECT 'VBASE', 'Video', 1.00, 1");
    app.Commit();
  }
  ToolResult denied = Run({"sync"}, 1);
  EXPECT_NE(denied.out.find("no permission for USAGE access to EXCEPTION UNKNOWN_PROJECT; OFFICE_SYNC may not USAGE "
                            "EXCEPTION UNKNOWN_PROJECT in the local database " +
                            local_ +
                            ": run there, as its owner or an administrator, 'GRANT USAGE ON EXCEPTION "
                            "UNKNOWN_PROJECT TO OFFICE_SYNC'"),
            std::string::npos)
      << denied.out;
  Run({"users", "grant", "--side", "local", "OFFICE_SYNC"});
  Run({"sync"});
  ExpectBoth("select PROJ_NAME from PROJECT where PROJ_ID = 'VBASE'", {C{"Video"}});
}

// What script says of procedures: one that only reads, one that writes
// replicated tables, one without parameters; a selectable one that writes
// and one with a blob parameter cannot be wrapped.
TEST_P(ToolExistingSchema, ScriptTellsWhichProceduresAWrapperCanReplay) {
  {
    AppClient admin(local_, charset_);
    admin.Exec("create procedure TOUCH_ALL as begin update DEPARTMENT set BUDGET = BUDGET; end");
    admin.Exec("create procedure NOTE_BLOB (B blob sub_type text) as begin end");
    admin.Exec("create procedure CLEAN_UP returns (N integer) as begin delete from SALES; N = row_count; suspend; end");
    admin.Commit();
  }
  Run({"config", "init", "--name", "emp", "--local", local_, "--remote", remote_, "--local-user", "BRANCH_SYNC",
       "--remote-user", "OFFICE_SYNC", "--dialect", "3"});
  // The history trigger, scripted before its table, and named again when that
  // table is scripted.
  ToolResult employee = Run({"script", "--tables", "DEPARTMENT,EMPLOYEE", "--apply"});
  EXPECT_NE(employee.err.find("the trigger SAVE_SALARY_CHANGE of EMPLOYEE writes SALARY_HISTORY: it fires again"),
            std::string::npos)
      << employee.err;
  ToolResult history = Run({"script", "--tables", "EMPLOYEE_PROJECT,SALARY_HISTORY", "--apply"});
  EXPECT_NE(history.err.find("the trigger SAVE_SALARY_CHANGE of EMPLOYEE writes SALARY_HISTORY (replicated): it "
                             "fires again"),
            std::string::npos)
      << history.err;
  EXPECT_EQ(history.err.find("SET_EMP_NO"), std::string::npos) << history.err;
  ToolResult r = Run(
      {"script", "--procedures", "ORG_CHART,DELETE_EMPLOYEE,TOUCH_ALL,RENAME_PROJECT", "-o", Dir() + "/p.sql"});
  EXPECT_NE(r.err.find("warning: ORG_CHART only reads (it writes no table, itself or through what it calls, and it "
                       "is selectable: it returns rows)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("take the wrapper away with 'replidex --config " + Dir() +
                       "/emp.ini script --procedures ORG_CHART --remove'"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("warning: DELETE_EMPLOYEE writes EMPLOYEE, EMPLOYEE_PROJECT and SALARY_HISTORY, which have "
                       "change-capture triggers"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("warning: TOUCH_ALL writes DEPARTMENT, which has change-capture triggers"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("RENAME_PROJECT"), std::string::npos) << r.err;
  const std::string script = ReadFile(Dir() + "/p.sql");
  // Texts in the database's character set, declared with it.
  const std::string cs = charset_ == "NONE" ? "" : " CHARACTER SET " + charset_;
  for (const std::string& line :
       {std::string("CREATE PROCEDURE RPL$TOUCH_ALL\r\n"),
        "CREATE PROCEDURE RPL$RENAME_PROJECT(PROJ_ID CHAR(5)" + cs + ", NEW_NAME VARCHAR(20)" + cs +
            ", NEW_BUDGET DECIMAL(12, 2), LEVEL_NO SMALLINT)\r\n",
        std::string("  FOR SELECT DEPARTMENT, EMP_CNT FROM ORG_CHART INTO :DEPARTMENT, "
                    ":EMP_CNT DO\r\n")})
    EXPECT_NE(script.find(line), std::string::npos) << line << " in " << script;

  ToolResult selectable = Run({"script", "--procedures", "CLEAN_UP", "-o", Dir() + "/c.sql"}, 3);
  EXPECT_NE(selectable.err.find("CLEAN_UP is a selectable procedure that writes (SALES): a replayed call runs it "
                                "with EXECUTE PROCEDURE, which stops at its first row"),
            std::string::npos)
      << selectable.err;
  ToolResult blob = Run({"script", "--procedures", "NOTE_BLOB", "-o", Dir() + "/b.sql"}, 3);
  EXPECT_NE(blob.err.find("Parameter B of procedure NOTE_BLOB is a BLOB SUB_TYPE TEXT"), std::string::npos) << blob.err;
}

INSTANTIATE_TEST_SUITE_P(Charsets, ToolExistingSchema, ::testing::Values("NONE", "UTF8"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace replidex::testing
