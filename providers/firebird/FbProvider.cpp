/*
 * Creates and opens Firebird databases, runs their transactions, caches prepared statements and
 * converts field values. A running transaction registers with the database it started on, and
 * closing the attachment first releases the registered queries, then the transactions, then the
 * idle statements, since each needs the attachment to end properly. Client calls that end an
 * object (detach, commit, rollback, disconnect, free) also give up its handle when they succeed,
 * so release() follows only a failed or skipped one. Errors pass through Check or Raise, which can
 * mark the connection lost; from then on cleanup no longer talks to the server.
 */
#include "firebird/FbProvider.h"

#include <cmath>
#include <cstring>
#include <typeinfo>

#include "firebird/FbClient.h"

namespace replidex {

using namespace Firebird;
using fbclient::Check;
using fbclient::Master;
using fbclient::Status;

namespace {

// Builds a DPB; the buffer is copied out so that the builder can go at once.
class Dpb {
 public:
  Dpb() {
    Status st;
    builder_ = Master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    // When this throws, the destructor does not run, so dispose() is not called on a builder that
    // was never made.
    Check(st, nullptr);
  }
  ~Dpb() { builder_->dispose(); }
  void Str(unsigned char tag, const std::string& value) {
    Status st;
    builder_->insertString(&st, tag, value.c_str());
    Check(st, nullptr);
  }
  void Int(unsigned char tag, int value) {
    Status st;
    builder_->insertInt(&st, tag, value);
    Check(st, nullptr);
  }
  std::vector<unsigned char> Bytes() {
    Status st;
    const unsigned char* b = builder_->getBuffer(&st);
    unsigned len = builder_->getBufferLength(&st);
    Check(st, nullptr);
    return std::vector<unsigned char>(b, b + len);
  }

 private:
  IXpbBuilder* builder_;
};

// Tells whether a name can stand in SQL without quotes: an ASCII letter first, then letters,
// digits, '_' or '$'. "GEN_1" passes; "1GEN", "my gen" and an empty name do not.
bool ValidPlainName(const std::string& name) {
  if (name.empty()) return false;
  char c = name[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  for (char ch : name)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
          ch == '$'))
      return false;
  return true;
}

}  // namespace

// ---- creating databases ----

void CreateFbDatabase(const std::string& dbName, const TFbCreateOptions& options) {
  Dpb dpb;
  dpb.Str(isc_dpb_user_name, options.UserName.empty() ? "SYSDBA" : options.UserName);
  // An empty password is left out of the DPB altogether rather than sent as an empty string.
  if (!options.Password.empty()) dpb.Str(isc_dpb_password, options.Password);
  dpb.Int(isc_dpb_sql_dialect, options.Dialect);
  dpb.Int(isc_dpb_page_size, options.PageSize);
  if (!options.CharSet.empty()) {
    dpb.Str(isc_dpb_set_db_charset, options.CharSet);
    dpb.Str(isc_dpb_lc_ctype, options.CharSet);
  }
  std::vector<unsigned char> bytes = dpb.Bytes();
  Status st;
  IProvider* prov = Master()->getDispatcher();
  IAttachment* att = prov->createDatabase(&st, dbName.c_str(), static_cast<unsigned>(bytes.size()), bytes.data());
  // Released before the check, because Check throws on failure and the provider reference would
  // leak.
  prov->release();
  Check(st, nullptr);
  // Creating a database also attaches to it; this attachment is not wanted, so it is closed here
  // and callers connect separately.
  att->detach(&st);
  if (st.Failed()) {
    att->release();
    Check(st, nullptr);
  }
}

// ---- provider ----

TNvQuery* TNvFbProvider::NewQuery(TComponent* owner) { return new TNvFbQuery(owner); }
TNVDatabase* TNvFbProvider::NewDatabase(TComponent* owner) { return new TNvFbDatabase(owner); }
TNVTransaction* TNvFbProvider::NewTransaction(TComponent* owner) { return new TNvFbTransaction(owner); }

// ---- database ----

