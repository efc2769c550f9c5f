// The replicator: carries the pending changes of RPL$LOG between a local and a
// remote database in both directions, with the log and conflict-manager
// interfaces it drives.
//
// The run (Replicate), in order:
//   BeforeReplicate; Log()->Init; Connect (OnConnectLocal, OnConnectRemote,
//   OnProgress after each connection and transaction; transactions that a
//   ctRetaining run, or a run that found an empty log under ctCommit or
//   ctRetaining, left open are committed first); the periodic commit
//   starts; the conflict manager applies the chosen winners; the log loads
//   (OnConflict for each line in conflict); OnEmptyLog (then straight to
//   the Disconnect step: CommitOnFinished is not applied), or OnLogLoaded
//   and, for each line in lsNone:
//     on a change of table OnTableEnd (not before the first), OnGetFields,
//     OnTableBegin; OnRowReplicating; the line's statements (OnQueryDone,
//     OnReplicateProc, OnGenReplicating, OnGenReplicated); OnProgress; then
//     the log's LineReplicated and OnRowReplicated, or the log's LineFailed
//     and OnReplicationError; a due periodic commit (OnAutoCommit); OnProgress
//     after moving to the next line.
//   Then OnTableEnd; the commit of CommitOnFinished (OnCommit unless ctNone);
//   OnProgress; OnFinished; unless KeepConnection, Disconnect (both sides
//   committed, OnDisconnect, both closed); OnProgress.
// Each line runs inside a savepoint on both connections: a failed line leaves
//   nothing of itself and keeps its RPL$LOG rows for a later run.
// Commit policies (CommitOnFinished): ctCommit prepares both transactions,
//   then commits local and remote (two-phase; when one cannot be prepared
//   both are rolled back); ctRetaining commits-retaining local then remote;
//   ctNone commits nothing. SetKeepConnection(false) sets ctCommit; ctNone and
//   ctRetaining set KeepConnection. A periodic commit (AutoCommit) falls
//   between two lines, after the line's log rows were deleted. AfterCommit
//   follows every commit of both sides that succeeded (final, periodic,
//   Disconnect's or Connect's with open work), none after a lost connection.
// The log relies on no public event: the replicator calls its LineReplicated
//   (line marked lsOk, its RPL$LOG rows deleted in the origin's transaction)
//   and LineFailed (marked lsError) before OnRowReplicated or
//   OnReplicationError, and the log calls LogConflict while it loads.
// Exceptions: Replicate raises "Cannot replicate without a log component!"
//   and "No database provider is set for the replicator!" before anything
//   else, and passes on what the handlers of BeforeReplicate, OnAbort,
//   OnException and its last OnProgress raise. Inside the run, a failed line
//   goes to OnReplicationError (CanContinue preset to !AbortOnError; false
//   ends the run after that line); a requested stop (AbortReplication, a lost
//   connection) ends it as OnAbort (inside a line it is first that line's
//   failure), any other failure as OnException; then Replicate returns
//   normally.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <replidex/NVDBParams/NVDBParams.h>
#include <replidex/NvMemDS/NvMemDS.h>
#include <replidex/NvProviders/NvProviders.h>
#include <replidex/NvReplicator/LineCheck.h>
#include <replidex/NvReplicator/Savepoint.h>
#include <replidex/NvReplicator/SourceRows.h>
#include <replidex/NvReplicator/TwoSidedCommit.h>
#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/SqlLex.h>
#include <replidex/Platform/Strings.h>

namespace replidex {

class TNvReplicator;
class TNvLineAdmission;

// The kind of statement reported by OnQueryDone.
enum TNvQueryType : int { qtSelect = 0, qtDelete = 1, qtUpdate = 2, qtInsert = 3 };

using TNvQueryEvent = std::function<void(TObject* Sender, TNvQueryType QueryType, int Rows)>;
using TGenReplEvent = std::function<void(TObject* Sender, std::string Name, std::string NewValue)>;

// The replication engine's error.
class EReplError : public Exception {
 public:
  using Exception::Exception;
};

// Periodic replication: each tick calls Replicate.
// Owned by the replicator, which alone frees it.
class TAutoRepl : public TPeriodicity {
 public:
  explicit TAutoRepl(TComponent* owner) : TPeriodicity(owner) {}
  void DefineProperties(TFiler& filer) override;

 protected:
  friend struct std::default_delete<TAutoRepl>;
  ~TAutoRepl() override = default;
};

// Periodic commit during a run: each tick asks for a commit after the current
// line.
class TNvAutoCommit : public TPeriodicity {
 public:
  explicit TNvAutoCommit(TComponent* owner) : TPeriodicity(owner) {}
  TNvCommitType GetCommitType() const { return commit_type_; }
  // Enables the periodic commit, whatever the value.
  void SetCommitType(TNvCommitType value);
  void DefineProperties(TFiler& filer) override;

