// Table compare and load against plain clients, on embedded databases with
// the generated schema and triggers: a table of REPLIDEX_BENCH_ROWS rows
// (default 1,000,000) filled on the local side before its triggers existed.
//
// BM_LoadVsReference: TNvTableSync::Load of the table into an empty remote
//   table, against a reference client that reads the table with one select
//   and inserts every row with one prepared insert into a third, identical
//   database, committing once. Counters: seconds of each, their ratio.
// BM_CompareVsPlainSelect: TNvTableSync::Compare of the two (now equal)
//   tables, against reading both tables once with one plain select each
//   (every value of every row fetched). Counters as above.
// BM_CompareWithDifferences: the same after 100 rows spread over the remote
//   table were changed (not logged): the ranges that hold them are found and
//   read row by row.
// All report the process's peak resident memory: it stays far below the
// table's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <replidex/NvConf/NvConfSql.h>
#include <replidex/NvTableSync/NvTableSync.h>
#include <replidex/firebird/FbProvider.h>

using namespace replidex;
namespace fs = std::filesystem;

namespace {

int Rows() {
  const char* v = std::getenv("REPLIDEX_BENCH_ROWS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 1000000;
}

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double PeakMB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

class Conn {
 public:
  explicit Conn(const std::string& db, const std::string& user = "SYSDBA") {
    db_ = static_cast<TNvFbDatabase*>(provider_.NewDatabase(&owner_));
    tr_ = provider_.NewTransaction(&owner_);
    db_->SetDBName(db);
    db_->SetUserName(user);
    db_->SetConnected(true);
    tr_->SetDatabase(db_);
    db_->SetTransaction(tr_);
    tr_->StartTransaction();
  }
  ~Conn() {
    if (tr_->GetActive()) tr_->Commit();
    db_->SetConnected(false);
  }
  void Exec(const std::string& sql) {
    db_->ExecuteImmediate(tr_, sql);
    tr_->Commit();
    tr_->StartTransaction();
  }
  TNvQuery* Query(const std::string& sql) {
    TNvQuery* q = provider_.NewQuery(&owner_);
    q->SetDatabase(db_);
    q->SetTransaction(tr_);
    q->SetSQL(sql);
    return q;
  }
  void Commit() { tr_->Commit(); }

 private:
  TComponent owner_{nullptr};
  TNvFbProvider provider_{nullptr};
  TNvFbDatabase* db_;
  TNVTransaction* tr_;
};

const char* const kColumns = "ID, NAME, CITY, QTY, PRICE, D, NOTE";

void Prepare(const std::string& db, const std::string& replUser, int fill) {
  CreateFbDatabase(db);
  Conn c(db);
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i)
    for (const auto& st : confsql::SchemaObjectStatements(static_cast<confsql::TNvSchemaObject>(i), {1, true})) {
      std::string text;
      for (const auto& l : st) text += l + "\r\n";
      c.Exec(text);
    }
  c.Exec("insert into RPL$USERS (LOGIN) values ('" + replUser + "')");
  c.Exec("create table ITEMS (ID integer not null primary key, NAME varchar(40), CITY varchar(40), QTY integer, "
         "PRICE numeric(15,2), D timestamp, NOTE varchar(100))");
  c.Exec("grant all on ITEMS to PUBLIC");
  if (fill > 0)
    c.Exec("execute block as declare i integer = 0; begin while (i < " + std::to_string(fill) +
           ") do begin insert into ITEMS (ID, NAME, CITY, QTY, PRICE, D, NOTE) values (:i, 'name ' || :i, 'city ' || "
           "mod(:i, 100), :i * 3, :i / 7.0, cast('2020-01-01' as timestamp) + :i / 86400.0, case when mod(:i, 3) = 0 "
           "then null else 'note ' || :i end); i = i + 1; end end");
  confsql::TNvTriggerSource src;
  src.tableName = "ITEMS";
  src.baseName = confsql::BaseNameFor("ITEMS");
  src.pkName[0] = "ID";
  src.priority = 1;
  for (const auto& st : confsql::TriggerStatements(src)) {
    std::string text;
    for (const auto& l : st) text += l + "\r\n";
    c.Exec(text);
  }
}

// The benchmark's folder: its databases take a few hundred MB for a million
// rows, so it goes when the program ends.
struct Env {
  fs::path dir;
  std::string local, remote, reference;
  ~Env() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Env& TheEnv() {
  static Env env;
  if (env.dir.empty()) {
    char tmpl[] = "/tmp/replidex-bench-XXXXXX";
    env.dir = ::mkdtemp(tmpl);
    UsePrivateFirebirdRoot((env.dir / "root").string());
    env.local = (env.dir / "local.fdb").string();
    env.remote = (env.dir / "remote.fdb").string();
    env.reference = (env.dir / "reference.fdb").string();
    Prepare(env.local, "RREPL", Rows());
    Prepare(env.remote, "LREPL", 0);
    Prepare(env.reference, "LREPL", 0);
  }
  return env;
}

struct Rig {
  Rig() {
    Env& e = TheEnv();
    provider = new TNvFbProvider(&owner);
    sync = new TNvTableSync(&owner);
    sync->LocalDB()->DBName = e.local;
    sync->RemoteDB()->DBName = e.remote;
    sync->Users()->LocalUser.Name = "LREPL";
    sync->Users()->RemoteUser.Name = "RREPL";
    sync->SetDBProvider(provider);
    sync->Connect();
  }
  ~Rig() { sync->Disconnect(); }
  TComponent owner{nullptr};
  TNvFbProvider* provider;
  TNvTableSync* sync;
};

// Reads every value of every row of ITEMS with one select; returns the rows.
long PlainSelect(const std::string& db, const std::string& user) {
  Conn c(db, user);
  TNvQuery* q = c.Query(std::string("select ") + kColumns + " from ITEMS");
  q->Exec();
  long n = 0;
  for (; !q->GetEof(); q->Next(), ++n)
    for (int i = 0; i < q->GetFieldCount(); ++i) benchmark::DoNotOptimize(q->GetFieldByIndex(i)->GetValue());
  q->Close();
  return n;
}

void BM_LoadVsReference(benchmark::State& state) {
  Env& e = TheEnv();
  for (auto _ : state) {
    // The reference client: one select, one prepared insert per row, as the
    // replication login of the destination.
    auto t0 = std::chrono::steady_clock::now();
    long copied = 0;
    {
      Conn src(e.local, "RREPL");
      Conn dst(e.reference, "LREPL");
      TNvQuery* q = src.Query(std::string("select ") + kColumns + " from ITEMS");
      TNvQuery* ins = dst.Query(std::string("insert into ITEMS (") + kColumns +
                                ") values (:ID, :NAME, :CITY, :QTY, :PRICE, :D, :NOTE)");
      const char* names[] = {"ID", "NAME", "CITY", "QTY", "PRICE", "D", "NOTE"};
      q->Exec();
      for (; !q->GetEof(); q->Next(), ++copied) {
        for (int i = 0; i < 7; ++i) ins->GetParam(names[i])->SetValue(q->GetFieldByIndex(i)->GetValue());
        ins->Exec();
      }
      q->Close();
      dst.Commit();
    }
    double reference = Seconds(t0);

    Rig rig;
    auto t1 = std::chrono::steady_clock::now();
    TNvLoadResult r = rig.sync->Load("ITEMS", true);
    double load = Seconds(t1);
    if (r.Inserted != copied || copied != Rows()) state.SkipWithError("the load did not insert every row");
    state.SetIterationTime(load);
    state.counters["rows"] = static_cast<double>(copied);
    state.counters["reference_s"] = reference;
    state.counters["load_s"] = load;
    state.counters["ratio"] = load / reference;
    state.counters["peak_MB"] = PeakMB();
  }
}
BENCHMARK(BM_LoadVsReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_CompareVsPlainSelect(benchmark::State& state) {
  Env& e = TheEnv();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    long a = PlainSelect(e.local, "RREPL");
    long b = PlainSelect(e.remote, "LREPL");
    double plain = Seconds(t0);
    Rig rig;
    auto t1 = std::chrono::steady_clock::now();
    TNvTableDiff d = rig.sync->Compare("ITEMS");
    double compare = Seconds(t1);
    if (!d.Equal() || d.LocalRows != a || d.RemoteRows != b) state.SkipWithError("the tables are not equal");
    state.SetIterationTime(compare);
    state.counters["rows"] = static_cast<double>(a);
    state.counters["plain_select_s"] = plain;
    state.counters["compare_s"] = compare;
    state.counters["ratio"] = compare / plain;
    state.counters["peak_MB"] = PeakMB();
  }
}
BENCHMARK(BM_CompareVsPlainSelect)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_CompareWithDifferences(benchmark::State& state) {
  Env& e = TheEnv();
  const int step = std::max(1, Rows() / 100);
  {
    // As the remote side's replication login: nothing is logged.
    Conn c(e.remote, "LREPL");
    c.Exec("update ITEMS set NAME = 'changed' where mod(ID, " + std::to_string(step) + ") = 7");
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    long a = PlainSelect(e.local, "RREPL");
    PlainSelect(e.remote, "LREPL");
    double plain = Seconds(t0);
    Rig rig;
    auto t1 = std::chrono::steady_clock::now();
    TNvTableDiff d = rig.sync->Compare("ITEMS");
    double compare = Seconds(t1);
    if (d.Count[ksDifferent] != (a + step - 1 - 7) / step) state.SkipWithError("wrong number of different rows");
    state.SetIterationTime(compare);
    state.counters["different"] = static_cast<double>(d.Count[ksDifferent]);
    state.counters["plain_select_s"] = plain;
    state.counters["compare_s"] = compare;
    state.counters["ratio"] = compare / plain;
    state.counters["peak_MB"] = PeakMB();
  }
}
BENCHMARK(BM_CompareWithDifferences)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
