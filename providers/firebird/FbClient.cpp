#include "FbClient.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace replidex::fbclient {

using namespace Firebird;

namespace {
// Calls `each` with every error code (isc_arg_gds) of a status vector.
template <typename Each>
void ForEachCode(const intptr_t* v, Each each) {
  while (v && *v != isc_arg_end) {
    if (v[0] == isc_arg_gds) each(v[1]);
    v += v[0] == isc_arg_cstring ? 3 : 2;
  }
}

bool LostCode(intptr_t code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_shutinprog:
    case isc_att_shutdown:
    case isc_net_server_shutdown:
    case isc_bad_db_handle: return true;
    default: return false;
  }
}

bool LockCode(intptr_t code) {
  switch (code) {
    case isc_lock_conflict:
    case isc_deadlock:
    case isc_update_conflict:
    case isc_lock_timeout:
    case isc_concurrent_transaction: return true;
    default: return false;
  }
}

bool LimitCode(intptr_t code) {
  switch (code) {
    case isc_imp_exc:
    case isc_blktoobig:
    case isc_too_big_blr:
    case isc_req_depth_exceeded:
    case isc_too_many_contexts:
    case isc_ctx_too_big:
    case isc_dsql_too_many_values:
    case isc_token_too_long:
    case isc_max_args_exceeded:
    case isc_req_max_clones_exceeded:
    case isc_dsql_max_nesting:
    case isc_virmemexh: return true;
    default: return false;
  }
}
}  // namespace

bool IsConnectionLost(const intptr_t* v) {
  bool lost = false;
  ForEachCode(v, [&](intptr_t code) { lost = lost || LostCode(code); });
  return lost;
}

void Raise(Status& st, Connection* conn, bool committing) {
  const intptr_t* errors = st.Errors();
  intptr_t gds = (errors && errors[0] == isc_arg_gds) ? errors[1] : 0;
  const std::string abandoned = conn ? conn->AbandonReason() : std::string();
  TFbErrorKind kind = FbErrorKind(errors, committing);
  // Whatever the client makes of a socket shut down under it, the
  // connection is gone.
  if (!abandoned.empty()) kind = committing ? TFbErrorKind::OutcomeUnknown : TFbErrorKind::Lost;
  if (conn && (kind == TFbErrorKind::Lost || kind == TFbErrorKind::OutcomeUnknown)) conn->MarkLost();
  std::vector<char> buf(4096);
  Master()->getUtilInterface()->formatStatus(buf.data(), static_cast<unsigned>(buf.size()), &st);
  std::string message(buf.data());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "Firebird error " + std::to_string(gds);
  if (!abandoned.empty()) message = abandoned + " (" + message + ")";
  int sqlcode = static_cast<int>(isc_sqlcode(reinterpret_cast<const ISC_STATUS*>(errors)));
  RaiseFbError(kind, std::move(message), gds, sqlcode);
}

void RaiseLost() { throw EFbErrorOf<EConnectionLost>("Connection lost to database", isc_network_error, -902); }

// ---- DPB ----

Dpb::Dpb() {
  Status st;
  builder_.reset(Master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0));
  Check(st, nullptr);
}

void Dpb::Str(unsigned char tag, const std::string& value) {
  Status st;
  builder_->insertString(&st, tag, value.c_str());
  Check(st, nullptr);
}

void Dpb::Int(unsigned char tag, int value) {
  Status st;
  builder_->insertInt(&st, tag, value);
  Check(st, nullptr);
}

std::vector<unsigned char> Dpb::Bytes() {
  Status st;
  const unsigned char* b = builder_->getBuffer(&st);
  unsigned len = builder_->getBufferLength(&st);
  Check(st, nullptr);
  return std::vector<unsigned char>(b, b + len);
}

// ---- sockets and the watchdog ----

std::vector<SocketId> OpenSockets() {
  std::vector<SocketId> sockets;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return sockets;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode))
      sockets.push_back({static_cast<int>(fd), st.st_ino});
  }
  ::closedir(dir);
  return sockets;
}

std::vector<SocketId> SocketsSince(const std::vector<SocketId>& before) {
  std::vector<SocketId> added;
  for (const SocketId& s : OpenSockets()) {
    bool old = false;
    for (const SocketId& b : before) old = old || (b.fd == s.fd && b.inode == s.inode);
    if (!old) added.push_back(s);
  }
  return added;
}

