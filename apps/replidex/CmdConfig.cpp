// replidex config init | set-password | show | list
#include <cstdio>
#include <filesystem>

#include "Commands.h"
#include "Settings.h"
#include "Platform/Files.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

// A value the field cannot hold whole is refused, never cut.
void SetText(TNvConfigStorage* s, const char* field, const std::string& value) {
  TField* f = s->FieldByName(field);
  if (value.find('\0') != std::string::npos)
    throw EUsage(std::string("the value for ") + field + " holds a NUL character");
  if (value.size() > static_cast<size_t>(f->Size()))
    throw EUsage(std::string("the value for ") + field + " is " + std::to_string(value.size()) +
                 " characters long, more than the " + std::to_string(f->Size()) + " it can keep; nothing was stored");
  f->SetAsString(value);
}

// Posts the pending Append or Edit of the storage. Callers put the record in that state and fill
// its fields first.
void Save(TSettings& settings) {
  try {
    settings.Storage()->Post();
  } catch (const std::exception& e) {
    // Cancel drops the pending record before the error goes up, so the storage is not left in the
    // middle of an edit.
    settings.Storage()->Cancel();
    throw ECliError("cannot save the configuration in " + settings.Where() + ": " + OneLine(e.what()));
  }
}

// An embedded database given as a relative path is stored absolute: the
// tool, a service or another user may run from another folder. Server names
// ("host:/path", "host/port:/path", URLs) are kept as they are.
std::string StoredDatabaseName(const std::string& given) {
  // Run from /srv/app, "data/shop.fdb" becomes "/srv/app/data/shop.fdb" and "../shop.fdb" becomes
  // "/srv/shop.fdb". The file need not exist, because the path is worked out from its text and the
  // current folder alone.
  const std::string name = Trim(given);
  // A colon anywhere marks a server name, so "host:/db/shop.fdb" comes back unchanged. The empty
  // test must stay first, because name[0] is read right after it.
  if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos) return name;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(name, ec);
  // When the current folder cannot be determined, the trimmed name is stored as it was given.
  return ec ? name : p.lexically_normal().string();
}

