// Configuration storage: named configurations and the lists of replicated
// tables and procedures, as in-memory datasets mirrored row by row into the
// per-user registry store or an INI file.
//
//   TNvConfigStorage storage(owner);
//   storage.SetUseRegistry(false);
//   storage.SetPath("/home/u/.config/app/main.ini");
//   storage.Loaded();                          // creates the fields
//   TNvTables tables(owner);
//   tables.Loaded();
//   tables.SetConfigStorage(&storage);         // follows the current configuration
//   replicator.SetConfigStorage(&storage);     // a listener: LoadConfig/SaveConfig
//   storage.Open();                            // loads every configuration, first current
//   storage.SetConfigName("Office");           // selects one (ignoring case)
//   storage.Edit();
//   storage.FieldByName("LocalDBName")->SetAsString("/data/local.fdb");
//   storage.Post();                            // rewrites the section of that row
//
// Store layout: one section per row, named by the key field; one entry per
// non-null field except the key, named as the field; ftInteger fields as
// integers, others as text; missing entries read as the field's default. The
// password fields of TNvConfigStorage are stored in protected form
// (Platform/DataProtection.h); plain stored values are read as passwords.
// A post that would give a row the name of another stored section (names
// ignore case) is refused: the two rows' entries would mix in one section.
//
// Section names are passed to the back end unchanged: the INI back end keeps
// brackets (the header's name runs to the last ']'), refuses line breaks and
// drops leading and trailing blanks; the registry back end keeps any byte.
// An empty Path: the registry back end uses the store of the root key; the
// INI back end reads as empty and raises when it has to write.
//
// A table or procedure list takes its file from the current configuration's
// TablesPath / ProceduresPath; a name without a directory part is put right
// after the directory part of the storage's Path, with no delimiter between
// them (C:\Cfg\main.ini + tables.ini gives C:\Cfgtables.ini; stored
// configurations rely on this). '/', '\' and ':' all count as delimiters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <replidex/NvConfStorage/NvComponent.h>
#include <replidex/NvMemDS/NvMemDS.h>
#include <replidex/Platform/IniFiles.h>

namespace replidex {

class TNvCustomStorage;
class TNvConfigStorage;
class TNvDetailDataset;

// Asked before a load or save; setting CanContinue to false skips it.
using TNvConfigConfirmEvent = std::function<void(TNvCustomStorage* Sender, bool& CanContinue)>;

// The directory part of a path: up to the last '/', '\' or ':', without that
// delimiter unless the character before it is a delimiter too (C:\ and /
// keep theirs). Empty when there is none.
std::string ExtractFileDir(const std::string& path);
// The list file of a configuration: `listPath` when it has a directory part,
// else the directory part of `storagePath` followed directly by `listPath`.
std::string CompleteListPath(const std::string& listPath, const std::string& storagePath);

class TNvCustomStorage : public TNvMemoryData {
 public:
  explicit TNvCustomStorage(TComponent* owner);
  ~TNvCustomStorage() override;

  TNvConfigConfirmEvent BeforeSave;
  TNvConfigConfirmEvent BeforeLoad;

  const std::string& Path() const { return path_; }
  std::string GetPath() const { return path_; }
  // Taken only while closed.
  virtual void SetPath(const std::string& value);
  const std::string& KeyFieldName() const { return key_field_name_; }
  const std::string& SortFieldList() const { return sort_fields_; }
  // The key text of the row that is current in the store's view.
  const std::string& CurrentKey() const { return current_key_; }
  bool EventsDisabled() const { return events_suppressed_; }
  bool LoadingConfig() const { return loading_config_; }
  bool UseRegistryFlag() const { return use_registry_; }

  // While the component is being read, the value is kept and applied by
  // Loaded.
  void SetActive(bool value) override;

  // Defines the fields; descendants add theirs, then call the base (which
  // makes the key field required).
  virtual void LoadFields();
  // Loads every row from the store / writes the current row to it.
  virtual void LoadConfig();
  virtual void SaveConfig();
  // The reaction to a change of the current row.
  virtual void DoScroll();

  void DisableEvents() { events_suppressed_ = true; }
  void EnableEvents() { events_suppressed_ = false; }
  // A fresh back end on Path: registry store or INI file.
  std::unique_ptr<TCustomIniFile> CreateRegistry();
  // Sorts on the sort field list (ignoring case, ascending), if any.
  void Sort();

  // LoadFields, then the dataset's completion (opens when Active was read).
  void Loaded() override;
  // Active, Path.
  void DefineProperties(TFiler& filer) override;

 protected:
  // How a field's stored text becomes its value and back (the password
  // fields of the configuration storage are protected).
  virtual std::string DecodeStoredText(TField* field, const std::string& text);
  virtual std::string EncodeStoredText(TField* field, const std::string& value);
  // Whether saving the row stored as `storedKey` leaves a null field's
  // stored entry as it is (instead of removing it).
  virtual bool KeepStoredEntry(const std::string& storedKey, TField* field);
  // Whether a stored entry's text already stands for the value.
  virtual bool StoredTextHolds(TField* field, const std::string& stored, const std::string& value);
  // "file", section [name], entry FIELD: for messages.
  static std::string StoreEntryName(const TCustomIniFile& store, const std::string& section, TField* field);

