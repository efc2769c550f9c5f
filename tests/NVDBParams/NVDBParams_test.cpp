// Call-order contracts of the component frame, against a recording provider.
#include <replidex/NVDBParams/NVDBParams.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <replidex/Platform/DataProtection.h>
#include <replidex/Platform/Streaming.h>
#include "support/UserConfigScratch.h"

using namespace replidex;
using replidex::testing::UserConfigScratch;

namespace {

using Log = std::vector<std::string>;

// Pins down the order of calls between a replicator, its two sides and their provider by writing
// them into one log. The recording provider passes the same log to the databases and transactions
// it creates, so setters, connects, commits and destructors of different objects form one sequence
// that a test compares as a whole. Tests clear the log to look at a single step. Further tests
// drive the periodic timer with a manual clock and send passwords through the component settings
// and back.
class RecDatabase : public TNVDatabase {
 public:
  RecDatabase(TComponent* owner, Log& log) : TNVDatabase(owner), log_(log) {}
  ~RecDatabase() override { log_.push_back("~Database"); }
  void SetUserName(const std::string& v) override { log_.push_back("SetUserName(" + v + ")"); }
  void SetPassword(const std::string& v) override { log_.push_back("SetPassword(" + v + ")"); }
  void SetDBName(const std::string& v) override { log_.push_back("SetDBName(" + v + ")"); }
  void SetCharSet(const std::string& v) override { log_.push_back("SetCharSet(" + v + ")"); }
  void SetSQLDialect(int v) override { log_.push_back("SetSQLDialect(" + std::to_string(v) + ")"); }
  void SetRoleName(const std::string& v) override { log_.push_back("SetRoleName(" + v + ")"); }
  void SetConnected(bool v) override {
    log_.push_back(std::string("SetConnected(") + (v ? "true" : "false") + ")");
    // The call is logged before the throw, so a refused attempt still leaves its entry.
    if (v && fail_connect) throw Exception("connection refused");
  }
  bool fail_connect = false;

 private:
  Log& log_;
};

class RecTransaction : public TNVTransaction {
 public:
  RecTransaction(TComponent* owner, Log& log) : TNVTransaction(owner), log_(log) {}
  ~RecTransaction() override { log_.push_back("~Transaction"); }
  bool GetActive() override { return active; }
  void SetActive(bool v) override {
    log_.push_back(std::string("SetActive(") + (v ? "true" : "false") + ")");
    active = v;
  }
  // Public so that a test can make the transaction active without a log entry. The Do methods
  // below leave it as it is, so several operations can run in a row on one active transaction.
  bool active = false;

 protected:
  void DoCommit() override { log_.push_back("Commit"); }
  void DoCommitRetaining() override { log_.push_back("CommitRetaining"); }
  void DoRollback() override { log_.push_back("Rollback"); }
  void DoRollbackRetaining() override { log_.push_back("RollbackRetaining"); }

 private:
  Log& log_;
};

class RecProvider : public TNvProvider {
 public:
  RecProvider(TComponent* owner, Log& log) : TNvProvider(owner), log_(log) {}
  // The owner is passed on unchanged, so the new object belongs to the component that asked for it
  // and not to the provider.
  TNVDatabase* NewDatabase(TComponent* owner) override {
    log_.push_back("NewDatabase");
    return new RecDatabase(owner, log_);
  }
  TNVTransaction* NewTransaction(TComponent* owner) override {
    log_.push_back("NewTransaction");
    return new RecTransaction(owner, log_);
  }

 private:
  Log& log_;
};

class TestReplicator : public TNvCustomReplicator {
 public:
  explicit TestReplicator(TComponent* owner) : TNvCustomReplicator(owner) {}
  int inits = 0, destroys = 0;
  std::vector<TObject*> lost;
  // Counts the call and then runs the inherited method, so the normal behaviour stays in place
  // while the tests see how often it happens.
  void InitQueries() override {
    ++inits;
    TNvCustomReplicator::InitQueries();
  }
  void DestroyQueries() override {
    ++destroys;
    TNvCustomReplicator::DestroyQueries();
  }
  void ConnectionLost(TObject* sender) override { lost.push_back(sender); }
};

}  // namespace

