// Setup mistakes with the storage are refused with what to do, or the order
// stops mattering.
#include <gtest/gtest.h>

#include <replidex/NvConfStorage/NvConfStorage.h>
#include "support/UserConfigScratch.h"

using namespace replidex;
using replidex::testing::UserConfigScratch;

namespace {

// A component that records the settings it is given.
class Listener : public TNvComponent {
 public:
  Listener() : TNvComponent(nullptr) {}
  // The two query hooks stay empty, so LoadConfig is the one callback here that leaves a trace.
  void InitQueries() override {}
  void DestroyQueries() override {}
  // Counts the call and copies LocalDBName from the storage's current row, so a test can check how
  // often the component was loaded and from which configuration.
  void LoadConfig() override {
    ++loads;
    name = ConfigStorage()->FieldByName("LocalDBName")->AsString();
  }
  int loads = 0;
  std::string name;
};

// Builds a main.ini with the single configuration Office. Its TablesPath points into the scratch
// directory, but tables.ini itself must be written by the test that needs it.
std::string Ini(const UserConfigScratch& scratch) {
  return "[Office]\nLocalDBName=/data/office.fdb\nTablesPath=" + scratch.Path("tables.ini") + "\n";
}

// Runs op and returns the text of its exception. An empty string means nothing was thrown, so a
// search for the expected hint then fails.
std::string MessageOf(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SetupOrder, AStorageOpenedWithoutLoadedSaysToCallLoaded) {
  UserConfigScratch scratch;
  UserConfigScratch::Write(scratch.Path("main.ini"), Ini(scratch));
  TNvConfigStorage storage(nullptr);
  storage.SetUseRegistry(false);
  storage.SetPath(scratch.Path("main.ini"));
  const std::string message = MessageOf([&] { storage.Open(); });
  EXPECT_NE(message.find("call Loaded() after setting the properties"), std::string::npos) << message;
  EXPECT_FALSE(storage.Active());
  // The refused Open left the storage inactive, so the same object opens normally once Loaded()
  // has run.
  storage.Loaded();
  storage.Open();
  EXPECT_EQ(storage.GetConfigName(), "Office");
}

TEST(SetupOrder, AListBoundToAnOpenStorageWithoutLoadedSaysToCallLoadedAndStaysUnbound) {
  UserConfigScratch scratch;
  UserConfigScratch::Write(scratch.Path("main.ini"), Ini(scratch));
  UserConfigScratch::Write(scratch.Path("tables.ini"), "[CUSTOMERS]\nPRIORITY=1\n");
  TNvConfigStorage storage(nullptr);
  storage.SetUseRegistry(false);
  storage.SetPath(scratch.Path("main.ini"));
  storage.Loaded();
  storage.Open();
  TNvTables tables(nullptr);
  const std::string message = MessageOf([&] { tables.SetConfigStorage(&storage); });
  EXPECT_NE(message.find("call Loaded() after setting the properties"), std::string::npos) << message;
  // A refused binding must leave neither end linked: no storage in the list, no list in the
  // storage's details.
  EXPECT_EQ(tables.ConfigStorage(), nullptr);
  EXPECT_TRUE(storage.DetailDatasets().empty());
  tables.Loaded();
  tables.SetConfigStorage(&storage);
  // Binding a loaded list to an open storage opens the list without a call to Open. ASSERT stops
  // here because the next line reads a field.
  ASSERT_TRUE(tables.Active());
  EXPECT_EQ(tables.FieldByName("TABLE_NAME")->AsString(), "CUSTOMERS");
}

TEST(SetupOrder, AComponentBoundAfterTheStorageOpenedGetsItsSettings) {
  UserConfigScratch scratch;
  UserConfigScratch::Write(scratch.Path("main.ini"), Ini(scratch));
  TNvConfigStorage storage(nullptr);
  storage.SetUseRegistry(false);
  storage.SetPath(scratch.Path("main.ini"));
  storage.Loaded();
  Listener before, after, onEmpty;
  before.SetConfigStorage(&storage);
  storage.Open();
  after.SetConfigStorage(&storage);
  EXPECT_EQ(before.loads, 1);
  EXPECT_EQ(after.loads, 1) << "bound after the storage opened: loaded at once";
  EXPECT_EQ(after.name, "/data/office.fdb");
  // Both follow the next change of configuration, once each.
  storage.Append();
  storage.FieldByName("ConfigName")->SetAsString("Home");
  storage.Post();
  // The two counters are compared with each other, so the number of loads that Append and Post
  // cause is left open.
  EXPECT_EQ(before.loads, after.loads);
  // A storage without configurations has nothing to give.
  TNvConfigStorage empty(nullptr);
  empty.SetUseRegistry(false);
  // none.ini is never written, so this storage opens without a configuration.
  empty.SetPath(scratch.Path("none.ini"));
  empty.Loaded();
  empty.Open();
  onEmpty.SetConfigStorage(&empty);
  EXPECT_EQ(onEmpty.loads, 0);
}

}  // namespace
