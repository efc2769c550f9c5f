// The conflicts of the local database with both versions of their rows.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Cli.h"
#include "FbEnv.h"
#include "Settings.h"

namespace replidex::cli {

// A row as column name and value (a null value is a marker no text holds).
using TRow = std::vector<std::pair<std::string, std::string>>;
using TRows = std::vector<TRow>;

struct TConflict {
  int code = 0;
  std::string table;
  std::vector<std::string> keys;  // key values
  std::string ref;                // reference value, for a reference table
  std::string chosen;             // "", "local", "remote" or "neither"
  std::string chosenLogin;
  std::string user1, user2;  // the logins of the configuration that recorded it
  std::string policy;        // what settled it: "local", "remote", "newer", "application"; empty: open
  // Both versions, read for open conflicts: the row (or the reference set)
  // each database holds now; none where it was deleted.
  bool readable = false;
  std::string why;  // why the versions could not be read
  TRows local, remote;
  // The columns whose values differ, when both sides hold the row.
  std::vector<std::string> Differing() const;
};

// The records of RPL$CONFLICTS of the local database (only `onlyCode` when
// it is above 0), with the versions of the open ones.
std::vector<TConflict> ReadConflicts(const TSettings& settings, TFirebirdEnvironment& firebird, int onlyCode = 0);
// The versions of an open conflict, indented under its line: the columns
// that differ (every column with `allColumns`), or the row a side deleted.
void PrintVersions(const TConflict& c, bool allColumns, const std::string& indent);
std::string ConflictJson(const TConflict& c);
// Chooses the winner of every open conflict (of one table when given);
// returns how many.
int ChooseAll(const TSettings& settings, TFirebirdEnvironment& firebird, TSide winner, const std::string& table);

}  // namespace replidex::cli
