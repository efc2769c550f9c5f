// replidex sync [--watch] [--all [--jobs N]] [--quiet] [--verbose] [--json] [--timeout SECONDS]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Monitor.h"
#include "HubConflicts.h"
#include "Parallel.h"
#include <replidex/Platform/Timer.h>
#include <replidex/Platform/Variant.h>
#include "RunLock.h"
#include "Service.h"
#include "Sync.h"

namespace replidex::cli {

namespace {

// Set by SIGINT/SIGTERM; the run ends after the line in progress, and no
// other run starts.
volatile sig_atomic_t g_stop = 0;
// Set by SIGHUP under --watch: the configurations are read again before the
// next run.
volatile sig_atomic_t g_reread = 0;
// The loop a watch waits in between runs; a signal ends the wait.
TEventLoop* g_loop = nullptr;
// Written by the handler: wakes the thread that cancels a statement waiting
// for a lock (a client call, which a signal handler must not make).
volatile sig_atomic_t g_wake_fd = -1;
// Written by the handler: starts the time within which a stopped sync ends.
volatile sig_atomic_t g_deadline_fd = -1;
// Set once a configuration with a database on a server is opened: only a
// link can leave a call that no cancel ends (the embedded engine ends its
// own waits on a cancel).
volatile sig_atomic_t g_served = 0;
// Written by the handlers while several configurations run in child
// processes: wakes the parent's wait for them.
volatile sig_atomic_t g_parallel_wake_fd = -1;

void WakeParallel() {
  if (g_parallel_wake_fd < 0) return;
  const char c = 1;
  ssize_t n = ::write(g_parallel_wake_fd, &c, 1);
  (void)n;
}

extern "C" void OnStopSignal(int) {
  g_stop = 1;
  WakeParallel();
  if (g_loop) g_loop->RequestQuit();
  const char c = 1;
  for (int fd : {static_cast<int>(g_wake_fd), static_cast<int>(g_deadline_fd)})
    if (fd >= 0) {
      ssize_t n = ::write(fd, &c, 1);
      (void)n;
    }
}

// The last resort of a stop: a sync with a database on a server that has not
// ended 1.8 s after a stop signal (a connect or a call that no cancel and no
// abandon ends) ends at once with status 4 (stopped), without its record. A transaction it had prepared stays
// prepared in its database, for the next run's recovery; one not prepared is
// rolled back by the server.
class TStopDeadline {
 public:
  TStopDeadline() {
    if (::pipe(fds_) != 0) return;
    g_deadline_fd = fds_[1];
    thread_ = std::thread([this] {
      char c = 0;
      if (::read(fds_[0], &c, 1) != 1 || c != 1) return;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 1800) != 0 || !g_served) return;
      std::fflush(stdout);
      std::fputs("replidex: stopped: a database did not answer in time; the next run settles what this one left\n",
                 stderr);
      ::_exit(kExitStopped);
    });
  }
  ~TStopDeadline() {
    if (!thread_.joinable()) return;
    g_deadline_fd = -1;
    const char quit = 0;
    ssize_t n = ::write(fds_[1], &quit, 1);
    (void)n;
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  TStopDeadline(const TStopDeadline&) = delete;
  TStopDeadline& operator=(const TStopDeadline&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

extern "C" void OnRereadSignal(int) {
  g_reread = 1;
  WakeParallel();
  if (g_loop) g_loop->RequestQuit();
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

// Our handlers of SIGINT and SIGTERM (and SIGHUP for --watch) for the whole
// of a sync, however many configurations and runs it makes. The Firebird
// engine hooks SIGINT and SIGTERM when it starts, and its own handler shuts
// every connection down: Install() is called again once a session has opened
// the databases, so that a signal only asks the run to stop after the line
// in progress. The handlers found are put back at the end.
class TSyncSignals {
 public:
  explicit TSyncSignals(bool reread) : reread_(reread) {
    g_stop = 0;
    g_reread = 0;
    Install();
  }
  ~TSyncSignals() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    if (reread_) sigaction(SIGHUP, &oldHup_, nullptr);
    g_loop = nullptr;
  }
  TSyncSignals(const TSyncSignals&) = delete;
  TSyncSignals& operator=(const TSyncSignals&) = delete;

  void Install() {
    Set(SIGINT, OnStopSignal, oldInt_);
    Set(SIGTERM, OnStopSignal, oldTerm_);
    if (reread_) Set(SIGHUP, OnRereadSignal, oldHup_);
  }

 private:
  static void Set(int sig, void (*handler)(int), struct sigaction& saved) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, &old);
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == handler) return;  // ours already
    saved = old;
  }

