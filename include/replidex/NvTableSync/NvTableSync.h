// Table compare and load between the local and the remote database of a
// replication: finds the rows that differ without pulling equal tables across
// the connection, and makes one side's rows of a table equal to the other's.
//
//   TNvTableSync sync(&owner);
//   sync.SetDBProvider(&provider);
//   sync.SetConfigStorage(&storage);     // databases and logins of the configuration
//   sync.LoadConfig();
//   sync.Connect();                       // the replication logins, as the replicator
//   TNvTableDiff d = sync.Compare("CUSTOMERS");
//   TNvLoadResult r = sync.Load("CUSTOMERS", /*fromLocal=*/true);
//   sync.Disconnect();
//
// How it works. Each server reduces a key range of the table to a row count
// and the sum of a per-row number (the HASH of every compared column, each
// modulo a prime of its own), so only these numbers cross the connection. The
// whole table is one range first; a range whose numbers differ is split at
// every ChunkRows-th key of the side with more rows (ROW_NUMBER on that
// server), down to ranges of at most ChunkRows rows on both sides, which are
// read row by row as key and row number. Key values travel as the server's
// own text of them (CAST AS VARCHAR) and go back as parameters, so a range is
// the same on both servers. An array column counts in the hash element by
// element (at most kMaxHashedElements elements in a table; a larger array is
// not compared and is named, as is one with other bounds on the two sides).
// RPL$LOCAL and columns that one side lacks are not compared; both databases
// are expected to use the same SQL dialect.
//
// Load writes, for each such range, the source rows that are missing or
// different on the destination (and, with DeleteExtra, deletes the rows the
// source lacks) in one transaction of its own, committed before the next
// range: a load stopped at any point leaves every range whole or untouched,
// and the next load finds the ranges already equal and skips them. It writes
// through the destination's replication login, so the change-capture
// triggers log the writes for every other site but not back for the source.
// A destination row with a pending log row for the source is left alone: the
// next replication carries the application's change instead.
//
// Refused before any change, with one line (ETableSyncError): a table missing
// on a side, without the three generated triggers on both sides, without a
// primary key or with more than three key columns, or with other key columns
// on one side than on the other. A connection lost during the work raises
// ETableSyncError naming the database; what was not committed is rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include <replidex/NVDBParams/NVDBParams.h>
#include <replidex/NvProviders/NvProviders.h>
#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/Exceptions.h>

namespace replidex {

class ETableSyncError : public Exception {
 public:
  using Exception::Exception;
};

// The most array elements of one table that the range hash covers: each is
// a term of the statement.
inline constexpr size_t kMaxHashedElements = 256;

// How a key differs between the two sides. ksPending: rows with log rows the
// next replication carries; ksConflict: rows whose log rows wait on a
// conflict that nobody has decided (the next replication leaves them).
enum TNvKeyState : int { ksOnlyLocal = 0, ksOnlyRemote = 1, ksDifferent = 2, ksPending = 3, ksConflict = 4 };
inline constexpr int kKeyStates = 5;

// A key as text, one value per key column.
using TNvKeyText = std::vector<std::string>;

// What Compare found for one table.
struct TNvTableDiff {
  std::string TableName;
  std::vector<std::string> KeyColumns;
  int64_t LocalRows = 0;
  int64_t RemoteRows = 0;
  // Totals per TNvKeyState, and the first KeyLimit keys of each.
  int64_t Count[kKeyStates] = {0, 0, 0, 0, 0};
  std::vector<TNvKeyText> Keys[kKeyStates];
  // Columns compared, and the columns one side lacks (not compared).
  std::vector<std::string> Columns;
  std::vector<std::string> LocalOnlyColumns;
  std::vector<std::string> RemoteOnlyColumns;
  // Array columns on both sides that are not compared, each with the reason.
  std::vector<std::string> UncomparedColumns;
  // No key only on one side, no different row and none waiting on a
  // conflict (pending keys aside: the next replication carries them).
  bool Equal() const {
    return Count[ksOnlyLocal] == 0 && Count[ksOnlyRemote] == 0 && Count[ksDifferent] == 0 && Count[ksConflict] == 0;
  }
};

// What Load did for one table.
struct TNvLoadResult {
  std::string TableName;
  std::vector<std::string> KeyColumns;
  int64_t SourceRows = 0;
  int Ranges = 0;         // ranges of at most ChunkRows rows looked at
  int RangesWritten = 0;  // ranges that needed writes (each one transaction)
  int64_t Inserted = 0;
  int64_t Updated = 0;
  int64_t Deleted = 0;
  // Rows only on the destination, kept because DeleteExtra is off.
  int64_t ExtraKept = 0;
  std::vector<TNvKeyText> ExtraKeys;  // the first KeyLimit of them
  // Destination rows with pending log rows for the source, left for the next
  // replication.
  int64_t PendingSkipped = 0;
};

// What Sample found for one table: a quick look for a health check.
struct TNvTableSample {
  std::string TableName;
  int64_t LocalRows = 0;
  int64_t RemoteRows = 0;
  // The rows at both ends of the key order are the same on both sides.
  bool EndsEqual = true;
  bool Equal() const { return LocalRows == RemoteRows && EndsEqual; }
};

// Progress of one table: `Done` ranges out of `Total` (Total grows when a
// range has to be split further).
using TNvRangeEvent = std::function<void(TObject* Sender, const std::string& Table, int Done, int Total)>;

class TNvTableSync : public TNvCustomReplicator {
 public:
  explicit TNvTableSync(TComponent* owner);
  ~TNvTableSync() override;

