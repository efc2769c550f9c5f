// The shared environment of the replicator's Firebird tests (see ReplTestEnv.h).
#include "support/ReplTestEnv.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace replidex::testing {

namespace fs = std::filesystem;

// ---- database preparation ----

namespace {

std::string Join(const TNvStatement& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

void RunStatements(Conn& c, const TNvStatements& statements) {
  for (const auto& s : statements) {
    c.ExecRaw(Join(s));
    c.Commit();
  }
}

}  // namespace

void PrepareDatabase(const std::string& dbName, const std::string& replUser, const std::vector<TableSpec>& tables,
                     const std::string& admin, bool restrictedGrants, bool builtInStrings) {
  Conn c(dbName, admin);
  confsql::TNvSchemaOptions options;
  options.dialect = c.Database()->GetSQLDialect();
  options.objectGrants = true;
  options.restrictedGrants = restrictedGrants;
  if (builtInStrings) options.stringFunctions = confsql::TNvStringFunctions::BuiltIn;
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
    RunStatements(c, confsql::SchemaObjectStatements(static_cast<confsql::TNvSchemaObject>(i), options));
  c.Exec("insert into RPL$USERS (LOGIN, LIBELLE) values ('" + replUser + "', 'replicator')");
  c.Commit();
  if (restrictedGrants) RunStatements(c, confsql::UserGrantStatements(replUser, true, false));
  for (const auto& t : tables) {
    c.ExecRaw(t.ddl);
    c.Commit();
    c.ExecRaw("grant all on " + t.name + " to PUBLIC");
    c.Commit();
    confsql::TNvTriggerSource src;
    src.tableName = t.name;
    src.baseName = confsql::BaseNameFor(t.name);
    src.pkName[0] = t.pk1;
    src.pkGen[0] = t.pk1Gen;
    src.pkName[1] = t.pk2;
    src.pkName[2] = t.pk3;
    src.genName[0] = t.gen1Name;
    src.genValue[0] = t.gen1Value;
    src.refField = t.refField;
    src.priority = t.priority;
    RunStatements(c, confsql::TriggerStatements(src, restrictedGrants));
  }
}

void AddWrapper(const std::string& dbName, const std::string& procedure, const std::string& body, int priority,
                const std::string& admin, bool restrictedGrants) {
  Conn c(dbName, admin);
  c.ExecRaw("create procedure " + procedure + " (ID integer, NOTE varchar(40)) as begin " + body + " end");
  c.Commit();
  std::vector<confsql::TNvProcParam> inputs = {{"ID", 8, 4}, {"NOTE", 37, 40}};
  confsql::TNvWrapperOptions options;
  options.objectGrants = true;
  options.restrictedGrants = restrictedGrants;
  const std::string base = confsql::BaseNameFor(procedure);
  RunStatements(c, confsql::WrapperStatements(procedure, base, priority, inputs, {}, options));
  if (!restrictedGrants) {
    c.ExecRaw("grant execute on procedure " + procedure + " to PUBLIC");
    c.Commit();
  }
  c.ExecRaw("grant execute on procedure " + base + " to PUBLIC");
  c.Commit();
}

namespace {

// FNV-1a: a name for a template that is the same in every process.
std::string KeyName(const std::string& key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The templates' folder of this build of the test program: beside it, named
// for the program and its build, so a rebuilt program (its schema and
// triggers may have changed) prepares new ones.
fs::path TemplateFolder() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto stamp = fs::last_write_time(self).time_since_epoch().count();
  const fs::path programs = self.parent_path() / "db-templates" / self.filename();
  const fs::path folder = programs / (std::to_string(stamp) + "-" + std::to_string(fs::file_size(self)));
  if (!fs::exists(folder)) {
    fs::create_directories(programs);
    FileLock lock((programs / "lock").string());
    for (const auto& old : fs::directory_iterator(programs))
      if (old.is_directory() && old.path() != folder) fs::remove_all(old.path());
    fs::create_directories(folder);
  }
  return folder;
}

// Whether this process has `path` open (the embedded engine keeps a database
// file open while it is attached).
bool OpenHere(const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(fd.path(), linkError) == path) return true;
  }
  return false;
}

}  // namespace

