// The configuration storage as the tool uses it.
#include "Settings.h"

#include "Commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Platform/Files.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace fs = std::filesystem;

// Turns the --config and --name options into one open configuration and hands out its fields as
// text, numbers and ready connection targets. The constructor only settles file_ and name_; Open
// has to run before a field is read, because storage_ is null until then. Open first checks the
// file or the per-user store, then builds the components under owner_, and last looks for the name
// and sets exists_. Connection targets take their passwords through Password, so a secret that
// cannot be read raises an error before a connection is tried.
const char* const kUserStorePath = "Software\\Replidex\\Configurations";

const std::vector<TOptionDef> kConfigOptions = {{"--config", true}, {"--name", true}};

namespace {
// The component's storage with the tool's own settings of a configuration.
// They are texts, so that a configuration that never set one stores no entry
// for it (an integer field would store its 0).
class TToolConfigStorage : public TNvConfigStorage {
 public:
  using TNvConfigStorage::TNvConfigStorage;
  void LoadFields() override {
    AddField(kSyncTimeLimitField, ftString, 10);
    TNvConfigStorage::LoadFields();
  }
};
}  // namespace

int SyncTimeLimit(const std::string& stored) {
  const std::string t = Trim(stored);
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return kDefaultSyncTimeLimit;
  const int v = std::stoi(t);
  return v > 0 ? v : kDefaultSyncTimeLimit;
}

std::vector<TOptionDef> WithConfigOptions(std::vector<TOptionDef> more) {
  std::vector<TOptionDef> all = kConfigOptions;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TSide ParseSide(const std::string& text, const std::string& option) {
  if (text == "local") return TSide::Local;
  if (text == "remote") return TSide::Remote;
  throw EUsage(option + " must be local or remote, not '" + text + "'");
}

const char* SideName(TSide side) { return side == TSide::Local ? "local" : "remote"; }

// Trimming comes before the empty check, so a name of blanks alone is refused too; " repl "
// becomes "REPL".
std::string NormalizeLogin(const std::string& name, const std::string& option) {
  std::string n = Trim(name);
  if (n.empty()) throw EUsage(option + " needs a login name");
  if (n.find('"') != std::string::npos)
    throw EUsage(option + ": quoted (case-sensitive) login names are not supported; use a plain name");
  // Without the cast, a byte such as 0xC3 would be negative where char is signed and would count
  // as a control character.
  for (char c : n)
    if (static_cast<unsigned char>(c) < 0x20) throw EUsage(option + ": the login name holds a control character");
  return UpperCase(n);
}

TSettings::TSettings(const TArgs& args) : owner_(std::make_unique<TComponent>(nullptr)) {
  file_ = args.Get("--config");
  name_ = Trim(args.Get("--name"));
  // An option given with an empty value is an error here. Let through, an empty --config would
  // select the per-user store, since UsesFile tests only whether file_ is empty.
  if (args.Has("--config") && file_.empty()) throw EUsage("--config needs a file name");
  if (args.Has("--name") && name_.empty()) throw EUsage("--name needs a configuration name");
  if (!file_.empty()) {
    // Works on the text of the path alone, so the file need not exist yet and links stay
    // unresolved: "../a.ini" typed in /srv/x becomes "/srv/a.ini". If the current folder cannot be
    // found, the name stays as typed.
    std::error_code ec;
    fs::path p = fs::absolute(file_, ec);
    if (!ec) file_ = p.lexically_normal().string();
  }
}

TSettings::~TSettings() {
  // The components bound to the storage go first (created after it).
  owner_.reset();
}

std::string TSettings::Where() const { return UsesFile() ? "file " + file_ : std::string("the per-user store"); }

// The name becomes part of a file name, so each byte outside the listed set turns into an
// underscore: "My Shop" with kind "tables" and the file /srv/r.ini gives
// "/srv/My_Shop-tables.ini".
std::string TSettings::DefaultListPath(const std::string& name, const std::string& kind) const {
  std::string safe;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    safe += ok ? c : '_';
  }
  // Keeps the list from becoming a hidden file: ".x" becomes "_.x", and an empty name becomes "_".
  if (safe.empty() || safe[0] == '.') safe = "_" + safe;
  std::string dir = UsesFile() ? ParentDir(file_) : UserConfigDir() + "/replidex/lists";
  // An empty folder would otherwise put the list in the root folder, because a slash is added
  // next.
  if (dir.empty()) dir = ".";
  return dir + "/" + safe + "-" + kind + ".ini";
}

