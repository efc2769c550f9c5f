// A Firebird provider whose calls can be made to fail, for fault-injection
// tests: call number k fails, loses its connection, is performed and then
// reports its connection lost (a lost reply), cuts every connection of the
// provider (what a crash leaves in the databases), or kills the process.
//
//   TFaultPlan plan;
//   auto* provider = new TFaultProvider(owner, plan);   // shared by its objects
//   plan.Arm(12, TFault::Lose);      // the 12th call from now on
//   replicator.Replicate();
//   plan.Calls();                    // calls counted since Arm
//   plan.Injected();                 // faults made since the plan was created
//
// Counted calls: a connect (SetConnected(true)); a transaction's start,
// commit, commit retaining, rollback, rollback retaining and prepare; a
// statement's execution; Gen_Id; a transaction state lookup and the settling
// of a prepared transaction. OnCall, when set, sees each call's number and
// name ("connect", "start", "commit", "commit retaining", "rollback",
// "rollback retaining", "prepare", "exec", "gen_id", "state", "settle")
// before it runs; AfterCall once it has run.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <replidex/firebird/FbProvider.h>

namespace replidex::testing {

enum class TFault {
  None,
  Fail,        // the call raises an error; the connection stays open
  Lose,        // the connection is cut; the call raises a network error
  DoThenLose,  // the call is performed, then the connection is cut and a network error raised
  CutAll,      // every connection of the provider is cut; the call raises a network error
  Kill,        // the process kills itself (SIGKILL) before the call
};

class TFaultPlan {
 public:
  void Arm(int64_t at, TFault fault) {
    at_ = at;
    fault_ = fault;
    calls_ = 0;
  }
  void Disarm() { fault_ = TFault::None; }
  int64_t Calls() const { return calls_; }
  int64_t Injected() const { return injected_; }
  std::function<void(int64_t number, const std::string& name)> OnCall;
  // Sees each call that was performed without a fault, once it returned (an
  // exec has fetched its first row): for what another connection does while a
  // result is being read.
  std::function<void(int64_t number, const std::string& name)> AfterCall;

  // Runs `op` as call `name` on `db`, with the fault when it is due.
  // `committing`: a lost connection leaves the call's outcome unknown.
  void Call(const char* name, TNvFbDatabase* db, const std::function<void()>& op, bool committing = false);

  // The provider's connections (for CutAll).
  std::set<TNvFbDatabase*> Databases;

 private:
  int64_t at_ = 0;
  TFault fault_ = TFault::None;
  int64_t calls_ = 0;
  int64_t injected_ = 0;
};

class TFaultProvider : public TNvFbProvider {
 public:
  TFaultProvider(TComponent* owner, TFaultPlan& plan) : TNvFbProvider(owner), plan_(plan) {}
  TNvQuery* NewQuery(TComponent* owner) override;
  TNVDatabase* NewDatabase(TComponent* owner) override;
  TNVTransaction* NewTransaction(TComponent* owner) override;

 private:
  TFaultPlan& plan_;
};

}  // namespace replidex::testing
