// What the data commands (users, status, conflicts) share: the connection a
// command opens on a side, the check that a side has the replication schema,
// and the query that turns a refusal into one line naming the side.
#pragma once

#include <string>

#include "Cli.h"
#include "FbEnv.h"
#include "Settings.h"

namespace replidex::cli {

// The administrator connection of a side, or the login given with --login
// (its password read from standard input).
TConnectionTarget AdminConnection(const TSettings& settings, const TArgs& args, TSide side);

bool RelationExists(TDbSession& db, const std::string& name);
// A side without the replication schema. Exit status 3.
class ENoSchema : public ECliError {
 public:
  using ECliError::ECliError;
};
// Raises ENoSchema, naming the script that prepares it, when the side has no
// `table`.
void RequireSchema(TDbSession& db, const char* table, TSide side);
// Raises that ENoSchema.
[[noreturn]] void NoSchema(const TDbSession& db, const char* table, TSide side);
[[noreturn]] void NoSchema(const TConnectionTarget& target, const char* table, TSide side);

// The side given with --side, which the command needs.
TSide RequiredSide(const TArgs& args);

// Runs a query, turning a database error into one line that names the side.
void ExecOnSide(TNvQuery* q, const TDbSession& db);

// The condition on RPL$LOG rows (alias l) marked in conflict for which the
// database holds no conflict record: no run wrote the mark, and no choice
// would ever release them, so they would block their row both ways for good.
extern const char* const kUnrecordedMarks;

}  // namespace replidex::cli