namespace {
// The INI reader takes 8-bit text (Windows-1252 or ASCII). A file saved as
// UTF-16, or as UTF-8 with a byte order mark, would read as no configuration
// or as one without its first entries: refused with what to do instead.
void RefuseOtherEncodings(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  char head[512];
  in.read(head, sizeof head);
  const std::string start(head, static_cast<size_t>(in.gcount()));
  if (start.rfind("\xEF\xBB\xBF", 0) == 0)
    throw EConfigError("the configuration file " + file +
                       " starts with a UTF-8 byte order mark, which the tool would read as part of its first line; "
                       "save it without one (sed -i '1s/^\\xEF\\xBB\\xBF//' " +
                       ShellWord(file) + ")");
  // UTF-16: a byte order mark, or (without one) ASCII text with a NUL
  // before or after every character.
  size_t evenNul = 0, oddNul = 0;
  for (size_t i = 0; i < start.size(); ++i)
    if (start[i] == '\0') ++(i % 2 ? oddNul : evenNul);
  const bool alternate = start.size() >= 4 && (evenNul * 2 >= start.size() / 2 || oddNul * 2 >= start.size() / 2) &&
                         std::min(evenNul, oddNul) == 0;
  if (start.rfind("\xFF\xFE", 0) == 0 || start.rfind("\xFE\xFF", 0) == 0 || alternate)
    throw EConfigError("the configuration file " + file +
                       " is UTF-16 text; the tool reads 8-bit text: convert it (iconv -f UTF-16 -t WINDOWS-1252 " +
                       ShellWord(file) + " > new.ini, then move new.ini in its place)");
  if (evenNul + oddNul > 0)
    throw EConfigError("the configuration file " + file + " holds NUL bytes: it is no text file, so no configuration");
}
}  // namespace

void TSettings::Open(bool create, bool withLists) {
  if (UsesFile()) {
    std::error_code ec;
    bool present = fs::exists(file_, ec);
    if (present && fs::is_directory(file_, ec)) throw EConfigError("the configuration file " + file_ + " is a folder");
    // A FIFO would hang the tool and a device such as /dev/zero never ends.
    if (present && !fs::is_regular_file(file_, ec))
      throw EConfigError("the configuration file " + file_ + " is not a regular file");
    if (!present && !create)
      throw EConfigError("the configuration file " + file_ + " does not exist; check the path given with --config, " +
                         "or create it with 'replidex --config " + ShellWord(file_) + " config init --name " +
                         (name_.empty() ? std::string("NAME") : ShellWord(name_)) +
                         " --local DB --remote DB --local-user LOGIN --remote-user LOGIN'");
    if (present && ::access(file_.c_str(), R_OK) != 0)
      throw EConfigError("cannot read the configuration file " + file_ + ": " + std::strerror(errno));
    if (present) RefuseOtherEncodings(file_);
    if (!present) {
      std::string parent = ParentDir(file_);
      if (!parent.empty() && !fs::is_directory(parent, ec))
        throw EConfigError("the folder of the configuration file " + file_ + " does not exist");
    }
  }
  if (!UsesFile()) {
    // A per-user store that cannot be read whole is never written over, and
    // no command works on what could be read of it.
    std::string damage, file;
    try {
      TRegistryIniFile probe(kUserStorePath);
      damage = probe.Damage();
      file = probe.FileName();
    } catch (const std::exception& e) {
      throw EConfigError("cannot load the configurations of " + Where() + ": " + OneLine(e.what()));
    }
    if (!damage.empty())
      throw EConfigError("the per-user store " + file + " cannot be read whole (" + damage +
                         "); it was left as it is: repair or remove it");
  }
  storage_ = new TToolConfigStorage(owner_.get());
  storage_->SetUseRegistry(!UsesFile());
  storage_->SetPath(UsesFile() ? file_ : std::string(kUserStorePath));
  storage_->Loaded();
  if (withLists) {
    tables_ = new TNvTables(owner_.get());
    tables_->Loaded();
    tables_->SetConfigStorage(storage_);
    procedures_ = new TNvProcedures(owner_.get());
    procedures_->Loaded();
    procedures_->SetConfigStorage(storage_);
  }
  try {
    storage_->Open();
  } catch (const std::exception& e) {
    throw EConfigError("cannot load the configurations of " + Where() + ": " + OneLine(e.what()));
  }
  if (storage_->RecordCount() == 0) {
    exists_ = false;
    if (create) return;
    throw EConfigError(
        "no configuration in " + Where() + "; create one with 'replidex" +
        (UsesFile() ? " --config " + ShellWord(file_) : std::string()) + " config init --name " +
        (name_.empty() ? std::string("NAME") : ShellWord(name_)) +
        " --local DB --remote DB --local-user LOGIN --remote-user LOGIN'" +
        (UsesFile() ? std::string() : std::string(", or name the file that holds yours with --config FILE")));
  }
  if (name_.empty()) {
    exists_ = true;
    return;
  }
  storage_->SetConfigName(name_);
  exists_ = SameText(storage_->GetConfigName(), name_);
  if (!exists_ && !create) {
    std::string known;
    for (storage_->First(); !storage_->Eof(); storage_->Next())
      known += (known.empty() ? "" : ", ") + storage_->FieldByName("ConfigName")->AsString();
    throw EConfigError("no configuration named '" + name_ + "' in " + Where() + " (there is: " + known + ")");
  }
}

