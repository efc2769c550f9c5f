// What a replication login calls on besides the replicated tables and the
// wrappers: the triggers of the replicated tables fire for every change it
// writes, and a replayed call runs the wrapped procedure. Both may call
// other procedures, raise exceptions, draw from generators, and read or
// write other tables, whose triggers fire in turn.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FbEnv.h"

namespace replidex::cli {

struct TReplayNeeds {
  std::set<std::string> procedures, exceptions, generators;
  // The privileges needed on each table: SELECT for a table read, and the
  // statements that write it.
  std::map<std::string, std::set<std::string>> tables;
};

// Everything reachable from the triggers of `capturedTables` and from the
// procedures that the wrappers of the database call, through the catalogue
// (dependencies, and the sources for what is written). The replication's own
// objects (RPL$...) are left out.
TReplayNeeds FindReplayNeeds(TDbSession& db, const std::vector<std::string>& capturedTables);

// A name as a statement writes it: plain names as they are, others quoted.
std::string SqlName(const std::string& name);

}  // namespace replidex::cli
