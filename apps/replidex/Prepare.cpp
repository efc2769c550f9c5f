// Preparing one database with TNvConfig.
#include "Prepare.h"

#include <filesystem>

#include <replidex/NvConf/NvConfSql.h>
#include "Platform/Files.h"
#include <replidex/Platform/Variant.h>
#include <replidex/firebird/FbProvider.h>
#include <replidex/firebird/ScriptRunner.h>

namespace replidex::cli {

TPreparer::TPreparer(const TSettings& settings, const TConnectionTarget& target)
    : target_(target), owner_(std::make_unique<TComponent>(nullptr)) {
  // The statements are written and run in the connection's character set:
  // the target's, or its database's default.
  target_.charSet = ResolveCharSet(target);
  // The private configuration: the target as "local" database with its login
  // as administrator, and the real configuration's list files.
  const std::string ini = dir_.Path() + "/prepare.ini";
  const std::string tablesPath = CompleteListPath(settings.Text("TablesPath"), settings.Storage()->Path());
  const std::string procsPath = CompleteListPath(settings.Text("ProceduresPath"), settings.Storage()->Path());
  for (const std::string& list : {tablesPath, procsPath}) {
    std::string folder = ParentDir(list);
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
      throw ECliError("the folder of the list " + list + " does not exist");
  }
  storage_ = new TNvConfigStorage(owner_.get());
  storage_->SetUseRegistry(false);
  storage_->SetPath(ini);
  storage_->Loaded();
  tables_ = new TNvTables(owner_.get());
  tables_->Loaded();
  tables_->SetConfigStorage(storage_);
  procedures_ = new TNvProcedures(owner_.get());
  procedures_->Loaded();
  procedures_->SetConfigStorage(storage_);
  storage_->Open();
  storage_->Append();
  auto set = [&](const char* f, const std::string& v) { storage_->FieldByName(f)->SetAsString(v); };
  set("ConfigName", "prepare");
  set("TablesPath", tablesPath);
  set("ProceduresPath", procsPath);
  set("LocalDBName", target.dbName);
  set("LocalSYSDBAName", target.user);
  set("LocalSYSDBAPassword", target.password);
  set("LocalCharSet", target_.charSet);
  storage_->FieldByName("LocalSQLDialect")->SetAsInteger(target.dialect);
  try {
    storage_->Post();
    // Reopened, the configuration is loaded as stored and the lists follow it.
    storage_->Close();
    storage_->Open();
  } catch (const std::exception& e) {
    throw ECliError("cannot prepare the table and procedure lists: " + OneLine(e.what()));
  }
  provider_ = new TNvFbProvider(owner_.get());
  config_ = new TNvConfig(owner_.get());
  config_->SetDBProvider(provider_);
  config_->SetConfigStorage(storage_);
  config_->LoadConfig();
  // A stock server forbids UDFs: where the engine has its own string
  // functions, the quoting procedure uses them and declares no external one.
  config_->QuoteFunctions = TNvQuoteFunctions::ServerBuiltIn;
  config_->SetTables(tables_);
  config_->SetProcedures(procedures_);
  // Nothing of the replication is granted to PUBLIC: the replication logins
  // get the log through 'replidex users add'.
  config_->RestrictedGrants = true;
  config_->OnCreateMetadata = [](TObject*, bool& ok) { ok = true; };
  config_->OnScriptReady = [this](TObject*) { PartReady(); };
}

TPreparer::~TPreparer() {
  try {
    if (config_ && config_->Database() && config_->Database()->GetConnected()) config_->Disconnect();
  } catch (...) {
    // Leaving after a failure: the connection goes with the component.
  }
  owner_.reset();
}

void TPreparer::PartReady() {
  const TStringList& script = config_->Script();
  int end = script.Count();
  if (end == part_start_) return;
  std::string what = label_;
  if (what.empty()) {
    // A schema object: named by the first line of its first statement.
    std::string first = script[part_start_];
    size_t nl = first.find_first_of("\r\n");
    what = "schema: " + Trim(first.substr(0, nl));
  }
  TScriptPart part{what, StatementCount(), 0};
  for (int e = part_start_; e < end; ++e)
    if (script[e] != config_->Terminator) statements_.push_back(script[e]);
  part.end = StatementCount();
  parts_.push_back(part);
  part_start_ = end;
}

void TPreparer::ForgetSchemaRows() {
  // The lists are shared by both databases and keep the rows of every
  // relation and procedure they were ever filled with. The schema check finds
  // the replication's own tables and procedures in them, so rows filled from
  // one database would make the other one's schema look complete. They are
  // dropped here; the fill puts them back from this database's catalogue.
  auto forget = [](TNvCustomStorage* list, const char* field, const std::string& name) {
    if (!list) return;
    if (!list->Active()) list->Open();  // before the connection: not filled yet
    for (list->First(); !list->Eof();) {
      if (SameText(Trim(list->FieldByName(field)->AsString()), name)) list->Delete();
      else list->Next();
    }
  };
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i) {
    const std::string name = confsql::SchemaObjectName(static_cast<confsql::TNvSchemaObject>(i));
    forget(tables_, "TABLE_NAME", name);
    forget(procedures_, "PROCEDURE_NAME", name);
  }
}