// Gives the stored spelling when the configuration exists, else the spelling asked for.
std::string TSettings::Name() const {
  if (exists_) return storage_->GetConfigName();
  return name_;
}

std::string TSettings::Text(const std::string& field) const { return storage_->FieldByName(field)->AsString(); }

// A null field reads as 0, so callers cannot tell it from a stored 0.
int TSettings::Integer(const std::string& field) const {
  TField* f = storage_->FieldByName(field);
  return f->IsNull() ? 0 : f->AsInteger();
}

const char* TSettings::PasswordOption(const std::string& field) {
  if (SameText(field, "LocalPassword")) return "local";
  if (SameText(field, "RemotePassword")) return "remote";
  return "admin";
}

std::string TSettings::SecretProblem(const std::string& field) const {
  std::string why = storage_->SecretError(field);
  if (why.empty()) return why;
  return why + "; store it again with '" + Command("config set-password --which ") + PasswordOption(field) + "'";
}

std::string TSettings::Password(const std::string& field) const {
  std::string why = SecretProblem(field);
  if (!why.empty()) throw EConfigError("the stored password cannot be read: " + why);
  return Text(field);
}

TConnectionTarget TSettings::Replication(TSide side) const {
  TConnectionTarget c;
  if (side == TSide::Local) {
    c.what = "local database";
    c.dbName = Text("LocalDBName");
    c.user = Text("RemoteUserName");
    c.password = Password("RemotePassword");
    c.charSet = Text("LocalCharSet");
    c.dialect = Integer("LocalSQLDialect");
    c.passwordWhich = "remote";
  } else {
    c.what = "remote database";
    c.dbName = Text("RemoteDBName");
    c.user = Text("LocalUserName");
    c.password = Password("LocalPassword");
    c.charSet = Text("RemoteCharSet");
    c.dialect = Integer("RemoteSQLDialect");
    c.passwordWhich = "local";
  }
  c.command = Command("");
  return c;
}

TConnectionTarget TSettings::Admin(TSide side) const {
  TConnectionTarget c = Replication(side);
  c.user = Text("LocalSYSDBAName");
  c.password = Password("LocalSYSDBAPassword");
  c.passwordWhich = "admin";
  return c;
}

namespace {
// The catalogue's letter of a privilege word.
std::string PrivilegeLetter(const std::string& word) {
  if (word == "EXECUTE") return "X";
  if (word == "USAGE") return "G";
  if (word == "REFERENCES") return "R";
  return word.substr(0, 1);  // SELECT, INSERT, UPDATE, DELETE
}
}  // namespace

std::string TSettings::LogRightsHint(TSide side, const std::string& login, const std::string& where) const {
  // Whether the login is still listed, as the administrator sees it.
  int listed = -1;
  try {
    TDbSession db;
    db.Open(Admin(side));
    TNvQuery* q = db.Query("select count(*) from RPL$USERS where LOGIN = :login");
    q->GetParam("login")->SetAsString(login);
    q->Exec();
    listed = q->GetFieldByIndex(0)->GetAsInteger() > 0 ? 1 : 0;
    q->Close();
  } catch (const std::exception&) {
    // The administrator cannot tell either: both commands are named.
  }
  const std::string add = Command(std::string("users add --side ") + SideName(side) + " " + login);
  const std::string grant = Command(std::string("users grant --side ") + SideName(side) + " " + login);
  if (listed == 0)
    return "; " + login + " may not read the replication log of " + where + ": it is not in its RPL$USERS (not " +
           "added yet, or taken out with 'users remove'), so nothing made there is logged for it; add it with '" + add +
           "'";
  if (listed == 1)
    return "; " + login + " may not read the replication log of " + where + ": give it the log's rights again with '" +
           grant + "'";
  return "; " + login + " may not read the replication log of " + where + ": add it to RPL$USERS with '" + add +
         "' (or, when it is listed there, '" + grant + "')";
}

