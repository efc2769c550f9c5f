// The conflict manager: records rows changed in both databases and applies
// the winner chosen in CHOSEN_USER.
#pragma once

#include <string>

#include "NvReplicator/NvReplicator.h"

namespace replidex {

class TNvConflictMgr : public TNvCustomConflictMgr {
 public:
  explicit TNvConflictMgr(TComponent* owner) : TNvCustomConflictMgr(owner) {}
  ~TNvConflictMgr() override;

  void LogConflict() override;
  void CheckConflicts() override;
  void InitQueries() override;
  void DestroyQueries() override;

  // Sets the four macros of MarkLogQuery or DeleteLogRowsQuery; k1 to k3 only
  // say which key positions are in use.
  void BuildWhereClause(TNvQuery* query, const std::string& tableName, bool reference, const std::string& k1,
                        const std::string& k2, const std::string& k3);

  TNvQuery* InsertConflictQuery = nullptr;
  TNvQuery* ChosenConflictsQuery = nullptr;
  TNvQuery* MarkLogQuery = nullptr;
  TNvQuery* DeleteLogRowsQuery = nullptr;
  TNvQuery* DeleteConflictQuery = nullptr;

 protected:
  // The queries are handed out as plain pointers: one that other code
  // destroys is replaced at once.
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // Creates whichever query is missing, with its text.
  void MakeQueries();
  bool tearing_down_ = false;
};

}  // namespace replidex