TNvFbDatabase::TNvFbDatabase(TComponent* owner) : TNVDatabase(owner) {}

TNvFbDatabase::~TNvFbDatabase() { Disconnect(); }

// The address of the type's type_info serves as an identity token for the class.
const void* TNvFbDatabase::DatabaseClass() { return &typeid(TNvFbDatabase); }

// Gives 0 when no dialect is set and no connection has been opened yet, because the database's own
// dialect is only learned in Connect.
int TNvFbDatabase::GetSQLDialect() { return dialect_ != 0 ? dialect_ : db_dialect_; }

// A lost connection still holds `att_` until it is closed, so a non-null handle alone does not
// mean connected.
bool TNvFbDatabase::GetConnected() { return att_ != nullptr && !lost_; }

void TNvFbDatabase::SetConnected(bool value) {
  if (value) {
    if (att_ && !lost_) return;
    // A lost attachment still has queries, transactions and a handle to let go of; Connect would
    // overwrite `att_` without doing so.
    if (att_) Disconnect();
    Connect();
  } else {
    Disconnect();
  }
}

void TNvFbDatabase::RaiseLost() const {
  throw EFbError("Connection lost to database", isc_network_error, -902);
}

// Expects `att_` to be null. The handle is stored only after the check, so a failed attach leaves
// the object disconnected.
void TNvFbDatabase::Connect() {
  Dpb dpb;
  dpb.Str(isc_dpb_user_name, user_.empty() ? "SYSDBA" : user_);
  if (!password_.empty()) dpb.Str(isc_dpb_password, password_);
  if (!role_.empty()) dpb.Str(isc_dpb_sql_role_name, role_);
  dpb.Str(isc_dpb_lc_ctype, charset_.empty() ? "NONE" : charset_);
  std::vector<unsigned char> bytes = dpb.Bytes();
  Status st;
  IProvider* prov = Master()->getDispatcher();
  IAttachment* att = prov->attachDatabase(&st, dbname_.c_str(), static_cast<unsigned>(bytes.size()), bytes.data());
  prov->release();
  Check(st, nullptr);
  {
    std::lock_guard<std::mutex> lock(att_mutex_);
    att_ = att;
  }
  lost_ = false;
  prepare_count_ = 0;
  // The database's own dialect, used when none is set.
  const unsigned char items[] = {isc_info_db_sql_dialect, isc_info_end};
  unsigned char info[32] = {0};
  // The reply is a tag byte, a two-byte length with the low byte first, then the value. A reply of
  // {tag, 1, 0, 1} sets dialect 1; a failed or different reply leaves 3 and does not fail the
  // connect.
  att_->getInfo(&st, sizeof items, items, sizeof info, info);
  db_dialect_ = 3;
  if (!st.Failed() && info[0] == isc_info_db_sql_dialect) {
    unsigned len = info[1] | (info[2] << 8);
    if (len >= 1) db_dialect_ = info[3];
  }
}

// Lets go of the queries and transactions, then of the attachment: detached
// while the connection still answers, released otherwise.
void TNvFbDatabase::CloseAttachment() noexcept {
  // The sets are swapped out before the loops, so objects that unregister themselves along the way
  // do not change the set being walked.
  std::set<TNvFbQuery*> queries;
  queries.swap(queries_);
  for (TNvFbQuery* q : queries) q->ReleaseNative(true);
  std::set<TNvFbTransaction*> transactions;
  transactions.swap(transactions_);
  for (TNvFbTransaction* t : transactions) t->Abandon(!lost_);
  FreeIdle(0);
  IAttachment* att = nullptr;
  {
    // `att_` is cleared only now, because the steps above consult it to decide whether they may
    // still talk to the server. The detach then works on the local copy outside the lock:
    // CancelOperation has either finished with the handle or finds null.
    std::lock_guard<std::mutex> lock(att_mutex_);
    att = att_;
    att_ = nullptr;
  }
  Status st;
  if (!lost_) att->detach(&st);
  if (lost_ || st.Failed()) att->release();
}

