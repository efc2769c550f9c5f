// The scope guard: when its clean-up runs, and which error a failing
// clean-up leaves.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Platform/ScopeGuard.h"

namespace replidex {
namespace {

TEST(ScopeGuard, RunsOnEveryExitUnlessDismissed) {
  struct Case {
    const char* name;
    bool dismiss;
    bool fail;
    int runs;
  } cases[] = {
      {"normal exit", false, false, 1},
      {"exception", false, true, 1},
      {"dismissed, normal exit", true, false, 0},
      {"dismissed, exception", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    bool caught = false;
    try {
      TScopeGuard guard([&] { ++runs; });
      if (c.dismiss) guard.Dismiss();
      if (c.fail) throw std::runtime_error("body failed");
    } catch (const std::runtime_error& e) {
      caught = true;
      EXPECT_STREQ(e.what(), "body failed");
    }
    EXPECT_EQ(caught, c.fail);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(ScopeGuard, GuardsRunInReverseOrderOfTheirMaking) {
  std::string order;
  {
    TScopeGuard first([&] { order += "1"; });
    TScopeGuard second([&] { order += "2"; });
  }
  EXPECT_EQ(order, "21");
}

TEST(ScopeGuard, AFailingCleanUpNeverHidesTheErrorThatUnwinds) {
  try {
    TScopeGuard guard([] { throw std::logic_error("clean-up failed"); });
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  } catch (const std::logic_error&) {
    ADD_FAILURE() << "the clean-up's error replaced the body's";
  }
}

TEST(ScopeGuard, AFailingCleanUpOnANormalExitRaisesItsOwnError) {
  EXPECT_THROW({ TScopeGuard guard([] { throw std::logic_error("clean-up failed"); }); }, std::logic_error);
}

// A guard made while another exception unwinds (here in a destructor that
// runs during unwinding) tells its own scope's normal exit from a failure.
TEST(ScopeGuard, AGuardMadeDuringUnwindingJudgesItsOwnScope) {
  bool ownErrorSeen = false;
  struct CleansUpWithAGuard {
    bool& seen;
    ~CleansUpWithAGuard() {
      try {
        TScopeGuard guard([] { throw std::logic_error("clean-up failed"); });
      } catch (const std::logic_error&) {
        seen = true;
      }
    }
  };
  try {
    CleansUpWithAGuard object{ownErrorSeen};
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(ownErrorSeen);
}

}  // namespace
}  // namespace replidex