void ShutDown(const std::vector<SocketId>& sockets) noexcept {
  for (const SocketId& s : sockets) {
    struct stat st {};
    // Only while the descriptor is still that socket: the client may have
    // closed it, and the number may name another file by now.
    if (::fstat(s.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == s.inode) ::shutdown(s.fd, SHUT_RDWR);
  }
}

Watchdog::Watchdog(std::function<void()> expire) : expire_(std::move(expire)), thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::Arm(std::chrono::milliseconds within) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + within;
  }
  cv_.notify_all();
}

void Watchdog::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  deadline_.reset();
}

void Watchdog::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    const auto deadline = *deadline_;
    if (cv_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
    if (!deadline_ || *deadline_ != deadline) continue;  // disarmed or armed again meanwhile
    deadline_.reset();
    lock.unlock();
    expire_();
    lock.lock();
  }
}

// ---- transactions and results ----

namespace {
// Adds `item` to `list`. Entries whose object went leave expired pointers;
// they are swept whenever the list is full, so that it stays in proportion
// to the objects alive.
template <typename T>
void Remember(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& item) {
  if (list.size() >= 8 && list.size() == list.capacity())
    std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
  list.push_back(item);
}
}  // namespace

bool TransactionState::CanTalk() const { return tra && conn && conn->Usable(); }

void TransactionState::Add(const std::shared_ptr<Cursor>& cursor) { Remember(cursors_, cursor); }

void TransactionState::CloseCursors(bool talk) noexcept {
  std::vector<std::weak_ptr<Cursor>> cursors;
  cursors.swap(cursors_);
  for (auto& weak : cursors)
    if (auto c = weak.lock()) c->Close(talk && CanTalk());
}

void TransactionState::End() noexcept {
  CloseCursors(true);
  if (!tra) return;
  if (prepared) {
    // Its outcome belongs to whoever decides the two-phase commit. The
    // network client rolls back a transaction whose handle it lets go of,
    // prepared or not: the handle stays with the connection until it is
    // detached.
    if (conn && conn->Usable()) conn->Park(std::move(tra));
    tra.Reset();
  } else {
    tra.EndOrRelease(CanTalk(), [](ITransaction* t, CheckStatusWrapper* s) { t->rollback(s); });
  }
  prepared = false;
}

void Cursor::Close(bool talk) noexcept {
  rs.EndOrRelease(talk, [](IResultSet* r, CheckStatusWrapper* s) { r->close(s); });
  open = false;
}

Cursor::~Cursor() { Close(tx && tx->CanTalk()); }

// ---- the connection ----

void Connection::Require() const {
  if (!att_) throw Exception("Database is not connected");
  if (lost_) RaiseLost();
}

void Connection::Close() noexcept {
  if (!att_) return;
  // The statements in use and the results go without a word, then the
  // transactions end.
  std::vector<std::weak_ptr<Ref<IStatement>>> inUse;
  inUse.swap(in_use_);
  for (auto& weak : inUse)
    if (auto stmt = weak.lock()) stmt->Reset();
  std::vector<std::weak_ptr<TransactionState>> transactions;
  transactions.swap(transactions_);
  for (auto& weak : transactions)
    if (auto t = weak.lock()) t->CloseCursors(false);
  for (auto& weak : transactions)
    if (auto t = weak.lock()) t->End();
  FreeIdle(0);
  Ref<IAttachment> att = std::move(att_);
  {
    const auto watch = Watch();
    att.EndOrRelease(!lost_ && AbandonReason().empty(), [](IAttachment* a, CheckStatusWrapper* s) { a->detach(s); });
  }
  // Once detached (or lost) the client has nobody to roll them back with.
  parked_.clear();
  watchdog_.reset();
}

void Connection::Cancel() noexcept {
  if (!att_) return;
  Status st;
  att_->cancelOperation(&st, fb_cancel_raise);
}

void Connection::SetSockets(std::vector<SocketId> sockets) { sockets_ = std::move(sockets); }

void Connection::Abandon(const std::string& reason) noexcept {
  // The embedded engine has no link to cut: a cancel is all it takes.
  if (sockets_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(abandon_mutex_);
    if (abandon_reason_.empty()) abandon_reason_ = reason;
  }
  ShutDown(sockets_);
}