int ConfigInit(const std::vector<std::string>& words, bool hint) {
  TArgs args(words,
             WithConfigOptions({{"--local", true},
                                {"--remote", true},
                                {"--local-user", true},
                                {"--remote-user", true},
                                {"--admin", true},
                                {"--charset", true},
                                {"--dialect", true},
                                {"--frequency", true},
                                {"--time-limit", true},
                                {"--tables-file", true},
                                {"--procedures-file", true}}),
             "config init");
  args.ExpectPositional(0, 0, "");
  if (!args.Has("--name")) throw EUsage("'replidex config init' needs --name NAME");
  int dialect = args.GetInt("--dialect", 3);
  if (args.Has("--dialect") && dialect != 1 && dialect != 3) throw EUsage("--dialect must be 1 or 3");
  int frequency = args.GetInt("--frequency", 0);
  if (frequency < 0) throw EUsage("--frequency must be 0 (off) or a number of seconds");
  const int timeLimit = args.GetInt("--time-limit", 0);
  if (timeLimit < 0) throw EUsage("--time-limit must be a number of seconds (0: the default)");
  std::string localUser, remoteUser, admin;
  if (args.Has("--local-user")) localUser = NormalizeLogin(args.Get("--local-user"), "--local-user");
  if (args.Has("--remote-user")) remoteUser = NormalizeLogin(args.Get("--remote-user"), "--remote-user");
  if (args.Has("--admin")) admin = NormalizeLogin(args.Get("--admin"), "--admin");
  for (const char* opt : {"--local", "--remote", "--charset", "--tables-file", "--procedures-file"})
    if (args.Has(opt) && Trim(args.Get(opt)).empty()) throw EUsage(std::string(opt) + " needs a value");

  TSettings settings(args);
  settings.Open(/*create*/ true);
  TNvConfigStorage* s = settings.Storage();
  bool isNew = !settings.Exists();
  if (isNew) {
    for (const char* opt : {"--local", "--remote", "--local-user", "--remote-user"})
      if (!args.Has(opt)) throw EUsage(std::string("a new configuration needs ") + opt);
    s->Append();
    SetText(s, "ConfigName", Trim(args.Get("--name")));
    SetText(s, "LocalSYSDBAName", "SYSDBA");
    // No character set: each connection takes its database's default (see
    // TDbSession::Open).
    s->FieldByName("LocalSQLDialect")->SetAsInteger(dialect);
    s->FieldByName("RemoteSQLDialect")->SetAsInteger(dialect);
    s->FieldByName("AutoReplicateFrequency")->SetAsInteger(frequency);
    SetText(s, "TablesPath", settings.DefaultListPath(Trim(args.Get("--name")), "tables"));
    SetText(s, "ProceduresPath", settings.DefaultListPath(Trim(args.Get("--name")), "procedures"));
  } else {
    s->Edit();
  }
  if (args.Has("--local")) SetText(s, "LocalDBName", StoredDatabaseName(args.Get("--local")));
  if (args.Has("--remote")) SetText(s, "RemoteDBName", StoredDatabaseName(args.Get("--remote")));
  if (args.Has("--local-user")) SetText(s, "LocalUserName", localUser);
  if (args.Has("--remote-user")) SetText(s, "RemoteUserName", remoteUser);
  if (args.Has("--admin")) SetText(s, "LocalSYSDBAName", admin);
  if (args.Has("--charset")) {
    SetText(s, "LocalCharSet", UpperCase(Trim(args.Get("--charset"))));
    SetText(s, "RemoteCharSet", UpperCase(Trim(args.Get("--charset"))));
  }
  if (args.Has("--dialect")) {
    s->FieldByName("LocalSQLDialect")->SetAsInteger(dialect);
    s->FieldByName("RemoteSQLDialect")->SetAsInteger(dialect);
  }
  if (args.Has("--frequency")) s->FieldByName("AutoReplicateFrequency")->SetAsInteger(frequency);
  if (args.Has("--time-limit")) SetText(s, kSyncTimeLimitField, timeLimit > 0 ? std::to_string(timeLimit) : "");
  if (args.Has("--tables-file")) SetText(s, "TablesPath", Trim(args.Get("--tables-file")));
  if (args.Has("--procedures-file")) SetText(s, "ProceduresPath", Trim(args.Get("--procedures-file")));
  std::string name = s->FieldByName("ConfigName")->AsString();
  const std::string tablesPath = CompleteListPath(s->FieldByName("TablesPath")->AsString(), s->Path());
  Save(settings);
  const std::string folder = ParentDir(tablesPath);
  if (!settings.UsesFile() && folder == ParentDir(settings.DefaultListPath(name, "tables"))) {
    // The lists of the per-user store have a folder of their own.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw ECliError("cannot create the folder " + folder + " of the lists: " + ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  std::printf("%s configuration '%s' in %s\n", isNew ? "Created" : "Updated", Printable(name).c_str(),
              Printable(settings.Where()).c_str());
  if (isNew && hint && !Quiet())
    std::printf("Next: store the passwords with '%s' (embedded databases need none).\n",
                Printable(settings.Command("config set-password --which local|remote|admin")).c_str());
  return kExitOk;
}

