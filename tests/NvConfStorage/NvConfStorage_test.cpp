#include <replidex/NvConfStorage/NvConfStorage.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <replidex/Platform/DataProtection.h>
#include "Platform/Files.h"
#include <replidex/Platform/Streaming.h>
#include "support/UserConfigScratch.h"

using namespace replidex;
using replidex::testing::UserConfigScratch;

namespace {

using Log = std::vector<std::string>;

// Switches the back end explicitly, since the registry is the default. The storage is returned
// closed, so a test can still attach handlers and listeners before the first load.
std::unique_ptr<TNvConfigStorage> IniStorage(const std::string& path) {
  auto s = std::make_unique<TNvConfigStorage>(nullptr);
  s->SetUseRegistry(false);
  s->SetPath(path);
  s->Loaded();
  return s;
}

void AddConfig(TNvConfigStorage& s, const std::string& name, const std::string& tablesPath = "", int dialect = 1) {
  s.Append();
  s.FieldByName("ConfigName")->SetAsString(name);
  if (!tablesPath.empty()) s.FieldByName("TablesPath")->SetAsString(tablesPath);
  s.FieldByName("LocalSQLDialect")->SetAsInteger(dialect);
  s.Post();
}

// Reads one field from all the rows and returns to the row it started from. The walk moves the
// real cursor, so listeners attached to the storage see the moves; a test that compares a whole
// log has to do so before calling this.
std::vector<std::string> Column(TDataSet& ds, const std::string& field) {
  std::vector<std::string> out;
  TBookmark b = ds.GetBookmark();
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName(field)->AsString());
  if (b) ds.GotoBookmark(b);
  return out;
}

// Returns the names in file order, so a comparison also shows whether a renamed section kept its
// place.
std::vector<std::string> IniSections(const std::string& path) {
  TIniFile ini(path);
  TStringList l;
  ini.ReadSections(l);
  return l.Items();
}

// A listener that records what the storage asks of it.
class Listener : public TNvComponent {
 public:
  // The log is held by reference and has to outlive the listener. Several listeners share one log,
  // and the name tells their entries apart.
  Listener(TComponent* owner, Log& log, std::string name) : TNvComponent(owner), log_(log), name_(std::move(name)) {}
  void InitQueries() override {}
  void DestroyQueries() override {}
  // The entry is written before the exception is raised, so a failing call still shows in the log.
  void LoadConfig() override {
    TNvComponent::LoadConfig();
    log_.push_back(name_ + ".LoadConfig(" + ConfigStorage()->GetConfigName() + ")");
    if (fail_load) throw Exception(name_ + " failed");
  }
  void SaveConfig() override {
    TNvComponent::SaveConfig();
    log_.push_back(name_ + ".SaveConfig");
    if (fail_save) throw Exception(name_ + " failed");
    if (!write_dbname.empty()) {
      // There is no Post here: the storage is in the middle of posting this row, and the value is
      // meant to go out with it.
      ConfigStorage()->Edit();
      ConfigStorage()->FieldByName("LocalDBName")->SetAsString(write_dbname);
    }
  }
  bool fail_load = false, fail_save = false;
  std::string write_dbname;

 private:
  Log& log_;
  std::string name_;
};

}  // namespace

TEST(ConfigStorage, RowsAreMirroredSectionBySection) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  {
    auto st = IniStorage(path);
    st->Open();
    EXPECT_EQ(st->RecordCount(), 0);
    AddConfig(*st, "A", "a.ini", 0);  // 0 is a value, not null
    // A second post for the same row. It adds LocalDBName to an existing section, which is why
    // that entry comes last in the order checked below.
    st->Edit();
    st->FieldByName("LocalDBName")->SetAsString("/data/a.fdb");
    st->Post();
  }
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("A", "TablesPath", ""), "a.ini");
  EXPECT_EQ(ini.ReadString("A", "LocalSQLDialect", ""), "0");
  EXPECT_EQ(ini.ReadString("A", "LocalDBName", ""), "/data/a.fdb");
  EXPECT_FALSE(ini.ValueExists("A", "ConfigName")) << "the key names the section";
  EXPECT_FALSE(ini.ValueExists("A", "RemoteSQLDialect")) << "null fields are not written";
  TStringList names;
  ini.ReadSection("A", names);
  EXPECT_EQ(names.Items(), (std::vector<std::string>{"TablesPath", "LocalSQLDialect", "LocalDBName"}))
      << "a new section in field order; a later entry after those already stored";

  // A second storage has only the file to go by, so what it shows was really stored.
  auto st = IniStorage(path);
  st->Open();
  ASSERT_EQ(st->RecordCount(), 1);
  EXPECT_EQ(st->GetConfigName(), "A");
  EXPECT_EQ(st->FieldByName("LocalSQLDialect")->AsInteger(), 0);
  EXPECT_TRUE(st->FieldByName("RemoteSQLDialect")->Value().IsNull() == false);
  EXPECT_EQ(st->FieldByName("RemoteSQLDialect")->AsInteger(), 0) << "missing integers read as the default 0";

  // Rename A to B; empty a field.
  st->Edit();
  st->FieldByName("ConfigName")->SetAsString("B");
  // An emptied field has its entry removed from the section instead of being written without a
  // value.
  st->FieldByName("LocalDBName")->SetAsString("");
  st->Post();
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"B"}));
  TIniFile after(path);
  EXPECT_FALSE(after.ValueExists("B", "LocalDBName"));
  EXPECT_EQ(after.ReadString("B", "TablesPath", ""), "a.ini");

  // A configuration holding nothing but its name leaves no section.
  st->Append();
  st->FieldByName("ConfigName")->SetAsString("Empty");
  st->Post();
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"B"}));
  st->Close();
  st->Open();
  EXPECT_EQ(Column(*st, "ConfigName"), (std::vector<std::string>{"B"}));
}

