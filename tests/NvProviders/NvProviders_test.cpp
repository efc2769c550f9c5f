// The abstract provider layer with a scripted fake provider: the connection-
// loss guard, the macro scanner and substitution, and the query state rules.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <replidex/NvProviders/NvProviders.h>

namespace replidex {
namespace {

using Calls = std::vector<std::string>;

// A type of its own, so that the tests can tell the provider's exception from one raised by the
// layer itself.
class FakeError : public Exception {
 public:
  using Exception::Exception;
};

// A database whose connection state is scripted. The fakes write to one shared log, held by
// reference, so the order of calls across database, transaction and query can be compared as a
// single list.
class FakeDatabase : public TNVDatabase {
 public:
  FakeDatabase(TComponent* owner, Calls& calls) : TNVDatabase(owner), calls_(calls) {
    OnConnectLost = [this](TObject* sender) {
      EXPECT_EQ(sender, this);
      calls_.push_back("Lost");
    };
  }
  // Answers of GetConnected, in order; the last one repeats.
  std::deque<bool> connected{true};
  TNVTransaction* seenPrevious = nullptr;

  // Takes the next scripted answer but leaves the last one in place. With {true, false} the first
  // call gives true and later ones false. The queue must not be empty, because front() needs an
  // element.
  bool GetConnected() override {
    bool v = connected.front();
    if (connected.size() > 1) connected.pop_front();
    calls_.push_back(v ? "Connected" : "NotConnected");
    return v;
  }

 protected:
  // Reads the stored reference from inside the hook, which shows whether the base class has
  // already replaced it.
  void DoSetTransaction(TNVTransaction*) override { seenPrevious = Transaction(); }

 private:
  Calls& calls_;
};

class FakeTransaction : public TNVTransaction {
 public:
  FakeTransaction(TComponent* owner, Calls& calls) : TNVTransaction(owner), calls_(calls) {}
  bool fail = false;
  TNVDatabase* seenPrevious = nullptr;

 protected:
  // Logs before throwing, so that a refused attempt also appears in the log.
  void Do(const char* name) {
    calls_.push_back(name);
    if (fail) throw FakeError(std::string(name) + " refused");
  }
  void DoSetDatabase(TNVDatabase*) override { seenPrevious = Database(); }
  void DoCommit() override { Do("DoCommit"); }
  void DoCommitRetaining() override { Do("DoCommitRetaining"); }
  void DoRollback() override { Do("DoRollback"); }
  void DoRollbackRetaining() override { Do("DoRollbackRetaining"); }
  void DoStartTransaction() override { Do("DoStartTransaction"); }

 private:
  Calls& calls_;
};

// A field that gives back what was put in. Its value starts out unassigned, which differs from a
// null and from an empty string.
class ValueField : public TNVField {
 public:
  explicit ValueField(std::string name) : TNVField(std::move(name)) {}
  Variant value;
  Variant GetValue() override { return value; }
  void SetValue(const Variant& v) override { value = v; }
};

class FakeQuery : public TNvQuery {
 public:
  FakeQuery(TComponent* owner, Calls& calls) : TNvQuery(owner), calls_(calls) {}
  std::vector<std::string> paramNames;  // what InitParams reports
  std::vector<std::string> fieldNames;  // what InitFields reports
  std::string received;                 // the last text given to DoSetSQL
  bool failExec = false;

 protected:
  void DoSetSQL(const std::string& text) override {
    calls_.push_back("DoSetSQL");
    received = text;
  }
  // The prefix shows whether a text returned by GetSQL came from the provider or from the query's
  // own copy.
  std::string DoGetSQL() override { return "provider:" + received; }
  void InitParams() override {
    calls_.push_back("InitParams");
    ParamList().clear();
    for (const auto& n : paramNames) ParamList().push_back(std::make_unique<ValueField>(n));
  }
  void InitFields() override {
    calls_.push_back("InitFields");
    FieldList().clear();
    for (const auto& n : fieldNames) FieldList().push_back(std::make_unique<ValueField>(n));
  }
  void DoExec() override {
    calls_.push_back("DoExec");
    if (failExec) throw FakeError("exec refused");
  }
  // Records whether the query still counts as prepared at the moment of the hook, which makes the
  // order inside Close visible.
  void DoClose() override { calls_.push_back(Prepared() ? "DoClose(prepared)" : "DoClose"); }
  // Records how many parameters exist when the hook runs, which shows whether they are freed
  // before or after it.
  void DoUnPrepare() override { calls_.push_back("DoUnPrepare(" + std::to_string(GetParamCount()) + ")"); }
  void DoSetDatabase(TNVDatabase*) override { calls_.push_back("DoSetDatabase"); }
  void DoSetTransaction(TNVTransaction*) override { calls_.push_back("DoSetTransaction"); }

