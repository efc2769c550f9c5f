// A run that loses the remote database: the remote side lives on a private
// server that is killed in the middle of the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "support/ReplTestEnv.h"
#include "support/FbTestSupport.h"
#include "link/LinkProxy.h"

namespace replidex::testing {

using replidex::link::LinkProxy;
namespace {

// Two databases prepared for replication, one on the embedded engine and one
// on a private server (the remote one unless told otherwise), with changes
// pending on both sides.
class ServerPair {
 public:
  const std::string admin = "RPLADMIN", adminPw = "adminpw", replPw = "replpw", appPw = "apppw";

  // The remote side on the server, the local one embedded; `localOnServer`
  // swaps them; `both` puts both on the server.
  explicit ServerPair(bool localOnServer = false, bool both = false) : localOnServer_(localOnServer), both_(both) {}

  // False (with the reason) when no private server can be run here.
  bool Start(std::string& why) {
    try {
      server.AddUser(admin, adminPw);
      server.AddUser(kLocalRepl, replPw);
      server.AddUser(kRemoteRepl, replPw);
      server.AddUser(kApp, appPw);
    } catch (const testing::SkipServer& e) {
      why = e.what();
      return false;
    }
    localFile = dir.File("local.fdb");
    remoteFile = dir.File("remote.fdb");
    // Both are prepared by their owner before the server opens one of them.
    TFbCreateOptions options;
    options.UserName = admin;
    CreateFbDatabase(localFile, options);
    CreateFbDatabase(remoteFile, options);
    PrepareDatabase(localFile, kRemoteRepl, {CustomerTable()}, admin);
    PrepareDatabase(remoteFile, kLocalRepl, {CustomerTable()}, admin);
    for (const std::string& db : {localFile, remoteFile}) {
      Sql(db, "create table NOTES (ID integer, NOTE varchar(40))", admin);
      Sql(db, "grant all on NOTES to PUBLIC", admin);
      AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3, admin);
    }
    try {
      server.Start();
    } catch (const testing::SkipServer& e) {
      why = e.what();
      return false;
    }
    local = localOnServer_ || both_ ? server.RemoteName(localFile) : localFile;
    remote = localOnServer_ && !both_ ? remoteFile : server.RemoteName(remoteFile);

    Conn app(local, kApp, Pw(local, appPw));
    for (int id = 1; id <= 4; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'local')");
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'once')");
    app.Commit();
    Conn rapp(remote, kApp, Pw(remote, appPw));
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (10, 'remote')");
    rapp.Exec("insert into CUSTOMER (ID, NAME) values (11, 'remote')");
    rapp.Commit();
    return true;
  }

  // The password of a login on `db`: only the server asks for one.
  std::string Pw(const std::string& db, const std::string& password) const {
    return db.rfind("127.0.0.1/", 0) == 0 ? password : "";
  }
  // The replicator's passwords, for ReplicatorRig.
  std::string LocalUserPw() const { return Pw(remote, replPw); }
  std::string RemoteUserPw() const { return Pw(local, replPw); }
  Rows ReadAs(const std::string& db, const std::string& sql) const { return Read(db, sql, admin, Pw(db, adminPw)); }
  int Pending(const std::string& db) const { return PendingFor(db, admin, Pw(db, adminPw)); }

  // Both databases hold every change exactly once and nothing is pending.
  void ExpectAllCarried() {
    const char* customers = "select ID, NAME from CUSTOMER order by ID";
    const Rows expected = {{"1", "local"}, {"2", "local"},   {"3", "local"},
                           {"4", "local"}, {"10", "remote"}, {"11", "remote"}};
    EXPECT_EQ(ReadAs(local, customers), expected);
    EXPECT_EQ(ReadAs(remote, customers), expected);
    const char* notes = "select ID, NOTE from NOTES";
    EXPECT_EQ(ReadAs(local, notes), (Rows{{"1", "once"}}));
    EXPECT_EQ(ReadAs(remote, notes), (Rows{{"1", "once"}}));
    EXPECT_EQ(Pending(local), 0);
    EXPECT_EQ(Pending(remote), 0);
    const char* limbo = "select count(*) from rdb$transactions where rdb$transaction_state = 1";
    EXPECT_EQ(ReadAs(local, limbo), (Rows{{"0"}}));
    EXPECT_EQ(ReadAs(remote, limbo), (Rows{{"0"}}));
  }

  TempDir dir;
  testing::FbServer server{dir.Path()};
  std::string localFile, remoteFile;
  std::string local, remote;

 private:
  bool localOnServer_;
  bool both_;
};

