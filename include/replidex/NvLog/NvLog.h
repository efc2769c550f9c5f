// The log: the pending RPL$LOG rows of both databases, merged into one line
// per changed row, in replication order, and the recording of each line's
// outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <replidex/NvMemDS/NvMemDS.h>
#include <replidex/NvReplicator/NvReplicator.h>

namespace replidex {

class TNvLog : public TNvCustomLog {
 public:
  explicit TNvLog(TComponent* owner);
  ~TNvLog() override;

  TNvDBParams* GetdpDest() override;
  TNvDBParams* GetdpOrigine() override;
  TNvLogState GetReplState() override;
  bool GetLocalMode() override;
  bool GetEof() override;
  bool GetBof() override;
  int GetCurrentLine() override;
  int GetLineCount() override;
  void SetReplicator(TNvReplicator* replicator) override;
  void LoadLog() override;
  void InitQueries() override;
  void DestroyQueries() override;
  void BuildLogSQL() override;
  void Init() override;
  std::string FBN(const std::string& name) override;
  TField* FieldByName(const std::string& name) override;
  // The current line, read from Lines once for as long as neither the line
  // nor its place changes.
  const TNvLogLine& Line() override;
  void UpdateLine(const TNvLogLine& line) override;
  // Every loaded row is admitted through the replicator's Admission.
  bool ChecksLines() override { return true; }
  // DeleteLogQuery: the replicated lines' rows are otherwise deleted by set.
  bool LineWriteQueries(std::vector<TNvQuery*>& queries) override {
    queries.assign(1, DeleteLogQuery);
    return DeleteLogQuery != nullptr;
  }
  void Edit() override;
  void Post() override;
  void Next() override;
  void Prior() override;
  void First() override;
  void Last() override;

  // Marks the current line done and deletes its rows from RPL$LOG of its
  // origin / marks it failed. Called by the replicator before its public
  // events.
  void LineReplicated() override;
  void LineFailed(const Exception& e) override;
  void LineUndone() override;
  // Deletes the RPL$LOG rows of the lines replicated since the last call, by
  // their CODE ranges, in the origin's open transaction; rows recorded in a
  // transaction that has ended since are left for the next run. Raises when
  // fewer rows are found than were loaded.
  void DeleteReplicatedRows() override;
  bool DeletionsWaiting() override;
  bool AtWindowEnd() override;
  bool GetAllLoaded() override { return passes_done_; }
  int64_t GetPendingRows() override;

  // Rows of one side read at a time: the log holds the lines of one window
  // (those rows and every other row of their keys), and reads the next when
  // the run moves past the last (see docs/components.md, "The log").
  int WindowRows = 5000;

  // The refused lines of the run, by side, table and reason, and the rows
  // earlier runs refused (left out of the load).
  const std::vector<TNvRefusal>& GetRefusals() override { return refusals_; }
  // What the catalogues were when the log was last loaded (a hash of
  // TNvLineAdmission::Fingerprint): rows refused then need no second look
  // while they stay the same.
  std::string LoadedCatalogue() override;
  void UpdateState(TNvLogState state);
  // The current line's rows are deleted with the others of the run
  // (DeleteReplicatedRows); a line without loaded codes, or whose reference
  // value was rewritten, deletes its rows at once by their key (DeleteLogLine).
  void RecordLineRows();
  void DeleteLogLine();
  // The CODEs of the RPL$LOG rows the current line stands for, as loaded.
  std::vector<int32_t> LineCodes();
  // What the deletion of the current line's rows matches, besides its login,
  // table and old key values: the identity columns and the texts they are
  // compared with, in the order DeleteLogLine binds them.
  std::vector<std::pair<std::string, std::string>> DeleteIdentity();
  TNvMemoryData* Lines = nullptr;
  // Set by the first Init, which keeps in Prev… the handlers the
  // replicator's two events had then; the events stay the application's
  // (the replicator raises them after the log's LineReplicated and
  // LineFailed).
  bool Hooked = false;
  TNvNotifyEvent PrevOnRowReplicated;
  TNvErrorEvent PrevOnReplicationError;
  TNvQuery* DeleteLogQuery = nullptr;
  // Deletes the replicated lines' rows by CODE ranges.
  TNvQuery* RangeDeleteQuery = nullptr;
  // Read the windows of each side (their text: BuildLogSQL).
  TNvQuery* LocalLogQuery = nullptr;
  TNvQuery* RemoteLogQuery = nullptr;
  // Read the other rows of a window's keys, and what each side holds.
  TNvQuery* LocalKeyQuery = nullptr;
  TNvQuery* RemoteKeyQuery = nullptr;
  TNvQuery* LocalRefQuery = nullptr;
  TNvQuery* RemoteRefQuery = nullptr;
  TNvQuery* LocalInfoQuery = nullptr;
  TNvQuery* RemoteInfoQuery = nullptr;
  // Marks, counts and releases the rows refused by a run.
  TNvQuery* RefusedQuery = nullptr;