void TNvFbDatabase::Disconnect() noexcept {
  if (!att_) return;
  CloseAttachment();
  lost_ = false;
}

// `lost_` is set only after CloseAttachment, so a live connection is still detached in order and
// its prepared transactions stay in limbo. A later SetConnected(true) opens a new attachment.
void TNvFbDatabase::Sever() noexcept {
  if (!att_) return;
  CloseAttachment();
  lost_ = true;
}

void TNvFbDatabase::CancelOperation() {
  // Held across the client call, so the thread that closes the connection cannot end the
  // attachment in the middle of it. The status is not checked: a cancel that fails goes
  // unreported.
  std::lock_guard<std::mutex> lock(att_mutex_);
  if (!att_) return;
  Status st;
  att_->cancelOperation(&st, fb_cancel_raise);
}

namespace {
// The state named by the error of a reconnect to a transaction that is not in
// limbo ("transaction N is committed").
TNvTransactionState StateOfReconnectError(const intptr_t* v) {
  // Status vector entries take two slots, a tag and a value, except isc_arg_cstring, which adds a
  // length. A wrong step would read values as tags.
  for (; v && *v != isc_arg_end; v += (*v == isc_arg_cstring ? 3 : 2)) {
    if (v[0] != isc_arg_string) continue;
    const std::string text = reinterpret_cast<const char*>(v[1]);
    if (text == "committed") return tsCommitted;
    if (text == "rolled back" || text == "dead") return tsRolledBack;
    if (text == "active") return tsActive;
  }
  return tsUnknown;
}
}  // namespace

// A handle on transaction `id` when it is in limbo; otherwise null, with the
// state the database names.
ITransaction* TNvFbDatabase::Reconnect(int64_t id, TNvTransactionState& state) {
  if (!att_) throw Exception("Database is not connected");
  if (lost_) RaiseLost();
  state = tsUnknown;
  if (id <= 0) return nullptr;
  unsigned char bytes[8];
  // The id goes out low byte first, in four bytes when it fits and eight otherwise: 258 becomes 02
  // 01 00 00.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((static_cast<uint64_t>(id) >> (8 * i)) & 0xFF);
  const unsigned length = static_cast<uint64_t>(id) > 0xFFFFFFFFu ? 8 : 4;
  Status st;
  ITransaction* tra = att_->reconnectTransaction(&st, length, bytes);
  if (!st.Failed()) {
    state = tsLimbo;
    return tra;
  }
  const intptr_t* v = st.Errors();
  bool notInLimbo = false;
  for (const intptr_t* p = v; p && *p != isc_arg_end; p += (*p == isc_arg_cstring ? 3 : 2))
    if (p[0] == isc_arg_gds && p[1] == isc_no_recon) notInLimbo = true;
  // Only "not in limbo" is an answer about the transaction; other errors, such as a broken
  // connection, are raised.
  if (!notInLimbo) fbclient::Raise(st, this);
  state = StateOfReconnectError(v);
  return nullptr;
}

// Asks by trying to take the transaction over. Success means it is in limbo, and the handle must
// then be given back without deciding the outcome.
TNvTransactionState TNvFbDatabase::GetTransactionState(int64_t id) {
  TNvTransactionState state = tsUnknown;
  if (ITransaction* tra = Reconnect(id, state)) {
    // Let go of it without ending it.
    Status ds;
    tra->disconnect(&ds);
    if (ds.Failed()) tra->release();
  }
  return state;
}

void TNvFbDatabase::SettleLimbo(int64_t id, bool commit) {
  TNvTransactionState state = tsUnknown;
  ITransaction* tra = Reconnect(id, state);
  if (!tra) throw EFbError("Transaction " + std::to_string(id) + " is not in limbo", isc_no_recon, -901);
  Status st;
  if (commit) tra->commit(&st);
  else tra->rollback(&st);
  if (st.Failed()) {
    // A second status keeps the error in `st` for Raise. Disconnecting lets go of the handle
    // without deciding the transaction, so settling can be tried again.
    Status ds;
    tra->disconnect(&ds);
    if (ds.Failed()) tra->release();
    fbclient::Raise(st, this);
  }
}

