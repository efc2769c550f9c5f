// The Firebird provider: database, transaction, query and field classes over
// the Firebird 3 client (OO API).
//
// Connections
//   A database name without a host ("/path/db.fdb") opens the embedded engine;
//   "host/port:path" or "host:path" goes to a server. User, password, role,
//   character set (lc_ctype, default NONE) and SQL dialect are set before
//   SetConnected(true). A dialect of 0 (the default) takes the database's own.
//   GetConnected turns false as soon as a call fails with a network or
//   shutdown error: the connection is then treated as gone.
//
// Transactions
//   Snapshot (concurrency) isolation, read-write, waiting on lock conflicts
//   for at most GetLockTimeout() seconds (0: without a limit).
//   SetActive(false) and destruction roll an open transaction back; nothing
//   here ever commits on its own. A prepared transaction (PrepareCommit) is
//   never rolled back behind the caller's back: SetActive(false), destruction
//   and a disconnect leave it prepared in the database (in limbo), where
//   GetTransactionState and SettleLimbo find it again, as does gfix. (The
//   network client rolls back any transaction whose handle it lets go of, so
//   the handles of prepared and reconnected transactions stay with their
//   connection until it is detached.)
//
// Statements
//   Named parameters ":name" become positional markers. A colon inside a
//   '...' literal, a "..." identifier, a -- line comment or a /* */ comment is
//   left alone. Names hold letters, digits, '_' and '$' (":RPL$LOCAL"); names
//   are matched without regard to case and a name used several times binds
//   every place. A parameter given as text is passed as text to any column
//   type and converted by the database. SetParamCheck(false) turns the
//   parameter scan off for one query (PSQL bodies use ":var" themselves);
//   TNvFbDatabase::ExecuteImmediate runs DDL/PSQL text unchanged (no macros,
//   no parameter scan).
//   Prepared statements are cached per connection by their final text; a
//   statement in use by one query is never shared with another.
//
// Field types
//   VARCHAR ftString, CHAR ftFixedChar (blank padded, as stored), SMALLINT
//   ftSmallint, INTEGER ftInteger, BIGINT ftLargeint, FLOAT/DOUBLE ftFloat,
//   DATE (dialect 1) and TIMESTAMP ftDateTime, DATE (dialect 3) ftDate, TIME
//   ftTime, BLOB SUB_TYPE 1 ftMemo, other blobs ftBlob, BOOLEAN ftBoolean.
//   Scaled numerics (NUMERIC/DECIMAL with decimals, also dialect 1 ones stored
//   as double) are ftBCD; their value is the exact decimal text as a string
//   variant ("-12.3400", all decimals of the scale), so that no digit is lost
//   on the way to a literal or a parameter; GetSize gives the scale.
//   A NULL column gives a null variant. Texts are bytes, never transcoded.
//
// Errors
//   Every failure of the database raises EFbError with the server's message
//   and its error code, as one of the seam's kinds (NvProviders.h): network
//   and shutdown errors EConnectionLost, lock conflicts, deadlocks and lock
//   timeouts ELockConflict, implementation limits ETooComplex, a commit of a
//   prepared transaction (or a settle) whose connection is lost during the
//   call EOutcomeUnknown, anything else EStatementRefused. No password or DPB
//   content is ever part of a message.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <replidex/NvProviders/NvProviders.h>

namespace replidex {

class TNvFbDatabase;
class TNvFbTransaction;
class TNvFbQuery;

// The provider's private layer over the Firebird client.
namespace fbclient {
class Connection;
class Status;
struct TransactionState;
}  // namespace fbclient

// An error reported by the Firebird client or server. What the provider
// raises is always also of one of the seam's kinds (EConnectionLost,
// EStatementRefused, ELockConflict, EOutcomeUnknown, ETooComplex), made by
// MakeFbError.
class EFbError : public virtual EProviderError {
 public:
  EFbError(std::string message, intptr_t gdsCode, int sqlCode) : EProviderError(std::move(message), gdsCode, sqlCode) {}
  // The first ISC error code of the status vector (isc_xxx), 0 if none.
  intptr_t GdsCode() const { return ErrorCode(); }

