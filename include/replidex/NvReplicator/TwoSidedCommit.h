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
// Recovery takes the transactions each engine holds in limbo (not the
// catalogue's word alone: a row of RDB$TRANSACTIONS can still say prepared
// for a transaction that ended), finds the pair of each from its description
// (the mark and this pair of databases, told apart by the servers' file
// paths, so that another host name or port of the same database is the same
// database) or from the partner's description when its own is missing, asks
// the partner database what became of the partner, and settles each: commit
// when the partner is committed or prepared too, rollback when it was rolled
// back or never prepared. One that cannot be settled is reported with what
// settles it, and the others are settled all the same. A transaction with
// another program's description is left alone; one in limbo with none that
// no description names is reported, never settled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

// The description stored with both prepared transactions: both parties and
// the log lines the commit carries (-1: not counted).
std::string DescribePreparedPair(const std::string& host, const TNvPreparedParty& local, const TNvPreparedParty& remote,
                                 int lines = -1);
// True when `description` was written by DescribePreparedPair; gives both
// parties and, into `lines` when given, the lines (-1 when not counted, as in
// a description of an earlier version).
bool ParsePreparedPair(const std::string& description, TNvPreparedParty& local, TNvPreparedParty& remote,
                       int* lines = nullptr);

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
  // The log lines the pair's commit carried (both directions), as its
  // description says; -1 when not known.
  int Lines = -1;
  // In limbo with no description, and named by no description on the other
  // side: its partner (PartnerId 0) cannot be found. Never settled by a run.
  bool Unplaced = false;
  // A commit an earlier run could not confirm (TNvUnconfirmedCommit) that
  // left nothing prepared: it ended by itself (its reply was lost after the
  // engine acted). Nothing is settled; Action says how it ended, from the
  // local transaction's state (raLeft: still running, or unknown there).
  bool EndedBefore = false;
  // Why a transaction that was to be settled was left (the database's
  // error); empty otherwise.
  std::string Problem;
};

// A commit whose outcome its run could not learn: both transactions and the
// log lines it carried (-1: not counted). Kept by the application for the
// next run, whose recovery says what became of it even when it left nothing
// prepared.
struct TNvUnconfirmedCommit {
  int64_t LocalId = 0;
  int64_t RemoteId = 0;
  int Lines = -1;
};

// The command that settles a prepared transaction by hand.
std::string SettleCommand(const TNvRecoveryInfo& info, bool commit);
// Why a transaction was left prepared, and what settles it; for messages.
std::string LeftReason(const TNvRecoveryInfo& info);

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
  void ForgetOutcome() {
    committed_ = in_doubt_ = false;
    unconfirmed_ = {};
  }
  // The last Commit whose outcome is unknown (InDoubt); Ids 0 when it was
  // not in doubt, or when a side was lost before its transaction was known.
  const TNvUnconfirmedCommit& Unconfirmed() const { return unconfirmed_; }
  // The log lines the next Commit carries, written with both prepared
  // transactions so that a recovery can say what it settled; forgotten by
  // each Commit (-1: not counted).
  void SetLines(int lines) { lines_ = lines; }

  // Commits both active transactions as one decision. `between` runs between
  // the two commits (it may raise; the second commit is made first). Raises
  // EReplError when the run's work was rolled back on both sides, or when a
  // side's commit outcome is unknown (left for recovery).
  void Commit(const std::function<void()>& between);

  // Settles the replicator's prepared transactions of earlier runs on both
  // sides, reporting each through `report`; both sides must be connected with
  // active transactions. One that cannot be settled does not keep the others
  // from being settled. Returns how many were settled. Raises EReplError
  // naming the database when one cannot be reached, and, once the others are
  // settled, when a transaction of the replicator must be left prepared
  // (saying what settles it). A transaction in limbo that no description
  // places is reported (Unplaced) and left alone.
  // `earlier`: commits earlier runs could not confirm; each that left
  // nothing prepared is reported once (EndedBefore) with how it ended.
  int Recover(const std::function<void(const TNvRecoveryInfo&)>& report,
              const std::vector<TNvUnconfirmedCommit>& earlier = {});

  // The replicator's prepared transactions on both sides and what recovery
  // would do with each, without settling anything.
  std::vector<TNvRecoveryInfo> FindPrepared();

 private:
  // What a database records of its prepared transactions.
  struct TCatalogueRow {
    int state = 0;  // 1 prepared, 2 committed, 3 rolled back
    std::string description;
  };
  struct TSideFacts {
    std::map<int64_t, TCatalogueRow> rows;
    std::set<int64_t> limbo;  // what the engine holds in limbo
  };
  TSideFacts Facts(TNvDBParams* side);
  TNvPreparedParty Identify(TNvDBParams* side);
  TNvTransactionState PartnerState(TNvDBParams* other, const TSideFacts& facts, int64_t id);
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
  int lines_ = -1;
  TNvUnconfirmedCommit unconfirmed_;
};

}  // namespace replidex
