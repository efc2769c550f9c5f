// The replicator's stored settings, and the retry of a failed key rewrite.
#include <gtest/gtest.h>

#include <replidex/NvConfStorage/NvConfStorage.h>
#include "support/ReplTestEnv.h"
#include "support/UserConfigScratch.h"

namespace replidex::testing {
namespace {

TEST(SettingsFb, ConfigurationKeysAreLoadedAndSaved) {
  testing::UserConfigScratch scratch;
  const std::string ini = scratch.Path("main.ini");
  struct Case {
    const char* frequency;
    bool enabled;
  } cases[] = {{"45", true}, {"0", false}, {"-3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency);
    testing::UserConfigScratch::Write(
        ini, std::string("[Office]\nLocalUserName=LREPL\nLocalPassword=plain-one\nLocalSYSDBAName=SYSDBA\n"
                         "LocalSYSDBAPassword=plain-two\nRemoteUserName=RREPL\nRemotePassword=plain-three\n"
                         "LocalCharSet=WIN1252\nLocalDBName=/data/local.fdb\nLocalSQLDialect=3\n"
                         "RemoteCharSet=NONE\nRemoteDBName=host/3050:/data/remote.fdb\nRemoteSQLDialect=1\n"
                         "AutoReplicateFrequency=") +
                 c.frequency + "\n");
    ReplicatorRig rig("", "");
    TNvReplicator& r = *rig.repl;
    int disconnects = 0;
    r.OnDisconnect = [&](TObject*) { ++disconnects; };
    TNvConfigStorage storage(&rig.owner);
    storage.SetUseRegistry(false);
    storage.SetPath(ini);
    storage.Loaded();
    r.SetConfigStorage(&storage);
    storage.Open();
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(r.Users()->LocalUser.Name, "LREPL");
    EXPECT_EQ(r.Users()->LocalUser.Password, "plain-one");
    EXPECT_EQ(r.Users()->LocalSYSDBA.Name, "SYSDBA");
    EXPECT_EQ(r.Users()->LocalSYSDBA.Password, "plain-two");
    EXPECT_EQ(r.Users()->RemoteUser.Name, "RREPL");
    EXPECT_EQ(r.Users()->RemoteUser.Password, "plain-three");
    EXPECT_EQ(r.LocalDB()->CharSet, "WIN1252");
    EXPECT_EQ(r.LocalDB()->DBName, "/data/local.fdb");
    EXPECT_EQ(r.LocalDB()->SQLDialect, 3);
    EXPECT_EQ(r.RemoteDB()->CharSet, "NONE");
    EXPECT_EQ(r.RemoteDB()->DBName, "host/3050:/data/remote.fdb");
    EXPECT_EQ(r.RemoteDB()->SQLDialect, 1);
    EXPECT_EQ(r.AutoReplicate()->Frequency, std::stoi(c.frequency));
    EXPECT_EQ(r.AutoReplicate()->Enabled, c.enabled);

    // Saving writes the settings back, the passwords never in the clear.
    r.Users()->RemoteUser.Name = "OTHER";
    r.Users()->RemoteUser.Password = "new-secret";
    r.RemoteDB()->SQLDialect = 3;
    storage.Edit();
    storage.Post();
    const std::string text = testing::UserConfigScratch::Read(ini);
    EXPECT_NE(text.find("RemoteUserName=OTHER"), std::string::npos) << text;
    EXPECT_NE(text.find("RemoteSQLDialect=3"), std::string::npos) << text;
    EXPECT_EQ(text.find("new-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("plain-one"), std::string::npos) << text;
    r.SetConfigStorage(nullptr);
  }
}

// The rewrite of a locally keyed row fails (the new key is taken locally):
// the handler decides how often it is tried again.
TEST(SettingsFb, FailedKeyRewriteIsRetriedWhileTheHandlerAsks) {
  TwoDatabases dbs({CustomerTable()});
  for (const auto& db : {dbs.local, dbs.remote}) {
    Sql(db, "create generator GEN_CUSTOMER");
    Sql(db, "grant usage on generator GEN_CUSTOMER to PUBLIC");
  }
  // The next value of the remote generator is 1001, the key that the row inserted below already
  // holds locally. This is what makes the rewrite fail.
  Sql(dbs.remote, "set generator GEN_CUSTOMER to 1000");
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1001, 'taken')");
  // Without this the taken row would itself be carried to the remote table, which has to stay
  // empty.
  Sql(dbs.local, "delete from RPL$LOG");
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME, RPL$LOCAL) values (-1, 'Temp', 'Y')", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  EventLog ev(*rig.repl);
  int calls = 0;
  // Asks for a retry on calls 1 and 2 and gives up on call 3. Each try has to meet the same taken
  // key: a fresh 1002 would be free and end the retries early.
  rig.repl->OnGenReplError = [&](TObject*, const Exception&, bool& retry) { retry = ++calls < 3; };
  rig.repl->Replicate();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ev.Count("OnReplicationError"), 1);
  // After the last failure the row keeps its key -1 and its local mark, and its log row stays
  // pending. The three attempts count as one OnReplicationError.
  EXPECT_EQ(Read(dbs.local, "select ID, RPL$LOCAL from CUSTOMER order by ID"), (Rows{{"-1", "Y"}, {"1001", "N"}}));
  EXPECT_TRUE(Read(dbs.remote, "select ID from CUSTOMER").empty());
  EXPECT_EQ(PendingFor(dbs.local), 1);
}

}  // namespace
}  // namespace replidex::testing
