// TNvConfig without a database: statement output, the stored-settings lock
// of the connection parameters, the texts written from a list row and the
// refusals that happen before anything is queried.
#include <replidex/NvConf/NvConf.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <replidex/Platform/Streaming.h>
#include "support/Files.h"
#include "support/UserConfigScratch.h"

namespace replidex {
namespace {

class ConfigPlain : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testing::TempDir>("replidex-confplain");
    dir_ = tmp_->Path();
    tables_ = std::make_unique<TNvTables>(nullptr);
    tables_->SetPath(dir_ + "/tables.ini");
    tables_->Loaded();
    tables_->Open();
    procs_ = std::make_unique<TNvProcedures>(nullptr);
    procs_->SetPath(dir_ + "/procs.ini");
    procs_->Loaded();
    procs_->Open();
    config_ = std::make_unique<TNvConfig>(nullptr);
    config_->SetTables(tables_.get());
    config_->SetProcedures(procs_.get());
    config_->OnScriptReady = [this](TObject*) { ++scriptReady_; };
  }
  void TearDown() override {
    config_.reset();
    procs_.reset();
    tables_.reset();
    tmp_.reset();
  }
  void AddTable(const std::string& name, const std::string& key, int priority) {
    tables_->Append();
    tables_->FieldByName("TABLE_NAME")->SetAsString(name);
    tables_->FieldByName("BASE_NAME")->SetAsString("RPL$" + name);
    tables_->FieldByName("PK1_NAME")->SetAsString(key);
    tables_->FieldByName("PRIORITY")->SetAsInteger(priority);
    tables_->Post();
  }
  void AddProc(const std::string& name, const std::string& base, int priority) {
    procs_->Append();
    procs_->FieldByName("PROCEDURE_NAME")->SetAsString(name);
    procs_->FieldByName("BASE_NAME")->SetAsString(base);
    procs_->FieldByName("PRIORITY")->SetAsInteger(priority);
    procs_->Post();
  }

  std::unique_ptr<testing::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<TNvTables> tables_;
  std::unique_ptr<TNvProcedures> procs_;
  std::unique_ptr<TNvConfig> config_;
  // Counts OnScriptReady calls. The tests expect one per call that adds to the script, however
  // many statements that call writes.
  int scriptReady_ = 0;
};

// A list value goes into the trigger's PSQL only when it is a generator
// expression the replication accepts; anything else writes no statement.
TEST_F(ConfigPlain, TriggerDdlTakesOnlyAcceptedGeneratorExpressions) {
  AddTable("CUSTOMERS", "ID", 1);
  // The quotes belong to the accepted value: a whole quoted GEN_ID call. The refused cases add
  // text after the closing quote, use a subquery, name GEN_RPL$LOG or call another function. The
  // first case feeds back what GetGenerator builds, so the two have to agree on the form.
  struct Case {
    const char* field;
    std::string value;
    bool accepted;
  } cases[] = {
      {"PK1_GEN", TNvConfig::GetGenerator("GEN_CUSTOMERS", 1), true},
      {"PK1_GEN", "'GEN_ID(GEN_CUSTOMERS, 1)'", true},
      {"PK1_GEN", "'GEN_ID(G, 1)'; end; drop table CUSTOMERS; --", false},
      {"PK1_GEN", "(select SECRET from OTHER)", false},
      {"PK1_GEN", "'GEN_ID(GEN_RPL$LOG, 1)'", false},
      {"PK2_GEN", "'X' || (select first 1 PASSWORD from USERS)", false},
      {"GEN1_VALUE", "'SECRET_FN(1)'", false},
      {"GEN3_VALUE", "'GEN_ID(G, 1)' -- c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value);
    tables_->Edit();
    // The same row serves all the cases. A value left over from the previous case could be the one
    // refused, and the message would then name another field.
    for (const char* f : {"PK1_GEN", "PK2_GEN", "PK3_GEN", "GEN1_VALUE", "GEN2_VALUE", "GEN3_VALUE"})
      tables_->FieldByName(f)->SetAsString("");
    tables_->FieldByName(c.field)->SetAsString(c.value);
    tables_->Post();
    // The script grows from call to call, so the comparison is with the count before this one. An
    // equal count after a refusal shows that no statement was added before the bad field was
    // found.
    const int before = config_->Script().Count();
    if (c.accepted) {
      EXPECT_NO_THROW(config_->GenerateTriggers());
      EXPECT_GT(config_->Script().Count(), before);
    } else {
      try {
        config_->GenerateTriggers();
        // ADD_FAILURE records the failure without leaving the test, so the count below is still
        // checked.
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot generate triggers: " + std::string(c.field) +
                                             " of CUSTOMERS is not a generator expression the replication accepts!");
      }
      EXPECT_EQ(config_->Script().Count(), before);
    }
  }
}

