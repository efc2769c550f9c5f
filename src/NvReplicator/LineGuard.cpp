// The replicator's guard before a line's first statement: the line was
// admitted when the log was loaded (TNvLineAdmission); a line of a log that
// does not check its rows is checked here. Nothing of a refused line is
// executed.
#include <replidex/NvReplicator/NvReplicator.h>

#include <replidex/NvLog/NvLog.h>
#include <replidex/NvReplicator/LineAdmission.h>

namespace replidex {

void TNvReplicator::CheckAdmitted() {
  const bool procedure = !Trim(log_->FBN("PROCEDURE_STATEMENT")).empty();
  if (dynamic_cast<TNvLog*>(log_)) {
    const std::string refusal = log_->FBN("REFUSAL");
    if (!refusal.empty()) throw EReplError(refusal);
    return;
  }
  // Another log's line, as its fields read: an empty text stands for null.
  auto value = [&](const std::string& name) {
    TNvLogValue v;
    v.text = log_->FBN(name);
    v.null = v.text.empty();
    return v;
  };
  TNvLogRow row;
  row.table = value("TABLE_NAME");
  row.refField = value("REF_FIELD");
  row.refValue = value("REF_VALUE");
  row.statement = value("PROCEDURE_STATEMENT");
  row.priority = value("PRIORITY");
  for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
    const std::string d = std::to_string(n + 1);
    row.pkName[n] = value("PK" + d + "_NAME");
    row.pkValue[n] = value("OLD_PK" + d + "_VALUE");
    row.pkGen[n] = value("PK" + d + "_GEN");
    row.genName[n] = value("GEN" + d + "_NAME");
    row.genValue[n] = value("GEN" + d + "_VALUE");
  }
  const TNvAdmission a = admission_->Admit(row, log_->GetdpOrigine() == LocalDB());
  if (!a.Admitted()) throw EReplError(RefusalMessage(row.table.text, procedure, a.refusal));
}

}  // namespace replidex
