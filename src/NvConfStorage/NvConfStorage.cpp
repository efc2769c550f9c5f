#include <replidex/NvConfStorage/NvConfStorage.h>

#include <algorithm>

#include <replidex/Platform/DataProtection.h>
#include <replidex/Platform/Streaming.h>

namespace replidex {

namespace {

bool IsPathDelimiter(char c) { return c == '/' || c == '\\' || c == ':'; }

// The integer a field's default expression stands for (0 when none).
int32_t IntegerDefault(TField* field) {
  // Text that is no number, or one outside 32 bits such as 3000000000, also gives 0 instead of a
  // truncated value.
  int64_t v;
  if (TryStrToInt64(field->DefaultExpression(), v) && v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  return 0;
}

template <typename T>
void RemoveFirst(std::vector<T*>& list, T* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

}  // namespace

// Scans back to the last delimiter, then drops it unless it is a colon or follows another
// delimiter. C:\Cfg\main.ini stops at i = 7 and gives C:\Cfg; C:\main.ini stops at i = 3, where
// the character before is a colon, and gives C:\; C:main.ini gives C: with its colon.
std::string ExtractFileDir(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !IsPathDelimiter(path[i - 1])) --i;
  if (i == 0) return "";
  // i is the 1-based position of the last delimiter.
  if (i > 1 && path[i - 1] != ':' && !IsPathDelimiter(path[i - 2])) --i;
  return path.substr(0, i);
}

std::string CompleteListPath(const std::string& listPath, const std::string& storagePath) {
  // A relative directory counts too: lists/tables.ini is returned as it stands and is not placed
  // under the storage's directory.
  if (!ExtractFileDir(listPath).empty()) return listPath;
  return ExtractFileDir(storagePath) + listPath;
}

// ------------------------------------------------------- TNvCustomStorage

TNvCustomStorage::TNvCustomStorage(TComponent* owner) : TNvMemoryData(owner) {}

TNvCustomStorage::~TNvCustomStorage() = default;

void TNvCustomStorage::SetPath(const std::string& value) {
  if (!Active()) path_ = value;
}

void TNvCustomStorage::SetActive(bool value) {
  // The flag may be read before the path and the fields are there, so opening waits for Loaded.
  if (IsLoading()) {
    streamed_active_ = value;
    return;
  }
  if (value && !Active()) CheckFieldsDefined();
  TNvMemoryData::SetActive(value);
}

void TNvCustomStorage::CheckFieldsDefined() const {
  // Loaded defines the fields; opened without it, the storage failed later
  // with "Field 'ConfigName' not found".
  if (!key_field_name_.empty() && !FindField(key_field_name_))
    throw Exception("Cannot open " + std::string(GetName().empty() ? "the storage" : GetName()) +
                    " before its fields exist: call Loaded() after setting the properties!");
}

void TNvCustomStorage::LoadFields() {
  // Descendants must add the key field before calling this; when it is not found, nothing is
  // marked required.
  if (TField* key = FindField(key_field_name_)) key->SetRequired(true);
}

// The order matters: the fields must exist before the dataset can open, and the base Loaded must
// run before SetActive, which would merely store the flag again while IsLoading holds.
void TNvCustomStorage::Loaded() {
  LoadFields();
  TNvMemoryData::Loaded();
  if (streamed_active_) {
    streamed_active_ = false;
    SetActive(true);
  }
}

void TNvCustomStorage::DefineProperties(TFiler& filer) {
  TNvMemoryData::DefineProperties(filer);
  filer.BooleanProperty(
      "Active", [this] { return Active(); }, [this](bool v) { SetActive(v); });
  filer.StringProperty(
      "Path", [this] { return path_; }, [this](const std::string& v) { SetPath(v); });
}

// Each load, save and delete asks for its own back end, so a changed path_ or use_registry_ takes
// effect at the next of these without any reopening.
std::unique_ptr<TCustomIniFile> TNvCustomStorage::CreateRegistry() {
  if (use_registry_) return std::make_unique<TRegistryIniFile>(path_);
  return std::make_unique<TIniFile>(path_);
}

void TNvCustomStorage::Sort() {
  // With no sort list the rows keep the order in which the store returned its sections, as
  // configurations do.
  if (!sort_fields_.empty()) SortOnFields(sort_fields_, true, false);
}

// The defaults of the text hooks store values as they are. A descendant that changes one must keep
// them consistent: decoding has to undo encoding, and StoredTextHolds has to compare by value when
// encoded texts differ for equal values.
std::string TNvCustomStorage::DecodeStoredText(TField*, const std::string& text) { return text; }

bool TNvCustomStorage::KeepStoredEntry(const std::string&, TField*) { return false; }

bool TNvCustomStorage::StoredTextHolds(TField*, const std::string& stored, const std::string& value) {
  return stored == value;
}

std::string TNvCustomStorage::StoreEntryName(const TCustomIniFile& store, const std::string& section, TField* f) {
  return "\"" + store.FileName() + "\", section [" + section + "], entry " + f->FieldName();
}

std::string TNvCustomStorage::EncodeStoredText(TField*, const std::string& value) { return value; }

// Appends one row per section. While loading_config_ is set, InternalPost stays in memory and
// scrolling does not call DoScroll; otherwise every row read would be written straight back and
// the listeners would run for each. A BeforeLoad handler that refuses leaves the dataset without
// new rows.
void TNvCustomStorage::LoadConfig() {
  bool canContinue = true;
  if (BeforeLoad) BeforeLoad(this, canContinue);
  if (!canContinue) return;
  loading_config_ = true;
  events_suppressed_ = true;
  try {
    std::unique_ptr<TCustomIniFile> store = CreateRegistry();
    TStringList sections;
    store->ReadSections(sections);
    for (const std::string& section : sections) {
      Append();
      for (int i = 0; i < FieldCount(); ++i) {
        TField* f = Fields(i);
        if (SameText(f->FieldName(), key_field_name_)) {
          // The key comes from the section name, not from an entry. ConfigName is the first field
          // defined, so it is already set when DecodeStoredText needs it to file a password error.
          f->SetAsString(section);
        } else if (f->DataType() == ftInteger) {
          f->SetAsInteger(store->ReadInteger(section, f->FieldName(), IntegerDefault(f)));
        } else {
          std::string text = store->ReadString(section, f->FieldName(), f->DefaultExpression());
          std::string value = DecodeStoredText(f, text);
          // The field would cut the value: refused, so that the next save
          // cannot write the cut value back over the whole one.
          if (value.find('\0') != std::string::npos)
            throw Exception(StoreEntryName(*store, section, f) + " holds a NUL character, which it cannot keep");
          // The limit applies to the decoded value in bytes, so a protected password may be longer
          // in the store than its field. A size of 0 means no limit.
          if (f->Size() > 0 && value.size() > static_cast<size_t>(f->Size()))
            throw Exception(StoreEntryName(*store, section, f) + " holds " + std::to_string(value.size()) +
                            " characters, more than the " + std::to_string(f->Size()) + " it can keep");
          f->SetAsString(value);
        }
      }
      Post();
    }
    store.reset();
    // The loading flag is still set here, so this move leaves current_key_ and the listeners
    // untouched.
    First();
  } catch (...) {
    // The row being read is not kept half-filled.
    if (State() == dsInsert || State() == dsEdit) {
      try {
        Cancel();
      } catch (...) {
      }
    }
    loading_config_ = false;
    events_suppressed_ = false;
    throw;
  }
  // The flags are cleared, not restored, so a DisableEvents made before a direct call ends with
  // the load.
  loading_config_ = false;
  events_suppressed_ = false;
}

// Writes the current row into the section named by its key. At entry current_key_ is still the
// name the store knows, while the key field may hold a new one; the difference between the two is
// what makes a rename. Pending writes reach the store together in UpdateFile.
void TNvCustomStorage::SaveConfig() {
  bool canContinue = true;
  if (BeforeSave) BeforeSave(this, canContinue);
  if (!canContinue) return;
  std::unique_ptr<TCustomIniFile> store = CreateRegistry();
  const std::string previousKey = current_key_;
  const std::string newKey = FieldByName(key_field_name_)->AsString();
  // A row named like another stored row (section names ignore case) would
  // mix its entries into that row's section.
  if (!SameText(newKey, current_key_) && store->SectionExists(newKey))
    throw Exception("Cannot store \"" + newKey + "\": another row of that name is already stored!");
  try {
    // The section is updated in place, so that what the row does not hold
    // (comments, entries of no field) stays; a new name renames it.
    if (!current_key_.empty() && current_key_ != newKey && store->SectionExists(current_key_))
      store->RenameSection(current_key_, newKey);
    // From here on entries go to the new section. previousKey is kept for the rollback and for
    // KeepStoredEntry, whose records are still filed under the old name.
    current_key_ = newKey;
    for (int i = 0; i < FieldCount(); ++i) {
      TField* f = Fields(i);
      if (SameText(f->FieldName(), key_field_name_)) continue;
      Variant v = f->Value();
      if (v.IsNull()) {
        // A null field is stored as a missing entry, so it reads as the field's default at the
        // next load.
        if (!KeepStoredEntry(previousKey, f)) store->DeleteKey(current_key_, f->FieldName());
        continue;
      }
      if (f->DataType() == ftInteger) {
        store->WriteInteger(current_key_, f->FieldName(), f->AsInteger());
        continue;
      }
      // An entry that already holds the value is left as it is (a protected
      // password is not sealed anew at every save).
      const std::string value = f->AsString();
      if (store->ValueExists(current_key_, f->FieldName()) &&
          StoredTextHolds(f, store->ReadString(current_key_, f->FieldName(), ""), value))
        continue;
      store->WriteString(current_key_, f->FieldName(), EncodeStoredText(f, value));
    }
    // A row with no entry leaves no section (it would not load again).
    TStringList names;
    store->ReadSection(current_key_, names);
    if (names.Count() == 0) store->EraseSection(current_key_);
    store->UpdateFile();
  } catch (...) {
    // Nothing reached the store (the pending writes are dropped, not
    // written at destruction): its section still has the old name.
    store->DiscardChanges();
    current_key_ = previousKey;
    throw;
  }
}

// current_key_ must name the row's section as stored, because SaveConfig renames from it and
// InternalDelete erases by it. It is therefore taken when a row becomes current, not when the key
// field is edited.
void TNvCustomStorage::DoScroll() {
  TField* key = FindField(key_field_name_);
  current_key_ = key ? key->AsString() : std::string();
}

// Posts to memory first, then to the store, since SaveConfig reads the row's fields. The old
// record is copied beforehand to allow the way back.
void TNvCustomStorage::InternalPost() {
  if (loading_config_) {
    TNvMemoryData::InternalPost();
    return;
  }
  // When the store cannot be written, the row in memory goes back to what
  // the store holds, so that a retried post neither duplicates a new row nor
  // leaves memory and store apart; the dataset stays in its edit state.
  const bool inserting = State() == dsInsert;
  std::vector<uint8_t> oldData;
  TMemBlobArray oldBlobs;
  if (!inserting && CurrentPosition() >= 0 && CurrentPosition() < RecordCount()) {
    oldData = Records(CurrentPosition())->Data;
    oldBlobs = Records(CurrentPosition())->Blobs;
  }
  TNvMemoryData::InternalPost();
  const int pos = CurrentPosition();
  try {
    SaveConfig();
  } catch (...) {
    if (pos >= 0 && pos < RecordCount()) {
      TMemoryRecord* row = Records(pos);
      // A new row has no earlier content to return to, so its record is deleted; an edited row
      // gets its copied data and blobs back.
      if (inserting) {
        delete row;
      } else {
        row->Data = oldData;
        row->Blobs = oldBlobs;
      }
    }
    throw;
  }
  // Listeners write their settings into the row while it is being saved;
  // keep the stored row equal to what went to the store.
  if (pos >= 0 && pos < RecordCount()) SetMemoryRecordData(ActiveBuffer(), pos);
}

// The store goes first: if its update fails, the exception leaves before the base delete and the
// row stays in memory. During a load, or with an empty current_key_, no section is touched.
void TNvCustomStorage::InternalDelete() {
  if (!loading_config_) {
    if (State() == dsInsert) {
      Cancel();  // nothing of it was stored
      return;
    }
    if (!current_key_.empty()) {
      std::unique_ptr<TCustomIniFile> store = CreateRegistry();
      store->EraseSection(current_key_);
      try {
        store->UpdateFile();
      } catch (...) {
        store->DiscardChanges();
        throw;
      }
    }
  }
  TNvMemoryData::InternalDelete();
}

// Generates the hooks that do nothing but stay silent while events are suppressed. The hooks for
// cancel, after open and after scroll are written out below because they also keep the store's
// view current.
#define NV_SUPPRESSIBLE(Hook) \
  void TNvCustomStorage::Hook() { \
    if (!events_suppressed_) TNvMemoryData::Hook(); \
  }
NV_SUPPRESSIBLE(DoBeforeOpen)
NV_SUPPRESSIBLE(DoBeforeClose)
NV_SUPPRESSIBLE(DoBeforeInsert)
NV_SUPPRESSIBLE(DoAfterInsert)
NV_SUPPRESSIBLE(DoBeforeEdit)
NV_SUPPRESSIBLE(DoAfterEdit)
NV_SUPPRESSIBLE(DoBeforePost)
NV_SUPPRESSIBLE(DoAfterPost)
NV_SUPPRESSIBLE(DoBeforeDelete)
NV_SUPPRESSIBLE(DoBeforeScroll)
NV_SUPPRESSIBLE(DoOnCalcFields)
NV_SUPPRESSIBLE(DoOnNewRecord)
NV_SUPPRESSIBLE(DoBeforeRefresh)
NV_SUPPRESSIBLE(DoAfterRefresh)
#undef NV_SUPPRESSIBLE

void TNvCustomStorage::DoBeforeCancel() {
  // Noted here because the insert state is no longer there to ask for once the cancel is done.
  cancelling_insert_ = State() == dsInsert;
  if (!events_suppressed_) TNvMemoryData::DoBeforeCancel();
}

void TNvCustomStorage::DoAfterCancel() {
  // Cancelling a new row makes the row before it current again: the store's
  // view (current key, listeners, lists) follows, as after any other move.
  bool moved = cancelling_insert_;
  // Cleared before DoScroll, whose listeners may start other operations on this dataset.
  // Cancelling an edit stays on the same row and needs no scroll.
  cancelling_insert_ = false;
  if (moved && !loading_config_) DoScroll();
  TNvMemoryData::DoAfterCancel();
}

void TNvCustomStorage::DoAfterOpen() {
  // Opening with events suppressed also skips the load, so the dataset opens without reading the
  // store.
  if (events_suppressed_) return;
  LoadConfig();
  // Sorting comes after the load and before the base hook, so an after-open handler finds the rows
  // complete and in order.
  Sort();
  TNvMemoryData::DoAfterOpen();
}

void TNvCustomStorage::DoAfterScroll() {
  // This tests the loading flag, not the event flag: under DisableEvents the handlers are silent,
  // but current_key_ must still follow the row or a save would go to the wrong section.
  if (!loading_config_) DoScroll();
  if (!events_suppressed_) TNvMemoryData::DoAfterScroll();
}

// ------------------------------------------------------- TNvConfigStorage

TNvConfigStorage::TNvConfigStorage(TComponent* owner) : TNvCustomStorage(owner) { key_field_name_ = "ConfigName"; }

TNvConfigStorage::~TNvConfigStorage() {
  // Listeners and details hold free notifications and drop their
  // references themselves when this component goes.
  listeners_.clear();
  details_.clear();
}

// The departing component may be in either list and is partly destroyed by now, so it is compared
// by address and not used otherwise.
void TNvConfigStorage::Notification(TComponent* component, TOperation operation) {
  TNvCustomStorage::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](TNvComponent* c) { return static_cast<TComponent*>(c) == component; }),
                   listeners_.end());
  details_.erase(std::remove_if(details_.begin(), details_.end(),
                                [&](TNvDetailDataset* d) { return static_cast<TComponent*>(d) == component; }),
                 details_.end());
}

