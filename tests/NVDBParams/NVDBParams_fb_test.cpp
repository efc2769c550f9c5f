// The replication sides against the real engine: connecting under a login,
// committing only active transactions, and a lost connection reaching the
// replicator.
#include <gtest/gtest.h>

#include <filesystem>

#include <replidex/NVDBParams/NVDBParams.h>
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// Exercises the two connection sides of a replicator against a real engine. A test hands the
// replicator a provider, which gives each side its database and transaction, then sets DBName
// before Connect and works through the side's own methods. Results are read back from the side's
// state or, for committed data, through a separate connection. The subclass turns ConnectionLost
// into a list of senders, so that a loss can be checked by the test.
class SideReplicator : public TNvCustomReplicator {
 public:
  using TNvCustomReplicator::TNvCustomReplicator;
  std::vector<TObject*> lost;
  void ConnectionLost(TObject* sender) override { lost.push_back(sender); }
};

class SidesTest : public FbTwoDatabasesTest {};

// Replaces the SQL of q and closes it after reading, so the caller can reuse the query; the
// transaction it runs in is left open.
int CountRows(TNvFbQuery* q) {
  q->SetSQL("select count(*) as N from T");
  q->Exec();
  int n = q->GetField("N")->GetAsInteger();
  q->Close();
  return n;
}

TEST_F(SidesTest, ConnectUnderALoginAndCommitOnlyWhenActive) {
  auto* setup = StartTransaction(LocalDb());
  ExecSQL(LocalDb(), setup, "create table T (ID integer)");
  setup->Commit();
  setup->StartTransaction();
  // The grant lets the REPL login insert into T further down. Table and grant are both committed
  // so that the side's own connection can see them.
  ExecSQL(LocalDb(), setup, "grant select, insert on T to REPL");
  setup->Commit();

  SideReplicator r(&Owner());
  r.SetDBProvider(Provider());
  TNvDBParams* side = r.LocalDB();
  side->DBName = LocalPath();
  side->CharSet = "NONE";
  TNvUser user;
  user.Name = "REPL";
  side->Connect(user);
  EXPECT_TRUE(side->Database->GetConnected());
  EXPECT_EQ(side->UserName, "REPL");
  EXPECT_EQ(side->Database->GetSQLDialect(), 1);

  side->Commit();  // not active: nothing happens, no error
  side->Transaction->StartTransaction();
  auto* q = static_cast<TNvFbQuery*>(Provider()->NewQuery(&Owner()));
  q->SetDatabase(side->Database);
  q->SetTransaction(side->Transaction);
  q->SetSQL("select USER as WHO from RDB$DATABASE");
  q->Exec();
  EXPECT_EQ(q->GetField("WHO")->GetAsString(), "REPL") << "the login of Connect";
  q->Close();
  q->SetSQL("insert into T (ID) values (1)");
  q->Exec();
  q->Close();
  // CommitRetaining leaves the transaction active, so the plain Commit after it still has
  // something to end.
  side->CommitRetaining();
  EXPECT_TRUE(side->Transaction->GetActive());
  side->Commit();
  EXPECT_FALSE(side->Transaction->GetActive());
  side->Rollback();  // not active any more: nothing

  // A second connection sees only committed rows, so a count of 1 proves the commit and not just
  // the writer's own view.
  TNvFbDatabase* check = Connect(LocalPath());
  auto* q2 = NewQuery(check, StartTransaction(check));
  EXPECT_EQ(CountRows(q2), 1) << "the commit reached the database";

  side->Disconnect();
  EXPECT_FALSE(side->Database->GetConnected());
  EXPECT_EQ(side->UserName, "");
}

TEST_F(SidesTest, AnEmptyUserNameStillAsksTheDatabaseToConnect) {
  SideReplicator r(&Owner());
  r.SetDBProvider(Provider());
  r.RemoteDB()->DBName = RemotePath();
  TNvUser nobody;
  r.RemoteDB()->Connect(nobody);  // the embedded engine takes the process's own login
  EXPECT_TRUE(r.RemoteDB()->Database->GetConnected());
  EXPECT_EQ(r.RemoteDB()->UserName, "");
  EXPECT_EQ(r.RemoteDB()->Database->GetUserName(), "");
  EXPECT_EQ(r.RemoteDB()->Database->GetDBName(), RemotePath()) << "the settings were handed over";
}

TEST_F(SidesTest, AFailedConnectionComesFromTheProviderUnchanged) {
  SideReplicator r(&Owner());
  r.SetDBProvider(Provider());
  r.LocalDB()->DBName = Dir() + "/no-such-database.fdb";
  TNvUser user;
  user.Name = "SYSDBA";
  // The expected type is the provider's own EFbError, so a side that replaced it with a plain
  // Exception would fail here.
  EXPECT_THROW(r.LocalDB()->Connect(user), EFbError);
  EXPECT_FALSE(r.LocalDB()->Database->GetConnected());
}

class SideLostTest : public FbServerTest {};

TEST_F(SideLostTest, ALostConnectionReachesTheReplicatorNotTheCaller) {
  if (IsSkipped()) return;
  std::string path = (std::filesystem::path(Dir()) / "served.fdb").string();
  Server().CreateDatabase(path, "RPLADMIN");
  SideReplicator r(&Owner());
  r.SetDBProvider(Provider());
  r.RemoteDB()->DBName = Server().RemoteName(path);
  TNvUser user;
  user.Name = "RPLREMOTE";
  user.Password = "remotepw";
  r.RemoteDB()->Connect(user);
  r.RemoteDB()->Transaction->StartTransaction();
  // The transaction is active at this point, so Commit really has to use the dead connection. On
  // an inactive one it would return early and the loss would go unnoticed.
  Server().Kill();
  EXPECT_NO_THROW(r.RemoteDB()->Commit());
  ASSERT_FALSE(r.lost.empty());
  EXPECT_EQ(r.lost[0], r.RemoteDB()->Database);
  EXPECT_EQ(r.RemoteDB()->UserName, "RPLREMOTE") << "kept until Disconnect";
  EXPECT_NO_THROW(r.RemoteDB()->Disconnect());
  EXPECT_EQ(r.RemoteDB()->UserName, "");
}

}  // namespace
}  // namespace replidex::testing