 protected:
  // For the kinds below, which construct the virtual base themselves.
  EFbError() : EProviderError(std::string(), 0, 0) {}
};

// A Firebird error of one kind: catch it as EFbError or as the kind.
template <typename Kind>
class EFbErrorOf final : public EFbError, public Kind {
 public:
  EFbErrorOf(std::string message, intptr_t gdsCode, int sqlCode)
      : EProviderError(std::move(message), gdsCode, sqlCode), EFbError(), Kind(std::string()) {}
};

// The kind of a Firebird status vector (isc_arg_gds codes and their
// arguments, ending at isc_arg_end); `committing` turns a lost connection
// into EOutcomeUnknown (the commit may have been done).
enum class TFbErrorKind { Lost, Refused, LockConflict, OutcomeUnknown, TooComplex };
TFbErrorKind FbErrorKind(const intptr_t* status, bool committing = false);
// Raises the error of `kind` with that message and codes.
[[noreturn]] void RaiseFbError(TFbErrorKind kind, std::string message, intptr_t gdsCode, int sqlCode);

// Creates the folder `dir` as a private Firebird root: links to the installed
// engine, plugins, messages, character sets and UDF folder, a databases.conf
// and a firebird.conf copied from the system one with `UdfAccess = Restrict
// UDF`. Each of `extraConf` ("Key = value") replaces the key's setting.
// Existing files in the folder are replaced, each by a rename: another
// process that uses the root meanwhile (the engine loaded from it) finds each
// file whole, old or new, and its mappings stay valid.
void PrepareFirebirdRoot(const std::string& dir, const std::vector<std::string>& extraConf = {});

// Prepares `dir` as above (with `extraConf`) and points this process's
// Firebird client at it (FIREBIRD, and FIREBIRD_LOCK = dir/lock). Must run
// before anything in the process touches the Firebird client: the client
// reads its root once.
void UsePrivateFirebirdRoot(const std::string& dir, const std::vector<std::string>& extraConf = {});

// Options for CreateFbDatabase.
struct TFbCreateOptions {
  int Dialect = 1;
  std::string CharSet = "NONE";  // the database's default character set
  std::string UserName = "SYSDBA";
  std::string Password;  // needed for a server, not for the embedded engine
  int PageSize = 8192;
};

// Creates a fresh database (an embedded path or host/port:path). Raises
// EFbError when it cannot.
void CreateFbDatabase(const std::string& dbName, const TFbCreateOptions& options = {});

// The factory of the Firebird objects.
class TNvFbProvider : public TNvProvider {
 public:
  explicit TNvFbProvider(TComponent* owner) : TNvProvider(owner) {}
  std::string ProviderName() override { return "Firebird"; }
  TNvQuery* NewQuery(TComponent* owner) override;
  TNVDatabase* NewDatabase(TComponent* owner) override;
  TNVTransaction* NewTransaction(TComponent* owner) override;
};

class TNvFbDatabase : public TNVDatabase {
 public:
  explicit TNvFbDatabase(TComponent* owner);
  ~TNvFbDatabase() override;

  std::string GetRoleName() override { return role_; }
  void SetRoleName(const std::string& value) override { role_ = value; }
  std::string GetUserName() override { return user_; }
  void SetUserName(const std::string& value) override { user_ = value; }
  std::string GetPassword() override { return password_; }
  void SetPassword(const std::string& value) override { password_ = value; }
  std::string GetCharSet() override { return charset_; }
  void SetCharSet(const std::string& value) override { charset_ = value; }
  std::string GetDBName() override { return dbname_; }
  void SetDBName(const std::string& value) override { dbname_ = value; }
  int GetSQLDialect() override;
  void SetSQLDialect(int value) override;
  bool GetConnected() override;
  void SetConnected(bool value) override;
  int64_t Gen_Id(const std::string& generator, int64_t increment) override;
  const void* DatabaseClass() override;
  bool GetCanSettleLimbo() override { return true; }
  TNvTransactionState GetTransactionState(int64_t id) override;
  void SettleLimbo(int64_t id, bool commit) override;
  void CancelOperation() override;
  void Abandon() override;
  void DropPreparedStatements() override;
  // Also for the open connection's next requests.
  void SetReplyTimeout(int seconds) override;
  std::vector<int64_t> GetLimboTransactions() override;