std::string TSettings::PrivilegeHint(const std::string& message) const {
  TMissingPrivilege m;
  if (!ParseMissingPrivilege(message, m)) return "";
  const std::string key = m.privilege + " " + m.kind + " " + m.object + " " + m.login;
  if (auto it = privilege_hints_.find(key); it != privilege_hints_.end()) return it->second;
  // The remote user opens the local database, the local user the remote one.
  std::vector<TSide> sides;
  for (TSide side : {TSide::Local, TSide::Remote}) {
    const std::string login = Text(side == TSide::Local ? "RemoteUserName" : "LocalUserName");
    if (!m.login.empty()) {
      if (SameText(m.login, login)) sides.push_back(side);
      continue;
    }
    // Not named: the side whose catalogue has the object without the right
    // for the login (or PUBLIC).
    try {
      TDbSession db;
      db.Open(Replication(side));
      TNvQuery* q = db.Query(
          "select (select count(*) from rdb$user_privileges where rdb$user in (:login, 'PUBLIC') and "
          "rdb$relation_name = :object and rdb$privilege = :letter), (select count(*) from rdb$relations where "
          "rdb$relation_name = :object) + (select count(*) from rdb$procedures where rdb$procedure_name = :object) + "
          "(select count(*) from rdb$generators where rdb$generator_name = :object) + (select count(*) from "
          "rdb$exceptions where rdb$exception_name = :object) + (select count(*) from rdb$fields where "
          "rdb$field_name = :object and coalesce(rdb$system_flag, 0) = 0) from rdb$database");
      q->GetParam("login")->SetAsString(UpperCase(login));
      q->GetParam("object")->SetAsString(m.object);
      q->GetParam("letter")->SetAsString(PrivilegeLetter(m.privilege));
      q->Exec();
      if (q->GetFieldByIndex(0)->GetAsInteger() == 0 && q->GetFieldByIndex(1)->GetAsInteger() > 0)
        sides.push_back(side);
      q->Close();
    } catch (const std::exception&) {
      // A side that cannot be asked is not named.
    }
  }
  std::string hint;
  for (TSide side : sides) {
    const bool local = side == TSide::Local;
    const std::string login = m.login.empty() ? UpperCase(Text(local ? "RemoteUserName" : "LocalUserName")) : m.login;
    const std::string where = std::string("the ") + SideName(side) + " database " +
                              Text(local ? "LocalDBName" : "RemoteDBName");
    hint += IsLogObject(m.object) ? LogRightsHint(side, login, where)
                                  : cli::PrivilegeHint(message, login, where, SideName(side), Command(""));
  }
  privilege_hints_[key] = hint;
  return hint;
}

std::string ShellWord(const std::string& word) {
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && (std::isalnum(c) || std::strchr("_./:=@%+,-", c) != nullptr) && c != 0;
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string TSettings::Command(const std::string& rest) const {
  std::string out = "replidex";
  if (!file_.empty()) out += " --config " + ShellWord(file_);
  if (!name_.empty()) out += " --name " + ShellWord(name_);
  return rest.empty() ? out : out + " " + rest;
}

std::string TSettings::NamedCommand(const std::string& rest) const {
  std::string out = "replidex";
  if (!file_.empty()) out += " --config " + ShellWord(file_);
  out += " --name " + ShellWord(Name());
  return rest.empty() ? out : out + " " + rest;
}

std::string TSettings::Advice(const std::string& message) const {
  // The engine names a host that does not answer, not the database: the
  // side whose server is on that host.
  std::string dbName;
  for (const char* field : {"LocalDBName", "RemoteDBName"}) {
    std::string host, port;
    if (ServerAddress(Text(field), host, port) && message.find("\"" + host + "\"") != std::string::npos) {
      dbName = Text(field);
      break;
    }
  }
  return PrivilegeHint(message) + UdfHint(message, Command("")) + EngineHint(message, dbName, Command(""));
}

bool OnServer(const std::string& dbName) { return dbName.find(':') != std::string::npos; }

}  // namespace replidex::cli
