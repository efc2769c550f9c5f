// The conflict manager: records rows changed in both databases and applies
// the winner chosen in CHOSEN_USER.
//
// The replicator that owns it drives it during a run, with both sides
// connected and their transactions active: CheckConflicts before the log
// loads, then DropIdentical, SettleConflict and LogConflict on each line in
// conflict while it loads. A database failure in any of them ends the run;
// a failing OnResolveConflict handler fails only its line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <replidex/NvReplicator/NvReplicator.h>

namespace replidex {

class TNvConflictMgr : public TNvCustomConflictMgr {
 public:
  explicit TNvConflictMgr(TComponent* owner) : TNvCustomConflictMgr(owner) {}
  ~TNvConflictMgr() override;

  void LogConflict() override;
  void CheckConflicts() override;
  void InitQueries() override;
  void DestroyQueries() override;
  TNvConflictWinner SettleConflict(TNvConflictPolicy policy, std::string& note) override;
  bool DropIdentical() override;

  // Sets the four macros of MarkLogQuery or DeleteLogRowsQuery; k1 to k3 only
  // say which key positions are in use.
  void BuildWhereClause(TNvQuery* query, const std::string& tableName, bool reference, const std::string& k1,
                        const std::string& k2, const std::string& k3);

  TNvQuery* InsertConflictQuery = nullptr;
  TNvQuery* ChosenConflictsQuery = nullptr;
  TNvQuery* MarkLogQuery = nullptr;
  TNvQuery* DeleteLogRowsQuery = nullptr;
  TNvQuery* DeleteConflictQuery = nullptr;
  // A conflict settled by a policy: recorded with its winner and mark.
  TNvQuery* SettledConflictQuery = nullptr;
  // The latest OPERATION_DATE of a row's log rows, and the column's type.
  TNvQuery* LastChangeQuery = nullptr;
  TNvQuery* DateTypeQuery = nullptr;
  // Reads the current line's row (or reference set) on one side.
  TNvQuery* RowsQuery = nullptr;
  // Reads the remote database's record of a conflict.
  TNvQuery* RemoteRecordQuery = nullptr;

 protected:
  // The queries are handed out as plain pointers: one that other code
  // destroys is replaced at once.
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // The current line's row or reference set on one side, each row as its
  // column values by column name, sorted; false when the names in the line
  // cannot be pasted into a statement.
  bool ReadRows(TNvDBParams* side, std::vector<std::map<std::string, Variant>>& rows);
  // Records the winner with a mark and drops the loser's log rows.
  void Settle(TNvConflictWinner winner, char mark);
  // Both versions of the current line's row, read by DropIdentical.
  TNvConflictVersions versions_;
  bool versions_read_ = false;
  // Which side changed the current line's row last; cwNone with `why` when
  // the log's times cannot tell.
  TNvConflictWinner NewerSide(std::string& why);
  // Binds a query with the four key macros to a side, with the current
  // line's table and key.
  void BindLineKey(TNvQuery* query, TNvDBParams* side);
  // Creates whichever query is missing, with its text.
  void MakeQueries();
  bool tearing_down_ = false;
};

}  // namespace replidex
