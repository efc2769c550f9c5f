// The Firebird side of the tool: the engine's private root and plain
// connections for the subcommands whose whole job is a small query.
#pragma once

#include <memory>
#include <string>

#include "Cli.h"
#include <replidex/NvProviders/NvProviders.h>
#include <replidex/Platform/Component.h>

namespace replidex::cli {

// This user's private runtime folder of the tool (created 0700 when missing):
// $REPLIDEX_RUNTIME_DIR when set; /run/replidex when it is this user's (the
// service's runtime folder, for its user); $XDG_RUNTIME_DIR/replidex; else
// <temp>/replidex-<uid>.
std::string RuntimeFolder();

// The owner record of a private folder of this process: a file "owner.pid"
// in it holding the pid, locked (flock) for as long as the object lives. The
// kernel drops the lock when the process dies, however it dies, which is how
// RemoveStaleFolders tells the folders of dead processes from live ones.
class TFolderOwner {
 public:
  TFolderOwner() = default;
  ~TFolderOwner();
  TFolderOwner(const TFolderOwner&) = delete;
  TFolderOwner& operator=(const TFolderOwner&) = delete;
  // Writes and locks the record in `folder`.
  void Claim(const std::string& folder);

 private:
  int fd_ = -1;
};

// Removes the private folders ("root-*", "work-*") under `base` whose owner
// record is no longer locked: left by a process that was killed. Folders of
// live processes, and folders without an owner record, are left alone. A
// folder is made under a staging name ("new-*") and renamed once its record
// is locked; staging folders older than a minute were left by a process
// killed while making one, and go too.
void RemoveStaleFolders(const std::string& base);

// Prepares the Firebird client for this process the first time Ensure() is
// called: a private root (so that ib_udf works on embedded connections: the
// tool writes the built-in form of RPL$QUOTE_STR, which needs none, but the
// databases prepared with the UDF form call it on every write) in a
// fresh temporary folder, removed again when the object goes, and a lock
// folder shared by every replidex process of this user, so that processes
// that open the same embedded database coordinate through the same lock
// files. The roots that killed processes left behind are removed first.
// Seconds a connect, or one request, may wait for a database's answer
// unless told otherwise (sync --timeout).
constexpr int kDefaultReplyTimeout = 30;

class TFirebirdEnvironment {
 public:
  TFirebirdEnvironment() = default;
  ~TFirebirdEnvironment();
  TFirebirdEnvironment(const TFirebirdEnvironment&) = delete;
  TFirebirdEnvironment& operator=(const TFirebirdEnvironment&) = delete;

  void Ensure();

  // The bound of the connections the command makes (0: none).
  int ReplyTimeout = kDefaultReplyTimeout;

 private:
  std::string root_;
  TFolderOwner owner_;
};

// A fresh private folder (mode 0700) under this user's temporary folder for
// the tool's scratch files; removed with its contents when the object goes.
class TPrivateTempDir {
 public:
  TPrivateTempDir();
  ~TPrivateTempDir();
  TPrivateTempDir(const TPrivateTempDir&) = delete;
  TPrivateTempDir& operator=(const TPrivateTempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  TFolderOwner owner_;
};

// What a plain connection needs.
struct TConnectionTarget {
  std::string what;  // "local database", for messages
  std::string dbName;
  std::string user;
  std::string password;
  // Empty: the database's own default character set (NONE stays NONE).
  std::string charSet = "NONE";
  int dialect = 0;
  // The --which of 'config set-password' that stores this password; empty
  // when it was given some other way (--login).
  std::string passwordWhich;
  // How hints name the tool: "replidex" with the --config and --name of the
  // command that was run.
  std::string command = "replidex";
};

// True when the server refused the login or its password.
bool IsLoginFailure(const std::exception& e);

// For a message of a server that would not run the UDFs of the UDF form
// of RPL$QUOTE_STR (UdfAccess = None): what to run (`command` names the
// tool, as TConnectionTarget::command); empty otherwise.
std::string UdfHint(const std::string& message, const std::string& command = "replidex");

// A privilege the server found missing, read from its message ("no
// permission for SELECT access to TABLE ITEMS; Effective user is HQ").
struct TMissingPrivilege {
  std::string privilege;  // SELECT, INSERT, UPDATE, DELETE, EXECUTE, USAGE
  std::string kind;       // TABLE, VIEW, PROCEDURE, GENERATOR, ...
  std::string object;
  std::string login;  // the effective user; empty when not said
  // The statement that grants it to `login`.
  std::string Grant(const std::string& to) const;
};
bool ParseMissingPrivilege(const std::string& message, TMissingPrivilege& out);

// The objects of the replication log, which 'users add' grants to a login
// and 'users remove' takes back.
bool IsLogObject(const std::string& object);

// The side ("local", "remote") a replication connection reads; empty for
// an administrator's.
std::string ReplicationSide(const TConnectionTarget& target);

// The text to add to a message of `login` on `where` ("the local database
// /data/x.fdb") that names a missing privilege: who may not do what there,
// and the GRANT to run; empty for any other message.
std::string PrivilegeHint(const std::string& message, const std::string& login, const std::string& where,
                          const std::string& side, const std::string& command = "replidex");

// A database could not be opened (the message names it and the login).
class EConnectFailed : public ECliError {
 public:
  using ECliError::ECliError;
};

// One connection with one transaction, through the Firebird provider.
class TDbSession {
 public:
  TDbSession();
  ~TDbSession();
  TDbSession(const TDbSession&) = delete;
  TDbSession& operator=(const TDbSession&) = delete;

  // Opens the connection and starts the transaction; raises ECliError with
  // one line naming the database and the login (never the password).
  // `replyTimeout`: see TNVDatabase::SetReplyTimeout. A target without a
  // character set connects with the database's default: Target() then
  // names it.
  void Open(const TConnectionTarget& target, int replyTimeout = kDefaultReplyTimeout);
  // A new query on this connection (owned by the session).
  TNvQuery* Query(const std::string& sql);
  // The database's default character set ("NONE" when it has none).
  std::string DatabaseCharSet();
  void Commit();
  void Close();
  TNvProvider* Provider() const { return provider_; }
  TNVDatabase* Database() const { return db_; }
  TNVTransaction* Transaction() const { return tr_; }
  const TConnectionTarget& Target() const { return target_; }

 private:
  std::unique_ptr<TComponent> owner_;
  TNvProvider* provider_ = nullptr;
  TNVDatabase* db_ = nullptr;
  TNVTransaction* tr_ = nullptr;
  void Connect(const std::string& charSet);

  TConnectionTarget target_;
};

// What to do about an engine message that says little of it, for the
// database `dbName` (empty when not known): a file another program holds
// with the embedded engine, a server that does not answer (named with its
// port). Empty for any other message.
std::string EngineHint(const std::string& message, const std::string& dbName, const std::string& command);

// The host and port of a database name that a server opens ("host/3051:/x",
// "host:/x", "inet://host:3051//x"); false for an embedded file.
bool ServerAddress(const std::string& dbName, std::string& host, std::string& port);

// The character set a connection to `target` uses: its own, or the
// database's default when it has none (which takes one connection).
std::string ResolveCharSet(const TConnectionTarget& target);

// The message of a failure to open a database, in one line; a refused
// password names the 'config set-password' that stores the right one.
std::string ConnectFailure(const TConnectionTarget& target, const std::exception& e);

}  // namespace replidex::cli
