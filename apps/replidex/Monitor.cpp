#include "Monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "Json.h"
#include "KeyRanges.h"
#include <replidex/NvTableSync/NvTableSync.h>
#include <replidex/firebird/FbProvider.h>
#include "Platform/Files.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

std::string Int(int64_t v) { return std::to_string(v); }

// The order decides: a run that has an error is "error" even if it was also aborted, and the exit
// code matters only when neither applies. LoadLastRun accepts just these four words, so a new one
// has to be added there too.
const char* ResultName(const TSyncResult& r) {
  if (!r.error.empty()) return "error";
  if (r.aborted) return "stopped";
  return r.ExitCode() == kExitOk ? "ok" : "partial";
}

// Loops because write may accept only part of the text; done marks where the next call resumes. An
// interrupted call is retried, any other failure raises ECliError. The descriptor stays open for
// the caller to close.
void WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ECliError("cannot write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// One line per field; the error is kept on one line.
std::string RecordText(const TRunRecord& r) {
  std::ostringstream o;
  o << "[LastRun]\n"
    << "Start=" << r.start << "\nEnd=" << r.end << "\nResult=" << r.result << "\nExitStatus=" << r.exitStatus
    << "\nLines=" << r.lines << "\nReplicated=" << r.replicated << "\nRolledBack=" << r.rolledBack
    << "\nFailed=" << r.failed << "\nConflict=" << r.conflict << "\nNotReached=" << r.notReached
    << "\nSettled=" << r.settled << "\nSame=" << r.same << "\nRecoveryCommitted=" << r.recoveryCommitted
    << "\nRecoveryRolledBack=" << r.recoveryRolledBack << "\nUnconfirmed=" << r.unconfirmed
    << "\nRecoveryLinesCommitted=" << r.recoveryLinesCommitted
    << "\nRecoveryLinesRolledBack=" << r.recoveryLinesRolledBack << "\nUnconfirmedCommits=";
  // Each as LOCAL:REMOTE:LINES (the transactions' numbers; -1 lines: not counted).
  bool first = true;
  for (const TNvUnconfirmedCommit& c : r.unconfirmedCommits) {
    o << (first ? "" : " ") << c.LocalId << ":" << c.RemoteId << ":" << c.Lines;
    first = false;
  }
  o << "\nError=" << OneLine(r.error) << "\nRefused=" << r.refused
    << "\nRefusedCatalogue=" << OneLine(r.refusedCatalogue) << "\n";
  return o.str();
}

// Accepts a whole decimal number from 0 to 2147483647 and leaves out untouched otherwise: "12"
// passes, while "", "12x", "-1" and "2147483648" are refused. The empty text needs its own test
// because strtol leaves end on the terminator there, as it does after a good number.
bool ToInt(const std::string& text, int& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 2147483647L) return false;
  out = static_cast<int>(v);
  return true;
}

// Looks the name up in the system catalogue, so that a missing table is an answer and not a failed
// statement. The comparison is exact: pass the name in the case in which it is stored, upper case
// for the RPL$ tables.
bool RelationExists(TDbSession& db, const std::string& name) {
  TNvQuery* q = db.Query("select 1 from rdb$relations where rdb$relation_name = :name");
  q->GetParam("name")->SetAsString(name);
  q->Exec();
  bool found = !q->GetEof();
  q->Close();
  return found;
}

void Exec(TNvQuery* q, const TDbSession& db) {
  try {
    q->Exec();
  } catch (const std::exception& e) {
    const TConnectionTarget& t = db.Target();
    throw ECliError("the " + t.what + " refused the statement: " + OneLine(e.what()) +
                    PrivilegeHint(e.what(), t.user, "the " + t.what + " " + t.dbName, ReplicationSide(t), t.command));
  }
}

