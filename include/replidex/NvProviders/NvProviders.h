// The abstract provider layer: every statement of the library runs through
// these classes, which a concrete provider derives from.
//
// Ownership: what a provider makes belongs to the `owner` passed to New*.
// Databases, transactions and queries refer to each other by plain pointers
// that free notifications clear, so any of them may be destroyed first.
//
// Order of calls (the provider raises an Exception for a call out of order):
//   database     settings, then SetConnected(true);
//   transaction  SetDatabase (connected), then StartTransaction; Commit or
//                Rollback ends it;
//   query        SetDatabase and SetTransaction (each unprepares), SetSQL,
//                macro values, Prepare (or let GetParam / Exec do it),
//                parameter values, Exec (its transaction active on its
//                database), then the fields, and Next / GetEof for a select's
//                further rows. To change the text of a prepared query, Close
//                or UnPrepare it first.
//
// Errors: a failure of the database raises one of the kinds below (the
// provider's own class, EFbError for Firebird, derives from the kind too), so
// that a caller decides by kind without knowing the provider; a call out of
// order raises a plain Exception. The transaction calls and Exec run inside
// GuardConnection: a failure on a connection found lost is reported through
// the database's OnConnectLost and the call returns normally, so a caller
// checks GetConnected() when it matters; only EOutcomeUnknown goes through
// (after the report), because the caller must not take the call as failed.
// SetConnected, Gen_Id and the limbo calls raise whatever happens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/Component.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

class TNVDatabase;
class TNVTransaction;
class TNvQuery;

// ---- error kinds ----

// A failure reported by the database or its client: the message, and the
// provider's own error code and SQL code (0 when it has none). Each error is
// of exactly one of the kinds below; the kinds derive from this class
// virtually, so that a provider's own error class can be both its own and one
// kind (catch either).
class EProviderError : public Exception {
 public:
  EProviderError(std::string message, intptr_t errorCode, int sqlCode)
      : Exception(std::move(message)), error_code_(errorCode), sql_code_(sqlCode) {}
  intptr_t ErrorCode() const { return error_code_; }
  int SQLCode() const { return sql_code_; }

 private:
  intptr_t error_code_;
  int sql_code_;
};

// The connection is gone (network error, server shut down, attachment
// ended): nothing more can be done on it; the database itself may be fine.
class EConnectionLost : public virtual EProviderError {
 public:
  EConnectionLost(std::string message, intptr_t errorCode = 0, int sqlCode = 0)
      : EProviderError(std::move(message), errorCode, sqlCode) {}
};

// The database refused the statement or the call (bad SQL, a constraint, a
// right, a conversion, a cancel): the connection and the transaction go on.
class EStatementRefused : public virtual EProviderError {
 public:
  EStatementRefused(std::string message, intptr_t errorCode = 0, int sqlCode = 0)
      : EProviderError(std::move(message), errorCode, sqlCode) {}
};

// A row or object is locked or changed by another transaction (a lock
// conflict, a deadlock, a lock wait that timed out): the same work may pass
// later.
class ELockConflict : public virtual EProviderError {
 public:
  ELockConflict(std::string message, intptr_t errorCode = 0, int sqlCode = 0)
      : EProviderError(std::move(message), errorCode, sqlCode) {}
};

// A commit was sent and its reply never came: the transaction may be
// committed, or still prepared, on the database; only the database can tell
// later (in doubt).
class EOutcomeUnknown : public virtual EProviderError {
 public:
  EOutcomeUnknown(std::string message, intptr_t errorCode = 0, int sqlCode = 0)
      : EProviderError(std::move(message), errorCode, sqlCode) {}
};

// The statement is too large or too complex for the database (text, message,
// block or implementation limits): a smaller one may pass.
class ETooComplex : public virtual EProviderError {
 public:
  ETooComplex(std::string message, intptr_t errorCode = 0, int sqlCode = 0)
      : EProviderError(std::move(message), errorCode, sqlCode) {}
};

