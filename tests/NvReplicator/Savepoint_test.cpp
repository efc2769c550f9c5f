// The savepoint's statements and when it runs them, with the statements
// recorded instead of run (the Firebird tests run them for real).
#include <replidex/NvReplicator/Savepoint.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace replidex {
namespace {

// A side without connection objects: only its identity is used here.
struct Side : TNvDBParams {
  Side() : TNvDBParams(nullptr) {}
};

struct Sides {
  Side local;
  Side remote;
  std::set<const TNvDBParams*> unusable;
  std::string failing;  // a statement that raises
  std::vector<std::string> run;

  TNvSavepoint Make(const char* name = "SP") {
    return TNvSavepoint(
        name, {&local, &remote}, [this](TNvDBParams* side) { return unusable.count(side) == 0; },
        [this](TNvDBParams* side, const std::string& statement) {
          run.push_back((side == static_cast<TNvDBParams*>(&local) ? "local: " : "remote: ") + statement);
          if (statement == failing) throw std::runtime_error("refused: " + statement);
        });
  }
};

TEST(Savepoint, ReleasedOnSuccessRolledBackOnUnwind) {
  Sides s;
  {
    TNvSavepoint sp = s.Make();
    sp.Release();
    sp.Release();  // settled once
  }
  EXPECT_EQ(s.run, (std::vector<std::string>{"local: SAVEPOINT SP", "remote: SAVEPOINT SP",
                                             "local: RELEASE SAVEPOINT SP ONLY", "remote: RELEASE SAVEPOINT SP ONLY"}));
  s.run.clear();
  try {
    TNvSavepoint sp = s.Make();
    throw std::runtime_error("the work failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the work failed");
  }
  EXPECT_EQ(s.run, (std::vector<std::string>{"local: SAVEPOINT SP", "remote: SAVEPOINT SP",
                                             "local: ROLLBACK TO SAVEPOINT SP", "remote: ROLLBACK TO SAVEPOINT SP"}));
}

TEST(Savepoint, OnlyTheSidesItWasTakenOnThatAreStillUsable) {
  Sides s;
  s.unusable = {&s.remote};
  {
    TNvSavepoint sp = s.Make();
    s.unusable.clear();  // usable again: it holds no savepoint there
    sp.RollBackAndClose();
  }
  EXPECT_EQ(s.run, (std::vector<std::string>{"local: SAVEPOINT SP", "local: ROLLBACK TO SAVEPOINT SP"}));
  s.run.clear();
  {
    TNvSavepoint sp = s.Make();
    s.unusable = {&s.local};  // lost in the work
  }
  EXPECT_EQ(s.run, (std::vector<std::string>{"local: SAVEPOINT SP", "remote: SAVEPOINT SP",
                                             "remote: ROLLBACK TO SAVEPOINT SP"}));
}

TEST(Savepoint, FailedStatementsSettleItAndOnlyTheDestructorDropsTheirError) {
  Sides s;
  s.failing = "ROLLBACK TO SAVEPOINT SP";
  {
    TNvSavepoint sp = s.Make();
    EXPECT_THROW(sp.RollBackAndClose(), std::runtime_error);  // the caller acts on it
  }
  EXPECT_EQ(s.run.back(), "local: ROLLBACK TO SAVEPOINT SP");  // not tried again at the end
  s.run.clear();
  EXPECT_NO_THROW({ TNvSavepoint sp = s.Make(); });  // left open: the destructor's undo fails quietly
  EXPECT_EQ(s.run.size(), 3u);

  s.run.clear();
  s.failing = "RELEASE SAVEPOINT SP ONLY";
  {
    TNvSavepoint sp = s.Make();
    EXPECT_THROW(sp.Release(), std::runtime_error);
  }
  // A release that failed is not followed by an undo of the work.
  EXPECT_EQ(s.run, (std::vector<std::string>{"local: SAVEPOINT SP", "remote: SAVEPOINT SP",
                                             "local: RELEASE SAVEPOINT SP ONLY"}));
}

TEST(Savepoint, ForgottenAndMovedFromRunNothing) {
  Sides s;
  {
    TNvSavepoint sp = s.Make();
    sp.Forget();  // the transactions ended under it
    TNvSavepoint moved = s.Make("B");
    TNvSavepoint into = std::move(moved);
    EXPECT_FALSE(moved.Open());
    EXPECT_TRUE(into.Open());
    into.Release();
  }
  EXPECT_EQ(s.run, (std::vector<std::string>{"local: SAVEPOINT SP", "remote: SAVEPOINT SP", "local: SAVEPOINT B",
                                             "remote: SAVEPOINT B", "local: RELEASE SAVEPOINT B ONLY",
                                             "remote: RELEASE SAVEPOINT B ONLY"}));
}

}  // namespace
}  // namespace replidex
