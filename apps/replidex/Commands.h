// The subcommands of the replidex tool.
#pragma once

#include <string>
#include <vector>

#include "Cli.h"
#include "FbEnv.h"

namespace replidex::cli {

// What every subcommand gets: its words after the subcommand name and the
// engine environment (prepared on first use).
struct TCommandContext {
  std::string command;             // "config init", "sync", ...
  std::vector<std::string> words;  // the words after the subcommand name
  TFirebirdEnvironment* firebird;
};

// The options every subcommand that reads a configuration accepts.
extern const std::vector<TOptionDef> kConfigOptions;
// kConfigOptions followed by the given ones.
std::vector<TOptionDef> WithConfigOptions(std::vector<TOptionDef> more);

int RunDemo(TCommandContext& ctx);
int RunConfig(TCommandContext& ctx);
int RunUsers(TCommandContext& ctx);
int RunStatus(TCommandContext& ctx);
int RunConflicts(TCommandContext& ctx);
int RunScript(TCommandContext& ctx);
int RunSync(TCommandContext& ctx);
int RunCompare(TCommandContext& ctx);
int RunLoad(TCommandContext& ctx);
int RunLog(TCommandContext& ctx);
int RunServe(TCommandContext& ctx);
int RunKeys(TCommandContext& ctx);

class TSettings;
enum class TSide;

// Pending log rows of both sides and the open conflicts.
void PrintStatus(const TSettings& settings, TFirebirdEnvironment& firebird, const std::string& indent = "");

struct TConflictInfo {
  int code = 0;
  std::string table;
  std::vector<std::string> keys;
};
// Prints the open conflicts of the local database and returns them.
// Under each open conflict, the columns whose values differ (every column
// with `allColumns`), local against remote.
std::vector<TConflictInfo> ListConflicts(const TSettings& settings, TFirebirdEnvironment& firebird,
                                         const std::string& indent = "", bool allColumns = false);
// Prints the log rows of both sides marked in conflict without a conflict
// record, and clears those marks.
void ListUnrecordedMarks(const TSettings& settings, TFirebirdEnvironment& firebird, const std::string& indent = "");
void ReleaseUnrecordedMarks(const TSettings& settings, TFirebirdEnvironment& firebird);
// Writes the winner of a conflict into CHOSEN_USER.
void ChooseConflict(const TSettings& settings, TFirebirdEnvironment& firebird, int code, TSide winner);

// The help text.
const char* UsageText();

}  // namespace replidex::cli
