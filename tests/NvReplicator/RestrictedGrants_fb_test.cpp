// The restricted form of the replication schema: an application login
// changes replicated tables and calls wrappers (the triggers and wrappers hold
// the rights they log with), but can neither read nor write the log, call the
// log procedures or read the conflicts; the replication logins can, and
// replicate as before.
#include <gtest/gtest.h>

#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

void AddNotes(const std::string& db) {
  Sql(db, "create table NOTES (ID integer not null primary key, NOTE varchar(40))");
  AddWrapper(db, "ADD_NOTE", "insert into NOTES values (:ID, :NOTE);", 3, "SYSDBA", true);
  // The wrapped procedure's own rights are the administrator's business.
  Sql(db, "grant all on NOTES to procedure ADD_NOTE");
}

TEST(RestrictedGrantsFb, TheApplicationChangesTablesButNeverTouchesTheLog) {
  TwoDatabases dbs({CustomerTable()}, {CustomerTable()}, 1, true);
  for (const auto& db : {dbs.local, dbs.remote}) AddNotes(db);
  {
    Conn app(dbs.local, kApp);
    app.Exec("insert into CUSTOMER (ID, NAME) values (1, 'Ada')");
    app.Exec("update CUSTOMER set NAME = 'Ada2' where ID = 1");
    app.Exec("execute procedure RPL$ADD_NOTE(5, 'hello')");
    app.Commit();
  }
  const char* refused[] = {
      "select count(*) from RPL$LOG",
      "insert into RPL$LOG (CODE, LOGIN, TABLE_NAME) values (99, 'RREPL', 'CUSTOMER')",
      "update RPL$LOG set CONFLICT = 'Y'",
      "delete from RPL$LOG",
      "select count(*) from RPL$CONFLICTS",
      "insert into RPL$CONFLICTS (CODE, TABLE_NAME) values (1, 'CUSTOMER')",
      "select count(*) from RPL$USERS",
      "execute procedure RPL$GENERATE_LOG ('CUSTOMER', 'ID', '1', null, null, null, null, null, null, null, null, "
      "null, null, null, null, null, null, null, 1, null)",
      "select QUOTED_STR from RPL$QUOTE_STR('a')",
      "execute procedure ADD_NOTE(6, 'unlogged')",
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    Conn app(dbs.local, kApp);
    try {
      app.Exec(sql);
      ADD_FAILURE() << "the application login ran it";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("no permission"), std::string::npos) << e.what();
    }
  }
  // The replication login reads the rows the triggers and the wrapper wrote.
  EXPECT_EQ(PendingFor(dbs.local, kRemoteRepl), 4);
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$LOG where LOGIN <> 'RREPL'")[0][0], "0");
  // It can write the log too: a row it forges is checked like any other
  // (the catalogues read and the row marked with this login's rights).
  Sql(dbs.local,
      "insert into RPL$LOG (CODE, LOGIN, TABLE_NAME, PK1_NAME, PK1_VALUE, PRIORITY) values (1000, 'RREPL', "
      "'CUSTOMER', 'ID', '01', 1)",
      kRemoteRepl);

  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.refused, (std::vector<std::string>{"The log line of table CUSTOMER was refused: its PK1_VALUE is not "
                                                  "the text of a value of type INTEGER!"}));
  EXPECT_EQ(Read(dbs.remote, "select ID, NAME from CUSTOMER"), (Rows{{"1", "Ada2"}}));
  EXPECT_EQ(Read(dbs.remote, "select ID, NOTE from NOTES"), (Rows{{"5", "hello"}}));
  EXPECT_EQ(Read(dbs.local, "select CODE, CONFLICT from RPL$LOG"), (Rows{{"1000", "R"}}));
  EXPECT_EQ(PendingFor(dbs.remote), 0);

  // A login whose rights are revoked reads the log no more.
  Conn admin(dbs.local, "SYSDBA");
  for (const auto& st : confsql::UserGrantStatements(kRemoteRepl, true, true)) {
    admin.ExecRaw(st.front());
    admin.Commit();
  }
  try {
    Read(dbs.local, "select count(*) from RPL$LOG", kRemoteRepl);
    ADD_FAILURE() << "the revoked login still reads the log";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no permission"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace replidex::testing