// The string sizes are the limits LoadConfig enforces: a LocalUserName of 101 bytes in the store
// stops the load with an exception. The base call comes last, because it looks up ConfigName to
// make it required.
void TNvConfigStorage::LoadFields() {
  AddField("ConfigName", ftString, 200);
  AddField("ProceduresPath", ftString, 500);
  AddField("TablesPath", ftString, 500);
  AddField("LocalUserName", ftString, 100);
  AddField("LocalPassword", ftString, 100);
  AddField("LocalSYSDBAName", ftString, 100);
  AddField("LocalSYSDBAPassword", ftString, 100);
  AddField("RemoteUserName", ftString, 100);
  AddField("RemotePassword", ftString, 100);
  AddField("LocalCharSet", ftString, 100);
  AddField("LocalDBName", ftString, 200);
  AddField("LocalSQLDialect", ftInteger, 0);
  AddField("RemoteCharSet", ftString, 100);
  AddField("RemoteDBName", ftString, 200);
  AddField("RemoteSQLDialect", ftInteger, 0);
  AddField("AutoReplicateFrequency", ftInteger, 0);
  TNvCustomStorage::LoadFields();
}

// Decoding, encoding and comparing all decide through this list. A password field added to
// LoadFields but not here would be stored as plain text.
bool TNvConfigStorage::IsPasswordField(const std::string& fieldName) {
  return SameText(fieldName, "LocalPassword") || SameText(fieldName, "LocalSYSDBAPassword") ||
         SameText(fieldName, "RemotePassword");
}

