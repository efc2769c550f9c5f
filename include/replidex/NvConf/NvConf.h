// The configuration component: prepares one database for replication.
//
// TNvConfig lists the database's tables and procedures in a TNvTables and a
// TNvProcedures list, checks the replication schema (RPL$ tables, procedures,
// external functions, generators) and writes, as SQL text, what is missing,
// the change-capture triggers of a table and the call-logging wrapper of a
// procedure. It never runs these statements: each one is appended to
// Script (followed by a Terminator entry) and handed to OnQueryReady.
//
// Preparing a database for replication (as its owner; see the tests in
// tests/NvConf/NvConf_fb_test.cpp for the whole round):
//
//   TNvFbProvider provider(nullptr);
//   TNvConfigStorage storage(nullptr);          // LocalDBName, LocalSYSDBAName, LocalSYSDBAPassword,
//   storage.SetUseRegistry(false);              // LocalCharSet, LocalSQLDialect, TablesPath,
//   storage.SetPath(dir + "/config.ini");       // ProceduresPath of the current configuration
//   storage.Loaded();
//   TNvTables tables(nullptr);       tables.Loaded();  tables.SetConfigStorage(&storage);
//   TNvProcedures procs(nullptr);    procs.Loaded();   procs.SetConfigStorage(&storage);
//   TNvConfig config(nullptr);
//   config.SetDBProvider(&provider);
//   config.SetConfigStorage(&storage);          // settings arrive through LoadConfig
//   config.SetTables(&tables);
//   config.SetProcedures(&procs);
//   config.OnCreateMetadata = [](TObject*, bool& ok) { ok = true; };
//   storage.Open();                             // first configuration current: LoadConfig
//   config.Connect();                           // lists filled, missing schema emitted
//   TFbScriptTarget target;                     // firebird/ScriptRunner.h
//   target.DBName = config.ConnectParams().GetDBName();
//   target.SQLDialect = config.ConnectParams().GetSQLDialect();
//   RunScript(config.Script(), config.Terminator, target);
//   config.Disconnect(); config.Connect();      // a new transaction sees the new objects
//   if (config.CheckTable("CUSTOMERS")) {       // the list row: keys filled from the catalogue
//     tables.Edit(); tables.FieldByName("PRIORITY")->SetAsInteger(1); tables.Post();
//   }
//   int from = config.Script().Count();
//   config.GenerateTriggers("CUSTOMERS");       // RPL$LOCAL column and the three triggers
//   config.GenerateProcedure("ADD_ORDER");      // needs BASE_NAME and PRIORITY (not -1) in procs
//   // run the entries from `from` on (RunScript of a copy), then add the
//   // logins to RPL$USERS.
//
// Without a storage, set the ConnectParams() fields directly; Connect works
// the same way (CheckConnected, GetProcParams and GetFieldNames need one).
// Logins that call a wrapper procedure (and the replication login that
// replays its calls) need EXECUTE on the wrapper and on the procedure it
// calls: nothing generated here grants them.
#pragma once

#include <memory>
#include <string>

#include <replidex/NvConf/NvConfSql.h>
#include <replidex/NvConfStorage/NvConfStorage.h>
#include <replidex/NvMemDS/NvMemDS.h>
#include <replidex/NvProviders/NvProviders.h>
#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/Streaming.h>

namespace replidex {

class TNvConfig;

// OnCreateMetadata: CanContinue starts false; the handler sets it to go on.
using TConfirmEvent = std::function<void(TObject* Sender, bool& CanContinue)>;
// OnQueryReady: the lines of one statement, valid only during the call.
using TNvScriptEvent = std::function<void(TObject* Sender, TStringList& Script)>;

// Connection settings of the configuration component. While a storage is
// attached the setters are ignored and the values come from the storage.
class TNvConnectParams : public TPersistent {
 public:
  explicit TNvConnectParams(TNvConfig* owner) : owner_(owner) {}

  TNvConfig* Owner() const { return owner_; }
  TNvConfigStorage* AttachedStorage() const { return storage_; }
  void SetAttachedStorage(TNvConfigStorage* storage) { storage_ = storage; }

  const std::string& GetUserName() const { return user_name_; }
  const std::string& GetRoleName() const { return role_name_; }
  const std::string& GetPassword() const { return password_; }
  const std::string& GetCharSet() const { return char_set_; }
  const std::string& GetDBName() const { return db_name_; }
  int32_t GetSQLDialect() const { return sql_dialect_; }
  void SetUserName(const std::string& v);
  void SetRoleName(const std::string& v);
  void SetPassword(const std::string& v);
  void SetCharSet(const std::string& v);
  void SetDBName(const std::string& v);
  void SetSQLDialect(int32_t v);