TEST(ConfigStorage, ARowIsNotStoredUnderTheNameOfAnotherStoredRow) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  auto st = IniStorage(path);
  st->Open();
  AddConfig(*st, "A", "a.ini");
  AddConfig(*st, "B", "b.ini");
  st->Edit();
  st->FieldByName("LocalDBName")->SetAsString("/data/b.fdb");
  st->Post();
  // The whole file is compared byte by byte later on, so a partly done rename could not go
  // unnoticed.
  const std::string before = UserConfigScratch::Read(path);

  // Renaming B to a: A's section would take B's entries.
  st->Edit();
  // Names are compared without regard to case, so a collides with the stored A.
  st->FieldByName("ConfigName")->SetAsString("a");
  EXPECT_THROW(st->Post(), Exception);
  EXPECT_EQ(UserConfigScratch::Read(path), before);
  // A refused Post leaves the row in edit state; Cancel brings back the stored values.
  st->Cancel();
  EXPECT_EQ(st->GetConfigName(), "B");
  // GetConfigName gives the name in the current row, while CurrentKey gives the section that row
  // is stored under. The two differ while a rename is pending, and a save needs the key to find
  // the old section.
  EXPECT_EQ(st->CurrentKey(), "B");

  // A new row named like a stored one.
  st->Append();
  st->FieldByName("ConfigName")->SetAsString("A");
  st->FieldByName("RemoteDBName")->SetAsString("/data/other.fdb");
  EXPECT_THROW(st->Post(), Exception);
  st->Cancel();
  EXPECT_EQ(st->RecordCount(), 2);
  EXPECT_EQ(UserConfigScratch::Read(path), before);

  // A change of letter case only is the same section, renamed.
  st->SetConfigName("A");
  st->Edit();
  st->FieldByName("ConfigName")->SetAsString("a");
  st->Post();
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"a", "B"})) << "renamed in place";
  EXPECT_EQ(TIniFile(path).ReadString("a", "TablesPath", ""), "a.ini");
  EXPECT_FALSE(TIniFile(path).ValueExists("a", "LocalDBName"));
}

TEST(ConfigStorage, DeleteErasesOnlyStoredRows) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  auto st = IniStorage(path);
  st->Open();
  AddConfig(*st, "A");
  AddConfig(*st, "B");
  std::string before = UserConfigScratch::Read(path);
  st->Append();
  st->FieldByName("ConfigName")->SetAsString("A");  // same name as a stored row
  st->Delete();                                     // during insert: nothing is touched
  EXPECT_EQ(UserConfigScratch::Read(path), before);
  EXPECT_EQ(st->RecordCount(), 2);
  st->SetConfigName("A");
  st->Delete();
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"B"}));
  EXPECT_EQ(st->GetConfigName(), "B");
  EXPECT_EQ(st->CurrentKey(), "B");
}

TEST(ConfigStorage, StoreOrderIsKeptAndConfigNameSelects) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  // The names are out of alphabetical order on purpose: the configurations keep the order of the
  // store, while the table and procedure lists are sorted.
  UserConfigScratch::Write(path, "[Beta]\nLocalDBName=b.fdb\n[alpha]\nLocalDBName=a.fdb\n");
  Log log;
  auto st = IniStorage(path);
  Listener l(nullptr, log, "L");
  l.SetConfigStorage(st.get());
  EXPECT_EQ(st->GetConfigName(), "") << "closed";
  st->SetConfigName("alpha");  // ignored while closed
  st->Open();
  // Compared before the first call of Column, which moves the cursor.
  EXPECT_EQ(log, (Log{"L.LoadConfig(Beta)"})) << "once, for the first row";
  EXPECT_EQ(Column(*st, "ConfigName"), (std::vector<std::string>{"Beta", "alpha"}));
  EXPECT_EQ(st->GetConfigName(), "Beta");

  // The search ignores case, and the name then reads as it is stored, alpha and not ALPHA.
  st->SetConfigName("ALPHA");
  EXPECT_EQ(st->GetConfigName(), "alpha");
  EXPECT_EQ(st->FieldByName("LocalDBName")->AsString(), "a.fdb");
  // An unknown name leaves the current row where it is and raises nothing.
  st->SetConfigName("nobody");
  EXPECT_EQ(st->GetConfigName(), "alpha");
  EXPECT_EQ(st->CurrentKey(), "alpha");
  EXPECT_EQ(log.back(), "L.LoadConfig(alpha)");
  st->Close();
  EXPECT_EQ(st->GetConfigName(), "");
}

TEST(ConfigStorage, DisabledEventsOpenEmptyButStillSave) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  UserConfigScratch::Write(path, "[Old]\nLocalDBName=x\n");
  auto st = IniStorage(path);
  int afterOpen = 0, afterPost = 0;
  st->AfterOpen = [&](TDataSet*) { ++afterOpen; };
  st->AfterPost = [&](TDataSet*) { ++afterPost; };
  // With events disabled, Open also skips the loading, so the dataset is empty although the file
  // has a section.
  st->DisableEvents();
  st->Open();
  EXPECT_EQ(st->RecordCount(), 0);
  EXPECT_EQ(afterOpen, 0);
  AddConfig(*st, "New", "n.ini");
  EXPECT_EQ(afterPost, 0);
  // A save touches just the section of its own row. Old survives even though the dataset never
  // loaded it.
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"Old", "New"}));
  st->EnableEvents();
  st->Close();
  // Closing and opening again with events enabled loads both sections, including the one saved
  // while they were disabled.
  st->Open();
  EXPECT_EQ(afterOpen, 1);
  EXPECT_EQ(st->RecordCount(), 2);
}