  bool reread_;
  struct sigaction oldInt_ {
  }, oldTerm_{}, oldHup_{};
};

// The time before a line of --watch (RFC 3339), none under the journal.
std::string Clock() { return LineTime(); }

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The one line on standard error that goes with a status other than 0;
// `who` names the configuration when several run.
void ReportStatus(const TSyncResult& r, const std::string& who) {
  if (r.ExitCode() == kExitOk) return;
  const std::string failed = std::to_string(r.failed) + (r.failed == 1 ? " line" : " lines") + " failed, " +
                             std::to_string(r.conflict) + " in conflict" +
                             (r.refused > 0 ? ", " + std::to_string(r.refused) + " refused" : "");
  if (!r.error.empty()) ErrorLine(who + "the run ended on an error: " + r.error);
  else if (r.aborted) ErrorLine(who + "the run was stopped before its end");
  else if (r.rolledBack > 0) ErrorLine(who + failed + ", " + std::to_string(r.rolledBack) + " rolled back");
  else ErrorLine(who + failed);
}

struct TSyncOptions {
  std::string file;  // --config; empty: the per-user store
  std::string name;  // --name; empty: the first configuration
  bool all = false, watch = false, json = false, quiet = false, verbose = false;
  // Told of the progress of every run and wait (a service's watchdog).
  TWatchdog* watchdog = nullptr;
  // One run of a configuration of `sync --watch --all --jobs N`, made by
  // its child process: printed as a run of a watch is.
  bool watchRun = false;
  int jobs = 1;         // --all: configurations run at once
  std::string timeout;  // --timeout as given; empty: the default
  // Output as under --watch: a run with nothing to do says nothing, the
  // summary has the time.
  bool AsWatch() const { return watch || watchRun; }
};

// Configurations run at once by sync --all without --jobs.
constexpr int kDefaultJobs = 8;

// "replidex --config FILE" as the sync was given it.
std::string ToolFor(const std::string& file) {
  return file.empty() ? std::string("replidex") : "replidex --config " + ShellWord(file);
}

std::string NoFrequency(const std::string& file, const std::string& name) {
  return "configuration '" + name + "' has no AutoReplicateFrequency; set one with '" + ToolFor(file) +
         " config init --name " + ShellWord(name) + " --frequency SECONDS'";
}

// One configuration a sync runs: its settings, its run lock (held from its
// first run on: a second run of the configuration would replay the lines
// this one is carrying) and its replication session, kept for the runs of
// --watch. When they cannot be made, or a run fails outside the replicator,
// they are dropped and made again, from the store, at the next run.
class TConfiguration {
 public:
  TConfiguration(const TSyncOptions& options, std::string asked) : options_(options), asked_(std::move(asked)) {}
  ~TConfiguration() { Close(); }
  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  // Reads the settings of the configuration; ECliError when they cannot be read.
  void Load() {
    Close();
    std::vector<std::string> words;
    if (!options_.file.empty()) words = {"--config", options_.file};
    if (!asked_.empty()) words.insert(words.end(), {"--name", asked_});
    settings_ = std::make_unique<TSettings>(TArgs(words, kConfigOptions, "sync"));
    settings_->Open();
    name_ = settings_->Name();
    period_ = settings_->Integer("AutoReplicateFrequency");
  }
  // The name as the store has it (once loaded), else as asked.
  const std::string& Name() const { return name_.empty() ? asked_ : name_; }
  // Seconds between runs under --watch; 0: none.
  int Period() const { return period_; }

