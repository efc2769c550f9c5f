// A run that finds an empty log commits nothing; with the connections kept
// open, the next run must still see the changes made since.
#include <gtest/gtest.h>

#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

TEST(EmptyRunFb, AfterAnEmptyRunOnKeptConnectionsTheNextRunSeesNewChanges) {
  for (TNvCommitType policy : {ctCommit, ctRetaining}) {
    SCOPED_TRACE(policy);
    TwoDatabases dbs({CustomerTable()});
    ReplicatorRig rig(dbs.local, dbs.remote);
    rig.repl->SetKeepConnection(true);
    rig.repl->SetCommitOnFinished(policy);
    EventLog ev(*rig.repl);
    rig.repl->Replicate();
    ASSERT_EQ(ev.Count("OnEmptyLog"), 1);
    EXPECT_EQ(ev.Count("OnCommit"), 0) << "an empty run commits nothing";
    for (int round = 1; round <= 2; ++round) {
      const std::string id = std::to_string(round);
      Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (" + id + ", 'n" + id + "')", kApp);
      rig.repl->Replicate();
      EXPECT_EQ(Read(dbs.remote, "select count(*) from CUSTOMER"), (Rows{{id}})) << "round " << round;
      rig.repl->Replicate();  // empty again
    }
    EXPECT_TRUE(ev.errors.empty());
    EXPECT_TRUE(rig.repl->LocalDB()->Database->GetConnected()) << "the connections stayed open";
  }
}

}  // namespace
}  // namespace replidex::testing