  // Ends the connection at once, as a broken network does (for tests of lost
  // connections): the server rolls back its running transactions and keeps
  // its prepared ones in limbo; GetConnected turns false.
  void Sever() noexcept;

  // Runs one statement as it is (DDL, PSQL, anything without parameters) in
  // the given transaction, which must be active.
  void ExecuteImmediate(TNVTransaction* transaction, const std::string& sql);

  // How many idle prepared statements the connection keeps (least recently
  // used ones are freed first).
  void SetStatementCacheSize(size_t size);
  size_t CachedStatementCount() const;
  // Frees the idle prepared statements (they keep the objects they use "in
  // use", which DDL on those objects would trip over). DDL run through a query
  // or ExecuteImmediate does this first.
  void FlushStatementCache() noexcept;
  // Statements prepared on this connection since it opened (for tests of the cache).
  uint64_t PrepareCount() const;

 private:
  friend class TNvFbTransaction;
  friend class TNvFbQuery;

  void Connect();
  void Disconnect() noexcept;
  // The open connection; raises when there is none or it is lost.
  fbclient::Connection& Live() const;

  std::string role_, user_, password_, charset_ = "NONE", dbname_;
  int dialect_ = 0;
  int db_dialect_ = 0;
  size_t cache_limit_ = 256;
  uint64_t last_prepare_count_ = 0;  // of the connection closed last
  // Null while not connected. Shared with the transactions, results and
  // statements made on it, which may outlive it.
  std::shared_ptr<fbclient::Connection> conn_;
  // Guards conn_ against CancelOperation from another thread.
  std::mutex conn_mutex_;
};

class TNvFbTransaction : public TNVTransaction {
 public:
  explicit TNvFbTransaction(TComponent* owner);
  ~TNvFbTransaction() override;

  bool GetActive() override;
  bool GetPrepared() override;
  // true starts a transaction; false rolls an open one back.
  void SetActive(bool value) override;
  const void* TransactionClass() override;

 protected:
  void DoSetDatabase(TNVDatabase* database) override;
  void DoCommit() override;
  void DoCommitRetaining() override;
  void DoRollback() override;
  void DoRollbackRetaining() override;
  void DoStartTransaction() override;
  void DoPrepareCommit(const std::string& description) override;

 private:
  friend class TNvFbDatabase;
  friend class TNvFbQuery;

  // The running native transaction; raises unless it is running and its
  // connection answers.
  fbclient::TransactionState& Running() const;
  // Ends the native transaction: rolled back when the connection answers and
  // it is not prepared, left prepared otherwise.
  void Abandon() noexcept;

  // The native transaction while one runs (its connection may have closed
  // it since: then it is no longer active).
  std::shared_ptr<fbclient::TransactionState> state_;
};

// Column layout of a result or parameter, taken from the statement's metadata.
struct TFbColumn {
  std::string name;
  unsigned type = 0;  // SQL_xxx without the null bit
  int subType = 0;
  int scale = 0;
  unsigned length = 0;
  unsigned charSet = 0;
  unsigned offset = 0;
  unsigned nullOffset = 0;
  // The table column it stands for, where the statement says (array values
  // take their layout from it).
  std::string relation;
  std::string field;
};

class TNvFbField : public TNVField {
 public:
  // A result column of `query` at `index`.
  TNvFbField(TNvFbQuery* query, unsigned index, const TFbColumn& column);
  // A parameter.
  explicit TNvFbField(std::string name);

