// Cost of the configuration store: opening a list of N rows, and posting one
// row into it (each post rewrites the list file crash-safely).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <replidex/NvConfStorage/NvConfStorage.h>

using namespace replidex;

namespace {

// A temporary folder that also serves as the configuration home, so nothing is written to the
// user's own settings. The variable applies to the whole process, so the benchmarks create this
// before their TNvTables; being declared first, it is also removed last.
struct Scratch {
  std::string dir;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "rdx-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    dir = t;
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

// Writes one section per table and returns the file's path. Row 8, for example, becomes TABLE_8
// with base name RPL$TABLE_8 and priority 8 % 7 = 1.
std::string MakeList(const Scratch& s, int rows) {
  std::string path = s.dir + "/tables.ini";
  TIniFile ini(path);
  for (int i = 0; i < rows; ++i) {
    std::string name = "TABLE_" + std::to_string(i);
    ini.WriteString(name, "BASE_NAME", "RPL$" + name);
    ini.WriteString(name, "PK1_NAME", "ID");
    ini.WriteString(name, "PK1_GEN", "gen_id(GEN_" + name + ", 1)");
    ini.WriteInteger(name, "PRIORITY", i % 7);
    ini.WriteString(name, "CREATED", "N");
  }
  // The file must be on disk before the path is returned, as the dataset reads it from there.
  ini.UpdateFile();
  return path;
}

void BM_OpenList(benchmark::State& state) {
  Scratch s;
  std::string path = MakeList(s, static_cast<int>(state.range(0)));
  TNvTables tables(nullptr);
  tables.Loaded();
  tables.SetPath(path);
  for (auto _ : state) {
    // Close belongs to the measured cycle: without it the next Open would find the dataset already
    // open and have nothing to load.
    tables.Open();
    benchmark::DoNotOptimize(tables.RecordCount());
    tables.Close();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenList)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

void BM_PostOneRow(benchmark::State& state) {
  Scratch s;
  std::string path = MakeList(s, static_cast<int>(state.range(0)));
  TNvTables tables(nullptr);
  tables.Loaded();
  tables.SetPath(path);
  tables.Open();
  int n = 0;
  for (auto _ : state) {
    tables.Edit();
    // The counter gives each post a value different from the last one, so no iteration posts an
    // unchanged row.
    tables.FieldByName("PRIORITY")->SetAsInteger(++n);
    tables.Post();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PostOneRow)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

}  // namespace