// Opens the databases the login of `which` opens, with the new password. A
// password the server refuses raises ECliError (nothing is stored); a server
// that cannot be reached, or a database it cannot open, leaves the password
// unchecked, which is said on standard error.
void CheckPassword(const TSettings& settings, TFirebirdEnvironment& firebird, const std::string& which,
                   const std::string& password) {
  // The targets are built here: the stored password, which may be the
  // unreadable one being replaced, is never read.
  auto make = [&](const char* side, const char* userField) {
    TConnectionTarget t;
    t.what = std::string(side) + " database";
    t.dbName = settings.Text(std::string(side == std::string("local") ? "Local" : "Remote") + "DBName");
    t.charSet = settings.Text(std::string(side == std::string("local") ? "Local" : "Remote") + "CharSet");
    t.dialect = settings.Integer(std::string(side == std::string("local") ? "Local" : "Remote") + "SQLDialect");
    t.user = settings.Text(userField);
    t.passwordWhich = which;
    return t;
  };
  std::vector<TConnectionTarget> targets;
  if (which == "local") targets.push_back(make("remote", "LocalUserName"));
  else if (which == "remote") targets.push_back(make("local", "RemoteUserName"));
  else targets = {make("local", "LocalSYSDBAName"), make("remote", "LocalSYSDBAName")};
  for (TConnectionTarget& target : targets) {
    if (!OnServer(target.dbName)) continue;  // an embedded file checks no password
    target.password = password;
    firebird.Ensure();
    TDbSession db;
    try {
      db.Open(target);
    } catch (const ECliError& e) {
      if (IsLoginFailure(e))
        throw ECliError("the server of the " + target.what + " " + target.dbName + " refused " + target.user +
                        " with this password; nothing was stored (check it, or store it unchecked with --no-check)");
      WarningLine("the password was not checked: " + OneLine(e.what()));
    }
  }
}

int ConfigSetPassword(const std::vector<std::string>& words, TFirebirdEnvironment& firebird) {
  TArgs args(words, WithConfigOptions({{"--which", true}, {"--no-check", false}}), "config set-password");
  args.ExpectPositional(0, 0, "");
  if (!args.Has("--which")) throw EUsage("'replidex config set-password' needs --which local|remote|admin");
  std::string which = args.Get("--which");
  const char* field = nullptr;
  const char* userField = nullptr;
  if (which == "local") field = "LocalPassword", userField = "LocalUserName";
  else if (which == "remote") field = "RemotePassword", userField = "RemoteUserName";
  else if (which == "admin") field = "LocalSYSDBAPassword", userField = "LocalSYSDBAName";
  else throw EUsage("--which must be local, remote or admin, not '" + which + "'");

  TSettings settings(args);
  settings.Open();
  std::string user = settings.Text(userField);
  std::string password = ReadSecretLine("Password of " + which + " login " + user + ": ");
  if (password.empty()) throw ECliError("the password is empty; nothing was stored");
  const size_t room = static_cast<size_t>(settings.Storage()->FieldByName(field)->Size());
  if (password.find('\0') != std::string::npos)
    throw ECliError("the password holds a NUL character, which cannot be stored; nothing was stored");
  if (password.size() > room)
    throw ECliError("the password is " + std::to_string(password.size()) + " characters long, more than the " +
                    std::to_string(room) + " a stored password can keep; nothing was stored");
  if (!args.Has("--no-check")) CheckPassword(settings, firebird, which, password);
  settings.Storage()->Edit();
  settings.Storage()->FieldByName(field)->SetAsString(password);
  Save(settings);
  std::printf("Stored the password of the %s login %s of configuration '%s' (protected for this user).\n",
              which.c_str(), Printable(user).c_str(), Printable(settings.Name()).c_str());
  return kExitOk;
}

// The problem is asked for first, so a stored password that cannot be read shows as UNREADABLE and
// is not mistaken for a missing one.
std::string PasswordState(TSettings& s, const char* field) {
  if (!s.SecretProblem(field).empty()) return "UNREADABLE";
  return s.Text(field).empty() ? "no password" : "password set";
}

