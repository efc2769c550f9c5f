#include <replidex/firebird/FbProvider.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "FbClient.h"

namespace replidex {

using namespace Firebird;
using fbclient::Check;
using fbclient::Connection;
using fbclient::Dpb;
using fbclient::Master;
using fbclient::PooledStatement;
using fbclient::Ref;
using fbclient::Status;
using fbclient::TransactionState;

namespace {

bool ValidPlainName(const std::string& name) {
  if (name.empty()) return false;
  char c = name[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  for (char ch : name)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$'))
      return false;
  return true;
}

}  // namespace

// ---- creating databases ----

void CreateFbDatabase(const std::string& dbName, const TFbCreateOptions& options) {
  Dpb dpb;
  dpb.Str(isc_dpb_user_name, options.UserName.empty() ? "SYSDBA" : options.UserName);
  if (!options.Password.empty()) dpb.Str(isc_dpb_password, options.Password);
  dpb.Int(isc_dpb_sql_dialect, options.Dialect);
  dpb.Int(isc_dpb_page_size, options.PageSize);
  if (!options.CharSet.empty()) {
    dpb.Str(isc_dpb_set_db_charset, options.CharSet);
    dpb.Str(isc_dpb_lc_ctype, options.CharSet);
  }
  std::vector<unsigned char> bytes = dpb.Bytes();
  Status st;
  Ref<IAttachment> att(Ref<IProvider>(Master()->getDispatcher())
                           ->createDatabase(&st, dbName.c_str(), static_cast<unsigned>(bytes.size()), bytes.data()));
  Check(st, nullptr);
  if (!att.Finish(st, [](IAttachment* a, CheckStatusWrapper* s) { a->detach(s); })) Check(st, nullptr);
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

void TNvFbDatabase::SetSQLDialect(int value) {
  dialect_ = value;
  if (conn_) conn_->SetDialect(GetSQLDialect());
}

bool TNvFbDatabase::GetConnected() { return conn_ && conn_->Usable(); }

void TNvFbDatabase::SetConnected(bool value) {
  if (value) {
    if (GetConnected()) return;
    Disconnect();
    Connect();
  } else {
    Disconnect();
  }
}

Connection& TNvFbDatabase::Live() const {
  if (!conn_) throw Exception("Database is not connected");
  conn_->Require();
  return *conn_;
}

void TNvFbDatabase::Connect() {
  Dpb dpb;
  dpb.Str(isc_dpb_user_name, user_.empty() ? "SYSDBA" : user_);
  if (!password_.empty()) dpb.Str(isc_dpb_password, password_);
  if (!role_.empty()) dpb.Str(isc_dpb_sql_role_name, role_);
  dpb.Str(isc_dpb_lc_ctype, charset_.empty() ? "NONE" : charset_);
  const int timeout = GetReplyTimeout();
  if (timeout > 0) dpb.Int(isc_dpb_connect_timeout, timeout);
  std::vector<unsigned char> bytes = dpb.Bytes();
  Status st;
  // The client's connect timeout covers the TCP connect; a server that
  // accepts and then stays silent is cut by the watchdog.
  const std::vector<fbclient::SocketId> before = fbclient::OpenSockets();
  Ref<IAttachment> att;
  std::atomic<bool> cut{false};
  // The database's own dialect, used when none is set: asked then only (one
  // round trip), under the same watch as the attach.
  const unsigned char items[] = {isc_info_db_sql_dialect, isc_info_end};
  unsigned char info[32] = {0};
  {
    std::unique_ptr<fbclient::Watchdog> watchdog;
    if (timeout > 0) {
      watchdog = std::make_unique<fbclient::Watchdog>([&before, &cut] {
        cut = true;
        fbclient::ShutDown(fbclient::SocketsSince(before));
      });
      watchdog->Arm(std::chrono::seconds(timeout));
    }
    att = Ref<IAttachment>(
        Ref<IProvider>(Master()->getDispatcher())
            ->attachDatabase(&st, dbname_.c_str(), static_cast<unsigned>(bytes.size()), bytes.data()));
    if (!st.Failed() && dialect_ == 0) {
      Status ist;
      att->getInfo(&ist, sizeof items, items, sizeof info, info);
      if (ist.Failed()) info[0] = 0;
    }
  }
  const std::string silent = "The database did not answer within " + std::to_string(timeout) + " s";
  try {
    Check(st, nullptr);
  } catch (const EFbError& e) {
    if (!cut) throw;
    RaiseFbError(TFbErrorKind::Lost, silent + " (" + e.Message() + ")", e.GdsCode(), e.SQLCode());
  }
  // Cut after the attach: the attachment is let go of without a word.
  if (cut) RaiseFbError(TFbErrorKind::Lost, silent, isc_network_error, -902);
  db_dialect_ = 3;
  if (info[0] == isc_info_db_sql_dialect) {
    unsigned len = info[1] | (info[2] << 8);
    if (len >= 1) db_dialect_ = info[3];
  }
  auto conn = std::make_shared<Connection>(std::move(att), GetSQLDialect());
  conn->SetCacheLimit(cache_limit_);
  conn->SetSockets(fbclient::SocketsSince(before));
  conn->SetReplyTimeout(timeout);
  std::lock_guard<std::mutex> lock(conn_mutex_);
  conn_ = std::move(conn);
}

// Lets go of the connection: its transactions end, then it is detached while
// it still answers. The transactions, results and statements that share it
// only let go of what they hold from then on.
void TNvFbDatabase::Disconnect() noexcept {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    conn.swap(conn_);
  }
  if (!conn) return;
  conn->Close();
  last_prepare_count_ = conn->PrepareCount();
}

void TNvFbDatabase::Sever() noexcept { Disconnect(); }

void TNvFbDatabase::CancelOperation() {
  std::lock_guard<std::mutex> lock(conn_mutex_);
  if (conn_) conn_->Cancel();
}

void TNvFbDatabase::Abandon() {
  std::lock_guard<std::mutex> lock(conn_mutex_);
  if (conn_) conn_->Abandon("The connection was abandoned");
}

std::vector<int64_t> TNvFbDatabase::GetLimboTransactions() {
  Connection& conn = Live();
  const auto watch = conn.Watch();
  // isc_info_limbo: one item per transaction in limbo, each with its number.
  const unsigned char items[] = {isc_info_limbo, isc_info_end};
  std::vector<unsigned char> info(65536);
  Status st;
  conn.Attachment()->getInfo(&st, sizeof items, items, static_cast<unsigned>(info.size()), info.data());
  Check(st, &conn);
  std::vector<int64_t> ids;
  for (size_t at = 0; at + 3 <= info.size() && info[at] == isc_info_limbo;) {
    const unsigned len = info[at + 1] | (info[at + 2] << 8);
    if (at + 3 + len > info.size() || len == 0 || len > 8) break;
    uint64_t id = 0;
    for (unsigned i = 0; i < len; ++i) id |= static_cast<uint64_t>(info[at + 3 + i]) << (8 * i);
    ids.push_back(static_cast<int64_t>(id));
    at += 3 + len;
  }
  return ids;
}

void TNvFbDatabase::SetStatementCacheSize(size_t size) {
  cache_limit_ = size;
  if (conn_) conn_->SetCacheLimit(size);
}

size_t TNvFbDatabase::CachedStatementCount() const { return conn_ ? conn_->IdleCount() : 0; }

void TNvFbDatabase::FlushStatementCache() noexcept {
  if (conn_) conn_->FreeIdle(0);
}

void TNvFbDatabase::DropPreparedStatements() {
  if (conn_) conn_->DropStatements();
}

void TNvFbDatabase::SetReplyTimeout(int seconds) {
  TNVDatabase::SetReplyTimeout(seconds);
  if (conn_) conn_->SetReplyTimeout(GetReplyTimeout());
}

uint64_t TNvFbDatabase::PrepareCount() const { return conn_ ? conn_->PrepareCount() : last_prepare_count_; }

namespace {
// The state named by the error of a reconnect to a transaction that is not in
// limbo ("transaction N is committed").
TNvTransactionState StateOfReconnectError(const intptr_t* v) {
  for (; v && *v != isc_arg_end; v += (*v == isc_arg_cstring ? 3 : 2)) {
    if (v[0] != isc_arg_string) continue;
    const std::string text = reinterpret_cast<const char*>(v[1]);
    if (text == "committed") return tsCommitted;
    if (text == "rolled back" || text == "dead") return tsRolledBack;
    if (text == "active") return tsActive;
  }
  return tsUnknown;
}

// A handle on transaction `id` when it is in limbo; otherwise none, with the
// state the database names.
Ref<ITransaction> Reconnect(Connection& conn, int64_t id, TNvTransactionState& state) {
  state = tsUnknown;
  if (id <= 0) return {};
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((static_cast<uint64_t>(id) >> (8 * i)) & 0xFF);
  const unsigned length = static_cast<uint64_t>(id) > 0xFFFFFFFFu ? 8 : 4;
  Status st;
  Ref<ITransaction> tra(conn.Attachment()->reconnectTransaction(&st, length, bytes));
  if (!st.Failed()) {
    state = tsLimbo;
    return tra;
  }
  const intptr_t* v = st.Errors();
  bool notInLimbo = false;
  for (const intptr_t* p = v; p && *p != isc_arg_end; p += (*p == isc_arg_cstring ? 3 : 2))
    if (p[0] == isc_arg_gds && p[1] == isc_no_recon) notInLimbo = true;
  if (!notInLimbo) fbclient::Raise(st, &conn);
  state = StateOfReconnectError(v);
  return {};
}

// Lets go of a reconnected transaction without ending it: the network
// client rolls back a transaction whose handle it lets go of (disconnect and
// release alike), so the handle stays with the connection until it ends.
void LeaveInLimbo(Connection& conn, Ref<ITransaction>& tra) noexcept {
  if (tra && conn.Usable()) conn.Park(std::move(tra));
  tra.Reset();
}
}  // namespace

TNvTransactionState TNvFbDatabase::GetTransactionState(int64_t id) {
  TNvTransactionState state = tsUnknown;
  Connection& conn = Live();
  const auto watch = conn.Watch();
  Ref<ITransaction> tra = Reconnect(conn, id, state);
  LeaveInLimbo(conn, tra);
  return state;
}

void TNvFbDatabase::SettleLimbo(int64_t id, bool commit) {
  Connection& conn = Live();
  const auto watch = conn.Watch();
  TNvTransactionState state = tsUnknown;
  Ref<ITransaction> tra = Reconnect(conn, id, state);
  if (!tra)
    throw EFbErrorOf<EStatementRefused>("Transaction " + std::to_string(id) + " is not in limbo", isc_no_recon, -901);
  Status st;
  const bool settled = commit ? tra.Finish(st, [](ITransaction* t, CheckStatusWrapper* s) { t->commit(s); })
                              : tra.Finish(st, [](ITransaction* t, CheckStatusWrapper* s) { t->rollback(s); });
  if (!settled) {
    LeaveInLimbo(conn, tra);
    fbclient::Raise(st, &conn, true);
  }
}

void TNvFbDatabase::ExecuteImmediate(TNVTransaction* transaction, const std::string& sql) {
  Connection& conn = Live();
  const auto watch = conn.Watch();
  auto* tr = dynamic_cast<TNvFbTransaction*>(transaction);
  if (!tr || !tr->GetActive()) throw Exception("Transaction is not active");
  conn.FreeIdle(0);
  Status st;
  conn.Attachment()->execute(&st, tr->state_->tra.get(), static_cast<unsigned>(sql.size()), sql.c_str(),
                             static_cast<unsigned>(GetSQLDialect()), nullptr, nullptr, nullptr, nullptr);
  Check(st, &conn);
}

int64_t TNvFbDatabase::Gen_Id(const std::string& generator, int64_t increment) {
  Connection& conn = Live();
  const auto watch = conn.Watch();
  std::string name = Trim(generator);
  if (name.empty()) throw Exception("Gen_Id needs a generator name");
  // Anything but a plain name is quoted as an identifier, never pasted as SQL.
  if (!ValidPlainName(name)) name = "\"" + ReplaceString(name, "\"", "\"\"") + "\"";
  std::string sql = "select gen_id(" + name + ", " + std::to_string(increment) + ") from rdb$database";

  // The database's transaction when it is running here, otherwise one of our
  // own, rolled back unless it commits.
  auto* tr = dynamic_cast<TNvFbTransaction*>(Transaction());
  std::shared_ptr<TransactionState> own;
  ITransaction* tra = nullptr;
  if (tr && tr->GetActive() && tr->state_->conn == conn_) {
    tra = tr->state_->tra.get();
  } else {
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write, isc_tpb_wait};
    own = conn.Start(tpb, sizeof tpb);
    tra = own->tra.get();
  }
  Status st;
  int64_t result = 0;
  {
    // Dialect 3, where GEN_ID gives all 64 bits (dialect 1 cuts them to 32).
    PooledStatement stmt(conn_, sql, 3, tra);
    Ref<IMessageMetadata> out(stmt->getOutputMetadata(&st));
    Check(st, &conn);
    std::vector<TFbColumn> cols = fbclient::ReadColumns(out.get(), &conn);
    std::vector<unsigned char> buf(out->getMessageLength(&st));
    Check(st, &conn);
    stmt->execute(&st, tra, nullptr, nullptr, out.get(), buf.data());
    Check(st, &conn);
    result = fbclient::DecodeValue(cols.at(0), buf.data(), nullptr).AsInt64();
  }
  if (own && !own->tra.Finish(st, [](ITransaction* t, CheckStatusWrapper* s) { t->commit(s); }))
    fbclient::Raise(st, &conn);
  return result;
}

// ---- transaction ----

TNvFbTransaction::TNvFbTransaction(TComponent* owner) : TNVTransaction(owner) {}

TNvFbTransaction::~TNvFbTransaction() { Abandon(); }

const void* TNvFbTransaction::TransactionClass() { return &typeid(TNvFbTransaction); }

bool TNvFbTransaction::GetActive() { return state_ && state_->Active(); }

bool TNvFbTransaction::GetPrepared() { return GetActive() && state_->prepared; }

void TNvFbTransaction::DoSetDatabase(TNVDatabase* database) {
  if (database == Database()) return;
  // A running transaction stays with the connection it was started on.
  Abandon();
}

void TNvFbTransaction::Abandon() noexcept {
  if (!state_) return;
  state_->End();
  state_.reset();
}

TransactionState& TNvFbTransaction::Running() const {
  if (!state_ || !state_->Active()) throw Exception("Transaction is not active");
  if (!state_->CanTalk()) fbclient::RaiseLost();
  return *state_;
}

void TNvFbTransaction::DoStartTransaction() {
  auto* db = dynamic_cast<TNvFbDatabase*>(Database());
  if (!db) throw Exception("Transaction has no Firebird database");
  if (GetActive()) throw Exception("Transaction is already active");
  Connection& conn = db->Live();
  const auto watch = conn.Watch();
  std::vector<unsigned char> tpb = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write, isc_tpb_wait};
  if (GetLockTimeout() > 0) {
    const uint32_t t = static_cast<uint32_t>(GetLockTimeout());
    tpb.insert(tpb.end(), {isc_tpb_lock_timeout, 4, static_cast<unsigned char>(t & 0xFF),
                           static_cast<unsigned char>((t >> 8) & 0xFF), static_cast<unsigned char>((t >> 16) & 0xFF),
                           static_cast<unsigned char>((t >> 24) & 0xFF)});
  }
  state_ = conn.Start(tpb.data(), static_cast<unsigned>(tpb.size()));
}

