// Conflicts seen across the configurations of one store, as a head office
// with its branches has them: the lines of one configuration held back by a
// conflict that another configuration recorded in a database they share
// (the hub), and the open conflicts of every configuration in one table.
#pragma once

#include <string>
#include <vector>

#include "Cli.h"
#include "FbEnv.h"
#include "Settings.h"

namespace replidex::cli {

// A configuration of the store, as the conflict records name it.
struct TStoreConfig {
  std::string name;
  std::string localDb, remoteDb;
  std::string localUser, remoteUser;  // LocalUserName, RemoteUserName (upper case)
};
// Every configuration of the store of `settings`, in its order.
std::vector<TStoreConfig> StoreConfigs(const TSettings& settings);

// The log rows of one key that this configuration would carry, marked in
// conflict by a conflict another configuration recorded in that database:
// no choice of this configuration releases them, only one of the other.
struct TWaitingLine {
  TSide side = TSide::Local;  // the database the rows are in
  std::string table;
  std::vector<std::string> keys;
  std::string ref;
  int rows = 0;
  int code = 0;               // the other configuration's conflict
  std::string user1, user2;   // its logins (USER1 the remote one, USER2 the local one)
  std::string configuration;  // the configuration of the store with those logins; empty: none
  std::string command;        // what resolves it, for one side or the other
};

// Reads both sides (one that cannot be opened, or has no conflict records,
// holds none).
std::vector<TWaitingLine> WaitingOnOthers(const TSettings& settings, TFirebirdEnvironment& firebird);
// One line per waiting key, under a heading; nothing when there is none.
void PrintWaiting(const std::vector<TWaitingLine>& waiting, const std::string& indent);
std::string WaitingJson(const TWaitingLine& w);

// After a choice of conflict `code`: a warning for each open conflict of
// another configuration on the same row in this configuration's remote
// database (branches of one hub in conflict with it on one row: whichever
// version reaches the hub last wins there).
void WarnOfOtherConflictsOnTheRow(const TSettings& settings, TFirebirdEnvironment& firebird, int code);

// conflicts --all: the open conflicts of every configuration of the store,
// each record once, in one table (or one JSON document). A configuration
// that cannot be read is named with why, and the listing goes on. Returns
// the exit status.
int ListAllConflicts(const TSettings& store, TFirebirdEnvironment& firebird, bool json);

}  // namespace replidex::cli
