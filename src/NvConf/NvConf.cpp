#include <replidex/NvConf/NvConf.h>


namespace replidex {

namespace {

const char* const kBaseNameMissing = "Vous devez saisir le nom de la nouvelle proc\xE9"
                                     "dure que vous voulez g\xE9n\xE9rer!\r\n"
                                     "Cette proc\xE9"
                                     "dure permettra de r\xE9pliquer la proc\xE9"
                                     "dure que vous avez s\xE9lectionn\xE9"
                                     "e.";
const char* const kPriorityMissing = "Vous devez saisir la priorit\xE9 de votre proc\xE9"
                                     "dure. Cette priorit\xE9 sert \xE0 d\xE9terminer l'ordre de r\xE9plication des\r\n"
                                     "tables et des proc\xE9"
                                     "dures.";

const char* const kTablesSQL =
    "select r.rdb$relation_name from rdb$relations r  where (r.rdb$system_flag = 0 or r.rdb$system_flag is null) "
    "order by 1";
const char* const kColumnsSQL =
    "select rf.rdb$field_name as field_name from rdb$relation_fields rf  where rdb$relation_name = :table_name "
    "order by rf.rdb$field_name";
const char* const kKeysSQL =
    "select i.rdb$field_name as pk_name from rdb$relation_constraints rel join rdb$index_segments i on "
    "rel.rdb$index_name = i.rdb$index_name where rel.rdb$constraint_type = 'PRIMARY KEY' and rel.rdb$relation_name "
    "= :table_name order by i.rdb$field_position";
// With the parameter's declared type: sub-type, scale, precision, character
// length and set, so that a wrapper declares it as the procedure does.
const char* const kProcParamsSQL =
    "select pp.rdb$parameter_name as param_name, f.rdb$field_type as field_type, f.rdb$field_length as "
    "field_length, f.rdb$field_sub_type as field_sub_type, f.rdb$field_scale as field_scale, f.rdb$field_precision "
    "as field_precision, f.rdb$character_length as field_char_length, cs.rdb$character_set_name as charset_name "
    "from rdb$procedure_parameters pp join rdb$fields f on f.rdb$field_name = pp.rdb$field_source "
    "left join rdb$character_sets cs on cs.rdb$character_set_id = f.rdb$character_set_id "
    "where (pp.rdb$system_flag = 0 or pp.rdb$system_flag is null) and pp.rdb$procedure_name = :procedure_name and "
    "pp.rdb$parameter_type = :param_type order by pp.rdb$parameter_number ";
const char* const kProceduresSQL =
    "select distinct p.rdb$procedure_name as procedure_name from rdb$procedures p join rdb$procedure_parameters pp "
    "on pp.rdb$procedure_name = p.rdb$procedure_name where p.rdb$system_flag = 0 order by p.rdb$procedure_name ";
const char* const kGeneratorsSQL =
    "select g.rdb$generator_name from rdb$generators g where ((g.rdb$system_flag is null) or (g.rdb$system_flag = "
    "0)) order by g.rdb$generator_name ";
const char* const kEngineSQL =
    "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') as engine_version, rdb$character_set_name as "
    "default_charset from rdb$database";

std::string Text(TDataSet& ds, const std::string& field) { return ds.FieldByName(field)->AsString(); }

// The field's integer, or nothing when it is null.
std::optional<int> OptInt(TDataSet& ds, const std::string& field) {
  TField* f = ds.FieldByName(field);
  if (f->IsNull()) return std::nullopt;
  return f->AsInteger();
}

// Letter case is ignored, so a row kept as "orders" is found for the catalogue's "ORDERS". A hit
// also moves the dataset to that row, and callers depend on this.
bool LocateName(TDataSet& ds, const std::string& field, const std::string& name) {
  return ds.Locate(field, Variant(name), {loCaseInsensitive});
}

}  // namespace

// ----- TNvConnectParams ------------------------------------------------------

void TNvConnectParams::SetUserName(const std::string& v) {
  if (!storage_) user_name_ = v;
}
void TNvConnectParams::SetRoleName(const std::string& v) {
  if (!storage_) role_name_ = v;
}
void TNvConnectParams::SetPassword(const std::string& v) {
  if (!storage_) password_ = v;
}
void TNvConnectParams::SetCharSet(const std::string& v) {
  if (!storage_) char_set_ = v;
}
void TNvConnectParams::SetDBName(const std::string& v) {
  if (!storage_) db_name_ = v;
}
void TNvConnectParams::SetSQLDialect(int32_t v) {
  if (!storage_) sql_dialect_ = v;
}

void TNvConnectParams::LoadDBParams(TNVDatabase* database) const {
  database->SetUserName(user_name_);
  database->SetRoleName(role_name_);
  database->SetCharSet(char_set_);
  database->SetPassword(password_);
  database->SetDBName(db_name_);
  database->SetSQLDialect(sql_dialect_);
}

void TNvConnectParams::Clear() {
  user_name_.clear();
  sql_dialect_ = 1;
  role_name_.clear();
  password_.clear();
  db_name_.clear();
  char_set_ = "NONE";
}

void TNvConnectParams::DefineProperties(TFiler& filer) {
  TPersistent::DefineProperties(filer);
  filer.StringProperty(
      "UserName", [this] { return user_name_; }, [this](const std::string& v) { SetUserName(v); });
  filer.StringProperty(
      "RoleName", [this] { return role_name_; }, [this](const std::string& v) { SetRoleName(v); });
  filer.SecretProperty(
      "Password", [this] { return password_; }, [this](const std::string& v) { SetPassword(v); });
  filer.StringProperty(
      "CharSet", [this] { return char_set_; }, [this](const std::string& v) { SetCharSet(v); });
  filer.StringProperty(
      "DBName", [this] { return db_name_; }, [this](const std::string& v) { SetDBName(v); });
  filer.IntegerProperty(
      "SQLDialect", [this] { return int64_t{sql_dialect_}; },
      [this](int64_t v) { SetSQLDialect(static_cast<int32_t>(v)); });
}

// ----- TNvProcParams ---------------------------------------------------------

TNvProcParams::TNvProcParams(TComponent* owner) : TNvMemoryData(owner) { DefineFields(); }

void TNvProcParams::DefineFields() {
  constexpr int kNameSize = 50;
  constexpr int kValueSize = 500;
  AddField("PARAM_NAME", ftString, kNameSize);
  AddField("PARAM_VALUE", ftString, kValueSize);
  AddField("FIELD_TYPE", ftInteger, 0);
  AddField("FIELD_LENGTH", ftInteger, 0);
  // The rest of the declared type (filled by GetProcParams).
  AddField("FIELD_SUB_TYPE", ftInteger, 0);
  AddField("FIELD_SCALE", ftInteger, 0);
  AddField("FIELD_PRECISION", ftInteger, 0);
  AddField("CHAR_LENGTH", ftInteger, 0);
  AddField("CHARSET_NAME", ftString, kNameSize);
}

void TNvProcParams::Loaded() {
  // The columns are defined before the inherited call, so that they exist when the base class
  // finishes loading.
  DefineFields();
  TNvMemoryData::Loaded();
}

// ----- TNvConfig: frame ------------------------------------------------------

TNvConfig::TNvConfig(TComponent* owner)
    : TNvComponent(owner), connect_params_(std::make_unique<TNvConnectParams>(this)) {}

TNvConfig::~TNvConfig() {
  tearing_down_ = true;
  DetachTables();
  DetachProcedures();
  // The owned queries, database, transaction and parameter sets go while the
  // members that point at them still exist.
  DestroyQueries();
  DestroyComponents();
  wrapper_inputs_ = wrapper_outputs_ = nullptr;
}

void TNvConfig::RequireProvider(const char* operation) const {
  if (!database_ || !transaction_) throw Exception(std::string("Cannot ") + operation + " without a DBProvider!");
}

void TNvConfig::RequireTables(const char* operation) const {
  if (!tables_) throw Exception(std::string("Cannot ") + operation + " without a Tables list!");
}

void TNvConfig::RequireProcedures(const char* operation) const {
  if (!procedures_) throw Exception(std::string("Cannot ") + operation + " without a Procedures list!");
}

void TNvConfig::QueryReady() {
  std::string text;
  // Every line gets its own line end and the terminator becomes a separate script entry: the lines
  // "a" and "b" add "a\r\nb\r\n" and then Terminator. The event comes before the buffer is
  // cleared, so that its handler can still read the lines.
  for (const std::string& line : buffer_) text += line + "\r\n";
  script_.Add(text);
  script_.Add(Terminator);
  if (OnQueryReady) OnQueryReady(this, buffer_);
  buffer_.Clear();
}

void TNvConfig::ScriptReady() {
  if (OnScriptReady) OnScriptReady(this);
}

bool TNvConfig::CanCreateMetadata() {
  // The default answer is no. Without a handler, or with one that leaves the flag alone,
  // CheckMetaData aborts at the first missing object.
  bool canContinue = false;
  if (OnCreateMetadata) OnCreateMetadata(this, canContinue);
  return canContinue;
}

void TNvConfig::Emit(const TNvStatement& statement) {
  // A handler that raised in QueryReady leaves its lines behind in buffer_; clearing here keeps
  // them out of this statement.
  buffer_.Clear();
  for (const std::string& line : statement) buffer_.Add(line);
  QueryReady();
}

void TNvConfig::EmitAll(const TNvStatements& statements) {
  for (const TNvStatement& s : statements) Emit(s);
}

// ----- Connection ------------------------------------------------------------

void TNvConfig::CheckConnected() {
  if (!GetConfigStorage()) throw Exception("Configuration not set!");
  RequireProvider("connect");
  if (!database_->GetConnected()) {
    ForgetServer();
    connect_params_->LoadDBParams(database_);
    database_->SetConnected(true);
    transaction_->SetActive(true);
  }
}

void TNvConfig::Connect() {
  RequireTables("connect");
  RequireProcedures("connect");
  RequireProvider("connect");
  ForgetServer();
  connect_params_->LoadDBParams(database_);
  database_->SetConnected(true);
  transaction_->SetActive(true);
  if (Terminator == confsql::kSection || Terminator == confsql::SectionSign("UTF8"))
    Terminator = confsql::SectionSign(database_->GetCharSet());
  if (tables_) {
    if (tables_->Active()) FillTables();
    else tables_->Open();
  }
  if (procedures_) {
    if (procedures_->Active()) FillProcedures();
    else procedures_->Open();
  }
  CheckMetaData();
}

void TNvConfig::Disconnect() {
  RequireProvider("disconnect");
  ForgetServer();
  // The transaction is ended while its connection is still open.
  transaction_->SetActive(false);
  database_->SetConnected(false);
}

// ----- Lists -----------------------------------------------------------------

void TNvConfig::SetTables(TNvTables* list) {
  if (list == tables_) return;
  DetachTables();
  tables_ = list;
  if (tables_) {
    tables_->FreeNotification(this);
    tables_prev_after_open_ = tables_->AfterOpen;
    tables_->AfterOpen = [this](TDataSet* ds) { TablesAfterOpen(ds); };
    FillTables();
  }
}

void TNvConfig::SetProcedures(TNvProcedures* list) {
  if (list == procedures_) return;
  DetachProcedures();
  procedures_ = list;
  if (procedures_) {
    procedures_->FreeNotification(this);
    procs_prev_after_open_ = procedures_->AfterOpen;
    procedures_->AfterOpen = [this](TDataSet* ds) { ProcAfterOpen(ds); };
    FillProcedures();
  }
}

void TNvConfig::DetachTables() {
  if (!tables_) return;
  tables_->AfterOpen = tables_prev_after_open_;
  tables_prev_after_open_ = nullptr;
  tables_->RemoveFreeNotification(this);
  tables_ = nullptr;
}

void TNvConfig::DetachProcedures() {
  if (!procedures_) return;
  procedures_->AfterOpen = procs_prev_after_open_;
  procs_prev_after_open_ = nullptr;
  procedures_->RemoveFreeNotification(this);
  procedures_ = nullptr;
}

void TNvConfig::Notification(TComponent* component, TOperation operation) {
  TNvComponent::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  // The storage is going: the connection parameters no longer follow it.
  if (connect_params_ && component == connect_params_->AttachedStorage()) connect_params_->SetAttachedStorage(nullptr);
  if (component == tables_) {
    tables_ = nullptr;
    tables_prev_after_open_ = nullptr;
  }
  if (component == procedures_) {
    procedures_ = nullptr;
    procs_prev_after_open_ = nullptr;
  }
  if (component == wrapper_inputs_) wrapper_inputs_ = nullptr;  // made again when needed
  if (component == wrapper_outputs_) wrapper_outputs_ = nullptr;
  // Database(), Transaction() and GeneratorListQuery() are handed out as
  // plain pointers: one that other code destroys is replaced at once. A new
  // database or transaction means a new, unconnected set of all of them.
  if (tearing_down_ || IsDestroying() || !component) return;
  try {
    if (component == database_ || component == transaction_) {
      if (component == database_) database_ = nullptr;
      if (component == transaction_) transaction_ = nullptr;
      DestroyQueries();
      if (GetDBProvider()) InitQueries();
      return;
    }
    for (TNvQuery** q :
         {&tables_query_, &columns_query_, &keys_query_, &proc_params_query_, &procedures_query_, &generators_query_,
          &function_lookup_query_, &generator_lookup_query_, &procedure_lookup_query_, &engine_query_}) {
      if (component != *q) continue;
      *q = nullptr;
      if (database_ && transaction_) MakeQueries();
      return;
    }
  } catch (const std::exception&) {
    // Left missing: the operations that need it refuse to run.
  }
}

void TNvConfig::TablesAfterOpen(TDataSet* dataset) {
  FillTables();
  if (tables_prev_after_open_) tables_prev_after_open_(dataset);
}

void TNvConfig::ProcAfterOpen(TDataSet* dataset) {
  FillProcedures();
  if (procs_prev_after_open_) procs_prev_after_open_(dataset);
}

void TNvConfig::FillTables() {
  if (!tables_ || !database_ || !database_->GetConnected() || !tables_->Active()) return;
  TNvTables& list = *tables_;
  list.DisableEvents();
  try {
    tables_query_->Close();
    tables_query_->Exec();
    static const char* const kKeyNameColumns[confsql::kKeyColumns] = {"PK1_NAME", "PK2_NAME", "PK3_NAME"};
    while (!tables_query_->GetEof()) {
      const std::string name = Trim(tables_query_->GetField("RDB$RELATION_NAME")->GetAsString());
      // The catalogue's spelling: a row kept under another letter case still
      // finds its key columns. Beyond the third they are ignored.
      std::string keys[confsql::kKeyColumns];
      keys_query_->Close();
      keys_query_->GetParam("table_name")->SetAsString(name);
      keys_query_->Exec();
      for (int i = 0; i < confsql::kKeyColumns && !keys_query_->GetEof(); ++i) {
        keys[i] = Trim(keys_query_->GetField("PK_NAME")->GetAsString());
        keys_query_->Next();
      }
      // Every post rewrites the list file, so a row is posted once when it
      // is new and only when its key columns changed otherwise; a key-name
      // column for which the table has no key column keeps its value.
      if (!LocateName(list, "TABLE_NAME", name)) {
        list.Append();
        list.FieldByName("CREATED")->SetAsString("N");
        list.FieldByName("TABLE_NAME")->SetAsString(name);
        list.FieldByName("BASE_NAME")->SetAsString(confsql::BaseNameFor(name));
        for (int i = 0; i < confsql::kKeyColumns; ++i)
          if (!keys[i].empty()) list.FieldByName(kKeyNameColumns[i])->SetAsString(keys[i]);
        list.Post();
      } else {
        bool changed = false;
        for (int i = 0; i < confsql::kKeyColumns; ++i)
          changed = changed || (!keys[i].empty() && list.FieldByName(kKeyNameColumns[i])->AsString() != keys[i]);
        if (changed) {
          list.Edit();
          for (int i = 0; i < confsql::kKeyColumns; ++i)
            if (!keys[i].empty()) list.FieldByName(kKeyNameColumns[i])->SetAsString(keys[i]);
          list.Post();
        }
      }
      tables_query_->Next();
    }
    keys_query_->Close();
    tables_query_->Close();
  } catch (...) {
    list.EnableEvents();
    throw;
  }
  list.Sort();
  list.EnableEvents();
}

void TNvConfig::FillProcedures() {
  if (!procedures_ || !database_ || !database_->GetConnected() || !procedures_->Active()) return;
  TNvProcedures& list = *procedures_;
  list.DisableEvents();
  try {
    procedures_query_->Close();
    procedures_query_->Exec();
    while (!procedures_query_->GetEof()) {
      const std::string name = Trim(procedures_query_->GetField("PROCEDURE_NAME")->GetAsString());
      if (!LocateName(list, "PROCEDURE_NAME", name)) {
        list.Append();
        list.FieldByName("CREATED")->SetAsString("Y");
        list.FieldByName("PROCEDURE_NAME")->SetAsString(name);
        list.FieldByName("BASE_NAME")->SetAsString(confsql::BaseNameFor(name));
        list.Post();
      }
      procedures_query_->Next();
    }
    procedures_query_->Close();
  } catch (...) {
    list.EnableEvents();
    throw;
  }
  list.Sort();
  list.EnableEvents();
}

bool TNvConfig::CheckTable(const std::string& name) {
  // A missing or closed list counts as not found. On success the list stands on the row of that
  // name, which is what the overloads taking a name rely on.
  return tables_ && tables_->Active() && LocateName(*tables_, "TABLE_NAME", name);
}

bool TNvConfig::CheckProc(const std::string& name) {
  return procedures_ && procedures_->Active() && LocateName(*procedures_, "PROCEDURE_NAME", name);
}

// ----- Stored settings and queries -------------------------------------------

void TNvConfig::SetConfigStorage(TNvConfigStorage* storage) {
  TNvComponent::SetConfigStorage(storage);
  connect_params_->SetAttachedStorage(storage);
}

void TNvConfig::LoadConfig() {
  TNvComponent::LoadConfig();
  if (database_) database_->SetConnected(false);
  ForgetServer();
  TNvConfigStorage* storage = GetConfigStorage();
  if (!storage) return;
  TNvConnectParams& p = *connect_params_;
  p.user_name_ = storage->FieldByName("LocalSYSDBAName")->AsString();
  p.password_ = storage->FieldByName("LocalSYSDBAPassword")->AsString();
  p.char_set_ = storage->FieldByName("LocalCharSet")->AsString();
  p.role_name_.clear();
  p.db_name_ = storage->FieldByName("LocalDBName")->AsString();
  p.sql_dialect_ = storage->FieldByName("LocalSQLDialect")->AsInteger();
}

void TNvConfig::SaveConfig() { TNvComponent::SaveConfig(); }

void TNvConfig::Loaded() { TNvComponent::Loaded(); }

void TNvConfig::DefineProperties(TFiler& filer) {
  TNvComponent::DefineProperties(filer);
  filer.ComponentProperty(
      "Tables", [this]() -> TComponent* { return tables_; },
      [this](TComponent* c) { SetTables(dynamic_cast<TNvTables*>(c)); });
  filer.ComponentProperty(
      "Procedures", [this]() -> TComponent* { return procedures_; },
      [this](TComponent* c) { SetProcedures(dynamic_cast<TNvProcedures*>(c)); });
  filer.Property("Terminator", Terminator);
  filer.Property("RestrictedGrants", RestrictedGrants);
  filer.ObjectProperty("ConnectParams", connect_params_.get());
}

namespace {

// Ties a query member to its fixed text. A null sql marks the two lookup queries, whose text
// LookupFound sets at each call.
struct ConfigQueryDef {
  TNvQuery* TNvConfig::*slot;
  const char* sql;
};

}  // namespace

void TNvConfig::InitQueries() {
  // A provider must be set before this is called; Notification checks for one first. The set is
  // made completely or not at all: a failure at any step destroys what exists and raises.
  TNvProvider* provider = GetDBProvider();
  database_ = provider->NewDatabase(this);
  transaction_ = provider->NewTransaction(this);
  if (!database_ || !transaction_) {
    DestroyQueries();
    throw Exception("The DBProvider gives no database or transaction!");
  }
  FreeNotification(database_);
  FreeNotification(transaction_);
  transaction_->SetDatabase(database_);
  database_->SetTransaction(transaction_);
  try {
    // Comes after the pair is complete, because every query is bound to both objects.
    MakeQueries();
  } catch (...) {
    DestroyQueries();
    throw;
  }
  ForgetServer();
}

void TNvConfig::MakeQueries() {
  const ConfigQueryDef queries[] = {
      {&TNvConfig::tables_query_, kTablesSQL},
      {&TNvConfig::columns_query_, kColumnsSQL},
      {&TNvConfig::keys_query_, kKeysSQL},
      {&TNvConfig::proc_params_query_, kProcParamsSQL},
      {&TNvConfig::procedures_query_, kProceduresSQL},
      {&TNvConfig::generators_query_, kGeneratorsSQL},
      {&TNvConfig::function_lookup_query_, nullptr},
      {&TNvConfig::generator_lookup_query_, nullptr},
      {&TNvConfig::procedure_lookup_query_, nullptr},
      {&TNvConfig::engine_query_, kEngineSQL},
  };
  TNvProvider* provider = GetDBProvider();
  for (const ConfigQueryDef& d : queries) {
    TNvQuery*& q = this->*d.slot;
    if (q) continue;
    q = provider->NewQuery(this);
    if (!q) throw Exception("The DBProvider gives no query!");
    FreeNotification(q);
    q->SetDatabase(database_);
    q->SetTransaction(transaction_);
    if (d.sql) q->SetSQL(d.sql);
  }
}

void TNvConfig::DestroyQueries() {
  for (TNvQuery** q :
       {&tables_query_, &columns_query_, &keys_query_, &proc_params_query_, &procedures_query_, &generators_query_,
        &function_lookup_query_, &generator_lookup_query_, &procedure_lookup_query_, &engine_query_})
    FreeAndNil(*q);
  TNVTransaction* transaction = transaction_;
  TNVDatabase* database = database_;
  transaction_ = nullptr;
  database_ = nullptr;
  delete transaction;
  delete database;
  ForgetServer();
}

// ----- Replication schema ----------------------------------------------------

bool TNvConfig::LookupFound(TNvQuery* query, const std::string& sql) {
  // The text differs from call to call, so an earlier result is closed before it is replaced. The
  // count is taken before the second Close ends the result.
  query->Close();
  query->SetSQL(sql);
  query->Exec();
  const bool found = query->GetRecordCount() > 0;
  query->Close();
  return found;
}

bool TNvConfig::UDFDeclared(const std::string& name) {
  RequireProvider("look up a function");
  return LookupFound(function_lookup_query_, "select rdb$function_name from rdb$functions where rdb$function_name = " +
                                                 confsql::SQLString(Trim(UpperCase(name))));
}

bool TNvConfig::GenDeclared(const std::string& name) {
  RequireProvider("look up a generator");
  return LookupFound(generator_lookup_query_, "select * from rdb$generators where rdb$generator_name = " +
                                                  confsql::SQLString(Trim(UpperCase(name))));
}

bool TNvConfig::ProcedureIsSelectable(const std::string& name) {
  RequireProvider("look up a procedure");
  return LookupFound(procedure_lookup_query_,
                     "select rdb$procedure_name from rdb$procedures where rdb$procedure_type = 1 and "
                     "rdb$procedure_name = " +
                         confsql::SQLString(Trim(UpperCase(name))));
}

void TNvConfig::AskEngine() {
  if (engine_known_ && database_->GetConnected()) return;
  object_privileges_ = false;
  engine_answers_ = false;
  database_charset_.clear();
  try {
    engine_query_->Close();
    engine_query_->Exec();
    if (!engine_query_->GetEof()) {
      TNVField* f = engine_query_->GetField("ENGINE_VERSION");
      database_charset_ = Trim(engine_query_->GetField("DEFAULT_CHARSET")->GetAsString());
      if (!f->GetIsNull()) {
        engine_answers_ = true;
        const std::string version = Trim(f->GetAsString());
        int64_t major = 0;
        const size_t dot = version.find('.');
        // Engine 3 keeps privileges on external functions and generators.
        constexpr int64_t kObjectPrivilegesEngine = 3;
        if (TryStrToInt64(version.substr(0, dot), major)) object_privileges_ = major >= kObjectPrivilegesEngine;
      }
    }
    engine_query_->Close();
  } catch (const Exception&) {
    // Servers before 2.1 know no ENGINE_VERSION: no object privileges there,
    // nor the built-in string functions the procedure needs.
    engine_query_->Close();
  }
  engine_known_ = database_->GetConnected();
}

bool TNvConfig::ServerHasObjectPrivileges() {
  RequireProvider("ask the server its version");
  AskEngine();
  return object_privileges_;
}

std::string TNvConfig::DatabaseCharSet() {
  RequireProvider("ask the database its character set");
  AskEngine();
  return database_charset_;
}

bool TNvConfig::ServerHasBuiltinStringFunctions() {
  RequireProvider("ask the server its version");
  AskEngine();
  return engine_answers_;
}

confsql::TNvStringFunctions TNvConfig::StringFunctions() {
  if (QuoteFunctions == TNvQuoteFunctions::BuiltIn) return confsql::TNvStringFunctions::BuiltIn;
  if (QuoteFunctions == TNvQuoteFunctions::UDF) {
    // The UDF form cuts the text by bytes, and its text holds the marker's
    // Windows-1252 bytes: only where a character is a byte, in the database
    // and on the connection.
    const bool singleByte = !confsql::MultiByteCharSet(DatabaseCharSet()) &&
                            !confsql::MultiByteCharSet(database_->GetCharSet());
    if (singleByte) return confsql::TNvStringFunctions::UDF;
  }
  return ServerHasBuiltinStringFunctions() ? confsql::TNvStringFunctions::BuiltIn : confsql::TNvStringFunctions::UDF;
}

int TNvConfig::Dialect() const {
  const int d = database_ ? database_->GetSQLDialect() : 0;
  return d > 0 ? d : connect_params_->GetSQLDialect();
}

void TNvConfig::CheckMetaData() {
  RequireTables("check the replication schema");
  RequireProcedures("check the replication schema");
  RequireProvider("check the replication schema");
  using confsql::TNvSchemaObject;
  bool asked = false;
  std::optional<confsql::TNvSchemaOptions> options;
  const confsql::TNvStringFunctions functions = StringFunctions();
  for (int i = 0; i < confsql::kSchemaObjectCount; ++i) {
    const auto object = static_cast<TNvSchemaObject>(i);
    const std::string name = confsql::SchemaObjectName(object);
    // The built-in form declares no external function: none is looked for.
    const bool needed = confsql::SchemaObjectNeeded(object, {1, false, functions});
    bool exists = !needed;
    switch (object) {
      case TNvSchemaObject::Strlen:
      case TNvSchemaObject::Substr:
        if (needed) exists = UDFDeclared(name);
        break;
      case TNvSchemaObject::GenLog:
      case TNvSchemaObject::GenConflicts: exists = GenDeclared(name); break;
      case TNvSchemaObject::TableLog:
      case TNvSchemaObject::TableConflicts:
      case TNvSchemaObject::TableUsers: exists = CheckTable(name); break;
      case TNvSchemaObject::ProcGenerateLog:
      case TNvSchemaObject::ProcQuoteStr: exists = CheckProc(name); break;
    }
    if (!exists) {
      if (!asked) {
        if (!CanCreateMetadata()) Abort();
        asked = true;
      }
      if (!options)
        options = confsql::TNvSchemaOptions{Dialect(), ServerHasObjectPrivileges(), functions, RestrictedGrants,
                                            DatabaseCharSet()};
      EmitAll(confsql::SchemaObjectStatements(object, *options));
      ScriptReady();
    }
    if (object == TNvSchemaObject::TableUsers) {
      transaction_->Commit();
      transaction_->StartTransaction();
    }
  }
  if (asked) {
    transaction_->Commit();
    transaction_->StartTransaction();
  }
}

// ----- Change-capture triggers -----------------------------------------------

void TNvConfig::GenerateTriggers() {
  RequireTables("generate triggers");
  TNvTables& t = *tables_;
  if (!t.Active() || t.IsEmpty()) throw Exception("Cannot generate triggers: no table is selected!");
  confsql::TNvTriggerSource s;
  s.tableName = Text(t, "TABLE_NAME");
  s.baseName = Text(t, "BASE_NAME");
  for (int n = 0; n < confsql::kKeyColumns; ++n) {
    const std::string k = std::to_string(n + 1);
    s.pkName[n] = Text(t, "PK" + k + "_NAME");
    s.pkGen[n] = Text(t, "PK" + k + "_GEN");
    s.genName[n] = Text(t, "GEN" + k + "_NAME");
    s.genValue[n] = Text(t, "GEN" + k + "_VALUE");
  }
  s.refField = Text(t, "REF_FIELD");
  s.priority = OptInt(t, "PRIORITY");
  // The expressions go into the trigger's PSQL as they are: only the forms
  // the replication itself evaluates pass (the check of the replicator).
  for (int n = 0; n < confsql::kKeyColumns; ++n) {
    const std::string k = std::to_string(n + 1);
    const std::pair<std::string, const std::string*> values[] = {{"PK" + k + "_GEN", &s.pkGen[n]},
                                                                 {"GEN" + k + "_VALUE", &s.genValue[n]}};
    for (const auto& [field, value] : values)
      if (!Trim(*value).empty() && !confsql::IsGeneratorExpression(*value))
        throw Exception("Cannot generate triggers: " + field + " of " + s.tableName +
                        " is not a generator expression the replication accepts!");
  }
  EmitAll(confsql::TriggerStatements(s, RestrictedGrants));
  ScriptReady();
}

void TNvConfig::GenerateTriggers(const std::string& name) {
  // CheckTable has already moved the list to the row that the other overload reads. A name that is
  // not listed is ignored without an error.
  if (CheckTable(name)) GenerateTriggers();
}

void TNvConfig::RemoveTriggers() {
  RequireTables("remove triggers");
  TNvTables& t = *tables_;
  if (!t.Active() || t.IsEmpty()) throw Exception("Cannot remove triggers: no table is selected!");
  // Only the two names are needed, so the key and generator columns of the row are neither read
  // nor checked.
  EmitAll(confsql::RemoveTriggerStatements(Text(t, "TABLE_NAME"), Text(t, "BASE_NAME")));
  ScriptReady();
}

void TNvConfig::RemoveTriggers(const std::string& name) {
  if (CheckTable(name)) RemoveTriggers();
}

// ----- Procedure-call wrappers -----------------------------------------------

void TNvConfig::GetProcParams(const std::string& procedure, TNvProcParams* params, bool input) {
  if (!params) throw Exception("Cannot read procedure parameters without a parameter set!");
  CheckConnected();
  params->Close();
  params->Open();
  if (procedure.empty()) return;
  proc_params_query_->Close();
  proc_params_query_->GetParam("procedure_name")->SetAsString(procedure);
  proc_params_query_->GetParam("param_type")->SetAsInteger(input ? 0 : 1);
  proc_params_query_->Exec();
  while (!proc_params_query_->GetEof()) {
    params->Append();
    params->FieldByName("PARAM_NAME")->SetAsString(Trim(proc_params_query_->GetField("PARAM_NAME")->GetAsString()));
    params->FieldByName("FIELD_TYPE")->SetAsInteger(proc_params_query_->GetField("FIELD_TYPE")->GetAsInteger());
    params->FieldByName("FIELD_LENGTH")->SetAsInteger(proc_params_query_->GetField("FIELD_LENGTH")->GetAsInteger());
    for (const auto& [column, field] : {std::pair<const char*, const char*>{"FIELD_SUB_TYPE", "FIELD_SUB_TYPE"},
                                        {"FIELD_SCALE", "FIELD_SCALE"},
                                        {"FIELD_PRECISION", "FIELD_PRECISION"},
                                        {"FIELD_CHAR_LENGTH", "CHAR_LENGTH"}}) {
      TNVField* v = proc_params_query_->GetField(column);
      if (!v->GetIsNull()) params->FieldByName(field)->SetAsInteger(v->GetAsInteger());
    }
    params->FieldByName("CHARSET_NAME")->SetAsString(Trim(proc_params_query_->GetField("CHARSET_NAME")->GetAsString()));
    params->Post();
    proc_params_query_->Next();
  }
  proc_params_query_->Close();
}

void TNvConfig::GetFieldNames(const std::string& table) {
  CheckConnected();
  columns_query_->Close();
  columns_query_->GetParam("table_name")->SetAsString(table);
  columns_query_->Exec();
  field_names_.Clear();
  while (!columns_query_->GetEof()) {
    field_names_.Add(Trim(columns_query_->GetField("field_name")->GetAsString()));
    columns_query_->Next();
  }
  columns_query_->Close();
}

std::string TNvConfig::GetProcGenerator(const std::string& procedure, TNvProcParams* params,
                                        const std::string& column) {
  RequireTables("write a key generator");
  if (!params) throw Exception("Cannot write a key generator without a parameter set!");
  GetFieldNames(Text(*tables_, "TABLE_NAME"));
  std::vector<confsql::TNvProcGenArg> args;
  params->First();
  while (!params->Eof()) {
    confsql::TNvProcGenArg a;
    a.value = Text(*params, "PARAM_VALUE");
    a.fieldType = params->FieldByName("FIELD_TYPE")->AsInteger();
    a.fieldLength = params->FieldByName("FIELD_LENGTH")->AsInteger();
    args.push_back(std::move(a));
    params->Next();
  }
  return confsql::ProcGenerator(procedure, args, column, field_names_.Items(), confsql::MarkerSql(DatabaseCharSet()));
}

std::string TNvConfig::GetProcGenerator(const std::string& table, const std::string& procedure, TNvProcParams* params,
                                        const std::string& column) {
  if (!CheckTable(table)) return "";
  return GetProcGenerator(procedure, params, column);
}

namespace {
std::vector<confsql::TNvProcParam> ReadParams(TNvProcParams& params) {
  std::vector<confsql::TNvProcParam> out;
  params.First();
  while (!params.Eof()) {
    confsql::TNvProcParam p{Text(params, "PARAM_NAME"), params.FieldByName("FIELD_TYPE")->AsInteger(),
                            params.FieldByName("FIELD_LENGTH")->AsInteger()};
    auto number = [&](const char* f) {
      return params.FieldByName(f)->IsNull() ? 0 : params.FieldByName(f)->AsInteger();
    };
    p.subType = number("FIELD_SUB_TYPE");
    p.scale = number("FIELD_SCALE");
    p.precision = number("FIELD_PRECISION");
    p.charLength = number("CHAR_LENGTH");
    p.charSet = Trim(Text(params, "CHARSET_NAME"));
    out.push_back(std::move(p));
    params.Next();
  }
  return out;
}
}  // namespace

void TNvConfig::GenerateProcedure() {
  RequireProcedures("generate a procedure wrapper");
  TNvProcedures& list = *procedures_;
  if (!list.Active() || list.IsEmpty())
    throw Exception("Cannot generate a procedure wrapper: no procedure is selected!");
  const std::string procedure = Text(list, "PROCEDURE_NAME");
  const std::string base = Text(list, "BASE_NAME");
  if (Trim(base).empty()) throw Exception(kBaseNameMissing);
  const std::optional<int> priority = OptInt(list, "PRIORITY");
  if (!priority || *priority == confsql::kNoPriority) throw Exception(kPriorityMissing);
  if (!wrapper_inputs_) {
    wrapper_inputs_ = new TNvProcParams(this);
    FreeNotification(wrapper_inputs_);
  }
  if (!wrapper_outputs_) {
    wrapper_outputs_ = new TNvProcParams(this);
    FreeNotification(wrapper_outputs_);
  }
  GetProcParams(procedure, wrapper_inputs_, true);
  GetProcParams(procedure, wrapper_outputs_, false);
  confsql::TNvWrapperOptions options{ServerHasObjectPrivileges(), RestrictedGrants, ServerHasBuiltinStringFunctions()};
  options.selectable = ProcedureIsSelectable(procedure);
  const TNvStatements statements = confsql::WrapperStatements(procedure, base, *priority, ReadParams(*wrapper_inputs_),
                                                              ReadParams(*wrapper_outputs_), options);
  wrapper_inputs_->First();
  EmitAll(statements);
  ScriptReady();
}

void TNvConfig::GenerateProcedure(const std::string& name) {
  if (CheckProc(name)) GenerateProcedure();
}

void TNvConfig::RemoveProcedure() {
  RequireProcedures("remove a procedure wrapper");
  TNvProcedures& list = *procedures_;
  if (!list.Active() || list.IsEmpty()) throw Exception("Cannot remove a procedure wrapper: no procedure is selected!");
  // The base name of the current row is enough here, so no parameters are read and no connection
  // is opened.
  EmitAll(confsql::RemoveWrapperStatements(Text(list, "BASE_NAME")));
  ScriptReady();
}

void TNvConfig::RemoveProcedure(const std::string& name) {
  // As with the other overloads, an unlisted name does nothing, and a listed one becomes the
  // current row first.
  if (CheckProc(name)) RemoveProcedure();
}

}  // namespace replidex
