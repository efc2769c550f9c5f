// The tool against a private Firebird server on 127.0.0.1: passwords checked
// when stored, refusals that name what to run, the grants a replication login
// needs, and a stock server that forbids UDFs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <replidex/NvConf/NvConfSql.h>
#include <replidex/firebird/ScriptRunner.h>
#include "ServerToolTest.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no loopback port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Join(const TNvStatement& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

class ServerTool : public ServerToolTest {
 protected:
  void Admin(const std::string& path, const std::vector<std::string>& statements) {
    TNvFbDatabase* db = Connect(Server().RemoteName(path), "RPLADMIN", "adminpw");
    TNvFbTransaction* tr = StartTransaction(db);
    for (const auto& sql : statements) ExecSQL(db, tr, sql);
    tr->Commit();
    db->SetConnected(false);
  }

  std::string AdminScalar(const std::string& path, const std::string& sql) {
    TNvFbDatabase* db = Connect(Server().RemoteName(path), "RPLADMIN", "adminpw");
    TNvFbTransaction* tr = StartTransaction(db);
    TNvFbQuery* q = NewQuery(db, tr, sql);
    q->Exec();
    std::string v = q->GetEof() ? "<none>" : q->GetFieldByIndex(0)->GetAsString();
    q->Close();
    tr->Commit();
    db->SetConnected(false);
    return v;
  }

  // Two databases on the server owned by RPLADMIN, a configuration on them.
  void TwoDatabases() {
    local_ = Dir() + "/local.fdb";
    remote_ = Dir() + "/remote.fdb";
    Server().CreateDatabase(local_, "RPLADMIN");
    Server().CreateDatabase(remote_, "RPLADMIN");
    ASSERT_EQ(Tool({"config", "init", "--name", "srv", "--local", Server().RemoteName(local_), "--remote",
                    Server().RemoteName(remote_), "--local-user", "rpllocal", "--remote-user", "rplremote", "--admin",
                    "rpladmin", "--dialect", "1"})
                  .status,
              0);
  }