TEST(ConfigStorage, ConfirmEventsCanSkipLoadAndSave) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  UserConfigScratch::Write(path, "[A]\nLocalDBName=old\n");
  auto st = IniStorage(path);
  // Captured by reference in the handler below, so changing it later changes the handler's answer.
  bool allowLoad = false;
  // The flag comes in as true, so loading goes ahead unless the handler objects. A refused load
  // still opens the dataset, without rows.
  st->BeforeLoad = [&](TNvCustomStorage* sender, bool& can) {
    EXPECT_EQ(sender, st.get());
    EXPECT_TRUE(can);
    can = allowLoad;
  };
  st->Open();
  EXPECT_EQ(st->RecordCount(), 0);
  st->Close();
  allowLoad = true;
  st->Open();
  ASSERT_EQ(st->RecordCount(), 1);

  // A refused save does not fail the Post: the row keeps the new value in memory until the dataset
  // is reopened, and then the stored one returns.
  st->BeforeSave = [](TNvCustomStorage*, bool& can) { can = false; };
  st->Edit();
  st->FieldByName("LocalDBName")->SetAsString("new");
  st->Post();
  EXPECT_EQ(st->FieldByName("LocalDBName")->AsString(), "new") << "kept in memory";
  EXPECT_EQ(UserConfigScratch::Read(path), "[A]\nLocalDBName=old\n");
  st->Close();
  st->Open();
  EXPECT_EQ(st->FieldByName("LocalDBName")->AsString(), "old");
}

TEST(ConfigStorage, PasswordsAreStoredProtectedAndPlainOnesStillLoad) {
  UserConfigScratch s;
  const char* fields[] = {"LocalPassword", "LocalSYSDBAPassword", "RemotePassword"};
  const char* secrets[] = {"l0cal-Secret", "masterkey-X", "rem0te-Secret"};
  // Both back ends go through the same steps, as the protection must not depend on where the row
  // is stored.
  for (bool registry : {false, true}) {
    std::string path = registry ? "Software\\Replidex\\Test" : s.Path("main.ini");
    {
      TNvConfigStorage st(nullptr);
      st.SetUseRegistry(registry);
      st.SetPath(path);
      st.Loaded();
      st.Open();
      st.Append();
      st.FieldByName("ConfigName")->SetAsString("Office");
      for (int i = 0; i < 3; ++i) st.FieldByName(fields[i])->SetAsString(secrets[i]);
      st.FieldByName("LocalUserName")->SetAsString("REPL");
      st.Post();
    }
    // Reads the raw entries past the storage, which would hand out the decrypted passwords.
    std::unique_ptr<TCustomIniFile> store;
    if (registry) store = std::make_unique<TRegistryIniFile>(path);
    else store = std::make_unique<TIniFile>(path);
    for (int i = 0; i < 3; ++i) {
      std::string stored = store->ReadString("Office", fields[i], "");
      EXPECT_TRUE(IsProtectedText(stored)) << fields[i] << ": " << stored;
      EXPECT_EQ(stored.find(secrets[i]), std::string::npos);
    }
    EXPECT_EQ(store->ReadString("Office", "LocalUserName", ""), "REPL") << "other fields stay plain";
    TNvConfigStorage back(nullptr);
    back.SetUseRegistry(registry);
    back.SetPath(path);
    back.Loaded();
    back.Open();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back.FieldByName(fields[i])->AsString(), secrets[i]);
  }
  // No file anywhere under the scratch folder holds a password in the clear.
  for (auto& e : std::filesystem::recursive_directory_iterator(s.Dir())) {
    if (!e.is_regular_file()) continue;
    std::string text = UserConfigScratch::Read(e.path().string());
    for (const char* secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
  }

  // A store written with plain passwords still loads them.
  std::string plain = s.Path("plain.ini");
  UserConfigScratch::Write(plain, "[Old]\nLocalPassword=typed\nRemotePassword=also typed\n");
  auto st = IniStorage(plain);
  st->Open();
  EXPECT_EQ(st->FieldByName("LocalPassword")->AsString(), "typed");
  EXPECT_EQ(st->FieldByName("RemotePassword")->AsString(), "also typed");
  // Only the user name changes, yet the save rewrites the row's passwords too, and this is how a
  // plain entry becomes a protected one.
  st->Edit();
  st->FieldByName("LocalUserName")->SetAsString("U");
  st->Post();
  EXPECT_TRUE(IsProtectedText(TIniFile(plain).ReadString("Old", "LocalPassword", ""))) << "protected once rewritten";
}