void TPreparer::Connect() {
  Label("");
  try {
    ForgetSchemaRows();
  } catch (const std::exception& e) {
    throw ECliError("cannot update the table and procedure lists: " + OneLine(e.what()));
  }
  try {
    config_->Connect();
  } catch (const EAbort&) {
    throw ECliError("the replication schema was not created");
  } catch (const std::exception& e) {
    throw ECliError(ConnectFailure(target_, e));
  }
}

bool TPreparer::InCatalogue(const std::string& sql, const std::string& name) {
  // The lists are shared by both sides and keep rows of dropped objects: the
  // catalogue of the connected database decides.
  TNvQuery* q = provider_->NewQuery(owner_.get());
  q->SetDatabase(config_->Database());
  q->SetTransaction(config_->Transaction());
  q->SetSQL(sql);
  q->GetParam("name")->SetAsString(UpperCase(Trim(name)));
  q->Exec();
  bool found = !q->GetEof();
  q->Close();
  delete q;
  return found;
}

void TPreparer::RequireTable(const std::string& name) {
  if (!InCatalogue("select 1 from rdb$relations where rdb$relation_name = :name and rdb$view_blr is null", name) ||
      !config_->CheckTable(name))
    throw ECliError("there is no table " + name + " in the catalogue of the " + target_.what + " " + target_.dbName +
                    "; check the name, or create the table there first: a replicated table exists in both databases, "
                    "with a primary key");
}

void TPreparer::RequireProcedure(const std::string& name) {
  if (!InCatalogue("select 1 from rdb$procedures where rdb$procedure_name = :name", name))
    throw ECliError("there is no procedure " + name + " in the catalogue of the " + target_.what + " " +
                    target_.dbName);
  if (config_->CheckProc(name)) return;
  // The list holds the procedures with parameters; one without any is
  // wrapped all the same (its wrapper takes none), so it gets its row.
  TNvProcedures* list = procedures_;
  list->Append();
  list->FieldByName("CREATED")->SetAsString("Y");
  list->FieldByName("PROCEDURE_NAME")->SetAsString(UpperCase(Trim(name)));
  list->FieldByName("BASE_NAME")->SetAsString(confsql::BaseNameFor(UpperCase(Trim(name))));
  list->Post();
  if (!config_->CheckProc(name)) throw ECliError("cannot add the procedure " + name + " to the procedure list");
}