 protected:
  // Owned by the replicator, which alone frees it.
  friend struct std::default_delete<TNvAutoCommit>;
  ~TNvAutoCommit() override = default;

 private:
  TNvCommitType commit_type_ = ctNone;
};

// A key rewritten during the current run: later reference lines that still
// name the old value follow it.
class TNvGenerator : public TObject {
 public:
  std::string TableName;
  std::string KeyName;
  std::string OldValue;
  std::string NewValue;
};

// How a table's conflicts are settled: by a person (manual), by keeping one
// side's version (local, remote), or by keeping the later change (newer).
enum TNvConflictPolicy { cpManual, cpLocal, cpRemote, cpNewer };
// The side whose version of a row in conflict wins; cwNone: none was chosen,
// the conflict waits for a person; cwSame: both sides hold the same row (or
// neither holds it), so there was no conflict.
enum TNvConflictWinner { cwNone, cwLocal, cwRemote, cwSame };
// "manual", "local", "remote" or "newer", any case, blanks around ignored; an
// empty text is manual. False for any other text.
bool ParseConflictPolicy(const std::string& text, TNvConflictPolicy& policy);
const char* ConflictPolicyName(TNvConflictPolicy policy);

// The two versions of a row in conflict, as OnResolveConflict receives them.
struct TNvConflictVersions {
  std::string Table;
  bool Reference = false;
  // The key columns and values of the row; for a reference table the
  // reference column and value.
  std::vector<std::pair<std::string, std::string>> Key;
  // The rows each database holds, column name to value: one for a key, the
  // set for a reference value; none where the row was deleted.
  std::vector<std::map<std::string, Variant>> Local, Remote;
};
// Returns cwLocal or cwRemote to settle the conflict, cwNone to leave it to
// the table's policy. An exception fails the line.
using TNvResolveConflictEvent = std::function<TNvConflictWinner(TObject* Sender, const TNvConflictVersions& versions)>;

// Raised when OnResolveConflict failed: the line fails, the run goes on.
class EConflictEventError : public EReplError {
 public:
  using EReplError::EReplError;
};

// The refused lines of one table and reason in one database, as a load found
// them. `Earlier`: rows refused by an earlier run, still in the log and not
// read again (their reason is not known without reading them).
struct TNvRefusal {
  bool Local = false;
  std::string Table;
  bool Procedure = false;
  std::string Reason;
  int Lines = 0;
  int Rows = 0;
  bool Earlier = false;
};

// A row of RPL$LOG that the checks refuse (TNvReplicator::ReviewRefused).
struct TNvRefusedRow {
  bool Local = false;
  int Code = 0;
  std::string Table;
  bool Procedure = false;
  std::string Reason;   // what is wrong, naming the field
  std::string Message;  // "The log line of table T was refused: ...!"
  std::string Logged;   // its OPERATION_DATE as text
};

// One line of the log as the replicator reads it: its columns, each read
// once, as text (an empty text for null). `TNvCustomLog::Line` gives the
// current line's; `UpdateLine` stores the values the replicator rewrites.
struct TNvLogLine {
  std::string table;                                  // TABLE_NAME
  std::array<std::string, 3> pkName, pkValue, pkGen;  // PK1_NAME .. PK3_GEN
  std::array<std::string, 3> oldPkValue;              // OLD_PK1_VALUE ..: the keys as loaded
  std::array<std::string, 3> genName, genValue;       // GEN1_NAME .., GEN1_VALUE ..
  std::array<std::string, 3> oldGenValue;             // OLD_GEN1_VALUE ..
  std::string refField, refValue, oldRefValue;        // REF_FIELD, REF_VALUE, OLD_REF_VALUE
  std::string refTable, refTableKey;                  // REF_TABLE, REF_TABLE_KEY
  std::string statement;                              // PROCEDURE_STATEMENT
  std::string priority;                               // PRIORITY
  std::string refusal;                                // REFUSAL
  bool local = false;                                 // LOCAL = 1
  TNvLogState state = lsNone;                         // STATE
  // The default log's KEY_ORDER = 0: a line of a row keyed provisionally
  // that it put first at its priority (false in a log without the column).
  bool keyFirst = false;

  // A replayed procedure call / a reference line (its column not blank).
  bool Procedure() const;
  bool Reference() const;
};

// True when `text` holds nothing but blanks (as Trim(text).empty()).
bool IsBlankText(const std::string& text);

// The log as the replicator and the conflict manager see it.
class TNvCustomLog : public TComponent {
 public:
  explicit TNvCustomLog(TComponent* owner) : TComponent(owner) {}

  TNvReplicator* Replicator = nullptr;