  // Hands the settings to a database: user, role, character set, password,
  // database name, dialect.
  void LoadDBParams(TNVDatabase* database) const;
  void Clear();
  // UserName, RoleName, Password (in protected form), CharSet, DBName,
  // SQLDialect.
  void DefineProperties(TFiler& filer) override;

 private:
  friend class TNvConfig;
  TNvConfig* owner_;
  TNvConfigStorage* storage_ = nullptr;
  std::string password_;
  std::string user_name_;
  std::string char_set_ = "NONE";
  std::string role_name_;
  std::string db_name_;
  int32_t sql_dialect_ = 1;
};

// The parameters of one stored procedure: PARAM_NAME, PARAM_VALUE,
// FIELD_TYPE, FIELD_LENGTH.
class TNvProcParams : public TNvMemoryData {
 public:
  explicit TNvProcParams(TComponent* owner);
  void Loaded() override;

 private:
  void DefineFields();
};

// The functions of the RPL$QUOTE_STR that CheckMetaData writes.
enum class TNvQuoteFunctions : int {
  UDF = 0,  // STRLEN and SUBSTR of ib_udf, declared with the schema
  BuiltIn,  // the engine's CHAR_LENGTH and SUBSTRING; no external function
  // The built-in form on a server that has it (Firebird 2.1 and newer, the
  // servers that tell their engine version), the UDF form on older ones.
  ServerBuiltIn,
};

class TNvConfig : public TNvComponent {
 public:
  explicit TNvConfig(TComponent* owner);
  ~TNvConfig() override;

  // ----- Properties
  TNvTables* GetTables() const { return tables_; }
  void SetTables(TNvTables* list);
  TNvProcedures* GetProcedures() const { return procedures_; }
  void SetProcedures(TNvProcedures* list);
  // The entry that follows each statement of Script(): §. Left at that
  // default, Connect writes it in the connection's character set (the two
  // bytes of UTF-8 on a UTF8 connection), so that the script is valid text.
  std::string Terminator = confsql::kSection;
  // Which form of RPL$QUOTE_STR a missing schema gets. Not streamed. A
  // database whose procedure exists keeps the form it was prepared with.
  // The UDF form counts bytes: a database whose default character set takes
  // several bytes a character (UTF8) gets the built-in form where the server
  // has it.
  TNvQuoteFunctions QuoteFunctions = TNvQuoteFunctions::UDF;
  // The schema, triggers and wrappers grant nothing to PUBLIC: each trigger
  // and wrapper gets the procedures it logs through, and the log tables are
  // granted to the replication logins one by one (confsql::TNvSchemaOptions).
  // Off, the statements grant everything to PUBLIC.
  bool RestrictedGrants = false;
  TStringList& Script() { return script_; }
  const TStringList& Script() const { return script_; }
  void SetScript(const TStringList& script) { script_.Assign(script); }
  TNvConnectParams& ConnectParams() { return *connect_params_; }
  TNvNotifyEvent OnScriptReady;
  TNvScriptEvent OnQueryReady;
  TConfirmEvent OnCreateMetadata;

  TNVDatabase* Database() const { return database_; }
  TNVTransaction* Transaction() const { return transaction_; }
  // The statement being built; QueryReady closes it.
  TStringList& Statement() { return buffer_; }
  // Column names filled by GetFieldNames.
  const TStringList& FieldNames() const { return field_names_; }
  // The catalogue's generator list, prepared for applications.
  TNvQuery* GeneratorListQuery() const { return generators_query_; }

  // ----- Statement output
  void QueryReady();
  void ScriptReady();
  bool CanCreateMetadata();

  // ----- Connection
  // Connects with ConnectParams unless connected; needs a storage and a
  // provider (Exception otherwise).
  void CheckConnected();
  // Needs a provider and both lists (Exception naming what is missing).
  // Connects with ConnectParams (the provider's error when it cannot), starts
  // the transaction, fills both lists and checks the schema (CheckMetaData).
  void Connect();
  // Rolls the transaction back and closes the connection; Script is kept.
  void Disconnect();

  // ----- Lists
  virtual void FillTables();
  virtual void FillProcedures();
  bool CheckTable(const std::string& name);
  bool CheckProc(const std::string& name);