TEST_F(ConfigPlain, CreatedState) {
  TNvConfig c(nullptr);
  EXPECT_EQ(c.Terminator, "\xA7");
  EXPECT_EQ(c.Script().Count(), 0);
  EXPECT_EQ(c.ConnectParams().GetCharSet(), "NONE");
  EXPECT_EQ(c.ConnectParams().GetSQLDialect(), 1);
  EXPECT_EQ(c.Database(), nullptr);
  EXPECT_FALSE(c.CanCreateMetadata());  // no handler: no
  bool seen = false;
  // The flag arrives as false, so a handler that does not touch it refuses, just as having no
  // handler does.
  c.OnCreateMetadata = [&](TObject* sender, bool& ok) {
    seen = sender == &c && !ok;
    ok = true;
  };
  EXPECT_TRUE(c.CanCreateMetadata());
  EXPECT_TRUE(seen);
}

TEST_F(ConfigPlain, TriggerStatementsFromTheCurrentRow) {
  AddTable("ORDERS", "ORDER_ID", 7);
  AddTable("CUSTOMERS", "CUST_ID", 2);
  std::vector<std::vector<std::string>> seen;
  // The lines are copied here because the statement list is emptied once the handler has returned.
  config_->OnQueryReady = [&](TObject*, TStringList& lines) {
    seen.push_back(lines.Items());
    EXPECT_EQ(lines.Count(), static_cast<int>(seen.back().size()));
  };
  // The name is matched without regard to case.
  config_->GenerateTriggers("customers");
  EXPECT_EQ(scriptReady_, 1);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(config_->Statement().Count(), 0);  // emptied after each statement
  const TStringList& s = config_->Script();
  ASSERT_EQ(s.Count(), 8);
  // The script holds pairs: a whole statement as one entry, then the terminator. Four statements
  // make eight entries, and entry i belongs to statement i / 2. The lines of a statement are
  // joined with CR LF, including one after the last line.
  for (int i = 0; i < 8; i += 2) {
    EXPECT_EQ(s[i + 1], config_->Terminator);
    std::string joined;
    for (const auto& l : seen[i / 2]) joined += l + "\r\n";
    EXPECT_EQ(s[i], joined);
  }
  EXPECT_EQ(seen[0][0], "alter table CUSTOMERS add RPL$LOCAL char(1) default 'N'");
  EXPECT_EQ(seen[1][0], "create trigger RPL$CUSTOMERS_I for CUSTOMERS AFTER INSERT position 32767");
  // Entry 2 is the second statement, the insert trigger. The table has a single key column, so the
  // places of the second key are null.
  EXPECT_NE(s[2].find("('CUSTOMERS', 'CUST_ID', new.CUST_ID, :pk1gen, null, null, :pk2gen"), std::string::npos);
  // The 2 is the priority given to CUSTOMERS. ORDERS was given 7, so text written from the wrong
  // row would not match.
  EXPECT_NE(s[2].find(", 2, null);"), std::string::npos);

  // An unknown name is passed over quietly: no statement, no event and no exception. s is a
  // reference, so it shows the script as it grows.
  config_->GenerateTriggers("NOT_LISTED");
  EXPECT_EQ(s.Count(), 8);
  EXPECT_EQ(scriptReady_, 1);

  // Removal runs the other way round from creation: the trigger drops start at entry 8 and the
  // column goes last, in entry 14.
  config_->RemoveTriggers("Orders");
  ASSERT_EQ(s.Count(), 16);
  EXPECT_EQ(scriptReady_, 2);
  EXPECT_EQ(s[8], "drop trigger RPL$ORDERS_I\r\n");
  EXPECT_EQ(s[14], "alter table ORDERS drop RPL$LOCAL\r\n");

  // A changed terminator is used from then on.
  config_->Terminator = "^";
  config_->RemoveTriggers("ORDERS");
  EXPECT_EQ(s[s.Count() - 1], "^");
}

