// The provider's own layer over the Firebird OO API: handles that let go of
// the client's objects, and the state of one connection. Private to the
// provider (not installed, not on the include path of its users).
#pragma once

#include <ibase.h>
#include <firebird/Interface.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <replidex/firebird/FbProvider.h>

namespace replidex::fbclient {

inline Firebird::IMaster* Master() { return Firebird::fb_get_master_interface(); }

// ---- handles ----

// One reference to a reference-counted client object (attachment,
// transaction, statement, result set, blob, metadata, builder, provider).
// The destructor lets go of the reference without talking to the server.
// An object that is ended on the server (detach, commit, free, close...) is
// let go of by the client on success: Finish records that.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) noexcept : p_(p) {}
  ~Ref() { Reset(); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void Reset() noexcept {
    if (p_) p_->release();
    p_ = nullptr;
  }
  // Ends the object with `end` (a call that lets go of it when it succeeds);
  // when it fails the reference is kept. Returns whether it succeeded.
  template <typename St, typename End>
  bool Finish(St& st, End end) {
    end(p_, &st);
    if (st.Failed()) return false;
    p_ = nullptr;
    return true;
  }
  // Ends the object with `end` when `talk` (the connection still answers),
  // and lets go of it in any case: the close-or-release of every object
  // whose end needs the server.
  template <typename End>
  void EndOrRelease(bool talk, End end) noexcept;

 private:
  T* p_ = nullptr;
};

// A status object for one call sequence; errors are checked with Check.
class Status {
 public:
  Status() : raw_(Master()->getStatus()), wrapper_(raw_.get()) {}
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  Firebird::CheckStatusWrapper* operator&() { return &wrapper_; }
  bool Failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
  void Reset() { wrapper_.init(); }
  const intptr_t* Errors() const { return wrapper_.getErrors(); }

 private:
  // Status objects and builders are disposed of, not released.
  struct Disposer {
    void operator()(Firebird::IStatus* s) const noexcept { s->dispose(); }
  };
  std::unique_ptr<Firebird::IStatus, Disposer> raw_;
  Firebird::CheckStatusWrapper wrapper_;
};

template <typename T>
template <typename End>
void Ref<T>::EndOrRelease(bool talk, End end) noexcept {
  if (!p_) return;
  if (talk) {
    Status st;
    if (Finish(st, end)) return;
  }
  Reset();
}

// A DPB under construction; Bytes copies it out.
class Dpb {
 public:
  Dpb();
  void Str(unsigned char tag, const std::string& value);
  void Int(unsigned char tag, int value);
  std::vector<unsigned char> Bytes();

 private:
  struct Disposer {
    void operator()(Firebird::IXpbBuilder* b) const noexcept { b->dispose(); }
  };
  std::unique_ptr<Firebird::IXpbBuilder, Disposer> builder_;
};

// ---- errors ----

class Connection;
class Status;

// Whether the status vector tells that the connection is gone.
bool IsConnectionLost(const intptr_t* errors);

// Raises EFbError of its kind for a failed status; marks `conn` lost on
// network and shutdown errors. `committing`: the call was a commit, so a lost
// connection leaves its outcome unknown (EOutcomeUnknown).
[[noreturn]] void Raise(Status& st, Connection* conn, bool committing = false);
inline void Check(Status& st, Connection* conn) {
  if (st.Failed()) Raise(st, conn);
}
[[noreturn]] void RaiseLost();

// ---- sockets and the watchdog ----

// One socket of this process: its descriptor and what it is.
struct SocketId {
  int fd;
  ino_t inode;
};
// The sockets the process has open now.
std::vector<SocketId> OpenSockets();
// Those open now that were not in `before`: an attachment's, taken around
// its attach (the provider makes one attachment at a time).
std::vector<SocketId> SocketsSince(const std::vector<SocketId>& before);
// Shuts down each one that is still the same socket: a call waiting on it
// fails at once, as on a cut link.
void ShutDown(const std::vector<SocketId>& sockets) noexcept;

// Runs `expire` on a thread of its own when an armed deadline passes before
// Disarm; armed again, the new deadline replaces the old.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> expire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Arm(std::chrono::milliseconds within);
  void Disarm();

 private:
  void Loop();
  std::function<void()> expire_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- the connection ----

struct Cursor;

// A transaction running on a connection. Shared by the TNvFbTransaction that
// started it and the results opened in it; the connection ends it when it
// closes first. A prepared one is never rolled back here: it is let go of
// in limbo, for whoever settles the two-phase commit.
struct TransactionState {
  TransactionState(std::shared_ptr<Connection> c, Ref<Firebird::ITransaction> t)
      : conn(std::move(c)), tra(std::move(t)) {}
  ~TransactionState() { End(); }
  TransactionState(const TransactionState&) = delete;
  TransactionState& operator=(const TransactionState&) = delete;