std::vector<std::vector<std::string>> TPreparer::CatalogueRows(const std::string& sql,
                                                               const std::vector<std::string>& params) {
  TNvQuery* q = provider_->NewQuery(owner_.get());
  q->SetDatabase(config_->Database());
  q->SetTransaction(config_->Transaction());
  q->SetSQL(sql);
  std::vector<std::vector<std::string>> rows;
  try {
    for (size_t i = 0; i < params.size(); ++i) q->GetParam("P" + std::to_string(i + 1))->SetAsString(params[i]);
    q->Exec();
    for (; !q->GetEof(); q->Next()) {
      std::vector<std::string> row;
      for (int c = 0; c < q->GetFieldCount(); ++c) {
        std::string v = q->GetFieldByIndex(c)->GetIsNull() ? std::string() : q->GetFieldByIndex(c)->GetAsString();
        while (!v.empty() && v.back() == ' ') v.pop_back();
        row.push_back(std::move(v));
      }
      rows.push_back(std::move(row));
    }
  } catch (...) {
    delete q;
    throw;
  }
  q->Close();
  delete q;
  return rows;
}

std::vector<std::string> TPreparer::AllTables() {
  // Views get no triggers: the catalogue says which relations are views.
  TNvQuery* q = provider_->NewQuery(owner_.get());
  q->SetDatabase(config_->Database());
  q->SetTransaction(config_->Transaction());
  q->SetSQL("select rdb$relation_name from rdb$relations where (rdb$system_flag = 0 or rdb$system_flag is null) "
            "and rdb$view_blr is null and rdb$relation_name not starting with 'RPL$' order by 1");
  q->Exec();
  std::vector<std::string> names;
  for (; !q->GetEof(); q->Next()) names.push_back(Trim(q->GetFieldByIndex(0)->GetAsString()));
  q->Close();
  delete q;
  return names;
}

void TPreparer::Triggers(const std::string& table, bool remove) {
  RequireTable(table);
  Label((remove ? "removal of the triggers of " : "triggers of ") + table);
  if (remove) config_->RemoveTriggers(table);
  else config_->GenerateTriggers(table);
  Label("");
}

void TPreparer::Procedure(const std::string& procedure, bool remove) {
  RequireProcedure(procedure);
  Label((remove ? "removal of the wrapper of " : "wrapper of ") + procedure);
  try {
    if (remove) config_->RemoveProcedure(procedure);
    else config_->GenerateProcedure(procedure);
  } catch (const ECliError&) {
    throw;
  } catch (const std::exception& e) {
    throw ECliError("cannot write the wrapper of " + procedure + ": " + OneLine(e.what()));
  }
  Label("");
}

namespace {

std::string FirstLine(const std::string& statement) {
  return Trim(statement.substr(0, statement.find_first_of("\r\n")));
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  for (char c : line + " ") {
    if (c == ' ' || c == '\t' || c == '(') {
      if (!word.empty()) out.push_back(UpperCase(word));
      word.clear();
      if (c == '(') break;
    } else {
      word += c;
    }
  }
  return out;
}

// Text compared without regard to line ends and runs of blanks. The
// catalogue keeps a body in its own character set and gives back what the
// connection's set cannot show (the quoting marker under NONE) as '?': such
// characters are left out on both sides.
std::string Squeezed(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '?' || static_cast<unsigned char>(c) >= 0x80) continue;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out += c;
    }
  }
  return out;
}

// The body of a CREATE TRIGGER or CREATE PROCEDURE statement as the catalogue
// keeps it: what follows the AS that ends the head (a line of its own, or the
// end of the head's last line), with the AS for a trigger.
std::string BodyFrom(const std::string& statement, bool withAs) {
  size_t at = 0;
  while (at < statement.size()) {
    size_t end = statement.find_first_of("\r\n", at);
    if (end == std::string::npos) end = statement.size();
    const std::string line = UpperCase(Trim(statement.substr(at, end - at)));
    const bool endsHead = line == "AS" || (line.size() > 2 && line.compare(line.size() - 2, 2, "AS") == 0 &&
                                           (line[line.size() - 3] == ')' || line[line.size() - 3] == ' '));
    if (endsHead) return (withAs ? "AS" : "") + statement.substr(end);
    at = statement.find('\n', end);
    if (at == std::string::npos) break;
    ++at;
  }
  return "";
}