  virtual TNvDBParams* GetdpDest() = 0;
  virtual TNvDBParams* GetdpOrigine() = 0;
  virtual TNvLogState GetReplState() = 0;
  virtual bool GetLocalMode() = 0;
  virtual bool GetEof() = 0;
  virtual bool GetBof() = 0;
  virtual int GetCurrentLine() = 0;
  virtual int GetLineCount() = 0;
  virtual void SetReplicator(TNvReplicator* replicator) = 0;
  virtual void LoadLog() = 0;
  virtual void InitQueries() = 0;
  virtual void DestroyQueries() = 0;
  virtual void BuildLogSQL() = 0;
  virtual void Init() = 0;
  virtual std::string FBN(const std::string& name) = 0;
  virtual TField* FieldByName(const std::string& name) = 0;
  // The current line. The base reads each column through FBN at every call;
  // a log may keep the record while the line is unchanged. The reference
  // stays valid until the next call.
  virtual const TNvLogLine& Line();
  // Stores into the current line the values the replicator rewrites: the key
  // values and their loaded copies, the generated values and the reference
  // value of `line`. The base writes them through Edit, FieldByName and Post.
  virtual void UpdateLine(const TNvLogLine& line);
  // True when the log checked every line it loaded with the replicator's
  // Admission: a line it refused is in lsRefused with its refusal, and the
  // replicator need not check the others again. False in the base: the
  // replicator checks each line before its first statement.
  virtual bool ChecksLines() { return false; }
  // The queries through which the log writes when it records a line
  // (LineReplicated), so that the replicator can keep their statements with
  // a batch of lines and run them again when another line of the batch is
  // undone. False when the log cannot name them: every line then runs under a
  // savepoint of its own.
  virtual bool LineWriteQueries(std::vector<TNvQuery*>& queries) {
    queries.clear();
    return false;
  }
  // What the catalogues were when the lines were loaded, under which the
  // rows the load refused were marked (TNvReplicator::RefusedCatalogue);
  // empty when the log does not mark refused rows.
  virtual std::string LoadedCatalogue() { return std::string(); }
  // The replicator's own report of the current line's outcome, made before
  // its public OnRowReplicated or OnReplicationError: what the log records
  // never depends on the handlers an application assigns, or when.
  virtual void LineReplicated() {}
  virtual void LineFailed(const Exception& e) { (void)e; }
  // The current line's work was undone after LineReplicated (its savepoint
  // rolled back, or the batch's replayed without it): its rows stay.
  virtual void LineUndone() {}
  // A log that deletes the rows of replicated lines by set rather than with
  // each line: the replicator calls DeleteReplicatedRows before each commit,
  // at the end of a run, and between lines when DeletionsWaiting says many
  // are due. A failure there leaves nothing of the open work of either side.
  virtual void DeleteReplicatedRows() {}
  virtual bool DeletionsWaiting() { return false; }
  // A log that holds a window of its lines at a time: true on the last line
  // it holds when more may follow (the next Next replaces the lines, and
  // GetCurrentLine goes on counting). The replicator closes its batch and
  // deletes the replicated lines' rows first. GetLineCount is the number of
  // lines up to the end of the window held; GetAllLoaded false while windows
  // may follow, GetPendingRows the RPL$LOG rows of the run that it has not
  // read yet (-1 when the log does not tell).
  virtual bool AtWindowEnd() { return false; }
  virtual bool GetAllLoaded() { return true; }
  virtual int64_t GetPendingRows() { return -1; }
  // Raised, positioned on each line, before a windowed log lets go of the
  // lines of a window: their states are final. The lines of the last window
  // stay after the run.
  TNvNotifyEvent OnLineRetiring;
  // The refused lines of the last load, by side, table and reason.
  virtual const std::vector<TNvRefusal>& GetRefusals() {
    static const std::vector<TNvRefusal> none;
    return none;
  }
  virtual void Edit() = 0;
  virtual void Post() = 0;
  virtual void Next() = 0;
  virtual void Prior() = 0;
  virtual void First() = 0;
  virtual void Last() = 0;

  // Hands the current line to the replicator's conflict handling; the side
  // whose version the table's policy kept, or cwNone when it was recorded
  // for a person.
  TNvConflictWinner LogConflict();

 protected:
  // The record Line gives out.
  TNvLogLine line_;
};

// The conflict manager as the replicator sees it.
class TNvCustomConflictMgr : public TComponent {
 public:
  explicit TNvCustomConflictMgr(TComponent* owner) : TComponent(owner) {}

  TNvReplicator* Replicator = nullptr;

