#include <replidex/NvReplicator/Savepoint.h>

#include <exception>

namespace replidex {

TNvSavepoint::TNvSavepoint(std::string name, const std::vector<TNvDBParams*>& sides, TUsable usable, TExec exec)
    : name_(std::move(name)), usable_(std::move(usable)), exec_(std::move(exec)) {
  open_ = true;
  for (TNvDBParams* side : sides)
    if (usable_(side)) {
      exec_(side, "SAVEPOINT " + name_);
      sides_.push_back(side);
    }
}

TNvSavepoint::TNvSavepoint(TNvSavepoint&& other) noexcept
    : name_(std::move(other.name_)),
      sides_(std::move(other.sides_)),
      usable_(std::move(other.usable_)),
      exec_(std::move(other.exec_)),
      open_(other.open_) {
  other.open_ = false;
}

TNvSavepoint::~TNvSavepoint() {
  if (!open_) return;
  try {
    RollBackAndClose();
  } catch (const std::exception&) {
    // The failure being raised is the one to report.
  }
}

void TNvSavepoint::Release() { Run("RELEASE SAVEPOINT " + name_ + " ONLY"); }

void TNvSavepoint::RollBackAndClose() { Run("ROLLBACK TO SAVEPOINT " + name_); }

void TNvSavepoint::Run(const std::string& statement) {
  if (!open_) return;
  // Settled whatever the statement does: a side it fails on is not tried again.
  open_ = false;
  for (TNvDBParams* side : sides_)
    if (usable_(side)) exec_(side, statement);
}

}  // namespace replidex