 protected:
  // Lines and the three queries are handed out as plain pointers: one that
  // other code destroys is replaced at once (Lines by an empty record set).
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void MakeLines();
  // The field of a column of Lines, by its place in the layout.
  TField* Column(int column);
  // Whether line_ holds the current line (read, and neither the line nor
  // the place changed since); LineKept says it does now.
  bool LineRead();
  void LineKept();
  std::vector<TField*> fields_;
  bool line_read_ = false;
  uint64_t read_changes_ = 0;
  int read_at_ = 0;
  void MakeDeleteQuery();
  void MakeLoadQueries();
  // Set by the destructor: parts it frees are not replaced.
  bool tearing_down_ = false;
  struct KeyHash {
    size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>()(s); }
  };

 public:
  // One RPL$LOG row as the load reads it, once, by position.
  struct TLogRow;

 private:
  void LoadRow(const TLogRow& row, const std::string& origin);
  // One side of the log as the windows read it.
  struct TLogSide {
    bool local = false;
    int64_t rows = 0;      // its rows for the run, when it loaded
    int64_t read = 0;      // of those, the rows the windows have read
    int64_t unranked = 0;  // those without a priority
    bool ranked = false;   // some have one; `first` is the lowest
    int32_t first = 0;
    int32_t last = 0;  // the highest CODE when it loaded: later rows wait for the next run
    // The CODEs of rows a window has read that are still in the log (lines
    // not replicated, or not deleted yet): later windows pass over them.
    std::unordered_set<int32_t> seen;
  };
  TLogSide sides_[2];  // remote, local: the order of the passes
  TNvDBParams* SideParams(int side);
  std::string SideLogin(int side);
  std::string SideOrigin(int side);
  TNvQuery* SideQuery(TNvQuery* local, TNvQuery* remote, int side);
  void BindSide(TNvQuery* query, int side);
  void ReadRows(TNvQuery* query, std::vector<TLogRow>& rows);
  void ReadStats(int side);
  // The windows, pass by pass: rows without a priority first, then each
  // priority in ascending order, the remote side before the local one.
  bool unranked_pass_ = false;
  int32_t pass_priority_ = 0;
  int pass_side_ = 0;
  int64_t from_ = 0;  // the lowest CODE the pass reads next
  bool passes_done_ = true;
  int64_t pending_rows_ = -1;
  int base_ = 0;  // lines of the windows before the one held
  void NextPass();
  // The rows of one pass in a window.
  struct TChunk {
    int side = 0;
    bool unranked = false;
    int32_t priority = 0;
    std::vector<TLogRow> rows;
  };
  // Reads the next window's rows, up to WindowRows of them from as many
  // passes as it takes; false when the passes are done.
  bool ScanWindow(std::vector<TChunk>& chunks);
  void LoadWindow(std::vector<TChunk>& chunks);
  // The rows of `side` of the keys of `window` (the CODE range and priority
  // of `own`, that side's one chunk of the window, are left out).
  void LookUpKeys(int side, const std::vector<const TLogRow*>& window, const TChunk* own, std::vector<TLogRow>& found);
  void ReadRows(TNvQuery* query, std::vector<TLogRow>& rows, size_t limit);
  void ClearWindow();
  // Leaves the lines held for those of the next window, when there is one.
  bool NextWindow();
  std::string ScanText(bool unranked);
  std::string LookupText(bool ref);
  void MakeQuery(TNvQuery*& slot);
  // Why a row cannot be held whole (a value too long or holding a NUL), or
  // empty; `reason` receives the same without the value.
  std::string RowRefusal(const TLogRow& row, std::string& reason);
  // The check of a row of `side` (TNvLineAdmission and RowRefusal), once per
  // row and window; `reason` is what the refusals are summed by.
  struct TRowCheck {
    std::string refusal, reason, key;
    bool Admitted() const { return refusal.empty(); }
  };
  const TRowCheck& CheckRow(const TLogRow& row, int side);
  // `reason`: what the refusals are summed by, when not the refusal itself.
  void AppendLine(const TLogRow& row, const std::string& origin, const std::string& refusal,
                  const std::string& reason = std::string());
  // Refuses the current line, appended before, after the fact.
  void RefuseLine(const std::string& refusal);
  void LoadCall(const TLogRow& row, const std::string& origin);
  // Sums the window's refused lines by side, table and reason, and marks
  // their rows so that later loads leave them out.
  void MarkRefused();
  // Runs `sql` (with :login, the side's login) on RefusedQuery.
  void RunOnSide(int side, const std::string& sql, const std::function<void(TNvQuery*)>& bind);
  void BeginRefusals();
  void CopyLoadedValues();
  bool HasKey(const TLogRow& row);
  // Sets the line at `pos` (0-based) to go first at its priority.
  void PutFirst(int pos);
  // The names (and expressions) of a row, joined: equal for rows that agree.
  std::string RowIdentity(const TLogRow& row, bool namesOnly);
  void MergeLine(const TLogRow& row);
  void FillLine(const TLogRow& row, const std::string& origin);
  // The codes of the line being loaded at `line` (its LINE_ID).
  void AddCode(int line, int32_t code);
  int CurrentLineId();
  std::string LineKind();
  void SetDeleteMacros(const std::string& kind);

