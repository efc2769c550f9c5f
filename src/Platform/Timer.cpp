#include <replidex/Platform/Timer.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <replidex/Platform/Exceptions.h>

namespace replidex {

namespace {
// Longest single sleep of a real wait, so that RequestQuit is seen soon.
constexpr int64_t kWaitSliceMs = 50;

// A borrowed pointer set by TCurrentEventLoop; t_default owns the fallback loop, which is built on
// first use and so is bound to the thread that asked.
thread_local TEventLoop* t_current = nullptr;
thread_local std::unique_ptr<TEventLoop> t_default;
}  // namespace

int64_t TSystemClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TSystemClock::WaitUntil(int64_t deadline, int64_t maxWaitMs) {
  int64_t wait = std::min(deadline - NowMs(), maxWaitMs);
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

TEventLoop::TEventLoop(TClock* clock) : clock_(clock ? clock : &system_clock_), thread_(std::this_thread::get_id()) {}

TEventLoop::~TEventLoop() {
  // Timers may outlive the loop. Without the null, ~TTimer would later call Detach on a destroyed
  // loop.
  for (TTimer* t : timers_) t->loop_ = nullptr;
  if (t_current == this) t_current = nullptr;
}

TEventLoop& TEventLoop::Current() {
  if (t_current) return *t_current;
  if (!t_default) t_default = std::make_unique<TEventLoop>();
  return *t_default;
}

void TEventLoop::CheckThread() const {
  if (std::this_thread::get_id() != thread_)
    throw Exception("The event loop can only be used on the thread that created it");
}

void TEventLoop::Attach(TTimer* timer) {
  CheckThread();
  timers_.push_back(timer);
}

// Makes no thread check, because it is called from ~TTimer, where an exception would end the
// program.
void TEventLoop::Detach(TTimer* timer) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end());
}

void TEventLoop::Post(std::function<void()> task) {
  CheckThread();
  if (task) tasks_.push_back(std::move(task));
}

int64_t TEventLoop::NextDueInMs() {
  if (!tasks_.empty()) return 0;
  int64_t now = clock_->NowMs();
  int64_t best = -1;
  for (TTimer* t : timers_) {
    // A timer whose handler is running cannot tick, so counting it as due would make a nested
    // RunUntil spin without waiting.
    if (!t->Armed() || t->in_handler_) continue;
    int64_t in = std::max<int64_t>(0, t->due_ - now);
    if (best < 0 || in < best) best = in;
  }
  return best;
}

int TEventLoop::ProcessPending() {
  CheckThread();
  int ran = 0;
  if (!tasks_.empty()) {
    std::vector<std::function<void()>> tasks;
    // Swapping the queue out first lets a task call Post without disturbing this iteration; what
    // it posts waits for the next pump.
    tasks.swap(tasks_);
    for (auto& task : tasks) {
      task();
      ++ran;
    }
  }
  // Snapshot of the due timers; a handler may create, destroy or re-arm
  // timers, so each is checked again right before its tick.
  int64_t now = clock_->NowMs();
  struct Due {
    TTimer* timer;
    uint64_t serial;
  };
  std::vector<Due> due;
  for (TTimer* t : timers_)
    if (t->Armed() && !t->in_handler_ && t->due_ <= now) due.push_back({t, t->serial_});
  for (const Due& d : due) {
    // Looks the pointer up before reading through it, since an earlier handler may have destroyed
    // the timer. The serial tells it from a new timer built at the same address.
    auto alive = [&] {
      return std::find(timers_.begin(), timers_.end(), d.timer) != timers_.end() && d.timer->serial_ == d.serial;
    };
    if (!alive()) continue;
    TTimer* t = d.timer;
    if (!t->Armed() || t->in_handler_ || t->due_ > now) continue;
    // The next interval counts from this tick; missed ticks are not replayed.
    t->due_ = clock_->NowMs() + t->interval_;
    if (!t->OnTimer) continue;
    t->in_handler_ = true;
    try {
      auto handler = t->OnTimer;  // the handler may replace OnTimer
      handler(t);
    } catch (...) {
      // The flag has to be cleared on this path too, or a handler that raised once would never be
      // called again.
      if (alive()) t->in_handler_ = false;
      throw;
    }
    if (alive()) t->in_handler_ = false;
    ++ran;
  }
  return ran;
}

bool TEventLoop::ShouldStop() {
  // Moves the request from the atomic into quit_, consuming it, so one RequestQuit does not also
  // end a later run.
  if (quit_requested_.exchange(false)) quit_ = true;
  return quit_;
}

void TEventLoop::Run() {
  RunUntil([] { return false; });
}

bool TEventLoop::RunUntil(const std::function<bool()>& done, int64_t timeoutMs) {
  CheckThread();
  const int64_t deadline = timeoutMs < 0 ? -1 : clock_->NowMs() + timeoutMs;
  ++run_depth_;
  // Its destructor runs on return and on an exception alike. Resetting quit_ there means a Quit
  // ends only the innermost run, and an outer one carries on.
  struct Leave {
    TEventLoop* loop;
    ~Leave() {
      --loop->run_depth_;
      loop->quit_ = false;
    }
  } leave{this};
  for (;;) {
    if (done()) return true;
    if (ShouldStop()) break;
    ProcessPending();
    if (done()) return true;
    if (ShouldStop()) break;
    int64_t now = clock_->NowMs();
    if (deadline >= 0 && now >= deadline) break;
    int64_t next = NextDueInMs();
    if (next == 0) continue;
    if (clock_->IsManual()) {
      // Nothing will ever become due on a clock that only moves when told:
      // jump to the next tick or the deadline, or give up.
      int64_t target = next < 0 ? deadline : (deadline < 0 ? now + next : std::min(now + next, deadline));
      // No timer is armed and there is no deadline, so the clock would never move and the loop
      // would never end.
      if (target < 0) break;
      clock_->WaitUntil(target, target - now);
      continue;
    }
    // Each wait is capped at one slice, after which the loop looks at done() and the quit request
    // again. A tick due in 120 ms is reached by waits of about 50, 50 and 20 ms.
    int64_t target = next < 0 ? now + kWaitSliceMs : now + next;
    if (deadline >= 0) target = std::min(target, deadline);
    clock_->WaitUntil(target, kWaitSliceMs);
  }
  return done();
}

TCurrentEventLoop::TCurrentEventLoop(TEventLoop& loop) : previous_(t_current) { t_current = &loop; }

TCurrentEventLoop::~TCurrentEventLoop() { t_current = previous_; }

namespace {
// Serials are never reused and the counter is atomic, as timers on different threads draw from it.
uint64_t NextTimerSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}
}  // namespace

TTimer::TTimer(TComponent* owner, TEventLoop* loop)
    : TComponent(owner), loop_(loop ? loop : &TEventLoop::Current()), serial_(NextTimerSerial()) {
  loop_->Attach(this);
}

TTimer::~TTimer() {
  if (loop_) loop_->Detach(this);
}

void TTimer::Rearm() {
  if (loop_) due_ = loop_->Clock().NowMs() + interval_;
}

void TTimer::SetEnabled(bool value) {
  // Enabling a timer that is already enabled must not restart its countdown.
  if (value == enabled_) return;
  enabled_ = value;
  if (enabled_) Rearm();
}

void TTimer::SetInterval(int ms) {
  if (ms == interval_) return;
  interval_ = ms;
  if (enabled_) Rearm();
}

}  // namespace replidex
