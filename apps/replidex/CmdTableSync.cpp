// replidex compare | load: the rows of replicated tables on both sides,
// through TNvTableSync.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>

#include "Commands.h"
#include "Json.h"
#include <replidex/NvTableSync/NvTableSync.h>
#include "Settings.h"
#include <replidex/firebird/FbProvider.h>

namespace replidex::cli {

namespace {

// Set by SIGINT/SIGTERM; the work stops after the range in progress.
volatile sig_atomic_t g_stop = 0;

// Only sets the flag, as little else is allowed in a signal handler. The session's OnProgress
// callback reads it and asks the library to stop.
extern "C" void OnTableSyncStopSignal(int) { g_stop = 1; }

struct TStopSignals {
  struct sigaction oldInt {
  }, oldTerm{};
  TStopSignals() {
    // Cleared before the handlers are installed, so a stop left from earlier work doesn't end this
    // one, and a signal arriving right after installation isn't lost.
    g_stop = 0;
    struct sigaction sa {};
    sa.sa_handler = OnTableSyncStopSignal;
    sigemptyset(&sa.sa_mask);
    // Restartable system calls interrupted by the signal resume instead of failing with EINTR; the
    // stop is noticed through the flag.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
  }
  ~TStopSignals() {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  }
};

// Pairs each key value with its column, as in "ID=7, LINE=2". If the two lists differ in length,
// the surplus of the longer one is left out.
std::string KeyText(const std::vector<std::string>& columns, const TNvKeyText& key) {
  std::string out;
  for (size_t i = 0; i < key.size() && i < columns.size(); ++i)
    out += (i ? ", " : "") + Printable(columns[i]) + "=" + Printable(key[i]);
  return out;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonBytes(items[i]);
  return out + "]";
}

const char* const kStateNames[kKeyStates] = {"only local", "only remote", "different", "pending", "in conflict"};
const char* const kStateJson[kKeyStates] = {"only_local", "only_remote", "different", "pending", "in_conflict"};

// Unlike the name list of the script command, this one skips empty entries and keeps case and
// repeats: "T1,, T2," gives T1 and T2. It fails only when no name is left.
std::vector<std::string> SplitTables(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  // The added comma closes the last name, so no separate step is needed after the loop.
  for (char c : list + ",") {
    if (c != ',') {
      cur += c;
      continue;
    }
    std::string t = Trim(cur);
    cur.clear();
    if (t.empty()) continue;
    out.push_back(t);
  }
  if (out.empty()) throw EUsage("--tables needs table names (T1,T2)");
  return out;
}

// A TNvTableSync on the configuration, connected, with its progress on the
// console and a stop on SIGINT/SIGTERM.
class TTableSyncSession {
 public:
  TTableSyncSession(TSettings& settings, TFirebirdEnvironment& firebird, const TArgs& args) {
    firebird.Ensure();
    TComponent* owner = settings.Owner();
    auto* provider = new TNvFbProvider(owner);
    sync_ = new TNvTableSync(owner);
    sync_->SetDBProvider(provider);
    sync_->SetConfigStorage(settings.Storage());
    sync_->LoadConfig();
    // A side without a character set connects with its database's default.
    sync_->LocalDB()->CharSet = ResolveCharSet(settings.Replication(TSide::Local));
    sync_->RemoteDB()->CharSet = ResolveCharSet(settings.Replication(TSide::Remote));
    int chunk = args.GetInt("--chunk", sync_->ChunkRows);
    if (chunk < 1) throw EUsage("--chunk must be at least 1");
    sync_->ChunkRows = chunk;
    int limit = args.GetInt("--limit", 20);
    if (limit < 0) throw EUsage("--limit must not be negative");
    sync_->KeyLimit = limit;
    sync_->DeleteExtra = args.Has("--delete-extra");
    // -q: no progress at all; -v: progress lines from the start.
    bar_ = StdoutIsTerminal() && !args.Has("--json") && !Quiet();
    const bool lines = !bar_ && !args.Has("--json") && !Quiet();
    start_ = std::chrono::steady_clock::now();
    last_line_ = start_;
    sync_->OnRange = [this, lines](TObject*, const std::string& table, int done, int total) {
      if (bar_) {
        bar_draw_.Draw(done, total, table);
        return;
      }
      // Elsewhere a line now and then (not before half a second, then at
      // most one a second), so that a watching process sees it go on; with
      // -v every range.
      auto now = std::chrono::steady_clock::now();
      if (!lines) return;
      if (!Verbose() && (now - start_ < std::chrono::milliseconds(500) || now - last_line_ < std::chrono::seconds(1)))
        return;
      last_line_ = now;
      std::printf("%s: range %d of %d\n", Printable(table).c_str(), done, total);
    };
    sync_->OnProgress = [this](TObject*) {
      if (g_stop) sync_->AbortSync();
    };
    sync_->Connect();
    // After the engine has started (it hooks both signals itself).
    signals_ = std::make_unique<TStopSignals>();
  }
  ~TTableSyncSession() {
    bar_draw_.Finish();
    signals_.reset();
    sync_->Disconnect();
  }
  TNvTableSync* Sync() const { return sync_; }
  void EndBar() { bar_draw_.Finish(); }

