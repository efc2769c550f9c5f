// replidex users | status | conflicts: small queries on the RPL$ tables.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "Commands.h"
#include "Monitor.h"
#include "Conflicts.h"
#include <replidex/NvConf/NvConfSql.h>
#include <replidex/Platform/Variant.h>
#include "Settings.h"
#include "Sync.h"

namespace replidex::cli {

namespace {

// The administrator connection of a side, or the login given with --login
// (its password read from standard input).
TConnectionTarget AdminConnection(const TSettings& settings, const TArgs& args, TSide side) {
  TConnectionTarget target = settings.Admin(side);
  if (args.Has("--login")) {
    target.user = NormalizeLogin(args.Get("--login"), "--login");
    target.password = ReadSecretLine("Password of " + target.user + " on the " + target.what + ": ");
    target.passwordWhich.clear();
  }
  return target;
}

// The name must be given as the catalog holds it, in upper case for ordinary tables. The blanks
// that pad catalog names do not matter to the comparison.
bool RelationExists(TDbSession& db, const std::string& name) {
  TNvQuery* q = db.Query("select 1 from rdb$relations where rdb$relation_name = :name");
  q->GetParam("name")->SetAsString(name);
  q->Exec();
  // Standing at the end right after Exec means that no row came back.
  bool found = !q->GetEof();
  q->Close();
  return found;
}

void RequireSchema(TDbSession& db, const char* table, TSide side) {
  if (!RelationExists(db, table))
    throw ECliError(std::string("the ") + SideName(side) + " database " + db.Target().dbName +
                    " has no replication schema (" + table + " is missing); prepare it with '" + db.Target().command +
                    " script --side " + SideName(side) + " --apply'");
}

// There is no default side: these commands change or list one database, and guessing could hit the
// wrong one.
TSide RequiredSide(const TArgs& args) {
  if (!args.Has("--side")) throw EUsage("'replidex " + args.Command() + "' needs --side local|remote");
  return ParseSide(args.Get("--side"), "--side");
}

// Runs a query, turning a database error into one line that names the side.
void Exec(TNvQuery* q, const TDbSession& db) {
  try {
    q->Exec();
  } catch (const std::exception& e) {
    const TConnectionTarget& t = db.Target();
    throw ECliError("the " + t.what + " refused the statement: " + OneLine(e.what()) +
                    PrivilegeHint(e.what(), t.user, "the " + t.what + " " + t.dbName, ReplicationSide(t), t.command));
  }
}

// Which configured login a RPL$USERS row stands for.
std::string LoginRole(const TSettings& s, TSide side, const std::string& login) {
  // Each database keeps the login that reads its changes, and that is the login named after the
  // other side: the local database is read as RemoteUserName. The remaining logins in the table
  // get an empty role.
  if (side == TSide::Local && login == s.Text("RemoteUserName"))
    return "remote user: the replicator reads the local changes as this login";
  if (side == TSide::Remote && login == s.Text("LocalUserName"))
    return "local user: the replicator reads the remote changes as this login";
  return "";
}

int UsersList(const TSettings& s, TDbSession& db, TSide side) {
  TNvQuery* q = db.Query("select LOGIN, LIBELLE from RPL$USERS order by LOGIN");
  Exec(q, db);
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
    Exec(c, db);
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
    Exec(g, db);
  }
}

std::vector<std::string> Names(TDbSession& db, const std::string& sql) {
  TNvQuery* q = db.Query(sql);
  Exec(q, db);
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
// call the wrappers (a replayed call runs the wrapper), and to draw keys
// from the generators and procedures the tables list names for them. The
// GRANT statements, or with `revoke` the REVOKE statements that take them back.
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
  return out;
}

void GrantReplication(const TSettings& s, TDbSession& db, TSide side, const std::string& login) {
  const std::vector<std::string> grants = ReplicationGrants(s, db, login);
  for (const auto& g : grants) Exec(db.Query(g), db);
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
  Exec(g, db);
  return g->GetFieldByIndex(0)->GetAsInteger() > 0;
}

int UsersAdd(const TSettings& s, TDbSession& db, TSide side, const std::string& login, const std::string& label,
             bool force) {
  TNvQuery* c = db.Query("select count(*) as N from RPL$USERS where LOGIN = :login");
  c->GetParam("login")->SetAsString(login);
  Exec(c, db);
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
    std::fprintf(stderr,
                 "replidex: warning: %s reads the %s database, not this one; the replicator reads the %s database "
                 "as %s\n",
                 login.c_str(), side == TSide::Local ? "remote" : "local", SideName(side), reader.c_str());
  TNvQuery* q = db.Query("insert into RPL$USERS (LOGIN, LIBELLE) values (:login, :label)");
  q->GetParam("login")->SetAsString(login);
  if (label.empty()) q->GetParam("label")->SetValue(Variant::Null());
  else q->GetParam("label")->SetAsString(label);
  Exec(q, db);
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
  Exec(p, db);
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
  Exec(q, db);
  if (q->GetRowsAffected() < 1)
    throw ECliError(login + " is not in RPL$USERS of the " + std::string(SideName(side)) + " database");
  int dropped = 0;
  if (pending > 0) {
    TNvQuery* d = db.Query("delete from RPL$LOG where LOGIN = :login");
    d->GetParam("login")->SetAsString(login);
    Exec(d, db);
    dropped = d->GetRowsAffected();
  }
  GrantLog(db, login, true);
  const std::vector<std::string> revokes = keepGrants ? std::vector<std::string>()
                                                      : ReplicationGrants(s, db, login, /*revoke*/ true);
  for (const auto& r : revokes) Exec(db.Query(r), db);
  db.Commit();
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

// ----- status -------------------------------------------------------------------

namespace {

// The RPL$LOG rows marked in conflict for which the database holds no
// conflict record: no run wrote the mark, and no choice would ever release
// them, so they would block their row both ways for good.
const char* kUnrecorded =
    "l.CONFLICT = 'Y' and not exists (select 1 from RPL$CONFLICTS c where c.TABLE_NAME = l.TABLE_NAME and "
    "((coalesce(c.REF_VALUE, '') <> '' and c.REF_VALUE = l.REF_VALUE) or (coalesce(c.REF_VALUE, '') = '' and "
    "coalesce(c.PK1_VALUE, '') = coalesce(l.PK1_VALUE, '') and coalesce(c.PK2_VALUE, '') = coalesce(l.PK2_VALUE, "
    "'') and coalesce(c.PK3_VALUE, '') = coalesce(l.PK3_VALUE, ''))))";

// The condition looks for a record of the same table. A record with a reference matches on the
// reference alone; one without is compared on the three key columns, where NULL and '' count as
// equal. A mark on key 7 with a record for key 7 is therefore not counted.
int UnrecordedMarks(TDbSession& db) {
  TNvQuery* q = db.Query(std::string("select count(*) as N from RPL$LOG l where ") + kUnrecorded);
  // A count without grouping returns exactly one row, so no test for the end is needed.
  Exec(q, db);
  return q->GetField("N")->GetAsInteger();
}

// Totals of one table for the login this configuration reads with. `rows` includes the rows in
// conflict: 3 plain and 2 marked rows give 5 and 2.
struct TPending {
  int rows = 0;
  int conflict = 0;
};

void ReadSideStatus(TDbSession& db, TSide side, int& openConflicts, const std::string& in);

// One side's pending rows; a side that cannot be opened or refuses a query
// is said so in its place (the health names it as a cause).
void SideStatus(const TSettings& s, TFirebirdEnvironment& fb, TSide side, int& openConflicts, const std::string& in) {
  fb.Ensure();
  TDbSession db;
  TConnectionTarget target = s.Replication(side);
  std::printf("%s%s database %s (read as %s)\n", in.c_str(), side == TSide::Local ? "Local" : "Remote",
              Printable(target.dbName).c_str(), Printable(target.user).c_str());
  try {
    db.Open(target);
  } catch (const ECliError& e) {
    std::printf("%s  cannot be opened: %s\n", in.c_str(), OneLine(e.what()).c_str());
    return;
  }
  try {
    ReadSideStatus(db, side, openConflicts, in);
  } catch (const ECliError& e) {
    std::printf("%s  cannot be read: %s\n", in.c_str(), OneLine(e.what()).c_str());
  }
}

void ReadSideStatus(TDbSession& db, TSide side, int& openConflicts, const std::string& in) {
  const TConnectionTarget& target = db.Target();
  if (!RelationExists(db, "RPL$LOG")) {
    std::printf("%s  no replication schema yet\n", in.c_str());
    return;
  }
  TNvQuery* q = db.Query(
      "select TABLE_NAME, LOGIN, CONFLICT, count(*) as N from RPL$LOG group by TABLE_NAME, LOGIN, CONFLICT "
      "order by TABLE_NAME");
  Exec(q, db);
  std::map<std::string, TPending> mine;
  std::map<std::string, int> others;
  for (; !q->GetEof(); q->Next()) {
    std::string table = Trim(q->GetField("TABLE_NAME")->GetAsString());
    std::string login = Trim(q->GetField("LOGIN")->GetAsString());
    int n = q->GetField("N")->GetAsInteger();
    if (login == target.user) {
      mine[table].rows += n;
      if (Trim(q->GetField("CONFLICT")->GetAsString()) == "Y") mine[table].conflict += n;
    } else {
      others[login] += n;
    }
  }
  const char* to = side == TSide::Local ? "remote" : "local";
  if (mine.empty()) std::printf("%s  nothing to carry to the %s database\n", in.c_str(), to);
  for (const auto& [table, p] : mine) {
    std::string c = p.conflict ? " (" + std::to_string(p.conflict) + " in conflict)" : "";
    std::printf("%s  %s %5d log row%s to carry to the %s database%s\n", in.c_str(), Pad(Printable(table), 24).c_str(),
                p.rows, p.rows == 1 ? " " : "s", to, c.c_str());
  }
  if (RelationExists(db, "RPL$TABLES")) {
    // With RPL$TABLES, the log reads only the tables it lists.
    TNvQuery* t = db.Query("select TABLE_NAME from RPL$TABLES");
    Exec(t, db);
    std::set<std::string> listed;
    for (; !t->GetEof(); t->Next()) listed.insert(Trim(t->GetField("TABLE_NAME")->GetAsString()));
    for (const auto& [table, p] : mine)
      if (!listed.count(table))
        std::printf("%s  %s is not in RPL$TABLES: its rows are not replicated while RPL$TABLES exists\n", in.c_str(),
                    Printable(table).c_str());
  }
  for (const auto& [login, n] : others)
    std::printf("%s  %d log row%s addressed to %s, which this configuration does not read\n", in.c_str(), n,
                n == 1 ? "" : "s", Printable(login).c_str());
  if (RelationExists(db, "RPL$CONFLICTS")) {
    const int marks = UnrecordedMarks(db);
    if (marks > 0)
      std::printf("%s  %d log row%s marked in conflict without a conflict record; see '%s'\n", in.c_str(), marks,
                  marks == 1 ? "" : "s", Printable(target.command + " conflicts").c_str());
  }
  if (side == TSide::Local && RelationExists(db, "RPL$CONFLICTS")) {
    // Records a policy settled are the audit trail, not open conflicts.
    TNvQuery* c = db.Query("select count(*) as N, count(CHOSEN_USER) as CHOSEN from RPL$CONFLICTS "
                           "where RPL$LOCAL is null or RPL$LOCAL not in ('L', 'R', 'T', 'E')");
    Exec(c, db);
    openConflicts = c->GetField("N")->GetAsInteger();
    int chosen = c->GetField("CHOSEN")->GetAsInteger();
    if (openConflicts > 0)
      std::printf("%sOpen conflicts: %d (%d with a chosen winner, applied at the next sync); see '%s'\n", in.c_str(),
                  openConflicts, chosen, Printable(target.command + " conflicts").c_str());
    else std::printf("%sOpen conflicts: none\n", in.c_str());
  }
}

}  // namespace

// The local side comes first, then the remote one, each over a connection of its own. An error on
// the first side ends the report before the second.
void PrintStatus(const TSettings& settings, TFirebirdEnvironment& firebird, const std::string& indent) {
  int conflicts = 0;
  SideStatus(settings, firebird, TSide::Local, conflicts, indent);
  SideStatus(settings, firebird, TSide::Remote, conflicts, indent);
}

namespace {

// Tables of the list with change-capture triggers in one database only:
// their changes there are logged, but nothing logs the other side's.
void WarnCaptureOnOneSide(const TSettings& s, TFirebirdEnvironment& fb) {
  std::map<std::string, int> sides;
  for (TSide side : {TSide::Local, TSide::Remote}) {
    fb.Ensure();
    TDbSession db;
    try {
      db.Open(s.Replication(side));
      TNvQuery* q = db.Query(
          "select distinct rdb$relation_name from rdb$triggers where rdb$trigger_type in (2, 4, 6) and "
          "rdb$trigger_source containing 'RPL$GENERATE_LOG'");
      Exec(q, db);
      for (; !q->GetEof(); q->Next()) sides[Trim(q->GetFieldByIndex(0)->GetAsString())] |= side == TSide::Local ? 1 : 2;
    } catch (const ECliError&) {
      return;  // a side that cannot be read is named above and in the health
    }
  }
  TNvTables* list = s.Tables();
  for (list->First(); !list->Eof(); list->Next()) {
    std::string table = Trim(list->FieldByName("TABLE_NAME")->AsString());
    int has = sides.count(table) ? sides[table] : 0;
    if (has == 1 || has == 2)
      std::printf("Warning: %s has change-capture triggers in the %s database only; script the %s database too "
                  "('%s')\n",
                  Printable(table).c_str(), has == 1 ? "local" : "remote", has == 1 ? "remote" : "local",
                  Printable(s.Command(std::string("script --side ") + (has == 1 ? "remote" : "local") + " --tables " +
                                      ShellWord(table) + " --apply"))
                      .c_str());
  }
}

// The replicator's transactions that an earlier run's commit left prepared,
// and what the next run does with each; shown only when there are any.
// Returns how many there are.
size_t PrintPrepared(TSettings& settings, TFirebirdEnvironment& firebird) {
  std::vector<TNvRecoveryInfo> found;
  try {
    TSyncSession session(settings, firebird, TSyncOutput::Quiet);
    TNvReplicator* r = session.Replicator();
    r->Connect();
    found = r->FindPrepared();
    r->LocalDB()->Rollback();
    r->RemoteDB()->Rollback();
    r->Disconnect();
  } catch (const EConnectFailed&) {
    return 0;  // a side that cannot be opened: the rest of the status names it
  } catch (const ECliError&) {
    throw;
  } catch (const std::exception& e) {
    throw ECliError("cannot look for transactions left prepared: " + OneLine(e.what()));
  }
  for (const TNvRecoveryInfo& i : found) {
    const char* partner = i.PartnerState == tsLimbo        ? "prepared"
                          : i.PartnerState == tsCommitted  ? "committed"
                          : i.PartnerState == tsRolledBack ? "rolled back or never prepared"
                          : i.PartnerState == tsActive     ? "still running"
                                                           : "unknown there";
    const char* next = i.Action == raCommitted    ? "the next 'replidex sync' commits it"
                       : i.Action == raRolledBack ? "the next 'replidex sync' rolls it back"
                                                  : "a run cannot settle it (see Limits in the README)";
    std::printf(
        "Prepared by an earlier run: transaction %lld of the %s database %s, whose partner %lld in %s is %s; %s\n",
        static_cast<long long>(i.TransactionId), i.Local ? "local" : "remote", Printable(i.DBName).c_str(),
        static_cast<long long>(i.PartnerId), Printable(i.PartnerDBName).c_str(), partner, next);
  }
  return found.size();
}

}  // namespace

// Prints the state of both databases and ends with a health verdict that also sets the exit
// status. With --json the same health data is printed as a document instead.
int RunStatus(TCommandContext& ctx) {
  TArgs args(ctx.words, WithConfigOptions({{"--json", false}, {"--max-age", true}}), "status");
  args.ExpectPositional(0, 0, "");
  // Empty means no limit was asked for, which differs from a limit of 0 seconds.
  std::optional<int64_t> maxAge;
  if (args.Has("--max-age")) {
    const int v = args.GetInt("--max-age", 0);
    if (v < 0) throw EUsage("--max-age must be a number of seconds, not " + args.Get("--max-age"));
    maxAge = v;
  }
  TSettings settings(args);
  // The lists are needed by WarnCaptureOnOneSide.
  settings.Open(/*create*/ false, /*withLists*/ true);
  // Returns before any plain text is printed, so standard output holds only the JSON document.
  if (args.Has("--json")) {
    const THealth health = CollectHealth(settings, *ctx.firebird, maxAge);
    std::fputs(StatusJson(settings, health).c_str(), stdout);
    return health.ExitStatus();
  }
  std::printf("Configuration '%s' in %s\n", Printable(settings.Name()).c_str(), Printable(settings.Where()).c_str());
  // First: while they are prepared, the rows they changed cannot be read.
  const size_t prepared = PrintPrepared(settings, *ctx.firebird);
  try {
    PrintStatus(settings, *ctx.firebird);
  } catch (const ECliError& e) {
    // Without prepared transactions the error has another cause and goes up as usual. With them it
    // is the expected result of rows held by those transactions, so the report ends in an orderly
    // way with what is known.
    if (prepared == 0) throw;
    std::printf("The rest cannot be read until they are settled: %s\n", OneLine(e.what()).c_str());
    std::printf("Health: attention\n  - %zu transaction%s left prepared by an earlier run's commit\n", prepared,
                prepared == 1 ? "" : "s");
    // The same status that prepared transactions lead to at the normal end of the report.
    return 1;
  }
  WarnCaptureOnOneSide(settings, *ctx.firebird);
  // The health is collected separately from the lines above. It does not take in `prepared`, which
  // is why that count is added by hand to the verdict, the reasons and the status.
  const THealth health = CollectHealth(settings, *ctx.firebird, maxAge);
  std::printf("Health: %s\n", health.reasons.empty() && prepared == 0 ? "healthy" : "attention");
  if (prepared > 0)
    std::printf("  - %zu transaction%s left prepared by an earlier run's commit\n", prepared, prepared == 1 ? "" : "s");
  for (const auto& r : health.reasons) std::printf("  - %s\n", Printable(r.message).c_str());
  // Prepared transactions raise the status to at least 1: a health status of 0 becomes 1, and a
  // higher one is kept.
  return prepared > 0 ? std::max(health.ExitStatus(), 1) : health.ExitStatus();
}

// ----- conflicts ----------------------------------------------------------------

int RunConflicts(TCommandContext& ctx) {
  std::string action = TakeAction(ctx.words, {"--config", "--name", "--all", "--table"});
  if (action.empty()) action = "list";
  if (action != "list" && action != "choose" && action != "show" && action != "release")
    throw EUsage("unknown action 'conflicts " + action +
                 "' (list, show CODE, choose CODE local|remote, choose --all local|remote or release)");
  std::vector<TOptionDef> options = kConfigOptions;
  if (action == "list" || action == "show") {
    options.push_back({"--json", false});
    if (action == "list") options.push_back({"--all-columns", false});
  } else {
    options.push_back({"--all", true});
    options.push_back({"--table", true});
  }
  TArgs args(ctx.words, options, "conflicts " + action);
  auto parseCode = [](const std::string& c) {
    char* end = nullptr;
    long v = std::strtol(c.c_str(), &end, 10);
    if (c.empty() || *end != '\0' || v < 1 || v > 2147483647L)
      throw EUsage("CODE must be a conflict number, not '" + c + "'");
    return static_cast<int>(v);
  };
  int code = 0;
  TSide winner = TSide::Local;
  const bool all = action == "choose" && args.Has("--all");
  if (action == "choose" && all) {
    args.ExpectPositional(0, 0, "");
    winner = ParseSide(args.Get("--all"), "--all");
  } else if (action == "choose") {
    if (args.Has("--table")) throw EUsage("--table goes with --all");
    args.ExpectPositional(2, 2, "a conflict CODE and local or remote");
    code = parseCode(args.Positional()[0]);
    winner = ParseSide(args.Positional()[1], "the winner");
  } else if (action == "show") {
    args.ExpectPositional(1, 1, "a conflict CODE");
    code = parseCode(args.Positional()[0]);
  } else {
    args.ExpectPositional(0, 0, "");
  }
  TSettings settings(args);
  settings.Open();
  if (action == "choose" && all) {
    const std::string table = UpperCase(Trim(args.Get("--table")));
    const int n = ChooseAll(settings, *ctx.firebird, winner, table);
    std::printf("%d conflict%s%s: the %s version wins; '%s' applies the choice%s.\n", n, n == 1 ? "" : "s",
                table.empty() ? "" : (" of " + Printable(table)).c_str(), winner == TSide::Local ? "local" : "remote",
                Printable(settings.Command("sync")).c_str(), n == 1 ? "" : "s");
    return kExitOk;
  }
  if (action == "choose") {
    ChooseConflict(settings, *ctx.firebird, code, winner);
    return kExitOk;
  }
  if (action == "release") {
    ReleaseUnrecordedMarks(settings, *ctx.firebird);
    return kExitOk;
  }
  if (action == "show") {
    {
      TDbSession db;
      ctx.firebird->Ensure();
      db.Open(settings.Replication(TSide::Local));
      RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
    }
    std::vector<TConflict> found = ReadConflicts(settings, *ctx.firebird, code);
    if (found.empty()) throw ECliError("there is no conflict " + std::to_string(code) + " in the local database");
    const TConflict& c = found[0];
    if (args.Has("--json")) {
      std::printf("%s\n", ConflictJson(c).c_str());
      return kExitOk;
    }
    std::string key = c.ref.empty() ? "key" : "reference " + c.ref;
    for (size_t i = 0; i < c.keys.size() && c.ref.empty(); ++i) key += (i ? ", " : " ") + c.keys[i];
    std::string who = c.chosen.empty()        ? "not chosen"
                      : c.chosen == "neither" ? c.chosenLogin + " (names neither login: ignored)"
                                              : c.chosen + " (" + c.chosenLogin + ")";
    if (!c.policy.empty()) who += ", settled by policy " + c.policy;
    std::printf("Conflict %d: %s %s; %s\n", c.code, Printable(c.table).c_str(), Printable(key).c_str(),
                Printable(who).c_str());
    PrintVersions(c, /*allColumns*/ true, "");
    return kExitOk;
  }
  if (args.Has("--json")) {
    {
      TDbSession db;
      ctx.firebird->Ensure();
      db.Open(settings.Replication(TSide::Local));
      RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
    }
    std::string doc;
    for (const TConflict& c : ReadConflicts(settings, *ctx.firebird)) doc += (doc.empty() ? "" : ",") + ConflictJson(c);
    std::printf("{\"conflicts\":[%s]}\n", doc.c_str());
    return kExitOk;
  }
  ListConflicts(settings, *ctx.firebird, "", args.Has("--all-columns"));
  ListUnrecordedMarks(settings, *ctx.firebird);
  return kExitOk;
}

void ListUnrecordedMarks(const TSettings& settings, TFirebirdEnvironment& firebird, const std::string& in) {
  firebird.Ensure();
  bool any = false;
  for (TSide side : {TSide::Local, TSide::Remote}) {
    TDbSession db;
    db.Open(settings.Replication(side));
    if (!RelationExists(db, "RPL$LOG") || !RelationExists(db, "RPL$CONFLICTS")) continue;
    TNvQuery* q = db.Query(
        std::string("select l.TABLE_NAME, l.PK1_VALUE, l.PK2_VALUE, l.PK3_VALUE, l.REF_VALUE, count(*) as N from "
                    "RPL$LOG l where ") +
        kUnrecorded + " group by 1, 2, 3, 4, 5 order by 1, 2, 3, 4, 5");
    Exec(q, db);
    for (; !q->GetEof(); q->Next()) {
      if (!any)
        std::printf("%sLog rows marked in conflict without a conflict record (no run wrote these marks):\n",
                    in.c_str());
      any = true;
      std::string key;
      const std::string ref = Trim(q->GetField("REF_VALUE")->GetAsString());
      if (!ref.empty()) key = "reference " + ref;
      for (const char* k : {"PK1_VALUE", "PK2_VALUE", "PK3_VALUE"}) {
        const std::string v = Trim(q->GetField(k)->GetAsString());
        if (!v.empty()) key += (key.empty() ? "key " : ", ") + v;
      }
      if (key.empty()) key = "no key";
      const int n = q->GetField("N")->GetAsInteger();
      std::printf("%s  %-6s %s %s (%d row%s)\n", in.c_str(), SideName(side),
                  Pad(Printable(Trim(q->GetField("TABLE_NAME")->GetAsString())), 24).c_str(), Printable(key).c_str(), n,
                  n == 1 ? "" : "s");
    }
  }
  if (any)
    std::printf("%sRelease them with '%s': the next sync then carries them, or sets a "
                "change of both sides apart as a conflict with a record.\n",
                in.c_str(), Printable(settings.Command("conflicts release")).c_str());
}

void ReleaseUnrecordedMarks(const TSettings& settings, TFirebirdEnvironment& firebird) {
  firebird.Ensure();
  for (TSide side : {TSide::Local, TSide::Remote}) {
    TDbSession db;
    db.Open(settings.Replication(side));
    RequireSchema(db, "RPL$CONFLICTS", side);
    TNvQuery* q = db.Query(std::string("update RPL$LOG l set CONFLICT = 'N' where ") + kUnrecorded);
    Exec(q, db);
    const int n = q->GetRowsAffected();
    db.Commit();
    std::printf("Released %d log row%s of the %s database marked in conflict without a record.\n", n, n == 1 ? "" : "s",
                SideName(side));
  }
}

void ChooseConflict(const TSettings& settings, TFirebirdEnvironment& firebird, int code, TSide winner) {
  firebird.Ensure();
  TDbSession db;
  db.Open(settings.Replication(TSide::Local));
  RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
  std::string localUser = settings.Text("LocalUserName");
  std::string remoteUser = settings.Text("RemoteUserName");
  TNvQuery* q = db.Query("update RPL$CONFLICTS set CHOSEN_USER = :winner where CODE = :code");
  q->GetParam("winner")->SetAsString(winner == TSide::Local ? localUser : remoteUser);
  q->GetParam("code")->SetAsInteger(code);
  Exec(q, db);
  if (q->GetRowsAffected() < 1)
    throw ECliError("there is no conflict " + std::to_string(code) + " in the local database");
  db.Commit();
  std::printf("Conflict %d: the %s version wins; '%s' applies the choice.\n", code,
              winner == TSide::Local ? "local" : "remote", Printable(settings.Command("sync")).c_str());
}

std::vector<TConflictInfo> ListConflicts(const TSettings& settings, TFirebirdEnvironment& firebird,
                                         const std::string& in, bool allColumns) {
  firebird.Ensure();
  TDbSession db;
  db.Open(settings.Replication(TSide::Local));
  RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
  std::string localUser = settings.Text("LocalUserName");
  std::string remoteUser = settings.Text("RemoteUserName");
  // Both versions of each open conflict, and what settled the others.
  std::map<int, TConflict> details;
  for (TConflict& c : ReadConflicts(settings, firebird)) details[c.code] = std::move(c);
  TNvQuery* q = db.Query(
      "select CODE, TABLE_NAME, PK1_VALUE, PK2_VALUE, PK3_VALUE, REF_VALUE, CONFLICT_DATE, CHOSEN_USER "
      "from RPL$CONFLICTS order by CODE");
  Exec(q, db);
  std::vector<TConflictInfo> out;
  for (; !q->GetEof(); q->Next()) {
    if (out.empty())
      std::printf("%s%s %s %s %s\n", in.c_str(), Pad("CODE", 6).c_str(), Pad("TABLE", 24).c_str(),
                  Pad("ROW", 24).c_str(), "CHOSEN");
    TConflictInfo info;
    info.code = q->GetField("CODE")->GetAsInteger();
    info.table = Trim(q->GetField("TABLE_NAME")->GetAsString());
    std::string key;
    std::string ref = Trim(q->GetField("REF_VALUE")->GetAsString());
    if (!ref.empty()) key = "reference " + ref;
    for (const char* k : {"PK1_VALUE", "PK2_VALUE", "PK3_VALUE"}) {
      std::string v = Trim(q->GetField(k)->GetAsString());
      if (!v.empty()) info.keys.push_back(v);
      if (!v.empty()) key += (key.empty() ? "key " : ", ") + v;
    }
    std::string chosen = Trim(q->GetField("CHOSEN_USER")->GetAsString());
    std::string who = chosen.empty()         ? "not chosen"
                      : chosen == localUser  ? "local (" + chosen + ")"
                      : chosen == remoteUser ? "remote (" + chosen + ")"
                                             : chosen + " (names neither login: ignored)";
    auto detail = details.find(info.code);
    if (detail != details.end() && !detail->second.policy.empty())
      who += ", settled by policy " + detail->second.policy;
    std::printf("%s%s %s %s %s\n", in.c_str(), Pad(std::to_string(info.code), 6).c_str(),
                Pad(Printable(info.table), 24).c_str(), Pad(Printable(key), 24).c_str(), Printable(who).c_str());
    if (detail != details.end()) PrintVersions(detail->second, allColumns, in);
    out.push_back(info);
  }
  if (out.empty()) std::printf("%sNo open conflicts.\n", in.c_str());
  else
    std::printf("%sChoose a winner with '%s'.\n", in.c_str(),
                Printable(settings.Command("conflicts choose CODE local|remote")).c_str());
  return out;
}

}  // namespace replidex::cli
