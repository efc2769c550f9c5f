// Two embedded Firebird databases prepared for replication with the
// generated schema, triggers and wrappers, and a replicator bound to both
// (connections for the application's changes and checks: Conn in
// FbTestSupport.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <replidex/NvConf/NvConfSql.h>
#include <replidex/NvReplicator/NvReplicator.h>
#include <replidex/firebird/FbProvider.h>
#include "support/FbTestSupport.h"

namespace replidex::testing {

inline constexpr const char* kLocalRepl = "LREPL";   // the replicator's login on the remote database
inline constexpr const char* kRemoteRepl = "RREPL";  // the replicator's login on the local database
inline constexpr const char* kApp = "APP";           // the application's login on both

// A replicated table as the change-capture triggers know it.
struct TableSpec {
  std::string name;
  std::string ddl;  // CREATE TABLE text
  std::string pk1, pk1Gen;
  std::string pk2, pk3;
  std::string refField;
  int priority = 1;
  std::string gen1Name, gen1Value;
};

// Prepares one database: schema, replication users, tables, triggers, grants.
// With `restrictedGrants` the schema grants nothing to PUBLIC and the log is
// granted to the replication user alone (the tables stay granted to PUBLIC).
// With `builtInStrings` the schema uses the engine's own string functions
// instead of the UDFs (a UTF8 database cannot declare their CSTRING(32767)).
void PrepareDatabase(const std::string& dbName, const std::string& replUser, const std::vector<TableSpec>& tables,
                     const std::string& admin = "SYSDBA", bool restrictedGrants = false, bool builtInStrings = false);
// Adds the wrapper of a procedure that takes (ID INTEGER, NOTE VARCHAR(40)),
// callable by PUBLIC; with `restrictedGrants` the wrapped procedure is not.
void AddWrapper(const std::string& dbName, const std::string& procedure, const std::string& body, int priority,
                const std::string& admin = "SYSDBA", bool restrictedGrants = false);

// Makes `dbName` (a file that does not exist yet) a database prepared as
// PrepareDatabase(dbName, replUser, tables, "SYSDBA", restrictedGrants) leaves
// it, by copying a template: the template is prepared once per build of the
// test program, beside it, under a lock that parallel test processes share.
void CopyPreparedDatabase(const std::string& dbName, const std::string& replUser, const std::vector<TableSpec>& tables,
                          int dialect = 1, bool restrictedGrants = false);

// Two fresh prepared databases (copies of templates).
class TwoDatabases {
 public:
  explicit TwoDatabases(const std::vector<TableSpec>& tables) : TwoDatabases(tables, tables) {}
  TwoDatabases(const std::vector<TableSpec>& localTables, const std::vector<TableSpec>& remoteTables, int dialect = 1,
               bool restrictedGrants = false);
  std::string local, remote;

 private:
  TempDir dir_;
};

// A replicator bound to the two databases, owned by the caller's scope.
struct ReplicatorRig {
  ReplicatorRig(const std::string& local, const std::string& remote, const std::string& localPassword = "",
                const std::string& remotePassword = "");
  ~ReplicatorRig();
  TComponent owner{nullptr};
  TNvFbProvider* provider;
  TNvReplicator* repl;
};

// Records the replicator's events in order.
struct EventLog {
  explicit EventLog(TNvReplicator& r);
  std::vector<std::string> events;
  std::vector<std::string> errors;   // messages of OnReplicationError and OnException
  std::vector<std::string> refused;  // messages of the lines refused (OnLineRefused)
  int Count(const std::string& name) const;
};

// Count of RPL$LOG rows addressed to the replicator's logins.
int PendingFor(const std::string& dbName, const std::string& user = "SYSDBA", const std::string& password = "");

// The tables used by most tests.
TableSpec CustomerTable();   // CUSTOMER(ID, NAME, NOTE), key ID, GEN_ID key expression
TableSpec OrderLineTable();  // ORDERLINE(ID, CUST_ID, QTY), reference CUST_ID

}  // namespace replidex::testing