// A stored password that cannot be read (another user's key, a damaged
// value, a missing key file) keeps neither the configuration nor the others
// from loading: it loads empty, SecretError says why, a save of the row
// keeps the stored entry and a new password replaces it.
TEST(ConfigStorage, APasswordThatDoesNotDecryptLoadsEmptyAndCanBeReplaced) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  {
    auto st = IniStorage(path);
    st->Open();
    AddConfig(*st, "First");
    st->Append();
    st->FieldByName("ConfigName")->SetAsString("Second");
    st->FieldByName("RemotePassword")->SetAsString("pw");
    st->FieldByName("LocalPassword")->SetAsString("plain");
    st->Post();
  }
  // The protected text is kept to show later that a save passes it on unchanged.
  const std::string stored = TIniFile(path).ReadString("Second", "RemotePassword", "");
  // Another configuration folder means another key. Creating a key there first makes this the case
  // of a foreign key and not of a missing one, and the reason checked below depends on that.
  s.UseConfigDir(s.Path("another-user"));
  ProtectString("theirs");  // this user has a key of their own
  {
    auto st = IniStorage(path);
    st->Open();
    EXPECT_EQ(Column(*st, "ConfigName"), (std::vector<std::string>{"First", "Second"}));
    st->SetConfigName("Second");
    // The unreadable password loads as null, while its row and the one before it are both present.
    EXPECT_TRUE(st->FieldByName("RemotePassword")->IsNull());
    const std::string why = st->SecretError("RemotePassword");
    EXPECT_NE(why.find("RemotePassword of configuration Second"), std::string::npos) << why;
    EXPECT_NE(why.find("another user"), std::string::npos) << why;
    // The reason names the field and the configuration but must not give away the password.
    EXPECT_EQ(why.find("pw"), std::string::npos);
    EXPECT_EQ(st->SecretError("RemoteUserName"), "");
    st->SetConfigName("First");
    EXPECT_EQ(st->SecretError("RemotePassword"), "") << "errors belong to their row";

    // Saving the row with other changes keeps the entry it could not read.
    st->SetConfigName("Second");
    // The password is null in memory at this point. Writing the row as it stands would erase the
    // entry, so the save has to tell a password it could not read from one that was emptied.
    st->Edit();
    st->FieldByName("LocalDBName")->SetAsString("/data/second.fdb");
    st->Post();
    EXPECT_EQ(TIniFile(path).ReadString("Second", "RemotePassword", ""), stored);
    EXPECT_NE(st->SecretError("RemotePassword"), "");

    // A new password replaces it.
    st->Edit();
    // A value typed in replaces the unreadable entry, and with it the recorded reason goes.
    st->FieldByName("RemotePassword")->SetAsString("new");
    st->Post();
    EXPECT_EQ(st->SecretError("RemotePassword"), "");
  }
  auto st = IniStorage(path);
  st->Open();
  st->SetConfigName("Second");
  EXPECT_EQ(st->FieldByName("RemotePassword")->AsString(), "new");
  EXPECT_EQ(st->SecretError("RemotePassword"), "");
  EXPECT_EQ(st->FieldByName("LocalDBName")->AsString(), "/data/second.fdb");
}

TEST(ConfigStorage, AStoreThatCannotBeWrittenKeepsTheFileWhole) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  auto st = IniStorage(path);
  st->Open();
  AddConfig(*st, "A", "a.ini");
  const std::string before = UserConfigScratch::Read(path);
  ::chmod(path.c_str(), 0444);
  // The file is read-only now. The rename would erase section A and write B, so a save that
  // stopped between the two would lose the configuration.
  st->Edit();
  st->FieldByName("ConfigName")->SetAsString("B");
  EXPECT_THROW(st->Post(), EFileError);
  EXPECT_EQ(UserConfigScratch::Read(path), before);
  // The pending name is B, but the key stays A until a save succeeds. A retry or a Cancel can
  // therefore still find the stored section.
  EXPECT_EQ(st->CurrentKey(), "A") << "the store still holds section A";
  EXPECT_EQ(st->FieldByName("ConfigName")->AsString(), "B");
  st->Cancel();
  EXPECT_EQ(st->FieldByName("ConfigName")->AsString(), "A") << "memory holds what the store holds";

  // A new row that cannot be saved is not kept, and a retry stores it once.
  st->Append();
  st->FieldByName("ConfigName")->SetAsString("C");
  st->FieldByName("TablesPath")->SetAsString("c.ini");
  EXPECT_THROW(st->Post(), EFileError);
  // The row count leaves out the failed row, but its values are still in the insert buffer.
  EXPECT_EQ(st->RecordCount(), 1);
  EXPECT_EQ(st->State(), dsInsert);
  ::chmod(path.c_str(), 0644);
  // Posted again without setting the fields a second time. C must appear once, both in memory and
  // in the file.
  st->Post();
  EXPECT_EQ(Column(*st, "ConfigName"), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"A", "C"}));

  // Renaming once writing works again leaves only the new section.
  st->SetConfigName("A");
  st->Edit();
  st->FieldByName("ConfigName")->SetAsString("B");
  st->Post();
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"B", "C"})) << "renamed in place";
}

