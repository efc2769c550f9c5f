// replidex users: the logins changes are logged for (RPL$USERS of a side),
// and the rights a replication login needs there.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>

#include "Commands.h"
#include "RplTables.h"
#include <replidex/NvConf/NvConfSql.h>
#include <replidex/Platform/Variant.h>
#include "ReplayGrants.h"
#include "Settings.h"

namespace replidex::cli {

namespace {

// Which configured login a RPL$USERS row stands for.
std::string LoginRole(const TSettings& s, TSide side, const std::string& login) {
  if (side == TSide::Local && login == s.Text("RemoteUserName"))
    return "remote user: the replicator reads the local changes as this login";
  if (side == TSide::Remote && login == s.Text("LocalUserName"))
    return "local user: the replicator reads the remote changes as this login";
  return "";
}

int UsersList(const TSettings& s, TDbSession& db, TSide side) {
  TNvQuery* q = db.Query("select LOGIN, LIBELLE from RPL$USERS order by LOGIN");
  ExecOnSide(q, db);
  int n = 0;
  std::printf("RPL$USERS of the %s database %s:\n", SideName(side), Printable(db.Target().dbName).c_str());
  for (; !q->GetEof(); q->Next(), ++n) {
    std::string login = Trim(q->GetField("LOGIN")->GetAsString());
    std::string label = Trim(q->GetField("LIBELLE")->GetAsString());
    std::string role = LoginRole(s, side, login);
    std::printf("  %s%s%s%s\n", Pad(Printable(login), 20).c_str(),
                label.empty() ? "" : ("\"" + Printable(label) + "\"  ").c_str(), role.empty() ? "" : "(",
                role.empty() ? "" : (Printable(role) + ")").c_str());
  }
  if (n == 0) std::printf("  (none: changes in this database are logged for nobody)\n");
  std::string expected = side == TSide::Local ? s.Text("RemoteUserName") : s.Text("LocalUserName");
  if (!expected.empty()) {
    TNvQuery* c = db.Query("select count(*) as N from RPL$USERS where LOGIN = :login");
    c->GetParam("login")->SetAsString(expected);
    ExecOnSide(c, db);
    if (c->GetField("N")->GetAsInteger() == 0)
      std::printf("Note: %s is not listed, so 'replidex sync' finds no changes of this database; add it with "
                  "'%s'.\n",
                  Printable(expected).c_str(),
                  Printable(s.Command(std::string("users add --side ") + SideName(side) + " " + expected)).c_str());
  }
  return kExitOk;
}

bool ServerHasObjectPrivileges(TDbSession& db) {
  TNvQuery* v = db.Query("select rdb$get_context('SYSTEM', 'ENGINE_VERSION') as V from rdb$database");
  bool objectGrants = false;
  try {
    v->Exec();
    objectGrants = !v->GetEof() && std::atoi(v->GetField("V")->GetAsString().c_str()) >= 3;
  } catch (const std::exception&) {
    // Servers before 2.1 do not say; they know no object privileges either.
  }
  v->Close();
  return objectGrants;
}

// Grants (or revokes) RPL$LOG and RPL$CONFLICTS to a replication login: the
// schema grants them to nobody else.
void GrantLog(TDbSession& db, const std::string& login, bool revoke) {
  const bool objectGrants = ServerHasObjectPrivileges(db);
  for (const TNvStatement& st : confsql::UserGrantStatements(login, objectGrants, revoke)) {
    TNvQuery* g = db.Query(st.front());
    ExecOnSide(g, db);
  }
}

std::vector<std::string> Names(TDbSession& db, const std::string& sql) {
  TNvQuery* q = db.Query(sql);
  ExecOnSide(q, db);
  std::vector<std::string> out;
  for (; !q->GetEof(); q->Next()) out.push_back(Trim(q->GetFieldByIndex(0)->GetAsString()));
  q->Close();
  return out;
}

// The generator or procedure a key expression of the tables list calls:
// GEN_ID(G, n) gives {G, false}, (SELECT C FROM P(...)) gives {P, true}.
std::optional<std::pair<std::string, bool>> KeySource(const std::string& expression) {
  const std::string e = UpperCase(expression);
  auto identifierAt = [&](size_t at) {
    while (at < e.size() && (e[at] == ' ' || e[at] == '\t')) ++at;
    size_t end = at;
    while (end < e.size() && (std::isalnum(static_cast<unsigned char>(e[end])) || e[end] == '_' || e[end] == '$'))
      ++end;
    return e.substr(at, end - at);
  };
  if (size_t at = e.find("GEN_ID("); at != std::string::npos) {
    std::string name = identifierAt(at + 7);
    if (!name.empty()) return std::make_pair(name, false);
  }
  if (size_t at = e.find(" FROM "); at != std::string::npos && e.find("SELECT") != std::string::npos) {
    std::string name = identifierAt(at + 6);
    if (!name.empty()) return std::make_pair(name, true);
  }
  return std::nullopt;
}

// What a replication login needs on one database besides the log: to read
// and write the replicated tables (those with capture triggers here), to
// call the wrappers (a replayed call runs the wrapper), to draw keys from
// the generators and procedures the tables list names for them, and what
// the triggers of those tables and the wrapped procedures use, down to what
// they call. The GRANT statements, or with `revoke` the REVOKE statements
// that take them back.
std::vector<std::string> ReplicationGrants(const TSettings& s, TDbSession& db, const std::string& login,
                                           bool revoke = false) {
  std::vector<std::string> out;
  const std::string verb = revoke ? "REVOKE " : "GRANT ", to = (revoke ? " FROM " : " TO ") + login;
  const std::vector<std::string> tables = Names(
      db, "select distinct rdb$relation_name from rdb$triggers where rdb$trigger_type in (2, 4, 6) and "
          "rdb$trigger_source containing 'RPL$GENERATE_LOG' order by 1");
  for (const auto& t : tables) out.push_back(verb + "SELECT, INSERT, UPDATE, DELETE ON " + t + to);
  for (const auto& w : Names(db, "select rdb$procedure_name from rdb$procedures where rdb$procedure_name starting "
                                 "with 'RPL$' and rdb$procedure_name not in ('RPL$GENERATE_LOG', 'RPL$QUOTE_STR') "
                                 "and rdb$procedure_source containing 'RPL$GENERATE_LOG' order by 1"))
    out.push_back(verb + "EXECUTE ON PROCEDURE " + w + to);
  const bool objectGrants = ServerHasObjectPrivileges(db);
  std::set<std::string> sources;
  TNvTables* list = s.Tables();
  if (list && list->Active()) {
    for (list->First(); !list->Eof(); list->Next()) {
      const std::string table = UpperCase(Trim(list->FieldByName("TABLE_NAME")->AsString()));
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) continue;
      for (const char* field : {"PK1_GEN", "PK2_GEN", "PK3_GEN", "GEN1_VALUE", "GEN2_VALUE", "GEN3_VALUE"}) {
        auto source = KeySource(list->FieldByName(field)->AsString());
        if (!source) continue;
        std::string grant = source->second ? verb + "EXECUTE ON PROCEDURE " + source->first + to
                                           : verb + "USAGE ON GENERATOR " + source->first + to;
        if ((source->second || objectGrants) && sources.insert(grant).second) out.push_back(grant);
      }
    }
  }
  // What the triggers of those tables and the wrapped procedures use, down
  // to what they call (ReplayGrants.h).
  const TReplayNeeds needs = FindReplayNeeds(db, tables);
  auto add = [&](const std::string& grant) {
    if (sources.insert(grant).second) out.push_back(grant);
  };
  for (const auto& p : needs.procedures) add(verb + "EXECUTE ON PROCEDURE " + SqlName(p) + to);
  if (objectGrants) {
    for (const auto& e : needs.exceptions) add(verb + "USAGE ON EXCEPTION " + SqlName(e) + to);
    for (const auto& g : needs.generators) add(verb + "USAGE ON GENERATOR " + SqlName(g) + to);
  }
  for (const auto& [table, privileges] : needs.tables) {
    if (std::find(tables.begin(), tables.end(), table) != tables.end()) continue;
    std::string list;
    for (const char* p : {"SELECT", "INSERT", "UPDATE", "DELETE"})
      if (privileges.count(p)) list += (list.empty() ? "" : ", ") + std::string(p);
    add(verb + list + " ON " + SqlName(table) + to);
  }
  return out;
}

void GrantReplication(const TSettings& s, TDbSession& db, TSide side, const std::string& login) {
  const std::vector<std::string> grants = ReplicationGrants(s, db, login);
  for (const auto& g : grants) ExecOnSide(db.Query(g), db);
  std::printf("Granted to %s on the %s database what replication needs there:\n", login.c_str(), SideName(side));
  for (const auto& g : grants) std::printf("  %s\n", Printable(g).c_str());
  if (grants.empty())
    std::printf("  (no table has capture triggers here yet: prepare them with '%s')\n",
                Printable(s.Command("script")).c_str());
}

// The replication logins of every configuration of the store: a hub lists
// the logins of all its branches.
// (Read through a storage of their own: moving through the configurations
// would change the one in use.)
std::set<std::string> StoreLogins(const TSettings& s) {
  std::vector<std::string> words;
  if (s.UsesFile()) words = {"--config", s.File()};
  TSettings store(TArgs(words, kConfigOptions, "users add"));
  store.Open();
  std::set<std::string> out;
  TNvConfigStorage* st = store.Storage();
  for (st->First(); !st->Eof(); st->Next())
    for (const char* field : {"LocalUserName", "RemoteUserName"}) {
      const std::string login = UpperCase(Trim(st->FieldByName(field)->AsString()));
      if (!login.empty()) out.insert(login);
    }
  return out;
}

// Whether a login is known: one of the store's replication logins, a user
// of the server's security database, or a grantee in the database. A name
// that is none of these is most likely mistyped: its log rows would pile up
// unread. Embedded files know no logins of their own, so there the store and
// the grants tell.
bool LoginKnown(const TSettings& s, TDbSession& db, const std::string& login) {
  if (StoreLogins(s).count(login)) return true;
  if (OnServer(db.Target().dbName)) {
    TNvQuery* u = db.Query("select count(*) from SEC$USERS where SEC$USER_NAME = :login");
    u->GetParam("login")->SetAsString(login);
    try {
      u->Exec();
      const bool found = u->GetFieldByIndex(0)->GetAsInteger() > 0;
      u->Close();
      if (found) return true;
    } catch (const std::exception&) {
      // Only an administrator reads the security database: the grants tell.
    }
  }
  TNvQuery* g = db.Query("select count(*) from RDB$USER_PRIVILEGES where RDB$USER = :login and RDB$USER_TYPE = 8");
  g->GetParam("login")->SetAsString(login);
  ExecOnSide(g, db);
  return g->GetFieldByIndex(0)->GetAsInteger() > 0;
}

int UsersAdd(const TSettings& s, TDbSession& db, TSide side, const std::string& login, const std::string& label,
             bool force) {
  TNvQuery* c = db.Query("select count(*) as N from RPL$USERS where LOGIN = :login");
  c->GetParam("login")->SetAsString(login);
  ExecOnSide(c, db);
  if (c->GetField("N")->GetAsInteger() > 0)
    throw ECliError(login + " is already in RPL$USERS of the " + SideName(side) + " database");
  const std::string reader = UpperCase(s.Text(side == TSide::Local ? "RemoteUserName" : "LocalUserName"));
  if (!force && !LoginKnown(s, db, login))
    throw ECliError(login + " is neither a login the " + (OnServer(db.Target().dbName) ? "server" : "database") +
                    " knows nor one of the store's configurations; changes logged for it would pile up unread (the " +
                    SideName(side) + " database is read as " + reader + "): check the name ('" +
                    s.Command(std::string("users add --side ") + SideName(side) + " " + reader) +
                    "'), or add it anyway with --force for a login created later");
  if (login != reader && login == UpperCase(s.Text(side == TSide::Local ? "LocalUserName" : "RemoteUserName")))
    WarningLine(login + " reads the " + (side == TSide::Local ? "remote" : "local") +
                " database, not this one; the replicator reads the " + SideName(side) + " database as " + reader);
  TNvQuery* q = db.Query("insert into RPL$USERS (LOGIN, LIBELLE) values (:login, :label)");
  q->GetParam("login")->SetAsString(login);
  if (label.empty()) q->GetParam("label")->SetValue(Variant::Null());
  else q->GetParam("label")->SetAsString(label);
  ExecOnSide(q, db);
  GrantLog(db, login, false);
  db.Commit();
  std::printf("Added %s to RPL$USERS of the %s database: its changes are now logged for %s, which may read and "
              "change RPL$LOG and RPL$CONFLICTS.\n",
              login.c_str(), SideName(side), login.c_str());
  return kExitOk;
}

// Takes back what users add and users grant gave: the log's rights and the
// replicated tables', wrappers' and key sources' (a right it never had is
// revoked without complaint); with `keepGrants`, the log's alone.
// A login with log rows still waiting keeps them: removing it would leave
// them for nobody (the next sync would not carry them), so that takes
// --drop-pending, which deletes them with it.
int UsersRemove(const TSettings& s, TDbSession& db, TSide side, const std::string& login, bool keepGrants,
                bool dropPending) {
  TNvQuery* p = db.Query("select count(*) from RPL$LOG where LOGIN = :login");
  p->GetParam("login")->SetAsString(login);
  ExecOnSide(p, db);
  const int pending = p->GetFieldByIndex(0)->GetAsInteger();
  p->Close();
  const std::string reader = UpperCase(s.Text(side == TSide::Local ? "RemoteUserName" : "LocalUserName"));
  const char* other = side == TSide::Local ? "remote" : "local";
  if (pending > 0 && !dropPending)
    throw ECliError(login + " has " + std::to_string(pending) + " log row" + (pending == 1 ? "" : "s") +
                    " waiting in the " + SideName(side) + " database" +
                    (login == reader ? std::string(" (changes the next sync carries to the ") + other + " database)"
                                     : std::string()) +
                    ", which removing it would leave for nobody: run '" + s.Command("sync") +
                    "' first, or give --drop-pending to delete them with the login; nothing was changed");
  TNvQuery* q = db.Query("delete from RPL$USERS where LOGIN = :login");
  q->GetParam("login")->SetAsString(login);
  ExecOnSide(q, db);
  if (q->GetRowsAffected() < 1)
    throw ECliError(login + " is not in RPL$USERS of the " + std::string(SideName(side)) + " database");
  int dropped = 0;
  if (pending > 0) {
    TNvQuery* d = db.Query("delete from RPL$LOG where LOGIN = :login");
    d->GetParam("login")->SetAsString(login);
    ExecOnSide(d, db);
    dropped = d->GetRowsAffected();
  }
  // The owner of the replication schema, or the login doing the removal,
  // keeps its rights: revoking them would take back, with them, every right
  // it granted to the replication logins.
  TNvQuery* o = db.Query("select count(*) from rdb$relations where rdb$relation_name = 'RPL$LOG' and "
                         "rdb$owner_name = :login");
  o->GetParam("login")->SetAsString(login);
  ExecOnSide(o, db);
  const bool grantor = o->GetFieldByIndex(0)->GetAsInteger() > 0 || SameText(login, db.Target().user);
  o->Close();
  if (!grantor) GrantLog(db, login, true);
  const std::vector<std::string> revokes = keepGrants || grantor ? std::vector<std::string>()
                                                                 : ReplicationGrants(s, db, login, /*revoke*/ true);
  for (const auto& r : revokes) ExecOnSide(db.Query(r), db);
  db.Commit();
  if (grantor)
    std::printf("Removed %s from RPL$USERS of the %s database; its rights stay: it owns the replication schema or "
                "granted the replication logins theirs, which a REVOKE would take back too.\n",
                login.c_str(), SideName(side));
  else
    std::printf("Removed %s from RPL$USERS of the %s database, with its rights on RPL$LOG and RPL$CONFLICTS%s\n",
                login.c_str(), SideName(side), revokes.empty() ? "." : " and what replication needs there:");
  for (const auto& r : revokes) std::printf("  %s\n", Printable(r).c_str());
  if (dropped > 0)
    std::printf("Deleted the %d log row%s that waited for %s there; they are not replicated.\n", dropped,
                dropped == 1 ? "" : "s", login.c_str());
  if (login == reader)
    std::printf("Replication from the %s database stops: changes made there from now on are not logged for %s, "
                "and no 'replidex sync' carries them to the %s database, not even after it is added again ('%s'); "
                "'%s' then brings the tables level.\n",
                SideName(side), login.c_str(), other,
                Printable(s.Command(std::string("users add --side ") + SideName(side) + " " + login)).c_str(),
                Printable(s.Command(std::string("compare --repair ") + SideName(side))).c_str());
  return kExitOk;
}

}  // namespace