  virtual void LogConflict() = 0;
  virtual void CheckConflicts() = 0;
  virtual void InitQueries() = 0;
  virtual void DestroyQueries() = 0;
  // Settles the conflict of the log's current line by a policy: manual
  // records it for a person (LogConflict); otherwise the winner is recorded
  // as chosen, with the policy's mark, and the loser's log rows are dropped.
  // `note` says why a policy fell back to manual.
  // True when both databases hold the same version of the current line's
  // row (every column both tables have) or set of reference rows, or neither
  // holds it; the log rows of the row are then dropped on both sides.
  virtual bool DropIdentical() { return false; }
  virtual TNvConflictWinner SettleConflict(TNvConflictPolicy policy, std::string& note) {
    (void)policy;
    note.clear();
    LogConflict();
    return cwNone;
  }
};

class TNvReplicator : public TNvCustomReplicator {
 public:
  explicit TNvReplicator(TComponent* owner);
  ~TNvReplicator() override;

  // ---- settings ----
  bool HarmonizeFields = false;
  bool GetKeepConnection() const { return keep_connection_; }
  // Closing the connections after a run implies committing at its end.
  void SetKeepConnection(bool value);
  TNvCommitType GetCommitOnFinished() const { return commit_on_finished_; }
  // Any policy other than a full commit keeps the connections open.
  void SetCommitOnFinished(TNvCommitType value);
  bool AbortOnError = false;
  // Seconds a statement of a run waits for a row another transaction has
  // locked before its line fails (and stays pending); 0 waits without a limit.
  int LockTimeout = 5;
  // Seconds a connect, or one request of a run, may wait for a database's
  // answer (a statement waits LockTimeout on top of it): past that the
  // connection is abandoned, and the run ends as on a lost connection, with
  // prepared work left prepared for recovery. 0 waits without a limit.
  int ReplyTimeout = 0;
  // Key lines written per round trip: up to this many consecutive key lines
  // of one table and side send their writes to the destination as one
  // statement, and the deletion of their log rows to the origin as one
  // other. 0 or 1 writes every line by itself. What a handler sees between
  // the lines of one batch is in docs/slow-links.md.
  int BatchLines = 0;
  bool GetLegacyRplTables() const { return legacy_rpl_tables_; }
  void SetLegacyRplTables(bool value);
  // The catalogues (TNvLineAdmission::Fingerprint) under which the rows
  // refused by earlier runs were refused: while both databases' catalogues
  // stay so, those rows are left out of every load. Set after each commit of
  // a run; an application that keeps it between processes sets it before a
  // run (empty: the refused rows are read once more).
  std::string RefusedCatalogue;
  // Reads the rows refused by earlier runs again in every run.
  bool RecheckRefused = false;
  // The check of loaded rows, which the log calls for each row.
  TNvLineAdmission& Admission() { return *admission_; }

  TNvUsers* Users() const { return users_.get(); }
  TAutoRepl* AutoReplicate() const { return auto_replicate_.get(); }
  TNvAutoCommit* AutoCommit() const { return auto_commit_.get(); }
  TNvCustomLog* Log() const { return log_; }
  TNvCustomConflictMgr* ConflictMgr() const { return conflict_mgr_; }
  // The rows of the current line as read from its origin (SourceRows.h).
  TNvSourceRows* SourceRows() const { return source_rows_; }
  const std::vector<std::unique_ptr<TNvGenerator>>& GeneratorList() const { return generator_list_; }

  // The conflict policy of a table, by its name (compared in upper case); a
  // table without one is manual.
  void SetConflictPolicy(const std::string& table, TNvConflictPolicy policy);
  TNvConflictPolicy GetConflictPolicy(const std::string& table) const;
  void ClearConflictPolicies() { conflict_policies_.clear(); }
  // About the conflict being handled, for OnConflict and OnConflictSettled:
  // the side its table's policy kept (cwNone: left for a person) and, when
  // a policy could not decide, why.
  TNvConflictWinner ConflictWinner() const { return conflict_winner_; }
  const std::string& ConflictNote() const { return conflict_note_; }

  TNvUser* GetLocalUser() const;
  TNvUser* GetLocalSYSDBA() const;
  TNvUser* GetRemoteUser() const;