 private:
  Calls& calls_;
};

class ProviderLayerTest : public ::testing::Test {
 protected:
  // Links database and transaction in both directions and gives the query both. The setters write
  // to the log through their hooks, so it is cleared last and each test starts with an empty one.
  ProviderLayerTest() : owner(nullptr) {
    db = new FakeDatabase(&owner, calls);
    tr = new FakeTransaction(&owner, calls);
    q = new FakeQuery(&owner, calls);
    tr->SetDatabase(db);
    db->SetTransaction(tr);
    q->SetDatabase(db);
    q->SetTransaction(tr);
    calls.clear();
  }
  // Declared before the owner and so destroyed after it. The fakes belong to the owner and hold a
  // reference to this log.
  Calls calls;
  TComponent owner;
  FakeDatabase* db;
  FakeTransaction* tr;
  FakeQuery* q;
};

// ---- the connection-loss guard ----

TEST_F(ProviderLayerTest, GuardOrderOfCallsForEveryTransactionWrapper) {
  // The guard asks for the connection first and signals a loss, but makes the attempt anyway. Only
  // if that throws does it ask again: on a live connection the exception goes on to the caller, on
  // a lost one it is replaced by the signal. With {true, false} and a failure the log is
  // Connected, DoX, NotConnected, Lost, and nothing is raised.
  struct Case {
    std::deque<bool> connected;  // GetConnected before and after the attempt
    bool fails;
    Calls expected;
    bool raises;
  } cases[] = {
      {{true}, false, {"Connected", "DoX"}, false},
      {{false}, false, {"NotConnected", "Lost", "DoX"}, false},
      {{true, true}, true, {"Connected", "DoX", "Connected"}, true},
      {{true, false}, true, {"Connected", "DoX", "NotConnected", "Lost"}, false},
      {{false, false}, true, {"NotConnected", "Lost", "DoX", "NotConnected", "Lost"}, false},
  };
  TNVTransaction* t = tr;
  struct Wrapper {
    const char* name;
    std::function<void()> run;
  } wrappers[] = {{"DoStartTransaction", [t] { t->StartTransaction(); }},
                  {"DoCommit", [t] { t->Commit(); }},
                  {"DoCommitRetaining", [t] { t->CommitRetaining(); }},
                  {"DoRollback", [t] { t->Rollback(); }},
                  {"DoRollbackRetaining", [t] { t->RollbackRetaining(); }}};
  for (const auto& w : wrappers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " case " + std::to_string(&c - cases));
      calls.clear();
      // Set anew for each case, since the calls use up the queue.
      db->connected = c.connected;
      tr->fail = c.fails;
      Calls expected = c.expected;
      // DoX stands for whichever hook the wrapper under test calls, so one table serves the five
      // wrappers.
      for (auto& e : expected)
        if (e == "DoX") e = w.name;
      std::string raised;
      try {
        w.run();
      } catch (const FakeError& e) {
        raised = e.what();  // the provider's own exception, unchanged
      }
      EXPECT_EQ(raised, c.raises ? std::string(w.name) + " refused" : std::string());
      EXPECT_EQ(calls, expected);
    }
  }
}

TEST_F(ProviderLayerTest, SignalWithoutHandlerDoesNothingAndNoDatabaseMeansNoGuard) {
  db->OnConnectLost = nullptr;
  db->connected = {false};
  EXPECT_NO_THROW(db->SignalConnectLost());
  EXPECT_NO_THROW(tr->Commit());
  // One NotConnected only: the direct signal doesn't ask for the state, and the commit succeeds,
  // so there is no second check. Without a handler the loss leaves no other trace.
  EXPECT_EQ(calls, (Calls{"NotConnected", "DoCommit"}));

  // With no database there is no connection to ask about, so the failure reaches the caller
  // directly.
  FakeTransaction loose(nullptr, calls);
  loose.fail = true;
  EXPECT_THROW(loose.Commit(), FakeError);
}