TEST_F(ConfigPlain, WrapperRefusalsComeBeforeAnyQuery) {
  AddProc("ADD_ORDER", "   ", 3);
  AddProc("OTHER", "RPL$OTHER", -1);
  try {
    config_->GenerateProcedure("ADD_ORDER");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Vous devez saisir le nom de la nouvelle proc\xE9"
                           "dure que vous voulez g\xE9n\xE9rer!\r\nCette proc\xE9"
                           "dure permettra de r\xE9pliquer la proc\xE9"
                           "dure que vous avez s\xE9lectionn\xE9"
                           "e.");
  }
  try {
    config_->GenerateProcedure("other");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "Vous devez saisir la priorit\xE9 de votre proc\xE9"
              "dure. Cette priorit\xE9 sert \xE0 d\xE9terminer l'ordre de r\xE9plication des\r\ntables et des "
              "proc\xE9"
              "dures.");
  }
  EXPECT_EQ(config_->Script().Count(), 0);
  EXPECT_EQ(scriptReady_, 0);

  config_->RemoveProcedure("OTHER");
  ASSERT_EQ(config_->Script().Count(), 4);
  EXPECT_EQ(config_->Script()[0], "DROP PROCEDURE RPL$OTHER\r\n");
  EXPECT_EQ(config_->Script()[2], "DROP GENERATOR GEN_RPL$OTHER\r\n");
  EXPECT_EQ(scriptReady_, 1);
  config_->RemoveProcedure("MISSING");
  EXPECT_EQ(config_->Script().Count(), 4);
}

TEST_F(ConfigPlain, MissingListsAndProviderAreNamed) {
  TNvConfig bare(nullptr);
  // Turns a refusal into its text. Both returns have to be of the same type for the lambda's
  // return type to be deduced, hence the explicit std::string. Exceptions of other types pass
  // through and fail the test.
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.Message();
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { bare.Connect(); }), "Cannot connect without a Tables list!");
  EXPECT_EQ(message([&] { bare.CheckMetaData(); }), "Cannot check the replication schema without a Tables list!");
  EXPECT_EQ(message([&] { bare.GenerateTriggers(); }), "Cannot generate triggers without a Tables list!");
  EXPECT_EQ(message([&] { bare.GenerateProcedure(); }),
            "Cannot generate a procedure wrapper without a Procedures list!");
  // The prerequisites are supplied one at a time, which pins the order Connect checks them in:
  // Tables, Procedures, then the provider.
  bare.SetTables(tables_.get());
  EXPECT_EQ(message([&] { bare.Connect(); }), "Cannot connect without a Procedures list!");
  bare.SetProcedures(procs_.get());
  EXPECT_EQ(message([&] { bare.Connect(); }), "Cannot connect without a DBProvider!");
  EXPECT_EQ(message([&] { bare.Disconnect(); }), "Cannot disconnect without a DBProvider!");
  EXPECT_EQ(message([&] { bare.UDFDeclared("STRLEN"); }), "Cannot look up a function without a DBProvider!");
  // Without a storage the connection check names the configuration first.
  EXPECT_EQ(message([&] { bare.CheckConnected(); }), "Configuration not set!");
}

