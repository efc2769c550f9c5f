// The demo's side-by-side check: every row of the replicated tables of both
// databases, compared as text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "FbEnv.h"

namespace replidex::cli::demo {

using TRows = std::map<std::string, std::string>;  // key text -> row text

// Every row of a table, keyed by its key columns, as text; `columns` (when
// given) receives the names of the compared columns.
TRows ReadTable(TDbSession& s, const std::string& table, const std::vector<std::string>& key,
                std::vector<std::string>* columns);

// Compares every replicated table; prints the rows (or the differences) and
// returns the number of differing rows.
int CompareDatabases(TFirebirdEnvironment& fb, const std::string& local, const std::string& remote);

}  // namespace replidex::cli::demo