void TNvFbDatabase::FreeIdle(size_t keep) noexcept {
  while (idle_.size() > keep) {
    auto it = std::prev(idle_.end());
    // Several idle statements can share one text, so the index entry is found by its list iterator
    // and not by key alone. It must go before the list node, which owns the key and is what the
    // iterator points to.
    auto range = idle_index_.equal_range(it->first);
    for (auto r = range.first; r != range.second; ++r)
      if (r->second == it) {
        idle_index_.erase(r);
        break;
      }
    IStatement* stmt = it->second;
    idle_.erase(it);
    Status st;
    if (att_ && !lost_) stmt->free(&st);
    if (!att_ || lost_ || st.Failed()) stmt->release();
  }
}

std::string TNvFbDatabase::CacheKey(const std::string& sql, int dialect) {
  // Statements prepared in another dialect than the connection's are kept apart.
  if (dialect == 0 || dialect == GetSQLDialect()) return sql;
  // On a dialect 1 connection, a dialect 3 statement gets a byte of value 3 before its text, which
  // keeps it apart from the same text in dialect 1.
  return std::string(1, static_cast<char>(dialect)) + sql;
}

IStatement* TNvFbDatabase::AcquireStatement(const std::string& sql, ITransaction* tra, int dialect) {
  if (!att_) throw Exception("Database is not connected");
  if (lost_) RaiseLost();
  auto found = idle_index_.find(CacheKey(sql, dialect));
  // A hit leaves both the list and the index, so the statement belongs to the caller until
  // ReleaseStatement. A second query with the same text meanwhile prepares its own.
  if (found != idle_index_.end()) {
    auto it = found->second;
    idle_index_.erase(found);
    IStatement* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }
  Status st;
  IStatement* stmt = att_->prepare(&st, tra, static_cast<unsigned>(sql.size()), sql.c_str(),
                                   static_cast<unsigned>(dialect != 0 ? dialect : GetSQLDialect()),
                                   IStatement::PREPARE_PREFETCH_METADATA);
  Check(st, this);
  ++prepare_count_;
  return stmt;
}

void TNvFbDatabase::ReleaseStatement(const std::string& sql, IStatement* stmt, int dialect) {
  if (!stmt) return;
  if (!att_ || lost_ || cache_limit_ == 0) {
    Status st;
    if (att_ && !lost_) stmt->free(&st);
    if (!att_ || lost_ || st.Failed()) stmt->release();
    return;
  }
  // The newest goes to the front and FreeIdle takes from the back: with a limit of 2, returning A,
  // B and C frees A.
  idle_.emplace_front(CacheKey(sql, dialect), stmt);
  idle_index_.emplace(idle_.front().first, idle_.begin());
  FreeIdle(cache_limit_);
}

void TNvFbDatabase::ExecuteImmediate(TNVTransaction* transaction, const std::string& sql) {
  if (!att_) throw Exception("Database is not connected");
  if (lost_) RaiseLost();
  auto* tr = dynamic_cast<TNvFbTransaction*>(transaction);
  if (!tr || !tr->Native()) throw Exception("Transaction is not active");
  FreeIdle(0);
  Status st;
  att_->execute(&st, tr->Native(), static_cast<unsigned>(sql.size()), sql.c_str(),
                static_cast<unsigned>(GetSQLDialect()), nullptr, nullptr, nullptr, nullptr);
  Check(st, this);
}