TEST(NvComponent, ProviderAssignmentBuildsAndRebuildsQueries) {
  Log log;
  RecProvider p1(nullptr, log), p2(nullptr, log);
  // Declared after both providers and so destroyed before them; the provider in use is still alive
  // when the replicator lets go of it.
  TestReplicator r(nullptr);
  EXPECT_EQ(r.LocalDB()->Database, nullptr);
  r.SetDBProvider(&p1);
  EXPECT_EQ(r.inits, 1);
  EXPECT_EQ(r.destroys, 0);
  ASSERT_NE(r.LocalDB()->Database, nullptr);
  EXPECT_EQ(r.LocalDB()->Database->GetOwner(), &r) << "the replicator owns them as component";
  EXPECT_EQ(r.LocalDB()->Database->Transaction(), r.LocalDB()->Transaction);
  EXPECT_EQ(r.LocalDB()->Transaction->Database(), r.LocalDB()->Database);
  EXPECT_EQ(log, (Log{"NewDatabase", "NewTransaction", "NewDatabase", "NewTransaction"})) << "local side first";

  TNVDatabase* before = r.LocalDB()->Database;
  r.SetDBProvider(nullptr);
  EXPECT_EQ(r.DBProvider(), &p1);
  EXPECT_EQ(r.LocalDB()->Database, before) << "a null provider changes nothing";
  EXPECT_EQ(r.inits, 1);

  log.clear();
  r.SetDBProvider(&p1);  // the same provider again rebuilds
  EXPECT_EQ(r.destroys, 1);
  EXPECT_EQ(r.inits, 2);
  // Comparing the whole log shows that both old pairs are gone before the first new object is
  // requested, and that in each pair the transaction goes before the database.
  EXPECT_EQ(log, (Log{"~Transaction", "~Database", "~Transaction", "~Database", "NewDatabase", "NewTransaction",
                      "NewDatabase", "NewTransaction"}));
  r.SetDBProvider(&p2);
  EXPECT_EQ(r.destroys, 2);
  EXPECT_EQ(r.inits, 3);
  EXPECT_EQ(r.DBProvider(), &p2);
  // Two sides with a database and a transaction each make 4. The three builds of this test would
  // add up to 12 if the earlier ones were not freed.
  EXPECT_EQ(r.ComponentCount(), 4) << "no objects of the earlier builds are left";
}

TEST(NvComponent, ProviderSetWhileLoadingBuildsOnceInLoaded) {
  Log log;
  RecProvider p(nullptr, log);
  TestReplicator r(nullptr);
  r.BeginLoading();
  r.SetDBProvider(&p);
  // Outside loading, two assignments would mean a build and a rebuild. While loading they are only
  // remembered, so Loaded does one build and there is nothing to destroy.
  r.SetDBProvider(&p);
  EXPECT_EQ(r.inits, 0);
  r.Loaded();
  EXPECT_EQ(r.inits, 1);
  EXPECT_EQ(r.destroys, 0);
  EXPECT_NE(r.RemoteDB()->Database, nullptr);

  // Through the settings stream: the reference is resolved while loading.
  TComponent form(nullptr);
  auto* provider = new RecProvider(&form, log);
  // The settings text below refers to the provider by this name. Provider and replicator share
  // form as owner, which also frees them both.
  provider->SetName("Provider1");
  auto* streamed = new TestReplicator(&form);
  ReadComponentSettings(*streamed, "object Replicator1\n  DBProvider = Provider1\n  LocalDB.DBName = 'x.fdb'\nend\n");
  // One build shows that the reader puts the replicator through the same loading phase as the
  // explicit calls above.
  EXPECT_EQ(streamed->inits, 1);
  EXPECT_EQ(streamed->DBProvider(), provider);
  EXPECT_EQ(streamed->LocalDB()->DBName, "x.fdb");
}

TEST(NvComponent, DestroyedProviderLeavesNoDanglingReference) {
  Log log;
  TestReplicator r(nullptr);
  {
    // The provider dies at the end of this block while the replicator still refers to it. The
    // replicator must drop the reference and its four objects, and then accept a new provider as
    // if it were the first.
    RecProvider p(nullptr, log);
    r.SetDBProvider(&p);
  }
  EXPECT_EQ(r.DBProvider(), nullptr);
  EXPECT_EQ(r.LocalDB()->Database, nullptr);
  EXPECT_EQ(r.ComponentCount(), 0);
  RecProvider q(nullptr, log);
  r.SetDBProvider(&q);
  EXPECT_EQ(r.ComponentCount(), 4);
}