namespace {

// Sets or clears the immutable flag of a folder: nothing can be created in
// it or renamed into it, not even by root. False where the file system or
// the privileges do not allow it.
bool SetImmutable(const std::string& dir, bool on) {
  // Read access is enough for the flag calls, and O_DIRECTORY makes the open fail for anything
  // that is not a folder.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The current flags are read first and only the immutable bit is changed, so other attributes of
  // the folder survive. Without a successful read nothing is written.
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A folder that cannot be written while this object lives.
class ReadOnlyFolder {
 public:
  // Takes one of two ways, depending on the effective user, and remembers which one so that the
  // destructor can undo it.
  explicit ReadOnlyFolder(std::string dir) : dir_(std::move(dir)) {
    // Root writes into folders without write permission: only the immutable
    // flag stops it.
    if (::geteuid() == 0) ok_ = immutable_ = SetImmutable(dir_, true);
    else ok_ = ::chmod(dir_.c_str(), 0555) == 0;
  }
  // Has to run before the scratch folder is cleaned up, since nothing can be removed from a folder
  // that is still locked. The object therefore belongs in a scope inside that of the scratch
  // folder.
  ~ReadOnlyFolder() {
    if (immutable_) SetImmutable(dir_, false);
    else ::chmod(dir_.c_str(), 0755);
  }
  // False means that the folder could not be locked. The test must then be skipped, because its
  // writes would succeed.
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false, immutable_ = false;
};

}  // namespace

TEST(ConfigStorage, AReadOnlyFolderKeepsTheStoreWhole) {
  UserConfigScratch s;
  const std::string dir = s.Path("ro");
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/main.ini";
  auto st = IniStorage(path);
  st->Open();
  // The store is created while the folder is still writable; only later changes are to fail.
  AddConfig(*st, "A", "a.ini");
  const std::string before = UserConfigScratch::Read(path);
  {
    ReadOnlyFolder ro(dir);
    // GTEST_SKIP returns from the test, and the destructor of ro still runs on the way out.
    if (!ro.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
    st->Edit();
    st->FieldByName("LocalDBName")->SetAsString("/data/a.fdb");
    // The file itself keeps its permissions here; it is the folder that refuses.
    EXPECT_THROW(st->Post(), EFileError);
    EXPECT_EQ(UserConfigScratch::Read(path), before);
    EXPECT_EQ(st->State(), dsEdit) << "the post did not happen";
    st->Cancel();
    EXPECT_TRUE(st->FieldByName("LocalDBName")->IsNull()) << "memory holds what the store holds";

    st->Append();
    st->FieldByName("ConfigName")->SetAsString("B");
    st->FieldByName("TablesPath")->SetAsString("b.ini");
    EXPECT_THROW(st->Post(), EFileError);
    EXPECT_EQ(st->RecordCount(), 1) << "a new row that cannot be saved is not kept";
    st->Cancel();

    // Erasing the section comes before dropping the row. The other way round, a failed write would
    // lose the row in memory while the store still had it.
    EXPECT_THROW(st->Delete(), EFileError);
    EXPECT_EQ(st->RecordCount(), 1) << "a row whose section cannot be erased stays";
    EXPECT_EQ(UserConfigScratch::Read(path), before);
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string(), "main.ini") << "no temporary file is left";
  }
  // Writable again: the same post works.
  st->Edit();
  // The value is set afresh because the earlier edit was cancelled.
  st->FieldByName("LocalDBName")->SetAsString("/data/a.fdb");
  st->Post();
  EXPECT_EQ(TIniFile(path).ReadString("A", "LocalDBName", ""), "/data/a.fdb");
}

TEST(ConfigStorage, ListenersSaveIntoThePostedRowAndLeaveCleanly) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  Log log;
  auto st = IniStorage(path);
  Listener a(nullptr, log, "A");
  auto b = std::make_unique<Listener>(nullptr, log, "B");
  a.SetConfigStorage(st.get());
  // Setting the same storage again and adding the listener directly must not register it twice, or
  // it would be asked to load and save twice.
  a.SetConfigStorage(st.get());
  b->SetConfigStorage(st.get());
  st->AddListener(&a);
  EXPECT_EQ(st->Listeners().size(), 2u) << "added once";
  a.write_dbname = "/from/listener.fdb";
  st->Open();
  // AddConfig does not set LocalDBName, so the path found below can only come from the listener.
  AddConfig(*st, "X");
  EXPECT_EQ(TIniFile(path).ReadString("X", "LocalDBName", ""), "/from/listener.fdb");
  EXPECT_EQ(st->FieldByName("LocalDBName")->AsString(), "/from/listener.fdb") << "memory matches the store";
  EXPECT_NE(std::find(log.begin(), log.end(), "A.SaveConfig"), log.end());

  // A listener raising: the exception leaves the post, later listeners are not asked.
  log.clear();
  // A registered before B and is asked first. The log then ends with A's entry, which shows that B
  // was not reached.
  a.fail_save = true;
  st->Edit();
  st->FieldByName("TablesPath")->SetAsString("t.ini");
  EXPECT_THROW(st->Post(), Exception);
  EXPECT_EQ(log, (Log{"A.SaveConfig"}));
  a.fail_save = false;
  // The failed Post left the row in edit state, so it has to be cancelled before the next row is
  // added.
  st->Cancel();

  // The same for LoadConfig on a change of the current row.
  AddConfig(*st, "Y");
  log.clear();
  a.fail_load = true;
  // Y is current after AddConfig, so First is a real move to X. Listener A raises while X is
  // loading, and B is not asked.
  EXPECT_THROW(st->First(), Exception);
  EXPECT_EQ(log, (Log{"A.LoadConfig(X)"}));
  a.fail_load = false;

  b.reset();  // a destroyed listener leaves the list
  EXPECT_EQ(st->Listeners().size(), 1u);
  a.SetConfigStorage(nullptr);
  EXPECT_TRUE(st->Listeners().empty());
  // Bound again so that the storage goes first this time; the listener has to lose its pointer, or
  // its own destructor would use a dead one.
  a.SetConfigStorage(st.get());
  st.reset();  // a destroyed storage leaves no reference behind
  EXPECT_EQ(a.ConfigStorage(), nullptr);
}

TEST(ConfigStorage, RegistryBackEndIsTheDefault) {
  UserConfigScratch s;
  TNvConfigStorage st(nullptr);
  EXPECT_TRUE(st.UseRegistry());
  st.SetPath("Software\\Replidex\\Configs");
  st.Loaded();
  st.Open();
  // Brackets delimit section headers in an INI file and the backslash separates registry keys. The
  // name has to come back unchanged in spite of both.
  AddConfig(st, "With [brackets] and \\ slash", "t.ini", 3);
  TRegistryIniFile reg("Software\\Replidex\\Configs");
  TStringList sections;
  reg.ReadSections(sections);
  EXPECT_EQ(sections.Items(), (std::vector<std::string>{"With [brackets] and \\ slash"}));
  // The registry knows value types, so the integer field is stored as an integer and the path as
  // text.
  EXPECT_TRUE(reg.IsIntegerValue(sections[0], "LocalSQLDialect"));
  EXPECT_FALSE(reg.IsIntegerValue(sections[0], "TablesPath"));
  EXPECT_EQ(reg.ReadInteger(sections[0], "LocalSQLDialect", 0), 3);
  st.Close();
  st.Open();
  EXPECT_EQ(st.GetConfigName(), "With [brackets] and \\ slash");
}

