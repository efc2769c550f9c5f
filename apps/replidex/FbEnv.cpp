// The engine's private root and plain connections.
#include "FbEnv.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Cli.h"
#include <replidex/Platform/Variant.h>
#include <replidex/firebird/FbProvider.h>

namespace replidex::cli {

namespace fs = std::filesystem;

namespace {
// A folder only this user can use: created 0700 when missing; an existing one
// must be a real folder (not a link) owned by this user and closed to others.
std::string PrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw ECliError("cannot create the folder " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw ECliError("the folder " + path + " is not a private folder of this user; remove it and try again");
  return path;
}

// The runtime folder of the service (RuntimeDirectory=replidex, made at boot
// by tmpfiles.d): the service and the commands run as its user share the
// lock files of the embedded engine and the run locks through it.
constexpr const char* kServiceRuntime = "/run/replidex";

std::string UserTempBase() {
  if (const char* given = std::getenv("REPLIDEX_RUNTIME_DIR"); given && *given) {
    if (given[0] != '/') throw ECliError(std::string("REPLIDEX_RUNTIME_DIR must be an absolute path, not ") + given);
    return PrivateFolder(given);
  }
  struct stat st {};
  if (::lstat(kServiceRuntime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
      ::access(kServiceRuntime, W_OK) == 0)
    return kServiceRuntime;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base;
  if (runtime && runtime[0] == '/' && ::access(runtime, W_OK) == 0) base = std::string(runtime) + "/replidex";
  else base = (fs::temp_directory_path() / ("replidex-" + std::to_string(::getuid()))).string();
  return PrivateFolder(base);
}
}  // namespace

std::string RuntimeFolder() { return UserTempBase(); }

namespace {
const char* const kOwnerFile = "owner.pid";
}

TFolderOwner::~TFolderOwner() {
  if (fd_ >= 0) ::close(fd_);
}

void TFolderOwner::Claim(const std::string& folder) {
  const std::string record = folder + "/" + kOwnerFile;
  int fd = ::open(record.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ECliError("cannot create " + record + ": " + std::strerror(errno));
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    throw ECliError("cannot record the owner of " + folder + ": " + std::strerror(err));
  }
  fd_ = fd;
}

namespace {
// A folder that a process is making is named "new-*" until its owner record
// is locked; one older than this was left by a process killed while making it.
constexpr auto kStagingAge = std::chrono::minutes(1);

// "<base>/<prefix>XXXXXX", made and claimed under a staging name, then renamed
// into place: a cleaner never sees a folder of that name without a locked
// owner record.
std::string MakeOwnedFolder(const std::string& base, const std::string& prefix, TFolderOwner& owner) {
  std::string staging = base + "/new-XXXXXX";
  if (!::mkdtemp(staging.data())) throw ECliError("cannot create a folder under " + base + ": " + std::strerror(errno));
  const std::string path = base + "/" + prefix + staging.substr(staging.size() - 6);
  try {
    owner.Claim(staging);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
      throw ECliError("cannot create the folder " + path + ": " + std::strerror(errno));
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  return path;
}

// The owner record of `folder` is present and no process holds its lock.
bool OwnerGone(const std::string& folder) {
  const std::string record = folder + "/" + kOwnerFile;
  int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The record must still be the one in the folder (not one a new owner put
  // there since it was opened).
  struct stat held {
  }, now{};
  const bool gone = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                    ::lstat(record.c_str(), &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
  ::close(fd);
  return gone;
}
}  // namespace

void RemoveStaleFolders(const std::string& base) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool staging = name.rfind("new-", 0) == 0;
    if (!staging && name.rfind("root-", 0) != 0 && name.rfind("work-", 0) != 0) continue;
    const std::string folder = it->path().string();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    bool stale;
    if (staging) {
      // Made by a process killed half-way, unless it is being made right now.
      std::error_code te;
      auto when = fs::last_write_time(folder, te);
      stale = !te && now - when > kStagingAge && (!fs::exists(folder + "/" + kOwnerFile, te) || OwnerGone(folder));
    } else {
      // Locked: its process is alive. No record: not made by this tool as it
      // is now; left alone.
      stale = OwnerGone(folder);
    }
    if (stale) {
      std::error_code rm;
      fs::remove_all(folder, rm);
    }
  }
}

TPrivateTempDir::TPrivateTempDir() {
  std::string base = UserTempBase();
  path_ = MakeOwnedFolder(base, "work-", owner_);
}

TPrivateTempDir::~TPrivateTempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TFirebirdEnvironment::~TFirebirdEnvironment() {
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TFirebirdEnvironment::Ensure() {
  if (!root_.empty()) return;
  std::string base = UserTempBase();
  std::string lock = PrivateFolder(base + "/firebird-lock");
  root_ = MakeOwnedFolder(base, "root-", owner_);
  try {
    // Every killed process leaves its root (about 1 MB) behind.
    RemoveStaleFolders(base);
    // The embedded engine's default mode opens a database file for one
    // process only; in SuperClassic mode the processes that share the lock
    // folder below open it together, so `status` or `conflicts` work while
    // `sync --watch` runs on the same databases.
    UsePrivateFirebirdRoot(root_, {"ServerMode = SuperClassic"});
  } catch (const std::exception& e) {
    throw ECliError("cannot prepare the Firebird engine: " + OneLine(e.what()));
  }
  ::setenv("FIREBIRD_LOCK", lock.c_str(), 1);
}

TDbSession::TDbSession() : owner_(std::make_unique<TComponent>(nullptr)) {
  provider_ = new TNvFbProvider(owner_.get());
}

TDbSession::~TDbSession() { Close(); }

bool IsLoginFailure(const std::exception& e) {
  // isc_login: "Your user name and password are not defined".
  constexpr intptr_t kLoginRefused = 335544472;
  if (const auto* fb = dynamic_cast<const EFbError*>(&e); fb && fb->GdsCode() == kLoginRefused) return true;
  return std::string(e.what()).find("user name and password are not defined") != std::string::npos;
}

namespace {
// The word of `text` that starts at `at`: up to a blank, ';' or the end.
std::string WordAt(const std::string& text, size_t at) {
  size_t end = text.find_first_of(" ;,\r\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
}  // namespace

std::string UdfHint(const std::string& message, const std::string& command) {
  if (message.find("module name or entrypoint could not be found") == std::string::npos ||
      (message.find("function STRLEN") == std::string::npos && message.find("function SUBSTR") == std::string::npos))
    return "";
  return "; the server does not run the UDFs STRLEN and SUBSTR that RPL$QUOTE_STR of that database calls "
         "(UdfAccess in its firebird.conf): write it with the engine's own functions with '" +
         command + " script --side local|remote --quote-builtin --apply', or allow ib_udf on that server";
}

bool ParseMissingPrivilege(const std::string& message, TMissingPrivilege& out) {
  const std::string head = "no permission for ";
  size_t at = message.find(head);
  if (at == std::string::npos) return false;
  at += head.size();
  out.privilege = UpperCase(WordAt(message, at));
  const std::string access = " access to ";
  size_t to = message.find(access, at);
  if (out.privilege.empty() || to == std::string::npos) return false;
  to += access.size();
  out.kind = UpperCase(WordAt(message, to));
  out.object = WordAt(message, to + out.kind.size() + 1);
  if (out.kind.empty() || out.object.empty()) return false;
  // Quoted names come as "NAME".
  if (out.object.size() > 1 && out.object.front() == '"' && out.object.back() == '"')
    out.object = out.object.substr(1, out.object.size() - 2);
  const std::string effective = "Effective user is ";
  size_t who = message.find(effective);
  out.login = who == std::string::npos ? std::string() : WordAt(message, who + effective.size());
  return true;
}

std::string TMissingPrivilege::Grant(const std::string& to) const {
  if (kind == "PROCEDURE" || kind == "FUNCTION" || kind == "PACKAGE")
    return "GRANT EXECUTE ON " + kind + " " + object + " TO " + to;
  if (kind == "GENERATOR" || kind == "SEQUENCE") return "GRANT USAGE ON GENERATOR " + object + " TO " + to;
  if (kind == "EXCEPTION" || kind == "DOMAIN") return "GRANT USAGE ON " + kind + " " + object + " TO " + to;
  return "GRANT " + privilege + " ON " + object + " TO " + to;
}

bool IsLogObject(const std::string& object) {
  return object == "RPL$LOG" || object == "RPL$CONFLICTS" || object == "RPL$USERS" || object == "GEN_RPL$CONFLICTS";
}

std::string ReplicationSide(const TConnectionTarget& target) {
  if (target.passwordWhich != "local" && target.passwordWhich != "remote") return "";
  return target.what.rfind("local", 0) == 0 ? "local" : "remote";
}

std::string PrivilegeHint(const std::string& message, const std::string& login, const std::string& where,
                          const std::string& side, const std::string& command) {
  TMissingPrivilege m;
  if (!ParseMissingPrivilege(message, m)) return "";
  const std::string who = m.login.empty() ? login : m.login;
  // The log's rights come with the login's row in RPL$USERS.
  if (IsLogObject(m.object) && !side.empty())
    return "; " + who + " may not read the replication log of " + where + ": add it to RPL$USERS with '" + command +
           " users add --side " + side + " " + who + "' (or, when it is listed there, '" + command +
           " users grant --side " + side + " " + who + "')";
  std::string hint = "; " + who + " may not " + m.privilege + " " + m.kind + " " + m.object + " in " + where +
                     ": run there, as its owner or an administrator, '" + m.Grant(who) + "'";
  if (!side.empty())
    hint += " (or '" + command + " users grant --side " + side + " " + who +
            "' for all that a replication login needs)";
  return hint;
}

bool ServerAddress(const std::string& dbName, std::string& host, std::string& port) {
  port = "3050";
  std::string rest = dbName;
  for (const char* scheme : {"inet://", "inet4://", "inet6://"}) {
    if (rest.rfind(scheme, 0) != 0) continue;
    rest = rest.substr(std::string(scheme).size());
    size_t end = rest.find('/');
    const std::string authority = rest.substr(0, end);
    if (authority.empty()) return false;
    size_t colon = std::string::npos;
    if (authority.front() == '[') colon = authority.find("]:") == std::string::npos ? colon : authority.find("]:") + 1;
    else if (authority.find(':') == authority.rfind(':')) colon = authority.find(':');  // not a bare IPv6 address
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    return !host.empty();
  }
  size_t colon = rest.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string authority = rest.substr(0, colon);
  if (authority.size() == 1) return false;  // a drive letter
  size_t slash = authority.find('/');
  host = authority.substr(0, slash);
  if (slash != std::string::npos && slash + 1 < authority.size()) port = authority.substr(slash + 1);
  return !host.empty();
}

std::string EngineHint(const std::string& message, const std::string& dbName, const std::string& command) {
  if (message.find("Database already opened with engine instance, incompatible with current") != std::string::npos)
    return "; another program holds this file with the embedded engine in its own mode (an isql-fb session, say): "
           "quit it and run the command again, or reach the database through a Firebird server";
  if (message.find("Unable to complete network request to host") != std::string::npos) {
    std::string host, port;
    const std::string where = ServerAddress(dbName, host, port) ? host + " port " + port : std::string("that host");
    return "; no Firebird server answers on " + where +
           ": start it (systemctl start firebird3.0), or check the host and port of the database in '" + command +
           " config show'";
  }
  return "";
}

std::string ConnectFailure(const TConnectionTarget& target, const std::exception& e) {
  std::string who = target.user.empty() ? std::string() : " as " + target.user;
  std::string text = "cannot open the " + target.what + " " + target.dbName + who + ": " + OneLine(e.what()) +
                     EngineHint(e.what(), target.dbName, target.command);
  if (IsLoginFailure(e)) {
    if (target.passwordWhich.empty()) text += "; check the login and the password given";
    else if (target.password.empty())
      text += "; no password is stored for " + target.user + ": store it with '" + target.command +
              " config set-password --which " + target.passwordWhich + "'";
    else
      text += "; the server refused the stored password of " + target.user + ": store the right one with '" +
              target.command + " config set-password --which " + target.passwordWhich + "'";
  }
  return text;
}

void TDbSession::Open(const TConnectionTarget& target, int replyTimeout) {
  target_ = target;
  if (target.dbName.empty()) throw ECliError("no database name is set for the " + target.what);
  db_ = provider_->NewDatabase(owner_.get());
  tr_ = provider_->NewTransaction(owner_.get());
  tr_->SetDatabase(db_);
  db_->SetTransaction(tr_);
  db_->SetDBName(target.dbName);
  db_->SetUserName(target.user);
  db_->SetPassword(target.password);
  db_->SetSQLDialect(target.dialect);
  db_->SetReplyTimeout(replyTimeout);
  const bool own = !Trim(target.charSet).empty();
  Connect(own ? target.charSet : "NONE");
  if (own) return;
  // The database's default, read through a first connection without
  // transliteration.
  const std::string charSet = DatabaseCharSet();
  target_.charSet = charSet;
  if (charSet == "NONE") return;
  try {
    if (tr_->GetActive()) tr_->Commit();
    db_->SetConnected(false);
  } catch (const std::exception& e) {
    throw EConnectFailed(ConnectFailure(target, e));
  }
  Connect(charSet);
}

void TDbSession::Connect(const std::string& charSet) {
  db_->SetCharSet(charSet);
  try {
    db_->SetConnected(true);
    tr_->StartTransaction();
  } catch (const std::exception& e) {
    throw EConnectFailed(ConnectFailure(target_, e));
  }
}

std::string TDbSession::DatabaseCharSet() {
  std::string charSet;
  try {
    TNvQuery* q = Query("select rdb$character_set_name as CS from rdb$database");
    q->Exec();
    if (!q->GetEof()) charSet = UpperCase(Trim(q->GetField("CS")->GetAsString()));
    q->Close();
  } catch (const std::exception& e) {
    throw EConnectFailed("cannot read the default character set of the " + target_.what + " " + target_.dbName + ": " +
                         OneLine(e.what()));
  }
  return charSet.empty() ? "NONE" : charSet;
}

std::string ResolveCharSet(const TConnectionTarget& target) {
  if (!Trim(target.charSet).empty()) return target.charSet;
  TConnectionTarget plain = target;
  plain.charSet = "NONE";
  TDbSession db;
  db.Open(plain);
  const std::string charSet = db.DatabaseCharSet();
  db.Close();
  return charSet;
}

TNvQuery* TDbSession::Query(const std::string& sql) {
  TNvQuery* q = provider_->NewQuery(owner_.get());
  q->SetDatabase(db_);
  q->SetTransaction(tr_);
  q->SetSQL(sql);
  return q;
}

void TDbSession::Commit() {
  if (tr_ && tr_->GetActive()) tr_->Commit();
}

void TDbSession::Close() {
  if (!db_) return;
  try {
    if (tr_->GetActive()) tr_->SetActive(false);
    db_->SetConnected(false);
  } catch (...) {
    // Closing after a failure: nothing more to report.
  }
}

}  // namespace replidex::cli
