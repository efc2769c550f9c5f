// The replicator's guard before a line's first statement: the line was
// admitted when the log was loaded (TNvLineAdmission); a line of a log that
// does not check its rows is checked here. Nothing of a refused line is
// executed.
#include <replidex/NvReplicator/NvReplicator.h>

#include "NvReplicator/LineAdmission.h"

namespace replidex {

void TNvReplicator::CheckAdmitted() {
  const TNvLogLine& line = log_->Line();
  if (log_->ChecksLines()) {
    if (!line.refusal.empty()) throw EReplError(line.refusal);
    return;
  }
  // Another log's line, as its fields read: an empty text stands for null.
  auto value = [](const std::string& text) {
    TNvLogValue v;
    v.text = text;
    v.null = text.empty();
    return v;
  };
  TNvLogRow row;
  row.table = value(line.table);
  row.refField = value(line.refField);
  row.refValue = value(line.refValue);
  row.statement = value(line.statement);
  row.priority = value(line.priority);
  for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
    row.pkName[n] = value(line.pkName[n]);
    row.pkValue[n] = value(line.oldPkValue[n]);
    row.pkGen[n] = value(line.pkGen[n]);
    row.genName[n] = value(line.genName[n]);
    row.genValue[n] = value(line.genValue[n]);
  }
  const TNvAdmission a = admission_->Admit(row, log_->GetdpOrigine() == LocalDB());
  if (!a.Admitted()) throw EReplError(RefusalMessage(row.table.text, line.Procedure(), a.refusal));
}

}  // namespace replidex
