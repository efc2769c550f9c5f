// Runs of several configurations at once, each in a child process.
#include "Parallel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

#include "Cli.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

// A run sent SIGTERM (its time limit, or a stop) has this long to end after
// its line in progress before it gets SIGKILL; what a killed run left
// prepared is settled by the configuration's next run.
constexpr int64_t kKillGraceMs = 5000;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The time before a line of --watch, as the rest of the tool writes it.
std::string Clock() { return LineTime(); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The lines of a text, without their line breaks.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Writes the whole text to a file descriptor.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

struct TParallelSync::TChild {
  TParallelConfig config;
  pid_t pid = -1;
  int out = -1, err = -1;  // read ends of its standard output and error
  std::string outText, errText;
  int64_t started = 0;
  int64_t deadline = -1;  // its time limit; -1: none
  int64_t killAt = -1;    // SIGKILL due; -1: none
  bool timedOut = false;  // stopped at its time limit
  bool reaped = false;
  int wait = 0;  // waitpid status

  ~TChild() {
    CloseFd(out);
    CloseFd(err);
    // A child still running when its parent gives up on it is not left behind.
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait, 0);
    }
  }
  int ExitStatus() const {
    if (WIFEXITED(wait)) return WEXITSTATUS(wait);
    return kExitStopped;  // ended by a signal: cut short
  }
};

TParallelSync::TParallelSync(TParallelOptions options, std::function<bool()> stop, std::function<bool()> reread)
    : options_(std::move(options)), stop_(std::move(stop)), reread_(std::move(reread)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw ECliError("cannot make a pipe for the parallel runs");
}