  Variant GetValue() override;
  void SetValue(const Variant& value) override;
  std::string GetAsString() override;
  void SetAsString(const std::string& value) override;
  int32_t GetAsInteger() override;
  void SetAsInteger(int32_t value) override;
  double GetAsFloat() override;
  void SetAsFloat(double value) override;
  double GetAsDateTime() override;
  void SetAsDateTime(double value) override;
  int64_t GetAsCurrency() override;
  void SetAsCurrency(int64_t value) override;
  TFieldType GetDataType() override;
  int GetSize() override;

 private:
  friend class TNvFbQuery;
  // The value held by a parameter, the column layout once known.
  const Variant& ParamValue() const { return param_value_; }
  void SetColumn(const TFbColumn& column) {
    column_ = column;
    has_column_ = true;
  }
  void Detach() { query_ = nullptr; }

  TNvFbQuery* query_ = nullptr;  // null for parameters and after the query went away
  unsigned index_ = 0;
  TFbColumn column_;
  bool has_column_ = false;
  bool is_param_ = false;
  Variant param_value_ = Variant::Null();
};

class TNvFbQuery : public TNvQuery {
 public:
  explicit TNvFbQuery(TComponent* owner);
  ~TNvFbQuery() override;

  bool GetActive() override;
  int GetRecordCount() override { return record_count_; }
  // Asked of the server only when wanted: an execute alone costs no
  // row-count request.
  int GetRowsAffected() override;
  bool GetEof() override { return !HasRow(); }

  // false: the final text goes to the server without the parameter scan.
  void SetParamCheck(bool value) {
    if (value != param_check_) parsed_ = false;
    param_check_ = value;
  }
  bool GetParamCheck() const { return param_check_; }
  // The text handed to the server (markers in place of the named parameters).
  const std::string& PositionalSQL() const { return positional_sql_; }

 protected:
  void DoSetSQL(const std::string& text) override;
  std::string DoGetSQL() override { return final_sql_; }
  void DoSetDatabase(TNVDatabase* database) override;
  void DoSetTransaction(TNVTransaction* transaction) override;
  void InitFields() override;
  void InitParams() override;
  void DoExec() override;
  void DoClose() override;
  void DoNext() override;
  void DoUnPrepare() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TNvFbField;
  // The client objects of the query: statement, result, message layouts.
  struct Native;

  bool HasRow() const;
  // The value of a result column in the current row.
  Variant ColumnValue(const TFbColumn& column);
  void CloseCursor() noexcept;
  void ReturnStatement() noexcept;
  void DetachFields() noexcept;

  TNvFbDatabase* FbDb() const;
  TNvFbTransaction* FbTr() const;
  // The parts of DoExec, in order.
  void PrepareStatement(const std::shared_ptr<fbclient::Connection>& conn, fbclient::TransactionState& tx);
  void BindParams(fbclient::TransactionState& tx, fbclient::Status& st, std::vector<unsigned char>& inBuf);
  void RunStatement(const std::shared_ptr<fbclient::TransactionState>& tx, fbclient::Status& st,
                    std::vector<unsigned char>& inBuf);

  std::string final_sql_;
  std::string positional_sql_;
  std::vector<std::string> param_names_;  // distinct names, in order of first use
  std::vector<size_t> marker_param_;      // for each marker, its index in param_names_
  bool param_check_ = true;
  bool parsed_ = false;  // positional_sql_ and the names are final_sql_'s

  std::unique_ptr<Native> native_;
  std::vector<TFbColumn> columns_;
  std::vector<unsigned char> out_buf_;
  bool has_row_ = false;
  int record_count_ = -1;
  int rows_affected_ = -1;
  bool rows_affected_known_ = true;  // false: ask the statement when wanted
};

// Turns ":name" parameters into "?" markers. `names` receives, for each
// marker in order, the parameter name as written.
std::string ConvertNamedParams(const std::string& sql, std::vector<std::string>& names);

}  // namespace replidex
