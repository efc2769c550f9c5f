#include <replidex/firebird/ScriptRunner.h>

#include <memory>

#include <replidex/firebird/FbProvider.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {
std::string FirstLine(const std::string& text) {
  const size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}
}  // namespace

void RunScript(const TStringList& script, const std::string& terminator, TNVDatabase* database,
               TNVTransaction* transaction) {
  auto* fb = dynamic_cast<TNvFbDatabase*>(database);
  if (!fb) throw Exception("Cannot run a script without a connection of the Firebird provider!");
  if (!transaction) throw Exception("Cannot run a script without a transaction!");
  if (!fb->GetConnected()) throw Exception("Cannot run a script on a closed connection!");
  if (!transaction->GetActive()) transaction->StartTransaction();
  // Counts only the entries that are executed. With the entries A, terminator, B, a failure in B
  // is reported as statement 2.
  int position = 0;
  for (const std::string& entry : script) {
    if (entry == terminator || Trim(entry).empty()) continue;
    ++position;
    try {
      fb->ExecuteImmediate(transaction, entry);
    } catch (const Exception& e) {
      try {
        if (transaction->GetActive()) transaction->Rollback();
      } catch (const Exception&) {
        // The statement's own error is the one to report.
      }
      throw Exception("Script statement " + std::to_string(position) + " (" + FirstLine(entry) +
                      ") failed: " + e.Message());
    }
  }
  // This also commits work the caller did earlier in a transaction that was already active.
  transaction->Commit();
}

void RunScript(const TStringList& script, const std::string& terminator, const TFbScriptTarget& target) {
  TNvFbProvider provider(nullptr);
  std::unique_ptr<TNVDatabase> db(provider.NewDatabase(nullptr));
  // Declared after the connection, so it is destroyed before it, also when the script throws.
  std::unique_ptr<TNVTransaction> tr(provider.NewTransaction(nullptr));
  tr->SetDatabase(db.get());
  db->SetTransaction(tr.get());
  db->SetUserName(target.UserName);
  db->SetPassword(target.Password);
  db->SetRoleName(target.RoleName);
  db->SetCharSet(target.CharSet);
  db->SetDBName(target.DBName);
  db->SetSQLDialect(target.SQLDialect);
  db->SetConnected(true);
  RunScript(script, terminator, db.get(), tr.get());
  db->SetConnected(false);
}

}  // namespace replidex
