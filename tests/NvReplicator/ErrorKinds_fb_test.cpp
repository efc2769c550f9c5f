// What the replicator does with a failure depends on its kind: a block of
// writes the database refused as it was is tried again smaller, one that met a
// lock is not made smaller (its lines meet the lock by themselves), and a lost
// connection or a block whose outcome is not known ends the run instead of
// being taken as a refusal. A line's plainer second way (an update, then an
// insert) is taken only after a refusal: a locked row is met once per line.
#include <gtest/gtest.h>

#include <ibase.h>

#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

constexpr int kBatched = 60;
constexpr int kLines = 100;

// Which write block fails, how, and what the queries saw.
struct TInjection {
  int failAt = 0;  // the write block (1 the first) that fails; 0 none
  TFbErrorKind kind = TFbErrorKind::Refused;
  bool sever = false;  // the connection is cut first, as a real loss does
  int blocks = 0;
  std::vector<size_t> blockTexts;  // the length of each write block's text, in order
  int lockConflicts = 0;           // lock conflicts the database raised to the client
};

class TInjectingQuery : public TNvFbQuery {
 public:
  TInjectingQuery(TComponent* owner, TInjection& plan) : TNvFbQuery(owner), plan_(plan) {}

 protected:
  void DoExec() override {
    const std::string sql = GetSQL();
    const bool writeBlock = sql.rfind("execute block", 0) == 0 &&
                            sql.find("delete from RPL$log where code between") == std::string::npos;
    if (writeBlock) {
      plan_.blockTexts.push_back(sql.size());
      if (++plan_.blocks == plan_.failAt) {
        if (plan_.sever) static_cast<TNvFbDatabase*>(Database())->Sever();
        const bool lost = plan_.kind == TFbErrorKind::Lost || plan_.kind == TFbErrorKind::OutcomeUnknown;
        RaiseFbError(plan_.kind, "injected failure of a write block", lost ? isc_network_error : isc_random,
                     lost ? -902 : -901);
      }
    }
    try {
      TNvFbQuery::DoExec();
    } catch (const ELockConflict&) {
      ++plan_.lockConflicts;
      throw;
    }
  }

 private:
  TInjection& plan_;
};

class TInjectingProvider : public TNvFbProvider {
 public:
  TInjectingProvider(TComponent* owner, TInjection& plan) : TNvFbProvider(owner), plan_(plan) {}
  TNvQuery* NewQuery(TComponent* owner) override { return new TInjectingQuery(owner, plan_); }

 private:
  TInjection& plan_;
};

const char* const kCustomers = "select ID, NAME from CUSTOMER order by ID";

TEST(ErrorKindsFb, AFailedBlockIsMadeSmallerOnlyWhenRefusedAndALostOrUnknownOneEndsTheRun) {
  struct Case {
    const char* name;
    TFbErrorKind kind;
    bool sever;
    bool halved;   // the next write block of the run is smaller
    bool endsRun;  // the run stops there; the next one carries everything
  };
  const Case cases[] = {
      {"refused", TFbErrorKind::Refused, false, true, false},
      {"too complex", TFbErrorKind::TooComplex, false, true, false},
      {"lock conflict", TFbErrorKind::LockConflict, false, false, false},
      {"outcome unknown", TFbErrorKind::OutcomeUnknown, false, false, true},
      {"connection lost", TFbErrorKind::Lost, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases dbs({CustomerTable()});
    Sql(dbs.local,
        "execute block as declare i integer = 1; begin while (i <= " + std::to_string(kLines) +
            ") do begin insert into CUSTOMER (ID, NAME) values (:i, 'name ' || :i); i = i + 1; end end",
        kApp);
    TInjection plan;
    plan.failAt = 1;
    plan.kind = c.kind;
    plan.sever = c.sever;
    {
      ReplicatorRig rig(dbs.local, dbs.remote);
      rig.repl->SetDBProvider(new TInjectingProvider(&rig.owner, plan));
      rig.repl->BatchLines = kBatched;
      EventLog ev(*rig.repl);
      ASSERT_NO_THROW(rig.repl->Replicate());
      ASSERT_GE(plan.blockTexts.size(), 1u);
      if (c.endsRun) {
        EXPECT_EQ(ev.Count("OnAbort"), 1);
        EXPECT_EQ(plan.blockTexts.size(), 1u) << "no block after the failed one";
        EXPECT_GT(PendingFor(dbs.local), 0);
      } else {
        EXPECT_EQ(ev.Count("OnAbort"), 0);
        EXPECT_TRUE(ev.errors.empty()) << ev.errors.front();
        EXPECT_EQ(ev.Count("OnRowReplicated"), kLines);
        ASSERT_GE(plan.blockTexts.size(), 2u);
        if (c.halved) EXPECT_LT(plan.blockTexts[1], plan.blockTexts[0]);
        else EXPECT_EQ(plan.blockTexts[1], plan.blockTexts[0]);
      }
    }
    if (c.endsRun) {
      ReplicatorRig again(dbs.local, dbs.remote);
      again.repl->BatchLines = kBatched;
      again.repl->Replicate();
    }
    EXPECT_EQ(Read(dbs.remote, kCustomers), Read(dbs.local, kCustomers));
    EXPECT_EQ(Read(dbs.remote, "select count(*) from CUSTOMER"), (Rows{{std::to_string(kLines)}}));
    EXPECT_EQ(PendingFor(dbs.local), 0);
  }
}

// The remote application holds a row locked: its line fails at the first
// statement that meets the lock, line by line as in blocks (one lock timeout
// for the line either way), and the others are carried.
TEST(ErrorKindsFb, ALockedRowIsMetOncePerRunAndOnlyItsLineFails) {
  for (const int batchLines : {0, kBatched}) {
    SCOPED_TRACE(batchLines ? "in blocks" : "line by line");
    TwoDatabases dbs({CustomerTable()});
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'one')");
    Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (2, 'two')");
    {
      ReplicatorRig first(dbs.local, dbs.remote);
      first.repl->Replicate();
    }
    Sql(dbs.local, "update CUSTOMER set NAME = 'one, changed' where ID = 1", kApp);
    Sql(dbs.local, "update CUSTOMER set NAME = 'two, changed' where ID = 2", kApp);
    Conn holder(dbs.remote, kApp);
    holder.Exec("update CUSTOMER set NOTE = 'held' where ID = 1");
    TInjection plan;
    {
      ReplicatorRig rig(dbs.local, dbs.remote);
      rig.repl->SetDBProvider(new TInjectingProvider(&rig.owner, plan));
      rig.repl->BatchLines = batchLines;
      rig.repl->LockTimeout = 1;
      EventLog ev(*rig.repl);
      ASSERT_NO_THROW(rig.repl->Replicate());
      ASSERT_EQ(ev.errors.size(), 1u);
      EXPECT_NE(ev.errors[0].find("lock"), std::string::npos) << ev.errors[0];
      EXPECT_EQ(ev.Count("OnRowReplicated"), 1);
      // Line by line its own statement meets the lock once; in blocks the
      // block met it (inside the block, unseen here) and the line fails with
      // that, without a statement of its own waiting the lock timeout again.
      EXPECT_EQ(plan.lockConflicts, batchLines ? 0 : 1) << "the locked line waited again";
    }
    holder.Rollback();
    EXPECT_EQ(Read(dbs.remote, "select NAME from CUSTOMER order by ID"), (Rows{{"one"}, {"two, changed"}}));
  }
}

}  // namespace
}  // namespace replidex::testing