std::string Connection::AbandonReason() const {
  std::lock_guard<std::mutex> lock(abandon_mutex_);
  return abandon_reason_;
}

void Connection::SetReplyTimeout(int seconds) {
  reply_timeout_ = seconds;
  // The request in progress keeps the time it was given; the next ones take
  // the new one, which the message names.
  if (seconds > 0 && !watchdog_ && !sockets_.empty())
    watchdog_ = std::make_unique<Watchdog>(
        [this] { Abandon("The database did not answer within " + std::to_string(armed_timeout_.load()) + " s"); });
}

Connection::Request::Request(Connection* conn) : conn_(conn) {
  if (conn_->watch_depth_++ == 0 && conn_->watchdog_ && conn_->reply_timeout_ > 0) {
    conn_->armed_timeout_ = conn_->reply_timeout_;
    conn_->watchdog_->Arm(std::chrono::seconds(conn_->reply_timeout_));
  }
}

Connection::Request::~Request() {
  if (--conn_->watch_depth_ == 0 && conn_->watchdog_) conn_->watchdog_->Disarm();
}

std::shared_ptr<TransactionState> Connection::Start(const unsigned char* tpb, unsigned length) {
  Require();
  Status st;
  Ref<ITransaction> tra(att_->startTransaction(&st, length, tpb));
  Check(st, this);
  auto state = std::make_shared<TransactionState>(shared_from_this(), std::move(tra));
  Remember(transactions_, state);
  return state;
}

std::string Connection::CacheKey(const std::string& sql, int dialect) const {
  // Statements prepared in another dialect than the connection's are kept apart.
  if (dialect == 0 || dialect == dialect_) return sql;
  return std::string(1, static_cast<char>(dialect)) + sql;
}

void Connection::FreeStatement(Ref<IStatement>& stmt) noexcept {
  stmt.EndOrRelease(Usable(), [](IStatement* p, CheckStatusWrapper* s) { p->free(s); });
}

void Connection::FreeIdle(size_t keep) noexcept {
  while (idle_.size() > keep) {
    auto it = std::prev(idle_.end());
    auto range = idle_index_.equal_range(it->first);
    for (auto r = range.first; r != range.second; ++r)
      if (r->second == it) {
        idle_index_.erase(r);
        break;
      }
    Ref<IStatement> stmt = std::move(it->second);
    idle_.erase(it);
    FreeStatement(stmt);
  }
}

std::shared_ptr<Ref<IStatement>> Connection::Acquire(const std::string& sql, ITransaction* tra, int dialect) {
  Require();
  std::shared_ptr<Ref<IStatement>> stmt;
  auto found = idle_index_.find(CacheKey(sql, dialect));
  if (found != idle_index_.end()) {
    auto it = found->second;
    idle_index_.erase(found);
    stmt = std::make_shared<Ref<IStatement>>(std::move(it->second));
    idle_.erase(it);
  } else {
    Status st;
    Ref<IStatement> prepared(att_->prepare(&st, tra, static_cast<unsigned>(sql.size()), sql.c_str(),
                                           static_cast<unsigned>(dialect != 0 ? dialect : dialect_),
                                           IStatement::PREPARE_PREFETCH_METADATA));
    Check(st, this);
    ++prepare_count_;
    stmt = std::make_shared<Ref<IStatement>>(std::move(prepared));
  }
  Remember(in_use_, stmt);
  return stmt;
}

void Connection::Return(const std::string& sql, Ref<IStatement> stmt, int dialect, uint64_t generation) noexcept {
  if (!stmt) return;
  if (!Usable() || cache_limit_ == 0 || generation != generation_) {
    FreeStatement(stmt);
    return;
  }
  idle_.emplace_front(CacheKey(sql, dialect), std::move(stmt));
  idle_index_.emplace(idle_.front().first, idle_.begin());
  FreeIdle(cache_limit_);
}

namespace {
// 1899-12-30 is day 15018 of the engine's calendar (1858-11-17 = 0).
constexpr int kEpochShift = 15018;
// 24 * 60 * 60 * 10000 = 864,000,000.
constexpr double kTimeUnits = 864000000.0;  // 1/10000 s per day
}  // namespace

