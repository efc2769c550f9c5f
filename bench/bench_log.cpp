// Loading the log and whole runs over a few thousand pending lines, on two
// embedded databases prepared with the generated schema and triggers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <replidex/NvConf/NvConfSql.h>
#include <replidex/NvReplicator/NvReplicator.h>
#include <replidex/firebird/FbProvider.h>

using namespace replidex;
namespace fs = std::filesystem;

namespace {

struct Env {
  fs::path dir;
  std::string local, remote;
};

class Conn {
 public:
  // Connects to `db` as SYSDBA and leaves a transaction running, so that Exec can be called at
  // once. The database has to be connected before the transaction starts on it.
  explicit Conn(const std::string& db) {
    db_ = static_cast<TNvFbDatabase*>(provider_.NewDatabase(&owner_));
    tr_ = provider_.NewTransaction(&owner_);
    db_->SetDBName(db);
    db_->SetUserName("SYSDBA");
    db_->SetSQLDialect(1);
    db_->SetConnected(true);
    tr_->SetDatabase(db_);
    db_->SetTransaction(tr_);
    tr_->StartTransaction();
  }
  ~Conn() {
    // Work still open is committed, not rolled back, and this has to happen before the connection
    // closes.
    if (tr_->GetActive()) tr_->Commit();
    db_->SetConnected(false);
  }
  // Runs one statement in its own transaction and opens the next one. Firebird makes DDL usable
  // only after its commit, so a table created by one call can be granted on, filled or given
  // triggers by the next.
  void Exec(const std::string& sql) {
    db_->ExecuteImmediate(tr_, sql);
    tr_->Commit();
    tr_->StartTransaction();
  }

 private:
  TComponent owner_{nullptr};
  TNvFbProvider provider_{nullptr};
  TNvFbDatabase* db_;
  TNVTransaction* tr_;
};

// `keyIndex` false drops the generated indexes of RPL$LOG, to show what they
// save: without them every deletion of a line's log rows scans the whole log.
void Prepare(const std::string& db, const std::string& replUser, bool keyIndex) {
  CreateFbDatabase(db);
  Conn c(db);
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
    for (const auto& st : confsql::SchemaObjectStatements(static_cast<confsql::TNvSchemaObject>(i), {1, true})) {
      // A generated statement comes as a list of lines; they are joined into one text, because
      // ExecuteImmediate takes a single statement.
      std::string text;
      for (const auto& l : st) text += l + "\r\n";
      c.Exec(text);
    }
  if (!keyIndex) {
    c.Exec("drop index RPL$LOG_LOGIN_KEY");
    c.Exec("drop index RPL$LOG_LOGIN_REF");
  }
  // Each database lists the login that the other one's name suggests: the local database gets
  // RREPL, the remote one LREPL. Rig sets the same two names as its users.
  c.Exec("insert into RPL$USERS (LOGIN) values ('" + replUser + "')");
  c.Exec("create table CUSTOMER (ID integer not null primary key, NAME varchar(40), NOTE varchar(40))");
  // SYSDBA owns the table, while the replicator works with the logins that Rig names, so they need
  // rights on it.
  c.Exec("grant all on CUSTOMER to PUBLIC");
  // The triggers come last, as they need both the schema objects and the table they watch to
  // exist.
  confsql::TNvTriggerSource src;
  src.tableName = "CUSTOMER";
  src.baseName = confsql::BaseNameFor("CUSTOMER");
  src.pkName[0] = "ID";
  src.priority = 1;
  for (const auto& st : confsql::TriggerStatements(src)) {
    std::string text;
    for (const auto& l : st) text += l + "\r\n";
    c.Exec(text);
  }
}

// Makes the folder once, at the first call, and sets up the private engine root in the same step.
// TheEnv calls this before it creates a database, so the root is in place before the engine is
// first used here.
const fs::path& WorkDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/replidex-bench-XXXXXX";
    fs::path d = ::mkdtemp(tmpl);
    UsePrivateFirebirdRoot((d / "root").string());
    return d;
  }();
  return dir;
}

