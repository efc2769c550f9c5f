// The configuration a subcommand works with: a TNvConfigStorage on an INI
// file (--config FILE) or on the per-user store, and one configuration in it
// (--name NAME, else the first one).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Cli.h"
#include "FbEnv.h"
#include <replidex/NvConfStorage/NvConfStorage.h>

namespace replidex::cli {

// The key path of the per-user store used without --config.
extern const char* const kUserStorePath;

// The tool's own setting of a configuration, beside the component's: the
// seconds one sync run may take before it is stopped (stored as the entry
// SyncTimeLimit; absent, 0 or not a number: the default).
inline constexpr const char* kSyncTimeLimitField = "SyncTimeLimit";
inline constexpr int kDefaultSyncTimeLimit = 600;
// The time limit the stored text stands for.
int SyncTimeLimit(const std::string& stored);

enum class TSide { Local, Remote };
TSide ParseSide(const std::string& text, const std::string& option);
const char* SideName(TSide side);

// Login names as the server reports them: upper case. A name in double
// quotes is refused (the replication log compares names exactly, and the
// tool keeps to the common case).
std::string NormalizeLogin(const std::string& name, const std::string& option);

class TSettings {
 public:
  explicit TSettings(const TArgs& args);
  ~TSettings();

  // Opens the storage and makes the configuration current. `create`: the
  // file may be missing and the name may be new (config init); otherwise a
  // missing file, an empty store or an unknown name raises ECliError.
  // `withLists`: a table and a procedure list follow the configuration.
  void Open(bool create = false, bool withLists = false);

  // True when the named configuration exists (after Open).
  bool Exists() const { return exists_; }
  std::string Name() const;
  // "file /x/replidex.ini" or "the per-user store".
  std::string Where() const;

  // The component that owns the storage; components bound to the storage
  // are created with it, after the storage, so that they go first.
  TComponent* Owner() const { return owner_.get(); }
  TNvConfigStorage* Storage() const { return storage_; }
  TNvTables* Tables() const { return tables_; }
  TNvProcedures* Procedures() const { return procedures_; }

  std::string Text(const std::string& field) const;
  int Integer(const std::string& field) const;
  // A stored password; raises ECliError when the stored one cannot be read
  // (damaged, another user's, key file missing).
  std::string Password(const std::string& field) const;
  // Why the stored password of a field cannot be read, with the command
  // that replaces it; empty when it can.
  std::string SecretProblem(const std::string& field) const;
  // "local", "remote" or "admin": the --which of a password field.
  static const char* PasswordOption(const std::string& field);

  // The replication connection of a side (the login the replicator uses
  // there: RemoteUser on the local database, LocalUser on the remote one).
  TConnectionTarget Replication(TSide side) const;
  // The administrator connection of a side (LocalSYSDBA on both sides).
  TConnectionTarget Admin(TSide side) const;
  // For a database message that names a missing privilege of a replication
  // login: the login, its database and the GRANT to run there; empty for any
  // other message.
  // The login is the one the message names, else the replication login of
  // the side whose catalogue shows the privilege missing (asked once per
  // privilege and object).
  std::string PrivilegeHint(const std::string& message) const;
  // What to do about a database message: the privilege hint, or the one for
  // UDFs a server does not run; empty when there is nothing to add.
  std::string Advice(const std::string& message) const;

  // A command line to show in a hint: "replidex", the --config and --name
  // this command was given (quoted for a shell where needed), then `rest`.
  std::string Command(const std::string& rest) const;
  // The same with --name naming this configuration even when it was not
  // given (for the commands that need it, as config init does).
  std::string NamedCommand(const std::string& rest) const;

  // Default list files of a configuration name.
  std::string DefaultListPath(const std::string& name, const std::string& kind) const;
  const std::string& File() const { return file_; }
  bool UsesFile() const { return !file_.empty(); }

 private:
  // The hint for a login refused the replication log of a side: add it to
  // RPL$USERS, or grant it the log again when it is listed.
  std::string LogRightsHint(TSide side, const std::string& login, const std::string& where) const;

  std::string file_;  // empty: the per-user store
  std::string name_;  // as asked for; empty: the first configuration
  bool exists_ = false;
  std::unique_ptr<TComponent> owner_;
  TNvConfigStorage* storage_ = nullptr;
  TNvTables* tables_ = nullptr;
  TNvProcedures* procedures_ = nullptr;
  mutable std::map<std::string, std::string> privilege_hints_;
};

// A word as a shell reads it back: as it is when it holds only plain
// characters, else in single quotes.
std::string ShellWord(const std::string& word);

// A database name that a server opens ("host:/path", "host/port:path",
// "inet://..."), as against an embedded file.
bool OnServer(const std::string& dbName);

}  // namespace replidex::cli
