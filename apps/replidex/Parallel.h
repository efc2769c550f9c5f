// Runs of several configurations at once (sync --all --jobs N, and with
// --watch): each run is a child process `replidex sync --name NAME` of its
// own, so that the components stay on one thread per process and a run that
// overstays its time limit is stopped as any process is, by a signal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace replidex::cli {

// What the parent knows of one configuration of the store.
struct TParallelConfig {
  std::string name;
  int period = 0;     // AutoReplicateFrequency, seconds; 0: not watched
  int timeLimit = 0;  // seconds a run may take before it is stopped
};

struct TParallelOptions {
  std::string file;  // --config; empty: the per-user store
  bool json = false, quiet = false, verbose = false, watch = false;
  int jobs = 1;                    // runs at once
  std::vector<std::string> extra;  // more options for every run ("--timeout=30")
  // Told that the parent is alive (a service's watchdog) at least every
  // pingEveryMs while it waits; none when empty.
  std::function<void()> ping;
  int64_t pingEveryMs = 0;
};

class TParallelSync {
 public:
  // `stop` and `reread` tell whether a stop signal or SIGHUP came.
  TParallelSync(TParallelOptions options, std::function<bool()> stop, std::function<bool()> reread);
  ~TParallelSync();
  TParallelSync(const TParallelSync&) = delete;
  TParallelSync& operator=(const TParallelSync&) = delete;

  // The pipe end a signal handler writes one byte to, so that the wait for
  // the children ends at once.
  int WakeFd() const { return wake_[1]; }

  // sync --all: runs every configuration once, at most `jobs` at a time, in
  // the store's order; prints what each printed (in that order, under its
  // header) and the line that counts them. Returns the worst status.
  int Once(const std::vector<TParallelConfig>& configs);

  // sync --watch --all: runs each configuration every period, at most `jobs`
  // at a time; configurations that are due wait in one queue in the order
  // they became due, so a slow one holds one place and no other waits behind
  // it. `reread` (on SIGHUP) gives the configurations anew, or false to keep
  // those in use. Returns 0 when a stop came between runs, 4 when it cut a
  // run short.
  int Watch(const std::vector<TParallelConfig>& configs,
            const std::function<bool(std::vector<TParallelConfig>&)>& reread);

 private:
  struct TChild;
  struct TWatched;

  std::unique_ptr<TChild> Start(const TParallelConfig& config);
  // Waits for output, an end, a deadline or a signal, at most `timeoutMs`
  // (-1: no bound but the children's deadlines); returns the children that
  // ended, taken out of running_.
  std::vector<std::unique_ptr<TChild>> Step(int64_t timeoutMs);
  // Sends SIGTERM to every running child (once), SIGKILL after the grace.
  void StopAll();
  // Prints a finished run: its output under its header, its errors naming
  // the configuration; returns its exit status.
  int Report(TChild& child, const std::string& clock);

  TParallelOptions options_;
  std::function<bool()> stop_, reread_;
  int wake_[2] = {-1, -1};
  std::vector<std::unique_ptr<TChild>> running_;
  bool stopping_ = false;
};

}  // namespace replidex::cli
