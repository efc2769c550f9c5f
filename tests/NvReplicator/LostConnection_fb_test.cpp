// A run that loses the remote database: the remote side lives on a private
// server that is killed in the middle of the run.
#include <gtest/gtest.h>

#include <filesystem>

#include "ReplTestEnv.h"
#include "support/FbTestSupport.h"

namespace replidex::test {
namespace {

// Two databases prepared for replication: local.fdb on the embedded engine,
// remote.fdb on a private server, with changes pending on both sides.
class ServerPair {
 public:
  const std::string admin = "RPLADMIN", adminPw = "adminpw", replPw = "lreplpw", appPw = "apppw";

  // False (with the reason) when no private server can be run here.
  bool Start(std::string& why) {
    try {
      server.AddUser(admin, adminPw);
      server.AddUser(kLocalRepl, replPw);
      server.AddUser(kApp, appPw);
    } catch (const testing::SkipServer& e) {
      why = e.what();
      return false;
    }
    local = (dir.Path() / "local.fdb").string();
    const std::string remoteFile = (dir.Path() / "remote.fdb").string();
    CreateFbDatabase(local);
    PrepareDatabase(local, kRemoteRepl, {CustomerTable()});
    // The remote database is prepared by its owner before the server opens it.
    TFbCreateOptions options;
    options.UserName = admin;
    CreateFbDatabase(remoteFile, options);
    PrepareDatabase(remoteFile, kLocalRepl, {CustomerTable()}, admin);
    for (const auto& [db, user] : {std::pair{local, std::string("SYSDBA")}, std::pair{remoteFile, admin}}) {
      Sql(db, "create table NOTES (ID integer, NOTE varchar(40))", user);
      Sql(db, "grant all on NOTES to PUBLIC", user);
    }
    AddWrapper(local, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
    AddWrapper(remoteFile, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3, admin);
    try {
      server.Start();
    } catch (const testing::SkipServer& e) {
      why = e.what();
      return false;
    }
    remote = server.RemoteName(remoteFile);

    Conn app(local, kApp);
    for (int id = 1; id <= 4; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'local')");
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'once')");
    app.Commit();
    Conn rapp(remote, kApp, appPw);
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (10, 'remote')");
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (11, 'remote')");
    rapp.Commit();
    return true;
  }

  // Both databases hold every change exactly once and nothing is pending.
  void ExpectAllCarried() {
    const char* customers = "select ID, NAME from CUSTOMER order by ID";
    const Rows expected = {{"1", "local"},   {"2", "local"},   {"3", "local"},
                           {"4", "local"},   {"10", "remote"}, {"11", "remote"}};
    EXPECT_EQ(Read(local, customers), expected);
    EXPECT_EQ(Read(remote, customers, admin, adminPw), expected);
    const char* notes = "select ID, NOTE from NOTES";
    EXPECT_EQ(Read(local, notes), (Rows{{"1", "once"}}));
    EXPECT_EQ(Read(remote, notes, admin, adminPw), (Rows{{"1", "once"}}));
    EXPECT_EQ(PendingFor(local), 0);
    EXPECT_EQ(PendingFor(remote, admin, adminPw), 0);
  }

  TempDir dir;
  testing::FbServer server{dir.Path().string()};
  std::string local, remote;
};

class LostConnectionFb : public ::testing::TestWithParam<bool> {};

TEST_P(LostConnectionFb, KilledServerEndsTheRunAndTheNextRunCompletes) {
  const bool keepConnection = GetParam();
  ServerPair pair;
  std::string why;
  if (!pair.Start(why)) GTEST_SKIP() << "private Firebird server not available: " << why;
  testing::FbServer& server = pair.server;
  const std::string& local = pair.local;
  const std::string& remote = pair.remote;
  const std::string& replPw = pair.replPw;

  ReplicatorRig rig(local, remote, replPw, "");
  if (keepConnection) {
    rig.repl->SetKeepConnection(true);
    rig.repl->SetCommitOnFinished(ctCommit);
  }
  EventLog ev(*rig.repl);
  int commits = 0;  // AfterCommit: nothing is committed on a lost connection
  rig.repl->AfterCommit = [&](TObject*) { ++commits; };
  int line = 0;
  bool kill = true;
  rig.repl->OnRowReplicating = [&](TObject*) {
    ev.events.push_back("OnRowReplicating");
    // Lines 1 and 2 came from the remote side; line 3 goes to it.
    if (++line == 3 && kill) server.Kill();
  };
  ASSERT_NO_THROW(rig.repl->Replicate());
  EXPECT_EQ(ev.Count("OnConnectionLost"), 1);
  EXPECT_EQ(ev.Count("OnAbort"), 1);
  // The line under way is reported failed; no later line is touched.
  EXPECT_EQ(ev.Count("OnReplicationError"), 1);
  EXPECT_EQ(ev.Count("OnRowReplicating"), 3);
  EXPECT_EQ(ev.Count("OnException"), 0);
  EXPECT_EQ(commits, 0);
  EXPECT_FALSE(rig.repl->LocalDB()->Database->GetConnected());
  EXPECT_FALSE(rig.repl->IsReplicating());
  // The lines carried to the local side before the loss were undone with it.
  EXPECT_TRUE(Read(local, "select ID from CUSTOMER where ID >= 10").empty());

  server.Start();
  ev.events.clear();
  ev.errors.clear();
  kill = false;
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnConnectionLost"), 0);
  EXPECT_EQ(ev.Count("OnFinished"), 1);
  EXPECT_EQ(commits, 1);
  pair.ExpectAllCarried();
}

// The server dies when the run has carried every line and is about to commit:
// neither side may commit alone (the local side would otherwise delete the
// log rows of changes that the remote side never commits).
TEST(LostConnectionAtCommitFb, NeitherSideCommitsAloneAndTheNextRunCarriesEverything) {
  ServerPair pair;
  std::string why;
  if (!pair.Start(why)) GTEST_SKIP() << "private Firebird server not available: " << why;
  ReplicatorRig rig(pair.local, pair.remote, pair.replPw, "");
  rig.repl->SetKeepConnection(false);  // commit at the end of the run, then close
  EventLog ev(*rig.repl);
  bool kill = true;
  rig.repl->OnCommit = [&](TObject*) {
    ev.events.push_back("OnCommit");
    if (kill) pair.server.Kill();
  };
  ASSERT_NO_THROW(rig.repl->Replicate());
  EXPECT_EQ(ev.Count("OnCommit"), 1);
  EXPECT_EQ(ev.Count("OnConnectionLost"), 1);
  EXPECT_EQ(ev.Count("OnReplicationError"), 0);
  // Nothing of the run was committed on the local side.
  EXPECT_TRUE(Read(pair.local, "select ID from CUSTOMER where ID >= 10").empty());
  EXPECT_EQ(PendingFor(pair.local), 5);

  pair.server.Start();
  kill = false;
  ev.events.clear();
  ev.errors.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnFinished"), 1);
  pair.ExpectAllCarried();
}

INSTANTIATE_TEST_SUITE_P(KeepConnection, LostConnectionFb, ::testing::Bool());

}  // namespace
}  // namespace replidex::test