// An unreadable password is filed under upper-cased names, so for configuration Office the message
// lands in OFFICE, LOCALPASSWORD. SecretError reports it from there and KeepStoredEntry uses it to
// spare the stored entry. Other exceptions pass through and end the load.
std::string TNvConfigStorage::DecodeStoredText(TField* field, const std::string& text) {
  if (!IsPasswordField(field->FieldName())) return text;
  try {
    return ReadSecretText(text);
  } catch (const EDataProtectionError& e) {
    // One password that cannot be read does not keep the others from
    // loading: the field stays empty, the stored entry stays as it is until
    // a new password replaces it, and SecretError tells why.
    secret_errors_[UpperCase(FieldByName("ConfigName")->AsString())][UpperCase(field->FieldName())] =
        field->FieldName() + " of configuration " + FieldByName("ConfigName")->AsString() + ": " + e.Message();
    return std::string();
  }
}

std::string TNvConfigStorage::SecretError(const std::string& fieldName) {
  if (!Active()) return std::string();
  // Looks up by the stored key, not by the ConfigName field, so the message is still found while
  // an edit that renames the row is not yet posted.
  auto row = secret_errors_.find(UpperCase(CurrentKey()));
  if (row == secret_errors_.end()) return std::string();
  auto it = row->second.find(UpperCase(fieldName));
  return it == row->second.end() ? std::string() : it->second;
}