// Returns one of two database pairs, slot 1 with the log indexes and slot 0 without. A pair is
// built at its first use and then shared by later benchmarks, which is why MakePending has to
// reset the contents.
Env& TheEnv(bool keyIndex = true) {
  static Env* envs[2] = {nullptr, nullptr};
  Env*& env = envs[keyIndex ? 1 : 0];
  if (!env) {
    env = new Env;
    env->dir = WorkDir() / (keyIndex ? "indexed" : "plain");
    fs::create_directories(env->dir);
    env->local = (env->dir / "local.fdb").string();
    env->remote = (env->dir / "remote.fdb").string();
    Prepare(env->local, "RREPL", keyIndex);
    Prepare(env->remote, "LREPL", keyIndex);
  }
  return *env;
}

// N changed rows pending on the local side: inserts, each updated once.
void MakePending(int n, bool keyIndex = true) {
  Env& e = TheEnv(keyIndex);
  Conn l(e.local);
  // The order matters: deleting customers fires the triggers, which can log the deletions, so the
  // log is emptied after the table. What remains afterwards comes from the block below alone.
  l.Exec("delete from CUSTOMER");
  l.Exec("delete from RPL$LOG");
  l.Exec("execute block as declare i integer = 0; begin while (i < " + std::to_string(n) +
         ") do begin insert into CUSTOMER (ID, NAME) values (:i, 'name ' || :i); update CUSTOMER set NOTE = 'n' "
         "where ID = :i; i = i + 1; end end");
  // The remote side is emptied too, or the next run would meet the keys 0 to n-1 that an earlier
  // run had already copied.
  Conn r(e.remote);
  r.Exec("delete from CUSTOMER");
  r.Exec("delete from RPL$LOG");
}

struct Rig {
  explicit Rig(bool keyIndex = true) {
    Env& e = TheEnv(keyIndex);
    provider = new TNvFbProvider(&owner);
    repl = new TNvReplicator(&owner);
    repl->LocalDB()->DBName = e.local;
    repl->RemoteDB()->DBName = e.remote;
    repl->Users()->LocalUser.Name = "LREPL";
    repl->Users()->RemoteUser.Name = "RREPL";
    repl->SetDBProvider(provider);
  }
  // The replicator is deleted by hand so that it goes while the provider it uses still exists; the
  // owner is destroyed only after this body.
  ~Rig() { delete repl; }
  TComponent owner{nullptr};
  TNvFbProvider* provider;
  TNvReplicator* repl;
};

void BM_LoadLog(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The log is filled once, outside the timing. Loading leaves the pending lines in place, so
  // every iteration reads the same n lines.
  MakePending(n);
  Rig rig;
  rig.repl->Connect();
  for (auto _ : state) {
    rig.repl->Log()->LoadLog();
    benchmark::DoNotOptimize(rig.repl->Log()->GetLineCount());
  }
  // Each row was inserted and then updated, yet it must count as one line: 500 rows mean 1000
  // changes but 500 lines. The check also shows that repeated loads do not add up.
  if (rig.repl->Log()->GetLineCount() != n) state.SkipWithError("wrong line count");
  rig.repl->Disconnect();
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_LoadLog)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();

// Arguments: pending rows, and whether RPL$LOG keeps its generated indexes.
void BM_Replicate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool keyIndex = state.range(1) != 0;
  Rig rig(keyIndex);
  std::string error;
  // Both handlers only keep the message, the latest one replacing any before it. Errors arrive
  // through these events, so without them a failed run would be reported as a fast one.
  rig.repl->OnReplicationError = [&](TObject*, const Exception& e, bool&) { error = e.Message(); };
  rig.repl->OnException = [&](TObject*, const Exception& e) { error = e.Message(); };
  for (auto _ : state) {
    state.PauseTiming();
    // Each run needs its own n pending rows, as the previous one has worked through the log. The
    // connections used here are closed again before the timing resumes.
    MakePending(n, keyIndex);
    state.ResumeTiming();
    // The rig was not connected beforehand, so the measured time includes opening the databases.
    rig.repl->Replicate();
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  state.SetItemsProcessed(state.iterations() * n);
}
// The iteration count is fixed because the untimed setup is expensive. The 8000-row case runs only
// with the indexes.
BENCHMARK(BM_Replicate)
    ->Args({1000, 0})
    ->Args({4000, 0})
    ->Args({1000, 1})
    ->Args({4000, 1})
    ->Args({8000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