  // The tables of --tables, or every table with capture triggers.
  std::vector<std::string> Tables(const TArgs& args) {
    std::vector<std::string> names = args.Has("--tables") ? SplitTables(args.Get("--tables"))
                                                          : sync_->ReplicatedTables();
    // Every table is checked before any work starts.
    std::vector<std::string> checked;
    for (const auto& n : names) checked.push_back(sync_->CheckTable(n));
    return checked;
  }

 private:
  TNvTableSync* sync_ = nullptr;
  bool bar_ = false;
  TProgressBar bar_draw_;
  // A pointer so that the handlers can be installed late, after Connect, and removed early, before
  // Disconnect.
  std::unique_ptr<TStopSignals> signals_;
  std::chrono::steady_clock::time_point start_, last_line_;
};

// Reports one table's load. The casts to long long make the 64-bit counts match %lld on platforms
// where int64_t is another type.
void PrintLoad(const TNvLoadResult& r, const char* from, const char* to) {
  const std::vector<std::string>& keys = r.KeyColumns;
  std::printf("%s: %lld source row%s in the %s database; %lld inserted, %lld updated, %lld deleted in the %s database "
              "(%d of %d range%s written)\n",
              Printable(r.TableName).c_str(), static_cast<long long>(r.SourceRows), r.SourceRows == 1 ? "" : "s", from,
              static_cast<long long>(r.Inserted), static_cast<long long>(r.Updated), static_cast<long long>(r.Deleted),
              to, r.RangesWritten, r.Ranges, r.Ranges == 1 ? "" : "s");
  if (r.PendingSkipped > 0)
    std::printf("  %lld row%s with changes not yet replicated: left for the next sync\n",
                static_cast<long long>(r.PendingSkipped), r.PendingSkipped == 1 ? "" : "s");
  if (r.ExtraKept > 0) {
    std::printf("  %lld row%s only in the %s database, kept (--delete-extra deletes them):\n",
                static_cast<long long>(r.ExtraKept), r.ExtraKept == 1 ? "" : "s", to);
    for (const auto& k : r.ExtraKeys) std::printf("    %s\n", KeyText(keys, k).c_str());
    // ExtraKept counts every kept row while ExtraKeys may hold fewer: 25 kept with 20 keys listed
    // ends in "... and 5 more".
    if (r.ExtraKept > static_cast<int64_t>(r.ExtraKeys.size()))
      std::printf("    ... and %lld more\n", static_cast<long long>(r.ExtraKept - r.ExtraKeys.size()));
  }
}

void PrintDiff(const TNvTableDiff& d, const TSettings& settings) {
  std::string what;
  for (int s = 0; s < kKeyStates; ++s)
    if (d.Count[s]) what += (what.empty() ? "" : ", ") + std::to_string(d.Count[s]) + " " + kStateNames[s];
  std::printf("%s: %lld local row%s, %lld remote row%s: %s\n", Printable(d.TableName).c_str(),
              static_cast<long long>(d.LocalRows), d.LocalRows == 1 ? "" : "s", static_cast<long long>(d.RemoteRows),
              d.RemoteRows == 1 ? "" : "s", what.empty() ? "equal" : what.c_str());
  for (int s = 0; s < kKeyStates; ++s) {
    for (const auto& k : d.Keys[s]) std::printf("  %-12s %s\n", kStateNames[s], KeyText(d.KeyColumns, k).c_str());
    if (d.Count[s] > static_cast<int64_t>(d.Keys[s].size()))
      std::printf("  %-12s ... and %lld more\n", kStateNames[s], static_cast<long long>(d.Count[s] - d.Keys[s].size()));
  }
  if (d.Count[ksPending]) std::printf("  (pending: changes logged on a side that the next sync carries)\n");
  if (d.Count[ksConflict])
    std::printf("  (in conflict: changes set apart as a conflict, which no sync carries until a side is chosen: "
                "'%s')\n",
                Printable(settings.Command("conflicts")).c_str());
  if (!d.LocalOnlyColumns.empty() || !d.RemoteOnlyColumns.empty() || !d.UncomparedColumns.empty()) {
    std::string cols;
    for (const auto& c : d.LocalOnlyColumns) cols += (cols.empty() ? "" : ", ") + c + " (local only)";
    for (const auto& c : d.RemoteOnlyColumns) cols += (cols.empty() ? "" : ", ") + c + " (remote only)";
    for (const auto& c : d.UncomparedColumns) cols += (cols.empty() ? "" : ", ") + c;
    std::printf("  not compared: %s\n", Printable(cols).c_str());
  }
}

std::string DiffJson(const TNvTableDiff& d, const TNvLoadResult* repair, bool equalAfter) {
  std::string j = "{\"table\":" + JsonBytes(d.TableName) + ",\"key\":" + JsonList(d.KeyColumns) +
                  ",\"local_rows\":" + std::to_string(d.LocalRows) +
                  ",\"remote_rows\":" + std::to_string(d.RemoteRows) + ",\"equal\":" + (d.Equal() ? "true" : "false");
  for (int s = 0; s < kKeyStates; ++s) {
    j += ",\"" + std::string(kStateJson[s]) + "\":{\"total\":" + std::to_string(d.Count[s]) + ",\"keys\":[";
    for (size_t i = 0; i < d.Keys[s].size(); ++i) j += (i ? "," : "") + JsonList(d.Keys[s][i]);
    j += "]}";
  }
  j += ",\"local_only_columns\":" + JsonList(d.LocalOnlyColumns) +
       ",\"remote_only_columns\":" + JsonList(d.RemoteOnlyColumns) +
       ",\"uncompared_columns\":" + JsonList(d.UncomparedColumns);
  if (repair)
    j += ",\"repair\":{\"inserted\":" + std::to_string(repair->Inserted) +
         ",\"updated\":" + std::to_string(repair->Updated) + ",\"deleted\":" + std::to_string(repair->Deleted) +
         ",\"extra_kept\":" + std::to_string(repair->ExtraKept) +
         ",\"pending_skipped\":" + std::to_string(repair->PendingSkipped) +
         ",\"equal_after\":" + (equalAfter ? "true" : "false") + "}";
  return j + "}";
}

// Runs `work`, turning the library's failures into the tool's, with what to
// do about a refused privilege (the login and the GRANT).
template <typename F>
auto Guarded(const TSettings& settings, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const EAbort&) {
    throw EStopped("stopped between two ranges: every range written is whole; run the same command again to finish");
  } catch (const ETableSyncError& e) {
    throw ECliError(OneLine(e.what()) + settings.Advice(e.what()));
  }
}

}  // namespace

