#include "support/FaultProvider.h"

#include <ibase.h>
#include <signal.h>
#include <unistd.h>

namespace replidex::testing {

void TFaultPlan::Call(const char* name, TNvFbDatabase* db, const std::function<void()>& op, bool committing) {
  ++calls_;
  if (OnCall) OnCall(calls_, name);
  if (fault_ == TFault::None || calls_ != at_) {
    op();
    if (AfterCall) AfterCall(calls_, name);
    return;
  }
  ++injected_;
  const TFault fault = fault_;
  fault_ = TFault::None;
  // A commit cut short leaves its outcome unknown, as the real client says.
  const TFbErrorKind lostKind = committing ? TFbErrorKind::OutcomeUnknown : TFbErrorKind::Lost;
  const std::string what = std::string("injected fault at call ") + std::to_string(calls_) + " (" + name + ")";
  switch (fault) {
    case TFault::Fail: RaiseFbError(TFbErrorKind::Refused, what, isc_random, -901);
    case TFault::DoThenLose: op(); [[fallthrough]];
    case TFault::Lose:
      if (db) db->Sever();
      RaiseFbError(lostKind, what + ": connection lost", isc_network_error, -902);
    case TFault::CutAll:
      for (TNvFbDatabase* d : Databases) d->Sever();
      RaiseFbError(lostKind, what + ": connection lost", isc_network_error, -902);
    case TFault::Kill:
      ::kill(::getpid(), SIGKILL);
      ::pause();
      break;
    case TFault::None: break;
  }
  op();
}

namespace {

class TFaultDatabase : public TNvFbDatabase {
 public:
  TFaultDatabase(TComponent* owner, TFaultPlan& plan) : TNvFbDatabase(owner), plan_(plan) {
    plan_.Databases.insert(this);
  }
  ~TFaultDatabase() override { plan_.Databases.erase(this); }
  void SetConnected(bool value) override {
    if (!value) return TNvFbDatabase::SetConnected(false);
    plan_.Call("connect", this, [&] { TNvFbDatabase::SetConnected(true); });
  }
  int64_t Gen_Id(const std::string& generator, int64_t increment) override {
    int64_t r = 0;
    plan_.Call("gen_id", this, [&] { r = TNvFbDatabase::Gen_Id(generator, increment); });
    return r;
  }
  TNvTransactionState GetTransactionState(int64_t id) override {
    TNvTransactionState r = tsUnknown;
    plan_.Call("state", this, [&] { r = TNvFbDatabase::GetTransactionState(id); });
    return r;
  }
  void SettleLimbo(int64_t id, bool commit) override {
    plan_.Call(
        "settle", this, [&] { TNvFbDatabase::SettleLimbo(id, commit); }, true);
  }

 private:
  TFaultPlan& plan_;
};

class TFaultTransaction : public TNvFbTransaction {
 public:
  TFaultTransaction(TComponent* owner, TFaultPlan& plan) : TNvFbTransaction(owner), plan_(plan) {}

 protected:
  void DoStartTransaction() override {
    plan_.Call("start", Db(), [&] { TNvFbTransaction::DoStartTransaction(); });
  }
  void DoCommit() override {
    plan_.Call(
        "commit", Db(), [&] { TNvFbTransaction::DoCommit(); }, GetPrepared());
  }
  void DoCommitRetaining() override {
    plan_.Call("commit retaining", Db(), [&] { TNvFbTransaction::DoCommitRetaining(); });
  }
  void DoRollback() override {
    plan_.Call("rollback", Db(), [&] { TNvFbTransaction::DoRollback(); });
  }
  void DoRollbackRetaining() override {
    plan_.Call("rollback retaining", Db(), [&] { TNvFbTransaction::DoRollbackRetaining(); });
  }
  void DoPrepareCommit(const std::string& description) override {
    plan_.Call("prepare", Db(), [&] { TNvFbTransaction::DoPrepareCommit(description); });
  }

 private:
  // Null when the transaction has no database of this type; Call then skips the cut and still
  // throws.
  TNvFbDatabase* Db() const { return dynamic_cast<TNvFbDatabase*>(Database()); }
  TFaultPlan& plan_;
};

class TFaultQuery : public TNvFbQuery {
 public:
  TFaultQuery(TComponent* owner, TFaultPlan& plan) : TNvFbQuery(owner), plan_(plan) {}

 protected:
  void DoExec() override {
    plan_.Call("exec", dynamic_cast<TNvFbDatabase*>(Database()), [&] { TNvFbQuery::DoExec(); });
  }

 private:
  TFaultPlan& plan_;
};

}  // namespace

TNvQuery* TFaultProvider::NewQuery(TComponent* owner) { return new TFaultQuery(owner, plan_); }
TNVDatabase* TFaultProvider::NewDatabase(TComponent* owner) { return new TFaultDatabase(owner, plan_); }
TNVTransaction* TFaultProvider::NewTransaction(TComponent* owner) { return new TFaultTransaction(owner, plan_); }

}  // namespace replidex::testing
