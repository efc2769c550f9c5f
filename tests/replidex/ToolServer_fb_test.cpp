// The tool against a private Firebird server on 127.0.0.1: logins with
// passwords, a wrong password, and no password ever on the output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "HeldRows.h"
#include "ServerToolTest.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"
#include "support/UserConfigScratch.h"

namespace replidex::testing {
namespace {

class ToolServer : public ServerToolTest {};

TEST_F(ToolServer, LoginsPasswordsAndAWrongPassword) {
  const std::string local = Dir() + "/local.fdb", remote = Dir() + "/remote.fdb";
  Server().CreateDatabase(local, "RPLADMIN");
  Server().CreateDatabase(remote, "RPLADMIN");
  ASSERT_EQ(Tool({"config", "init", "--name", "srv", "--local", Server().RemoteName(local), "--remote",
                  Server().RemoteName(remote), "--local-user", "rpllocal", "--remote-user", "rplremote", "--admin",
                  "rpladmin", "--dialect", "1"})
                .status,
            0);
  ASSERT_EQ(Tool({"config", "set-password", "--which", "admin"}, "adminpw\n").status, 0);
  ASSERT_EQ(Tool({"config", "set-password", "--which", "local"}, "localpw\n").status, 0);
  // Stored unchecked: the server would refuse it.
  ASSERT_EQ(Tool({"config", "set-password", "--which", "remote", "--no-check"}, "wrong-pw\n").status, 0);
  for (const char* side : {"local", "remote"}) {
    ToolResult s = Tool({"script", "--side", side, "--apply"});
    ASSERT_EQ(s.status, 0) << s.err;
  }
  ASSERT_EQ(Tool({"users", "add", "--side", "local", "RPLREMOTE"}).status, 0);
  ASSERT_EQ(Tool({"users", "add", "--side", "remote", "RPLLOCAL"}).status, 0);
  // A login the server does not know is refused; one it knows is taken,
  // also when no configuration names it.
  ToolResult typo = Tool({"users", "add", "--side", "local", "RPLREMOTX"});
  EXPECT_EQ(typo.status, 3) << typo.out;
  EXPECT_NE(typo.err.find("RPLREMOTX is neither a login the server knows nor one of the store's configurations"),
            std::string::npos)
      << typo.err;
  ToolResult known = Tool({"users", "add", "--side", "local", "RPLADMIN"});
  EXPECT_EQ(known.status, 0) << known.err;
  // The administrator, who owns the schema and granted the replication
  // logins their rights, keeps its own when it is removed: revoked, they
  // would go with them (the runs below need them).
  ToolResult removed = Tool({"users", "remove", "--side", "local", "RPLADMIN", "--drop-pending"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("Removed RPLADMIN from RPL$USERS of the local database; its rights stay"),
            std::string::npos)
      << removed.out;

  // The remote user's password is wrong: it opens the local database.
  // status names it in its place and in the health (status 1, as with --json).
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"sync"}, {"conflicts"}}) {
    ToolResult r = Tool(args);
    SCOPED_TRACE(args[0]);
    const bool status = args[0] == "status";
    EXPECT_EQ(r.status, status ? 1 : 3) << r.out;
    const std::string& said = status ? r.out : r.err;
    if (!status) {
      ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
    EXPECT_NE(said.find("RPLREMOTE"), std::string::npos) << said;
    EXPECT_NE(said.find("user name and password"), std::string::npos) << said;
  }

  ASSERT_EQ(Tool({"config", "set-password", "--which", "remote"}, "remotepw\n").status, 0);
  ToolResult status = Tool({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  ToolResult sync = Tool({"sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;

  // An admin login given on the command line, its password read from standard input.
  ToolResult asked = Tool({"users", "list", "--side", "remote", "--login", "rpladmin"}, "wrong-pw\n");
  EXPECT_EQ(asked.status, 3);
  EXPECT_NE(asked.err.find("as RPLADMIN"), std::string::npos) << asked.err;
  ToolResult listed = Tool({"users", "list", "--side", "remote", "--login", "rpladmin"}, "adminpw\n");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("RPLLOCAL"), std::string::npos) << listed.out;

  // The server is gone: every subcommand that opens a database says which
  // one it could not reach, in one line.
  Server().Kill();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                               {"sync"},
                                               {"script", "--side", "remote"},
                                               {"users", "list", "--side", "local"},
                                               {"compare"},
                                               {"load", "--tables", "T", "--from", "remote"}}) {
    ToolResult r = Tool(args);
    SCOPED_TRACE(args[0]);
    const bool status = args[0] == "status";  // said in its place, health attention
    EXPECT_EQ(r.status, status ? 1 : 3) << r.out;
    const std::string& said = status ? r.out : r.err;
    if (!status) {
      ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find("replidex: cannot open the "), std::string::npos) << r.err;
    }
    EXPECT_NE(said.find("Unable to complete network request"), std::string::npos) << said;
  }

  // Nothing in the folder holds a password in the clear.
  for (auto& e : std::filesystem::recursive_directory_iterator(Dir())) {
    if (!e.is_regular_file() || e.path().extension() == ".fdb") continue;
    std::string text = UserConfigScratch::Read(e.path().string());
    for (const char* secret : {"adminpw", "localpw", "remotepw"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
  }
}

// The server dies in the middle of a run: nothing of the run was committed,
// and its summary says so; the next run carries every line.
TEST_F(ToolServer, ARunCutByALostServerCountsNoLineAsReplicated) {
  const std::string local = Dir() + "/local.fdb", remote = Dir() + "/remote.fdb";
  Server().CreateDatabase(local, "RPLADMIN");
  Server().CreateDatabase(remote, "RPLADMIN");
  auto admin = [&](const std::string& path, const std::vector<std::string>& statements) {
    TNvFbDatabase* db = Connect(Server().RemoteName(path), "RPLADMIN", "adminpw");
    TNvFbTransaction* tr = StartTransaction(db);
    for (const auto& sql : statements) ExecSQL(db, tr, sql);
    tr->Commit();
    db->SetConnected(false);
  };
  for (const auto& path : {local, remote})
    admin(path,
          {"create table ITEMS (ID integer not null primary key, NAME varchar(20))", "grant all on ITEMS to PUBLIC"});
  ASSERT_EQ(Tool({"config", "init", "--name", "srv", "--local", Server().RemoteName(local), "--remote",
                  Server().RemoteName(remote), "--local-user", "rpllocal", "--remote-user", "rplremote", "--admin",
                  "rpladmin", "--dialect", "1"})
                .status,
            0);
  for (const char* which : {"admin", "local", "remote"}) {
    const std::string pw = std::string(which) == "admin" ? "adminpw\n" : std::string(which) + "pw\n";
    ASSERT_EQ(Tool({"config", "set-password", "--which", which}, pw).status, 0);
  }
  for (const char* side : {"local", "remote"}) {
    ASSERT_EQ(Tool({"script", "--side", side, "--apply"}).status, 0);
    ToolResult t = Tool({"script", "--side", side, "--tables", "ITEMS", "--apply"});
    ASSERT_EQ(t.status, 0) << t.err;
  }
  ASSERT_EQ(Tool({"users", "add", "--side", "local", "RPLREMOTE"}).status, 0);
  ASSERT_EQ(Tool({"users", "add", "--side", "remote", "RPLLOCAL"}).status, 0);
  const int rows = 300, locked = rows / 2;
  admin(local, {"execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
                ") do begin insert into ITEMS (ID, NAME) values (:i, 'item'); i = i + 1; end end"});
  // Without a bound on lock waits, so that the run stays blocked on the row below.
  SetLockTimeout(Dir() + "/replidex.ini", 0);

  // An open transaction of the application holds the key the run must insert
  // halfway, so the run is still going when the server goes.
  TNvFbDatabase* holder = Connect(Server().RemoteName(remote), "RPLADMIN", "adminpw");
  TNvFbTransaction* hold = StartTransaction(holder);
  ExecSQL(holder, hold, "insert into ITEMS (ID, NAME) values (" + std::to_string(locked) + ", 'held')");

  ToolProcess run({"--config", Dir() + "/replidex.ini", "sync"}, Dir() + "/config");
  ASSERT_TRUE(run.WaitForOutput("log lines to replicate", 60000)) << run.Sofar().out << run.Sofar().err;
  ASSERT_TRUE(WaitUntilBlocked(
      run, LookOverConnection(Server().RemoteName(remote), "RPLADMIN", "adminpw", "RPLLOCAL", "ITEMS")))
      << run.Sofar().out << run.Sofar().err;
  Server().Kill();
  ToolResult r = run.Wait(120000);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  // Said as a loss of that database, not as a stop by the user.
  EXPECT_NE(r.err.find("replidex: the run ended on an error: lost the connection to the remote database " +
                       Server().RemoteName(remote) + " (its server stopped or the network failed)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find("stopped before"), std::string::npos) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find(": stopped"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("; 0 of " + std::to_string(rows) + " lines committed, " + std::to_string(rows) +
                       " left for the next run ("),
            std::string::npos)
      << r.out;

  Server().Start();
  ToolResult next = Tool({"sync", "--quiet"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("Summary: " + std::to_string(rows) + " lines replicated"), std::string::npos) << next.out;
  TNvFbDatabase* db = Connect(Server().RemoteName(remote), "RPLADMIN", "adminpw");
  TNvFbTransaction* tr = StartTransaction(db);
  TNvFbQuery* q = NewQuery(db, tr, "select count(*) from ITEMS");
  q->Exec();
  EXPECT_EQ(q->GetFieldByIndex(0)->GetAsString(), std::to_string(rows));
  q->Close();
}

}  // namespace
}  // namespace replidex::testing
