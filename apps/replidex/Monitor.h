// What monitoring reads: the record of the last run of a configuration, kept
// next to it, and the health of a configuration (pending lines, conflicts,
// logins, triggers), as JSON documents of a versioned layout
// (docs/monitoring.md).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FbEnv.h"
#include "Settings.h"
#include "Sync.h"

namespace replidex::cli {

// Layout version of the documents of status --json and sync --json.
inline constexpr int kMonitorSchemaVersion = 7;

// The end of one run of `replidex sync`.
struct TRunRecord {
  std::string start;  // UTC, "2026-12-18T21:04:53Z"
  std::string end;
  std::string result;  // "ok", "partial", "stopped" or "error"
  int exitStatus = 0;
  int lines = 0, replicated = 0, rolledBack = 0, failed = 0, conflict = 0, notReached = 0, settled = 0;
  int same = 0;  // changed on both sides to the same row
  // Carried in a commit whose outcome could not be learnt.
  int unconfirmed = 0;
  // Transactions an earlier run's commit left prepared, settled as the run began.
  int recoveryCommitted = 0, recoveryRolledBack = 0;
  // The log lines of earlier commits that did not complete, as recovery
  // found them ended or settled them.
  int recoveryLinesCommitted = 0, recoveryLinesRolledBack = 0;
  // Commits whose outcome the next run is to learn (not in the documents).
  std::vector<TNvUnconfirmedCommit> unconfirmedCommits;
  std::string error;  // the error the run ended on; empty when none
  int refused = 0;    // lines refused (no capture writes them)
  // The catalogues the refused rows' marks were made under
  // (TNvReplicator::RefusedCatalogue), for the next run.
  std::string refusedCatalogue;
};

// The time as ISO 8601 UTC text ("2026-12-18T21:04:53Z", RFC 3339).
std::string IsoTime(std::time_t t);
// Such a text as seconds since 1970; nothing when it is not one.
std::optional<std::time_t> ParseIsoTime(const std::string& text);
TRunRecord RecordOf(const TSyncResult& r, std::time_t start, std::time_t end);
// Where the last run of the configuration is recorded: beside its lists.
std::string LastRunPath(const TSettings& settings);
// Writes the record atomically: a temporary file beside it, synced, then
// renamed over the old one (and the folder synced), so that a reader finds
// the old record or the new one, never a part. ECliError on failure.
void SaveLastRun(const TSettings& settings, const TRunRecord& record);
// The recorded run; nothing when none was recorded or it cannot be read.
std::optional<TRunRecord> LoadLastRun(const TSettings& settings);
// Adds to the record (or to a new one) the refused rows `log purge` deleted
// and when.
void RecordPurge(const TSettings& settings, int rows, const std::string& when);
// The record as a JSON object.
std::string RunJson(const TRunRecord& record);
// The document of sync --json for one run.
std::string SyncJson(const TSettings& settings, const TRunRecord& record, const TSyncResult& result);

// The document of sync --json for a run that could not start (result
// "not_started"): `exitStatus` is the tool's, `error` what kept it from starting.
std::string SyncNotStartedJson(const std::string& configuration, const std::string& store, const std::string& error,
                               int exitStatus);

// The health of a configuration as `status` reports it.
struct TSideHealth {
  std::string side;  // "local" or "remote"
  std::string database;
  std::string login;  // the replication login that reads this side
  bool reachable = false;
  bool refused = false;  // opened, but a query was refused (a missing privilege)
  std::string error;     // why it is not reachable or refused
  bool Read() const { return reachable && !refused; }
  bool schema = false;
  bool loginListed = false;               // the login is in RPL$USERS of this side
  std::map<std::string, int> pending;     // lines for the login, by table
  std::map<std::string, int> inConflict;  // of those, marked CONFLICT='Y'
  std::optional<int64_t> oldestPendingSeconds;
  std::vector<std::string> triggered;  // tables with change-capture triggers here
  // RPL$QUOTE_STR calls the UDFs, which the server here refuses to run.
  bool quoteUdfsRefused = false;
  // Replicated tables here that the login may not read or write, with the
  // rights it lacks ("SELECT, DELETE"): every line of them fails.
  std::map<std::string, std::string> missingGrants;
};

// A replicated table whose sides differ although no change of it is
// pending: rows that differed before replication began, which no run carries.
struct TDataDifference {
  std::string table;
  int64_t localRows = 0, remoteRows = 0;
  bool endsEqual = true;  // the rows at both ends of the key order are the same
};

// The look at the data of the replicated tables (TNvTableSync::Sample of
// each table with nothing pending), kept for a while by a caller that
// collects the health again and again.
struct TDataCheck {
  std::time_t when = 0;
  std::vector<TDataDifference> differences;
};

struct THealthReason {
  std::string code;
  std::string message;
};

struct THealth {
  std::vector<TSideHealth> sides;
  std::optional<int> openConflicts;  // RPL$CONFLICTS of the local side
  std::optional<TRunRecord> lastRun;
  // Replicated tables (triggers on at least one side) with triggers on one
  // side only, and that side.
  std::map<std::string, std::string> triggersOnOneSide;
  std::optional<int64_t> maxAgeSeconds;
  // Nothing when the data could not be looked at (a side not read).
  std::optional<TDataCheck> data;
  std::vector<THealthReason> reasons;
  // 0 healthy, 1 attention.
  int ExitStatus() const { return reasons.empty() ? kExitOk : kExitPartial; }
};

// Reads both sides through their replication logins. A side that cannot be
// opened is unreachable, one that refuses a query is refused (each a reason
// for attention, with the side's error).
// `data`: a look at the data made before, used instead of a new one.
THealth CollectHealth(const TSettings& settings, TFirebirdEnvironment& firebird, std::optional<int64_t> maxAge,
                      const TDataCheck* data = nullptr);
// One warning per side whose RPL$USERS lacks the replication login that
// reads it, naming the users add to run; sides that cannot be read are left
// to the run to report.
std::vector<std::string> MissingLogins(const TSettings& settings, TFirebirdEnvironment& firebird);
// The document of status --json.
std::string StatusJson(const TSettings& settings, const THealth& health);

}  // namespace replidex::cli