TEST_F(ProviderLayerTest, ExecRunsPrepareExecAndInitFieldsInsideTheGuard) {
  q->SetSQL("select * from T");
  q->fieldNames = {"A"};
  q->Exec();
  // The query wasn't prepared, so Exec does that first, and the connection check comes before even
  // the text is handed over.
  EXPECT_EQ(calls, (Calls{"Connected", "DoSetSQL", "InitParams", "DoExec", "InitFields"}));
  EXPECT_TRUE(q->Prepared());
  EXPECT_EQ(q->GetFieldCount(), 1);

  // A failure on a live connection propagates unchanged.
  calls.clear();
  q->failExec = true;
  EXPECT_THROW(q->Exec(), FakeError);
  // Still prepared from the first run, so the text and the parameters aren't set up again. The
  // second Connected is the check made after the failure.
  EXPECT_EQ(calls, (Calls{"Connected", "DoExec", "Connected"}));

  // On a connection that is gone it becomes a signal; no new fields.
  calls.clear();
  q->fieldNames = {"A", "B"};
  db->connected = {true, false};
  EXPECT_NO_THROW(q->Exec());
  EXPECT_EQ(calls, (Calls{"Connected", "DoExec", "NotConnected", "Lost"}));
  // InitFields is skipped after the failure, so the one field of the earlier run remains and the
  // new names aren't taken up.
  EXPECT_EQ(q->GetFieldCount(), 1);
}

TEST_F(ProviderLayerTest, SettersCallTheHookBeforeStoringTheReference) {
  FakeDatabase* db2 = new FakeDatabase(&owner, calls);
  FakeTransaction* tr2 = new FakeTransaction(&owner, calls);
  tr->SetDatabase(db2);
  EXPECT_EQ(tr->seenPrevious, db);
  EXPECT_EQ(tr->Database(), db2);
  db->SetTransaction(tr2);
  EXPECT_EQ(db->seenPrevious, tr);
  EXPECT_EQ(db->Transaction(), tr2);

  q->paramNames = {"P"};
  q->SetSQL("select :P");
  // Asking for a parameter prepares the query, which gives the setter below something to undo.
  q->GetParam("P");
  calls.clear();
  q->SetDatabase(db2);
  // The hook for the new database runs first, then the query is unprepared. The one parameter
  // still exists during DoUnPrepare and is freed afterwards.
  EXPECT_EQ(calls, (Calls{"DoSetDatabase", "DoUnPrepare(1)"}));
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->GetParamCount(), 0);
  EXPECT_EQ(q->Database(), db2);
  calls.clear();
  q->SetTransaction(tr2);
  // DoUnPrepare is called even though the query is no longer prepared, now with no parameters
  // left.
  EXPECT_EQ(calls, (Calls{"DoSetTransaction", "DoUnPrepare(0)"}));
  EXPECT_EQ(q->Transaction(), tr2);

  // References to destroyed objects are dropped.
  delete db2;
  EXPECT_EQ(q->Database(), nullptr);
  EXPECT_EQ(tr->Database(), nullptr);
  delete tr2;
  EXPECT_EQ(q->Transaction(), nullptr);
  EXPECT_EQ(db->Transaction(), nullptr);
}

// ---- macros ----

std::vector<std::string> MacroNames(TNvQuery& q) {
  // Lists one entry per reference in the order of the text, so a name used twice appears twice.
  std::vector<std::string> names;
  for (int i = 0; i < q.GetMacroCount(); ++i) names.push_back(q.GetMacroByIndex(i)->Name);
  return names;
}

TEST_F(ProviderLayerTest, MacroScannerFindsReferencesAsItsStateTableSays) {
  // A name consists of ASCII letters, digits and underscores and may begin with a digit. A %
  // directly after such a character starts nothing, but it clears the way for the next one: in
  // "abc%%def" only the second % opens a name. A % with no name behind it is ignored. Quotes give
  // no protection, and the byte 0xE9 counts as a separator.
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"select * from %Nv_table_name_macro where x = 1", {"Nv_table_name_macro"}},
      {"abc%def", {}},
      {"abc%%def", {"def"}},
      {"where %pk1_value_macro and %pk2_value_macro", {"pk1_value_macro", "pk2_value_macro"}},
      {"'%table_name'", {"table_name"}},
      {"%a%b", {"a"}},  // the % that ends a name goes back to ready, then b is blocked
      {"%a %a", {"a", "a"}},
      {"%A1_x,%9", {"A1_x", "9"}},
      {"50% off % and %", {}},
      {"x\xE9%name\xE9", {"name"}},
      {"%", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    q->SetSQL(c.text);
    EXPECT_EQ(MacroNames(*q), c.names) << c.text;
  }
}