TEST(NvDBParams, ConnectPassesSettingsThenLoginThenConnects) {
  Log log;
  RecProvider p(nullptr, log);
  TestReplicator r(nullptr);
  r.SetDBProvider(&p);
  TNvDBParams* side = r.LocalDB();
  EXPECT_EQ(side->SQLDialect, 1);
  side->DBName = "/data/local.fdb";
  side->CharSet = "WIN1252";
  side->SQLDialect = 3;
  struct Case {
    std::string name, password;
  } cases[] = {{"REPL", "pw"}, {"", ""}};
  // The same side is connected twice with no Disconnect in between. Each Connect hands over all
  // the settings again, so values changed since the last one take effect.
  for (const Case& c : cases) {
    log.clear();
    TNvUser user;
    user.Name = c.name;
    user.Password = c.password;
    side->Connect(user);
    // The database needs its settings and login by the time SetConnected(true) arrives, so that
    // call comes last. As the complete log is compared, an added SetRoleName would fail the test
    // too.
    EXPECT_EQ(log, (Log{"SetDBName(/data/local.fdb)", "SetCharSet(WIN1252)", "SetSQLDialect(3)",
                        "SetUserName(" + c.name + ")", "SetPassword(" + c.password + ")", "SetConnected(true)"}))
        << "no role name; an empty user name still connects";
    EXPECT_EQ(side->UserName, c.name);
  }
  // A lost connection reaches the replicator with the database as sender.
  side->Database->SignalConnectLost();
  ASSERT_EQ(r.lost.size(), 1u);
  EXPECT_EQ(r.lost[0], side->Database);

  log.clear();
  side->Disconnect();
  // The transaction is ended before the connection closes. SetActive(false) is sent even though
  // the transaction was never active here.
  EXPECT_EQ(log, (Log{"SetActive(false)", "SetConnected(false)"}));
  EXPECT_EQ(side->UserName, "");
}

TEST(NvDBParams, ConnectFailurePropagatesAndNoProviderIsAClearError) {
  Log log;
  TestReplicator bare(nullptr);
  TNvUser user;
  // Without a provider the side has no database object, so Connect has to raise an error of its
  // own, while Disconnect and Commit simply return.
  EXPECT_THROW(bare.LocalDB()->Connect(user), Exception);
  bare.LocalDB()->Disconnect();  // harmless
  bare.LocalDB()->Commit();

  RecProvider p(nullptr, log);
  TestReplicator r(nullptr);
  r.SetDBProvider(&p);
  // The cast holds because RecProvider creates no other database type.
  static_cast<RecDatabase*>(r.RemoteDB()->Database)->fail_connect = true;
  try {
    r.RemoteDB()->Connect(user);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "connection refused");
  }
}

TEST(NvDBParams, TransactionOperationsOnlyOnAnActiveTransaction) {
  Log log;
  RecProvider p(nullptr, log);
  TestReplicator r(nullptr);
  r.SetDBProvider(&p);
  TNvDBParams* side = r.RemoteDB();
  auto* tr = static_cast<RecTransaction*>(side->Transaction);
  // Drops the entries from building the objects, so that an empty log means none of the four calls
  // got through.
  log.clear();
  side->Commit();
  side->CommitRetaining();
  side->Rollback();
  side->RollbackRetaining();
  EXPECT_TRUE(log.empty());
  // Sets the flag directly, since SetActive would add an entry of its own to the log.
  tr->active = true;
  side->Commit();
  side->CommitRetaining();
  side->Rollback();
  side->RollbackRetaining();
  EXPECT_EQ(log, (Log{"Commit", "CommitRetaining", "Rollback", "RollbackRetaining"}));
}

