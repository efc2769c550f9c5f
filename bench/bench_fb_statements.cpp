// Statement reuse of the Firebird provider: a parameterised select by key,
// run the way the library runs it (macros, Exec, read, Close). A query keeps
// its statement across Close; after UnPrepare (or in a new query) the text
// is found again in the per-connection cache, unless the cache is off.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <replidex/firebird/FbProvider.h>

namespace {

using namespace replidex;
namespace fs = std::filesystem;

struct Bench {
  std::string dir;
  TComponent owner{nullptr};
  TNvFbProvider* provider = nullptr;
  TNvFbDatabase* db = nullptr;
  TNVTransaction* tr = nullptr;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "replidex-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    UsePrivateFirebirdRoot(dir + "/root");
    CreateFbDatabase(dir + "/bench.fdb");
    provider = new TNvFbProvider(&owner);
    db = static_cast<TNvFbDatabase*>(provider->NewDatabase(&owner));
    db->SetDBName(dir + "/bench.fdb");
    db->SetConnected(true);
    tr = provider->NewTransaction(&owner);
    tr->SetDatabase(db);
    db->SetTransaction(tr);
    tr->StartTransaction();
    db->ExecuteImmediate(tr, "create table ITEMS (ID integer not null primary key, NAME varchar(40))");
    tr->Commit();
    tr->StartTransaction();
    db->ExecuteImmediate(tr, "execute block as declare i integer = 0; begin while (i < 1000) do begin "
                             "insert into ITEMS values (:i, 'item ' || :i); i = i + 1; end end");
    tr->Commit();
    tr->StartTransaction();
  }
  ~Bench() {
    tr->Rollback();
    db->SetConnected(false);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Bench& Shared() {
  static Bench b;
  return b;
}

void SelectByKey(benchmark::State& state, size_t cacheSize, bool unprepare) {
  Bench& b = Shared();
  b.db->SetStatementCacheSize(cacheSize);
  std::unique_ptr<TNvQuery> q(b.provider->NewQuery(nullptr));
  q->SetDatabase(b.db);
  q->SetTransaction(b.tr);
  q->SetSQL("select NAME from %table where ID = :ID");
  int id = 0;
  for (auto _ : state) {
    q->GetMacro("table")->SetValue("ITEMS");
    q->GetParam("ID")->SetAsInteger(id++ % 1000);
    q->Exec();
    benchmark::DoNotOptimize(q->GetField("NAME")->GetAsString());
    q->Close();
    if (unprepare) q->UnPrepare();
  }
  q->UnPrepare();
}

void BM_SelectByKeyClose(benchmark::State& state) { SelectByKey(state, 256, false); }
void BM_SelectByKeyUnprepareCached(benchmark::State& state) { SelectByKey(state, 256, true); }
void BM_SelectByKeyUnprepareUncached(benchmark::State& state) { SelectByKey(state, 0, true); }

BENCHMARK(BM_SelectByKeyClose);
BENCHMARK(BM_SelectByKeyUnprepareCached);
BENCHMARK(BM_SelectByKeyUnprepareUncached);

}  // namespace