  // ---- events ----
  TNvNotifyEvent OnFinished;
  TNvNotifyEvent OnRowReplicated;
  TNvNotifyEvent OnRowReplicating;
  // A conflict recorded for a person.
  TNvNotifyEvent OnConflict;
  // Changed on both sides to the same row (or deleted on both): no conflict;
  // the log rows of both sides were dropped and nothing is recorded.
  TNvNotifyEvent OnSameChange;
  // Called for each conflict, before the table's policy, with both versions
  // of the row; not streamed.
  TNvResolveConflictEvent OnResolveConflict;
  // A conflict settled by its table's policy (recorded as chosen, the loser's
  // log rows dropped); the winner's line is replicated in the same run.
  TNvNotifyEvent OnConflictSettled;
  TNvErrorEvent OnReplicationError;
  TNvExceptionEvent OnException;
  TNvNotifyEvent OnAbort;
  TNvNotifyEvent OnEmptyLog;
  TNvGetFieldsEvent OnGetFields;
  TNvNameEvent OnTableBegin;
  TNvNameEvent OnTableEnd;
  TNvErrorEvent OnGenReplError;
  TNvNotifyEvent OnGenReplicating;
  TGenReplEvent OnGenReplicated;
  TNvNotifyEvent OnAutoCommit;
  TNvNotifyEvent OnConnectLocal;
  TNvNotifyEvent OnConnectRemote;
  TNvNotifyEvent OnDisconnect;
  TNvNotifyEvent OnCommit;
  TNvNotifyEvent OnProgress;
  TNvNameEvent OnReplicateProc;
  TNvQueryEvent OnQueryDone;
  TNvNotifyEvent OnLogLoaded;
  TNvNotifyEvent BeforeReplicate;
  TNvLostConnectEvent OnConnectionLost;
  // A line refused when the log was loaded (no capture writes it): raised
  // when the run reaches it, with the log on the line (its REFUSAL column
  // holds the message). Nothing of the line is executed, and its rows stay in
  // the log, marked, until a catalogue changes.
  TNvNotifyEvent OnLineRefused;
  // Raised once the open work of both sides is committed (a full commit or a
  // commit retaining): at the end of a run, by a periodic commit, and by
  // Disconnect when it found work to commit. The lines replicated before it
  // are then for good; lines replicated after the last one were undone.
  TNvNotifyEvent AfterCommit;
  // A transaction prepared by an earlier run's commit that did not complete
  // was found at the start of a run: once per transaction, after it was
  // settled (or left, when its partner's fate is not known).
  TNvRecoveryEvent OnRecovery;

  // ---- component frame ----
  void Loaded() override;
  void LoadConfig() override;
  void SaveConfig() override;
  void InitQueries() override;
  void DestroyQueries() override;
  void ConnectionLost(TObject* Sender) override;
  // The published settings, in declaration order.
  void DefineProperties(TFiler& filer) override;

 protected:
  // Log, ConflictMgr, SourceRows and the queries are handed out as plain
  // pointers: one that other code destroys is replaced at once by a new one.
  void Notification(TComponent* component, TOperation operation) override;

 public:
  // ---- connections and checkpoints ----
  // Needs a provider (EReplError otherwise). Opens each side that is not
  // connected, the local database as the remote user and the remote one as
  // the local user (the provider's error when one cannot be opened), and
  // starts both transactions. Replicate calls it; call it yourself only to
  // hold the connections between runs.
  void Connect();
  // Commits both sides as one (two-phase), then closes both. A commit that
  // fails raises before anything is closed (TwoSidedCommit.h says what each
  // side is left with).
  void Disconnect();
  // Stops the periodic replication and asks the run in progress to end at its
  // next checkpoint. From the replicator's own thread only (a handler, a
  // timer); a signal handler sets a flag that a handler reads instead.
  void AbortReplication();
  void RefreshDisplay();
  TNvConflictWinner LogConflict();
  void OnAutoReplicateTimer(TObject* Sender);
  void OnAutoCommitTimer(TObject* Sender);
  void DoAutoCommit();
  bool IsReplicating() const { return replicating_; }
  // True when the last commit of both sides could not learn a side's
  // outcome: the lines it carried are neither committed nor rolled back for
  // sure; the next run's recovery settles them as the databases say.
  bool CommitInDoubt() const { return two_sided_->InDoubt(); }
  // The log lines the next commit of both sides carries (set in OnCommit or
  // OnAutoCommit): kept with its prepared transactions, so that a later
  // recovery of that commit reports how many lines it settled
  // (TNvRecoveryInfo::Lines). Forgotten by each commit.
  void SetCommitLines(int lines) { two_sided_->SetLines(lines); }
  // The transactions and lines of the last commit when CommitInDoubt, for
  // the application to keep until a later run (EarlierUnconfirmed).
  const TNvUnconfirmedCommit& UnconfirmedCommit() const { return two_sided_->Unconfirmed(); }
  // Commits earlier runs could not confirm: the recovery of the next run
  // reports each that left nothing prepared (TNvRecoveryInfo::EndedBefore),
  // so that what it carried is counted as it truly ended.
  std::vector<TNvUnconfirmedCommit> EarlierUnconfirmed;
  // An object a line depends on was destroyed by other code (the log calls
  // it for its lines): the line being replicated fails at its next
  // statement or progress point instead of going on with a new, empty one.
  void PartDestroyed();
  // Settles the prepared transactions that an earlier run's commit left in
  // either database (both sides connected); see TwoSidedCommit.h.
  void RecoverPrepared();
  // Those transactions, with what recovery would do, settling nothing.
  std::vector<TNvRecoveryInfo> FindPrepared();