  // One run: the settings, lock and session made when missing, the run, its
  // record beside the configuration; prints its progress and summary (or its
  // document) unless the run found nothing to do. Raises what kept the run
  // from starting or what ended it outside the replicator.
  TSyncResult Run(TFirebirdEnvironment& firebird, TSyncSignals& signals, const std::string& header) {
    try {
      Open(firebird, signals);
      session_->Header = options_.json ? std::string() : header;
      return RunOpen();
    } catch (const std::exception& e) {
      // With --json a run that could not start has its document too.
      if (options_.json && !dynamic_cast<const EUsage*>(&e)) {
        const auto* cli = dynamic_cast<const ECliError*>(&e);
        const std::string store = settings_               ? settings_->Where()
                                  : options_.file.empty() ? std::string("the per-user store")
                                                          : "file " + options_.file;
        std::fputs(SyncNotStartedJson(Name(), store, OneLine(e.what()), cli ? cli->ExitStatus() : kExitFailed).c_str(),
                   stdout);
        std::fflush(stdout);
      }
      Close();
      throw;
    }
  }

  void Close() {
    session_.reset();
    lock_.reset();
    settings_.reset();
  }

 private:
  void Open(TFirebirdEnvironment& firebird, TSyncSignals& signals) {
    if (session_) return;
    firebird_ = &firebird;
    if (!settings_) Load();
    if (OnServer(settings_->Text("LocalDBName")) || OnServer(settings_->Text("RemoteDBName"))) g_served = 1;
    lock_ = std::make_unique<TRunLock>(*settings_);
    const TSyncOutput output = options_.json        ? TSyncOutput::Json
                               : options_.quiet     ? TSyncOutput::Quiet
                               : StdoutIsTerminal() ? TSyncOutput::Bar
                                                    : TSyncOutput::Lines;
    session_ = std::make_unique<TSyncSession>(*settings_, firebird, output);
    // A login missing from RPL$USERS replicates nothing made on that side.
    for (const std::string& w : session_->Warnings) WarningLine(Printable(w));
    signals.Install();
    session_->Verbose = options_.verbose;
    // With --verbose the rows refused by earlier runs are read and shown again.
    session_->Replicator()->RecheckRefused = options_.verbose;
    session_->Watchdog = options_.watchdog;
    session_->StopRequested = [] { return g_stop != 0; };
  }

  TSyncResult RunOpen() {
    const std::time_t start = std::time(nullptr);
    // Commits earlier runs could not confirm: this run learns what became of them.
    if (const std::optional<TRunRecord> last = LoadLastRun(*settings_)) session_->Earlier = last->unconfirmedCommits;
    else session_->Earlier.clear();
    TSyncResult r;
    {
      TSyncSession* session = session_.get();
      TCancelOnSignal cancel([session] { session->CancelWait(); });
      r = session_->Run();
    }
    const TRunRecord record = RecordOf(r, start, std::time(nullptr));
    try {
      SaveLastRun(*settings_, record);
    } catch (const std::exception& e) {
      WarningLine("the run was not recorded: " + OneLine(e.what()));
    }
    // One document per run of a plain sync; under --watch, as the summary,
    // only for a run that did something (or with --verbose).
    const bool shown = options_.verbose || !r.Empty();
    if (options_.json) {
      if (shown || !options_.AsWatch()) std::fputs(SyncJson(*settings_, record, r).c_str(), stdout);
    } else if (shown) {
      session_->PrintSummary(r, options_.AsWatch() ? Clock() : "");
    }
    // Lines held back by another configuration's conflict: which one, and
    // what resolves it (a plain run, even one that says nothing else; under
    // --watch status tells).
    if (!options_.json && r.conflict > 0 && !options_.quiet && !options_.AsWatch() && firebird_) {
      try {
        PrintWaiting(WaitingOnOthers(*settings_, *firebird_), "");
      } catch (const std::exception& e) {
        WarningLine("the conflicts of other configurations could not be read: " + OneLine(e.what()));
      }
    }
    std::fflush(stdout);
    return r;
  }

  const TSyncOptions& options_;
  TFirebirdEnvironment* firebird_ = nullptr;
  std::string asked_;
  std::string name_;
  int period_ = 0;
  std::unique_ptr<TSettings> settings_;
  std::unique_ptr<TRunLock> lock_;
  std::unique_ptr<TSyncSession> session_;
};