// The privilege letters of the catalogue for a GRANT's privilege word.
std::string PrivilegeLetters(const std::string& word) {
  if (word == "ALL") return "SIUDR";
  if (word == "SELECT") return "S";
  if (word == "INSERT") return "I";
  if (word == "UPDATE") return "U";
  if (word == "DELETE") return "D";
  if (word == "REFERENCES") return "R";
  if (word == "EXECUTE") return "X";
  if (word == "USAGE") return "G";
  return "";
}

std::string ReplaceHead(const std::string& statement, const std::string& from, const std::string& to) {
  if (statement.size() < from.size() || UpperCase(statement.substr(0, from.size())) != from) return statement;
  return to + statement.substr(from.size());
}

}  // namespace

void TPreparer::QuoteBuiltIn() {
  if (!config_->ServerHasBuiltinStringFunctions())
    throw ECliError("the server of the " + target_.what + " " + target_.dbName +
                    " has no CHAR_LENGTH and SUBSTRING (they came with Firebird 2.1): RPL$QUOTE_STR keeps its form");
  if (!InCatalogue("select 1 from rdb$procedures where rdb$procedure_name = :name", "RPL$QUOTE_STR")) return;
  confsql::TNvSchemaOptions options;
  options.dialect = target_.dialect > 0 ? target_.dialect : 1;
  options.stringFunctions = confsql::TNvStringFunctions::BuiltIn;
  options.databaseCharset = config_->DatabaseCharSet();
  const TNvStatements st = confsql::SchemaObjectStatements(confsql::TNvSchemaObject::ProcQuoteStr, options);
  std::string text;
  for (const std::string& line : st.front()) text += line + "\r\n";
  TScriptPart part{"RPL$QUOTE_STR with the engine's own string functions", StatementCount(), 0};
  statements_.push_back(ReplaceHead(text, "CREATE PROCEDURE ", "CREATE OR ALTER PROCEDURE "));
  part.end = StatementCount();
  parts_.push_back(part);
}

std::vector<std::string> TPreparer::WithoutPrimaryKey(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names)
    if (!InCatalogue("select 1 from rdb$relation_constraints where rdb$relation_name = :name and "
                     "rdb$constraint_type = 'PRIMARY KEY'",
                     name))
      out.push_back(UpperCase(Trim(name)));
  return out;
}

std::string TPreparer::Source(const std::string& sql, const std::string& name) {
  TNvQuery* q = provider_->NewQuery(owner_.get());
  q->SetDatabase(config_->Database());
  q->SetTransaction(config_->Transaction());
  q->SetSQL(sql);
  q->GetParam("name")->SetAsString(name);
  q->Exec();
  std::string text = q->GetEof() ? std::string("\x01") : q->GetFieldByIndex(0)->GetAsString();
  q->Close();
  delete q;
  return text;
}

