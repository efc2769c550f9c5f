// replidex sync [--watch] [--quiet] [--json] [--all]
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Monitor.h"
#include "Platform/Timer.h"
#include "RunLock.h"
#include "Sync.h"

namespace replidex::cli {

namespace {

// Set by SIGINT/SIGTERM; the run ends after the line in progress.
volatile sig_atomic_t g_stop = 0;
TEventLoop* g_loop = nullptr;
// Written by the handler: wakes the thread that cancels a statement waiting
// for a lock (a client call, which a signal handler must not make).
volatile sig_atomic_t g_wake_fd = -1;

extern "C" void OnStopSignal(int) {
  g_stop = 1;
  if (g_loop) g_loop->RequestQuit();
  if (g_wake_fd >= 0) {
    const char c = 1;
    ssize_t n = ::write(g_wake_fd, &c, 1);
    (void)n;
  }
}

// While it lives, a stop signal also cancels the statement the run is
// waiting on, so that a run blocked behind an application's lock ends at once
// (the line fails and stays pending) instead of after its lock timeout.
class TCancelOnSignal {
 public:
  explicit TCancelOnSignal(std::function<void()> cancel) : cancel_(std::move(cancel)) {
    if (::pipe(fds_) != 0) return;
    g_wake_fd = fds_[1];
    thread_ = std::thread([this] {
      char c = 0;
      while (::read(fds_[0], &c, 1) == 1 && c == 1) cancel_();
    });
  }
  ~TCancelOnSignal() {
    if (!thread_.joinable()) return;
    g_wake_fd = -1;
    const char quit = 0;
    ssize_t n = ::write(fds_[1], &quit, 1);
    (void)n;
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  TCancelOnSignal(const TCancelOnSignal&) = delete;
  TCancelOnSignal& operator=(const TCancelOnSignal&) = delete;

 private:
  std::function<void()> cancel_;
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

struct TStopSignals {
  struct sigaction oldInt {}, oldTerm {};
  TStopSignals() {
    g_stop = 0;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
  }
  ~TStopSignals() {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    g_loop = nullptr;
  }
};

std::string Clock() {
  std::time_t t = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  return std::string("[") + buf + "] ";
}

// The one line on standard error that goes with a status other than 0.
void ReportStatus(const TSyncResult& r) {
  if (r.ExitCode() == kExitOk) return;
  if (!r.error.empty()) std::fprintf(stderr, "replidex: the run ended on an error: %s\n", r.error.c_str());
  else if (r.aborted) std::fprintf(stderr, "replidex: the run was stopped before its end\n");
  else if (r.rolledBack > 0)
    std::fprintf(stderr, "replidex: %d line%s failed, %d in conflict, %d rolled back\n", r.failed,
                 r.failed == 1 ? "" : "s", r.conflict, r.rolledBack);
  else
    std::fprintf(stderr, "replidex: %d line%s failed, %d in conflict\n", r.failed, r.failed == 1 ? "" : "s",
                 r.conflict);
}

}  // namespace

namespace {

// sync --all: each configuration of the store in turn, as if named with
// --name. A configuration that fails is reported and the next one runs; the
// status is the worst of theirs. A stop signal ends the round after the run
// in progress.
int RunSyncAll(TCommandContext& ctx, const TArgs& args) {
  if (args.Has("--name")) throw EUsage("--all runs every configuration: not both --all and --name");
  if (args.Has("--watch")) throw EUsage("--watch --all is not supported: run one --watch per configuration");
  std::vector<std::string> names;
  {
    TSettings store(args);
    store.Open();
    TNvConfigStorage* s = store.Storage();
    for (s->First(); !s->Eof(); s->Next()) names.push_back(s->FieldByName("ConfigName")->AsString());
  }
  const bool json = args.Has("--json");
  int worst = kExitOk;
  int counts[4] = {0, 0, 0, 0};
  for (const std::string& name : names) {
    TCommandContext one = ctx;
    one.words.clear();
    for (const std::string& w : ctx.words)
      if (w != "--all") one.words.push_back(w);
    one.words.push_back("--name");
    one.words.push_back(name);
    if (!json) std::printf("== Configuration '%s'\n", Printable(name).c_str());
    std::fflush(stdout);
    int status = kExitFailed;
    try {
      status = RunSync(one);
    } catch (const EUsage&) {
      throw;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "replidex: configuration '%s': %s\n", Printable(name).c_str(), OneLine(e.what()).c_str());
    }
    std::fflush(stdout);
    worst = std::max(worst, status);
    ++counts[status == kExitOk ? 0 : status == kExitPartial ? 1 : 3];
    if (g_stop) break;
  }
  if (!json)
    std::printf("All configurations: %d run, %d replicated every line, %d with lines left or in conflict, %d failed\n",
                counts[0] + counts[1] + counts[3], counts[0], counts[1], counts[3]);
  return worst;
}

}  // namespace

int RunSync(TCommandContext& ctx) {
  TArgs args(ctx.words,
             WithConfigOptions({{"--watch", false}, {"--quiet", false}, {"--json", false}, {"--all", false}}), "sync");
  const bool json = args.Has("--json");
  args.ExpectPositional(0, 0, "");
  if (args.Has("--all")) return RunSyncAll(ctx, args);
  TSettings settings(args);
  settings.Open();
  // Held until the last run ends: a second run of this configuration would
  // replay the lines this one is carrying.
  TRunLock lock(settings);
  TSyncOutput output = json                 ? TSyncOutput::Json
                       : args.Has("--quiet") ? TSyncOutput::Quiet
                       : StdoutIsTerminal() ? TSyncOutput::Bar
                                            : TSyncOutput::Lines;
  // A login missing from RPL$USERS replicates nothing made on that side.
  if (!json)
    for (const std::string& w : MissingLogins(settings, *ctx.firebird))
      std::printf("Warning: %s\n", Printable(w).c_str());
  TSyncSession session(settings, *ctx.firebird, output);
  // Installed once the session has opened both databases: the Firebird
  // engine hooks SIGINT and SIGTERM when it starts, and its own handler
  // shuts every connection down. Ours replaces it, so that a signal only asks
  // the run to stop after the line in progress.
  TStopSignals signals;
  TCancelOnSignal cancel([&session] { session.CancelWait(); });
  session.StopRequested = [] { return g_stop != 0; };
  TNvReplicator* repl = session.Replicator();
  const bool watch = args.Has("--watch");
  if (watch && (!repl->AutoReplicate()->Enabled || repl->AutoReplicate()->Frequency <= 0))
    throw ECliError("configuration '" + settings.Name() +
                    "' has no AutoReplicateFrequency; set one with 'replidex config init --name " + settings.Name() +
                    " --frequency SECONDS'");

  // Every run is recorded beside the configuration for status, and shown
  // as one JSON document with --json.
  auto runOnce = [&](const std::string& prefix) {
    const std::time_t start = std::time(nullptr);
    TSyncResult r = session.Run();
    const TRunRecord record = RecordOf(r, start, std::time(nullptr));
    try {
      SaveLastRun(settings, record);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "replidex: warning: the run was not recorded: %s\n", OneLine(e.what()).c_str());
    }
    if (json) std::fputs(SyncJson(settings, record, r).c_str(), stdout);
    else session.PrintSummary(r, prefix);
    return r;
  };
  TSyncResult last = runOnce(watch ? Clock() : "");
  if (!watch) {
    ReportStatus(last);
    return last.ExitCode();
  }

  TEventLoop& loop = TEventLoop::Current();
  g_loop = &loop;
  bool stoppedInRun = last.aborted && g_stop;
  repl->AutoReplicate()->OnTimer = [&](TObject*) {
    last = runOnce(Clock());
    if (last.aborted && g_stop) stoppedInRun = true;
    std::fflush(stdout);
  };
  repl->AutoReplicate()->Start();
  if (!g_stop) {
    if (!json)
      std::printf("%sWatching: a run every %d s; Ctrl-C or SIGTERM stops between lines.\n", Clock().c_str(),
                  repl->AutoReplicate()->Frequency);
    std::fflush(stdout);
    loop.RunUntil([] { return g_stop != 0; });
  }
  repl->AutoReplicate()->Stop();
  if (!json) std::printf("%sStopped.\n", Clock().c_str());
  if (stoppedInRun) {
    ReportStatus(last);
    return kExitFailed;
  }
  ReportStatus(last);
  return last.ExitCode();
}

}  // namespace replidex::cli