double FromIscDate(ISC_DATE date) { return static_cast<double>(date - kEpochShift); }

double FromIscTime(ISC_TIME time) { return time / kTimeUnits; }

// Joins date and time into one number whose whole part is the day. Day 15017 at 06:00 gives day -1
// and fraction 0.25, hence -1.25 and not -0.75.
double FromIscTimestamp(const ISC_TIMESTAMP& ts) {
  double day = FromIscDate(ts.timestamp_date);
  double frac = FromIscTime(ts.timestamp_time);
  // Day numbers before day 0 carry the time as a positive fraction below the day.
  return day >= 0 ? day + frac : day - frac;
}

ISC_TIMESTAMP ToIscTimestamp(double value) {
  // Truncation towards zero splits -1.25 into day -1 and time 0.25, the reverse of
  // FromIscTimestamp; rounding down would give day -2.
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  int64_t units = std::llround(frac * kTimeUnits);
  int64_t day = static_cast<int64_t>(whole);
  // Rounding can reach a full day, which is no valid time: 2.99999999999 gives 864,000,000 units
  // and has to become day 3 with 0 units.
  if (units >= static_cast<int64_t>(kTimeUnits)) {
    units -= static_cast<int64_t>(kTimeUnits);
    day += value >= 0 ? 1 : -1;
  }
  ISC_TIMESTAMP ts;
  ts.timestamp_date = static_cast<ISC_DATE>(day + kEpochShift);
  ts.timestamp_time = static_cast<ISC_TIME>(units);
  return ts;
}

namespace {
template <typename T>
T Load(const unsigned char* p) {
  // Copied byte by byte because a value inside the message buffer need not be aligned for T, and
  // reading it through a cast pointer would be undefined.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Exact decimal text of an integer with `scale` (< 0) decimals.
std::string ScaledText(int64_t value, int scale) {
  bool negative = value < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating it
  // as signed would overflow.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  size_t decimals = static_cast<size_t>(-scale);
  // Zeros are added until one digit stands before the point. Value 5 with scale -2 becomes "005"
  // and then "0.05".
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - decimals, 1, '.');
  return negative ? "-" + digits : digits;
}
}  // namespace