TParallelSync::~TParallelSync() {
  running_.clear();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

std::unique_ptr<TParallelSync::TChild> TParallelSync::Start(const TParallelConfig& config) {
  auto child = std::make_unique<TChild>();
  child->config = config;
  std::vector<std::string> words = {"replidex", "sync", "--name=" + config.name};
  if (!options_.file.empty()) words.push_back("--config=" + options_.file);
  if (options_.json) words.push_back("--json");
  if (options_.quiet) words.push_back("--quiet");
  if (options_.verbose) words.push_back("--verbose");
  if (options_.watch) words.push_back("--watch-run");
  words.insert(words.end(), options_.extra.begin(), options_.extra.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    throw ECliError("cannot make the pipes of a run: " + std::string(std::strerror(errno)));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after fork. A parent that is gone enforces no
    // time limit: the run then stops as on SIGTERM.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(kExitStopped);
    // A run reads nothing: the terminal stays the parent's.
    const int none = ::open("/dev/null", O_RDONLY);
    if (none >= 0) ::dup2(none, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw ECliError("cannot start the run of configuration '" + Printable(config.name) + "': " + std::strerror(errno));
  }
  child->pid = pid;
  child->out = out[0];
  child->err = err[0];
  child->started = NowMs();
  if (config.timeLimit > 0) child->deadline = child->started + static_cast<int64_t>(config.timeLimit) * 1000;
  return child;
}

void TParallelSync::StopAll() {
  if (stopping_) return;
  stopping_ = true;
  const int64_t now = NowMs();
  for (auto& c : running_) {
    if (c->killAt >= 0) continue;
    ::kill(c->pid, SIGTERM);
    c->killAt = now + kKillGraceMs;
  }
}

std::vector<std::unique_ptr<TParallelSync::TChild>> TParallelSync::Step(int64_t timeoutMs) {
  int64_t now = NowMs();
  // Deadlines first: a run over its time limit gets SIGTERM, then SIGKILL.
  for (auto& c : running_) {
    if (c->deadline >= 0 && now >= c->deadline && !c->timedOut) {
      c->timedOut = true;
      if (c->killAt < 0) {
        ::kill(c->pid, SIGTERM);
        c->killAt = now + kKillGraceMs;
      }
    }
    if (c->killAt >= 0 && now >= c->killAt) {
      ::kill(c->pid, SIGKILL);
      c->killAt = -1;
    }
  }
  int64_t wait = timeoutMs;
  bool closedUnreaped = false;
  std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
  std::vector<std::pair<TChild*, int*>> owners = {{nullptr, nullptr}};
  for (auto& c : running_) {
    for (int* fd : {&c->out, &c->err}) {
      if (*fd < 0) continue;
      fds.push_back({*fd, POLLIN, 0});
      owners.emplace_back(c.get(), fd);
    }
    if (c->out < 0 && c->err < 0) closedUnreaped = true;
    for (int64_t at : {c->deadline >= 0 && !c->timedOut ? c->deadline : -1, c->killAt})
      if (at >= 0) wait = wait < 0 ? std::max<int64_t>(0, at - now) : std::min(wait, std::max<int64_t>(0, at - now));
  }
  // Pipes closed before the process was reaped: look again shortly.
  if (closedUnreaped) wait = wait < 0 ? 20 : std::min<int64_t>(wait, 20);
  if (options_.ping) {
    options_.ping();
    if (options_.pingEveryMs > 0) wait = wait < 0 ? options_.pingEveryMs : std::min(wait, options_.pingEveryMs);
  }
  // A signal that came before the poll has written to the wake pipe.
  {
    const int n = ::poll(fds.data(), fds.size(), wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, 1 << 30)));
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        if (i == 0) {
          while (::read(wake_[0], buf, sizeof buf) > 0) {
          }
          continue;
        }
        auto [child, fd] = owners[i];
        const ssize_t got = ::read(*fd, buf, sizeof buf);
        if (got > 0) (fd == &child->out ? child->outText : child->errText).append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) CloseFd(*fd);
      }
    }
  }
  if (stop_()) StopAll();
  std::vector<std::unique_ptr<TChild>> ended;
  for (auto it = running_.begin(); it != running_.end();) {
    TChild& c = **it;
    if (c.out < 0 && c.err < 0 && ::waitpid(c.pid, &c.wait, WNOHANG) == c.pid) {
      c.reaped = true;
      ended.push_back(std::move(*it));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

int TParallelSync::Report(TChild& child, const std::string& clock) {
  const std::string who = "configuration '" + Printable(child.config.name) + "': ";
  if (!child.outText.empty()) {
    // The run wrote into a pipe: its lines are fitted to this terminal here.
    std::string text;
    if (!options_.json) text = FitToTerminal(clock + "== Configuration '" + Printable(child.config.name) + "'") + "\n";
    for (const std::string& line : SplitLines(child.outText))
      text += (options_.json ? line : FitToTerminal(line)) + "\n";
    std::fflush(stdout);
    WriteAll(STDOUT_FILENO, text);
  }
  // Each failure line names the configuration it belongs to.
  std::string errors;
  for (std::string line : SplitLines(child.errText)) {
    if (line.rfind("replidex: ", 0) == 0) line.insert(10, who);
    errors += line + "\n";
  }
  int status = child.ExitStatus();
  if (child.timedOut) {
    errors += "replidex: " + who + "stopped at its time limit of " + std::to_string(child.config.timeLimit) +
              " s (SyncTimeLimit); its next run carries what is left\n";
    if (status == kExitOk || status == kExitPartial) status = kExitStopped;
  } else if (!WIFEXITED(child.wait)) {
    errors += "replidex: " + who + "the run ended on signal " + std::to_string(WTERMSIG(child.wait)) + "\n";
  }
  std::fflush(stderr);
  WriteAll(STDERR_FILENO, errors);
  return status;
}

int TParallelSync::Once(const std::vector<TParallelConfig>& configs) {
  struct TResult {
    std::unique_ptr<TChild> child;
    bool started = false;
  };
  std::vector<TResult> results(configs.size());
  size_t next = 0, printed = 0;
  int worst = kExitOk, shown = 0;
  int counts[3] = {0, 0, 0};  // every line, lines left, failed
  auto print = [&](size_t i) {
    TChild& c = *results[i].child;
    if (!c.outText.empty()) ++shown;
    const int status = Report(c, "");
    worst = WorseExitStatus(worst, status);
    ++counts[status == kExitOk ? 0 : status == kExitPartial ? 1 : 2];
    results[i].child.reset();
  };
  std::map<TChild*, size_t> index;
  while (true) {
    while (!stopping_ && !stop_() && next < configs.size() && running_.size() < static_cast<size_t>(options_.jobs)) {
      running_.push_back(Start(configs[next]));
      index[running_.back().get()] = next;
      results[next].started = true;
      ++next;
    }
    if (running_.empty()) break;
    for (auto& c : Step(-1)) {
      const size_t i = index[c.get()];
      index.erase(c.get());
      results[i].child = std::move(c);
    }
    // In the store's order: each as soon as those before it are done.
    while (printed < results.size() && results[printed].started && results[printed].child) print(printed++);
  }
  for (; printed < results.size(); ++printed)
    if (results[printed].child) print(printed);
  if (!options_.json && (shown > 0 || worst != kExitOk || options_.verbose))
    std::printf("%s\n",
                FitToTerminal("All configurations: " + std::to_string(counts[0] + counts[1] + counts[2]) + " run, " +
                              std::to_string(counts[0]) + " replicated every line, " + std::to_string(counts[1]) +
                              " with lines left or in conflict, " + std::to_string(counts[2]) + " failed")
                    .c_str());
  std::fflush(stdout);
  return worst;
}

struct TParallelSync::TWatched {
  TParallelConfig config;
  int64_t lastStart = -1;  // steady clock, ms; -1: not run yet
  int64_t due = 0;
  bool queued = false, running = false;
};

int TParallelSync::Watch(const std::vector<TParallelConfig>& configs,
                         const std::function<bool(std::vector<TParallelConfig>&)>& reread) {
  std::vector<TWatched> watched;
  const int64_t begin = NowMs();
  for (const auto& c : configs) watched.push_back({c, -1, begin, false, false});
  std::deque<std::string> queue;  // upper-cased names, in the order they became due
  std::map<std::string, size_t> byName;
  auto index = [&] {
    byName.clear();
    for (size_t i = 0; i < watched.size(); ++i) byName[UpperCase(watched[i].config.name)] = i;
  };
  index();
  auto find = [&](const std::string& key) -> TWatched* {
    auto it = byName.find(key);
    return it == byName.end() ? nullptr : &watched[it->second];
  };
  bool cut = false;
  while (true) {
    if (stop_()) StopAll();
    if (!stopping_ && reread_()) {
      std::vector<TParallelConfig> fresh;
      if (reread(fresh)) {
        // Runs in progress go on; a configuration kept keeps its last start
        // and place in the queue, one added is due with the next of them.
        std::vector<TWatched> next;
        int64_t nextDue = -1;
        for (const auto& w : watched)
          if (w.config.period > 0 && !w.running && (nextDue < 0 || w.due < nextDue)) nextDue = w.due;
        for (const auto& c : fresh) {
          TWatched n{c, -1, nextDue >= 0 ? nextDue : NowMs(), false, false};
          if (const TWatched* old = find(UpperCase(c.name))) {
            n.lastStart = old->lastStart;
            n.running = old->running;
            n.queued = old->queued;
            n.due = old->lastStart >= 0 ? old->lastStart + static_cast<int64_t>(c.period) * 1000 : old->due;
          }
          next.push_back(n);
        }
        watched = std::move(next);
        index();
        queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const std::string& k) { return !find(k); }),
                    queue.end());
      }
    }
    const int64_t now = NowMs();
    if (!stopping_) {
      // Those that became due join the queue, the earliest first.
      std::vector<TWatched*> due;
      for (auto& w : watched)
        if (w.config.period > 0 && !w.queued && !w.running && w.due <= now) due.push_back(&w);
      std::stable_sort(due.begin(), due.end(), [](const TWatched* a, const TWatched* b) { return a->due < b->due; });
      for (TWatched* w : due) {
        w->queued = true;
        queue.push_back(UpperCase(w->config.name));
      }
      while (!queue.empty() && running_.size() < static_cast<size_t>(options_.jobs)) {
        TWatched* w = find(queue.front());
        queue.pop_front();
        if (!w) continue;
        w->queued = false;
        w->running = true;
        w->lastStart = NowMs();
        w->due = w->lastStart + static_cast<int64_t>(w->config.period) * 1000;
        running_.push_back(Start(w->config));
      }
    }
    if (stopping_ && running_.empty()) break;
    int64_t wait = -1;
    if (!stopping_ && queue.empty())
      for (const auto& w : watched)
        if (w.config.period > 0 && !w.running && !w.queued)
          wait = wait < 0 ? std::max<int64_t>(0, w.due - now) : std::min(wait, std::max<int64_t>(0, w.due - now));
    for (auto& c : Step(wait)) {
      if (TWatched* w = find(UpperCase(c->config.name))) w->running = false;
      const int status = Report(*c, Clock());
      if (stopping_ && status == kExitStopped) cut = true;
    }
  }
  if (!options_.json) std::printf("%sStopped.\n", Clock().c_str());
  std::fflush(stdout);
  return cut ? kExitStopped : kExitOk;
}

}  // namespace replidex::cli