TEST(Periodicity, StartNeedsEnabledAndAHandler) {
  // Time moves only when the test advances this clock, and a due timer fires only in
  // ProcessPending, so the tick counts below are exact.
  TManualClock clock;
  TEventLoop loop(&clock);
  TCurrentEventLoop use(loop);
  TComponent owner(nullptr);
  TPeriodicity p(&owner);
  ASSERT_NE(p.Timer(), nullptr);
  EXPECT_EQ(p.Timer()->GetOwner(), &owner);
  EXPECT_EQ(p.Frequency, 30);
  EXPECT_FALSE(p.Enabled);
  int ticks = 0;

  p.OnTimer = [&](TObject*) { ++ticks; };
  p.Start();  // not enabled
  EXPECT_FALSE(p.Timer()->GetEnabled());
  EXPECT_EQ(p.Timer()->GetInterval(), 1000) << "the timer is left as it was";
  p.Enabled = true;
  p.OnTimer = nullptr;
  p.Start();  // no handler
  EXPECT_FALSE(p.Timer()->GetEnabled());

  p.OnTimer = [&](TObject*) { ++ticks; };
  p.Start();
  EXPECT_TRUE(p.Timer()->GetEnabled());
  // Frequency is in seconds and the timer interval in milliseconds: 30 becomes 30000.
  EXPECT_EQ(p.Timer()->GetInterval(), 30000);
  // One millisecond short of the interval must not fire. The next single millisecond completes
  // 30000 and gives exactly one tick.
  clock.Advance(29999);
  loop.ProcessPending();
  EXPECT_EQ(ticks, 0);
  clock.Advance(1);
  loop.ProcessPending();
  EXPECT_EQ(ticks, 1);

  p.Frequency = 45;  // takes effect at the next Start
  EXPECT_EQ(p.Timer()->GetInterval(), 30000);
  p.Stop();
  EXPECT_FALSE(p.Timer()->GetEnabled());
  // More than three intervals of 30000 pass here, so a timer that was still running would have
  // raised the count.
  clock.Advance(100000);
  loop.ProcessPending();
  EXPECT_EQ(ticks, 1);
  p.Start();
  EXPECT_EQ(p.Timer()->GetInterval(), 45000);
}

TEST(Periodicity, OwnerMayFreeTheTimerFirst) {
  auto owner = std::make_unique<TComponent>(nullptr);
  TPeriodicity p(owner.get());
  // The timer is a component of the owner and is freed with it, while p lives on. Timer() has to
  // turn null, and Start and Stop must then do nothing even though p is enabled and has a handler.
  owner.reset();
  EXPECT_EQ(p.Timer(), nullptr);
  p.Enabled = true;
  p.OnTimer = [](TObject*) {};
  p.Start();
  p.Stop();
}

TEST(NvUsers, PasswordsAreStreamedProtectedAndPlainOnesStillRead) {
  UserConfigScratch s;
  TestReplicator r(nullptr);
  r.SetName("Repl");
  r.LocalDB()->DBName = "local.fdb";
  r.RemoteDB()->SQLDialect = 3;

  // TNvUsers is not streamed by itself here. This component publishes it under the name Users,
  // which gives its values paths such as Users.LocalUser.Name in the text.
  class Holder : public TComponent {
   public:
    using TComponent::TComponent;
    TNvUsers Users;
    void DefineProperties(TFiler& f) override {
      TComponent::DefineProperties(f);
      f.ObjectProperty("Users", &Users);
    }
  } h(nullptr);
  h.SetName("H");
  h.Users.LocalUser.Name = "REPL";
  h.Users.LocalUser.Password = "local-secret";
  h.Users.LocalSYSDBA.Password = "masterkey";
  h.Users.RemoteUser.Password = "remote-secret";
  std::string text = WriteComponentSettings(h);
  for (const char* pw : {"local-secret", "masterkey", "remote-secret"})
    EXPECT_EQ(text.find(pw), std::string::npos) << text;
  // Only the opening quote and the marker after it are compared, as the marker is what tells a
  // protected value from a plain one on reading.
  EXPECT_NE(text.find("Users.LocalSYSDBA.Password = '" + std::string(kProtectedMarker)), std::string::npos);

  Holder back(nullptr);
  ReadComponentSettings(back, text);
  EXPECT_EQ(back.Users.LocalUser.Name, "REPL");
  EXPECT_EQ(back.Users.LocalUser.Password, "local-secret");
  EXPECT_EQ(back.Users.LocalSYSDBA.Password, "masterkey");
  EXPECT_EQ(back.Users.RemoteUser.Password, "remote-secret");

  Holder plain(nullptr);
  // This value has no marker, so it is taken literally. That keeps settings with a hand-written
  // password readable.
  ReadComponentSettings(plain, "object H\n  Users.RemoteUser.Password = 'typed in'\nend\n");
  EXPECT_EQ(plain.Users.RemoteUser.Password, "typed in");

  // The replicator's own settings are written with the side as prefix, so the same property of the
  // two sides stays apart.
  std::string rt = WriteComponentSettings(r);
  EXPECT_NE(rt.find("LocalDB.DBName = 'local.fdb'"), std::string::npos) << rt;
  EXPECT_NE(rt.find("RemoteDB.SQLDialect = 3"), std::string::npos);
}