Variant DecodeValue(const TFbColumn& col, const unsigned char* buf, BlobReader* blobReader) {
  if (Load<int16_t>(buf + col.nullOffset) != 0) return Variant::Null();
  const unsigned char* p = buf + col.offset;
  switch (col.type) {
    case SQL_TEXT: return Variant(std::string(reinterpret_cast<const char*>(p), col.length));
    case SQL_VARYING: {
      uint16_t len = Load<uint16_t>(p);
      return Variant(std::string(reinterpret_cast<const char*>(p + 2), len));
    }
    case SQL_SHORT:
      if (col.scale < 0) return Variant(ScaledText(Load<int16_t>(p), col.scale));
      return Variant(static_cast<int32_t>(Load<int16_t>(p)));
    case SQL_LONG:
      if (col.scale < 0) return Variant(ScaledText(Load<int32_t>(p), col.scale));
      return Variant(Load<int32_t>(p));
    case SQL_INT64:
      if (col.scale < 0) return Variant(ScaledText(Load<int64_t>(p), col.scale));
      return Variant(Load<int64_t>(p));
    case SQL_FLOAT: return Variant(static_cast<double>(Load<float>(p)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double d = Load<double>(p);
      if (col.scale < 0 && std::isfinite(d)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", -col.scale, d);
        return Variant(std::string(text));
      }
      return Variant(d);
    }
    case SQL_TIMESTAMP: return Variant::FromDateTime(FromIscTimestamp(Load<ISC_TIMESTAMP>(p)));
    case SQL_TYPE_DATE: return Variant::FromDateTime(FromIscDate(Load<ISC_DATE>(p)));
    case SQL_TYPE_TIME: return Variant::FromDateTime(FromIscTime(Load<ISC_TIME>(p)));
    case SQL_BOOLEAN: return Variant(Load<FB_BOOLEAN>(p) != 0);
    case SQL_BLOB:
      if (!blobReader) return Variant::Null();
      return blobReader->ReadBlob(p);
    case SQL_ARRAY:
      if (!blobReader) return Variant::Null();
      return blobReader->ReadArray(col, p);
    default: return Variant::Null();
  }
}

std::vector<TFbColumn> ReadColumns(IMessageMetadata* meta, Connection* conn) {
  Status st;
  std::vector<TFbColumn> cols;
  unsigned count = meta->getCount(&st);
  Check(st, conn);
  for (unsigned i = 0; i < count; ++i) {
    TFbColumn c;
    const char* alias = meta->getAlias(&st, i);
    const char* field = meta->getField(&st, i);
    c.name = (alias && *alias) ? alias : (field ? field : "");
    c.type = meta->getType(&st, i) & ~1u;
    c.subType = meta->getSubType(&st, i);
    c.scale = meta->getScale(&st, i);
    c.length = meta->getLength(&st, i);
    c.charSet = meta->getCharSet(&st, i);
    c.offset = meta->getOffset(&st, i);
    c.nullOffset = meta->getNullOffset(&st, i);
    if (c.type == SQL_ARRAY) {
      const char* relation = meta->getRelation(&st, i);
      c.relation = relation ? relation : "";
      c.field = field ? field : "";
    }
    Check(st, conn);
    cols.push_back(std::move(c));
  }
  return cols;
}

TFieldType FieldTypeOf(const TFbColumn& col) {
  switch (col.type) {
    case SQL_TEXT: return ftFixedChar;
    case SQL_VARYING: return ftString;
    case SQL_SHORT: return col.scale < 0 ? ftBCD : ftSmallint;
    case SQL_LONG: return col.scale < 0 ? ftBCD : ftInteger;
    case SQL_INT64: return col.scale < 0 ? ftBCD : ftLargeint;
    case SQL_FLOAT: return ftFloat;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return col.scale < 0 ? ftBCD : ftFloat;
    case SQL_TIMESTAMP: return ftDateTime;
    case SQL_TYPE_DATE: return ftDate;  // dialect 1 DATE columns arrive as SQL_TIMESTAMP
    case SQL_TYPE_TIME: return ftTime;
    case SQL_BLOB: return col.subType == 1 ? ftMemo : ftBlob;
    case SQL_BOOLEAN: return ftBoolean;
    case SQL_ARRAY: return ftArray;
    default: return ftUnknown;
  }
}

int FieldSizeOf(const TFbColumn& col) {
  switch (col.type) {
    // A text's size is its length in bytes in the connection's character
    // set: what a copy needs to hold the longest value whole (a UTF8
    // varchar(4) takes up to 16 bytes).
    case SQL_TEXT:
    case SQL_VARYING: return static_cast<int>(col.length);
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return col.scale < 0 ? -col.scale : 0;
    default: return 0;
  }
}

}  // namespace replidex::fbclient

namespace replidex {

TFbErrorKind FbErrorKind(const intptr_t* status, bool committing) {
  bool lost = false, lock = false, limit = false;
  fbclient::ForEachCode(status, [&](intptr_t code) {
    lost = lost || fbclient::LostCode(code);
    lock = lock || fbclient::LockCode(code);
    limit = limit || fbclient::LimitCode(code);
  });
  if (lost) return committing ? TFbErrorKind::OutcomeUnknown : TFbErrorKind::Lost;
  if (lock) return TFbErrorKind::LockConflict;
  if (limit) return TFbErrorKind::TooComplex;
  return TFbErrorKind::Refused;
}

void RaiseFbError(TFbErrorKind kind, std::string message, intptr_t gdsCode, int sqlCode) {
  switch (kind) {
    case TFbErrorKind::Lost: throw EFbErrorOf<EConnectionLost>(std::move(message), gdsCode, sqlCode);
    case TFbErrorKind::LockConflict: throw EFbErrorOf<ELockConflict>(std::move(message), gdsCode, sqlCode);
    case TFbErrorKind::OutcomeUnknown: throw EFbErrorOf<EOutcomeUnknown>(std::move(message), gdsCode, sqlCode);
    case TFbErrorKind::TooComplex: throw EFbErrorOf<ETooComplex>(std::move(message), gdsCode, sqlCode);
    case TFbErrorKind::Refused: break;
  }
  throw EFbErrorOf<EStatementRefused>(std::move(message), gdsCode, sqlCode);
}

}  // namespace replidex