  bool Active() const { return static_cast<bool>(tra); }
  // Whether calls on it can reach the server.
  bool CanTalk() const;
  // Remembers a result opened in it, to be closed before it ends.
  void Add(const std::shared_ptr<Cursor>& cursor);
  // Closes the results opened in it; `talk` false lets go of them without a
  // word to the server.
  void CloseCursors(bool talk) noexcept;
  // Closes its results, then rolls it back (a prepared one is disconnected)
  // when the connection answers; lets go of it in any case.
  void End() noexcept;

  std::shared_ptr<Connection> conn;
  Ref<Firebird::ITransaction> tra;
  bool prepared = false;

 private:
  std::vector<std::weak_ptr<Cursor>> cursors_;
};

// The open result of a select, or the one output row of an executed
// procedure (no result set). Closed by its query, or by its transaction
// before that ends.
struct Cursor {
  Cursor(std::shared_ptr<TransactionState> t, Ref<Firebird::IResultSet> r) : tx(std::move(t)), rs(std::move(r)) {}
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Closes the result when `talk`, lets go of it in any case.
  void Close(bool talk) noexcept;

  std::shared_ptr<TransactionState> tx;
  Ref<Firebird::IResultSet> rs;
  bool open = true;
};

// One attachment with what lives on it: the idle prepared statements, the
// running transactions and the lost flag. Owned by its database, shared by
// the transactions, results and statements made on it, which may outlive the
// attachment: once closed, they are only let go of.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Ref<Firebird::IAttachment> att, int dialect) : att_(std::move(att)), dialect_(dialect) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Firebird::IAttachment* Attachment() const { return att_.get(); }
  // Open and not known to be lost.
  bool Usable() const { return att_ && !lost_; }
  // Raises unless usable.
  void Require() const;
  void MarkLost() { lost_ = true; }

  // The dialect statements are prepared in by default.
  int Dialect() const { return dialect_; }
  void SetDialect(int dialect) { dialect_ = dialect; }

  // Ends the running transactions (results first), frees the idle statements
  // and detaches; lets go of everything without a word when the connection
  // is lost.
  void Close() noexcept;
  // Cancels the running call (from another thread; the database keeps the
  // connection from closing meanwhile).
  void Cancel() noexcept;

  // The sockets of the attachment (none for the embedded engine).
  void SetSockets(std::vector<SocketId> sockets);
  // Shuts the attachment's sockets down, from any thread: the call waiting on
  // it fails as on a lost connection, its message beginning with `reason`.
  // The database is told nothing: its prepared transactions stay prepared.
  void Abandon(const std::string& reason) noexcept;
  // Why it was abandoned; empty when it was not.
  std::string AbandonReason() const;
  // The longest one request may wait for its reply (0: no limit); past it
  // the watchdog abandons the connection.
  void SetReplyTimeout(int seconds);
  int ReplyTimeout() const { return reply_timeout_; }

  // Watches one request while it lives (nested ones count once).
  class Request {
   public:
    explicit Request(Connection* conn);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    Connection* conn_;
  };
  Request Watch() { return Request(this); }

  // A transaction started on this connection with the parameters `tpb`.
  std::shared_ptr<TransactionState> Start(const unsigned char* tpb, unsigned length);

  // A prepared statement for `sql` (from the cache or new); `dialect` 0 is the
  // connection's. It is in use until handed back with the same text and
  // dialect; Close lets go of it first.
  std::shared_ptr<Ref<Firebird::IStatement>> Acquire(const std::string& sql, Firebird::ITransaction* tra,
                                                     int dialect = 0);
  // `generation`: the one the statement was acquired in; an older one than
  // the connection's is freed, not kept.
  void Return(const std::string& sql, Ref<Firebird::IStatement> stmt, int dialect, uint64_t generation) noexcept;
  // Drops every prepared statement: the idle ones are freed, and the ones in
  // use are freed when handed back and prepared again by their next use (so
  // that they see the tables as they are now).
  void DropStatements() noexcept {
    FreeIdle(0);
    ++generation_;
  }
  uint64_t Generation() const { return generation_; }
  // Frees idle statements down to `keep`, the least recently used first.
  void FreeIdle(size_t keep) noexcept;
  size_t IdleCount() const { return idle_.size(); }
  void SetCacheLimit(size_t limit) { cache_limit_ = limit; }
  uint64_t PrepareCount() const { return prepare_count_; }
  // Keeps the handle of a prepared transaction until the connection ends.
  void Park(Ref<Firebird::ITransaction> tra) { parked_.push_back(std::move(tra)); }