// The rights on the replicated tables (those with capture triggers here)
// that the replication login lacks: it reads and writes them all. The owner
// of a table and SYSDBA need no grant.
void ReadMissingGrants(TDbSession& db, TSideHealth& h) {
  if (h.triggered.empty() || UpperCase(h.login) == "SYSDBA") return;
  std::map<std::string, std::set<char>> granted;
  TNvQuery* g = db.Query(
      "select trim(rdb$relation_name), trim(rdb$privilege) from rdb$user_privileges where rdb$user in (:login, "
      "'PUBLIC') and rdb$user_type = 8 and rdb$privilege in ('S', 'I', 'U', 'D') and rdb$field_name is null");
  g->GetParam("login")->SetAsString(h.login);
  Exec(g, db);
  for (; !g->GetEof(); g->Next()) {
    const std::string p = g->GetFieldByIndex(1)->GetAsString();
    if (!p.empty()) granted[g->GetFieldByIndex(0)->GetAsString()].insert(p[0]);
  }
  TNvQuery* o = db.Query("select trim(rdb$relation_name) from rdb$relations where rdb$owner_name = :login");
  o->GetParam("login")->SetAsString(h.login);
  Exec(o, db);
  std::set<std::string> owned;
  for (; !o->GetEof(); o->Next()) owned.insert(o->GetFieldByIndex(0)->GetAsString());
  const std::pair<char, const char*> rights[] = {{'S', "SELECT"}, {'I', "INSERT"}, {'U', "UPDATE"}, {'D', "DELETE"}};
  for (const std::string& table : h.triggered) {
    if (owned.count(table)) continue;
    std::string missing;
    for (const auto& [letter, word] : rights)
      if (!granted[table].count(letter)) missing += (missing.empty() ? "" : ", ") + std::string(word);
    if (!missing.empty()) h.missingGrants[table] = missing;
  }
}

// The queries on an opened side; ECliError when the side refuses one.
void ReadOpenSide(TDbSession& db, TSide side, TSideHealth& h, std::optional<int>& openConflicts) {
  h.schema = RelationExists(db, "RPL$LOG") && RelationExists(db, "RPL$USERS");
  TNvQuery* t = db.Query("select distinct rdb$relation_name from rdb$triggers where rdb$trigger_type in (2, 4, 6) and "
                         "rdb$trigger_source containing 'RPL$GENERATE_LOG'");
  Exec(t, db);
  for (; !t->GetEof(); t->Next()) h.triggered.push_back(Trim(t->GetFieldByIndex(0)->GetAsString()));
  if (!h.schema) return;
  TNvQuery* u = db.Query("select count(*) from RPL$USERS where LOGIN = :login");
  u->GetParam("login")->SetAsString(h.login);
  Exec(u, db);
  h.loginListed = u->GetFieldByIndex(0)->GetAsInteger() > 0;
  TNvQuery* p = db.Query(
      "select TABLE_NAME, CONFLICT, count(*) as N from RPL$LOG where LOGIN = :login group by TABLE_NAME, CONFLICT");
  p->GetParam("login")->SetAsString(h.login);
  Exec(p, db);
  for (; !p->GetEof(); p->Next()) {
    const std::string table = Trim(p->GetField("TABLE_NAME")->GetAsString());
    const int n = p->GetField("N")->GetAsInteger();
    h.pending[table] += n;
    if (Trim(p->GetField("CONFLICT")->GetAsString()) == "Y") h.inConflict[table] += n;
  }
  // A log column of type DATE in a dialect 3 database keeps the day of a
  // change, not its time: there the age counts whole days (0 for a change
  // of today), so that a change just made never looks hours old.
  TNvQuery* type = db.Query(
      "select f.rdb$field_type from rdb$relation_fields r join rdb$fields f on f.rdb$field_name = r.rdb$field_source "
      "where r.rdb$relation_name = 'RPL$LOG' and r.rdb$field_name = 'OPERATION_DATE'");
  Exec(type, db);
  const bool dayOnly = !type->GetEof() && type->GetFieldByIndex(0)->GetAsInteger() == 12;
  type->Close();
  TNvQuery* a = db.Query(
      dayOnly ? "select datediff(day from min(OPERATION_DATE) to current_date) * 86400 as AGE from RPL$LOG where "
                "LOGIN = :login"
              : "select datediff(second from cast(min(OPERATION_DATE) as timestamp) to current_timestamp) as AGE "
                "from RPL$LOG where LOGIN = :login");
  a->GetParam("login")->SetAsString(h.login);
  Exec(a, db);
  TNVField* age = a->GetField("AGE");
  if (!a->GetEof() && !age->GetIsNull()) h.oldestPendingSeconds = std::max<int64_t>(0, age->GetAsInteger());
  ReadMissingGrants(db, h);
  // The UDF form of the quoting procedure on a server that runs no UDFs:
  // every write to a replicated table there fails. A probe of the function
  // tells, by the server's own refusal.
  TNvQuery* f = db.Query("select count(*) from rdb$procedures where rdb$procedure_name = 'RPL$QUOTE_STR' and "
                         "rdb$procedure_source containing 'STRLEN'");
  Exec(f, db);
  if (f->GetFieldByIndex(0)->GetAsInteger() > 0) {
    TNvQuery* probe = db.Query("select STRLEN('') from rdb$database");
    try {
      probe->Exec();
    } catch (const std::exception& e) {
      h.quoteUdfsRefused = !UdfHint(e.what()).empty();
    }
    probe->Close();
  }
  if (side == TSide::Local && RelationExists(db, "RPL$CONFLICTS")) {
    // Records a conflict policy settled are the audit trail, not open conflicts.
    TNvQuery* c = db.Query(
        "select count(*) from RPL$CONFLICTS where RPL$LOCAL is null or RPL$LOCAL not in ('L', 'R', 'T', 'E')");
    Exec(c, db);
    openConflicts = c->GetFieldByIndex(0)->GetAsInteger();
  }
}

