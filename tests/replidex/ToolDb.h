// Direct access to the tool's test databases, as the application (SYSDBA):
// statements run and committed, single values read, the connection closed
// before the tool opens the database again.
#pragma once

#include <string>
#include <vector>

#include "firebird/FbProvider.h"
#include "firebird/ScriptRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {

// Statements run as SYSDBA (the application), committed, connection closed
// before the tool opens the database again.
inline void Sql(const std::string& path, const std::vector<std::string>& statements) {
  EnsureFirebirdRoot();
  TFbScriptTarget target;
  target.DBName = path;
  target.SQLDialect = 3;
  TStringList script;
  for (const auto& s : statements) script.Add(s);
  ::replidex::RunScript(script, "\xA7", target);
}

inline std::string Scalar(const std::string& path, const std::string& sql, const std::string& user = "SYSDBA") {
  EnsureFirebirdRoot();
  TComponent owner(nullptr);
  TNvFbProvider provider(&owner);
  TNVDatabase* db = provider.NewDatabase(&owner);
  TNVTransaction* tr = provider.NewTransaction(&owner);
  tr->SetDatabase(db);
  db->SetTransaction(tr);
  db->SetDBName(path);
  db->SetUserName(user);
  db->SetConnected(true);
  tr->StartTransaction();
  TNvQuery* q = provider.NewQuery(&owner);
  q->SetDatabase(db);
  q->SetTransaction(tr);
  q->SetSQL(sql);
  q->Exec();
  std::string v = q->GetEof() ? "<none>" : q->GetFieldByIndex(0)->GetAsString();
  q->Close();
  tr->Commit();
  db->SetConnected(false);
  return v;
}

}  // namespace replidex::testing