  void StorePasswords() {
    for (const char* which : {"admin", "local", "remote"}) {
      const std::string pw = std::string(which) == "admin" ? "adminpw\n" : std::string(which) + "pw\n";
      ToolResult r = Tool({"config", "set-password", "--which", which}, pw);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  std::string local_, remote_;
};

TEST_F(ServerTool, APasswordIsCheckedWhenStoredAndARefusalNamesTheCommandToRun) {
  TwoDatabases();
  ToolResult admin = Tool({"config", "set-password", "--which", "admin"}, "adminpw\n");
  ASSERT_EQ(admin.status, 0) << admin.err;
  EXPECT_EQ(admin.err, "");

  // A wrong password is refused by the server and not stored.
  ToolResult wrong = Tool({"config", "set-password", "--which", "remote"}, "wrong-pw\n");
  EXPECT_EQ(wrong.status, 3);
  ASSERT_EQ(Lines(wrong.err).size(), 1u) << wrong.err;
  EXPECT_NE(wrong.err.find("the server of the local database " + Server().RemoteName(local_) +
                           " refused RPLREMOTE with this password; nothing was stored"),
            std::string::npos)
      << wrong.err;
  EXPECT_NE(Tool({"config", "show"}).out.find("RPLREMOTE    no password"), std::string::npos);

  // Missing, then wrong (stored with --no-check): each names the side and
  // the command that stores the right one.
  // status says it in its place (status 1), sync on standard error.
  ToolResult missing = Tool({"status"});
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_EQ(missing.err, "");
  missing.err = missing.out;
  ToolResult sync = Tool({"sync"});
  EXPECT_EQ(sync.status, 3);
  ASSERT_EQ(Lines(sync.err).size(), 1u) << sync.err;
  for (const ToolResult* r : {&missing, &sync}) {
    EXPECT_NE(r->err.find("cannot open the local database " + Server().RemoteName(local_) + " as RPLREMOTE"),
              std::string::npos)
        << r->err;
    EXPECT_NE(r->err.find("no password is stored for RPLREMOTE: store it with 'replidex --config " + Dir() +
                          "/replidex.ini config set-password --which remote'"),
              std::string::npos)
        << r->err;
  }
  // The client's ISC_USER and ISC_PASSWORD are not taken for a password
  // that is not stored.
  ToolResult fromEnvironment = RunTool({"--config", Dir() + "/replidex.ini", "sync"}, Dir() + "/config", "",
                                       {"ISC_USER=RPLREMOTE", "ISC_PASSWORD=remotepw"});
  EXPECT_EQ(fromEnvironment.status, 3) << fromEnvironment.out << fromEnvironment.err;
  EXPECT_NE(fromEnvironment.err.find("no password is stored for RPLREMOTE"), std::string::npos) << fromEnvironment.err;
  ASSERT_EQ(Tool({"config", "set-password", "--which", "remote", "--no-check"}, "wrong-pw\n").status, 0);
  ASSERT_EQ(Tool({"config", "set-password", "--which", "local"}, "localpw\n").status, 0);
  ToolResult refused = Tool({"sync"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("the server refused the stored password of RPLREMOTE: store the right one with "
                             "'replidex --config " +
                             Dir() + "/replidex.ini config set-password --which remote'"),
            std::string::npos)
      << refused.err;
  // A login given on the command line is not the stored one: no such advice.
  ToolResult given = Tool({"users", "list", "--side", "remote", "--login", "rpladmin"}, "wrong-pw\n");
  EXPECT_EQ(given.status, 3);
  EXPECT_NE(given.err.find("; check the login and the password given"), std::string::npos) << given.err;
  EXPECT_EQ(given.err.find("set-password"), std::string::npos) << given.err;

  ASSERT_EQ(Tool({"config", "set-password", "--which", "remote"}, "remotepw\n").status, 0);
  EXPECT_EQ(Tool({"status"}).err.find("password"), std::string::npos);

  // The server cannot be reached (a closed port): stored, and said unchecked.
  const std::string closed = "127.0.0.1/" + std::to_string(ClosedLoopbackPort()) + ":" + remote_;
  ASSERT_EQ(Tool({"config", "init", "--name", "srv", "--remote", closed}).status, 0);
  ToolResult unchecked = Tool({"config", "set-password", "--which", "local"}, "localpw\n");
  EXPECT_EQ(unchecked.status, 0) << unchecked.err;
  EXPECT_NE(unchecked.err.find("replidex: warning: the password was not checked: cannot open the remote database " +
                               closed + " as RPLLOCAL"),
            std::string::npos)
      << unchecked.err;
  EXPECT_NE(unchecked.out.find("Stored the password of the local login RPLLOCAL"), std::string::npos);
}

TEST_F(ServerTool, AMissingPrivilegeNamesTheGrantAndUsersGrantGivesWhatReplicationNeeds) {
  TwoDatabases();
  StorePasswords();
  // Tables of their owner alone: the replication logins may not touch them.
  for (const auto& path : {local_, remote_})
    Admin(path, {"create table ITEMS (ID integer not null primary key, NAME varchar(20))", "create generator GEN_ITEMS",
                 // Its writes to ITEMS are carried twice, by the triggers and by
                 // the replayed call, in the order they were logged: the call
                 // must be able to run again.
                 "create procedure ADD_ITEM (ID integer, NAME varchar(20)) as begin "
                 "update or insert into ITEMS (ID, NAME) values (:ID, :NAME) matching (ID); end"});
  for (const char* side : {"local", "remote"}) {
    ToolResult s = Tool({"script", "--side", side, "--tables", "ITEMS", "--key-generator", "GEN_ITEMS", "--procedures",
                         "ADD_ITEM", "--apply"});
    ASSERT_EQ(s.status, 0) << s.err;
  }
  // Before users add, the logins may not read the schema's tables: the
  // hint names users add, which grants them the log.
  const std::string tool = "replidex --config " + Dir() + "/replidex.ini";
  auto logHint = [&](const char* side, const char* login, const std::string& db) {
    return std::string(login) + " may not read the replication log of the " + side + " database " + db +
           ": add it to RPL$USERS with '" + tool + " users add --side " + side + " " + login +
           "' (or, when it is listed there, '" + tool + " users grant --side " + side + " " + login + "')";
  };
  ToolResult status = Tool({"status"});
  EXPECT_NE(status.status, 0);
  EXPECT_NE((status.out + status.err).find(logHint("local", "RPLREMOTE", Server().RemoteName(local_))),
            std::string::npos)
      << status.out << status.err;
  // The document still comes, the refusing sides in it with their error.
  ToolResult json = Tool({"status", "--json"});
  EXPECT_EQ(json.status, 1) << json.out << json.err;
  EXPECT_EQ(SchemaFault(Dir(), json.out, "status"), "") << json.out;
  EXPECT_NE(json.out.find("{\"code\": \"side_refused\", \"message\": \"the local database cannot be read: "),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"reachable\": true, \"error\": \"the local database refused the statement: "),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(logHint("local", "RPLREMOTE", Server().RemoteName(local_))), std::string::npos) << json.out;
  ASSERT_EQ(Tool({"users", "add", "--side", "local", "RPLREMOTE"}).status, 0);
  ASSERT_EQ(Tool({"users", "add", "--side", "remote", "RPLLOCAL"}).status, 0);
  Admin(local_, {"insert into ITEMS (ID, NAME) values (1, 'one')"});

  // The line fails on the first right the login lacks, named with the GRANT.
  ToolResult denied = Tool({"sync"});
  EXPECT_EQ(denied.status, 1) << denied.out << denied.err;
  EXPECT_NE(denied.out.find("no permission for SELECT access to TABLE ITEMS"), std::string::npos) << denied.out;
  EXPECT_NE(denied.out.find("; RPLREMOTE may not SELECT TABLE ITEMS in the local database " +
                            Server().RemoteName(local_) +
                            ": run there, as its owner or an administrator, 'GRANT SELECT ON ITEMS TO RPLREMOTE' "
                            "(or '" +
                            tool +
                            " users grant --side local RPLREMOTE' for all that a replication login "
                            "needs)"),
            std::string::npos)
      << denied.out;

  // Printed, the grants change nothing; they are what users grant runs.
  ToolResult printed = Tool({"users", "grant", "--side", "local", "RPLREMOTE", "--print"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  for (const char* g :
       {"GRANT ALL ON RPL$LOG TO RPLREMOTE;\n", "GRANT SELECT, INSERT, UPDATE, DELETE ON ITEMS TO RPLREMOTE;\n",
        "GRANT EXECUTE ON PROCEDURE RPL$ADD_ITEM TO RPLREMOTE;\n"})
    EXPECT_NE(printed.out.find(g), std::string::npos) << g << printed.out;
  EXPECT_EQ(Tool({"sync"}).status, 1);

  // users grant on one side, users add --grant for a fresh login on the other.
  ToolResult granted = Tool({"users", "grant", "--side", "local", "RPLREMOTE"});
  ASSERT_EQ(granted.status, 0) << granted.err;
  for (const char* g :
       {"GRANT SELECT, INSERT, UPDATE, DELETE ON ITEMS TO RPLREMOTE",
        "GRANT EXECUTE ON PROCEDURE RPL$ADD_ITEM TO RPLREMOTE", "GRANT USAGE ON GENERATOR GEN_ITEMS TO RPLREMOTE"})
    EXPECT_NE(granted.out.find(std::string("  ") + g + "\n"), std::string::npos) << g << "\n" << granted.out;
  ASSERT_EQ(Tool({"users", "remove", "--side", "remote", "RPLLOCAL"}).status, 0);
  ToolResult added = Tool({"users", "add", "--side", "remote", "RPLLOCAL", "--grant"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("Added RPLLOCAL to RPL$USERS"), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("  GRANT SELECT, INSERT, UPDATE, DELETE ON ITEMS TO RPLLOCAL\n"), std::string::npos)
      << added.out;

  // With them, the row and a replayed call go through both ways.
  ToolResult sync = Tool({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  Admin(remote_, {"execute procedure RPL$ADD_ITEM (2, 'two')"});
  ToolResult back = Tool({"sync"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(AdminScalar(remote_, "select NAME from ITEMS where ID = 1"), "one");
  EXPECT_EQ(AdminScalar(local_, "select NAME from ITEMS where ID = 2"), "two");

  // users remove takes back all that users grant gave, not only the log.
  const std::string rights =
      "select count(*) from rdb$user_privileges where rdb$user = 'RPLREMOTE' and rdb$relation_name in "
      "('ITEMS', 'RPL$ADD_ITEM', 'GEN_ITEMS', 'RPL$LOG', 'RPL$CONFLICTS', 'RPL$USERS')";
  ASSERT_NE(AdminScalar(local_, rights), "0");
  ToolResult removed = Tool({"users", "remove", "--side", "local", "RPLREMOTE"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("  REVOKE SELECT, INSERT, UPDATE, DELETE ON ITEMS FROM RPLREMOTE\n"), std::string::npos)
      << removed.out;
  EXPECT_EQ(AdminScalar(local_, rights), "0");
  // --keep-grants: the log's rights go, the tables' stay.
  ASSERT_EQ(Tool({"users", "remove", "--side", "remote", "RPLLOCAL", "--keep-grants"}).status, 0);
  auto onRemote = [&](const std::string& object) {
    return AdminScalar(remote_, "select count(*) from rdb$user_privileges where rdb$user = 'RPLLOCAL' and "
                                "rdb$relation_name = '" +
                                    object + "'");
  };
  EXPECT_EQ(onRemote("RPL$LOG"), "0");
  EXPECT_NE(onRemote("ITEMS"), "0");
}

// A server as Debian ships it: UDFs forbidden.
class StockServerTool : public ServerTool {
 protected:
  std::vector<std::string> ServerConf() const override { return {"UdfAccess = None"}; }
};

TEST_F(StockServerTool, ScriptAndSyncWorkWithTheBuiltInFunctions) {
  TwoDatabases();
  StorePasswords();
  for (const auto& path : {local_, remote_})
    Admin(path, {"create table ITEMS (ID integer not null primary key, NAME varchar(40))"});
  for (const char* side : {"local", "remote"}) {
    ASSERT_EQ(Tool({"script", "--side", side, "--tables", "ITEMS", "--apply"}).status, 0);
    EXPECT_EQ(Tool({"users", "add", "--side", side, std::string(side) == "local" ? "RPLREMOTE" : "RPLLOCAL", "--grant"})
                  .status,
              0);
  }
  EXPECT_EQ(AdminScalar(local_, "select count(*) from rdb$functions where rdb$function_name in ('STRLEN', 'SUBSTR')"),
            "0");
  // The quoting procedure is used by every write: quotes and the marker's
  // character in the values.
  Admin(local_, {"insert into ITEMS (ID, NAME) values (1, 'O''Hara')"});
  Admin(remote_, {"insert into ITEMS (ID, NAME) values (2, 'it''s ''quoted''')"});
  ToolResult sync = Tool({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_NE(sync.out.find("Summary: 2 lines replicated"), std::string::npos) << sync.out;
  EXPECT_EQ(AdminScalar(remote_, "select NAME from ITEMS where ID = 1"), "O'Hara");
  EXPECT_EQ(AdminScalar(local_, "select NAME from ITEMS where ID = 2"), "it's 'quoted'");

  // The UDF form on this server: declaring passes, the first call fails;
  // the server only says that the function cannot be found.
  const std::string udf = Dir() + "/udf.fdb";
  Server().CreateDatabase(udf, "RPLADMIN");
  Admin(udf, {"declare external function STRLEN cstring(32767) returns integer by value entry_point "
              "'IB_UDF_strlen' module_name 'ib_udf'"});
  try {
    AdminScalar(udf, "select STRLEN('abc') from rdb$database");
    ADD_FAILURE() << "the server ran a UDF with UdfAccess = None";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("function STRLEN is not defined"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("module name or entrypoint could not be found"), std::string::npos)
        << e.what();
  }
}

// A database prepared with the UDF form before its server forbade UDFs:
// every write through its triggers fails, sync says what to run, and
// script --quote-builtin mends it in place.
TEST_F(StockServerTool, QuoteBuiltinMendsADatabasePreparedWithTheUdfForm) {
  TwoDatabases();
  // Prepared by an engine that runs UDFs, before this server opens it.
  using confsql::TNvSchemaObject;
  const confsql::TNvSchemaOptions udfForm{1, true, confsql::TNvStringFunctions::UDF, true};
  std::vector<std::string> prepared = {"create table ITEMS (ID integer not null primary key, NAME varchar(40))"};
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
    for (const auto& st : confsql::SchemaObjectStatements(static_cast<TNvSchemaObject>(i), udfForm))
      prepared.push_back(Join(st));
  confsql::TNvTriggerSource items;
  items.tableName = "ITEMS";
  items.baseName = "RPL$ITEMS";
  items.pkName = {"ID", "", ""};
  items.priority = 0;
  for (const auto& st : confsql::TriggerStatements(items, true)) prepared.push_back(Join(st));
  TFbScriptTarget embedded;
  embedded.DBName = remote_;
  embedded.SQLDialect = 1;
  TStringList script;
  for (const auto& st : prepared) script.Add(st);
  ::replidex::RunScript(script, "\xA7", embedded);
  StorePasswords();
  Admin(local_, {"create table ITEMS (ID integer not null primary key, NAME varchar(40))"});
  ASSERT_EQ(Tool({"script", "--tables", "ITEMS", "--apply"}).status, 0);
  ASSERT_EQ(Tool({"users", "add", "--side", "local", "RPLREMOTE", "--grant"}).status, 0);
  ASSERT_EQ(Tool({"users", "add", "--side", "remote", "RPLLOCAL", "--grant"}).status, 0);

  EXPECT_THROW(Admin(remote_, {"insert into ITEMS (ID, NAME) values (9, 'app')"}), std::exception);
  Admin(local_, {"insert into ITEMS (ID, NAME) values (3, 'O''Hara')"});
  ToolResult broken = Tool({"sync"});
  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  EXPECT_NE(broken.out.find("function STRLEN is not defined"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("with 'replidex --config " + Dir() +
                            "/replidex.ini script --side local|remote --quote-builtin --apply'"),
            std::string::npos)
      << broken.out;

  // status names it before any write fails, in both forms.
  const std::string refused = "{\"code\": \"quote_udfs_refused\", \"message\": \"RPL$QUOTE_STR of the remote database";
  ToolResult flagged = Tool({"status", "--json"});
  EXPECT_EQ(flagged.status, 1) << flagged.out << flagged.err;
  EXPECT_EQ(SchemaFault(Dir(), flagged.out, "status"), "") << flagged.out;
  EXPECT_NE(flagged.out.find(refused), std::string::npos) << flagged.out;
  EXPECT_EQ(flagged.out.find("\"message\": \"RPL$QUOTE_STR of the local database"), std::string::npos) << flagged.out;
  ToolResult plain = Tool({"status"});
  EXPECT_NE(
      plain.out.find("'replidex --config " + Dir() + "/replidex.ini script --side remote --quote-builtin --apply'"),
      std::string::npos)
      << plain.out;

  ToolResult mend = Tool({"script", "--side", "remote", "--quote-builtin", "--apply"});
  EXPECT_EQ(mend.status, 0) << mend.err;
  EXPECT_NE(mend.out.find("Applied 1 statement in 1 part"), std::string::npos) << mend.out;
  ToolResult mended = Tool({"script", "--side", "remote", "--quote-builtin", "--apply"});
  EXPECT_NE(mended.out.find("Already prepared: RPL$QUOTE_STR with the engine's own string functions"),
            std::string::npos)
      << mended.out;
  ToolResult after = Tool({"sync"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(AdminScalar(remote_, "select NAME from ITEMS where ID = 3"), "O'Hara");
  EXPECT_EQ(Tool({"status", "--json"}).out.find("quote_udfs_refused"), std::string::npos);
  Admin(remote_, {"insert into ITEMS (ID, NAME) values (4, 'it''s')"});
  ToolResult back = Tool({"sync"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(AdminScalar(local_, "select NAME from ITEMS where ID = 4"), "it's");
}

}  // namespace
}  // namespace replidex::testing