// The state of a transaction as its database records it (for the recovery of
// a transaction left prepared by a two-phase commit).
enum TNvTransactionState : int {
  tsUnknown = 0,  // the database cannot tell (or has no such transaction)
  tsActive = 1,   // still running in some attachment
  tsLimbo = 2,    // prepared, waiting for its commit or rollback
  tsCommitted = 3,
  tsRolledBack = 4,  // rolled back, or dead with its attachment
};

// Factory of the concrete provider's database, transaction and query objects.
class TNvProvider : public TComponent {
 public:
  explicit TNvProvider(TComponent* owner) : TComponent(owner) {}
  virtual std::string ProviderName();
  // New, unconnected objects owned by `owner`; null in the base.
  virtual TNvQuery* NewQuery(TComponent* owner);
  virtual TNVDatabase* NewDatabase(TComponent* owner);
  virtual TNVTransaction* NewTransaction(TComponent* owner);
};

// A connection to one database.
class TNVDatabase : public TComponent {
 public:
  explicit TNVDatabase(TComponent* owner) : TComponent(owner), owner_component_(owner) {}

  // Raised when the connection is found lost; not published.
  std::function<void(TObject* Sender)> OnConnectLost;

  TComponent* OwnerComponent() const { return owner_component_; }
  TNVTransaction* Transaction() const { return transaction_; }

  void SetTransaction(TNVTransaction* transaction);
  void SignalConnectLost();

  virtual std::string GetRoleName();
  virtual void SetRoleName(const std::string& value);
  virtual std::string GetUserName();
  virtual void SetUserName(const std::string& value);
  virtual std::string GetPassword();
  virtual void SetPassword(const std::string& value);
  virtual std::string GetCharSet();
  virtual void SetCharSet(const std::string& value);
  virtual std::string GetDBName();
  virtual void SetDBName(const std::string& value);
  virtual int GetSQLDialect();
  virtual void SetSQLDialect(int value);
  virtual bool GetConnected();
  virtual void SetConnected(bool value);
  // The generator's value after adding the increment; -1 in the base.
  virtual int64_t Gen_Id(const std::string& generator, int64_t increment);
  virtual const void* DatabaseClass();

  // Two-phase commit recovery. True when this database can tell the state of
  // any of its transactions and settle one left prepared; false in the base.
  virtual bool GetCanSettleLimbo();
  // The state of transaction `id`; tsUnknown in the base. Raises when the
  // database cannot be asked.
  virtual TNvTransactionState GetTransactionState(int64_t id);
  // Commits or rolls back the prepared transaction `id`; raises when it is
  // not prepared or the database refuses. Nothing in the base.
  virtual void SettleLimbo(int64_t id, bool commit);
  // Asks the statement running on this connection to stop with an error; may
  // be called from another thread. Nothing in the base.
  virtual void CancelOperation();
  // Ends the connection at once from any thread, without a word to the
  // database (as a cut link does): the call waiting on it fails as on a lost
  // connection, and prepared transactions stay prepared. Nothing in the base.
  virtual void Abandon();
  // Drops the statements prepared on this connection: each query prepares
  // its statement again at its next use, against the tables as they are
  // then (a column changed by DDL since). Nothing in the base.
  virtual void DropPreparedStatements();
  // The transactions the database holds prepared (in limbo), as the engine
  // records them; empty in the base. Raises when the database cannot be asked.
  virtual std::vector<int64_t> GetLimboTransactions();

  // Seconds a connect, or one request on the connection, may wait for the
  // database's answer: past that the connection is abandoned and the call
  // fails as on a lost connection, saying so. 0 (the default) waits without
  // a limit. Taken when the connection is made; set on an open connection,
  // it bounds the requests that follow (a connect can be given less time
  // than the statements of a run that may wait for locks).
  int GetReplyTimeout() const { return reply_timeout_; }
  virtual void SetReplyTimeout(int seconds) { reply_timeout_ = seconds < 0 ? 0 : seconds; }