int RunCompare(TCommandContext& ctx) {
  TArgs args(ctx.words,
             WithConfigOptions({{"--tables", true},
                                {"--all", false},
                                {"--limit", true},
                                {"--json", false},
                                {"--repair", true},
                                {"--delete-extra", false},
                                {"--chunk", true}}),
             "compare");
  args.ExpectPositional(0, 0, "");
  if (args.Has("--tables") && args.Has("--all")) throw EUsage("give --tables or --all, not both");
  if (args.Has("--delete-extra") && !args.Has("--repair")) throw EUsage("--delete-extra goes with --repair");
  bool repair = args.Has("--repair");
  TSide from = repair ? ParseSide(args.Get("--repair"), "--repair") : TSide::Local;
  TSettings settings(args);
  settings.Open();
  return Guarded(settings, [&] {
    TTableSyncSession session(settings, *ctx.firebird, args);
    TNvTableSync* sync = session.Sync();
    // A repair loads what the compare calls different, nothing pending.
    sync->SkipSourcePending = true;
    std::vector<std::string> tables = session.Tables(args);
    const bool json = args.Has("--json");
    int differing = 0;
    std::string doc;
    for (const auto& t : tables) {
      TNvTableDiff d = sync->Compare(t);
      session.EndBar();
      TNvLoadResult loaded;
      bool repaired = false;
      if (!json) PrintDiff(d, settings);
      if (repair && (!d.Equal())) {
        loaded = sync->Load(t, from == TSide::Local);
        session.EndBar();
        repaired = true;
        if (!json) {
          std::printf("  repair from the %s database:\n  ", SideName(from));
          PrintLoad(loaded, SideName(from), from == TSide::Local ? "remote" : "local");
        }
      }
      // After a repair the table is compared again: the status tells what is left.
      TNvTableDiff after = repaired ? sync->Compare(t) : d;
      session.EndBar();
      if (repaired && !json) {
        std::printf("  after the repair: ");
        PrintDiff(after, settings);
      }
      if (!after.Equal()) ++differing;
      if (json) doc += (doc.empty() ? "" : ",") + DiffJson(d, repaired ? &loaded : nullptr, after.Equal());
    }
    if (json) {
      std::printf("{\"schema\":\"replidex-compare\",\"version\":%d,\"equal\":%s,\"tables\":[%s]}\n",
                  kCompareJsonVersion, differing ? "false" : "true", doc.c_str());
    } else if (tables.empty()) {
      std::printf("No replicated table: nothing to compare.\n");
    } else {
      std::printf("%zu table%s compared: %d differ%s.\n", tables.size(), tables.size() == 1 ? "" : "s", differing,
                  differing == 1 ? "s" : "");
    }
    return differing ? kExitPartial : kExitOk;
  });
}

int RunLoad(TCommandContext& ctx) {
  TArgs args(
      ctx.words,
      WithConfigOptions(
          {{"--tables", true}, {"--from", true}, {"--delete-extra", false}, {"--chunk", true}, {"--limit", true}}),
      "load");
  args.ExpectPositional(0, 0, "");
  if (!args.Has("--tables")) throw EUsage("'replidex load' needs --tables T1,T2");
  if (!args.Has("--from")) throw EUsage("'replidex load' needs --from local|remote");
  TSide from = ParseSide(args.Get("--from"), "--from");
  TSettings settings(args);
  settings.Open();
  return Guarded(settings, [&] {
    TTableSyncSession session(settings, *ctx.firebird, args);
    std::vector<std::string> tables = session.Tables(args);
    const char* to = from == TSide::Local ? "remote" : "local";
    for (const auto& t : tables) {
      TNvLoadResult r = session.Sync()->Load(t, from == TSide::Local);
      session.EndBar();
      PrintLoad(r, SideName(from), to);
    }
    return kExitOk;
  });
}

}  // namespace replidex::cli