int64_t TNvFbDatabase::Gen_Id(const std::string& generator, int64_t increment) {
  if (!att_) throw Exception("Database is not connected");
  if (lost_) RaiseLost();
  std::string name = Trim(generator);
  // A quoted name keeps its case while a plain one is folded to upper case by the database. A name
  // a"b is sent as "a""b".
  if (name.empty()) throw Exception("Gen_Id needs a generator name");
  // Anything but a plain name is quoted as an identifier, never pasted as SQL.
  if (!ValidPlainName(name)) name = "\"" + ReplaceString(name, "\"", "\"\"") + "\"";
  std::string sql = "select gen_id(" + name + ", " + std::to_string(increment) + ") from rdb$database";

  // The database's transaction when it is running, otherwise one of our own.
  auto* tr = dynamic_cast<TNvFbTransaction*>(Transaction());
  ITransaction* tra = (tr && tr->Native() && tr->FbDatabase() == this) ? tr->Native() : nullptr;
  bool own = tra == nullptr;
  Status st;
  if (own) {
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write, isc_tpb_wait};
    tra = att_->startTransaction(&st, sizeof tpb, tpb);
    Check(st, this);
  }
  IStatement* stmt = nullptr;
  IMessageMetadata* out = nullptr;
  int64_t result = 0;
  try {
    // Dialect 3, where GEN_ID gives all 64 bits (dialect 1 cuts them to 32).
    stmt = AcquireStatement(sql, tra, 3);
    out = stmt->getOutputMetadata(&st);
    Check(st, this);
    std::vector<TFbColumn> cols = fbclient::ReadColumns(out, this);
    std::vector<unsigned char> buf(out->getMessageLength(&st));
    Check(st, this);
    stmt->execute(&st, tra, nullptr, nullptr, out, buf.data());
    Check(st, this);
    result = fbclient::DecodeValue(cols.at(0), buf.data(), nullptr).AsInt64();
    out->release();
    out = nullptr;
    ReleaseStatement(sql, stmt, 3);
    // Cleared once handed back, so that the handler below does not return the statement twice when
    // the commit fails.
    stmt = nullptr;
    if (own) {
      tra->commit(&st);
      Check(st, this);
      // Commit has given up the handle; until then `own` stays true, so a failed commit is rolled
      // back below. Generator steps are outside transaction control and survive that rollback.
      own = false;
    }
  } catch (...) {
    if (out) out->release();
    if (stmt) ReleaseStatement(sql, stmt, 3);
    if (own) {
      Status rs;
      if (!lost_) tra->rollback(&rs);
      if (lost_ || rs.Failed()) tra->release();
    }
    throw;
  }
  return result;
}

// ---- transaction ----

TNvFbTransaction::~TNvFbTransaction() { Abandon(true); }

const void* TNvFbTransaction::TransactionClass() { return &typeid(TNvFbTransaction); }

TNvFbDatabase* TNvFbTransaction::FbDatabase() const { return attached_; }

// Switching to another database ends a running transaction first: rolled back, or left in limbo
// when prepared.
void TNvFbTransaction::DoSetDatabase(TNVDatabase* database) {
  if (database == Database()) return;
  // A running transaction stays with the connection it was started on.
  if (tra_) Abandon(true);
}

void TNvFbTransaction::Notification(TComponent* component, TOperation operation) {
  TNVTransaction::Notification(component, operation);
  if (operation == TOperation::opRemove && component == attached_) {
    // The database is being destroyed, so no rollback is tried on it.
    Abandon(false);
    attached_ = nullptr;
  }
}

void TNvFbTransaction::CloseCursors() noexcept {
  std::set<TNvFbQuery*> queries;
  queries.swap(queries_);
  for (TNvFbQuery* q : queries) q->ReleaseNative(false);
}

// Needs a non-null `tra_`. Failures are swallowed because this runs in destructors and on
// disconnect; the handle is gone afterwards in any case.
void TNvFbTransaction::EndNative(bool tryRollback) noexcept {
  Status st;
  bool canTalk = tryRollback && attached_ && attached_->GetConnected();
  if (canTalk && prepared_) {
    // Its outcome belongs to whoever decides the two-phase commit.
    tra_->disconnect(&st);
  } else if (canTalk) {
    tra_->rollback(&st);
  }
  if (!canTalk || st.Failed()) tra_->release();
  tra_ = nullptr;
  prepared_ = false;
}

void TNvFbTransaction::Detach() noexcept {
  if (attached_) attached_->Unregister(this);
  attached_ = nullptr;
}