 protected:
  virtual void DoSetTransaction(TNVTransaction* transaction);
  // Drops the reference to a transaction that is destroyed.
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TComponent* owner_component_;
  TNVTransaction* transaction_ = nullptr;
  int reply_timeout_ = 0;
};

// A transaction on one connection.
class TNVTransaction : public TComponent {
 public:
  explicit TNVTransaction(TComponent* owner) : TComponent(owner), owner_component_(owner) {}

  TComponent* OwnerComponent() const { return owner_component_; }
  TNVDatabase* Database() const { return database_; }
  void SetDatabase(TNVDatabase* database);

  // Each runs its Do counterpart inside the connection-loss guard.
  void StartTransaction();
  void Commit();
  void CommitRetaining();
  void Rollback();
  void RollbackRetaining();
  // First phase of a two-phase commit: after it the transaction can still be
  // committed or rolled back, and a commit no longer fails for lack of room or
  // a conflict. Lets two databases be committed together.
  void PrepareCommit();
  // The same, with a description that stays with the prepared transaction in
  // its database, for the recovery of a commit that did not complete.
  void PrepareCommit(const std::string& description);

  // Seconds a statement waits for a row locked by another transaction before
  // it fails; 0 waits without a limit. Taken when the transaction starts.
  int GetLockTimeout() const { return lock_timeout_; }
  void SetLockTimeout(int seconds) { lock_timeout_ = seconds < 0 ? 0 : seconds; }
  // Counts the starts and ends of the transaction (start, commit, rollback,
  // and their retaining forms), attempted or not: work recorded for later in
  // the transaction is still due only while the count has not moved.
  uint64_t Generation() const { return generation_; }

  virtual bool GetActive();
  // True between a successful PrepareCommit and the end of the transaction;
  // false in the base.
  virtual bool GetPrepared();
  virtual void SetActive(bool value);
  virtual const void* TransactionClass();

 protected:
  virtual void DoSetDatabase(TNVDatabase* database);
  virtual void DoCommit();
  virtual void DoCommitRetaining();
  virtual void DoRollback();
  virtual void DoRollbackRetaining();
  virtual void DoStartTransaction();
  // Nothing in the base: a provider without two-phase commit commits in one step.
  virtual void DoPrepareCommit(const std::string& description);
  // Drops the reference to a database that is destroyed.
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TComponent* owner_component_;
  TNVDatabase* database_ = nullptr;
  int lock_timeout_ = 0;
  uint64_t generation_ = 0;
};

// The connection-loss guard: a failure on a connection that is gone is
// reported through the database's OnConnectLost and swallowed, except
// EOutcomeUnknown, which is reported and raised; any other failure
// propagates unchanged.
void GuardConnection(TNVDatabase* db, const std::function<void()>& operation);

// Accessor for one result column or one parameter value.
class TNVField : public TObject {
 public:
  explicit TNVField(std::string fieldName) : FieldName(std::move(fieldName)) {}
  std::string FieldName;

  virtual Variant GetValue();
  virtual void SetValue(const Variant& value);
  virtual std::string GetAsString();
  virtual void SetAsString(const std::string& value);
  virtual int32_t GetAsInteger();
  virtual void SetAsInteger(int32_t value);
  virtual double GetAsFloat();
  virtual void SetAsFloat(double value);
  virtual double GetAsDateTime();
  virtual void SetAsDateTime(double value);
  // Fixed point with four decimals, as value * 10000.
  virtual int64_t GetAsCurrency();
  virtual void SetAsCurrency(int64_t value);
  virtual TFieldType GetDataType();
  virtual int GetSize();

  bool GetIsNull();
};

class TNvMacro : public TObject {
 public:
  TNvMacro(TNvQuery* query, std::string name) : Name(std::move(name)), Query(query) {}

  const std::string& GetValue() const { return value_; }
  void SetValue(const std::string& value);
  // Replaces every "%" + Name in text by Value.
  void ApplyToSQL(std::string& text) const;

  const std::string Name;
  TNvQuery* const Query;

 private:
  std::string value_;
};

