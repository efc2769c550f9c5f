// The commit of a run's two transactions as one decision, and the recovery of
// what a commit cut short (a crash, a lost connection, a lost reply) leaves
// prepared in either database.
//
// Each side's transaction holds the changes carried into it and the deletion
// of the log rows whose changes went to the other side, so neither may end
// differently from the other. The commit prepares both (each with a
// description naming both transactions, in the engine's multi-database
// format that gfix -two_phase reads, followed by the replicator's mark); once
// both are prepared the decision is commit: each side is committed, and a side
// whose commit outcome is unknown stays prepared (in limbo) for recovery,
// never rolled back. Before both are prepared, both are rolled back, except
// when the remote side is lost while preparing after the local one was
// prepared: then both stay as they are, and recovery decides.
//
// Recovery finds the prepared transactions whose description carries the
// mark and names this pair of databases, asks the partner database what
// became of the partner, and settles each: commit when the partner is
// committed or prepared too, rollback when it was rolled back or never
// prepared. Any other prepared transaction is left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <replidex/NVDBParams/NVDBParams.h>
#include <replidex/NvProviders/NvProviders.h>

namespace replidex {

// One transaction of a two-sided commit: its database as its server names it
// and its number there.
struct TNvPreparedParty {
  std::string Path;
  int64_t Id = 0;
};

// The description stored with both prepared transactions.
std::string DescribePreparedPair(const std::string& host, const TNvPreparedParty& local,
                                 const TNvPreparedParty& remote);
// True when `description` was written by DescribePreparedPair; gives both parties.
bool ParsePreparedPair(const std::string& description, TNvPreparedParty& local, TNvPreparedParty& remote);

enum TNvRecoveryAction : int {
  raCommitted = 0,   // the prepared transaction was committed
  raRolledBack = 1,  // it was rolled back
  raLeft = 2,        // it was left prepared: its partner's fate is not known
};

// One prepared transaction of an earlier run, found by recovery.
struct TNvRecoveryInfo {
  bool Local = true;   // it is in the local database
  std::string DBName;  // that database, as configured
  int64_t TransactionId = 0;
  std::string PartnerDBName;
  int64_t PartnerId = 0;
  TNvTransactionState PartnerState = tsUnknown;
  TNvRecoveryAction Action = raLeft;
};

using TNvRecoveryEvent = std::function<void(TObject* Sender, const TNvRecoveryInfo& Info)>;

// The two-sided commit and its recovery over a replicator's two sides.
class TNvTwoSidedCommit {
 public:
  TNvTwoSidedCommit(TNvDBParams* local, TNvDBParams* remote) : local_(local), remote_(remote) {}
  ~TNvTwoSidedCommit();
  TNvTwoSidedCommit(const TNvTwoSidedCommit&) = delete;
  TNvTwoSidedCommit& operator=(const TNvTwoSidedCommit&) = delete;

  void InitQueries(TNvProvider* provider, TComponent* owner);
  void DestroyQueries();

  // Both databases can tell the state of a transaction and settle a prepared one.
  bool Capable() const;
  // True while Commit runs: a lost connection then must not end the other side.
  bool InProgress() const { return in_progress_; }
  // True when the last Commit committed both sides and had both confirmed.
  bool Committed() const { return committed_; }
  // True when the last Commit could not learn the outcome of a side: the
  // run's work is committed or rolled back by the next recovery, as the
  // databases say, not rolled back now.
  bool InDoubt() const { return in_doubt_; }
  // Forgets the last outcome (a new run begins).
  void ForgetOutcome() { committed_ = in_doubt_ = false; }

  // Commits both active transactions as one decision. `between` runs between
  // the two commits (it may raise; the second commit is made first). Raises
  // EReplError when the run's work was rolled back on both sides, or when a
  // side's commit outcome is unknown (left for recovery).
  void Commit(const std::function<void()>& between);

  // Settles the replicator's prepared transactions of earlier runs on both
  // sides, reporting each through `report`; both sides must be connected with
  // active transactions. Returns how many were settled. Raises EReplError
  // naming the database when one cannot be reached, and when a transaction
  // must be left prepared.
  int Recover(const std::function<void(const TNvRecoveryInfo&)>& report);

  // The replicator's prepared transactions on both sides and what recovery
  // would do with each, without settling anything.
  std::vector<TNvRecoveryInfo> FindPrepared();

 private:
  TNvPreparedParty Identify(TNvDBParams* side);
  TNvTransactionState PartnerState(TNvDBParams* other, int64_t id);
  // The description of the current row of the list of prepared
  // transactions; false when it cannot be read.
  bool ReadDescription(TNvDBParams* side, std::string& description);
  // The description of prepared transaction `id` read by itself; false when
  // it is no longer prepared (it ended while the list was read).
  bool RereadDescription(TNvDBParams* side, int64_t id, std::string& description);
  std::vector<TNvRecoveryInfo> Scan(bool settle, const std::function<void(const TNvRecoveryInfo&)>& report,
                                    int& settled);
  void RequireConnected(TNvDBParams* side, const char* doing);
  void RollbackQuietly(TNvDBParams* side);
  // Lets go of a side's transaction; a prepared one stays prepared.
  void LetGo(TNvDBParams* side);

  TNvDBParams* local_;
  TNvDBParams* remote_;
  TNvQuery* query_ = nullptr;
  bool in_progress_ = false;
  bool committed_ = false;
  bool in_doubt_ = false;
};

}  // namespace replidex
