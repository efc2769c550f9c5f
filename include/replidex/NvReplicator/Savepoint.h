// A savepoint of one name on both sides' open transactions, so that a piece
// of a run's work (a line, the conflict records of a line) is kept or undone
// on both sides together. (The savepoint of a batch of lines is kept by the
// batch itself, LineBatches.cpp: undoing one line there replays the others.)
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <replidex/NVDBParams/NVDBParams.h>

namespace replidex {

class TNvSavepoint {
 public:
  // Whether a side's transaction can take a statement now.
  using TUsable = std::function<bool(TNvDBParams* side)>;
  // Runs one savepoint statement on a side's transaction.
  using TExec = std::function<void(TNvDBParams* side, const std::string& statement)>;

  // Takes SAVEPOINT `name` on each of `sides` that is usable; raises what the
  // statement raises.
  TNvSavepoint(std::string name, const std::vector<TNvDBParams*>& sides, TUsable usable, TExec exec);
  // Still open (neither released nor rolled back, as when a failure unwinds
  // through it): rolls back to it on the sides it was taken on that are
  // still usable. An error of that rollback is dropped: the failure being
  // raised is the one to report. A caller that must act on a failed undo
  // calls RollBackAndClose itself.
  ~TNvSavepoint();
  TNvSavepoint(TNvSavepoint&& other) noexcept;
  TNvSavepoint(const TNvSavepoint&) = delete;
  TNvSavepoint& operator=(const TNvSavepoint&) = delete;
  TNvSavepoint& operator=(TNvSavepoint&&) = delete;

  // The work succeeded: RELEASE SAVEPOINT ... ONLY, keeping the work in the
  // transactions. Raises what the statement raises.
  void Release();
  // The work failed: ROLLBACK TO SAVEPOINT, undoing it, and the savepoint is
  // closed (nothing is left to release or undo). Raises what the statement
  // raises (a side it could not be undone on).
  void RollBackAndClose();
  // The transactions ended under it (a commit or a rollback): nothing is
  // left to release or undo.
  void Forget() { open_ = false; }
  bool Open() const { return open_; }

 private:
  void Run(const std::string& statement);

  std::string name_;
  std::vector<TNvDBParams*> sides_;  // the sides it was taken on
  TUsable usable_;
  TExec exec_;
  bool open_ = false;
};

}  // namespace replidex