void CopyPreparedDatabase(const std::string& dbName, const std::string& replUser, const std::vector<TableSpec>& tables,
                          int dialect, bool restrictedGrants) {
  EnsureFirebirdRoot();
  std::string key = replUser + "|" + std::to_string(dialect) + "|" + (restrictedGrants ? "R" : "P");
  for (const auto& t : tables)
    for (const std::string* part :
         {&t.name, &t.ddl, &t.pk1, &t.pk1Gen, &t.pk2, &t.pk3, &t.refField, &t.gen1Name, &t.gen1Value})
      key += "|" + std::to_string(part->size()) + ":" + *part;
  for (const auto& t : tables) key += "|" + std::to_string(t.priority);
  const fs::path folder = TemplateFolder();
  const fs::path made = folder / (KeyName(key) + ".fdb");
  {
    FileLock lock((folder / (KeyName(key) + ".lock")).string());
    if (!fs::exists(made)) {
      const fs::path building = folder / (KeyName(key) + ".building");
      fs::remove(building);
      TFbCreateOptions options;
      options.Dialect = dialect;
      CreateFbDatabase(building.string(), options);
      PrepareDatabase(building.string(), replUser, tables, "SYSDBA", restrictedGrants);
      // Every connection is closed: the file is copied as the engine left it.
      if (OpenHere(building)) throw Exception("the template " + building.string() + " is still open");
      fs::rename(building, made);
    }
  }
  fs::copy_file(made, dbName);
  fs::permissions(dbName, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

TwoDatabases::TwoDatabases(const std::vector<TableSpec>& localTables, const std::vector<TableSpec>& remoteTables,
                           int dialect, bool restrictedGrants) {
  local = dir_.File("local.fdb");
  remote = dir_.File("remote.fdb");
  CopyPreparedDatabase(local, kRemoteRepl, localTables, dialect, restrictedGrants);
  CopyPreparedDatabase(remote, kLocalRepl, remoteTables, dialect, restrictedGrants);
}

int PendingFor(const std::string& dbName, const std::string& user, const std::string& password) {
  return std::stoi(
      Read(dbName, "select count(*) from RPL$LOG where login in ('LREPL', 'RREPL')", user, password)[0][0]);
}

TableSpec CustomerTable() {
  TableSpec t;
  t.name = "CUSTOMER";
  t.ddl = "create table CUSTOMER (ID integer not null primary key, NAME varchar(40), NOTE varchar(40))";
  t.pk1 = "ID";
  t.pk1Gen = "'GEN_ID(GEN_CUSTOMER, 1)'";
  t.priority = 1;
  return t;
}

TableSpec OrderLineTable() {
  TableSpec t;
  t.name = "ORDERLINE";
  t.ddl = "create table ORDERLINE (ID integer not null primary key, CUST_ID integer, QTY integer)";
  t.pk1 = "ID";
  t.refField = "CUST_ID";
  t.priority = 2;
  return t;
}

// ---- the replicator ----

ReplicatorRig::ReplicatorRig(const std::string& local, const std::string& remote, const std::string& localPassword,
                             const std::string& remotePassword) {
  EnsureFirebirdRoot();
  provider = new TNvFbProvider(&owner);
  repl = new TNvReplicator(&owner);
  repl->LocalDB()->DBName = local;
  repl->LocalDB()->SQLDialect = 1;
  repl->RemoteDB()->DBName = remote;
  repl->RemoteDB()->SQLDialect = 1;
  repl->Users()->LocalUser.Name = kLocalRepl;
  repl->Users()->LocalUser.Password = localPassword;
  repl->Users()->RemoteUser.Name = kRemoteRepl;
  repl->Users()->RemoteUser.Password = remotePassword;
  repl->SetDBProvider(provider);
}

ReplicatorRig::~ReplicatorRig() {
  try {
    if (repl->LocalDB()->Database && repl->LocalDB()->Database->GetConnected()) repl->LocalDB()->Disconnect();
    if (repl->RemoteDB()->Database && repl->RemoteDB()->Database->GetConnected()) repl->RemoteDB()->Disconnect();
  } catch (const std::exception&) {
  }
  delete repl;
}

EventLog::EventLog(TNvReplicator& r) {
  auto note = [this](const char* name) { return [this, name](TObject*) { events.push_back(name); }; };
  r.BeforeReplicate = note("BeforeReplicate");
  r.OnConnectLocal = note("OnConnectLocal");
  r.OnConnectRemote = note("OnConnectRemote");
  r.OnProgress = note("OnProgress");
  r.OnConflict = note("OnConflict");
  r.OnConflictSettled = note("OnConflictSettled");
  r.OnEmptyLog = note("OnEmptyLog");
  r.OnLogLoaded = note("OnLogLoaded");
  r.OnRowReplicating = note("OnRowReplicating");
  r.OnRowReplicated = note("OnRowReplicated");
  r.OnAutoCommit = note("OnAutoCommit");
  r.OnCommit = note("OnCommit");
  r.OnFinished = note("OnFinished");
  r.OnDisconnect = note("OnDisconnect");
  r.OnAbort = note("OnAbort");
  r.OnGenReplicating = note("OnGenReplicating");
  r.OnGetFields = [this](TObject*, std::string t, TStringList&) { events.push_back("OnGetFields " + t); };
  r.OnTableBegin = [this](TObject*, std::string t) { events.push_back("OnTableBegin " + t); };
  r.OnTableEnd = [this](TObject*, std::string t) { events.push_back("OnTableEnd " + t); };
  r.OnReplicateProc = [this](TObject*, std::string t) { events.push_back("OnReplicateProc " + t); };
  r.OnGenReplicated = [this](TObject*, std::string n, std::string v) {
    events.push_back("OnGenReplicated " + n + "=" + v);
  };
  r.OnQueryDone = [this](TObject*, TNvQueryType t, int rows) {
    static const char* names[] = {"select", "delete", "update", "insert"};
    events.push_back(std::string("OnQueryDone ") + names[t] + " " + std::to_string(rows));
  };
  r.OnReplicationError = [this](TObject*, const Exception& e, bool&) {
    events.push_back("OnReplicationError");
    errors.push_back(e.Message());
  };
  r.OnException = [this](TObject*, const Exception& e) {
    events.push_back("OnException");
    errors.push_back(e.Message());
  };
  r.OnConnectionLost = [this](TObject*, TNVDatabase*) { events.push_back("OnConnectionLost"); };
  r.OnLineRefused = [this, &r](TObject*) {
    events.push_back("OnLineRefused");
    refused.push_back(r.Log()->FBN("REFUSAL"));
  };
}

int EventLog::Count(const std::string& name) const {
  int n = 0;
  for (const auto& e : events)
    if (e == name) ++n;
  return n;
}

}  // namespace replidex::testing
