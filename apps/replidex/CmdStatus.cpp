// replidex status: the pending log rows of both sides, the open conflicts,
// the transactions an earlier run left prepared, and the health.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "Commands.h"
#include "HubConflicts.h"
#include "Monitor.h"
#include "RplTables.h"
#include <replidex/Platform/Variant.h>
#include "Settings.h"
#include "Sync.h"

namespace replidex::cli {

namespace {

int UnrecordedMarks(TDbSession& db) {
  TNvQuery* q = db.Query(std::string("select count(*) as N from RPL$LOG l where ") + kUnrecordedMarks);
  ExecOnSide(q, db);
  return q->GetField("N")->GetAsInteger();
}

struct TPending {
  int rows = 0;
  int conflict = 0;
};

void ReadSideStatus(TDbSession& db, TSide side, int& openConflicts, int& conflicted, const std::string& in);

// One side's pending rows; a side that cannot be opened or refuses a query
// is said so in its place (the health names it as a cause).
void SideStatus(const TSettings& s, TFirebirdEnvironment& fb, TSide side, int& openConflicts, int& conflicted,
                const std::string& in) {
  fb.Ensure();
  TDbSession db;
  TConnectionTarget target = s.Replication(side);
  std::printf("%s%s database %s (read as %s)\n", in.c_str(), side == TSide::Local ? "Local" : "Remote",
              Printable(target.dbName).c_str(), Printable(target.user).c_str());
  try {
    db.Open(target);
  } catch (const ECliError& e) {
    std::printf("%s  cannot be opened: %s\n", in.c_str(), OneLine(e.what()).c_str());
    return;
  }
  try {
    ReadSideStatus(db, side, openConflicts, conflicted, in);
  } catch (const ECliError& e) {
    std::printf("%s  cannot be read: %s\n", in.c_str(), OneLine(e.what()).c_str());
  }
}

void ReadSideStatus(TDbSession& db, TSide side, int& openConflicts, int& conflicted, const std::string& in) {
  const TConnectionTarget& target = db.Target();
  if (!RelationExists(db, "RPL$LOG")) {
    std::printf("%s  no replication schema yet\n", in.c_str());
    return;
  }
  TNvQuery* q = db.Query(
      "select TABLE_NAME, LOGIN, CONFLICT, count(*) as N from RPL$LOG group by TABLE_NAME, LOGIN, CONFLICT "
      "order by TABLE_NAME");
  ExecOnSide(q, db);
  std::map<std::string, TPending> mine;
  std::map<std::string, int> others;
  for (; !q->GetEof(); q->Next()) {
    std::string table = Trim(q->GetField("TABLE_NAME")->GetAsString());
    std::string login = Trim(q->GetField("LOGIN")->GetAsString());
    int n = q->GetField("N")->GetAsInteger();
    if (login == target.user) {
      mine[table].rows += n;
      if (Trim(q->GetField("CONFLICT")->GetAsString()) == "Y") mine[table].conflict += n, conflicted += n;
    } else {
      others[login] += n;
    }
  }
  const char* to = side == TSide::Local ? "remote" : "local";
  if (mine.empty()) std::printf("%s  nothing to carry to the %s database\n", in.c_str(), to);
  for (const auto& [table, p] : mine) {
    std::string c = p.conflict ? " (" + std::to_string(p.conflict) + " in conflict)" : "";
    std::printf("%s  %s %5d log row%s to carry to the %s database%s\n", in.c_str(), Pad(Printable(table), 24).c_str(),
                p.rows, p.rows == 1 ? " " : "s", to, c.c_str());
  }
  if (RelationExists(db, "RPL$TABLES")) {
    // With RPL$TABLES, the log reads only the tables it lists.
    TNvQuery* t = db.Query("select TABLE_NAME from RPL$TABLES");
    ExecOnSide(t, db);
    std::set<std::string> listed;
    for (; !t->GetEof(); t->Next()) listed.insert(Trim(t->GetField("TABLE_NAME")->GetAsString()));
    for (const auto& [table, p] : mine)
      if (!listed.count(table))
        std::printf("%s  %s is not in RPL$TABLES: its rows are not replicated while RPL$TABLES exists\n", in.c_str(),
                    Printable(table).c_str());
  }
  for (const auto& [login, n] : others)
    std::printf("%s  %d log row%s addressed to %s, which this configuration does not read\n", in.c_str(), n,
                n == 1 ? "" : "s", Printable(login).c_str());
  if (RelationExists(db, "RPL$CONFLICTS")) {
    const int marks = UnrecordedMarks(db);
    if (marks > 0)
      std::printf("%s  %d log row%s marked in conflict without a conflict record; see '%s'\n", in.c_str(), marks,
                  marks == 1 ? "" : "s", Printable(target.command + " conflicts").c_str());
  }
  if (side == TSide::Local && RelationExists(db, "RPL$CONFLICTS")) {
    // Records a policy settled are the audit trail, not open conflicts.
    TNvQuery* c = db.Query("select count(*) as N, count(CHOSEN_USER) as CHOSEN from RPL$CONFLICTS "
                           "where RPL$LOCAL is null or RPL$LOCAL not in ('L', 'R', 'T', 'E')");
    ExecOnSide(c, db);
    openConflicts = c->GetField("N")->GetAsInteger();
    int chosen = c->GetField("CHOSEN")->GetAsInteger();
    if (openConflicts > 0)
      std::printf("%sOpen conflicts: %d (%d with a chosen winner, applied at the next sync); see '%s'\n", in.c_str(),
                  openConflicts, chosen, Printable(target.command + " conflicts").c_str());
    else std::printf("%sOpen conflicts: none\n", in.c_str());
  }
}

}  // namespace

void PrintStatus(const TSettings& settings, TFirebirdEnvironment& firebird, const std::string& indent) {
  int conflicts = 0, conflicted = 0;
  SideStatus(settings, firebird, TSide::Local, conflicts, conflicted, indent);
  SideStatus(settings, firebird, TSide::Remote, conflicts, conflicted, indent);
  // Rows in conflict that another configuration's record holds back.
  if (conflicted > 0) {
    try {
      PrintWaiting(WaitingOnOthers(settings, firebird), indent);
    } catch (const std::exception& e) {
      std::printf("%sThe conflicts of other configurations cannot be read: %s\n", indent.c_str(),
                  OneLine(e.what()).c_str());
    }
  }
}

namespace {

// Tables of the list with change-capture triggers in one database only:
// their changes there are logged, but nothing logs the other side's.
void WarnCaptureOnOneSide(const TSettings& s, TFirebirdEnvironment& fb) {
  std::map<std::string, int> sides;
  for (TSide side : {TSide::Local, TSide::Remote}) {
    fb.Ensure();
    TDbSession db;
    try {
      db.Open(s.Replication(side));
      TNvQuery* q = db.Query(
          "select distinct rdb$relation_name from rdb$triggers where rdb$trigger_type in (2, 4, 6) and "
          "rdb$trigger_source containing 'RPL$GENERATE_LOG'");
      ExecOnSide(q, db);
      for (; !q->GetEof(); q->Next()) sides[Trim(q->GetFieldByIndex(0)->GetAsString())] |= side == TSide::Local ? 1 : 2;
    } catch (const ECliError&) {
      return;  // a side that cannot be read is named above and in the health
    }
  }
  TNvTables* list = s.Tables();
  for (list->First(); !list->Eof(); list->Next()) {
    std::string table = Trim(list->FieldByName("TABLE_NAME")->AsString());
    int has = sides.count(table) ? sides[table] : 0;
    if (has == 1 || has == 2)
      std::printf("Warning: %s has change-capture triggers in the %s database only; script the %s database too "
                  "('%s')\n",
                  Printable(table).c_str(), has == 1 ? "local" : "remote", has == 1 ? "remote" : "local",
                  Printable(s.Command(std::string("script --side ") + (has == 1 ? "remote" : "local") + " --tables " +
                                      ShellWord(table) + " --apply"))
                      .c_str());
  }
}

// The last run recorded, its times in RFC 3339 local time.
void PrintLastRun(const THealth& health) {
  if (!health.lastRun) {
    std::printf("Last run: none recorded\n");
    return;
  }
  const TRunRecord& r = *health.lastRun;
  const auto start = ParseIsoTime(r.start), end = ParseIsoTime(r.end);
  std::string line = "Last run: " + (start ? Rfc3339Local(*start) : r.start) + ", " + r.result + ", " +
                     std::to_string(r.replicated) + " of " + std::to_string(r.lines) + " lines replicated, " +
                     std::to_string(r.failed) + " failed, " + std::to_string(r.conflict) + " in conflict";
  if (r.unconfirmed > 0) line += ", " + std::to_string(r.unconfirmed) + " could not be confirmed";
  if (start && end) line += ", in " + std::to_string(static_cast<long long>(*end - *start)) + " s";
  std::printf("%s\n", Printable(line).c_str());
}

// The replicator's transactions that an earlier run's commit left prepared,
// and what the next run does with each; shown only when there are any.
// Returns how many there are.
size_t PrintPrepared(TSettings& settings, TFirebirdEnvironment& firebird) {
  std::vector<TNvRecoveryInfo> found;
  try {
    TSyncSession session(settings, firebird, TSyncOutput::Quiet);
    TNvReplicator* r = session.Replicator();
    r->Connect();
    found = r->FindPrepared();
    r->LocalDB()->Rollback();
    r->RemoteDB()->Rollback();
    r->Disconnect();
  } catch (const EConnectFailed&) {
    return 0;  // a side that cannot be opened: the rest of the status names it
  } catch (const ENoSchema&) {
    return 0;  // no run has been: nothing was left prepared
  } catch (const ECliError&) {
    throw;
  } catch (const std::exception& e) {
    throw ECliError("cannot look for transactions left prepared: " + OneLine(e.what()));
  }
  for (const TNvRecoveryInfo& i : found) {
    if (i.Unplaced || !i.Problem.empty()) {
      std::printf("In limbo: %s\n", Printable(LeftReason(i)).c_str());
      continue;
    }
    const char* partner = i.PartnerState == tsLimbo        ? "prepared"
                          : i.PartnerState == tsCommitted  ? "committed"
                          : i.PartnerState == tsRolledBack ? "rolled back or never prepared"
                          : i.PartnerState == tsActive     ? "still running"
                                                           : "unknown there";
    const std::string sync = "the next '" + settings.Command("sync") + "'";
    const std::string next = i.Action == raCommitted      ? sync + " commits it"
                             : i.Action == raRolledBack   ? sync + " rolls it back"
                             : i.PartnerState == tsActive ? sync + " stops until its partner has ended"
                                                          : "a run cannot settle it (see Limits in the README)";
    std::printf(
        "Prepared by an earlier run: transaction %lld of the %s database %s, whose partner %lld in %s is %s; %s\n",
        static_cast<long long>(i.TransactionId), i.Local ? "local" : "remote", Printable(i.DBName).c_str(),
        static_cast<long long>(i.PartnerId), Printable(i.PartnerDBName).c_str(), partner, Printable(next).c_str());
  }
  return found.size();
}

}  // namespace

int RunStatus(TCommandContext& ctx) {
  TArgs args(ctx.words, WithConfigOptions({{"--json", false}, {"--max-age", true}}), "status");
  args.ExpectPositional(0, 0, "");
  std::optional<int64_t> maxAge;
  if (args.Has("--max-age")) {
    const int v = args.GetInt("--max-age", 0);
    if (v < 0) throw EUsage("--max-age must be a number of seconds, not " + args.Get("--max-age"));
    maxAge = v;
  }
  TSettings settings(args);
  settings.Open(/*create*/ false, /*withLists*/ true);
  if (args.Has("--json")) {
    const THealth health = CollectHealth(settings, *ctx.firebird, maxAge);
    std::fputs(StatusJson(settings, health).c_str(), stdout);
    return health.ExitStatus();
  }
  // -q: the health alone.
  if (!Quiet())
    std::printf("Configuration '%s' in %s\n", Printable(settings.Name()).c_str(), Printable(settings.Where()).c_str());
  // First: while they are prepared, the rows they changed cannot be read.
  const size_t prepared = PrintPrepared(settings, *ctx.firebird);
  try {
    if (!Quiet()) PrintStatus(settings, *ctx.firebird);
  } catch (const ECliError& e) {
    if (prepared == 0) throw;
    std::printf("The rest cannot be read until they are settled: %s\n", OneLine(e.what()).c_str());
    std::printf("Health: attention\n  - %zu transaction%s left prepared by an earlier run's commit\n", prepared,
                prepared == 1 ? "" : "s");
    return 1;
  }
  if (!Quiet()) WarnCaptureOnOneSide(settings, *ctx.firebird);
  const THealth health = CollectHealth(settings, *ctx.firebird, maxAge);
  if (!Quiet()) PrintLastRun(health);
  const bool healthy = health.reasons.empty() && prepared == 0;
  std::printf("Health: %s\n",
              healthy ? Coloured("healthy", TColour::Green).c_str() : Coloured("attention", TColour::Yellow).c_str());
  if (prepared > 0)
    std::printf("  - %zu transaction%s left prepared by an earlier run's commit\n", prepared, prepared == 1 ? "" : "s");
  for (const auto& r : health.reasons) std::printf("  - %s\n", Printable(r.message).c_str());
  return prepared > 0 ? std::max(health.ExitStatus(), 1) : health.ExitStatus();
}

}  // namespace replidex::cli