  // ---- refused rows ----
  // Every pending row of both databases for the replicator's logins that the
  // checks refuse, as a run's load would (those an earlier run marked
  // refused too), in CODE order for each side. Connects as Replicate does
  // and changes nothing.
  std::vector<TNvRefusedRow> ReviewRefused();
  // Deletes those rows (only those logged before `loggedBefore`, a time
  // text the databases read, when it is not empty) from both logs and
  // commits both sides; the rows deleted in the local and the remote one.
  std::pair<int, int> PurgeRefused(const std::string& loggedBefore = std::string());

  // ---- the run ----
  // One run (see the top of this file). Needs a provider and the settings of
  // both sides (LoadConfig from the storage, or LocalDB(), RemoteDB() and
  // Users() set by hand). A call from a handler while a run is in progress
  // returns at once.
  void Replicate();
  void DoReplicate();
  bool SignalError(const Exception& e);
  void SignalReplicationFinished();
  void DoCommitOnFinished();

  // ---- one line ----
  void ReplicateRecord(TStringList& Fields);
  void GetFields(bool Harmonize, const std::string& Table, TStringList& Fields);
  void DoGetFields(TNvDBParams* Side, const std::string& Table, TStringList& List);
  void HarmonizeFieldList(TStringList& Fields, TNvMemoryData* DataSet);
  std::string BuildWhere(const std::string& K1, const std::string& K2, const std::string& K3);
  void GetWhereValues(TNvQuery* Query);
  std::string GetFieldsSQL(const TStringList& Fields, const std::string& Mode);
  Variant GetFieldValue(bool LocalRow, const std::string& Field);
  void LoadSelect();
  // The value to send for a column of the first row of `rows`.
  Variant FieldValueFrom(TNvMemoryData* rows, bool LocalRow, const std::string& Field);
  void ReplicateProcedure(TNvDBParams* Dest);

  // ---- key synchronisation ----
  // Whether the current line was logged for a row keyed provisionally (its
  // key expressions are in the log).
  bool LoggedProvisionally();
  void ReplicateGenerators(const std::string& Where);
  // Refuses (EReplError) to give the current line's row a new key unless it
  // comes from the local database and the remote one does not hold it, or
  // holds another row of that key value with lines of its own in this load.
  void CheckNewKey(TNvDBParams* origin, TNvDBParams* dest, const std::string& where);
  std::string GetGenerator(const std::string& Expr, int Index);
  std::string BuildGenUpdateFields();
  void GetGenUpdateParams(TNvQuery* Query);
  void GetGenUpdateFields();
  void ClearGeneratorList();

  // The queries, for inspection.
  TNvQuery* FieldsQuery = nullptr;
  TNvQuery* SelectQuery = nullptr;
  TNvQuery* DeleteQuery = nullptr;
  TNvQuery* UpdateQuery = nullptr;
  TNvQuery* InsertQuery = nullptr;
  TNvQuery* KeyUpdateQuery = nullptr;
  TNvQuery* ProcQuery = nullptr;
  TNvQuery* GenQuery = nullptr;
  // Sets, releases and rolls back the per-line savepoints.
  TNvQuery* SavepointQuery = nullptr;
  // Counts the destination's pending log rows of a line's row.
  TNvQuery* PendingQuery = nullptr;
  // Runs the kept statements of a batch's lines again.
  TNvQuery* ReplayQuery = nullptr;
  // Reads the capture triggers, wrappers and primary keys of the catalogue.
  TNvQuery* CatalogueQuery = nullptr;
  // Reads the source rows of several key lines at once.
  TNvQuery* ReadAheadQuery = nullptr;
  // Marks each connection as the replicator's (kReplicationSessionVariable).
  TNvQuery* SessionQuery = nullptr;
  // Runs the blocks of batched writes and log deletions.
  TNvQuery* BlockQuery = nullptr;

  // Source rows read ahead: their columns, their values, and for each log
  // line (by position) the rows that are its own.
  struct TReadAhead {
    std::string scope;
    std::vector<std::string> names;
    std::vector<TFieldType> types;
    std::vector<int> sizes;
    std::vector<std::vector<Variant>> rows;
    std::unordered_map<int, std::vector<size_t>> lines;
  };