// The names of the configurations of the store, in its order.
std::vector<std::string> StoreNames(const TSyncOptions& options) {
  std::vector<std::string> words;
  if (!options.file.empty()) words = {"--config", options.file};
  TSettings store(TArgs(words, kConfigOptions, "sync"));
  store.Open();
  std::vector<std::string> names;
  TNvConfigStorage* s = store.Storage();
  for (s->First(); !s->Eof(); s->Next()) names.push_back(s->FieldByName("ConfigName")->AsString());
  return names;
}

// What a sync runs, and how each run went.
class TSyncRunner {
 public:
  TSyncRunner(const TSyncOptions& options, TFirebirdEnvironment& firebird)
      : options_(options), firebird_(firebird), signals_(options.watch) {}

  int Once() {
    if (!options_.all) {
      TConfiguration one(options_, options_.name);
      const TSyncResult r = one.Run(firebird_, signals_, "");
      if (!options_.watchRun || !r.Empty()) ReportStatus(r, "");
      return r.ExitCode();
    }
    configurations_ = Collect();
    int worst = kExitOk, shown = 0;
    int counts[3] = {0, 0, 0};  // every line, lines left, failed
    for (auto& entry : configurations_) {
      const int status = RunOne(*entry.config, shown);
      worst = WorseExitStatus(worst, status);
      ++counts[status == kExitOk ? 0 : status == kExitPartial ? 1 : 2];
      if (g_stop) break;
    }
    if (!options_.json && (shown > 0 || worst != kExitOk || options_.verbose))
      std::printf("%s\n",
                  FitToTerminal("All configurations: " + std::to_string(counts[0] + counts[1] + counts[2]) + " run, " +
                                std::to_string(counts[0]) + " replicated every line, " + std::to_string(counts[1]) +
                                " with lines left or in conflict, " + std::to_string(counts[2]) + " failed")
                      .c_str());
    return worst;
  }

  // Runs each configuration every Period() seconds (counted from the start
  // of its last run) until a stop signal; configurations due at the same
  // time run in turn, in the store's order. SIGHUP reads the configurations
  // again before the next run. A stop between runs is status 0; a stop that
  // cut a run short, 3.
  int Watch() {
    configurations_ = Collect();
    if (!options_.all) {
      // A single configuration that cannot start ends the watch at once.
      TEntry& one = configurations_.front();
      one.lastStart = NowMs();
      one.due = one.lastStart + Period(*one.config);
      const TSyncResult r = one.config->Run(firebird_, signals_, "");
      if (!r.Empty()) ReportStatus(r, "");
      if (Stopped(r)) return Stop(true);
    }
    TEventLoop& loop = TEventLoop::Current();
    g_loop = &loop;
    if (!g_stop) {
      if (!options_.json)
        std::printf("%sWatching: %s; Ctrl-C or SIGTERM stops between lines, SIGHUP reads the configuration again.\n",
                    Clock().c_str(), Schedule().c_str());
      std::fflush(stdout);
      // Under systemd (Type=notify) the service is up from here on.
      NotifyReady("watching: " + Schedule());
    }
    TWatchdog* watchdog = options_.watchdog;
    while (!g_stop) {
      if (g_reread) {
        g_reread = 0;
        Reread();
        continue;
      }
      const int64_t now = NowMs();
      int64_t next = -1;
      for (auto& entry : configurations_) {
        if (g_stop || g_reread) break;
        if (entry.config->Period() <= 0) continue;
        if (entry.due > now) {
          if (next < 0 || entry.due < next) next = entry.due;
          continue;
        }
        entry.lastStart = NowMs();
        entry.due = entry.lastStart + Period(*entry.config);
        int shown = 0;
        bool stopped = false;
        RunOne(*entry.config, shown, &stopped);
        if (stopped) return Stop(true);
        NotifyStatus("watching: " + Schedule() + "; last run of " + Printable(entry.config->Name()) + " at " +
                     Rfc3339Local(std::time(nullptr)));
        next = 0;  // look again: the run may have taken longer than a period
      }
      if (g_stop) break;
      if (watchdog) watchdog->Ping();
      if (next != 0 && !g_reread) {
        int64_t wait = next < 0 ? -1 : std::max<int64_t>(0, next - NowMs());
        // The watchdog hears from a watch that waits, a quarter of its time
        // at the latest.
        if (watchdog && watchdog->IntervalMs() > 0)
          wait = wait < 0 ? watchdog->IntervalMs() / 4 : std::min(wait, watchdog->IntervalMs() / 4);
        loop.RunUntil([] { return g_stop != 0 || g_reread != 0; }, wait);
      }
    }
    return Stop(false);
  }

