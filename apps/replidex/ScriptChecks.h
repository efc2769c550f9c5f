// What `script` finds in an existing schema before the first run, and what
// it says to do about it: application triggers of the replicated tables
// that fire again for the changes replication writes, key triggers that take
// their keys from each database's own generator, and procedures whose
// replayed calls would change nothing or repeat what the capture triggers
// carry already.
#pragma once

#include <string>
#include <vector>

#include "Prepare.h"

namespace replidex::cli {

// One warning per such trigger of `tables` (their key ranges are read from
// the tables list of `prep`).
std::vector<std::string> TriggerWarnings(TPreparer& prep, const std::vector<std::string>& tables);

// Warnings for wrapping `procedure`; ECliError when a wrapper cannot replay
// it (a selectable procedure that writes: a replayed EXECUTE PROCEDURE stops
// at its first row). `scripted` are the tables this run scripts.
std::vector<std::string> ProcedureWarnings(TPreparer& prep, const std::string& procedure,
                                           const std::vector<std::string>& scripted);

}  // namespace replidex::cli