TEST(ConfigStorage, DamagedIniLoadsWhatCanBeRead) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  UserConfigScratch::Write(
      path, "[Good]\nLocalSQLDialect=three\nRemoteSQLDialect=3\nLocalDBName\n"
            "[Broken\nLocalDBName=lost\n[Good]\nRemoteDBName=r\xE9.fdb\n[Other]\nAutoReplicateFrequency=45\n");
  auto st = IniStorage(path);
  st->Open();
  EXPECT_EQ(Column(*st, "ConfigName"), (std::vector<std::string>{"Good", "Other"}));
  EXPECT_EQ(st->FieldByName("LocalSQLDialect")->AsInteger(), 0) << "not a number: the default";
  EXPECT_EQ(st->FieldByName("RemoteSQLDialect")->AsInteger(), 3);
  EXPECT_TRUE(st->FieldByName("LocalDBName")->IsNull());
  EXPECT_EQ(st->FieldByName("RemoteDBName")->AsString(), "r\xE9.fdb");
}

TEST(ListPath, DirectoryPartAndCompletion) {
  struct Case {
    const char* storage;
    const char* list;
    const char* expected;
  } cases[] = {
      {"C:\\Cfg\\main.ini", "tables.ini", "C:\\Cfgtables.ini"},
      {"C:\\main.ini", "tables.ini", "C:\\tables.ini"},
      {"C:\\Cfg\\main.ini", "D:\\Lists\\tables.ini", "D:\\Lists\\tables.ini"},
      {"C:\\Cfg\\main.ini", "", "C:\\Cfg"},
      {"/etc/rdx/main.ini", "tables.ini", "/etc/rdxtables.ini"},
      {"/main.ini", "tables.ini", "/tables.ini"},
      {"main.ini", "tables.ini", "tables.ini"},
      {"/etc/rdx/main.ini", "lists/t.ini", "lists/t.ini"},
      {"\\\\server\\share\\m.ini", "t.ini", "\\\\server\\sharet.ini"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompleteListPath(c.list, c.storage), c.expected) << c.storage << " + " << c.list;
  EXPECT_EQ(ExtractFileDir("C:\\"), "C:\\");
  EXPECT_EQ(ExtractFileDir("C:x.ini"), "C:");
  EXPECT_EQ(ExtractFileDir("a//b"), "a//");
}

namespace {

// A storage at dir/main.ini with configurations A (a.ini) and B (b.ini),
// and a table list bound to it.
struct Lists {
  UserConfigScratch scratch;
  std::string dir = scratch.Path("cfg");
  std::string main = dir + "/main.ini";
  std::unique_ptr<TNvConfigStorage> storage;
  std::unique_ptr<TNvTables> tables;

  Lists() {
    std::filesystem::create_directory(dir);
    UserConfigScratch::Write(main, "[A]\nTablesPath=a.ini\nProceduresPath=pa.ini\n[B]\nTablesPath=b.ini\n");
    // The list files lie beside the folder cfg and not inside it, because the path is joined
    // without a delimiter: cfg and a.ini give cfga.ini. The sections are unsorted, and one
    // PRIORITY is not a number.
    UserConfigScratch::Write(scratch.Path("cfga.ini"), "[b]\nPRIORITY=2\n[A]\nBASE_NAME=RPL$A\n[c]\nPRIORITY=x\n");
    UserConfigScratch::Write(scratch.Path("cfgb.ini"), "[ZETA]\n[Eta]\nPRIORITY=1\n");
    storage = IniStorage(main);
    tables = std::make_unique<TNvTables>(nullptr);
    tables->Loaded();
    // The storage is still closed, so the list is bound but not open when a test begins.
    tables->SetConfigStorage(storage.get());
  }
};

}  // namespace

TEST(TableList, FollowsTheCurrentConfiguration) {
  Lists l;
  EXPECT_FALSE(l.tables->Active());
  // Opening the storage makes A current, and that alone opens the list on A's file.
  l.storage->Open();
  ASSERT_TRUE(l.tables->Active());
  EXPECT_EQ(l.tables->Path(), l.scratch.Path("cfga.ini")) << "directory part + file name, no delimiter";
  EXPECT_EQ(Column(*l.tables, "TABLE_NAME"), (std::vector<std::string>{"A", "b", "c"})) << "sorted ignoring case";
  // Record numbers start at 1, so this is c, the row with PRIORITY=x.
  l.tables->SetRecNo(3);
  EXPECT_EQ(l.tables->FieldByName("PRIORITY")->AsInteger(), 0) << "not a number reads as 0";
  l.tables->First();
  EXPECT_EQ(l.tables->FieldByName("PRIORITY")->AsInteger(), 0) << "missing reads as 0";
  EXPECT_EQ(l.tables->FieldByName("BASE_NAME")->AsString(), "RPL$A");

  // A pending edit goes into A's file before the switch.
  l.tables->Edit();
  l.tables->FieldByName("REF_FIELD")->SetAsString("ID");
  l.storage->SetConfigName("B");
  EXPECT_EQ(TIniFile(l.scratch.Path("cfga.ini")).ReadString("A", "REF_FIELD", ""), "ID");
  EXPECT_EQ(l.tables->Path(), l.scratch.Path("cfgb.ini"));
  EXPECT_EQ(Column(*l.tables, "TABLE_NAME"), (std::vector<std::string>{"Eta", "ZETA"}));
  EXPECT_EQ(l.tables->State(), dsBrowse);

  // Posting and deleting work on B's file.
  l.tables->Append();
  l.tables->FieldByName("TABLE_NAME")->SetAsString("NEW");
  l.tables->FieldByName("PRIORITY")->SetAsInteger(5);
  l.tables->Post();
  EXPECT_EQ(TIniFile(l.scratch.Path("cfgb.ini")).ReadInteger("NEW", "PRIORITY", 0), 5);
  // The key names the section a row is stored in, so a row without one has nowhere to go.
  l.tables->Append();
  EXPECT_THROW(l.tables->Post(), EDatabaseError) << "the key field is required";
  l.tables->Cancel();
}

TEST(TableList, ABoundListEndsInItsStoragesState) {
  Lists l;
  // While bound, the list takes its state from the storage: Open and Close make it follow again
  // instead of doing what they say.
  l.tables->Open();
  EXPECT_FALSE(l.tables->Active()) << "storage closed";
  l.storage->Open();
  EXPECT_TRUE(l.tables->Active());
  l.tables->Close();
  EXPECT_TRUE(l.tables->Active()) << "storage open";
  // A path set by hand has no effect while the list is bound.
  l.tables->SetPath("/elsewhere.ini");
  EXPECT_EQ(l.tables->Path(), l.scratch.Path("cfga.ini")) << "the path comes from the storage";
  // Closing the storage does not close the list by itself. The next call to the list finds the
  // storage closed, and then it does.
  l.storage->Close();
  EXPECT_TRUE(l.tables->Active()) << "stays open until it next follows";
  l.tables->Close();
  EXPECT_FALSE(l.tables->Active());

  // Unbound: a plain storage on its own path.
  l.tables->SetConfigStorage(nullptr);
  EXPECT_TRUE(l.storage->DetailDatasets().empty());
  l.tables->SetPath(l.scratch.Path("cfgb.ini"));
  l.tables->Open();
  EXPECT_EQ(Column(*l.tables, "TABLE_NAME"), (std::vector<std::string>{"Eta", "ZETA"}));
}

TEST(TableList, BindingToAnOpenStorageFollowsAtOnceAndDestroyedListsLeave) {
  Lists l;
  l.storage->Open();
  TNvProcedures procs(nullptr);
  procs.Loaded();
  UserConfigScratch::Write(l.scratch.Path("cfgpa.ini"), "[p2]\n[P1]\nPRIORITY=4\n");
  // The storage is already open, so no change of row is coming that could open the list. Binding
  // has to do it.
  procs.SetConfigStorage(l.storage.get());
  ASSERT_TRUE(procs.Active());
  EXPECT_EQ(Column(procs, "PROCEDURE_NAME"), (std::vector<std::string>{"P1", "p2"}));
  EXPECT_EQ(l.storage->DetailDatasets().size(), 2u);

  l.tables.reset();
  EXPECT_EQ(l.storage->DetailDatasets().size(), 1u);
  // A destroyed list must have left the register by now, because the switch goes through all the
  // lists still in it.
  l.storage->SetConfigName("B");  // must not touch the destroyed list
  EXPECT_EQ(procs.Path(), l.scratch.Path("cfg")) << "B has no ProceduresPath: the directory part alone";
  EXPECT_EQ(procs.RecordCount(), 0);

  // Moving the registration to another storage.
  auto other = IniStorage(l.scratch.Path("other.ini"));
  // Binding to another storage has to remove the old registration, or both storages would move the
  // same list.
  procs.SetConfigStorage(other.get());
  EXPECT_TRUE(l.storage->DetailDatasets().empty());
  EXPECT_EQ(other->DetailDatasets().size(), 1u);
  other.reset();
  EXPECT_EQ(procs.ConfigStorage(), nullptr);
}

TEST(TableList, StartUpOrderFromStreamedSettings) {
  // The list refers to the storage by name. With the list first, that storage has not been read
  // yet, and both orders must end in the same state.
  for (bool storageFirst : {true, false}) {
    Lists l;
    // Only the files of the fixture are needed here; the components under test are the ones owned
    // by the form.
    l.tables.reset();
    TComponent form(nullptr);
    auto* storage = new TNvConfigStorage(&form);
    storage->SetName("Storage");
    auto* tables = new TNvTables(&form);
    tables->SetName("Tables");
    // Active stands before Path and UseRegistry, so the opening has to wait until all the settings
    // are read. Otherwise the storage would open on the default back end without its path.
    std::string text = "object Storage\n  Active = True\n  Path = '" + l.main +
                       "'\n  UseRegistry = False\n  ConfigName = 'B'\nend\n"
                       "object Tables\n  ConfigStorage = Storage\nend\n";
    if (storageFirst) ReadComponentsSettings({storage, tables}, text);
    else ReadComponentsSettings({tables, storage}, text);
    ASSERT_TRUE(storage->Active());
    EXPECT_EQ(storage->GetConfigName(), "A") << "a streamed ConfigName selects nothing";
    ASSERT_TRUE(tables->Active()) << storageFirst;
    EXPECT_EQ(tables->Path(), l.scratch.Path("cfga.ini"));
    EXPECT_EQ(Column(*tables, "TABLE_NAME"), (std::vector<std::string>{"A", "b", "c"}));

    std::string written = WriteComponentsSettings({storage, tables});
    EXPECT_NE(written.find("ConfigStorage = Storage"), std::string::npos) << written;
    EXPECT_NE(written.find("Active = True"), std::string::npos);
  }
}

TEST(ConfigStorage, AnEmptyPathPerBackEnd) {
  UserConfigScratch s;
  auto ini = IniStorage("");
  // Opening without a file gives an empty dataset and no error; the missing file matters only when
  // a row is posted.
  ini->Open();
  EXPECT_EQ(ini->RecordCount(), 0);
  ini->Append();
  ini->FieldByName("ConfigName")->SetAsString("A");
  ini->FieldByName("TablesPath")->SetAsString("t.ini");
  EXPECT_THROW(ini->Post(), EFileError) << "an INI store without a file cannot be written";
  ini->Cancel();

  TNvConfigStorage reg(nullptr);
  reg.SetPath("");
  reg.Loaded();
  reg.Open();
  AddConfig(reg, "A", "t.ini");
  EXPECT_TRUE(UserConfigScratch::Exists(TRegistryIniFile::StoreFileFor(""))) << "the root key's store";
  reg.Close();
  reg.Open();
  EXPECT_EQ(reg.GetConfigName(), "A");
}

TEST(ConfigStorage, SuppressedEventsFollowTheTable) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  UserConfigScratch::Write(path, "[A]\nTablesPath=a.ini\n[B]\nTablesPath=b.ini\n");
  auto st = IniStorage(path);
  Log log;
  // Builds a handler that logs its own name. The name is captured by value because the parameter
  // is gone once rec returns, while the log is shared by reference.
  auto rec = [&](const char* name) { return [&log, name](TDataSet*) { log.push_back(name); }; };
  st->BeforeOpen = rec("BeforeOpen");
  st->AfterOpen = rec("AfterOpen");
  st->BeforeClose = rec("BeforeClose");
  st->AfterClose = rec("AfterClose");
  st->BeforeInsert = rec("BeforeInsert");
  st->AfterInsert = rec("AfterInsert");
  st->BeforeEdit = rec("BeforeEdit");
  st->AfterEdit = rec("AfterEdit");
  st->BeforePost = rec("BeforePost");
  st->AfterPost = rec("AfterPost");
  st->BeforeCancel = rec("BeforeCancel");
  st->AfterCancel = rec("AfterCancel");
  st->BeforeDelete = rec("BeforeDelete");
  st->AfterDelete = rec("AfterDelete");
  st->BeforeScroll = rec("BeforeScroll");
  st->AfterScroll = rec("AfterScroll");
  st->OnNewRecord = rec("OnNewRecord");
  st->BeforeRefresh = rec("BeforeRefresh");
  st->AfterRefresh = rec("AfterRefresh");

  st->Open();
  // Filling the rows uses the dataset as well, yet none of the insert, post or scroll events of
  // that work may reach the handlers.
  EXPECT_EQ(log, (Log{"BeforeOpen", "AfterOpen", "AfterScroll"})) << "nothing of the loading shows";
  log.clear();
  // From here on the handlers are silenced, but the storage's own reactions, such as keeping the
  // key, saving and erasing, must go on.
  st->DisableEvents();
  st->Next();
  EXPECT_EQ(st->CurrentKey(), "B") << "the scroll reaction still runs";
  st->Edit();
  st->FieldByName("LocalDBName")->SetAsString("x");
  st->Post();
  st->Append();
  st->Cancel();
  st->Refresh();
  // The current row is B, whose section goes from the file; A stays as the only one.
  st->Delete();
  st->Close();
  EXPECT_EQ(log, (Log{"AfterCancel", "AfterDelete", "AfterClose"})) << "only these are raised while suppressed";
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"A"})) << "rows are still saved and erased";
  log.clear();
  st->Open();  // suppressed: nothing is loaded
  EXPECT_EQ(st->RecordCount(), 0);
  EXPECT_TRUE(log.empty());
}

