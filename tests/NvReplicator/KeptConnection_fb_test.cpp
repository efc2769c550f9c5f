// Connections kept between runs (commit retaining): a column widened between
// two runs must not fail a line of the second run with the statements the
// first one prepared ("string right truncation; expected length 10"), whether
// the line is written by a statement of its own or in a batch.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/FbTestSupport.h"
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

TableSpec NarrowTable() {
  TableSpec t;
  t.name = "NARROW";
  t.ddl = "create table NARROW (ID integer not null primary key, NAME varchar(10))";
  t.pk1 = "ID";
  t.priority = 1;
  return t;
}

// Embedded, and both databases on a private server.
class KeptConnectionFb : public ::testing::TestWithParam<bool> {};

TEST_P(KeptConnectionFb, AColumnWidenedBetweenRunsFailsNoLineOfTheNextRun) {
  const bool served = GetParam();
  const char* pw = "kept-pw";
  TempDir dir;
  std::unique_ptr<FbServer> server;
  const std::string localFile = dir.File("local.fdb"), remoteFile = dir.File("remote.fdb");
  CopyPreparedDatabase(localFile, kRemoteRepl, {NarrowTable()});
  CopyPreparedDatabase(remoteFile, kLocalRepl, {NarrowTable()});
  std::string local = localFile, remote = remoteFile, user = "SYSDBA", password;
  if (served) {
    server = std::make_unique<FbServer>(dir.File("server"));
    try {
      for (const char* login : {kLocalRepl, kRemoteRepl, kApp}) server->AddUser(login, pw);
      server->Start();
    } catch (const SkipServer& e) {
      GTEST_SKIP() << e.what();
    }
    local = server->RemoteName(localFile);
    remote = server->RemoteName(remoteFile);
    user = kApp;
    password = pw;
    for (const std::string& file : {localFile, remoteFile})
      Sql(file, {"grant all on NARROW to PUBLIC", std::string("grant alter any table to user ") + kApp});
  }
  ReplicatorRig rig(local, remote, password, password);
  rig.repl->SetKeepConnection(true);
  rig.repl->SetCommitOnFinished(ctRetaining);
  rig.repl->BatchLines = 60;  // as the tool runs a side on a server
  EventLog ev(*rig.repl);
  Sql(local, "insert into NARROW (ID, NAME) values (1, 'short')", user, password);
  rig.repl->Replicate();
  ASSERT_TRUE(ev.errors.empty()) << ev.errors[0];
  ASSERT_EQ(Read(remote, "select NAME from NARROW where ID = 1", user, password), (Rows{{"short"}}));

  // The owner widens the column on both sides while the connections stay.
  for (const std::string& db : {local, remote})
    Sql(db, "alter table NARROW alter NAME type varchar(40)", served ? kApp : "SYSDBA", password);
  const std::string wide(40, 'w');
  // One line by itself first: it is written by the statements the first run
  // prepared on the remote side (the update that found no row, the insert);
  // more lines go in a batch, a statement of its own.
  Sql(local, "insert into NARROW (ID, NAME) values (2, '" + wide + "')", user, password);
  ev.errors.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(Read(remote, "select NAME from NARROW where ID = 2", user, password), (Rows{{wide}}));
  Sql(local, "insert into NARROW (ID, NAME) values (4, '" + wide + "')", user, password);
  Sql(local, "update NARROW set NAME = '" + wide + "' where ID = 1", user, password);
  Sql(remote, "insert into NARROW (ID, NAME) values (3, '" + wide + "')", user, password);
  ev.errors.clear();
  rig.repl->Replicate();
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.Count("OnReplicationError"), 0);
  rig.repl->Disconnect();
  const Rows expected = {{"1", wide}, {"2", wide}, {"3", wide}, {"4", wide}};
  EXPECT_EQ(Read(remote, "select ID, NAME from NARROW order by ID", user, password), expected);
  EXPECT_EQ(Read(local, "select ID, NAME from NARROW order by ID", user, password), expected);
}

INSTANTIATE_TEST_SUITE_P(Where, KeptConnectionFb, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "OnAServer" : "Embedded");
});

}  // namespace
}  // namespace replidex::testing