 private:
  std::string CacheKey(const std::string& sql, int dialect) const;
  void FreeStatement(Ref<Firebird::IStatement>& stmt) noexcept;

  Ref<Firebird::IAttachment> att_;
  std::vector<Ref<Firebird::ITransaction>> parked_;
  std::vector<SocketId> sockets_;
  mutable std::mutex abandon_mutex_;
  std::string abandon_reason_;
  int reply_timeout_ = 0;
  // The timeout of the request being watched, for the watchdog's message.
  std::atomic<int> armed_timeout_{0};
  int watch_depth_ = 0;
  std::unique_ptr<Watchdog> watchdog_;
  bool lost_ = false;
  int dialect_;
  std::vector<std::weak_ptr<TransactionState>> transactions_;
  std::vector<std::weak_ptr<Ref<Firebird::IStatement>>> in_use_;
  // Idle prepared statements, most recently used first, with an index by text.
  using IdleList = std::list<std::pair<std::string, Ref<Firebird::IStatement>>>;
  IdleList idle_;
  std::unordered_multimap<std::string, IdleList::iterator> idle_index_;
  size_t cache_limit_ = 256;
  uint64_t generation_ = 0;
  uint64_t prepare_count_ = 0;
};

// A statement taken from a connection's cache, handed back when it goes.
class PooledStatement {
 public:
  PooledStatement() = default;
  PooledStatement(std::shared_ptr<Connection> conn, std::string sql, int dialect, Firebird::ITransaction* tra)
      : conn_(std::move(conn)),
        sql_(std::move(sql)),
        dialect_(dialect),
        generation_(conn_->Generation()),
        stmt_(conn_->Acquire(sql_, tra, dialect)) {}
  ~PooledStatement() { Reset(); }
  PooledStatement(PooledStatement&&) = default;
  PooledStatement& operator=(PooledStatement&& other) noexcept {
    if (this != &other) {
      Reset();
      conn_ = std::move(other.conn_);
      sql_ = std::move(other.sql_);
      dialect_ = other.dialect_;
      generation_ = other.generation_;
      stmt_ = std::move(other.stmt_);
    }
    return *this;
  }

  // Null once handed back, or let go of by the connection's Close.
  Firebird::IStatement* operator->() const { return stmt_->get(); }
  explicit operator bool() const { return stmt_ && *stmt_; }
  const std::string& Sql() const { return sql_; }
  Connection* Conn() const { return conn_.get(); }
  bool On(const std::shared_ptr<Connection>& conn) const { return conn_ == conn; }
  // Prepared before the connection's statements were dropped: to be
  // prepared again.
  bool Stale() const { return conn_ && generation_ != conn_->Generation(); }

  void Reset() noexcept {
    if (stmt_) conn_->Return(sql_, std::move(*stmt_), dialect_, generation_);
    stmt_.reset();
    conn_.reset();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string sql_;
  int dialect_ = 0;
  uint64_t generation_ = 0;
  std::shared_ptr<Ref<Firebird::IStatement>> stmt_;
};

// ---- values ----

// Day numbers (day 0 = 1899-12-30) to and from the engine's date and time.
double FromIscDate(ISC_DATE date);
double FromIscTime(ISC_TIME time);
double FromIscTimestamp(const ISC_TIMESTAMP& ts);
ISC_TIMESTAMP ToIscTimestamp(double value);

// Reads the blob with the id at `blobId`, and the array of `column` with the
// id at `arrayId` (for DecodeValue).
class BlobReader {
 public:
  virtual Variant ReadBlob(const unsigned char* blobId) = 0;
  virtual Variant ReadArray(const TFbColumn& column, const unsigned char* arrayId) = 0;

 protected:
  ~BlobReader() = default;
};

// The value of one column in a message buffer.
Variant DecodeValue(const TFbColumn& col, const unsigned char* buf, BlobReader* blobReader);

// Column layouts of a message.
std::vector<TFbColumn> ReadColumns(Firebird::IMessageMetadata* meta, Connection* conn);

// Field-type code and size for a column (for a text, its length in bytes).
TFieldType FieldTypeOf(const TFbColumn& col);
int FieldSizeOf(const TFbColumn& col);

}  // namespace replidex::fbclient