void ReadSide(const TSettings& settings, TFirebirdEnvironment& fb, TSide side, TSideHealth& h,
              std::optional<int>& openConflicts) {
  const TConnectionTarget target = settings.Replication(side);
  h.side = SideName(side);
  h.database = target.dbName;
  h.login = target.user;
  fb.Ensure();
  TDbSession db;
  try {
    db.Open(target);
  } catch (const std::exception& e) {
    h.error = OneLine(e.what());
    return;
  }
  h.reachable = true;
  try {
    ReadOpenSide(db, side, h, openConflicts);
  } catch (const std::exception& e) {
    // What was read before the refusal is partial: the side is reported by
    // its error alone.
    h.refused = true;
    h.error = OneLine(e.what());
    h.schema = h.loginListed = h.quoteUdfsRefused = false;
    h.missingGrants.clear();
    h.pending.clear();
    h.inConflict.clear();
    h.triggered.clear();
    h.oldestPendingSeconds.reset();
    if (side == TSide::Local) openConflicts.reset();
  }
}

// Walks pending only. That covers conflict as well, because ReadSide adds each conflicting line to
// both maps; a table without conflicts gets 0.
std::string Counts(const std::map<std::string, int>& pending, const std::map<std::string, int>& conflict) {
  std::string out = "[";
  bool first = true;
  for (const auto& [table, n] : pending) {
    auto c = conflict.find(table);
    out += std::string(first ? "" : ", ") + "{\"table\": " + JsonString(table) + ", \"lines\": " + Int(n) +
           ", \"in_conflict\": " + Int(c == conflict.end() ? 0 : c->second) + "}";
    first = false;
  }
  return out + "]";
}

// [{"table": "T", "privileges": ["SELECT", "DELETE"]}, ...]
std::string MissingGrantsJson(const std::map<std::string, std::string>& missing) {
  std::string out = "[";
  for (const auto& [table, rights] : missing) {
    std::string list;
    size_t start = 0;
    while (start <= rights.size()) {
      size_t end = rights.find(", ", start);
      if (end == std::string::npos) end = rights.size();
      list += (list.empty() ? "" : ", ") + JsonString(rights.substr(start, end - start));
      start = end + 2;
    }
    out += std::string(out.size() > 1 ? ", " : "") + "{\"table\": " + JsonString(table) + ", \"privileges\": [" + list +
           "]}";
  }
  return out + "]";
}

std::string Strings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
  return out + "]";
}

// The document on one line, for a stream of them (JSON Lines): the layout
// breaks and their indentation go. Strings hold no raw line break (escaped),
// so only layout is touched.
std::string OneLineDocument(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops each line break together with the spaces that follow it, so a comma, a break, two
    // spaces and "version" become a comma directly followed by "version". The one break added at
    // the end closes the record.
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out + "\n";
}

