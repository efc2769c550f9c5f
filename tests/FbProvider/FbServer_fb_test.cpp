// Connections through a private server, and what happens when it dies.
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class LostConnectionTest : public FbServerTest {
 protected:
  void SetUp() override {
    FbServerTest::SetUp();
    if (IsSkipped()) return;
    path_ = (std::filesystem::path(Dir()) / "served.fdb").string();
    Server().CreateDatabase(path_, "RPLADMIN");
    db_ = Connect(Server().RemoteName(path_), "RPLADMIN", "adminpw");
    db_->OnConnectLost = [this](TObject* sender) { lost_.push_back(sender); };
    tr_ = StartTransaction(db_);
    ExecSQL(db_, tr_, "create table T (ID integer not null primary key, NAME varchar(20))");
    tr_->Commit();
    tr_->StartTransaction();
    q_ = NewQuery(db_, tr_, "insert into T (ID, NAME) values (:ID, :NAME)");
    q_->GetParam("ID")->SetAsInteger(1);
    q_->GetParam("NAME")->SetAsString("one");
    q_->Exec();
    q_->Close();
  }

  std::string path_;
  TNvFbDatabase* db_ = nullptr;
  TNvFbTransaction* tr_ = nullptr;
  TNvFbQuery* q_ = nullptr;
  std::vector<TObject*> lost_;
};

TEST_F(LostConnectionTest, ServerSideLoginsAndQueriesWork) {
  q_->SetSQL("select USER as WHO, count(*) as N from T");
  q_->Exec();
  EXPECT_EQ(q_->GetField("WHO")->GetAsString(), "RPLADMIN");
  EXPECT_EQ(q_->GetField("N")->GetAsInteger(), 1);
  q_->Close();
  // A wrong password is an ordinary error with the server's message, no secret in it.
  try {
    Connect(Server().RemoteName(path_), "RPLLOCAL", "not-the-password");
    FAIL() << "connecting with a wrong password succeeded";
  } catch (const EFbError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("password"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("not-the-password"), std::string::npos) << msg;
  }
  EXPECT_TRUE(lost_.empty());
}

TEST_F(LostConnectionTest, CommitAfterServerKillSignalsLossAndRaisesNothing) {
  ASSERT_TRUE(db_->GetConnected());
  Server().Kill();
  EXPECT_NO_THROW(tr_->Commit());
  EXPECT_FALSE(db_->GetConnected());
  ASSERT_FALSE(lost_.empty());
  EXPECT_EQ(lost_.back(), db_);
  // Still lost: the next commit signals before the attempt and after it.
  size_t before = lost_.size();
  EXPECT_NO_THROW(tr_->Commit());
  EXPECT_EQ(lost_.size(), before + 2);
}

TEST_F(LostConnectionTest, ExecAfterServerKillSignalsLossAndRaisesNothing) {
  Server().Kill();
  q_->SetSQL("select ID from T");
  EXPECT_NO_THROW(q_->Exec());
  EXPECT_FALSE(db_->GetConnected());
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0], db_);
  EXPECT_EQ(q_->GetFieldCount(), 0);
  // Disconnecting and freeing everything after the loss raises nothing.
  EXPECT_NO_THROW(db_->SetConnected(false));
}

TEST_F(LostConnectionTest, ReconnectsAfterTheServerComesBack) {
  Server().Kill();
  EXPECT_NO_THROW(tr_->Commit());
  ASSERT_FALSE(db_->GetConnected());
  Server().Start();
  db_->SetConnected(true);
  EXPECT_TRUE(db_->GetConnected());
  tr_->StartTransaction();
  q_->SetSQL("select count(*) as N from T");
  q_->Exec();
  // The insert was never committed.
  EXPECT_EQ(q_->GetField("N")->GetAsInteger(), 0);
}

TEST(FbServerLifecycle, ListensOnLoopbackAndIsGoneAfterDestruction) {
  TempDir dir;
  pid_t pid = -1;
  int port = 0;
  {
    FbServer server(dir.Path());
    try {
      server.AddUser("SOMEONE", "it's secret");
      server.Start();
    } catch (const SkipServer& e) {
      GTEST_SKIP() << e.what();
    }
    pid = server.Pid();
    port = server.Port();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(server.RemoteName("/x.fdb"), "127.0.0.1/" + std::to_string(port) + ":/x.fdb");
    server.Start();  // already running: nothing happens
    EXPECT_EQ(server.Pid(), pid);
  }
  // Killed and reaped by its pid: no such process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace replidex::testing