TEST_F(ProviderLayerTest, PrepareSubstitutesInOnePass) {
  // Values are inserted as they are and not scanned again, so a %ID that arrives inside the value
  // of IDX stays in the text. A macro without a value becomes empty, and a % that opens no name is
  // kept: "abc%%def" with D gives "abc%D". The name is matched in full, so %ID leaves %IDX alone.
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, const char*>> values;
    const char* final;
  } cases[] = {
      {"select * from %Nv_table_name_macro where x = 1", {{"Nv_table_name_macro", "T"}}, "select * from T where x = 1"},
      {"where %pk1_value_macro and %pk2_value_macro", {{"pk1_value_macro", "a = 1"}}, "where a = 1 and "},
      {"where ID = %ID and IDX = %IDX", {{"ID", "'A%IDX'"}, {"IDX", "2"}}, "where ID = 'A%IDX' and IDX = 2"},
      {"where IDX = %IDX and ID = %ID", {{"IDX", "%ID"}, {"ID", "1"}}, "where IDX = %ID and ID = 1"},
      {"%a %a", {{"a", "x"}}, "x x"},
      {"abc%%def", {{"def", "D"}}, "abc%D"},
      {"50% off %", {}, "50% off %"},
      {"'%table_name'", {{"table_name", "O''Hara"}}, "'O''Hara'"},
  };
  for (const auto& c : cases) {
    q->SetSQL(c.text);
    // One call per name is enough for repeated references: setting "a" once fills both places in
    // "%a %a".
    for (const auto& [name, value] : c.values) q->GetMacro(name)->SetValue(value);
    q->Prepare();
    EXPECT_EQ(q->received, c.final) << c.text;
    // Needed before the next case, because a prepared query refuses a new text.
    q->UnPrepare();
  }
}

TEST_F(ProviderLayerTest, ApplyToSQLIsPlainReplacement) {
  q->SetSQL("%ID");
  TNvMacro* m = q->GetMacro("ID");
  m->SetValue("v");
  std::string text = "%ID %IDX";
  m->ApplyToSQL(text);
  // Unlike the substitution in Prepare, this replaces the characters "%ID" wherever they occur, so
  // the start of %IDX is hit too and its X is left behind. It changes the string passed in.
  EXPECT_EQ(text, "v vX");
}

// ---- state rules and messages ----

TEST_F(ProviderLayerTest, PreparedStateFreezesTextAndMacros) {
  q->paramNames = {"pk1_value"};
  q->SetSQL("select * from %tbl where k = :pk1_value");
  // Before preparing, the query returns its own text with the macros still in it.
  EXPECT_EQ(q->GetSQL(), "select * from %tbl where k = :pk1_value");
  q->GetMacro("tbl")->SetValue("T");
  EXPECT_EQ(q->GetParam("pk1_value")->FieldName, "pk1_value");  // prepares
  EXPECT_TRUE(q->Prepared());
  EXPECT_EQ(q->GetSQL(), "provider:select * from T where k = :pk1_value");
  try {
    q->SetSQL("other");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot change the SQL, query is already prepared!");
  }
  try {
    q->GetMacro("tbl")->SetValue("U");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot set macro tbl after SQL has been prepared!");
  }
  // The refused assignment leaves the earlier value in place.
  EXPECT_EQ(q->GetMacro("tbl")->GetValue(), "T");

  // Close unprepares without freeing parameters or calling DoUnPrepare.
  q->Exec();
  calls.clear();
  q->Close();
  // The entry lacks "(prepared)", so the prepared state is already gone when DoClose runs.
  EXPECT_EQ(calls, (Calls{"DoClose"}));
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->GetParamCount(), 1);
  EXPECT_NO_THROW(q->GetMacro("tbl")->SetValue("U"));
  q->Exec();
  // Because Close ended the prepared state, this Exec prepares again and picks up the new macro
  // value.
  EXPECT_EQ(q->received, "select * from U where k = :pk1_value");
  EXPECT_THROW(q->GetMacro("tbl")->SetValue("V"), Exception);
  q->UnPrepare();
  EXPECT_EQ(q->GetParamCount(), 0);
  // The explicit UnPrepare frees the parameters, which Close had kept, and unlocks the macros as
  // well.
  EXPECT_NO_THROW(q->GetMacro("tbl")->SetValue("V"));

  // A new text discards the old macros and their values.
  q->SetSQL("select %tbl, %other");
  // The macro has the same name as before but is a new object without a value, so callers have to
  // set it again after changing the text.
  EXPECT_EQ(q->GetMacro("tbl")->GetValue(), "");
  EXPECT_EQ(q->GetMacroCount(), 2);
}