std::string Header(const char* kind, const TSettings& settings) {
  return std::string("{\n  \"schema\": \"replidex-") + kind + "\",\n  \"version\": " + Int(kMonitorSchemaVersion) +
         ",\n  \"configuration\": " + JsonString(settings.Name()) + ",\n  \"store\": " + JsonString(settings.Where()) +
         ",\n  \"generated\": " + JsonString(IsoTime(std::time(nullptr))) + ",\n";
}

}  // namespace

// The result always has the form the record file and the documents share; 0 gives
// 1970-01-01T00:00:00Z.
std::string IsoTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::time_t> ParseIsoTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z')
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

TRunRecord RecordOf(const TSyncResult& r, std::time_t start, std::time_t end) {
  TRunRecord rec;
  rec.start = IsoTime(start);
  rec.end = IsoTime(end);
  rec.result = ResultName(r);
  rec.exitStatus = r.ExitCode();
  rec.lines = r.lines;
  rec.replicated = r.replicated;
  rec.rolledBack = r.rolledBack;
  rec.failed = r.failed;
  rec.conflict = r.conflict;
  rec.notReached = r.notReached;
  rec.settled = r.settled;
  rec.same = r.same;
  rec.recoveryCommitted = r.recoveryCommitted;
  rec.recoveryRolledBack = r.recoveryRolledBack;
  rec.unconfirmed = r.unconfirmed;
  rec.recoveryLinesCommitted = r.recoveryLinesCommitted;
  rec.recoveryLinesRolledBack = r.recoveryLinesRolledBack;
  rec.unconfirmedCommits = r.unconfirmedCommits;
  rec.error = r.error;
  rec.refused = r.refused;
  rec.refusedCatalogue = r.refusedCatalogue;
  return rec;
}

std::string LastRunPath(const TSettings& settings) { return settings.DefaultListPath(settings.Name(), "last-run"); }