bool TPreparer::Present(const std::string& statement, std::string& replacement) {
  std::vector<std::string> w = Words(FirstLine(statement));
  // CREATE OR ALTER reads as CREATE: the same object, the same check.
  if (w.size() >= 3 && w[0] == "CREATE" && w[1] == "OR" && w[2] == "ALTER") w.erase(w.begin() + 1, w.begin() + 3);
  auto has = [&](const char* sql, const std::string& name) { return InCatalogue(sql, name); };
  auto column = [&](const std::string& table) {
    TNvQuery* q = provider_->NewQuery(owner_.get());
    q->SetDatabase(config_->Database());
    q->SetTransaction(config_->Transaction());
    q->SetSQL("select 1 from rdb$relation_fields where rdb$relation_name = :t and rdb$field_name = 'RPL$LOCAL'");
    q->GetParam("t")->SetAsString(table);
    q->Exec();
    bool found = !q->GetEof();
    q->Close();
    delete q;
    return found;
  };
  const char* kTrigger = "select 1 from rdb$triggers where rdb$trigger_name = :name";
  const char* kGenerator = "select 1 from rdb$generators where rdb$generator_name = :name";
  const char* kProcedure = "select 1 from rdb$procedures where rdb$procedure_name = :name";
  if (w.size() >= 5 && w[0] == "ALTER" && w[1] == "TABLE" && w[4] == "RPL$LOCAL") {
    if (w[3] == "ADD") return column(w[2]);
    if (w[3] == "DROP") return !column(w[2]);
  }
  if (w.size() >= 3 && w[0] == "DROP") {
    if (w[1] == "TRIGGER") return !has(kTrigger, w[2]);
    if (w[1] == "GENERATOR") return !has(kGenerator, w[2]);
    if (w[1] == "PROCEDURE") return !has(kProcedure, w[2]);
  }
  if (w.size() >= 3 && w[0] == "CREATE" && w[1] == "GENERATOR") return has(kGenerator, w[2]);
  if (w.size() >= 3 && w[0] == "CREATE" && (w[1] == "TRIGGER" || w[1] == "PROCEDURE")) {
    const bool trigger = w[1] == "TRIGGER";
    const std::string stored = Source(
        trigger ? "select rdb$trigger_source from rdb$triggers where rdb$trigger_name = :name"
                : "select rdb$procedure_source from rdb$procedures where rdb$procedure_name = :name",
        w[2]);
    if (stored == "\x01") return false;
    // A trigger of that name on another table is not this table's: CREATE
    // fails on it and says so, where CREATE OR ALTER would move it here.
    if (trigger && w.size() >= 5 && w[3] == "FOR" &&
        UpperCase(Trim(Source("select rdb$relation_name from rdb$triggers where rdb$trigger_name = :name", w[2]))) !=
            w[4])
      return false;
    if (Squeezed(stored) == Squeezed(BodyFrom(statement, trigger))) return true;
    // Written before with another text (an older priority, a changed key):
    // this configuration's text replaces it.
    replacement = trigger ? ReplaceHead(statement, "CREATE TRIGGER ", "CREATE OR ALTER TRIGGER ")
                          : ReplaceHead(statement, "CREATE PROCEDURE ", "CREATE OR ALTER PROCEDURE ");
    return false;
  }
  // GRANT what ON [kind] object TO [kind] grantee
  if (w.size() >= 5 && w[0] == "GRANT" && w[2] == "ON") {
    const std::string letters = PrivilegeLetters(w[1]);
    size_t i = 3;
    if (w[i] == "PROCEDURE" || w[i] == "FUNCTION" || w[i] == "GENERATOR" || w[i] == "TABLE") ++i;
    if (letters.empty() || i + 2 >= w.size() || w[i + 1] != "TO") return false;
    const std::string object = w[i];
    size_t g = i + 2;
    if (g < w.size() && (w[g] == "TRIGGER" || w[g] == "PROCEDURE" || w[g] == "USER")) ++g;
    if (g >= w.size()) return false;
    std::string in;
    for (char c : letters) in += std::string(in.empty() ? "'" : ", '") + c + "'";
    TNvQuery* q = provider_->NewQuery(owner_.get());
    q->SetDatabase(config_->Database());
    q->SetTransaction(config_->Transaction());
    q->SetSQL("select count(distinct rdb$privilege) from rdb$user_privileges where rdb$user = :who and "
              "rdb$relation_name = :what and rdb$field_name is null and rdb$privilege in (" +
              in + ")");
    q->GetParam("who")->SetAsString(w[g]);
    q->GetParam("what")->SetAsString(object);
    q->Exec();
    const bool granted = !q->GetEof() && q->GetFieldByIndex(0)->GetAsInteger() == static_cast<int>(letters.size());
    q->Close();
    delete q;
    return granted;
  }
  return false;
}