  // ---- settings ----
  // Rows per range read row by row, and per load transaction.
  int ChunkRows = 2000;
  // Keys listed per kind of difference (the totals count them all).
  int KeyLimit = 20;
  // Load deletes the destination's rows that the source lacks.
  bool DeleteExtra = false;
  // Load leaves the rows with pending log rows on the source side too (a
  // repair loads only what Compare calls different; the next replication
  // carries the pending ones).
  bool SkipSourcePending = false;
  TNvUsers* Users() { return &users_; }

  // ---- events ----
  TNvNameEvent OnTableBegin;
  TNvNameEvent OnTableEnd;
  TNvRangeEvent OnRange;
  // At every checkpoint (between ranges); AbortSync takes effect here.
  TNvNotifyEvent OnProgress;
  TNvLostConnectEvent OnConnectionLost;

  // ---- component frame ----
  void LoadConfig() override;
  void ConnectionLost(TObject* Sender) override;

  // ---- operations ----
  // Opens both sides as the replicator does: the local database as
  // Users.RemoteUser, the remote one as Users.LocalUser.
  void Connect();
  // Rolls back whatever is open and closes both sides.
  void Disconnect();
  // Checks the table on both sides (see above) and returns its name as the
  // catalogue holds it; raises ETableSyncError with one line otherwise.
  std::string CheckTable(const std::string& table);
  // The tables with change-capture triggers in either database, sorted.
  std::vector<std::string> ReplicatedTables();
  // Both need Connect first. Any failure raises ETableSyncError with one line
  // naming the table and the database; AbortSync raises EAbort at the next
  // checkpoint. Load keeps the ranges it committed before a failure.
  TNvTableDiff Compare(const std::string& table);
  // A quick look at a table: each side's row count, and the key and row
  // hash of the first and the last `rows` rows in key order on both sides.
  // One count and two short reads along the primary key per side, whatever
  // the size of the table; rows in between are not looked at, and pending
  // changes are not told apart (Compare does both).
  TNvTableSample Sample(const std::string& table, int rows = 20);
  TNvLoadResult Load(const std::string& table, bool fromLocal);
  // Requests a stop: the next checkpoint raises EAbort (a load stops between
  // two ranges, each of them whole).
  void AbortSync() { abort_requested_ = true; }

