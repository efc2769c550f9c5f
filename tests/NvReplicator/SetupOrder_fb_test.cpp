// The order of setting up a replicator and its storage does not matter: a
// storage opened before the replicator has a provider, or before it is
// bound, gives it its settings, and the run that follows carries the work.
#include <gtest/gtest.h>

#include <replidex/NvConfStorage/NvConfStorage.h>
#include "support/ReplTestEnv.h"
#include "support/UserConfigScratch.h"

namespace replidex::testing {
namespace {

// Replicates one customer row from the local to the remote database twice, each time on fresh
// databases, and varies only the point at which the storage is opened. An ini file names both
// databases and both logins, and the test itself sets none of them on the replicator, so the file
// has to be read before the run can work. Provider, storage and replicator share one owner. The
// names are checked before Replicate, which tells a settings failure from a replication failure.
enum class Order { StorageOpenedBeforeTheProvider, ReplicatorBoundAfterTheStorageOpened };

TEST(SetupOrderFb, AStorageOpenedBeforeTheProviderOrTheBindingStillConfiguresTheReplicator) {
  for (Order order : {Order::StorageOpenedBeforeTheProvider, Order::ReplicatorBoundAfterTheStorageOpened}) {
    SCOPED_TRACE(order == Order::StorageOpenedBeforeTheProvider ? "provider last" : "binding last");
    TwoDatabases dbs({CustomerTable()});
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'Ada')", kApp);
    testing::UserConfigScratch scratch;
    const std::string ini = scratch.Path("main.ini");
    testing::UserConfigScratch::Write(ini, "[Office]\nLocalUserName=" + std::string(kLocalRepl) +
                                               "\nRemoteUserName=" + kRemoteRepl + "\nLocalDBName=" + dbs.local +
                                               "\nLocalSQLDialect=1\nRemoteDBName=" + dbs.remote +
                                               "\nRemoteSQLDialect=1\n");
    EnsureFirebirdRoot();
    TComponent owner(nullptr);
    auto* provider = new TNvFbProvider(&owner);
    auto* storage = new TNvConfigStorage(&owner);
    storage->SetUseRegistry(false);
    storage->SetPath(ini);
    storage->Loaded();
    auto* r = new TNvReplicator(&owner);
    if (order == Order::StorageOpenedBeforeTheProvider) {
      r->SetConfigStorage(storage);
      EXPECT_NO_THROW(storage->Open()) << "no provider yet: the settings are taken all the same";
      r->SetDBProvider(provider);
    } else {
      r->SetDBProvider(provider);
      storage->Open();
      r->SetConfigStorage(storage);
    }
    EXPECT_EQ(r->LocalDB()->DBName, dbs.local);
    EXPECT_EQ(r->RemoteDB()->DBName, dbs.remote);
    EXPECT_EQ(r->Users()->LocalUser.Name, kLocalRepl);
    EventLog ev(*r);
    r->Replicate();
    EXPECT_TRUE(ev.errors.empty()) << (ev.errors.empty() ? "" : ev.errors[0]);
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER"), (Rows{{"Ada"}}));
  }
}

}  // namespace
}  // namespace replidex::testing