void TNvFbTransaction::DoCommit() {
  TransactionState& tx = Running();
  const auto watch = tx.conn->Watch();
  tx.CloseCursors(true);
  Status st;
  if (!tx.tra.Finish(st, [](ITransaction* t, CheckStatusWrapper* s) { t->commit(s); }))
    fbclient::Raise(st, tx.conn.get(), tx.prepared);
  state_.reset();
}

void TNvFbTransaction::DoCommitRetaining() {
  TransactionState& tx = Running();
  const auto watch = tx.conn->Watch();
  Status st;
  tx.tra->commitRetaining(&st);
  Check(st, tx.conn.get());
}

void TNvFbTransaction::DoRollback() {
  TransactionState& tx = Running();
  const auto watch = tx.conn->Watch();
  tx.CloseCursors(true);
  Status st;
  if (!tx.tra.Finish(st, [](ITransaction* t, CheckStatusWrapper* s) { t->rollback(s); }))
    fbclient::Raise(st, tx.conn.get());
  state_.reset();
}

void TNvFbTransaction::DoPrepareCommit(const std::string& description) {
  TransactionState& tx = Running();
  if (tx.prepared) return;
  const auto watch = tx.conn->Watch();
  tx.CloseCursors(true);
  Status st;
  tx.tra->prepare(&st, static_cast<unsigned>(description.size()),
                  reinterpret_cast<const unsigned char*>(description.data()));
  Check(st, tx.conn.get());
  tx.prepared = true;
}