class LostConnectionFb : public ::testing::TestWithParam<bool> {};

TEST_P(LostConnectionFb, KilledServerEndsTheRunAndTheNextRunCompletes) {
  const bool keepConnection = GetParam();
  ServerPair pair;
  std::string why;
  if (!pair.Start(why)) GTEST_SKIP() << "private Firebird server not available: " << why;
  testing::FbServer& server = pair.server;
  const std::string& local = pair.local;

  ReplicatorRig rig(pair.local, pair.remote, pair.LocalUserPw(), pair.RemoteUserPw());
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
  EXPECT_TRUE(pair.ReadAs(local, "select ID from CUSTOMER where ID >= 10").empty());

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
  ReplicatorRig rig(pair.local, pair.remote, pair.LocalUserPw(), pair.RemoteUserPw());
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
  EXPECT_TRUE(pair.ReadAs(pair.local, "select ID from CUSTOMER where ID >= 10").empty());
  EXPECT_EQ(pair.Pending(pair.local), 5);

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

// Transactions that call BeforeCommit (BeforePrepare) with their database
// just before they commit (prepare).
class CommitHookTransaction : public TNvFbTransaction {
 public:
  CommitHookTransaction(TComponent* owner, std::function<void(TNVDatabase*)>& commit,
                        std::function<void(TNVDatabase*)>& prepare)
      : TNvFbTransaction(owner), commit_(commit), prepare_(prepare) {}

 protected:
  void DoCommit() override {
    if (commit_) commit_(Database());
    TNvFbTransaction::DoCommit();
  }
  void DoPrepareCommit(const std::string& description) override {
    if (prepare_) prepare_(Database());
    TNvFbTransaction::DoPrepareCommit(description);
  }

 private:
  std::function<void(TNVDatabase*)>& commit_;
  std::function<void(TNVDatabase*)>& prepare_;
};

class CommitHookProvider : public TNvFbProvider {
 public:
  using TNvFbProvider::TNvFbProvider;
  TNVTransaction* NewTransaction(TComponent* owner) override {
    return new CommitHookTransaction(owner, BeforeCommit, BeforePrepare);
  }
  std::function<void(TNVDatabase*)> BeforeCommit;
  std::function<void(TNVDatabase*)> BeforePrepare;
};

// The commit request of one side reaches its server, which commits, but the
// reply is lost on the way back, with both sides prepared. The other side
// must be committed too: rolling it back would lose the changes carried into
// it, whose log rows the first side has just deleted for good.
// With both sides on a server, the first side's commit reply lost used to
// roll back the other, prepared, side: the network client rolled it back when
// the run let go of its handle.
struct LostCommitReplyCase {
  bool localBehindProxy;
  bool bothOnServer;
};
class LostCommitReplyFb : public ::testing::TestWithParam<LostCommitReplyCase> {};

TEST_P(LostCommitReplyFb, TheOtherSideIsCommittedAndTheNextRunLeavesBothEqual) {
  const bool localBehindProxy = GetParam().localBehindProxy;
  ServerPair pair(localBehindProxy, GetParam().bothOnServer);
  std::string why;
  if (!pair.Start(why)) GTEST_SKIP() << "private Firebird server not available: " << why;
  LinkProxy proxy(pair.server.Port());
  const std::string viaProxy = "127.0.0.1/" + std::to_string(proxy.Port()) + ":" +
                               (localBehindProxy ? pair.localFile : pair.remoteFile);
  ReplicatorRig rig(localBehindProxy ? viaProxy : pair.local, localBehindProxy ? pair.remote : viaProxy,
                    pair.LocalUserPw(), pair.RemoteUserPw());
  auto* provider = new CommitHookProvider(&rig.owner);
  rig.repl->SetDBProvider(provider);
  rig.repl->SetKeepConnection(false);
  EventLog ev(*rig.repl);
  TNvDBParams* proxied = localBehindProxy ? rig.repl->LocalDB() : rig.repl->RemoteDB();
  bool armed = true;
  // The run's first commit on the proxied side is the one of the end of the
  // run, made once both sides are prepared.
  provider->BeforeCommit = [&](TNVDatabase* db) {
    if (armed && db == proxied->Database) {
      armed = false;
      proxy.SwallowNextReply();
    }
  };
  ASSERT_NO_THROW(rig.repl->Replicate());
  ASSERT_TRUE(proxy.Swallowed());
  EXPECT_EQ(ev.Count("OnConnectionLost"), 1);
  EXPECT_FALSE(rig.repl->IsReplicating());

  ev.events.clear();
  ev.errors.clear();
  ASSERT_NO_THROW(rig.repl->Replicate());
  EXPECT_EQ(ev.Count("OnConnectionLost"), 0);
  EXPECT_EQ(ev.Count("OnException"), 0) << (ev.errors.empty() ? "" : ev.errors[0]);
  pair.ExpectAllCarried();
}

INSTANTIATE_TEST_SUITE_P(Side, LostCommitReplyFb,
                         ::testing::Values(LostCommitReplyCase{true, false}, LostCommitReplyCase{false, false},
                                           LostCommitReplyCase{true, true}, LostCommitReplyCase{false, true}),
                         [](const ::testing::TestParamInfo<LostCommitReplyCase>& info) {
                           return std::string(info.param.localBehindProxy ? "LocalBehindProxy" : "RemoteBehindProxy") +
                                  (info.param.bothOnServer ? "BothOnServer" : "");
                         });


// The remote database goes away in the middle of a batch of key lines going
// to it: the block that writes the batch reaches the server and its reply is
// lost, or the server dies while the lines of the batch raise their events.
// Nothing of the run is committed on either side, and the next run carries
// every change exactly once.
class LostInBatchFb : public ::testing::TestWithParam<bool> {};

TEST_P(LostInBatchFb, NothingIsCommittedAndTheNextRunConverges) {
  const bool lostReply = GetParam();
  ServerPair pair;
  std::string why;
  if (!pair.Start(why)) GTEST_SKIP() << "private Firebird server not available: " << why;
  {
    Conn app(pair.local, kApp, pair.Pw(pair.local, pair.appPw));
    for (int id = 20; id < 50; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'batch')");
    app.Commit();
  }
  LinkProxy proxy(pair.server.Port());
  const std::string remote = lostReply ? "127.0.0.1/" + std::to_string(proxy.Port()) + ":" + pair.remoteFile
                                       : pair.remote;
  ReplicatorRig rig(pair.local, remote, pair.LocalUserPw(), pair.RemoteUserPw());
  rig.repl->BatchLines = 60;
  rig.repl->SetKeepConnection(false);
  EventLog ev(*rig.repl);
  int localLines = 0;
  bool armed = true;
  rig.repl->OnRowReplicating = [&](TObject*) {
    ev.events.push_back("OnRowReplicating");
    if (!armed || !rig.repl->Log()->GetLocalMode()) return;
    ++localLines;
    // The first local line's next request to the remote side is the block
    // of its batch; the tenth is raised after that block wrote the batch.
    if (lostReply && localLines == 1) proxy.SwallowNextReply();
    if (!lostReply && localLines == 10) pair.server.Kill();
  };
  ASSERT_NO_THROW(rig.repl->Replicate());
  if (lostReply) {
    EXPECT_TRUE(proxy.Swallowed());
  }
  EXPECT_EQ(ev.Count("OnConnectionLost"), 1);
  EXPECT_EQ(ev.Count("OnAbort"), 1);
  EXPECT_FALSE(rig.repl->IsReplicating());
  // The remote lines carried to the local side went with the remote side's
  // transaction: they are not committed, and their log rows stay.
  EXPECT_TRUE(pair.ReadAs(pair.local, "select ID from CUSTOMER where ID in (10, 11)").empty());
  EXPECT_EQ(pair.Pending(pair.local), 35);

  if (!lostReply) pair.server.Start();
  ASSERT_EQ(pair.ReadAs(pair.remote, "select count(*) from CUSTOMER"), (Rows{{"2"}}));
  EXPECT_EQ(pair.Pending(pair.remote), 2);
  armed = false;
  ev.events.clear();
  ev.errors.clear();
  ReplicatorRig again(pair.local, pair.remote, pair.LocalUserPw(), pair.RemoteUserPw());
  again.repl->BatchLines = 60;
  again.repl->SetKeepConnection(false);
  EventLog ev2(*again.repl);
  again.repl->Replicate();
  EXPECT_TRUE(ev2.errors.empty()) << ev2.errors[0];
  EXPECT_EQ(ev2.Count("OnFinished"), 1);
  const char* customers = "select ID, NAME from CUSTOMER order by ID";
  const Rows local = pair.ReadAs(pair.local, customers);
  EXPECT_EQ(local.size(), 36u);
  EXPECT_EQ(pair.ReadAs(pair.remote, customers), local);
  EXPECT_EQ(pair.ReadAs(pair.remote, "select ID, NOTE from NOTES"), (Rows{{"1", "once"}}));
  EXPECT_EQ(pair.Pending(pair.local), 0);
  EXPECT_EQ(pair.Pending(pair.remote), 0);
}

INSTANTIATE_TEST_SUITE_P(Where, LostInBatchFb, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BlockReplyLost" : "ServerKilledDuringItsEvents";
                         });

