// In-memory dataset: sorting 100,000 rows on two keys, locating by a key, appending.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <replidex/NvMemDS/NvMemDS.h>

namespace replidex {
namespace {

constexpr int kRows = 100000;

// The fixed seed gives the same rows in each run, so timings can be compared. With ten priorities
// over 100,000 rows, about 10,000 rows share each value, and a sort on PRIORITY;NAME has to
// compare names very often.
struct Data {
  std::vector<int> priority;
  std::vector<std::string> name;
  Data() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> p(0, 9);
    std::uniform_int_distribution<int> c('a', 'z');
    for (int i = 0; i < kRows; ++i) {
      priority.push_back(p(rng));
      std::string s(10, ' ');
      for (char& ch : s) ch = static_cast<char>(c(rng));
      name.push_back(s);
    }
  }
};

const Data& TestData() {
  static const Data d;
  return d;
}

// Expects an open, empty dataset with the fields from Make. The fields are looked up once, before
// the loop, to keep the name search out of the per-row cost. ID equals the row's index, which
// BM_LocateIntegerKey100k relies on.
void Fill(TNvMemoryData& md) {
  const Data& d = TestData();
  md.SetCapacity(kRows);
  TField* id = md.FieldByName("ID");
  TField* pr = md.FieldByName("PRIORITY");
  TField* nm = md.FieldByName("NAME");
  for (int i = 0; i < kRows; ++i) {
    md.Append();
    id->SetAsInteger(i);
    pr->SetAsInteger(d.priority[static_cast<size_t>(i)]);
    nm->SetAsString(d.name[static_cast<size_t>(i)]);
    md.Post();
  }
}

// The fields have to be defined before Open, which brings the dataset into use with them.
void Make(TNvMemoryData& md) {
  md.AddField("ID", ftInteger, 0);
  md.AddField("PRIORITY", ftInteger, 0);
  md.AddField("NAME", ftString, 20);
  md.Open();
}

void BM_Append100k(benchmark::State& state) {
  for (auto _ : state) {
    TNvMemoryData md(nullptr);
    Make(md);
    Fill(md);
    benchmark::DoNotOptimize(md.RecordCount());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Append100k)->Unit(benchmark::kMillisecond);

void BM_SortTwoKeys100k(benchmark::State& state) {
  const bool caseInsensitive = state.range(0) != 0;
  TNvMemoryData md(nullptr);
  Make(md);
  for (auto _ : state) {
    state.PauseTiming();
    // Sorting reorders the dataset itself, so the rows are put back in their generated order
    // first; otherwise later iterations would time the sorting of sorted data.
    md.EmptyTable();
    Fill(md);
    state.ResumeTiming();
    md.SortOnFields("PRIORITY;NAME", caseInsensitive, false);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortTwoKeys100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LocateIntegerKey100k(benchmark::State& state) {
  TNvMemoryData md(nullptr);
  Make(md);
  Fill(md);
  std::mt19937 rng(7);
  // The range matches the IDs 0 to 99,999 written by Fill, so every lookup has a row to find and
  // none measures a miss.
  std::uniform_int_distribution<int> key(0, kRows - 1);
  for (auto _ : state) {
    bool found = md.Locate("ID", Variant(key(rng)));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LocateIntegerKey100k)->Unit(benchmark::kMillisecond);

void BM_LocateStringKey100k(benchmark::State& state) {
  TNvMemoryData md(nullptr);
  Make(md);
  Fill(md);
  const Data& d = TestData();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> key(0, kRows - 1);
  for (auto _ : state) {
    // The key is taken from the names that were loaded, so a match exists. Building the Variant
    // from the string is part of the measured time.
    bool found = md.Locate("NAME", Variant(d.name[static_cast<size_t>(key(rng))]), {loCaseInsensitive});
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LocateStringKey100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace replidex