// Decrypts the stored text and compares values. Answering false makes SaveConfig write the entry,
// which is how plain passwords become protected and unreadable ones are replaced once a new value
// is set.
bool TNvConfigStorage::StoredTextHolds(TField* field, const std::string& stored, const std::string& value) {
  if (!IsPasswordField(field->FieldName())) return stored == value;
  if (!IsProtectedText(stored)) return false;  // a plain password gets protected
  try {
    return UnprotectString(stored) == value;
  } catch (const EDataProtectionError&) {
    return false;
  }
}

// Applies to fields whose password failed to load. A password that was read and then set to null
// has no record here, so its entry is deleted.
bool TNvConfigStorage::KeepStoredEntry(const std::string& storedKey, TField* field) {
  auto row = secret_errors_.find(UpperCase(storedKey));
  return row != secret_errors_.end() && row->second.count(UpperCase(field->FieldName())) > 0;
}

void TNvConfigStorage::LoadConfig() {
  // Messages belong to one reading of the store; those that still apply are filed again as the
  // rows are decoded.
  secret_errors_.clear();
  TNvCustomStorage::LoadConfig();
}

void TNvConfigStorage::InternalDelete() {
  // State and key are taken first, because the base call changes both. If it throws, the messages
  // stay along with the row; a cancelled insert had nothing stored, so it clears nothing.
  const bool stored = State() != dsInsert;
  const std::string key = UpperCase(CurrentKey());
  TNvCustomStorage::InternalDelete();
  if (stored) secret_errors_.erase(key);
}

