// One or more replication runs of a configuration through TNvReplicator,
// with their progress and summary on the console.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Cli.h"
#include "FbEnv.h"
#include <replidex/NvReplicator/NvReplicator.h>
#include "Service.h"
#include "Settings.h"

namespace replidex::cli {

// The conflict policy of every table of a tables list that has one, by
// table name; a name that is not a policy raises ECliError naming the table.
std::map<std::string, TNvConflictPolicy> ConflictPolicies(TNvTables* tables);
// The same for the tables list of the current configuration of `settings`.
std::map<std::string, TNvConflictPolicy> ConflictPolicies(const TSettings& settings);

enum class TSyncOutput {
  Bar,      // a progress bar redrawn in place (a terminal)
  Lines,    // one plain line per table and per notable event
  Narrate,  // one line per log line, saying what was done (the demo)
  Quiet,    // the summary line only
  Json,     // nothing on standard output (the caller prints the run's document);
            // what would be shown always (recovery) goes to standard error
};

// Lines count as replicated only once a commit of both sides made them
// permanent; a line carried after the last successful commit was rolled back
// and stays pending, like a failed or not reached line.
struct TTableCounts {
  int replicated = 0;
  int rolledBack = 0;
  int unconfirmed = 0;
  int failed = 0;
  int conflict = 0;
  int notReached = 0;
  int same = 0;     // changed on both sides to the same row: nothing to carry
  int refused = 0;  // lines no capture writes, left in the log and never acted on
  bool procedure = false;
};

struct TSyncResult {
  int lines = 0;
  int replicated = 0;  // carried and committed
  int rolledBack = 0;  // carried, then undone when the run ended without committing them
  // Carried in a commit whose outcome could not be learnt (a lost reply, a
  // link lost while preparing): the next run's recovery commits or rolls
  // them back as the databases say.
  int unconfirmed = 0;
  int failed = 0;
  int conflict = 0;
  int notReached = 0;
  int same = 0;          // changed on both sides to the same row (or deleted on both): no conflict
  int refused = 0;       // lines no capture writes: left in the log, never acted on
  int settled = 0;       // conflicts settled by their table's policy (their winner's line is counted above)
  int newConflicts = 0;  // of the lines in conflict, those this run set apart (the others were before)
  // Transactions an earlier run's commit left prepared, settled when this run began.
  int recoveryCommitted = 0;
  int recoveryRolledBack = 0;
  // The log lines of those commits, as their descriptions count them (a
  // pair counted once; a pair prepared by an earlier version is not counted).
  int recoveryLinesCommitted = 0;
  int recoveryLinesRolledBack = 0;
  std::set<std::pair<int64_t, int64_t>> recoveredPairs;
  // Commits whose outcome is still to be learnt: this run's, when it could
  // not be confirmed, and earlier ones this run's recovery did not reach.
  // Kept in the last-run record for the next run.
  std::vector<TNvUnconfirmedCommit> unconfirmedCommits;
  std::map<std::string, TTableCounts> tables;
  std::vector<std::string> failures;  // one text per failed line
  // The refused lines by side, table and reason (TNvCustomLog::GetRefusals),
  // and a few of each group's lines (all of them with Verbose), by message.
  std::vector<TNvRefusal> refusals;
  std::map<std::string, std::vector<std::string>> refusedLines;
  // The catalogues the refused rows' marks were made under, for the next run.
  std::string refusedCatalogue;
  std::string error;  // the run ended on this error
  bool aborted = false;
  double seconds = 0;

  // Lines still pending for the next run.
  int Left() const { return rolledBack + unconfirmed + failed + notReached; }
  // A run that found nothing to do: no line but those an earlier run set
  // apart as conflicts, nothing settled, no error, no stop.
  bool Empty() const {
    return lines == conflict && newConflicts == 0 && recoveryCommitted == 0 && recoveryRolledBack == 0 &&
           recoveryLinesCommitted == 0 && recoveryLinesRolledBack == 0 && error.empty() && !aborted;
  }
  // 0 every line replicated, 1 some failed, rolled back, refused or in conflict, 3 an error before any
  // line was loaded, 4 stopped, or an error after lines were loaded.
  int ExitCode() const;
  // "12 lines replicated, 1 failed, 1 in conflict in 0.4 s"; a run that was
  // stopped or ended on an error: "the run was stopped; 38 of 66 lines
  // committed, 28 left for the next run (28 not reached), 0 in conflict in 0.2 s".
  std::string Headline() const;
  // "; of earlier commits that did not complete, 120 lines replicated" (the
  // lines recovery settled), or nothing.
  std::string Recovered() const;
};

class TSyncSession {
 public:
  // A replicator on the configuration current in `settings` (which must stay
  // open), created with the settings' owner. Both databases are opened and
  // checked here, one connection each, within the --timeout; the first run
  // goes on with these connections and their transactions, so it should
  // follow at once (later runs open their own).
  TSyncSession(TSettings& settings, TFirebirdEnvironment& firebird, TSyncOutput output);
  ~TSyncSession();