  // The line each row merges into, by key, origin, names and expressions;
  // and the line of each side a row of the other side conflicts with, by key,
  // origin and names.
  std::unordered_map<std::string, int, KeyHash> merge_index_;
  std::unordered_map<std::string, int, KeyHash> conflict_index_;
  // The lines of rows keyed provisionally, by the same key as conflict_index_.
  std::unordered_map<std::string, int, KeyHash> provisional_index_;
  // Keys of the conflicts settled by a policy during the current load.
  std::unordered_set<std::string, KeyHash> settled_;
  // The kind of condition the delete statement holds (reference or key).
  std::string delete_pk_kinds_;
  // Identical rows of a call or of a refused row are one line, as the same
  // change logged twice: by origin and every loaded text.
  std::unordered_map<std::string, int, KeyHash> single_index_;
  // The checks of the window's rows, by side and CODE.
  std::unordered_map<int64_t, TRowCheck> checks_;
  // The logged calls of the run, by side, procedure and call number: the
  // window and LINE_ID of the line of the first row, and its statement.
  struct TCall {
    int window;
    int line;
    std::string statement;
    bool twice;  // logged with two statements
  };
  std::unordered_map<std::string, TCall, KeyHash> calls_;
  int window_ = 0;  // windows read in the run
  // By LINE_ID: whether the line came from the local database, and why it
  // was refused.
  std::vector<bool> side_of_line_;
  std::vector<std::string> refusal_reasons_;
  // The side LoadRow reads: 1 local, 0 remote, -1 told by the origin.
  int loading_side_ = -1;
  std::vector<TNvRefusal> refusals_;
  std::string catalogue_;
  // The CODE of each loaded line's first row, by LINE_ID, and those of the
  // rows merged into it after the first.
  std::vector<int32_t> first_code_;
  std::unordered_map<int, std::vector<int32_t>> more_codes_;
  // The rows of replicated lines still to delete, for each origin: CODE
  // ranges (first to last, inclusive), in the transaction they were recorded
  // in; and what the last recorded line added, taken back if it fails.
  struct TPendingRows {
    TNVTransaction* transaction = nullptr;
    uint64_t generation = 0;
    std::map<int32_t, int32_t> ranges;
    size_t rows = 0;
  };
  std::map<TNvDBParams*, TPendingRows> pending_;
  int last_line_ = -1;
  TNvDBParams* last_side_ = nullptr;
  std::vector<int32_t> last_codes_;
  void ForgetPending(TPendingRows& pending, const std::vector<int32_t>& codes);
};

}  // namespace replidex