int RunUsers(TCommandContext& ctx) {
  std::string action = TakeAction(ctx.words, {"--config", "--name", "--side", "--label", "--login"});
  if (action.empty()) throw EUsage("'replidex users' needs an action: list, add, grant or remove");
  if (action != "list" && action != "add" && action != "grant" && action != "remove")
    throw EUsage("unknown action 'users " + action + "' (list, add, grant or remove)");
  std::vector<TOptionDef> options = WithConfigOptions({{"--side", true}, {"--login", true}});
  if (action == "add") options.push_back({"--label", true});
  if (action == "add") options.push_back({"--grant", false});
  if (action == "add") options.push_back({"--force", false});
  if (action == "grant") options.push_back({"--print", false});
  if (action == "remove") options.push_back({"--keep-grants", false});
  if (action == "remove") options.push_back({"--drop-pending", false});
  TArgs args(ctx.words, options, "users " + action);
  if (action == "list") args.ExpectPositional(0, 0, "");
  else args.ExpectPositional(1, 1, "a LOGIN");
  TSide side = RequiredSide(args);
  std::string login = action == "list" ? "" : NormalizeLogin(args.Positional()[0], "LOGIN");
  std::string label = Trim(args.Get("--label"));
  if (label.size() > 50) throw EUsage("--label is longer than 50 characters");

  TSettings settings(args);
  const bool grant = action == "grant" || args.Has("--grant");
  settings.Open(/*create*/ false, /*withLists*/ grant || (action == "remove" && !args.Has("--keep-grants")));
  ctx.firebird->Ensure();
  TDbSession db;
  db.Open(AdminConnection(settings, args, side));
  RequireSchema(db, "RPL$USERS", side);
  if (action == "list") return UsersList(settings, db, side);
  if (action == "remove")
    return UsersRemove(settings, db, side, login, args.Has("--keep-grants"), args.Has("--drop-pending"));
  if (action == "add") UsersAdd(settings, db, side, login, label, args.Has("--force"));
  if (args.Has("--print")) {
    // For an administrator who runs them: the statements, ended for isql.
    for (const TNvStatement& st : confsql::UserGrantStatements(login, ServerHasObjectPrivileges(db), false))
      std::printf("%s;\n", Printable(st.front()).c_str());
    for (const auto& g : ReplicationGrants(settings, db, login)) std::printf("%s;\n", Printable(g).c_str());
    return kExitOk;
  }
  if (grant) {
    // The log's grants come with 'add'; 'grant' alone gives them again.
    if (!db.Transaction()->GetActive()) db.Transaction()->StartTransaction();
    if (action == "grant") GrantLog(db, login, false);
    GrantReplication(settings, db, side, login);
    db.Commit();
  }
  return kExitOk;
}

}  // namespace replidex::cli