// One SQL statement. Macros are set while it is not prepared, parameters once
// it is, fields are read after Exec.
//
// The fields and parameters are the query's own objects: a TNVField* from
// GetField / GetFieldByIndex is valid until the next Exec (which makes the
// fields anew), one from GetParam until the query is prepared again or
// unprepared.
class TNvQuery : public TComponent {
 public:
  explicit TNvQuery(TComponent* owner) : TComponent(owner), owner_component_(owner) {}
  ~TNvQuery() override;

  TComponent* OwnerComponent() const { return owner_component_; }
  TNVDatabase* Database() const { return database_; }
  TNVTransaction* Transaction() const { return transaction_; }
  bool Prepared() const { return prepared_; }

  void SetSQL(const std::string& text);
  std::string GetSQL();
  void CheckMacros(const std::string& text);
  void Prepare();
  void UnPrepare();
  void Exec();
  void Close();
  void Next();
  void SetDatabase(TNVDatabase* database);
  void SetTransaction(TNVTransaction* transaction);

  virtual bool GetActive();
  virtual int GetRecordCount();
  virtual int GetRowsAffected();
  virtual bool GetEof();

  TNVField* FindField(const std::string& name) const;
  TNVField* FindParam(const std::string& name) const;
  TNvMacro* FindMacro(const std::string& name) const;
  bool FieldExists(const std::string& name) const { return FindField(name) != nullptr; }
  bool ParamExists(const std::string& name) const { return FindParam(name) != nullptr; }
  bool MacroExists(const std::string& name) const { return FindMacro(name) != nullptr; }
  TNVField* GetField(const std::string& name) const;
  TNVField* GetParam(const std::string& name);
  TNvMacro* GetMacro(const std::string& name) const;
  TNVField* GetFieldByIndex(int index) const;
  TNVField* GetParamByIndex(int index) const;
  TNvMacro* GetMacroByIndex(int index) const;
  // Called after each successful Exec (the statement ran; its fields are read).
  std::function<void(TNvQuery* Sender)> OnExecuted;
  int GetFieldCount() const { return static_cast<int>(fields_.size()); }
  int GetParamCount() const { return static_cast<int>(params_.size()); }
  int GetMacroCount() const { return static_cast<int>(macros_.size()); }

  void FreeFields();
  void FreeParams();
  void FreeMacros();

  // The stored text with each macro reference replaced, in one pass, by the
  // value of the first macro of that name.
  std::string ExpandMacros() const;

 protected:
  virtual void DoSetSQL(const std::string& text);
  virtual std::string DoGetSQL();
  virtual void DoSetDatabase(TNVDatabase* database);
  virtual void DoSetTransaction(TNVTransaction* transaction);
  virtual void InitFields();
  virtual void InitParams();
  virtual void DoExec();
  virtual void DoClose();
  virtual void DoNext();
  virtual void DoUnPrepare();
  // Drops the references to a database or transaction that is destroyed.
  void Notification(TComponent* component, TOperation operation) override;

  // For concrete providers filling the lists in InitFields / InitParams.
  std::vector<std::unique_ptr<TNVField>>& FieldList() { return fields_; }
  std::vector<std::unique_ptr<TNVField>>& ParamList() { return params_; }

 private:
  std::string NamedError(const char* kind, const std::string& name) const;

  std::vector<std::unique_ptr<TNVField>> fields_;
  std::vector<std::unique_ptr<TNVField>> params_;
  std::vector<std::unique_ptr<TNvMacro>> macros_;
  TComponent* owner_component_;
  TNVDatabase* database_ = nullptr;
  TNVTransaction* transaction_ = nullptr;
  bool prepared_ = false;
  std::string sql_;
};

// One macro reference found by the scanner: its name and its place in the text.
struct TNvMacroRef {
  std::string name;
  size_t start;   // position of the '%'
  size_t length;  // '%' plus the name
};

// Scans text for macro references: a '%' that is not preceded by a name
// character and is followed by a non-empty name (ASCII letters, digits, '_').
std::vector<TNvMacroRef> ScanMacros(const std::string& text);

}  // namespace replidex