  // ----- Replication schema
  bool UDFDeclared(const std::string& name);
  bool GenDeclared(const std::string& name);
  // Whether the catalogue calls the procedure selectable (it has SUSPEND).
  bool ProcedureIsSelectable(const std::string& name);
  // Appends the statements of each missing schema object to Script.
  // OnCreateMetadata is asked once, when something is missing; a refusal
  // raises EAbort.
  void CheckMetaData();
  // Whether the connected server keeps privileges on external functions and
  // generators (engine version 3 and newer). Asked once per connection; a
  // server that cannot answer is an older one.
  bool ServerHasObjectPrivileges();
  // Whether the connected server has CHAR_LENGTH and SUBSTRING with
  // expression arguments (it tells its engine version: 2.1 and newer).
  bool ServerHasBuiltinStringFunctions();
  // The connected database's default character set ("NONE", "UTF8", ...;
  // empty when the server does not tell).
  std::string DatabaseCharSet();
  // The form QuoteFunctions stands for on the connected server.
  confsql::TNvStringFunctions StringFunctions();

  // ----- Change-capture triggers
  // These and the wrapper calls below append to Script and run nothing. The
  // forms without a name act on the current row of the list (Exception when
  // none is selected); the named forms select the row with CheckTable /
  // CheckProc first and do nothing when the list holds no such name.
  void GenerateTriggers();
  void GenerateTriggers(const std::string& name);
  void RemoveTriggers();
  void RemoveTriggers(const std::string& name);
  static std::string ConvertToOldGen(const std::string& text) { return confsql::ConvertToOldGen(text); }
  static std::string GetGenerator(const std::string& name, int increment) {
    return confsql::GetGenerator(name, increment);
  }

  // ----- Procedure-call wrappers
  void GetProcParams(const std::string& procedure, TNvProcParams* params, bool input);
  static std::string GetDataType(int fieldType, int length) { return confsql::GetDataType(fieldType, length); }
  static std::string QuoteSQLData(const std::string& value, const std::string& dataType, bool marked) {
    return confsql::QuoteSQLData(value, dataType, marked);
  }
  void GetFieldNames(const std::string& table);
  std::string GetProcGenerator(const std::string& procedure, TNvProcParams* params, const std::string& column);
  std::string GetProcGenerator(const std::string& table, const std::string& procedure, TNvProcParams* params,
                               const std::string& column);
  void GenerateProcedure();
  void GenerateProcedure(const std::string& name);
  void RemoveProcedure();
  void RemoveProcedure(const std::string& name);

  // ----- TNvComponent
  void SetConfigStorage(TNvConfigStorage* storage) override;
  void LoadConfig() override;
  void SaveConfig() override;
  void InitQueries() override;
  void DestroyQueries() override;
  void Loaded() override;
  // DBProvider, ConfigStorage, Tables, Procedures, Terminator and
  // ConnectParams. The generated Script is output, not a setting: it is not
  // streamed.
  void DefineProperties(TFiler& filer) override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void RequireProvider(const char* operation) const;
  void RequireTables(const char* operation) const;
  void RequireProcedures(const char* operation) const;
  void TablesAfterOpen(TDataSet* dataset);
  void ProcAfterOpen(TDataSet* dataset);
  void DetachTables();
  void DetachProcedures();
  void Emit(const TNvStatement& statement);
  void EmitAll(const TNvStatements& statements);
  bool LookupFound(TNvQuery* query, const std::string& sql);
  int Dialect() const;
  void ForgetServer() { engine_known_ = false; }
  // Asks the engine version once per connection.
  void AskEngine();
  // Creates whichever of the catalogue queries is missing, bound to the
  // component's database and transaction.
  void MakeQueries();
  // Set by the destructor: parts it frees are not replaced.
  bool tearing_down_ = false;

  TStringList buffer_;
  TStringList script_;
  TStringList field_names_;
  std::unique_ptr<TNvConnectParams> connect_params_;
  TNvTables* tables_ = nullptr;
  TNvProcedures* procedures_ = nullptr;
  TDataSetNotifyEvent tables_prev_after_open_;
  TDataSetNotifyEvent procs_prev_after_open_;

  TNVDatabase* database_ = nullptr;
  TNVTransaction* transaction_ = nullptr;
  TNvQuery* tables_query_ = nullptr;
  TNvQuery* columns_query_ = nullptr;
  TNvQuery* keys_query_ = nullptr;
  TNvQuery* proc_params_query_ = nullptr;
  TNvQuery* procedures_query_ = nullptr;
  TNvQuery* generators_query_ = nullptr;
  TNvQuery* function_lookup_query_ = nullptr;
  TNvQuery* generator_lookup_query_ = nullptr;
  TNvQuery* procedure_lookup_query_ = nullptr;
  TNvQuery* engine_query_ = nullptr;

  bool engine_known_ = false;
  bool object_privileges_ = false;
  bool engine_answers_ = false;
  std::string database_charset_;  // the database's default character set

  TNvProcParams* wrapper_inputs_ = nullptr;   // owned (component child)
  TNvProcParams* wrapper_outputs_ = nullptr;  // owned (component child)
};

}  // namespace replidex
