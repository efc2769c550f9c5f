// Timers and the single-threaded event loop that delivers their ticks.
//
// Usage:
//   TEventLoop& loop = TEventLoop::Current();   // this thread's loop
//   TTimer timer(owner);                         // bound to the current loop
//   timer.SetInterval(30000);
//   timer.OnTimer = [](TObject*) { ... };
//   timer.SetEnabled(true);
//   loop.Run();                // until loop.Quit() (or RequestQuit() from a signal)
//   loop.ProcessPending();     // or: deliver what is due now and return
//
// Ticks are delivered only from inside ProcessPending/Run/RunUntil on the
// loop's own thread, so a tick never falls inside a running operation unless
// that operation pumps the loop itself. A handler that is still running is
// never re-entered by its own timer. A loop that was not pumped for several
// intervals delivers one tick, not a burst, and counts the next interval from
// that tick.
//
// Tests drive time with a manual clock:
//   TManualClock clock;
//   TEventLoop loop(&clock);
//   TCurrentEventLoop use(loop);   // timers created now bind to `loop`
//   ... clock.Advance(30000); loop.ProcessPending();
// Run/RunUntil on a manual clock jump the clock to the next due tick instead
// of sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <replidex/Platform/Component.h>

namespace replidex {

// Milliseconds on a monotonic scale.
class TClock {
 public:
  virtual ~TClock() = default;
  virtual int64_t NowMs() = 0;
  // Waits until NowMs() >= deadline or about `maxWaitMs` has passed.
  virtual void WaitUntil(int64_t deadline, int64_t maxWaitMs) = 0;
  // True when waiting costs no real time (the loop may jump ahead).
  virtual bool IsManual() const { return false; }
};

// The steady system clock.
class TSystemClock : public TClock {
 public:
  int64_t NowMs() override;
  void WaitUntil(int64_t deadline, int64_t maxWaitMs) override;
};

// A clock that moves only when told to.
class TManualClock : public TClock {
 public:
  explicit TManualClock(int64_t start = 0) : now_(start) {}
  int64_t NowMs() override { return now_; }
  void WaitUntil(int64_t deadline, int64_t) override {
    if (deadline > now_) now_ = deadline;
  }
  bool IsManual() const override { return true; }
  void Advance(int64_t ms) { now_ += ms; }
  void Set(int64_t ms) { now_ = ms; }

 private:
  int64_t now_;
};

class TTimer;

class TEventLoop {
 public:
  // A null clock means the system clock.
  explicit TEventLoop(TClock* clock = nullptr);
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // The loop installed for this thread (TCurrentEventLoop), else the
  // thread's own default loop on the system clock.
  static TEventLoop& Current();

  TClock& Clock() { return *clock_; }

  // Runs queued tasks and every due tick once; returns how many ran.
  // Never waits.
  int ProcessPending();
  // Runs until Quit (or RequestQuit) is called.
  void Run();
  // Runs until done() is true, Quit is called or timeoutMs (on the loop's
  // clock; negative: no limit) has passed. Returns done().
  bool RunUntil(const std::function<bool()>& done, int64_t timeoutMs = -1);
  // Ends the innermost Run/RunUntil after the current handler returns.
  void Quit() { quit_ = true; }
  // As Quit, but async-signal-safe and callable from any thread (the loop
  // sees it within about 50 ms while it waits).
  void RequestQuit() { quit_requested_.store(true); }
  bool IsRunning() const { return run_depth_ > 0; }

  // Queues a task for the loop's thread; runs at the next pump. Only from
  // the loop's thread.
  void Post(std::function<void()> task);

  // Milliseconds until the next tick is due (0 when one is due now), -1 when
  // no timer is armed and no task is queued.
  int64_t NextDueInMs();

 private:
  friend class TTimer;
  void Attach(TTimer* timer);
  void Detach(TTimer* timer);
  void CheckThread() const;
  bool ShouldStop();

  TSystemClock system_clock_;
  TClock* clock_;
  std::thread::id thread_;
  std::vector<TTimer*> timers_;
  std::vector<std::function<void()>> tasks_;
  bool quit_ = false;
  std::atomic<bool> quit_requested_{false};
  int run_depth_ = 0;
};

// Installs a loop as the current one of this thread for its lifetime.
class TCurrentEventLoop {
 public:
  explicit TCurrentEventLoop(TEventLoop& loop);
  ~TCurrentEventLoop();
  TCurrentEventLoop(const TCurrentEventLoop&) = delete;
  TCurrentEventLoop& operator=(const TCurrentEventLoop&) = delete;

 private:
  TEventLoop* previous_;
};

// Calls OnTimer every Interval milliseconds while Enabled, from the event
// loop it was created on. Disabled after creation; Interval 1000. An
// Interval of 0 or less never ticks. Enabling, or changing the interval
// while enabled, starts a new countdown.
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* owner, TEventLoop* loop = nullptr);
  ~TTimer() override;

  bool GetEnabled() const { return enabled_; }
  void SetEnabled(bool value);
  int GetInterval() const { return interval_; }
  void SetInterval(int ms);
  TEventLoop* Loop() const { return loop_; }

  std::function<void(TObject* Sender)> OnTimer;

 private:
  friend class TEventLoop;
  void Rearm();
  bool Armed() const { return enabled_ && interval_ > 0 && loop_ != nullptr; }

  TEventLoop* loop_;
  bool enabled_ = false;
  int interval_ = 1000;
  int64_t due_ = 0;
  bool in_handler_ = false;
  uint64_t serial_;
};

}  // namespace replidex