int ConfigShow(const std::vector<std::string>& words) {
  TArgs args(words, kConfigOptions, "config show");
  args.ExpectPositional(0, 0, "");
  TSettings s(args);
  s.Open();
  auto dialect = [&](const char* f) { return std::to_string(s.Integer(f)); };
  auto text = [&](const char* f) { return Printable(s.Text(f)); };
  auto charset = [&](const char* f) {
    return Trim(s.Text(f)).empty() ? std::string("the database's default") : Printable(s.Text(f));
  };
  std::printf("Configuration '%s' in %s\n", Printable(s.Name()).c_str(), Printable(s.Where()).c_str());
  std::printf("  local database   %s  (character set %s, dialect %s)\n", text("LocalDBName").c_str(),
              charset("LocalCharSet").c_str(), dialect("LocalSQLDialect").c_str());
  std::printf("  remote database  %s  (character set %s, dialect %s)\n", text("RemoteDBName").c_str(),
              charset("RemoteCharSet").c_str(), dialect("RemoteSQLDialect").c_str());
  std::printf("  local user       %-12s %-13s opens the remote database\n", text("LocalUserName").c_str(),
              PasswordState(s, "LocalPassword").c_str());
  std::printf("  remote user      %-12s %-13s opens the local database\n", text("RemoteUserName").c_str(),
              PasswordState(s, "RemotePassword").c_str());
  std::printf("  administrator    %-12s %-13s prepares both databases (script, users)\n",
              text("LocalSYSDBAName").c_str(), PasswordState(s, "LocalSYSDBAPassword").c_str());
  int f = s.Integer("AutoReplicateFrequency");
  std::printf("  sync --watch     %s\n", f > 0 ? ("every " + std::to_string(f) + " s").c_str() : "off (frequency 0)");
  const std::string limit = s.Text(kSyncTimeLimitField);
  std::printf("  time limit       %d s a run of sync --all%s\n", SyncTimeLimit(limit),
              SyncTimeLimit(limit) == kDefaultSyncTimeLimit && Trim(limit) != std::to_string(kDefaultSyncTimeLimit)
                  ? " (the default)"
                  : "");
  std::printf("  table list       %s\n",
              Printable(CompleteListPath(s.Text("TablesPath"), s.Storage()->Path())).c_str());
  std::printf("  procedure list   %s\n",
              Printable(CompleteListPath(s.Text("ProceduresPath"), s.Storage()->Path())).c_str());
  for (const char* field : {"LocalPassword", "RemotePassword", "LocalSYSDBAPassword"}) {
    std::string why = s.SecretProblem(field);
    if (!why.empty())
      std::printf("  unreadable %s password: %s\n", TSettings::PasswordOption(field), OneLine(why).c_str());
  }
  return kExitOk;
}

int ConfigList(const std::vector<std::string>& words) {
  TArgs args(words, kConfigOptions, "config list");
  args.ExpectPositional(0, 0, "");
  TSettings s(args);
  s.Open();
  // With --name: that configuration alone (one the store lacks is refused).
  if (args.Has("--name")) {
    std::printf("%s\n", Printable(s.Name()).c_str());
    return kExitOk;
  }
  TNvConfigStorage* st = s.Storage();
  for (st->First(); !st->Eof(); st->Next())
    std::printf("%s\n", Printable(st->FieldByName("ConfigName")->AsString()).c_str());
  return kExitOk;
}

}  // namespace

int RunConfig(TCommandContext& ctx) {
  std::string action = TakeAction(ctx.words, {"--config", "--name", "--local", "--remote", "--local-user",
                                              "--remote-user", "--admin", "--charset", "--dialect", "--frequency",
                                              "--time-limit", "--tables-file", "--procedures-file", "--which"});
  if (action.empty()) throw EUsage("'replidex config' needs an action: init, set-password, show or list");
  if (action == "init") return ConfigInit(ctx.words, ctx.command != "demo");
  if (action == "set-password") return ConfigSetPassword(ctx.words, *ctx.firebird);
  if (action == "show") return ConfigShow(ctx.words);
  if (action == "list") return ConfigList(ctx.words);
  throw EUsage("unknown action 'config " + action + "' (init, set-password, show or list)");
}

}  // namespace replidex::cli
