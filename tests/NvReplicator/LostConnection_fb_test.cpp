// A run that loses the remote database: the remote side lives on a private
// server that is killed in the middle of the run.
#include <gtest/gtest.h>

#include <filesystem>

#include "ReplTestEnv.h"
#include "support/FbTestSupport.h"

namespace replidex::test {
namespace {

class LostConnectionFb : public ::testing::TestWithParam<bool> {};

TEST_P(LostConnectionFb, KilledServerEndsTheRunAndTheNextRunCompletes) {
  const bool keepConnection = GetParam();
  TempDir dir;
  testing::FbServer server(dir.Path().string());
  const std::string admin = "RPLADMIN", adminPw = "adminpw", replPw = "lreplpw", appPw = "apppw";
  try {
    server.AddUser(admin, adminPw);
    server.AddUser(kLocalRepl, replPw);
    server.AddUser(kApp, appPw);
  } catch (const testing::SkipServer& e) {
    GTEST_SKIP() << "private Firebird server not available: " << e.what();
  }
  const std::string local = (dir.Path() / "local.fdb").string();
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
    GTEST_SKIP() << "private Firebird server not available: " << e.what();
  }
  const std::string remote = server.RemoteName(remoteFile);

  {
    Conn app(local, kApp);
    for (int id = 1; id <= 4; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'local')");
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'once')");
    app.Commit();
    Conn rapp(remote, kApp, appPw);
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (10, 'remote')");
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (11, 'remote')");
    rapp.Commit();
  }

  ReplicatorRig rig(local, remote, replPw, "");
  if (keepConnection) {
    rig.repl->SetKeepConnection(true);
    rig.repl->SetCommitOnFinished(ctCommit);
  }
  EventLog ev(*rig.repl);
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

INSTANTIATE_TEST_SUITE_P(KeepConnection, LostConnectionFb, ::testing::Bool());

}  // namespace
}  // namespace replidex::test
