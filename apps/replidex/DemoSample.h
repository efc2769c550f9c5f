// The demo's sample: its two replication logins, the schema and rows both
// databases start with, the grants of each side's login, and the
// application's statements run as the databases' owner.
#pragma once

#include <string>
#include <vector>

#include "FbEnv.h"

namespace replidex::cli::demo {

// The two logins of the replication. Each database logs its changes for the
// other site's login; the replicator opens each database under that login,
// so what it writes there is not logged back.
inline constexpr const char* kBranch = "BRANCH";  // the local site: opens the remote database
inline constexpr const char* kOffice = "OFFICE";  // the remote site: opens the local database

// The sample schema, the same in both databases.
std::vector<std::string> SampleSchema();
// The sample rows, the same in both databases.
std::vector<std::string> SampleRows();
// What the replication login of a side needs in that database.
std::vector<std::string> Grants(const std::string& login, bool remote);

// Prints a line of the demo's narration, indented.
void Say(const std::string& text);

// Opens a session on `db` as the application (SYSDBA, the owner); `what`
// names the database in errors.
void OpenAsOwner(TDbSession& s, const std::string& what, const std::string& db);
// Runs statements as the application (SYSDBA, the owner) and commits; each
// one is shown when `show` is set.
void AppSql(TFirebirdEnvironment& fb, const std::string& db, const std::vector<std::string>& statements, bool show);

}  // namespace replidex::cli::demo