  TNvReplicator* Replicator() const { return repl_; }
  // What the checks of both sides found that the run goes on without (a
  // replication login missing from RPL$USERS), one text each.
  std::vector<std::string> Warnings;
  // One run; prints its progress and its summary.
  TSyncResult Run();
  // Commits earlier runs could not confirm (from the last-run record): the
  // next run says what became of them.
  std::vector<TNvUnconfirmedCommit> Earlier;
  // Put before every line of progress.
  std::string Indent;
  // Shown before the first thing a run prints on standard output (the
  // configuration a run of several belongs to); a run that prints nothing
  // shows none.
  std::string Header;
  // False: a run with nothing to do does not say so.
  bool Verbose = true;
  // Told of every step of a run (a service's watchdog); may be null.
  TWatchdog* Watchdog = nullptr;
  // Asked after every line: true ends the run before the next line.
  std::function<bool()> StopRequested;
  // From another thread: when the run in progress makes no progress for a
  // moment (a statement waiting for a lock), cancels that statement; its line
  // fails and stays pending. Still stuck a second later (a dead link), the
  // connections are abandoned.
  void CancelWait();
  // A run's refused lines: one line per side, table and reason (at most
  // kRefusalGroups), with up to kRefusedExamples of its lines unless Verbose.
  static constexpr size_t kRefusalGroups = 20;
  static constexpr size_t kRefusedExamples = 5;
  void PrintRefusals(const TSyncResult& r, const std::string& prefix);
  // Prints the summary of a run (not in Quiet mode: only the headline).
  void PrintSummary(const TSyncResult& r, const std::string& prefix = "");

 private:
  // What the checks before the first run found in one database.
  struct TSideFindings {
    bool rplTables = false;  // RPL$TABLES exists
    bool listed = true;      // the replication login is in RPL$USERS (or RPL$USERS cannot tell)
    std::string charSet;     // the database's default ("NONE" when it has none)
  };
  // Opens one side of the replicator for its first run, within
  // `connectTimeout` seconds, and checks it there.
  TSideFindings OpenSide(TSide which, int connectTimeout);
  TSideFindings ConnectAndCheck(TSide which, const TConnectionTarget& target, int connectTimeout);
  // The replicator's events, by what they tell.
  void Hook();
  void HookLoad();
  void HookRecovery();
  void HookConflicts();
  void HookLines();
  void HookLineNotes();
  void HookCommits();
  void HookFailures();
  void HookProgress();
  void NarrateLine();
  std::string LineLabel();
  void Say(const std::string& text);
  // Prints the header when it is still due.
  void BeginOutput();
  void CheckStop();

  TSettings& settings_;
  TSyncOutput output_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> progress_{0};
  TNvProvider* provider_ = nullptr;
  TNvReplicator* repl_ = nullptr;
  TProgressBar bar_;
  TSyncResult* current_ = nullptr;
  std::string table_;
  bool header_shown_ = false;
  std::string loaded_;  // "N log lines to replicate", until something follows it
  int64_t last_draw_ms_ = 0;
  // What the current line did (narration).
  std::string line_label_;
  std::string line_direction_;
  int selected_ = -1, deleted_ = -1, updated_ = -1, inserted_ = -1;
  std::vector<std::string> line_notes_;
  // Lines replicated since the last commit, by table; the last of them (its
  // position in the log and table), taken back if it fails after all.
  std::map<std::string, int> uncommitted_;
  // Of Earlier, those this run has not learnt the outcome of yet.
  std::vector<TNvUnconfirmedCommit> earlier_;
  int last_replicated_ = -1;
  std::string last_replicated_table_;
  // What became of a line whose state is final (the log lets go of it, or
  // the run is over); a replicated line is counted when it is committed.
  void Tally(TSyncResult& result);
  int tallied_ = 0;
};

}  // namespace replidex::cli