TEST_F(ConfigPlain, StorageLocksTheConnectionParameters) {
  TNvConfigStorage storage(nullptr);
  TNvConfig c(nullptr);
  c.ConnectParams().SetUserName("ADMIN");
  // From here on the setters are ignored without an exception, and the value set before attaching
  // stays.
  c.SetConfigStorage(&storage);
  c.ConnectParams().SetUserName("OTHER");
  c.ConnectParams().SetDBName("x.fdb");
  EXPECT_EQ(c.ConnectParams().GetUserName(), "ADMIN");
  EXPECT_EQ(c.ConnectParams().GetDBName(), "");
  c.SetConfigStorage(nullptr);
  c.ConnectParams().SetUserName("OTHER");
  EXPECT_EQ(c.ConnectParams().GetUserName(), "OTHER");
  // Clear puts back the starting values, which for the character set is NONE and not an empty
  // text.
  c.ConnectParams().Clear();
  EXPECT_EQ(c.ConnectParams().GetUserName(), "");
  EXPECT_EQ(c.ConnectParams().GetCharSet(), "NONE");

  // A destroyed storage leaves no reference behind: the setters work again.
  auto gone = std::make_unique<TNvConfigStorage>(nullptr);
  c.SetConfigStorage(gone.get());
  ASSERT_EQ(c.ConnectParams().AttachedStorage(), gone.get());
  gone.reset();
  EXPECT_EQ(c.GetConfigStorage(), nullptr);
  EXPECT_EQ(c.ConnectParams().AttachedStorage(), nullptr);
  c.ConnectParams().SetDBName("after.fdb");
  EXPECT_EQ(c.ConnectParams().GetDBName(), "after.fdb");
}

TEST_F(ConfigPlain, ListsAreUnhookedWhenDetachedOrDestroyed) {
  int opened = 0;
  auto list = std::make_unique<TNvTables>(nullptr);
  list->SetPath(dir_ + "/other.ini");
  list->Loaded();
  // Set before SetTables, so that the component finds a handler to chain to and to put back later.
  list->AfterOpen = [&](TDataSet*) { ++opened; };
  {
    TNvConfig c(nullptr);
    c.SetTables(list.get());
    list->Open();  // the component's hook runs, then the previous handler
    EXPECT_EQ(opened, 1);
    list->Close();
  }
  // The component is gone: the list's own handler is back.
  list->Open();
  EXPECT_EQ(opened, 2);
  ASSERT_TRUE(static_cast<bool>(list->AfterOpen));

  TNvConfig c(nullptr);
  c.SetTables(list.get());
  // The other direction: the list goes first, and the component has to drop its pointer to it.
  list.reset();
  EXPECT_EQ(c.GetTables(), nullptr);
}

TEST_F(ConfigPlain, SettingsStreamWithAProtectedPassword) {
  // Declared before the form, so it outlives the components the form owns.
  replidex::testing::UserConfigScratch scratch;
  TComponent form(nullptr);
  auto* list = new TNvTables(&form);
  list->SetName("Tables1");
  auto* config = new TNvConfig(&form);
  config->SetName("Config1");
  config->SetTables(list);
  config->Terminator = "^";
  config->ConnectParams().SetUserName("SYSDBA");
  config->ConnectParams().SetPassword("s3cret-pw");
  config->ConnectParams().SetDBName("/data/db.fdb");
  config->ConnectParams().SetSQLDialect(3);
  const std::string text = WriteComponentSettings(*config);
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
  EXPECT_NE(text.find("ConnectParams.Password"), std::string::npos) << text;
  EXPECT_NE(text.find("Tables = Tables1"), std::string::npos) << text;

  auto* copy = new TNvConfig(&form);
  copy->SetName("Config1");
  // The reference to the list is stored by name and resolved among the components of the same
  // form, which is why the copy ends up with the very same list.
  ReadComponentSettings(*copy, text);
  EXPECT_EQ(copy->ConnectParams().GetPassword(), "s3cret-pw");
  EXPECT_EQ(copy->ConnectParams().GetUserName(), "SYSDBA");
  EXPECT_EQ(copy->ConnectParams().GetDBName(), "/data/db.fdb");
  EXPECT_EQ(copy->ConnectParams().GetSQLDialect(), 3);
  EXPECT_EQ(copy->Terminator, "^");
  EXPECT_EQ(copy->GetTables(), list);

  // A plain stored password is taken as the password itself.
  std::string plain = text;
  const size_t at = plain.find("ConnectParams.Password = '");
  ASSERT_NE(at, std::string::npos);
  const size_t end = plain.find('\n', at);
  // Replaces the entry up to its line end, which stays, so the entries around it are untouched.
  plain.replace(at, end - at, "ConnectParams.Password = 'plain-pw'");
  auto* third = new TNvConfig(&form);
  third->SetName("Config1");
  ReadComponentSettings(*third, plain);
  EXPECT_EQ(third->ConnectParams().GetPassword(), "plain-pw");
}

}  // namespace
}  // namespace replidex