std::string TNvConfigStorage::EncodeStoredText(TField* field, const std::string& value) {
  return IsPasswordField(field->FieldName()) ? ProtectString(value) : value;
}

std::string TNvConfigStorage::GetConfigName() {
  if (!Active()) return "";
  return FieldByName("ConfigName")->AsString();
}

// A successful Locate changes the current row, and listeners and lists follow through DoScroll.
// After a miss the second Locate returns to the remembered name.
void TNvConfigStorage::SetConfigName(const std::string& value) {
  if (!Active()) return;
  std::string remembered = GetConfigName();
  if (!Locate("ConfigName", Variant(value), {loCaseInsensitive}))
    Locate("ConfigName", Variant(remembered), {loCaseInsensitive});
}

void TNvConfigStorage::AddListener(TNvComponent* component) {
  if (!component) return;
  if (std::find(listeners_.begin(), listeners_.end(), component) == listeners_.end()) listeners_.push_back(component);
}

void TNvConfigStorage::RemoveListener(TNvComponent* component) { RemoveFirst(listeners_, component); }

void TNvConfigStorage::AddDetailDataset(TNvDetailDataset* detail) {
  if (!detail) return;
  if (std::find(details_.begin(), details_.end(), detail) != details_.end()) return;
  // The list follows the current row before it is registered, so a failure to open its file leaves
  // it out of details_. One that is already registered is not reopened.
  if (Active() && !IsLoading()) detail->DoMasterScroll();
  details_.push_back(detail);
}