namespace {

// Writes the text of the record file atomically: a temporary file beside it,
// synced, then renamed over the old one (and the folder synced).
void WriteRecordFile(const TSettings& settings, const std::string& text) {
  const std::string path = LastRunPath(settings);
  const std::string folder = ParentDir(path);
  ForceDirectories(folder);
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ECliError("cannot write " + temp + ": " + std::strerror(errno));
  try {
    WriteAll(fd, text, temp);
    if (::fsync(fd) != 0) throw ECliError("cannot write " + temp + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw ECliError("cannot replace " + path + ": " + std::strerror(err));
  }
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void SaveLastRun(const TSettings& settings, const TRunRecord& record) { WriteRecordFile(settings, RecordText(record)); }

void RecordPurge(const TSettings& settings, int rows, const std::string& when) {
  std::string text;
  {
    std::ifstream in(LastRunPath(settings), std::ios::binary);
    for (std::string line; in && std::getline(in, line);)
      if (line.rfind("PurgedRefused=", 0) != 0 && line.rfind("PurgedAt=", 0) != 0) text += line + "\n";
  }
  if (text.empty()) text = "[LastRun]\n";
  WriteRecordFile(settings, text + "PurgedRefused=" + std::to_string(rows) + "\nPurgedAt=" + when + "\n");
}

std::optional<TRunRecord> LoadLastRun(const TSettings& settings) {
  std::ifstream in(LastRunPath(settings), std::ios::binary);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> v;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  TRunRecord r;
  r.start = v["Start"];
  r.end = v["End"];
  r.result = v["Result"];
  r.error = v["Error"];
  r.refusedCatalogue = v["RefusedCatalogue"];
  const std::pair<const char*, int*> ints[] = {{"ExitStatus", &r.exitStatus}, {"Lines", &r.lines},
                                               {"Replicated", &r.replicated}, {"RolledBack", &r.rolledBack},
                                               {"Failed", &r.failed},         {"Conflict", &r.conflict},
                                               {"NotReached", &r.notReached}, {"Settled", &r.settled}};
  for (const auto& [key, slot] : ints)
    if (!ToInt(v[key], *slot)) return std::nullopt;
  // Counted since layout 2: a record written before has none of them.
  const std::pair<const char*, int*> later[] = {{"Same", &r.same},
                                                {"RecoveryCommitted", &r.recoveryCommitted},
                                                {"RecoveryRolledBack", &r.recoveryRolledBack},
                                                {"Refused", &r.refused},
                                                {"Unconfirmed", &r.unconfirmed},
                                                {"RecoveryLinesCommitted", &r.recoveryLinesCommitted},
                                                {"RecoveryLinesRolledBack", &r.recoveryLinesRolledBack}};
  for (const auto& [key, slot] : later)
    if (v.count(key) && !ToInt(v[key], *slot)) return std::nullopt;
  {
    std::istringstream commits(v["UnconfirmedCommits"]);
    std::string word;
    while (commits >> word) {
      TNvUnconfirmedCommit c;
      long long local = 0, remote = 0;
      int lines = -1, used = 0;
      if (std::sscanf(word.c_str(), "%lld:%lld:%d%n", &local, &remote, &lines, &used) != 3 ||
          used != static_cast<int>(word.size()) || local <= 0 || remote <= 0)
        return std::nullopt;
      c.LocalId = local;
      c.RemoteId = remote;
      c.Lines = lines;
      r.unconfirmedCommits.push_back(c);
    }
  }
  static const std::set<std::string> results = {"ok", "partial", "stopped", "error"};
  if (!results.count(r.result) || r.start.empty() || r.end.empty()) return std::nullopt;
  return r;
}

std::string RunJson(const TRunRecord& r) {
  return "{\"start\": " + JsonString(r.start) + ", \"end\": " + JsonString(r.end) +
         ", \"result\": " + JsonString(r.result) + ", \"exit_status\": " + Int(r.exitStatus) +
         ", \"lines\": " + Int(r.lines) + ", \"replicated\": " + Int(r.replicated) +
         ", \"rolled_back\": " + Int(r.rolledBack) + ", \"failed\": " + Int(r.failed) +
         ", \"in_conflict\": " + Int(r.conflict) + ", \"not_reached\": " + Int(r.notReached) +
         ", \"unconfirmed\": " + Int(r.unconfirmed) + ", \"settled_by_policy\": " + Int(r.settled) +
         ", \"same_on_both_sides\": " + Int(r.same) + ", \"recovery_committed\": " + Int(r.recoveryCommitted) +
         ", \"recovery_rolled_back\": " + Int(r.recoveryRolledBack) +
         ", \"recovery_lines_replicated\": " + Int(r.recoveryLinesCommitted) +
         ", \"recovery_lines_rolled_back\": " + Int(r.recoveryLinesRolledBack) +
         ", \"error\": " + JsonStringOrNull(r.error, !r.error.empty()) + "}";
}

std::string SyncJson(const TSettings& settings, const TRunRecord& record, const TSyncResult& result) {
  std::string out = Header("sync", settings);
  out += "  \"run\": " + RunJson(record) + ",\n  \"tables\": [";
  bool first = true;
  for (const auto& [table, c] : result.tables) {
    out += std::string(first ? "\n" : ",\n") + "    {\"table\": " + JsonString(table) +
           ", \"procedure\": " + (c.procedure ? "true" : "false") + ", \"replicated\": " + Int(c.replicated) +
           ", \"rolled_back\": " + Int(c.rolledBack) + ", \"failed\": " + Int(c.failed) +
           ", \"in_conflict\": " + Int(c.conflict) + ", \"not_reached\": " + Int(c.notReached) +
           ", \"unconfirmed\": " + Int(c.unconfirmed) + ", \"same_on_both_sides\": " + Int(c.same) + "}";
    first = false;
  }
  out += std::string(first ? "" : "\n  ") + "],\n  \"failures\": " + Strings(result.failures) + "\n}";
  return OneLineDocument(out);
}

std::string SyncNotStartedJson(const std::string& configuration, const std::string& store, const std::string& error,
                               int exitStatus) {
  const std::time_t now = std::time(nullptr);
  TRunRecord r;
  r.start = r.end = IsoTime(now);
  r.result = "not_started";
  r.exitStatus = exitStatus;
  r.error = error;
  std::string out = std::string("{\n  \"schema\": \"replidex-sync\",\n  \"version\": ") + Int(kMonitorSchemaVersion) +
                    ",\n  \"configuration\": " + JsonString(configuration) + ",\n  \"store\": " + JsonString(store) +
                    ",\n  \"generated\": " + JsonString(r.start) + ",\n";
  out += "  \"run\": " + RunJson(r) + ",\n  \"tables\": [],\n  \"failures\": []\n}";
  return OneLineDocument(out);
}

std::vector<std::string> MissingLogins(const TSettings& settings, TFirebirdEnvironment& firebird) {
  std::vector<std::string> out;
  for (TSide side : {TSide::Local, TSide::Remote}) {
    const TConnectionTarget target = settings.Replication(side);
    try {
      firebird.Ensure();
      TDbSession db;
      db.Open(target, firebird.ReplyTimeout);
      if (!RelationExists(db, "RPL$USERS")) continue;
      TNvQuery* u = db.Query("select count(*) from RPL$USERS where LOGIN = :login");
      u->GetParam("login")->SetAsString(target.user);
      u->Exec();
      if (u->GetFieldByIndex(0)->GetAsInteger() > 0) continue;
    } catch (const ECliError&) {
      // A database that cannot be opened: the run could not open it either.
      // Said once, and a silent database costs its timeout once.
      throw;
    } catch (const std::exception&) {
      continue;  // the run itself says what is wrong with the database
    }
    out.push_back(target.user + " is not in RPL$USERS of the " + SideName(side) +
                  " database: changes made there are not logged for it; add it with '" +
                  settings.Command(std::string("users add --side ") + SideName(side) + " " + target.user) + "'");
  }
  return out;
}

namespace {

// The replicated tables (triggers on both sides) with no pending line on
// either side, sampled; a table that cannot be sampled (no primary key, say)
// is left out, and so are all when the two sides cannot be opened together.
std::optional<TDataCheck> CheckData(const TSettings& settings, const THealth& h) {
  std::vector<std::string> tables;
  for (const auto& t : h.sides[0].triggered) {
    const auto& remote = h.sides[1].triggered;
    if (std::find(remote.begin(), remote.end(), t) == remote.end()) continue;
    if (h.sides[0].pending.count(t) || h.sides[1].pending.count(t)) continue;
    tables.push_back(t);
  }
  TDataCheck check;
  check.when = std::time(nullptr);
  if (tables.empty()) return check;
  TComponent owner(nullptr);
  auto* provider = new TNvFbProvider(&owner);
  auto* sync = new TNvTableSync(&owner);
  sync->SetDBProvider(provider);
  sync->SetConfigStorage(settings.Storage());
  try {
    sync->LoadConfig();
    sync->Connect();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& t : tables) {
    try {
      const TNvTableSample s = sync->Sample(t);
      if (!s.Equal()) check.differences.push_back({s.TableName, s.LocalRows, s.RemoteRows, s.EndsEqual});
    } catch (const std::exception&) {
      // Not comparable as it is: compare says why.
    }
  }
  sync->Disconnect();
  return check;
}

}  // namespace

THealth CollectHealth(const TSettings& settings, TFirebirdEnvironment& firebird, std::optional<int64_t> maxAge,
                      const TDataCheck* data) {
  THealth h;
  h.maxAgeSeconds = maxAge;
  h.lastRun = LoadLastRun(settings);
  h.sides.resize(2);
  ReadSide(settings, firebird, TSide::Local, h.sides[0], h.openConflicts);
  ReadSide(settings, firebird, TSide::Remote, h.sides[1], h.openConflicts);
  auto reason = [&](const std::string& code, const std::string& message) { h.reasons.push_back({code, message}); };
  std::map<std::string, int> where;
  for (size_t i = 0; i < h.sides.size(); ++i)
    for (const auto& t : h.sides[i].triggered) where[t] |= 1 << i;
  const bool bothRead = h.sides[0].Read() && h.sides[1].Read();
  for (const auto& [table, bits] : where)
    if (bothRead && bits != 3) h.triggersOnOneSide[table] = bits == 1 ? "local" : "remote";
  for (const auto& s : h.sides) {
    if (!s.reachable) {
      reason("side_unreachable", "the " + s.side + " database cannot be opened: " + s.error);
      continue;
    }
    if (s.refused) {
      reason("side_refused", "the " + s.side + " database cannot be read: " + s.error);
      continue;
    }
    if (!s.schema) {
      reason("no_schema", "the " + s.side + " database has no replication schema; prepare it with '" +
                              settings.Command("script --side " + s.side + " --tables TABLE,... --apply") + "'");
      continue;
    }
    if (!s.loginListed)
      reason("login_not_in_users", s.login + " is not in RPL$USERS of the " + s.side +
                                       " database: changes made there are not logged for it ('" +
                                       settings.Command("users add --side " + s.side + " " + s.login) + "')");
    if (!s.missingGrants.empty()) {
      std::string what, grants;
      for (const auto& [table, rights] : s.missingGrants) {
        what += (what.empty() ? "" : ", ") + rights + " on " + table;
        grants += (grants.empty() ? "" : "; ") + std::string("GRANT ") + rights + " ON " + table + " TO " + s.login;
      }
      reason("grants_missing", s.login + " lacks " + what + " in the " + s.side +
                                   " database: every line of those tables fails there; grant what replication needs "
                                   "with '" +
                                   settings.Command("users grant --side " + s.side + " " + s.login) +
                                   "' (or run there " + grants + ")");
    }
    if (s.quoteUdfsRefused)
      reason("quote_udfs_refused", "RPL$QUOTE_STR of the " + s.side +
                                       " database calls the UDFs STRLEN and SUBSTR, "
                                       "which its server does not run (UdfAccess): every write to a replicated table "
                                       "there fails; write it with the engine's own functions with '" +
                                       settings.Command("script --side " + s.side + " --quote-builtin --apply") + "'");
    int conflicted = 0;
    for (const auto& [t, n] : s.inConflict) conflicted += n;
    if (conflicted > 0)
      reason("lines_in_conflict", Int(conflicted) + (conflicted == 1 ? " log line" : " log lines") + " of the " +
                                      s.side + " database " + (conflicted == 1 ? "is" : "are") +
                                      " marked in conflict: a run leaves them until a winner is chosen ('" +
                                      settings.Command("conflicts choose CODE local|remote") + "')");
    if (maxAge && s.oldestPendingSeconds && *s.oldestPendingSeconds > *maxAge)
      reason("pending_too_old", "the oldest pending change of the " + s.side + " database is " +
                                    Int(*s.oldestPendingSeconds) + " s old (more than " + Int(*maxAge) +
                                    " s): no run has carried it; run '" + settings.Command("sync") +
                                    "', or see why the service does not ('systemctl status replidex-sync')");
  }
  if (h.openConflicts && *h.openConflicts > 0)
    reason("open_conflicts", Int(*h.openConflicts) + (*h.openConflicts == 1 ? " open conflict" : " open conflicts") +
                                 "; see '" + settings.Command("conflicts") + "'");
  if (h.lastRun && h.lastRun->failed > 0)
    reason("failed_lines", h.lastRun->failed == 1
                               ? "1 line failed in the last run: it stays in the log, and '" +
                                     settings.Command("sync") + "' tries it again and says why it fails"
                               : Int(h.lastRun->failed) + " lines failed in the last run: they stay in the log, and '" +
                                     settings.Command("sync") + "' tries them again and says why each fails");
  if (h.lastRun && h.lastRun->result == "error")
    reason("last_run_error", "the last run ended on an error: " + h.lastRun->error);
  if (h.lastRun && (h.lastRun->unconfirmed > 0 || !h.lastRun->unconfirmedCommits.empty()))
    reason("unconfirmed", (h.lastRun->unconfirmed > 0 ? Int(h.lastRun->unconfirmed) + " lines of the last run"
                                                      : std::string("the lines of an earlier run's commit")) +
                              " could not be confirmed; the next '" + settings.Command("sync") +
                              "' learns from both databases whether they were replicated");
  for (const auto& [table, side] : h.triggersOnOneSide)
    reason("triggers_on_one_side",
           table + " has change-capture triggers in the " + side +
               " database only: changes of the other one are not logged; script it too with '" +
               settings.Command("script --side " + std::string(side == "local" ? "remote" : "local") + " --tables " +
                                ShellWord(table) + " --apply") +
               "'");
  if (bothRead) {
    // Keys that the applications' triggers take from generators: both
    // databases must draw from ranges of their own.
    try {
      TDbSession local, remote;
      local.Open(settings.Replication(TSide::Local));
      remote.Open(settings.Replication(TSide::Remote));
      for (const auto& source : FindKeySources(&local, &remote, settings.Tables()))
        if (auto problem = CheckKeySource(source, settings.Command(""))) reason(problem->code, problem->message);
    } catch (const std::exception&) {
      // A side that cannot be read is reported above.
    }
  }
  if (bothRead) h.data = data ? std::optional<TDataCheck>(*data) : CheckData(settings, h);
  for (const auto& d : h.data ? h.data->differences : std::vector<TDataDifference>{})
    reason("data_differs",
           d.table + " differs between the two databases although no change of it is pending (" + Int(d.localRows) +
               " rows in the local database, " + Int(d.remoteRows) + " in the remote one" +
               (d.endsEqual ? std::string() : "; the rows at the ends of the key order differ") +
               "): replication carries changes, not rows that differed before it began; list the differences with '" +
               settings.Command("compare --tables " + ShellWord(d.table)) + "' and make the sides equal with '" +
               settings.Command("load --tables " + ShellWord(d.table) + " --from local|remote") + "'");
  return h;
}

std::string StatusJson(const TSettings& settings, const THealth& h) {
  const int status = h.ExitStatus();
  std::string out = Header("status", settings);
  out += std::string("  \"health\": ") + (status == kExitOk ? "\"healthy\"" : "\"attention\"") +
         ",\n  \"exit_status\": " + Int(status) + ",\n  \"reasons\": [";
  for (size_t i = 0; i < h.reasons.size(); ++i)
    out += std::string(i ? ",\n" : "\n") + "    {\"code\": " + JsonString(h.reasons[i].code) +
           ", \"message\": " + JsonString(h.reasons[i].message) + "}";
  out += std::string(h.reasons.empty() ? "" : "\n  ") +
         "],\n  \"max_age_seconds\": " + (h.maxAgeSeconds ? Int(*h.maxAgeSeconds) : std::string("null")) +
         ",\n  \"sides\": [";
  for (size_t i = 0; i < h.sides.size(); ++i) {
    const TSideHealth& s = h.sides[i];
    int total = 0;
    for (const auto& [t, n] : s.pending) total += n;
    out += std::string(i ? ",\n" : "\n") + "    {\"side\": " + JsonString(s.side) +
           ", \"database\": " + JsonString(s.database) + ", \"login\": " + JsonString(s.login) +
           ", \"reachable\": " + (s.reachable ? "true" : "false") +
           ", \"error\": " + JsonStringOrNull(s.error, !s.Read()) + ", \"schema\": " + (s.schema ? "true" : "false") +
           ", \"login_in_users\": " + (s.loginListed ? "true" : "false") + ",\n     \"pending_lines\": " + Int(total) +
           ", \"oldest_pending_age_seconds\": " +
           (s.oldestPendingSeconds ? Int(*s.oldestPendingSeconds) : std::string("null")) +
           ",\n     \"pending\": " + Counts(s.pending, s.inConflict) +
           ",\n     \"tables_with_triggers\": " + Strings(s.triggered) +
           ",\n     \"missing_grants\": " + MissingGrantsJson(s.missingGrants) + "}";
  }
  out += "\n  ],\n  \"open_conflicts\": " + (h.openConflicts ? Int(*h.openConflicts) : std::string("null")) +
         ",\n  \"failed_lines\": " + (h.lastRun ? Int(h.lastRun->failed) : std::string("null")) +
         ",\n  \"triggers_on_one_side\": [";
  bool first = true;
  for (const auto& [table, side] : h.triggersOnOneSide) {
    out += std::string(first ? "" : ", ") + "{\"table\": " + JsonString(table) + ", \"side\": " + JsonString(side) +
           "}";
    first = false;
  }
  out += "],\n  \"data_differs\": ";
  if (!h.data) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < h.data->differences.size(); ++i) {
      const TDataDifference& d = h.data->differences[i];
      out += std::string(i ? ", " : "") + "{\"table\": " + JsonString(d.table) +
             ", \"local_rows\": " + Int(d.localRows) + ", \"remote_rows\": " + Int(d.remoteRows) +
             ", \"ends_equal\": " + (d.endsEqual ? "true" : "false") + "}";
    }
    out += "]";
  }
  out += ",\n  \"last_run\": " + (h.lastRun ? RunJson(*h.lastRun) : std::string("null")) + "\n}";
  return OneLineDocument(out);
}

}  // namespace replidex::cli