 private:
  struct TColumn {
    std::string Name;
    int Type = 0;    // rdb$field_type
    int Length = 0;  // characters of a text type
    // The lower and upper bound of each dimension of an array column.
    std::vector<std::pair<int, int>> Bounds;
  };
  struct TSideInfo {
    std::vector<TColumn> Columns;
    std::vector<std::string> Keys;
    bool HasMark = false;  // RPL$LOCAL
  };
  struct TTable {
    std::string Name;
    std::vector<std::string> Keys;
    std::vector<int> KeyTextLength;
    std::vector<std::string> Values;  // compared and loaded: on both sides, not keys, not RPL$LOCAL
    std::vector<std::string> LocalOnly, RemoteOnly;
    // The compared array columns with their bounds, and those not compared.
    std::map<std::string, std::vector<std::pair<int, int>>> Arrays;
    std::vector<std::string> Uncompared;
    bool LocalMark = false, RemoteMark = false;
  };
  // A key range: after Lo (exclusive) up to Hi (inclusive); an empty bound is open.
  struct TRange {
    TNvKeyText Lo, Hi;
  };
  struct TAggregate {
    int64_t Rows = 0;
    std::string Sum;
    bool operator==(const TAggregate& o) const { return Rows == o.Rows && Sum == o.Sum; }
  };
  struct TRow {
    TNvKeyText Key;
    std::string Hash;
    std::vector<Variant> Values;  // load: the values of TTable::Values
  };
  // Pending log rows of one table on one side, read incrementally by CODE,
  // and the keys among them whose rows are marked in conflict.
  struct TPending {
    bool Loaded = false;
    int64_t LastCode = -1;
    std::set<TNvKeyText> Keys;
    std::set<TNvKeyText> ConflictKeys;
  };
  void CheckConnected() const;
  TNvDBParams* Side(bool local) const { return local ? LocalDB() : RemoteDB(); }
  std::string SideText(TNvDBParams* side) const;
  // The login whose pending log rows a side holds (the replicator reads them).
  std::string PendingLogin(TNvDBParams* side) const;
  TTable Describe(const std::string& table);
  TSideInfo ReadSide(TNvDBParams* side, const std::string& table);
  void Checkpoint();

  // Statement helpers: every failure names the database; a lost connection
  // is never taken for an empty result.
  TNvQuery* NewQuery(TNvDBParams* side, const std::string& sql);
  void Exec(TNvDBParams* side, TNvQuery* q);
  void Next(TNvDBParams* side, TNvQuery* q);
  void CommitSide(TNvDBParams* side);
  void RestartSide(TNvDBParams* side);
  [[noreturn]] void Fail(TNvDBParams* side, const std::exception& e);
  void CheckLost(TNvDBParams* side);

  // SQL pieces.
  std::string Quote(TNvDBParams* side, const std::string& name) const;
  std::string RowHashExpr(TNvDBParams* side, const TTable& t) const;
  static bool IsUncompared(const TTable& t, const std::string& column);
  std::string KeyTextExprs(TNvDBParams* side, const TTable& t) const;
  std::string KeyList(TNvDBParams* side, const TTable& t) const;
  std::string RangeWhere(TNvDBParams* side, const TTable& t, const TRange& r) const;
  void SetRangeParams(TNvQuery* q, const TRange& r) const;

  TAggregate Aggregate(TNvDBParams* side, const TTable& t, const TRange& r);
  // Splits `r` at every ChunkRows-th key of `side`.
  std::vector<TRange> Split(TNvDBParams* side, const TTable& t, const TRange& r);
  // Key text and row hash of every row of the range (and the values for load).
  std::vector<TRow> ReadRows(TNvDBParams* side, const TTable& t, const TRange& r, bool values, bool hash);
  bool IsPending(TNvDBParams* side, const TTable& t, TPending& p, const TNvKeyText& key);
  // Whether a pending key's rows on `side` are marked in conflict (IsPending
  // first).
  bool InConflict(const TPending& p, const TNvKeyText& key) const;
  // The keys of the table's conflicts whose winner is chosen in the local
  // RPL$CONFLICTS: the next replication applies them.
  std::set<TNvKeyText> ChosenConflicts(const TTable& t);

  // Walks the ranges of a table down to at most ChunkRows rows on both sides,
  // calling `leaf` for each range whose aggregates differ.
  void Walk(const TTable& t, const std::function<void(const TRange&, const TAggregate&, const TAggregate&)>& leaf,
            const std::function<std::pair<TAggregate, TAggregate>(const TRange&)>& aggregate, TAggregate* localTotal,
            TAggregate* remoteTotal);

  void LoadRange(const TTable& t, TNvDBParams* src, TNvDBParams* dst, const TRange& r, TPending& pending,
                 TPending& srcPending, TNvLoadResult& result);
  // One range in one transaction of the destination.
  void WriteRange(const TTable& t, TNvDBParams* src, TNvDBParams* dst, const TRange& r, TPending& pending,
                  TPending& srcPending, TNvLoadResult& part);

  TNvUsers users_;
  bool abort_requested_ = false;
  std::set<TNVDatabase*> lost_;
  std::string table_;  // in progress, for messages
};

}  // namespace replidex