 private:
  struct TEntry {
    std::unique_ptr<TConfiguration> config;
    int64_t lastStart = -1;  // steady clock, ms; -1: not run yet
    int64_t due = 0;
  };

  static int64_t Period(const TConfiguration& c) { return static_cast<int64_t>(c.Period()) * 1000; }
  static bool Stopped(const TSyncResult& r) { return r.aborted && g_stop; }

  int Stop(bool inRun) {
    NotifyStopping();
    if (!options_.json) std::printf("%sStopped.\n", Clock().c_str());
    std::fflush(stdout);
    // Open conflicts and failed lines are for status to report: a stop
    // between runs is no failure.
    return inRun ? kExitStopped : kExitOk;
  }

  // "a run every 60 s", or for --all "2 configurations: shop every 60 s, ...".
  std::string Schedule() const {
    if (!options_.all) return "a run every " + std::to_string(configurations_.front().config->Period()) + " s";
    std::string out;
    int watched = 0;
    for (const auto& e : configurations_) {
      if (e.config->Period() <= 0) continue;
      out += std::string(watched++ ? ", " : "") + Printable(e.config->Name()) + " every " +
             std::to_string(e.config->Period()) + " s";
    }
    return std::to_string(watched) + " configuration" + (watched == 1 ? "" : "s") + " (" + out + ")";
  }

  // Reads the configurations to run: the one asked for, or every one of the
  // store with --all. Under --watch, a configuration without a period is
  // left out with a warning, and none with one is an error.
  std::vector<TEntry> Collect() const {
    std::vector<TEntry> read;
    const std::vector<std::string> names = options_.all ? StoreNames(options_)
                                                        : std::vector<std::string>{options_.name};
    for (const std::string& name : names) {
      TEntry e;
      e.config = std::make_unique<TConfiguration>(options_, name);
      read.push_back(std::move(e));
    }
    if (!options_.watch) return read;
    int watched = 0;
    for (auto& e : read) {
      try {
        e.config->Load();
      } catch (const std::exception& ex) {
        if (!options_.all) throw;
        ErrorLine("configuration '" + Printable(e.config->Name()) + "': " + OneLine(ex.what()));
        continue;
      }
      if (e.config->Period() > 0) {
        ++watched;
        continue;
      }
      if (!options_.all) throw EConfigError(NoFrequency(options_.file, e.config->Name()));
      WarningLine(Printable(NoFrequency(options_.file, e.config->Name())) + "; it is not watched");
    }
    if (watched == 0)
      throw EConfigError("no configuration of " +
                         (options_.file.empty() ? std::string("the per-user store") : "file " + options_.file) +
                         " has an AutoReplicateFrequency; set one with '" + ToolFor(options_.file) +
                         " config init --name NAME --frequency SECONDS'");
    return read;
  }

  // SIGHUP: the configurations are read again; each one kept runs one
  // period (its new one) after the start of its last run, and one added
  // runs with the next of them. When they cannot be read, those in use
  // stay.
  void Reread() {
    std::map<std::string, int64_t> lastStarts;
    int64_t nextDue = -1;
    for (const auto& e : configurations_) {
      if (e.lastStart >= 0) lastStarts[UpperCase(e.config->Name())] = e.lastStart;
      if (e.config->Period() > 0 && (nextDue < 0 || e.due < nextDue)) nextDue = e.due;
    }
    std::vector<TEntry> fresh;
    try {
      fresh = Collect();
    } catch (const std::exception& ex) {
      ErrorLine("the configuration cannot be read again; the one read before stays: " + OneLine(ex.what()));
      return;
    }
    configurations_ = std::move(fresh);  // the run locks of the old ones go; the new ones take them at their runs
    const int64_t now = NowMs();
    for (auto& e : configurations_) {
      auto was = lastStarts.find(UpperCase(e.config->Name()));
      if (was != lastStarts.end()) {
        e.lastStart = was->second;
        e.due = was->second + Period(*e.config);
      } else {
        e.due = nextDue >= 0 ? nextDue : now;
      }
    }
    if (!options_.json) std::printf("%sRead again: %s.\n", Clock().c_str(), Schedule().c_str());
    std::fflush(stdout);
  }