// The link to the remote server goes silent in one phase of a run, as a dead
// link or a frozen server does: the proxy forwards nothing more and keeps
// both sockets open. The run ends by itself within its reply timeout, as on
// a lost connection; once the link is gone for good (its sockets close), the
// next run, straight to the server, carries every change once.
enum class StallPhase { Read, Apply, Prepare, Commit };
std::string PhaseName(StallPhase phase) {
  switch (phase) {
    case StallPhase::Read: return "Read";
    case StallPhase::Apply: return "Apply";
    case StallPhase::Prepare: return "Prepare";
    case StallPhase::Commit: return "Commit";
  }
  return "";
}
class StalledLinkFb : public ::testing::TestWithParam<StallPhase> {};

TEST_P(StalledLinkFb, TheRunEndsWithinItsReplyTimeoutAndTheNextRunConverges) {
  const StallPhase phase = GetParam();
  ServerPair pair(false, true);
  std::string why;
  if (!pair.Start(why)) GTEST_SKIP() << "private Firebird server not available: " << why;
  auto proxy = std::make_unique<LinkProxy>(pair.server.Port());
  const std::string viaProxy = "127.0.0.1/" + std::to_string(proxy->Port()) + ":" + pair.remoteFile;
  {
    ReplicatorRig rig(pair.local, viaProxy, pair.LocalUserPw(), pair.RemoteUserPw());
    auto* provider = new CommitHookProvider(&rig.owner);
    rig.repl->SetDBProvider(provider);
    rig.repl->SetKeepConnection(false);
    rig.repl->ReplyTimeout = 2;
    rig.repl->LockTimeout = 1;
    EventLog ev(*rig.repl);
    TNvDBParams* remote = rig.repl->RemoteDB();
    bool armed = true;
    auto stall = [&] {
      if (!armed) return;
      armed = false;
      proxy->Stall();
    };
    switch (phase) {
      case StallPhase::Read:
        // The first progress after the remote side is connected: its next
        // request starts the reading.
        rig.repl->OnProgress = [&](TObject*) {
          if (remote->Database->GetConnected()) stall();
        };
        break;
      case StallPhase::Apply:
        rig.repl->OnRowReplicating = [&](TObject*) {
          ev.events.push_back("OnRowReplicating");
          if (rig.repl->Log()->GetLocalMode()) stall();
        };
        break;
      case StallPhase::Prepare:
        provider->BeforePrepare = [&](TNVDatabase* db) {
          if (db == remote->Database) stall();
        };
        break;
      case StallPhase::Commit:
        provider->BeforeCommit = [&](TNVDatabase* db) {
          if (db == remote->Database) stall();
        };
        break;
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(rig.repl->Replicate());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(armed) << "the link was never stalled";
    // The timeout counts the lock timeout on top; the margin is for a loaded machine.
    EXPECT_LT(seconds, 2 + 1 + 5.0);
    EXPECT_GE(ev.Count("OnConnectionLost"), 1);
    EXPECT_FALSE(rig.repl->IsReplicating());
    EXPECT_EQ(rig.repl->CommitInDoubt(), phase == StallPhase::Prepare || phase == StallPhase::Commit);
  }
  // The link is gone: its sockets close, and the server ends what the dead
  // attachment held (a prepared transaction stays prepared).
  proxy.reset();
  ReplicatorRig again(pair.local, pair.remote, pair.LocalUserPw(), pair.RemoteUserPw());
  again.repl->SetKeepConnection(false);
  again.repl->LockTimeout = 1;
  EventLog ev2(*again.repl);
  for (int run = 0; run < 10 && (run == 0 || !ev2.errors.empty()); ++run) {
    // The server may take a moment to notice the closed sockets.
    if (run > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ev2.errors.clear();
    again.repl->Replicate();
  }
  EXPECT_TRUE(ev2.errors.empty()) << ev2.errors[0];
  pair.ExpectAllCarried();
}

INSTANTIATE_TEST_SUITE_P(Phase, StalledLinkFb,
                         ::testing::Values(StallPhase::Read, StallPhase::Apply, StallPhase::Prepare,
                                           StallPhase::Commit),
                         [](const ::testing::TestParamInfo<StallPhase>& info) { return PhaseName(info.param); });

}  // namespace
}  // namespace replidex::testing