 private:
  void CheckProvider() const;
  // Creates one of the queries with its text, as InitQueries does.
  void MakeQuery(TNvQuery* TNvReplicator::*slot, const char* sql);
  void MakeLog();
  void MakeConflictMgr();
  void MakeSourceRows();
  // The text of a statement is rebuilt only at the first line of a table.
  bool NeedsText(TNvQuery* query, const std::string& signature);
  void SetStatementText(TNvQuery* query, const std::string& text, const std::string& table);
  void SetKeyMacrosAndParams(TNvQuery* query, const TStringList& Fields, bool localRow);
  bool KeyInText(int position);
  bool CanUpdateOrInsert(const TStringList& Fields);
  std::string UpdateOrInsertText(const TStringList& Fields);
  void CheckLineNames();
  // A key line is carried only where each connection finds its keys: over
  // a NONE connection the engine takes a key's bytes in its column's
  // character set, so a key of a column in another character set than the
  // bytes the log gives (not ASCII alone) fails its line instead of
  // missing its row (KeyCharSets.cpp).
  void CheckKeysFound();
  // The character set of a text column of a side, or of RPL$LOG's key
  // column when `table` is RPL$LOG; empty for a column that is no text.
  // Read once per run.
  std::string ColumnCharSet(TNvDBParams* side, const std::string& table, const std::string& column);
  // A text value read over a connection of another character set than its
  // column's holds a 0x00 where the column holds a byte its single-byte
  // set leaves undefined (0x81 in WIN1252): such a value fails its line
  // instead of arriving changed (KeyCharSets.cpp).
  void CheckReadExactly(const std::string& column, const Variant& value);
  void CheckProcedureStatement(const std::string& statement, const std::string& table);
  // A line is acted on only when it was admitted: EReplError with its
  // refusal otherwise.
  void CheckAdmitted();
  // The events of a line's writes (OnQueryDone and the progress between
  // them), raised from here alone whether the line's own statements or a
  // block made the writes.
  void ReportDeleted(int rows);
  void ReportUpdated(int rows);
  void ReportUpdatedOrInserted(bool updated);
  void ReportInserted(int rows);
  bool BlankKeys();
  // The destination logged a change of the line's row that the loaded log
  // does not hold.
  bool ChangedOnDestinationSinceLoad();
  void ExecOn(TNvQuery* query, TNvDBParams* side);
  // Savepoints on both connections: one per line that is not batched.
  bool SideUsable(TNvDBParams* side);
  void SavepointStatement(TNvDBParams* side, const char* text);
  TNvSavepoint Savepoint(const char* name);
  void ForgetLine();
  void BeginLine();
  void EndLine();
  void UndoLine();
  void RestartTransactions();
  // Key lines share one savepoint per batch of lines; the write statements
  // of the batch are kept so that one line can be undone alone.
  struct TJournalEntry {
    TNVDatabase* database;
    TNVTransaction* transaction;
    std::string sql;
    std::vector<std::pair<std::string, Variant>> params;
  };
  void InitJournal();
  bool BatchesLine();
  void Journal(TNvQuery* query);
  // Drops the kept statement `query` just ran, when it changed nothing.
  void ForgetLastJournalEntry(TNvQuery* query);
  void BeginBatchedLine();
  void EndBatchedLine();
  void UndoBatchedLine();
  void EndBatch();
  void ResetBatch();
  void Replay(const TJournalEntry& entry);
  // Undoes everything of the open batch after the current line's start (its
  // own writes and those run ahead for later lines), keeping the lines before.
  void TruncateBatch();
  // Writes in blocks (BatchedWrites.cpp): the writes of a line and of the
  // lines that follow it, sent as one EXECUTE BLOCK of up to BatchLines
  // lines; each line's outcome waits in block_writes_ until the run reaches
  // the line. What the block did for one line:
  enum class TBlockOutcome {
    Failed,    // the line's write failed in the block and left nothing: it runs by itself
    Deleted,   // its row deleted (rows: how many)
    Updated,   // its row updated
    Inserted,  // its row, not found, inserted
    Replaced,  // a reference line's rows deleted (rows) and its source rows inserted (inserted)
  };
  struct TBlockWrite {
    TBlockOutcome outcome = TBlockOutcome::Failed;
    int error = 0;     // the engine's error code of a failure (Failed), 0 if not known
    int rows = 0;      // rows deleted (Deleted, Replaced)
    int inserted = 0;  // rows inserted (Replaced)
    TJournalEntry write;
    std::vector<TJournalEntry> more;  // a reference line's inserts, after its delete
  };
  bool BatchingOn() const { return BatchLines > 1; }
  int ReadAheadLines() const;
  bool LoadAheadRows(int line, TNvSourceRows* into);
  // Serves the current key line's write from a block run ahead (running one
  // when none holds the line): its events as its own statement raises them.
  bool WriteFromBlock(TNvDBParams* dest, const TStringList& Fields, const std::string& where);
  void TakeAhead(const std::string& scope, const std::function<bool()>& more, const std::function<bool()>& take);
  using TBlockParam = std::function<void(const Variant&)>;
  bool RunBlock(TNvDBParams* side, const std::string& text, const char* firstParam, int slots, int& blockSize,
                std::string& result, const std::function<void(const TBlockParam&)>& bind);
  // Sends the block that starts at the current line (key lines, or
  // reference lines through WriteReferenceLinesInBlock); false when the line
  // must be written by itself.
  bool WriteLinesInBlock(TNvDBParams* dest, const TStringList& Fields, const std::string& where);
  bool WriteReferenceLinesInBlock(TNvDBParams* dest, const TStringList& Fields, const std::string& where);
  bool BlockWritesPending() const { return !block_writes_.empty(); }
  std::string ReadAheadScope();
  bool ReadSourceAhead(TNvDBParams* origin);
  bool ReadAhead(TNvDBParams* origin);
  void ForgetReadAhead();
  // Commits both sides as one (two-phase); `progressBetween` reports progress
  // between the two commits.
  void CommitBothSides(bool progressBetween);
  // The log's deletion of the replicated lines' rows, before a commit and
  // between lines; when it fails, nothing of the open work is kept.
  void DeleteHandledLogRows();
  // The next line: at the end of a window of the log, the batch is closed and
  // the replicated lines' rows deleted before the log moves on.
  void NextLine();
  void KeepRefusedCatalogue();
  void AllOrNothing(const char* savepoint, const std::function<void()>& work);