  // One run of a configuration of several (or of the only one after the
  // first run of a watch): what kept it from starting is reported on
  // standard error, and its status counts as 3.
  int RunOne(TConfiguration& c, int& shown, bool* stopped = nullptr) {
    const bool several = options_.all;
    const std::string who = several ? "configuration '" + Printable(c.Name()) + "': " : "";
    const std::string header = several ? (options_.watch ? Clock() : std::string()) + "== Configuration '" +
                                             Printable(c.Name()) + "'"
                                       : "";
    try {
      const TSyncResult r = c.Run(firebird_, signals_, header);
      if (options_.verbose || !r.Empty()) ++shown;
      if (stopped) *stopped = Stopped(r);
      // Under --watch a run with nothing to do says nothing, not even of
      // the conflicts it still holds apart (status reports those).
      if (!options_.watch || !r.Empty()) ReportStatus(r, who);
      return r.ExitCode();
    } catch (const EUsage&) {
      throw;
    } catch (const std::exception& e) {
      ErrorLine(who + OneLine(e.what()));
      const auto* cli = dynamic_cast<const ECliError*>(&e);
      return cli ? cli->ExitStatus() : kExitFailed;
    }
  }

  const TSyncOptions& options_;
  TFirebirdEnvironment& firebird_;
  TStopDeadline deadline_;
  TSyncSignals signals_;
  std::vector<TEntry> configurations_;
};

// The configurations of the store, in its order, read in one pass: what the
// parent of runs in child processes needs of each.
std::vector<TParallelConfig> StoreConfigs(const TSyncOptions& options) {
  std::vector<std::string> words;
  if (!options.file.empty()) words = {"--config", options.file};
  TSettings store(TArgs(words, kConfigOptions, "sync"));
  store.Open();
  std::vector<TParallelConfig> out;
  TNvConfigStorage* s = store.Storage();
  for (s->First(); !s->Eof(); s->Next())
    out.push_back({s->FieldByName("ConfigName")->AsString(), s->FieldByName("AutoReplicateFrequency")->AsInteger(),
                   SyncTimeLimit(s->FieldByName(kSyncTimeLimitField)->AsString())});
  return out;
}

// Those with a period, for --watch --all: one without is left out with a
// warning, and none with one is an error.
std::vector<TParallelConfig> WatchedConfigs(const TSyncOptions& options) {
  std::vector<TParallelConfig> out;
  for (const TParallelConfig& c : StoreConfigs(options)) {
    if (c.period > 0) {
      out.push_back(c);
      continue;
    }
    std::fprintf(stderr, "replidex: warning: %s; it is not watched\n",
                 Printable(NoFrequency(options.file, c.name)).c_str());
  }
  if (out.empty())
    throw EConfigError("no configuration of " +
                       (options.file.empty() ? std::string("the per-user store") : "file " + options.file) +
                       " has an AutoReplicateFrequency; set one with '" + ToolFor(options.file) +
                       " config init --name NAME --frequency SECONDS'");
  return out;
}

// "2 configurations (shop every 60 s, ...), up to 8 at a time"; more than
// ten by period: "300 configurations (298 every 60 s, 2 every 300 s), ...".
std::string ParallelSchedule(const std::vector<TParallelConfig>& configs, int jobs) {
  std::string out;
  if (configs.size() > 10) {
    std::map<int, int> periods;
    for (const auto& c : configs) ++periods[c.period];
    for (const auto& [period, n] : periods)
      out += std::string(out.empty() ? "" : ", ") + std::to_string(n) + " every " + std::to_string(period) + " s";
  }
  for (const auto& c : configs) {
    if (configs.size() > 10) break;
    out += std::string(out.empty() ? "" : ", ") + Printable(c.name) + " every " + std::to_string(c.period) + " s";
  }
  return std::to_string(configs.size()) + " configuration" + (configs.size() == 1 ? "" : "s") + " (" + out +
         "), up to " + std::to_string(jobs) + " at a time";
}