void TPreparer::Settle() {
  std::vector<std::string> kept;
  std::vector<TScriptPart> parts;
  for (TScriptPart part : parts_) {
    const int first = static_cast<int>(kept.size());
    for (int i = part.first; i < part.end; ++i) {
      std::string replacement;
      if (Present(statements_[i], replacement)) {
        ++part.present;
      } else if (!replacement.empty()) {
        ++part.replaced;
        kept.push_back(replacement);
      } else {
        kept.push_back(statements_[i]);
      }
    }
    part.first = first;
    part.end = static_cast<int>(kept.size());
    if (part.end == part.first) prepared_.push_back(part);
    else parts.push_back(part);
  }
  statements_ = std::move(kept);
  parts_ = std::move(parts);
}

std::vector<std::string> TPreparer::AddedLocalColumn() const {
  std::vector<std::string> out;
  for (const auto& statement : statements_) {
    const std::vector<std::string> w = Words(FirstLine(statement));
    if (w.size() >= 5 && w[0] == "ALTER" && w[1] == "TABLE" && w[3] == "ADD" && w[4] == "RPL$LOCAL")
      out.push_back(w[2]);
  }
  return out;
}

std::string TPreparer::Text() const {
  std::string out;
  for (const auto& statement : statements_) out += statement + config_->Terminator + "\r\n";
  return out;
}

std::string TPreparer::IsqlText() const {
  // A PSQL body holds ';': it is sent between SET TERM lines, with a
  // terminator that no statement holds.
  std::string term;
  for (const char* candidate : {"^", "!!", "#~#", "@@@"}) {
    bool used = false;
    for (const auto& s : statements_) used = used || s.find(candidate) != std::string::npos;
    if (!used) {
      term = candidate;
      break;
    }
  }
  if (term.empty()) throw ECliError("the script holds every terminator isql could use; write it without --isql");
  auto comment = [](const std::string& text) { return "-- " + Printable(text) + "\r\n"; };
  std::string out = comment("Prepares " + target_.dbName + " for replication (replidex script --isql).");
  out += comment("Run it as it is: isql-fb -ch " + (target_.charSet.empty() ? "NONE" : target_.charSet) + " -user " +
                 target_.user + " -i FILE DATABASE");
  out += comment("Each part is committed on its own; the run stops at the first error.");
  if (target_.dialect > 0) out += "SET SQL DIALECT " + std::to_string(target_.dialect) + ";\r\n";
  out += "SET BAIL ON;\r\nSET AUTODDL OFF;\r\n";
  for (const auto& part : parts_) {
    out += "\r\n" + comment(part.what);
    bool inTerm = false;
    for (int i = part.first; i < part.end; ++i) {
      std::string s = statements_[i];
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      const bool psql = s.find(';') != std::string::npos;
      if (psql != inTerm) {
        out += psql ? "SET TERM " + term + " ;\r\n" : "SET TERM ; " + term + "\r\n";
        inTerm = psql;
      }
      out += s + (psql ? term : ";") + "\r\n";
    }
    if (inTerm) out += "SET TERM ; " + term + "\r\n";
    out += "COMMIT;\r\n";
  }
  return out;
}

void TPreparer::Disconnect() {
  if (config_->Database() && config_->Database()->GetConnected()) config_->Disconnect();
}

void TPreparer::Apply() {
  Disconnect();
  TFbScriptTarget target;
  target.DBName = target_.dbName;
  target.UserName = target_.user;
  target.Password = target_.password;
  target.CharSet = target_.charSet.empty() ? "NONE" : target_.charSet;
  target.SQLDialect = target_.dialect;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const TScriptPart& part = parts_[i];
    TStringList entries;
    for (int e = part.first; e < part.end; ++e) {
      entries.Add(statements_[e]);
      entries.Add(config_->Terminator);
    }
    try {
      RunScript(entries, config_->Terminator, target);
    } catch (const std::exception& e) {
      throw ECliError("applying '" + part.what + "' failed (" + std::to_string(i) + " of " +
                      std::to_string(parts_.size()) +
                      " parts were committed before it, this part was rolled back): " + OneLine(e.what()));
    }
  }
}

}  // namespace replidex::cli