void TNvConfigStorage::RemoveDetailDataset(TNvDetailDataset* detail) { RemoveFirst(details_, detail); }

// The listeners go first, putting their settings into the row that the base then writes. They are
// walked in a copy, since a callback may add or remove listeners and invalidate the iterators.
void TNvConfigStorage::SaveConfig() {
  std::vector<TNvComponent*> listeners = listeners_;
  for (TNvComponent* c : listeners) c->SaveConfig();
  // Taken before the base call, which moves current_key_ to the new name while the messages are
  // still under the old one.
  const std::string before = UpperCase(CurrentKey());
  TNvCustomStorage::SaveConfig();
  // A password stored anew replaces the one that could not be read; the
  // others follow the row to its name.
  auto row = secret_errors_.find(before);
  if (row == secret_errors_.end()) return;
  // Say Office is renamed Home with LocalPassword and RemotePassword unreadable, and a new
  // LocalPassword is set: its field is no longer null, so that message is dropped, and the one for
  // RemotePassword moves to HOME.
  std::map<std::string, std::string> left = std::move(row->second);
  secret_errors_.erase(row);
  std::erase_if(left, [&](const auto& e) { return !FieldByName(e.first)->IsNull(); });
  if (!left.empty()) secret_errors_[UpperCase(CurrentKey())] = std::move(left);
}