void TNvFbTransaction::DoRollbackRetaining() {
  TransactionState& tx = Running();
  const auto watch = tx.conn->Watch();
  Status st;
  tx.tra->rollbackRetaining(&st);
  Check(st, tx.conn.get());
}

void TNvFbTransaction::SetActive(bool value) {
  if (value) {
    if (!GetActive()) StartTransaction();
    return;
  }
  if (!GetActive()) return;
  if (state_->prepared || !state_->CanTalk()) {
    // A prepared transaction stays prepared; one on a lost connection is
    // only let go of.
    Abandon();
    return;
  }
  // A rollback that fails is reported; the transaction is let go of anyway.
  std::shared_ptr<TransactionState> tx = std::move(state_);
  const auto watch = tx->conn->Watch();
  tx->CloseCursors(true);
  Status st;
  if (!tx->tra.Finish(st, [](ITransaction* t, CheckStatusWrapper* s) { t->rollback(s); })) {
    tx->tra.Reset();
    fbclient::Raise(st, tx->conn.get());
  }
}

// ---- field ----

TNvFbField::TNvFbField(TNvFbQuery* query, unsigned index, const TFbColumn& column)
    : TNVField(column.name), query_(query), index_(index), column_(column), has_column_(true) {}

TNvFbField::TNvFbField(std::string name) : TNVField(std::move(name)), is_param_(true) {}

Variant TNvFbField::GetValue() {
  if (is_param_) return param_value_;
  if (!query_) return Variant::Null();
  return query_->ColumnValue(column_);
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