// Cursors close first since they live inside the transaction. `tra_` and `attached_` are set and
// cleared together, so without a transaction there is nothing to detach.
void TNvFbTransaction::Abandon(bool tryRollback) noexcept {
  CloseCursors();
  if (!tra_) return;
  EndNative(tryRollback);
  Detach();
}

void TNvFbTransaction::DoStartTransaction() {
  auto* db = dynamic_cast<TNvFbDatabase*>(Database());
  if (!db) throw Exception("Transaction has no Firebird database");
  if (tra_) throw Exception("Transaction is already active");
  if (!db->Native()) throw Exception("Database is not connected");
  if (!db->GetConnected()) db->RaiseLost();
  std::vector<unsigned char> tpb = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write, isc_tpb_wait};
  if (GetLockTimeout() > 0) {
    const uint32_t t = static_cast<uint32_t>(GetLockTimeout());
    // Tag, length 4, then the seconds low byte first: 300 gives 2C 01 00 00. Without this clause
    // the wait has no limit.
    tpb.insert(tpb.end(), {isc_tpb_lock_timeout, 4, static_cast<unsigned char>(t & 0xFF),
                           static_cast<unsigned char>((t >> 8) & 0xFF), static_cast<unsigned char>((t >> 16) & 0xFF),
                           static_cast<unsigned char>((t >> 24) & 0xFF)});
  }
  Status st;
  ITransaction* tra = db->Native()->startTransaction(&st, static_cast<unsigned>(tpb.size()), tpb.data());
  Check(st, db);
  // The database is our Database(), whose destruction the base class hears of.
  tra_ = tra;
  prepared_ = false;
  attached_ = db;
  db->Register(this);
}

namespace {
void RequireActive(ITransaction* tra) {
  if (!tra) throw Exception("Transaction is not active");
}
}  // namespace

void TNvFbTransaction::DoCommit() {
  RequireActive(tra_);
  if (!attached_->GetConnected()) attached_->RaiseLost();
  CloseCursors();
  Status st;
  tra_->commit(&st);
  // Throws before the fields below are cleared, so after a failed commit the transaction is still
  // active and can be rolled back; its cursors are already closed.
  Check(st, attached_);
  tra_ = nullptr;
  prepared_ = false;
  attached_->Unregister(this);
  attached_ = nullptr;
}

// The native transaction handle lives on, so cursors are not closed and the registration stays.
void TNvFbTransaction::DoCommitRetaining() {
  RequireActive(tra_);
  if (!attached_->GetConnected()) attached_->RaiseLost();
  Status st;
  tra_->commitRetaining(&st);
  Check(st, attached_);
}

void TNvFbTransaction::DoRollback() {
  RequireActive(tra_);
  if (!attached_->GetConnected()) attached_->RaiseLost();
  CloseCursors();
  Status st;
  tra_->rollback(&st);
  Check(st, attached_);
  tra_ = nullptr;
  prepared_ = false;
  attached_->Unregister(this);
  attached_ = nullptr;
}

void TNvFbTransaction::DoPrepareCommit(const std::string& description) {
  RequireActive(tra_);
  if (!attached_->GetConnected()) attached_->RaiseLost();
  if (prepared_) return;
  CloseCursors();
  Status st;
  tra_->prepare(&st, static_cast<unsigned>(description.size()),
                reinterpret_cast<const unsigned char*>(description.data()));
  Check(st, attached_);
  // From here on EndNative disconnects instead of rolling back, and a second prepare returns
  // early.
  prepared_ = true;
}

void TNvFbTransaction::DoRollbackRetaining() {
  RequireActive(tra_);
  if (!attached_->GetConnected()) attached_->RaiseLost();
  Status st;
  tra_->rollbackRetaining(&st);
  Check(st, attached_);
}

