// The log: the pending RPL$LOG rows of both databases, merged into one line
// per changed row, in replication order, and the recording of each line's
// outcome.
#pragma once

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

  void DoLoadLog(TNvQuery* query, const std::string& origin);
  // The log's work for a line, then the handler that was assigned to the
  // replicator's event before the first run (Prev…).
  void RecordReplicated(TObject* Sender);
  void SignalError(TObject* Sender, const Exception& e, bool& CanContinue);
  void UpdateState(TNvLogState state);
  void DeleteLogLine();
  // What the deletion of the current line's rows matches, besides its login,
  // table and old key values: the identity columns and the texts they are
  // compared with, in the order DeleteLogLine binds them.
  std::vector<std::pair<std::string, std::string>> DeleteIdentity();
  // The kind of the current line as its deletion sees it ("K" and the key
  // positions in use, "R" reference, "P0"/"P1" procedure call).
  std::string DeleteKind() { return LineKind(); }
  // Rows of RPL$LOG the replicator deleted for the current line in a batch
  // (1 or more): the next DeleteLogLine takes the count instead of running
  // its statement, and resets it to -1.
  int DeletedAhead = -1;

  TNvMemoryData* Lines = nullptr;
  // Set by the first Init, which keeps the handlers the replicator's two
  // events had then in Prev…; the events themselves are left to the
  // application.
  bool Hooked = false;
  TNvNotifyEvent PrevOnRowReplicated;
  TNvErrorEvent PrevOnReplicationError;
  TNvQuery* DeleteLogQuery = nullptr;
  TNvQuery* LocalLogQuery = nullptr;
  TNvQuery* RemoteLogQuery = nullptr;

 protected:
  // Lines and the three queries are handed out as plain pointers: one that
  // other code destroys is replaced at once (Lines by an empty record set).
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void MakeLines();
  void MakeDeleteQuery();
  void MakeLoadQueries();
  // Set by the destructor: parts it frees are not replaced.
  bool tearing_down_ = false;
  struct KeyHash {
    size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>()(s); }
  };
  // The five key texts of a line joined with a separator no text contains.
  static std::string IndexKey(const std::string& table, const std::string& ref, const std::string& k1,
                              const std::string& k2, const std::string& k3);
  // Why a row cannot be held whole (a value too long or holding a NUL), or
  // empty.
  std::string RowRefusal(TNvQuery* query);
  void AppendLine(TNvQuery* query, const std::string& origin, const std::string& refusal);
  void CopyLoadedValues();
  bool HasKey();
  // The names (and expressions) of a row, joined: equal for rows that agree.
  std::string RowIdentity(TNvQuery* query, bool namesOnly);
  void MergeLine(TNvQuery* query);
  void FillLine(TNvQuery* query, const std::string& origin);
  std::string LineKind();
  void SetDeleteMacros(const std::string& kind);

  // The line each row merges into, by key, origin, names and expressions;
  // and the line of each side a row of the other side conflicts with, by key,
  // origin and names.
  std::unordered_map<std::string, int, KeyHash> merge_index_;
  std::unordered_map<std::string, int, KeyHash> conflict_index_;
  // Keys of the conflicts settled by a policy during the current load.
  std::unordered_set<std::string, KeyHash> settled_;
  // The kind of condition the delete statement holds (reference or key).
  std::string delete_pk_kinds_;
};

}  // namespace replidex