// sync --all with more than one job: each run in a child process of its own.
int RunParallel(const TSyncOptions& options) {
  TSyncSignals signals(options.watch);
  const std::vector<TParallelConfig> configs = options.watch ? WatchedConfigs(options) : StoreConfigs(options);
  TParallelOptions po;
  po.file = options.file;
  po.json = options.json;
  po.quiet = options.quiet;
  po.verbose = options.verbose;
  po.watch = options.watch;
  po.jobs = options.jobs;
  if (options.watchdog) {
    po.ping = [w = options.watchdog] { w->Ping(); };
    po.pingEveryMs = options.watchdog->IntervalMs() / 4;
  }
  if (!options.timeout.empty()) po.extra.push_back("--timeout=" + options.timeout);
  TParallelSync parallel(
      po, [] { return g_stop != 0; }, [] { return g_reread != 0; });
  g_parallel_wake_fd = parallel.WakeFd();
  struct TUnhook {
    ~TUnhook() { g_parallel_wake_fd = -1; }
  } unhook;
  if (!options.watch) return parallel.Once(configs);
  NotifyReady("watching: " + ParallelSchedule(configs, options.jobs));
  struct TStopping {
    ~TStopping() { NotifyStopping(); }
  } stopping;
  if (!options.json)
    std::printf("%sWatching: %s; Ctrl-C or SIGTERM stops between lines, SIGHUP reads the configuration again.\n",
                Clock().c_str(), ParallelSchedule(configs, options.jobs).c_str());
  std::fflush(stdout);
  return parallel.Watch(configs, [&](std::vector<TParallelConfig>& fresh) {
    g_reread = 0;
    try {
      fresh = WatchedConfigs(options);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "replidex: the configuration cannot be read again; the one read before stays: %s\n",
                   OneLine(ex.what()).c_str());
      return false;
    }
    NotifyStatus("watching: " + ParallelSchedule(fresh, options.jobs));
    if (!options.json)
      std::printf("%sRead again: %s.\n", Clock().c_str(), ParallelSchedule(fresh, options.jobs).c_str());
    std::fflush(stdout);
    return true;
  });
}

}  // namespace

int RunSync(TCommandContext& ctx) {
  TArgs args(ctx.words,
             WithConfigOptions({{"--watch", false},
                                {"--json", false},
                                {"--all", false},
                                {"--timeout", true},
                                {"--jobs", true},
                                {"--watch-run", false}}),
             "sync");
  args.ExpectPositional(0, 0, "");
  TSyncOptions options;
  options.file = args.Get("--config");
  options.name = args.Get("--name");
  options.all = args.Has("--all");
  options.watch = args.Has("--watch");
  options.json = args.Has("--json");
  options.quiet = Quiet();  // -q and -v are the tool's (main takes them)
  options.verbose = Verbose();
  if (args.Has("--timeout")) {
    const int seconds = args.GetInt("--timeout", kDefaultReplyTimeout);
    if (seconds < 0) throw EUsage("--timeout must be a number of seconds, not " + args.Get("--timeout"));
    ctx.firebird->ReplyTimeout = seconds;
    options.timeout = std::to_string(seconds);
  }
  options.watchRun = args.Has("--watch-run");
  options.jobs = args.GetInt("--jobs", kDefaultJobs);
  if (options.all && args.Has("--name")) throw EUsage("--all runs every configuration: not both --all and --name");
  if (args.Has("--jobs") && !options.all) throw EUsage("--jobs runs several configurations at once: it needs --all");
  if (options.jobs < 1) throw EUsage("--jobs must be 1 or more");
  if (options.watchRun && (options.all || options.watch))
    throw EUsage("--watch-run is one run of a configuration: not with --all or --watch");
  { TSettings check(args); }  // a bad --config or --name is a usage error
  TWatchdog watchdog;
  options.watchdog = &watchdog;
  if (options.all && options.jobs > 1) return RunParallel(options);
  TSyncRunner runner(options, *ctx.firebird);
  return options.watch ? runner.Watch() : runner.Once();
}

}  // namespace replidex::cli