  void InternalPost() override;
  void InternalDelete() override;

  void DoBeforeOpen() override;
  void DoAfterOpen() override;
  void DoBeforeClose() override;
  void DoBeforeInsert() override;
  void DoAfterInsert() override;
  void DoBeforeEdit() override;
  void DoAfterEdit() override;
  void DoBeforePost() override;
  void DoAfterPost() override;
  void DoBeforeCancel() override;
  void DoAfterCancel() override;
  void DoBeforeDelete() override;
  void DoBeforeScroll() override;
  void DoAfterScroll() override;
  void DoOnCalcFields() override;
  void DoOnNewRecord() override;
  void DoBeforeRefresh() override;
  void DoAfterRefresh() override;

  // Sets Path also while open (the lists' path follows their storage).
  void SetPathDirect(const std::string& value) { path_ = value; }
  // Raises, naming what to do, when LoadFields has not run (no Loaded).
  void CheckFieldsDefined() const;

  std::string sort_fields_;
  std::string key_field_name_;
  bool use_registry_ = true;

 private:
  std::string current_key_;
  bool events_suppressed_ = false;
  bool loading_config_ = false;
  bool streamed_active_ = false;
  bool cancelling_insert_ = false;
  std::string path_;
};

// The storage of named configurations (one row per configuration).
class TNvConfigStorage : public TNvCustomStorage {
 public:
  explicit TNvConfigStorage(TComponent* owner);
  ~TNvConfigStorage() override;

  bool UseRegistry() const { return use_registry_; }
  void SetUseRegistry(bool value) { use_registry_ = value; }

  // The current row's ConfigName while open, else empty.
  std::string GetConfigName();
  std::string ConfigName() { return GetConfigName(); }
  // While open: selects the configuration of that name (ignoring case), or
  // stays on the current one when there is none. Ignored while closed.
  void SetConfigName(const std::string& value);

  void AddListener(TNvComponent* component);
  void RemoveListener(TNvComponent* component);
  const std::vector<TNvComponent*>& Listeners() const { return listeners_; }
  void AddDetailDataset(TNvDetailDataset* detail);
  void RemoveDetailDataset(TNvDetailDataset* detail);
  const std::vector<TNvDetailDataset*>& DetailDatasets() const { return details_; }

  void LoadFields() override;
  void SaveConfig() override;
  void DoScroll() override;
  void Loaded() override;
  // Active, Path, UseRegistry, ConfigName.
  void DefineProperties(TFiler& filer) override;

  static bool IsPasswordField(const std::string& fieldName);
  // Why the current row's stored password of that field could not be read
  // (damaged, another user's, key file missing); empty when it was read or
  // is not stored. Such a field loads empty, and saving the row keeps the
  // stored entry until a new password is set.
  std::string SecretError(const std::string& fieldName);

  void LoadConfig() override;

 protected:
  std::string DecodeStoredText(TField* field, const std::string& text) override;
  std::string EncodeStoredText(TField* field, const std::string& value) override;
  bool KeepStoredEntry(const std::string& storedKey, TField* field) override;
  bool StoredTextHolds(TField* field, const std::string& stored, const std::string& value) override;
  void InternalDelete() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  std::vector<TNvComponent*> listeners_;
  std::vector<TNvDetailDataset*> details_;
  // upper-cased configuration name -> upper-cased field name -> message
  std::map<std::string, std::map<std::string, std::string>> secret_errors_;
};

// A storage dataset bound to a configuration storage, following its current
// row. Always stored in INI files.
class TNvDetailDataset : public TNvCustomStorage {
 public:
  explicit TNvDetailDataset(TComponent* owner);
  ~TNvDetailDataset() override;

  TNvConfigStorage* ConfigStorage() const { return config_storage_; }
  TNvConfigStorage* GetConfigStorage() const { return config_storage_; }
  // Moves the registration from the old storage to the new one; follows an
  // open storage at once.
  void SetConfigStorage(TNvConfigStorage* storage);

  // Bound: re-derives the path from the storage instead.
  void SetPath(const std::string& value) override;
  // Bound: the list always ends in its storage's state.
  void SetActive(bool value) override;

  // Takes the parameters from the storage (base: Active).
  virtual void LoadParams();
  // Follows the storage's new current row.
  virtual void DoMasterScroll();

  void Loaded() override;
  // Active, Path, ConfigStorage.
  void DefineProperties(TFiler& filer) override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  // Sets the path directly, also while open.
  void AssignPath(const std::string& value);

 private:
  TNvConfigStorage* config_storage_ = nullptr;
};

// The replicated tables of the current configuration.
class TNvTables : public TNvDetailDataset {
 public:
  explicit TNvTables(TComponent* owner);
  void LoadFields() override;
  void LoadParams() override;
};

// The replicated stored procedures of the current configuration.
class TNvProcedures : public TNvDetailDataset {
 public:
  explicit TNvProcedures(TComponent* owner);
  void LoadFields() override;
  void LoadParams() override;
};

}  // namespace replidex
