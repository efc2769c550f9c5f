// Connections through a private server, and what happens when it dies.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "support/FbTestSupport.h"
#include "link/LinkProxy.h"

namespace replidex::testing {

using replidex::link::LinkProxy;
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

namespace replidex::testing {
namespace {

// Over the network the client rolls back a transaction whose handle it lets
// go of, prepared or not, and a reconnected one alike: a prepared transaction
// must survive whatever ends its holder, and asking its state must not end
// it. Each case ends the holder its way, asks the state twice from another
// connection, and only then settles it there: the row must be committed.
TEST_F(LostConnectionTest, APreparedTransactionStaysInLimboWhateverEndsItsHolder) {
  enum class End { SetInactive, DestroyTransaction, Disconnect, Sever, AskOnTheSameConnection };
  int id = 10;
  for (End end :
       {End::SetInactive, End::DestroyTransaction, End::Disconnect, End::Sever, End::AskOnTheSameConnection}) {
    SCOPED_TRACE(static_cast<int>(end));
    ++id;
    TNvFbDatabase* db = Connect(Server().RemoteName(path_), "RPLADMIN", "adminpw");
    TNvFbTransaction* tr = StartTransaction(db);
    TNvFbQuery* q = NewQuery(db, tr, "insert into T (ID) values (" + std::to_string(id) + ")");
    q->Exec();
    TNvFbQuery* current = NewQuery(db, tr, "select current_transaction from rdb$database");
    current->Exec();
    const int64_t txId = current->GetFieldByIndex(0)->GetValue().AsInt64();
    tr->PrepareCommit("limbo test");
    delete q;
    delete current;
    switch (end) {
      case End::SetInactive: tr->SetActive(false); break;
      case End::DestroyTransaction: delete tr; break;
      case End::Disconnect: db->SetConnected(false); break;
      case End::Sever: db->Sever(); break;
      case End::AskOnTheSameConnection:
        tr->SetActive(false);
        EXPECT_EQ(db->GetTransactionState(txId), tsLimbo);
        EXPECT_EQ(db->GetTransactionState(txId), tsLimbo);
        break;
    }
    if (end != End::DestroyTransaction) delete tr;
    delete db;
    TNvFbDatabase* other = Connect(Server().RemoteName(path_), "RPLADMIN", "adminpw");
    EXPECT_EQ(other->GetTransactionState(txId), tsLimbo);
    EXPECT_EQ(other->GetTransactionState(txId), tsLimbo);
    other->SettleLimbo(txId, true);
    EXPECT_EQ(other->GetTransactionState(txId), tsCommitted);
    delete other;
    const std::string served = Server().RemoteName(path_);
    EXPECT_EQ(
        Scalar(served,
               "select rdb$transaction_state from rdb$transactions where rdb$transaction_id = " + std::to_string(txId),
               "RPLADMIN", "adminpw"),
        "2");
    EXPECT_EQ(Scalar(served, "select count(*) from T where ID = " + std::to_string(id), "RPLADMIN", "adminpw"), "1");
  }
}

// Each failure comes as one kind of the provider seam, caught without
// knowing the provider; the Firebird class is the same object.
TEST_F(LostConnectionTest, ErrorsComeByKind) {
  tr_->Commit();
  tr_->StartTransaction();
  const std::string served = Server().RemoteName(path_);
  std::string joins = "select 1 from rdb$database a0";
  for (int i = 1; i < 300; ++i) joins += ", rdb$database a" + std::to_string(i);
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::function<bool(const EProviderError&)> isKind;
  };
  auto is = []<typename Kind>(Kind*) {
    return [](const EProviderError& e) { return dynamic_cast<const Kind*>(&e) != nullptr; };
  };
  const std::vector<Case> cases = {
      {"bad SQL", [&] { ExecSQL(db_, tr_, "select * from NO_SUCH_TABLE"); },
       is(static_cast<EStatementRefused*>(nullptr))},
      {"a lock held by another transaction",
       [&] {
         ExecSQL(db_, tr_, "update T set NAME = 'mine' where ID = 1");
         TNvFbDatabase* other = Connect(served, "RPLADMIN", "adminpw");
         auto* otr = new TNvFbTransaction(&Owner());
         otr->SetDatabase(other);
         otr->SetLockTimeout(1);
         otr->StartTransaction();
         ExecSQL(other, otr, "update T set NAME = 'theirs' where ID = 1");
       },
       is(static_cast<ELockConflict*>(nullptr))},
      {"too many tables in one select", [&] { ExecSQL(db_, tr_, joins); }, is(static_cast<ETooComplex*>(nullptr))},
      {"a closed port", [&] { Connect("127.0.0.1/1:" + path_, "RPLADMIN", "adminpw"); },
       is(static_cast<EConnectionLost*>(nullptr))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "no error";
    } catch (const EProviderError& e) {
      EXPECT_TRUE(c.isKind(e)) << e.what();
      EXPECT_NE(dynamic_cast<const EFbError*>(&e), nullptr);
      EXPECT_NE(e.ErrorCode(), 0);
    }
    if (!tr_->GetActive()) tr_->StartTransaction();
  }
}

// The reply to the commit of a prepared transaction is lost: the loss is
// reported and the commit raises EOutcomeUnknown, since the server did commit.
TEST_F(LostConnectionTest, ALostCommitReplyOfAPreparedTransactionIsInDoubt) {
  LinkProxy proxy(Server().Port());
  TNvFbDatabase* db = Connect("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path_, "RPLADMIN", "adminpw");
  std::vector<TObject*> lost;
  db->OnConnectLost = [&](TObject* sender) { lost.push_back(sender); };
  TNvFbTransaction* tr = StartTransaction(db);
  ExecSQL(db, tr, "insert into T (ID, NAME) values (2, 'two')");
  tr->PrepareCommit("in doubt");
  proxy.SwallowNextReply();
  EXPECT_THROW(tr->Commit(), EOutcomeUnknown);
  EXPECT_TRUE(proxy.Swallowed());
  EXPECT_EQ(lost, std::vector<TObject*>{db});
  EXPECT_FALSE(db->GetConnected());
  tr_->Commit();
  EXPECT_EQ(Scalar(Server().RemoteName(path_), "select count(*) from T where ID = 2", "RPLADMIN", "adminpw"), "1");
}

// A link that goes silent at any message of a connect (the attach, the
// logins' exchange, the question about the dialect after it): the connect
// fails within its reply timeout as on a lost connection, saying so, and
// never waits without end.
TEST_F(LostConnectionTest, AConnectThatGoesSilentAtAnyMessageEndsWithinItsTimeout) {
  for (int64_t k = 1; k <= 8; ++k) {
    SCOPED_TRACE("silent after client message " + std::to_string(k));
    LinkProxy proxy(Server().Port());
    proxy.ActAfter(k, LinkProxy::Action::Silence);
    auto* db = static_cast<TNvFbDatabase*>(Provider()->NewDatabase(&Owner()));
    db->SetDBName("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path_);
    db->SetUserName("RPLADMIN");
    db->SetPassword("adminpw");
    db->SetReplyTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    try {
      db->SetConnected(true);  // the connect was over before message k
    } catch (const EConnectionLost& e) {
      EXPECT_TRUE(proxy.Acted());
      EXPECT_NE(std::string(e.what()).find("did not answer within 1 s"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 6.0);
    delete db;
  }
}

// A reply timeout set on an open connection bounds the requests that follow
// it, shorter or longer than the one the connect had: the request on a link
// gone silent is cut after the new time, not the connect's.
TEST_F(LostConnectionTest, AReplyTimeoutSetOnAnOpenConnectionBoundsItsNextRequests) {
  struct Case {
    int connectTimeout, requestTimeout;
  };
  for (const Case c : {Case{20, 1}, Case{1, 4}}) {
    SCOPED_TRACE("connect " + std::to_string(c.connectTimeout) + " s, then " + std::to_string(c.requestTimeout) + " s");
    LinkProxy proxy(Server().Port());
    auto* db = static_cast<TNvFbDatabase*>(Provider()->NewDatabase(&Owner()));
    db->SetDBName("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path_);
    db->SetUserName("RPLADMIN");
    db->SetPassword("adminpw");
    db->SetReplyTimeout(c.connectTimeout);
    db->SetConnected(true);
    std::vector<TObject*> lost;
    db->OnConnectLost = [&](TObject* sender) { lost.push_back(sender); };
    TNvFbTransaction* tr = StartTransaction(db);
    db->SetReplyTimeout(c.requestTimeout);
    EXPECT_EQ(db->GetReplyTimeout(), c.requestTimeout);
    proxy.Stall();
    TNvFbQuery* q = NewQuery(db, tr, "select count(*) from T");
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
      q->Exec();
    } catch (const std::exception& e) {
      message = e.what();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, c.requestTimeout - 0.5);
    EXPECT_LT(seconds, c.requestTimeout + 4.0);
    EXPECT_EQ(lost, std::vector<TObject*>{db});
    EXPECT_FALSE(db->GetConnected());
    if (!message.empty()) {
      EXPECT_NE(message.find("did not answer within " + std::to_string(c.requestTimeout) + " s"), std::string::npos)
          << message;
    }
    delete q;
    delete tr;
    delete db;
  }
}

// The question about the database's dialect after an attach is asked only
// when no dialect is set: with one, the connect makes one request fewer.
TEST_F(LostConnectionTest, AConnectWithADialectSetDoesNotAskTheDatabasesDialect) {
  std::map<int, int64_t> messages;
  for (int dialect : {0, 3}) {
    SCOPED_TRACE("dialect " + std::to_string(dialect));
    LinkProxy proxy(Server().Port());
    auto* db = static_cast<TNvFbDatabase*>(Provider()->NewDatabase(&Owner()));
    db->SetDBName("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path_);
    db->SetUserName("RPLADMIN");
    db->SetPassword("adminpw");
    db->SetSQLDialect(dialect);
    db->SetConnected(true);
    messages[dialect] = proxy.Messages();
    EXPECT_EQ(db->GetSQLDialect(), dialect == 0 ? 1 : 3);  // the database is of dialect 1
    TNvFbTransaction* tr = StartTransaction(db);
    TNvFbQuery* q = NewQuery(db, tr, "select count(*) as N from rdb$database");
    q->Exec();
    EXPECT_EQ(q->GetField("N")->GetAsInteger(), 1);
    q->Close();
    delete q;
    delete tr;
    delete db;
  }
  EXPECT_EQ(messages[3], messages[0] - 1);
}

}  // namespace
}  // namespace replidex::testing
