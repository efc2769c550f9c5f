#include <replidex/Platform/Timer.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace replidex;

namespace {

// The order of the members matters: the loop takes the clock's address and the last member refers
// to the loop, so each is built after what it needs and destroyed before it. While this object
// lives, a TTimer created without a loop argument attaches to this loop. The clock starts at 1000.
struct ManualLoop {
  TManualClock clock{1000};
  TEventLoop loop{&clock};
  TCurrentEventLoop use{loop};
};

}  // namespace

TEST(Timer, TicksOnlyWhenThePumpRunsAndOncePerMissedStretch) {
  ManualLoop m;
  TTimer timer(nullptr);
  EXPECT_EQ(timer.Loop(), &m.loop);
  EXPECT_FALSE(timer.GetEnabled());
  int ticks = 0;
  timer.OnTimer = [&](TObject* sender) {
    EXPECT_EQ(sender, &timer);
    ++ticks;
  };
  timer.SetInterval(100);
  timer.SetEnabled(true);

  m.clock.Advance(99);
  EXPECT_EQ(m.loop.ProcessPending(), 0);
  m.clock.Advance(1);
  EXPECT_EQ(ticks, 0) << "time passing alone never runs a handler";
  EXPECT_EQ(m.loop.ProcessPending(), 1);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(m.loop.ProcessPending(), 0);

  // Five intervals without pumping: one tick, and the next is a full
  // interval after it.
  m.clock.Advance(500);
  m.loop.ProcessPending();
  EXPECT_EQ(ticks, 2);
  m.clock.Advance(99);
  m.loop.ProcessPending();
  EXPECT_EQ(ticks, 2);
  m.clock.Advance(1);
  m.loop.ProcessPending();
  EXPECT_EQ(ticks, 3);

  timer.SetEnabled(false);
  m.clock.Advance(1000);
  EXPECT_EQ(m.loop.ProcessPending(), 0);
  EXPECT_EQ(ticks, 3);
}

TEST(Timer, EnablingOrChangingTheIntervalRestartsTheCountdown) {
  ManualLoop m;
  TTimer timer(nullptr);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) { ++ticks; };
  timer.SetInterval(100);
  timer.SetEnabled(true);
  m.clock.Advance(80);
  timer.SetInterval(50);  // due 50 ms from now, not 20
  // The interval was changed at 1080, so the tick is due at 1130. This step reaches 1120, and the
  // next one reaches 1130.
  m.clock.Advance(40);
  m.loop.ProcessPending();
  EXPECT_EQ(ticks, 0);
  m.clock.Advance(10);
  m.loop.ProcessPending();
  EXPECT_EQ(ticks, 1);

  timer.SetInterval(0);  // an interval of 0 never ticks
  m.clock.Advance(10000);
  m.loop.ProcessPending();
  EXPECT_EQ(ticks, 1);
}

TEST(Timer, AHandlerThatPumpsIsNotReenteredByItsOwnTimer) {
  ManualLoop m;
  TTimer a(nullptr), b(nullptr);
  int aTicks = 0, bTicks = 0, depth = 0, maxDepth = 0;
  a.SetInterval(10);
  b.SetInterval(10);
  a.OnTimer = [&](TObject*) {
    ++aTicks;
    // Depth rises on entry and falls on exit, so a maximum of 1 shows that the handler was not
    // entered again from its own pump.
    maxDepth = std::max(maxDepth, ++depth);
    // A long operation that lets the platform deliver timer messages.
    m.clock.Advance(100);
    m.loop.ProcessPending();
    --depth;
  };
  b.OnTimer = [&](TObject*) { ++bTicks; };
  a.SetEnabled(true);
  b.SetEnabled(true);
  m.clock.Advance(10);
  m.loop.ProcessPending();
  EXPECT_EQ(aTicks, 1);
  EXPECT_EQ(maxDepth, 1);
  EXPECT_GE(bTicks, 1) << "other timers still tick while a handler pumps";
}

TEST(Timer, AHandlerMayDestroyAnotherDueTimer) {
  ManualLoop m;
  TTimer killer(nullptr);  // created first, so it ticks first
  auto victim = std::make_unique<TTimer>(nullptr);
  int victimTicks = 0;
  killer.SetInterval(10);
  victim->SetInterval(10);
  killer.OnTimer = [&](TObject*) { victim.reset(); };
  victim->OnTimer = [&](TObject*) { ++victimTicks; };
  killer.SetEnabled(true);
  victim->SetEnabled(true);
  m.clock.Advance(10);
  // Both timers are due at 1010 in the same pass, so the loop must not touch the victim after the
  // first handler has destroyed it.
  m.loop.ProcessPending();
  EXPECT_FALSE(victim);
  EXPECT_EQ(victimTicks, 0);
}

TEST(Timer, OwnerFreesItsTimerAndALoopMayDieFirst) {
  auto loop = std::make_unique<TEventLoop>();
  TComponent owner(nullptr);
  // The owner deletes this timer, so the test must not.
  auto* timer = new TTimer(&owner, loop.get());
  EXPECT_EQ(owner.ComponentCount(), 1);
  // The timer has to forget the loop here, or the calls below and its own destruction would use a
  // freed object.
  loop.reset();
  EXPECT_EQ(timer->Loop(), nullptr);
  timer->SetEnabled(true);  // harmless without a loop
}

TEST(EventLoop, RunUntilJumpsAManualClockAndQuitEndsRun) {
  ManualLoop m;
  TTimer timer(nullptr);
  std::vector<int64_t> at;
  timer.SetInterval(30000);
  timer.OnTimer = [&](TObject*) {
    at.push_back(m.clock.NowMs());
    if (at.size() == 3) m.loop.Quit();
  };
  timer.SetEnabled(true);
  m.loop.Run();
  // Each tick comes one full interval after the last, counted from the starting time: 1000 + 30000
  // is 31000, then 61000 and 91000.
  EXPECT_EQ(at, (std::vector<int64_t>{31000, 61000, 91000}));
  EXPECT_FALSE(m.loop.IsRunning());

  // Timeout on the loop's own clock; done() is checked between ticks.
  at.clear();
  // The wait starts at 91000 and ends at 161000. Ticks fall at 121000 and 151000, and the third,
  // at 181000, is left for the next call.
  EXPECT_FALSE(m.loop.RunUntil([&] { return at.size() >= 5; }, 70000));
  EXPECT_EQ(at.size(), 2u);
  EXPECT_TRUE(m.loop.RunUntil([&] { return at.size() >= 3; }));
}

TEST(EventLoop, PostedTasksRunAtTheNextPumpAndRequestQuitStopsARealRun) {
  TEventLoop loop;  // system clock
  int ran = 0;
  loop.Post([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(loop.ProcessPending(), 1);
  EXPECT_EQ(ran, 1);

  // There is no current loop in this test, so the timer is given one explicitly.
  TTimer timer(nullptr, &loop);
  timer.SetInterval(5);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) {
    if (++ticks == 3) loop.RequestQuit();
  };
  timer.SetEnabled(true);
  loop.Run();
  EXPECT_EQ(ticks, 3);
}

TEST(EventLoop, RunOnAManualClockWithNothingArmedReturns) {
  ManualLoop m;
  // A result of -1 means that no timer is armed.
  EXPECT_EQ(m.loop.NextDueInMs(), -1);
  m.loop.Run();  // must not hang
  EXPECT_FALSE(m.loop.RunUntil([] { return false; }, 500));
  // Run returned without moving the clock, and RunUntil then took it from 1000 to its deadline 500
  // ms later.
  EXPECT_EQ(m.clock.NowMs(), 1500);
}