TEST_F(ProviderLayerTest, LookupsTrimAndIgnoreCaseAndNameTheQueryInMessages) {
  q->paramNames = {"pk1_value", "Other"};
  q->fieldNames = {" Name ", "ID"};
  q->SetSQL("select %Tbl");
  q->Exec();
  // Compares pointers: the lookup must return the very object held in the list, not an equal one.
  EXPECT_EQ(q->FindParam("PK1_VALUE"), q->GetParamByIndex(0));
  EXPECT_EQ(q->FindParam("  pk1_value\t"), q->GetParamByIndex(0));
  // The stored name " Name " has blanks of its own, so trimming applies to both sides of the
  // comparison.
  EXPECT_EQ(q->FindField("name"), q->GetFieldByIndex(0));
  EXPECT_EQ(q->FindMacro(" TBL "), q->GetMacroByIndex(0));
  EXPECT_TRUE(q->ParamExists("other"));
  EXPECT_FALSE(q->FieldExists("missing"));
  EXPECT_THROW(q->GetFieldByIndex(2), EListError);
  EXPECT_THROW(q->GetFieldByIndex(-1), EListError);

  struct Case {
    std::function<void()> call;
    const char* unnamed;
    const char* named;
  } cases[] = {
      {[this] { q->GetField("Nope"); }, "Field Nope not found!", "Q1: Field Nope not found!"},
      {[this] { q->GetParam("Nope"); }, "Param Nope not found!", "Q1: Param Nope not found!"},
      {[this] { q->GetMacro("Nope"); }, "Macro Nope not found!", "Q1: Macro Nope not found!"},
  };
  // Each message is checked twice. An unnamed query adds nothing, while one named Q1 puts "Q1: "
  // in front.
  for (const auto& c : cases) {
    for (const char* name : {"", "Q1"}) {
      q->SetName(name);
      try {
        c.call();
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), *name ? c.named : c.unnamed);
      }
    }
  }
}

// The base classes can be created on their own and answer with neutral results: null from the
// factories, false for states and -1 for counts. Setters such as SetDBName are accepted without
// effect, so a provider needs to override only what it supports.
TEST(ProviderLayerBase, BaseResults) {
  TNvProvider p(nullptr);
  EXPECT_EQ(p.ProviderName(), "");
  EXPECT_EQ(p.NewDatabase(nullptr), nullptr);
  EXPECT_EQ(p.NewTransaction(nullptr), nullptr);
  EXPECT_EQ(p.NewQuery(nullptr), nullptr);
  TNVDatabase db(nullptr);
  EXPECT_EQ(db.GetSQLDialect(), 0);
  EXPECT_FALSE(db.GetConnected());
  EXPECT_EQ(db.Gen_Id("G", 1), -1);
  EXPECT_EQ(db.DatabaseClass(), nullptr);
  db.SetDBName("x");
  EXPECT_EQ(db.GetDBName(), "");
  TNVTransaction tr(nullptr);
  EXPECT_FALSE(tr.GetActive());
  EXPECT_EQ(tr.TransactionClass(), nullptr);
  TNvQuery q(nullptr);
  EXPECT_FALSE(q.GetActive());
  EXPECT_FALSE(q.GetEof());
  EXPECT_EQ(q.GetRecordCount(), -1);
  EXPECT_EQ(q.GetRowsAffected(), -1);
  TNVField f("F");
  // The base value is the integer 0 and not an unassigned value, which is why the field doesn't
  // count as null.
  EXPECT_EQ(f.GetValue(), Variant(int32_t{0}));
  EXPECT_FALSE(f.GetIsNull());
  EXPECT_EQ(f.GetAsCurrency(), -1);
  EXPECT_EQ(f.GetDataType(), ftUnknown);
  EXPECT_EQ(f.GetSize(), -1);
  ValueField v("V");
  EXPECT_TRUE(v.GetIsNull());  // unassigned
  v.SetValue(Variant::Null());
  EXPECT_TRUE(v.GetIsNull());
  v.SetValue(Variant(""));
  // An empty string is a value. Only unassigned and null count as null.
  EXPECT_FALSE(v.GetIsNull());
}

}  // namespace
}  // namespace replidex