// The base runs first so that CurrentKey is right when listeners ask for it. Components load
// before the lists reopen, and both vectors are copied because the callbacks may change them.
void TNvConfigStorage::DoScroll() {
  TNvCustomStorage::DoScroll();
  std::vector<TNvComponent*> listeners = listeners_;
  for (TNvComponent* c : listeners) c->LoadConfig();
  std::vector<TNvDetailDataset*> details = details_;
  for (TNvDetailDataset* d : details) d->DoMasterScroll();
}

// The base call creates the fields and may open the storage, so the lists can read their paths
// only afterwards. A list still loading is left out and does this in its own Loaded; whichever of
// the two finishes last makes the connection.
void TNvConfigStorage::Loaded() {
  TNvCustomStorage::Loaded();
  std::vector<TNvDetailDataset*> details = details_;
  for (TNvDetailDataset* d : details)
    if (!d->IsLoading()) d->LoadParams();
}

void TNvConfigStorage::DefineProperties(TFiler& filer) {
  TNvCustomStorage::DefineProperties(filer);
  filer.BooleanProperty(
      "UseRegistry", [this] { return use_registry_; }, [this](bool v) { use_registry_ = v; });
  filer.StringProperty(
      "ConfigName", [this] { return GetConfigName(); }, [this](const std::string& v) { SetConfigName(v); });
}

// ------------------------------------------------------- TNvDetailDataset

TNvDetailDataset::TNvDetailDataset(TComponent* owner) : TNvCustomStorage(owner) { use_registry_ = false; }

TNvDetailDataset::~TNvDetailDataset() {
  if (config_storage_) {
    config_storage_->RemoveDetailDataset(this);
    RemoveFreeNotification(config_storage_);
    config_storage_ = nullptr;
  }
}

void TNvDetailDataset::Notification(TComponent* component, TOperation operation) {
  TNvCustomStorage::Notification(component, operation);
  if (operation == TOperation::opRemove && component == config_storage_) config_storage_ = nullptr;
}

// Binding the same storage again unregisters and registers anew, so the list is reloaded. A null
// storage only unbinds: path and open state stay as they are.
void TNvDetailDataset::SetConfigStorage(TNvConfigStorage* storage) {
  // An open storage opens the list at once: refuse before binding anything.
  if (storage && storage->Active() && !storage->IsLoading() && !IsLoading()) CheckFieldsDefined();
  if (config_storage_) {
    config_storage_->RemoveDetailDataset(this);
    RemoveFreeNotification(config_storage_);
  }
  // Set before AddDetailDataset, which may call DoMasterScroll at once; that reads the path and
  // the open state through this pointer.
  config_storage_ = storage;
  if (storage) {
    FreeNotification(storage);
    storage->AddDetailDataset(this);
  }
}

// Changing the path of an open list does not reload it, but the next post or delete goes to the
// new file. Pending edits must therefore be posted beforehand, as DoMasterScroll does.
void TNvDetailDataset::AssignPath(const std::string& value) { SetPathDirect(value); }

void TNvDetailDataset::SetPath(const std::string& value) {
  if (config_storage_) {
    LoadParams();
    return;
  }
  TNvCustomStorage::SetPath(value);
}

void TNvDetailDataset::SetActive(bool value) {
  // A bound list cannot be opened or closed by itself: Open under a closed storage leaves it
  // closed, and Close under an open one leaves it open.
  if (!IsLoading() && config_storage_) value = config_storage_->Active();
  TNvCustomStorage::SetActive(value);
}

void TNvDetailDataset::LoadParams() {
  if (config_storage_) SetActive(config_storage_->Active());
}

// Switches the list to the file of the new current row, in a fixed order: post, close, take the
// path, open. Opening is what reads the file, so a list left open would keep the old rows under
// the new path.
void TNvDetailDataset::DoMasterScroll() {
  if (IsLoading()) return;
  // Posted while path_ still names the old file; after LoadParams the edit would land in another
  // configuration's list.
  if (Active() && State() != dsBrowse) Post();
  // A real close: the bound setter would keep the list in its storage's state.
  TNvCustomStorage::SetActive(false);
  LoadParams();
  // Without a storage LoadParams changes nothing, and this call reopens the list. When bound it
  // ends in the storage's state again, already reached by LoadParams.
  SetActive(true);
}