  // Set by the destructor: parts it frees are not replaced.
  bool tearing_down_ = false;
  bool keep_connection_ = false;
  TNvCommitType commit_on_finished_ = ctNone;
  bool legacy_rpl_tables_ = false;

  std::unique_ptr<TNvUsers> users_;
  std::unique_ptr<TAutoRepl> auto_replicate_;
  std::unique_ptr<TNvAutoCommit> auto_commit_;
  TNvCustomLog* log_ = nullptr;
  TNvCustomConflictMgr* conflict_mgr_ = nullptr;
  TNvSourceRows* source_rows_ = nullptr;
  std::vector<std::unique_ptr<TNvGenerator>> generator_list_;
  std::map<std::string, TNvConflictPolicy> conflict_policies_;
  TNvConflictWinner conflict_winner_ = cwNone;
  std::string conflict_note_;

  bool replicating_ = false;
  bool abort_requested_ = false;
  bool auto_commit_due_ = false;
  // The savepoint of the line being replicated, when it is not batched.
  std::optional<TNvSavepoint> line_;
  // An owned part was destroyed while the current line was replicated.
  bool part_destroyed_in_line_ = false;
  // Ends the current line when one of its parts was destroyed under it.
  void CheckLineParts();
  // The last run ended with a commit retaining: both transactions are still
  // open with the view of the database they started with.
  bool retained_view_ = false;
  // The last run found an empty log and, by its policy, committed nothing:
  // its transactions are still open with the view they started with.
  bool empty_run_view_ = false;
  // A periodic commit ended the transactions the log was loaded in: the run
  // now reads a newer view of both databases than the loaded log.
  bool view_renewed_ = false;
  bool connection_lost_ = false;
  std::vector<TNVDatabase*> lost_in_run_;
  bool journal_ready_ = false;
  bool batch_open_ = false;
  bool journaling_ = false;
  int batch_lines_ = 0;
  size_t line_journal_start_ = 0;
  std::vector<TJournalEntry> journal_;
  std::vector<TNvDBParams*> batch_sides_;
  std::vector<TNvQuery*> journaled_;           // the queries whose statements are kept
  std::vector<TNvQuery*> line_write_queries_;  // the log's, for the current line
  // The current line came to deleting its row on the destination.
  bool line_deleted_ = false;
  TReadAhead read_ahead_;
  // Tables whose rows cannot be read ahead in one statement (the engine
  // refuses arrays in a union), in this run.
  std::set<std::string> no_read_ahead_;
  // ColumnCharSet's answers in this run, by side, table and column.
  std::map<std::string, std::string> column_charsets_;
  std::unordered_map<int, TBlockWrite> block_writes_;
  // Lines per block text, by table and columns; lowered when a block of that
  // size is refused as a whole.
  std::map<std::string, int> block_lines_;
  // The rows of a line read ahead, while its write is built for a block.
  std::unique_ptr<TNvSourceRows> ahead_rows_;
  std::unique_ptr<TNvTwoSidedCommit> two_sided_;
  // What each statement's text was built for (table, conditions, columns).
  std::map<TNvQuery*, std::string> statement_texts_;
  // The check of loaded rows against both catalogues.
  std::unique_ptr<TNvLineAdmission> admission_;
};

// The checks of the names and texts a log line carries (IsPlainIdentifier,
// IsWrapperStatement, IsSingleExpression) are in Platform/SqlLex.h.
// The literal for a key value pasted into a statement; text values are
// always quoted.
std::string KeyLiteral(const Variant& value, TFieldType type);

}  // namespace replidex