TEST(ConfigStorage, CancellingANewRowGivesTheStoreItsCurrentRowBack) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  UserConfigScratch::Write(path, "[A]\nTablesPath=a.ini\nLocalDBName=a.fdb\n");
  Log log;
  auto st = IniStorage(path);
  Listener l(nullptr, log, "L");
  l.SetConfigStorage(st.get());
  st->Open();
  st->Append();
  st->Cancel();
  // The new row has no name yet, so the listeners are first told of an empty one. Cancel returns
  // to A and has to load it again.
  EXPECT_EQ(log, (Log{"L.LoadConfig(A)", "L.LoadConfig()", "L.LoadConfig(A)"}));
  EXPECT_EQ(st->CurrentKey(), "A");
  // This edit depends on the key being restored: with the key of the cancelled row, the save would
  // not find the entry in section A that has to go.
  st->Edit();
  st->FieldByName("LocalDBName")->SetAsString("");
  st->Post();
  EXPECT_FALSE(TIniFile(path).ValueExists("A", "LocalDBName")) << "the emptied entry goes";
  st->Delete();
  EXPECT_TRUE(IniSections(path).empty());
}

TEST(ConfigStorage, ASaveFailingHalfwayWritesNothing) {
  UserConfigScratch s;
  std::string path = s.Path("main.ini");
  UserConfigScratch::Write(path, "[A]\nTablesPath=a.ini\nLocalDBName=a.fdb\n");
  const std::string before = UserConfigScratch::Read(path);
  auto st = IniStorage(path);
  st->Open();
  st->Edit();
  st->FieldByName("ConfigName")->SetAsString("B");
  // The rename and the bad value are posted together. The section A is to be replaced by B, and
  // the failure comes while B is being written, so the changes must not reach the file until all
  // of them are accepted.
  st->FieldByName("LocalDBName")->SetAsString("two\nlines");  // cannot be an INI value
  EXPECT_THROW(st->Post(), EIniFileError);
  EXPECT_EQ(UserConfigScratch::Read(path), before) << "not even the erasure of A";
  EXPECT_EQ(st->CurrentKey(), "A");
  // No Edit is needed: the failed Post left the row in edit state with the name B still pending,
  // so replacing the bad value is enough.
  st->FieldByName("LocalDBName")->SetAsString("b.fdb");
  st->Post();
  EXPECT_EQ(IniSections(path), (std::vector<std::string>{"B"}));
}