void TNvDetailDataset::Loaded() {
  TNvCustomStorage::Loaded();
  // A storage still loading may lack its fields, so its path cannot be read yet; its own Loaded
  // calls LoadParams on this list later.
  if (config_storage_ && !config_storage_->IsLoading()) LoadParams();
}

void TNvDetailDataset::DefineProperties(TFiler& filer) {
  TNvCustomStorage::DefineProperties(filer);
  filer.ComponentProperty(
      "ConfigStorage", [this]() -> TComponent* { return config_storage_; },
      [this](TComponent* c) {
        auto* storage = dynamic_cast<TNvConfigStorage*>(c);
        if (!storage) throw Exception("ConfigStorage: " + c->GetName() + " is not a configuration storage");
        SetConfigStorage(storage);
      });
}

// ------------------------------------------------------- lists

TNvTables::TNvTables(TComponent* owner) : TNvDetailDataset(owner) {
  // The table name is both section name and sort key, so the rows show in name order whatever
  // their order in the file.
  key_field_name_ = "TABLE_NAME";
  sort_fields_ = "TABLE_NAME";
}

void TNvTables::LoadFields() {
  AddField("TABLE_NAME", ftString, 100);
  AddField("BASE_NAME", ftString, 50);
  AddField("PK1_NAME", ftString, 50);
  AddField("PK2_NAME", ftString, 50);
  AddField("PK3_NAME", ftString, 50);
  AddField("PK1_GEN", ftString, 500);
  AddField("PK2_GEN", ftString, 500);
  AddField("PK3_GEN", ftString, 500);
  AddField("GEN1_NAME", ftString, 50);
  AddField("GEN2_NAME", ftString, 50);
  AddField("GEN3_NAME", ftString, 50);
  AddField("GEN1_VALUE", ftString, 500);
  AddField("GEN2_VALUE", ftString, 500);
  AddField("GEN3_VALUE", ftString, 500);
  AddField("REF_FIELD", ftString, 50);
  AddField("PRIORITY", ftInteger, 0);
  AddField("CREATED", ftString, 5);
  // How the replicator settles the table's conflicts; absent: manual.
  AddField("CONFLICT_POLICY", ftString, 20);
  // The generator an application's trigger takes the table's keys from, and
  // the range of keys each database draws from it (FROM-TO), so that the
  // two sides never make the same key.
  AddField("KEY_GENERATOR", ftString, 50);
  AddField("LOCAL_KEYS", ftString, 50);
  AddField("REMOTE_KEYS", ftString, 50);
  TNvDetailDataset::LoadFields();
}

// The path is assigned before the base call, because that call may open the list and read the file
// immediately. Without a storage both path and state are left alone.
void TNvTables::LoadParams() {
  if (!ConfigStorage()) return;
  AssignPath(CompleteListPath(ConfigStorage()->FieldByName("TablesPath")->AsString(), ConfigStorage()->Path()));
  TNvDetailDataset::LoadParams();
}

TNvProcedures::TNvProcedures(TComponent* owner) : TNvDetailDataset(owner) {
  key_field_name_ = "PROCEDURE_NAME";
  sort_fields_ = "PROCEDURE_NAME";
}

void TNvProcedures::LoadFields() {
  AddField("PROCEDURE_NAME", ftString, 50);
  AddField("BASE_NAME", ftString, 50);
  AddField("PRIORITY", ftInteger, 0);
  AddField("CREATED", ftString, 5);
  TNvDetailDataset::LoadFields();
}

// Works like the table list, with ProceduresPath: the file must be known before the base call can
// open the list.
void TNvProcedures::LoadParams() {
  if (!ConfigStorage()) return;
  AssignPath(CompleteListPath(ConfigStorage()->FieldByName("ProceduresPath")->AsString(), ConfigStorage()->Path()));
  TNvDetailDataset::LoadParams();
}

}  // namespace replidex
