// Preparing one database with TNvConfig.
#include "Prepare.h"

#include <filesystem>

#include "NvConf/NvConfSql.h"
#include "Platform/Files.h"
#include "Platform/Variant.h"
#include "firebird/FbProvider.h"
#include "firebird/ScriptRunner.h"

namespace replidex::cli {

TPreparer::TPreparer(const TSettings& settings, const TConnectionTarget& target)
    : target_(target), owner_(std::make_unique<TComponent>(nullptr)) {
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
  set("LocalCharSet", target.charSet.empty() ? "NONE" : target.charSet);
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
  int end = config_->Script().Count();
  if (end == part_start_) return;
  std::string what = label_;
  if (what.empty()) {
    // A schema object: named by the first line of its first statement.
    std::string first = config_->Script()[part_start_];
    size_t nl = first.find_first_of("\r\n");
    what = "schema: " + Trim(first.substr(0, nl));
  }
  parts_.push_back({what, part_start_, end});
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
    throw ECliError("there is no table " + name + " in the catalogue of the " + target_.what + " " + target_.dbName);
}

void TPreparer::RequireProcedure(const std::string& name) {
  if (!InCatalogue("select 1 from rdb$procedures where rdb$procedure_name = :name", name) ||
      !config_->CheckProc(name))
    throw ECliError("there is no procedure " + name + " with parameters in the catalogue of the " + target_.what +
                    " " + target_.dbName);
}

std::vector<std::string> TPreparer::AllTables() {
  // Views get no triggers: the catalogue says which relations are views.
  TNvQuery* q = provider_->NewQuery(owner_.get());
  q->SetDatabase(config_->Database());
  q->SetTransaction(config_->Transaction());
  q->SetSQL(
      "select rdb$relation_name from rdb$relations where (rdb$system_flag = 0 or rdb$system_flag is null) "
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

int TPreparer::StatementCount() const {
  int n = 0;
  for (const auto& p : parts_) n += (p.end - p.first) / 2;
  return n;
}

std::string TPreparer::Text() const {
  std::string out;
  const TStringList& script = config_->Script();
  for (int i = 0; i < script.Count(); ++i) {
    const std::string& entry = script[i];
    if (entry == config_->Terminator) out += entry + "\r\n";
    else out += entry;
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
  const TStringList& script = config_->Script();
  for (size_t i = 0; i < parts_.size(); ++i) {
    const TScriptPart& part = parts_[i];
    TStringList entries;
    for (int e = part.first; e < part.end; ++e) entries.Add(script[e]);
    try {
      RunScript(entries, config_->Terminator, target);
    } catch (const std::exception& e) {
      throw ECliError("applying '" + part.what + "' failed (" + std::to_string(i) + " of " +
                      std::to_string(parts_.size()) + " parts were committed before it, this part was rolled back): " +
                      OneLine(e.what()));
    }
  }
}

}  // namespace replidex::cli