void TNvFbTransaction::SetActive(bool value) {
  if (value) {
    if (!tra_) StartTransaction();
  } else if (tra_) {
    if (prepared_) {
      Abandon(true);
    } else if (attached_ && attached_->GetConnected()) {
      CloseCursors();
      Status st;
      tra_->rollback(&st);
      // Unlike DoRollback, a failed rollback still leaves the object inactive: the handle is
      // released and the fields cleared before the error is raised. `db` is saved for Raise
      // because `attached_` is null by then.
      bool failed = st.Failed();
      if (failed) tra_->release();
      tra_ = nullptr;
      TNvFbDatabase* db = attached_;
      db->Unregister(this);
      attached_ = nullptr;
      if (failed) fbclient::Raise(st, db);
    } else {
      Abandon(false);
    }
  }
}

// ---- field ----

TNvFbField::TNvFbField(TNvFbQuery* query, unsigned index, const TFbColumn& column)
    : TNVField(column.name), query_(query), index_(index), column_(column), has_column_(true) {}

TNvFbField::TNvFbField(std::string name) : TNVField(std::move(name)), is_param_(true) {}

// Column values are decoded from the query's row buffer at each call, so they follow the current
// row and are null when there is none.
Variant TNvFbField::GetValue() {
  if (is_param_) return param_value_;
  if (!query_ || !query_->HasRow()) return Variant::Null();
  return fbclient::DecodeValue(column_, query_->RowBuffer(), query_);
}

void TNvFbField::SetValue(const Variant& value) {
  // Result columns are read-only: a value set on one is ignored.
  if (is_param_) param_value_ = value;
}
std::string TNvFbField::GetAsString() { return GetValue().AsString(); }
void TNvFbField::SetAsString(const std::string& value) { SetValue(Variant(value)); }
int32_t TNvFbField::GetAsInteger() { return GetValue().AsInteger(); }
void TNvFbField::SetAsInteger(int32_t value) { SetValue(Variant(value)); }
double TNvFbField::GetAsFloat() { return GetValue().AsFloat(); }
void TNvFbField::SetAsFloat(double value) { SetValue(Variant(value)); }
double TNvFbField::GetAsDateTime() { return GetValue().AsDateTime(); }
void TNvFbField::SetAsDateTime(double value) { SetValue(Variant::FromDateTime(value)); }

int64_t TNvFbField::GetAsCurrency() {
  Variant v = GetValue();
  if (v.IsNull()) return 0;
  if (v.Type() == VarType::String) {
    // Exact decimal text: scale to four decimals without going through a double.
    std::string s = Trim(v.AsString());
    bool negative = !s.empty() && s[0] == '-';
    if (negative || (!s.empty() && s[0] == '+')) s.erase(0, 1);
    size_t dot = s.find('.');
    std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
    std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
    bool digits = !whole.empty() || !frac.empty();
    for (char c : whole + frac) digits = digits && c >= '0' && c <= '9';
    // Up to 14 whole digits times 10000 fits in 64 bits. "-12.34567" splits into 12 and 34567; the
    // fifth decimal rounds up, giving 120000 + 3456 + 1, so -123457. Longer numbers and other
    // text, such as an exponent, go through the double below.
    if (digits && whole.size() <= 14) {
      int round = frac.size() > 4 && frac[4] >= '5' ? 1 : 0;
      frac.resize(4, '0');
      int64_t r = (whole.empty() ? 0 : std::stoll(whole)) * 10000 + std::stoll(frac) + round;
      return negative ? -r : r;
    }
  }
  return std::llround(v.AsFloat() * 10000.0);
}

void TNvFbField::SetAsCurrency(int64_t value) {
  bool negative = value < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string frac = std::to_string(mag % 10000);
  // Pads to four decimals: -5 has the fraction "5", which becomes "0005" and the text "-0.0005".
  frac.insert(0, 4 - frac.size(), '0');
  SetValue(Variant((negative ? "-" : "") + std::to_string(mag / 10000) + "." + frac));
}

// A parameter has no type or size until SetColumn gives it a layout.
TFieldType TNvFbField::GetDataType() { return has_column_ ? fbclient::FieldTypeOf(column_) : ftUnknown; }

int TNvFbField::GetSize() { return has_column_ ? fbclient::FieldSizeOf(column_) : 0; }

}  // namespace replidex
