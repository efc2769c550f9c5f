// Replication runs with progress and summary.
#include "Sync.h"

#include "Monitor.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/Variant.h>
#include <replidex/firebird/FbProvider.h>

#include "Platform/ScopeGuard.h"
#include "RplTables.h"

namespace replidex::cli {

namespace {
// Lines in one batch when a side is on a server (the engine allows at most 60).
constexpr int kServerBatchLines = 60;
// Runs replications between the two databases and works out what became of each log line. The
// session constructor reads the conflict policies, tests both databases, sets up repl_ and
// attaches its event handlers through Hook. Run then calls Replicate, during which the handlers
// print text, draw the bar and fill the result that current_ points to. They also move line
// numbers from uncommitted_ to committed_ at a commit, and Run uses these afterwards to tell
// lasting lines from undone ones. CancelWait watches running_ and progress_ while Run is busy, so
// it belongs on another thread.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Only appends an s, so the word must form its plural that way: 1 gives "1 line", 0 gives "0
// lines".
std::string Plural(int n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }
}  // namespace

int TSyncResult::ExitCode() const {
  // A run that ended on an error before it loaded a line did nothing: it
  // could not start. Once lines were loaded, an error or a stop cut it short.
  if (aborted) return kExitStopped;
  if (!error.empty()) return lines > 0 ? kExitStopped : kExitFailed;
  if (failed > 0 || conflict > 0 || rolledBack > 0 || unconfirmed > 0 || refused > 0) return kExitPartial;
  return kExitOk;
}

std::string TSyncResult::Headline() const {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", seconds);
  std::string s;
  if (!error.empty()) s = "the run ended on an error: " + error;
  else if (aborted) s = "the run was stopped";
  if (s.empty()) {
    s = Plural(replicated, "line") + " replicated, " + std::to_string(failed) + " failed, " + std::to_string(conflict) +
        " in conflict";
    if (rolledBack > 0) s += ", " + std::to_string(rolledBack) + " rolled back";
    if (unconfirmed > 0) s += ", " + std::to_string(unconfirmed) + " could not be confirmed";
    if (notReached > 0) s += ", " + std::to_string(notReached) + " not reached";
    if (settled > 0) s += ", " + Plural(settled, "conflict") + " settled by policy";
    if (same > 0) s += ", " + std::to_string(same) + " the same on both sides";
    if (refused > 0) s += ", " + std::to_string(refused) + " refused";
    return s + Recovered() + " in " + secs + " s";
  }
  // A run cut short: what is for good, and what the next run must carry.
  if (lines == 0) return s + "; no line was loaded, nothing was carried" + Recovered() + " in " + secs + " s";
  s += "; " + std::to_string(replicated) + " of " + Plural(lines, "line") + " committed, " + std::to_string(Left()) +
       " left for the next run";
  std::string why;
  for (const auto& [n, what] : {std::pair<int, const char*>{failed, "failed"},
                                {rolledBack, "rolled back"},
                                {unconfirmed, "could not be confirmed"},
                                {notReached, "not reached"}})
    if (n > 0) why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  if (!why.empty()) s += " (" + why + ")";
  s += ", " + std::to_string(conflict) + " in conflict";
  return s + Recovered() + " in " + secs + " s";
}

std::string TSyncResult::Recovered() const {
  if (recoveryLinesCommitted == 0 && recoveryLinesRolledBack == 0) return "";
  std::string s = "; of earlier commits that did not complete, ";
  if (recoveryLinesCommitted > 0) s += Plural(recoveryLinesCommitted, "line") + " replicated";
  if (recoveryLinesCommitted > 0 && recoveryLinesRolledBack > 0) s += " and ";
  if (recoveryLinesRolledBack > 0) s += Plural(recoveryLinesRolledBack, "line") + " rolled back";
  return s;
}

std::map<std::string, TNvConflictPolicy> ConflictPolicies(TNvTables* tables) {
  std::map<std::string, TNvConflictPolicy> out;
  for (tables->First(); !tables->Eof(); tables->Next()) {
    const std::string table = Trim(tables->FieldByName("TABLE_NAME")->AsString());
    const std::string name = tables->FieldByName("CONFLICT_POLICY")->AsString();
    TNvConflictPolicy policy = cpManual;
    if (!ParseConflictPolicy(name, policy))
      throw EConfigError("table " + table + " has the unknown conflict policy '" + Trim(name) +
                         "' in its tables list; use manual, local, remote or newer");
    if (policy != cpManual) out[UpperCase(table)] = policy;
  }
  return out;
}

std::map<std::string, TNvConflictPolicy> ConflictPolicies(const TSettings& settings) {
  const std::string path = CompleteListPath(settings.Text("TablesPath"), settings.Storage()->Path());
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return {};
  TComponent owner(nullptr);
  auto* tables = new TNvTables(&owner);
  tables->Loaded();
  tables->SetPath(path);
  try {
    tables->Open();
  } catch (const std::exception& e) {
    throw EConfigError("cannot read the tables list " + path + ": " + OneLine(e.what()));
  }
  return ConflictPolicies(tables);
}

namespace {
// Read on each side's own connection before its first run: the connection is
// marked as the replicator's (as the replicator marks the ones it opens), and
// the checks take one statement. A RPL$USERS that cannot be read counts as
// listing the login: the run itself says what is wrong with the database.
std::string SideCheckSQL() {
  return "execute block (RPL$LOGIN varchar(63) = :login)\n"
         "returns (TABLES_LIST integer, USERS_LIST integer, LOG_LIST integer, LISTED integer, CS varchar(63) "
         "character set UNICODE_FSS)\nas\ndeclare RPL$SET integer;\nbegin\n  RPL$SET = " +
         ReplicationSessionCall(kReplicationSessionSync) +
         ";\n  select count(*) from rdb$relations where rdb$relation_name = 'RPL$TABLES' into TABLES_LIST;\n"
         "  select count(*) from rdb$relations where rdb$relation_name = 'RPL$USERS' into USERS_LIST;\n"
         "  select count(*) from rdb$relations where rdb$relation_name = 'RPL$LOG' into LOG_LIST;\n"
         "  select trim(rdb$character_set_name) from rdb$database into CS;\n  LISTED = 1;\n"
         "  if (USERS_LIST > 0) then\n  begin\n"
         "    execute statement ('select count(*) from RPL$USERS where LOGIN = ?') (RPL$LOGIN) into LISTED;\n"
         "    when any do LISTED = 1;\n  end\n  suspend;\nend";
}
}  // namespace

TSyncSession::TSyncSession(TSettings& settings, TFirebirdEnvironment& firebird, TSyncOutput output)
    : settings_(settings), output_(output) {
  // A tables list naming an unknown policy is refused before any database
  // is opened.
  const std::map<std::string, TNvConflictPolicy> policies = ConflictPolicies(settings);
  firebird.Ensure();
  TComponent* owner = settings.Owner();
  provider_ = new TNvFbProvider(owner);
  repl_ = new TNvReplicator(owner);
  repl_->SetDBProvider(provider_);
  repl_->SetConfigStorage(settings.Storage());
  repl_->LoadConfig();
  repl_->SetKeepConnection(false);  // every run commits both sides and closes them
  repl_->AbortOnError = false;
  repl_->ReplyTimeout = firebird.ReplyTimeout;
  // Lines are batched where a side is on a server: a few round trips per
  // hundred lines. Between embedded files there is no round trip to save,
  // and writing line by line is faster there.
  const bool served = OnServer(settings.Text("LocalDBName")) || OnServer(settings.Text("RemoteDBName"));
  repl_->BatchLines = served ? kServerBatchLines : 0;
  // Rows an earlier run refused are read again only once a catalogue changed.
  if (auto last = LoadLastRun(settings)) repl_->RefusedCatalogue = last->refusedCatalogue;
  for (const auto& [table, policy] : policies) repl_->SetConflictPolicy(table, policy);
  // Both sides are opened here, on the connections the first run goes on
  // with, so that a database that cannot be opened is named in the error.
  // Databases that carry RPL$TABLES name, for each table, the master table
  // and key its reference column follows: with it, detail rows of a locally
  // keyed master row follow the master's new key. The log reads it on both
  // sides, so both must have it. A replication login missing from a side's
  // RPL$USERS replicates nothing made there: a warning.
  TScopeGuard closeBoth([this] {
    for (TNvDBParams* side : {repl_->LocalDB(), repl_->RemoteDB()}) {
      side->Rollback();
      side->Disconnect();
    }
  });
  const TSideFindings local = OpenSide(TSide::Local, firebird.ReplyTimeout);
  const TSideFindings remote = OpenSide(TSide::Remote, firebird.ReplyTimeout);
  if (local.rplTables != remote.rplTables)
    throw ECliError(std::string("RPL$TABLES exists in the ") + (local.rplTables ? "local" : "remote") +
                    " database only; create it in both databases or in neither");
  repl_->SetLegacyRplTables(local.rplTables);
  closeBoth.Dismiss();
  Hook();
}

TSyncSession::TSideFindings TSyncSession::OpenSide(TSide which, int connectTimeout) {
  const TConnectionTarget target = settings_.Replication(which);
  if (target.dbName.empty()) throw ECliError("no database name is set for the " + target.what);
  TNvDBParams* side = which == TSide::Local ? repl_->LocalDB() : repl_->RemoteDB();
  // A side without a character set connects with its database's default,
  // read through a first connection without transliteration; a database
  // whose default is not NONE is then opened once more with it.
  const bool own = !Trim(target.charSet).empty();
  side->CharSet = own ? target.charSet : "NONE";
  TSideFindings found = ConnectAndCheck(which, target, connectTimeout);
  if (!own && found.charSet != "NONE") {
    try {
      side->Rollback();
      side->Disconnect();
    } catch (const std::exception& e) {
      throw EConnectFailed(ConnectFailure(target, e));
    }
    side->CharSet = found.charSet;
    found = ConnectAndCheck(which, target, connectTimeout);
  }
  if (!found.listed)
    Warnings.push_back(target.user + " is not in RPL$USERS of the " + SideName(which) +
                       " database: changes made there are not logged for it; add it with '" +
                       settings_.Command(std::string("users add --side ") + SideName(which) + " " + target.user) + "'");
  // Through NONE the log's keys arrive in the database's character set,
  // and a key column in another one would be compared with bytes it does
  // not hold: such lines fail (TNvReplicator::CheckKeysFound).
  if (UpperCase(Trim(side->CharSet)) == "NONE" && found.charSet != "NONE")
    std::fprintf(stderr,
                 "replidex: warning: the %s's default character set is %s and the configuration connects with "
                 "NONE: the lines of rows keyed by a column of another character set fail until it connects with %s "
                 "('%s')\n",
                 target.what.c_str(), found.charSet.c_str(), found.charSet.c_str(),
                 Printable(settings_.NamedCommand("config init --charset " + found.charSet)).c_str());
  return found;
}

TSyncSession::TSideFindings TSyncSession::ConnectAndCheck(TSide which, const TConnectionTarget& target,
                                                          int connectTimeout) {
  TNvDBParams* side = which == TSide::Local ? repl_->LocalDB() : repl_->RemoteDB();
  // The local database is opened as the remote login, and the other way round.
  const TNvUser& user = which == TSide::Local ? *repl_->GetRemoteUser() : *repl_->GetLocalUser();
  // The connect has its own bound; the run's requests get theirs (with the
  // lock timeout on top) when the run begins.
  side->Database->SetReplyTimeout(connectTimeout);
  try {
    side->Connect(user);
    side->Transaction->SetLockTimeout(repl_->LockTimeout);
    side->Transaction->StartTransaction();
  } catch (const std::exception& e) {
    throw EConnectFailed(ConnectFailure(target, e));
  }
  std::unique_ptr<TNvQuery> q(provider_->NewQuery(nullptr));
  q->SetDatabase(side->Database);
  q->SetTransaction(side->Transaction);
  q->SetSQL(SideCheckSQL());
  q->GetParam("login")->SetAsString(target.user);
  q->Exec();
  // A query on a lost connection comes back empty instead of raising: the
  // loss is said as a run says it.
  if (!side->Database->GetConnected())
    throw ECliError("lost the connection to the " + target.what + " " + target.dbName +
                    " (its server stopped or the network failed)");
  // A side never scripted: named with what prepares it, before the
  // engine's "Table unknown" of the run's first query.
  if (q->GetField("LOG_LIST")->GetAsInteger() == 0) NoSchema(target, "RPL$LOG", which);
  TSideFindings found;
  found.rplTables = q->GetField("TABLES_LIST")->GetAsInteger() > 0;
  found.listed = q->GetField("LISTED")->GetAsInteger() > 0;
  const std::string charSet = UpperCase(Trim(q->GetField("CS")->GetAsString()));
  found.charSet = charSet.empty() ? "NONE" : charSet;
  q->Close();
  return found;
}

TSyncSession::~TSyncSession() = default;

void TSyncSession::BeginOutput() {
  if (header_shown_ || Header.empty()) return;
  header_shown_ = true;
  std::printf("%s\n", Header.c_str());
}

void TSyncSession::Say(const std::string& text) {
  if (output_ == TSyncOutput::Quiet || output_ == TSyncOutput::Bar || output_ == TSyncOutput::Json) return;
  BeginOutput();
  if (!loaded_.empty()) {
    std::printf("%s%s\n", Indent.c_str(), loaded_.c_str());
    loaded_.clear();
  }
  if (!text.empty()) std::printf("%s%s\n", Indent.c_str(), Printable(text).c_str());
}

// Describes the line the log stands on, so it must be called while the log is there. A procedure
// call comes first, then a reference column, then the key: key parts ID 7 and POS 2 of ORDERS give
// "ORDERS ID=7,POS=2".
std::string TSyncSession::LineLabel() {
  TNvCustomLog* log = repl_->Log();
  std::string table = Trim(log->FBN("TABLE_NAME"));
  if (!Trim(log->FBN("PROCEDURE_STATEMENT")).empty()) return "procedure " + table;
  std::string ref = Trim(log->FBN("REF_FIELD"));
  if (!ref.empty()) return table + " " + ref + "=" + log->FBN("REF_VALUE");
  std::string key;
  for (int i = 1; i <= 3; ++i) {
    std::string n = Trim(log->FBN("PK" + std::to_string(i) + "_NAME"));
    // An unused key slot is skipped and does not end the loop, so a later slot still counts.
    if (n.empty()) continue;
    key += (key.empty() ? "" : ",") + n + "=" + log->FBN("PK" + std::to_string(i) + "_VALUE");
  }
  return table + (key.empty() ? "" : " " + key);
}

void TSyncSession::CancelWait() {
  // A cancel reaches the next call when none is running: only a run that is
  // stuck in one call is cancelled, not one that is moving between lines.
  // Repeated while the run stays stuck, should a cancel come just before the
  // wait. A cancel goes over the connection it cancels: on a dead link it
  // never arrives, and after three the connections are abandoned (what is
  // prepared stays prepared for the next run).
  for (int round = 0;; ++round) {
    const uint64_t before = progress_;
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!running_ || progress_ != before) return;
    }
    for (TNvDBParams* side : {repl_->LocalDB(), repl_->RemoteDB()})
      if (side->Database) round < 2 ? side->Database->CancelOperation() : side->Database->Abandon();
    if (round >= 2) return;
  }
}

// Called after the log is loaded and after each replicated line, so a stop takes hold between
// lines. An unset StopRequested means no stop is ever asked for.
void TSyncSession::CheckStop() {
  if (StopRequested && StopRequested()) repl_->AbortReplication();
}

void TSyncSession::Hook() {
  HookLoad();
  HookRecovery();
  HookConflicts();
  HookLines();
  HookLineNotes();
  HookCommits();
  HookFailures();
  HookProgress();
}

// The lines loaded, or none.
void TSyncSession::HookLoad() {
  repl_->OnLogLoaded = [this](TObject*) {
    TNvCustomLog* log = repl_->Log();
    int n = log->GetLineCount();
    // Said with what follows it: a run whose lines are all conflicts set
    // apart before says nothing more, and then not this either. A log read
    // in windows tells its first window and the rows it reads from.
    loaded_ = Plural(n, "log line") + " to replicate";
    if (!log->GetAllLoaded() && log->GetPendingRows() > 0)
      loaded_ += " first, and " + Plural(static_cast<int>(log->GetPendingRows()), "row") + " more in RPL$LOG";
    if (Verbose) Say("");  // the line alone, now
    if (current_) current_->lines = n;
    CheckStop();
  };
  repl_->OnEmptyLog = [this](TObject*) {
    if (Verbose) Say("Nothing to replicate.");
  };
}

namespace {
// "Recovery: transaction 12 of the local database ..., committed (its partner ...)".
std::string RecoveryText(const TNvRecoveryInfo& i) {
  const char* what = i.Action == raCommitted ? "committed" : i.Action == raRolledBack ? "rolled back" : "left prepared";
  return "Recovery: transaction " + std::to_string(i.TransactionId) + " of the " + (i.Local ? "local" : "remote") +
         " database " + i.DBName + ", prepared by an earlier run whose commit did not complete, " + what +
         " (its partner " + std::to_string(i.PartnerId) + " in " + i.PartnerDBName + " is " +
         (i.PartnerState == tsLimbo        ? "prepared"
          : i.PartnerState == tsCommitted  ? "committed"
          : i.PartnerState == tsRolledBack ? "rolled back or never prepared"
          : i.PartnerState == tsActive     ? "still running"
                                           : "unknown there") +
         ")";
}
}  // namespace

// Always shown: a run that settles an earlier run's commit says so.
void TSyncSession::HookRecovery() {
  repl_->OnRecovery = [this](TObject*, const TNvRecoveryInfo& i) {
    const bool placed = !(i.Action == raLeft && (i.Unplaced || !i.Problem.empty()));
    if (placed && current_ && !i.EndedBefore && i.Action == raCommitted) ++current_->recoveryCommitted;
    if (placed && current_ && !i.EndedBefore && i.Action == raRolledBack) ++current_->recoveryRolledBack;
    const auto pair = i.Local ? std::make_pair(i.TransactionId, i.PartnerId)
                              : std::make_pair(i.PartnerId, i.TransactionId);
    // An earlier commit that could not be confirmed is known now.
    if (i.Action != raLeft)
      std::erase_if(earlier_, [&](const TNvUnconfirmedCommit& c) {
        return c.LocalId == pair.first && c.RemoteId == pair.second;
      });
    // The lines of a pair are counted once, whichever of its two
    // transactions is reported first.
    std::string lines;
    if (placed && i.Lines >= 0 && i.Action != raLeft) {
      if (current_ && current_->recoveredPairs.insert(pair).second)
        (i.Action == raCommitted ? current_->recoveryLinesCommitted : current_->recoveryLinesRolledBack) += i.Lines;
      lines = i.Action == raCommitted ? ": " + Plural(i.Lines, "line") + " of that commit replicated"
                                      : ": " + Plural(i.Lines, "line") + " of that commit rolled back, pending again";
    }
    std::string text;
    if (!placed) {
      text = Printable("Recovery: " + LeftReason(i));
    } else if (i.EndedBefore) {
      // Nothing was left prepared: the engines acted on the commit and
      // only its reply was lost.
      const std::string commit = "the commit of an earlier run that could not be confirmed (transaction " +
                                 std::to_string(i.TransactionId) + " of the local database " + i.DBName + ")";
      text = Printable("Recovery: " +
                       (i.Action == raCommitted    ? commit + " was committed"
                        : i.Action == raRolledBack ? commit + " was rolled back"
                                                   : commit + " has not ended yet; the next run looks again") +
                       lines);
    } else {
      text = RecoveryText(i) + lines;
    }
    // With --json standard output holds the documents alone.
    if (output_ != TSyncOutput::Json) BeginOutput();
    std::fprintf(output_ == TSyncOutput::Json ? stderr : stdout, "%s%s\n", Indent.c_str(), text.c_str());
  };
  // What the commit carries goes with its prepared transactions, for the
  // recovery line of a later run should its outcome not be learnt.
  auto countCommitLines = [this](TObject*) {
    int n = 0;
    for (const auto& [table, lines] : uncommitted_) n += lines;
    repl_->SetCommitLines(n);
  };
  repl_->OnCommit = countCommitLines;
  repl_->OnAutoCommit = countCommitLines;
}

// Conflicts set apart, settled by a policy, or not conflicts at all.
void TSyncSession::HookConflicts() {
  repl_->OnConflict = [this](TObject*) {
    if (current_) ++current_->newConflicts;
    std::string why = repl_->ConflictNote();
    Say("  conflict: " + LineLabel() + " was changed on both sides; set apart (see '" + settings_.Command("conflicts") +
        "')" + (why.empty() ? "" : "; " + why));
  };
  repl_->OnSameChange = [this](TObject*) {
    if (output_ == TSyncOutput::Lines || output_ == TSyncOutput::Narrate)
      Say("  same change on both sides: " + LineLabel() + "; nothing to carry");
  };
  repl_->OnConflictSettled = [this](TObject*) {
    if (current_) ++current_->settled;
    const TNvConflictPolicy policy = repl_->GetConflictPolicy(repl_->Log()->FBN("TABLE_NAME"));
    Say("  conflict: " + LineLabel() + " was changed on both sides; the " +
        (repl_->ConflictWinner() == cwLocal ? "local" : "remote") + " version is kept (policy " +
        ConflictPolicyName(policy) + ")");
  };
}

// Each line: its table, what its statements did, and how it ended.
void TSyncSession::HookLines() {
  repl_->OnTableBegin = [this](TObject*, std::string name) {
    table_ = name;
    if (output_ == TSyncOutput::Lines) Say("  " + name);
  };
  repl_->OnRowReplicating = [this](TObject*) {
    line_label_ = LineLabel();
    line_direction_ = repl_->Log()->GetLocalMode() ? "local -> remote" : "remote -> local";
    selected_ = deleted_ = updated_ = inserted_ = -1;
    line_notes_.clear();
  };
  repl_->Log()->OnLineRetiring = [this](TObject*) {
    if (current_) Tally(*current_);
  };
  // A refused line says nothing by itself: the summary gives one line per
  // table and reason, with a few of its lines (all of them with Verbose).
  repl_->OnLineRefused = [this](TObject*) {
    if (!current_) return;
    auto& lines = current_->refusedLines[repl_->Log()->FBN("REFUSAL")];
    if (Verbose || lines.size() < kRefusedExamples) lines.push_back(LineLabel());
  };
  repl_->OnRowReplicated = [this](TObject*) {
    last_replicated_table_ = Trim(repl_->Log()->FBN("TABLE_NAME"));
    last_replicated_ = repl_->Log()->GetCurrentLine();
    ++uncommitted_[last_replicated_table_];
    if (output_ == TSyncOutput::Narrate) NarrateLine();
    CheckStop();
  };
}

// What a line's statements did, for the narration.
void TSyncSession::HookLineNotes() {
  repl_->OnQueryDone = [this](TObject*, TNvQueryType type, int rows) {
    switch (type) {
      case qtSelect: selected_ = rows; break;
      case qtDelete: deleted_ = rows; break;
      case qtUpdate: updated_ = rows; break;
      case qtInsert: inserted_ = rows; break;
    }
  };
  repl_->OnGenReplicated = [this](TObject*, std::string name, std::string value) {
    TNvCustomLog* log = repl_->Log();
    std::string old;
    for (int i = 1; i <= 3; ++i)
      if (Trim(log->FBN("PK" + std::to_string(i) + "_NAME")) == name)
        old = log->FBN("OLD_PK" + std::to_string(i) + "_VALUE");
    std::string note = old.empty() ? "new " + name + " " + value + " from the remote database"
                                   : "provisional key " + name + "=" + old + " replaced by " + value +
                                         " from the remote database";
    line_notes_.push_back(note);
  };
  repl_->OnReplicateProc = [this](TObject*, std::string) {
    line_notes_.push_back(repl_->Log()->FBN("PROCEDURE_STATEMENT"));
  };
}

// Said of a replicated line in the demo's narration.
void TSyncSession::NarrateLine() {
  std::string what;
  if (line_label_.rfind("procedure ", 0) == 0) what = "call replayed";
  else if (!Trim(repl_->Log()->FBN("REF_FIELD")).empty())
    what = "rows replaced (" + std::to_string(std::max(deleted_, 0)) + " deleted, " +
           std::to_string(std::max(inserted_, 0)) + " inserted)";
  else if (selected_ == 0) what = deleted_ > 0 ? "deleted" : "deleted (was not there)";
  else if (updated_ > 0) what = "updated";
  else what = "inserted";
  // A detail line of a re-keyed master row was carried under the master's new key.
  const std::string carried = LineLabel();
  if (carried != line_label_) line_notes_.push_back("carried as " + carried + ", its master's new key");
  std::string notes;
  for (const auto& n : line_notes_) notes += "; " + n;
  Say("  " + line_direction_ + "  " + line_label_ + ": " + what + notes);
}

// Lines count as replicated once a commit made them permanent.
void TSyncSession::HookCommits() {
  repl_->AfterCommit = [this](TObject*) {
    for (const auto& [table, n] : uncommitted_) {
      if (current_) current_->tables[table].replicated += n, current_->replicated += n;
    }
    uncommitted_.clear();
    last_replicated_ = -1;
  };
}

// Lines that fail, and runs that end early.
void TSyncSession::HookFailures() {
  repl_->OnReplicationError = [this](TObject*, const Exception& e, bool& CanContinue) {
    // A line can fail after it was reported replicated (while it is closed):
    // it was undone.
    if (last_replicated_ >= 0 && last_replicated_ == repl_->Log()->GetCurrentLine()) {
      --uncommitted_[last_replicated_table_];
      last_replicated_ = -1;
    }
    std::string text = line_label_ + ": " + OneLine(e.what()) + settings_.Advice(e.what());
    if (dynamic_cast<const EAbort*>(&e))
      text = line_label_ + (current_ && !current_->error.empty() ? ": cut short, " + current_->error : ": stopped");
    if (current_) current_->failures.push_back(text);
    if (output_ == TSyncOutput::Lines || output_ == TSyncOutput::Narrate)
      Say("  " + line_direction_ + "  FAILED " + text);
    if (StopRequested && StopRequested()) {
      CanContinue = false;
      repl_->AbortReplication();
    }
  };
  repl_->OnException = [this](TObject*, const Exception& e) {
    if (current_) current_->error = OneLine(e.what()) + settings_.Advice(e.what());
  };
  // A lost database ends the run like a stop: the result says which one was
  // lost, so that it is not taken for a stop by the user.
  repl_->OnConnectionLost = [this](TObject*, TNVDatabase* db) {
    if (!current_ || !current_->error.empty()) return;
    const bool local = db == repl_->LocalDB()->Database;
    current_->error = std::string("lost the connection to the ") + (local ? "local" : "remote") + " database " +
                      settings_.Text(local ? "LocalDBName" : "RemoteDBName") +
                      " (its server stopped or the network failed)";
  };
  repl_->OnAbort = [this](TObject*) {
    if (current_) current_->aborted = true;
  };
}

// The watchdog's ping and the progress bar.
void TSyncSession::HookProgress() {
  repl_->OnProgress = [this](TObject*) {
    ++progress_;
    if (Watchdog) Watchdog->Ping();
    if (output_ != TSyncOutput::Bar || !repl_->IsReplicating()) return;
    // Lines known so far, and the rows a windowed log has still to read.
    int total = repl_->Log()->GetLineCount() + static_cast<int>(std::max<int64_t>(0, repl_->Log()->GetPendingRows()));
    if (total <= 0) return;
    int64_t now = NowMs();
    if (now - last_draw_ms_ < 50) return;
    last_draw_ms_ = now;
    BeginOutput();
    bar_.Draw(repl_->Log()->GetCurrentLine(), total, table_);
  };
}

TSyncResult TSyncSession::Run() {
  TSyncResult result;
  current_ = &result;
  header_shown_ = false;
  loaded_.clear();
  table_.clear();
  uncommitted_.clear();
  last_replicated_ = -1;
  tallied_ = 0;
  earlier_ = Earlier;
  repl_->EarlierUnconfirmed = Earlier;
  int64_t start = NowMs();
  running_ = true;
  try {
    repl_->Replicate();
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
  // What is still to be learnt: the earlier commits recovery did not reach,
  // and this run's own when it could not be confirmed.
  result.unconfirmedCommits = earlier_;
  if (repl_->CommitInDoubt() && repl_->UnconfirmedCommit().LocalId > 0 && repl_->UnconfirmedCommit().RemoteId > 0)
    result.unconfirmedCommits.push_back(repl_->UnconfirmedCommit());
  result.seconds = static_cast<double>(NowMs() - start) / 1000.0;
  current_ = nullptr;
  result.refusals = repl_->Log()->GetRefusals();
  result.refusedCatalogue = repl_->RefusedCatalogue;
  // What became of every loaded line.
  // The lines the log let go of during the run were counted then; those it
  // still holds now. Replicated lines no commit made permanent were rolled back.
  TNvCustomLog* log = repl_->Log();
  if (result.lines > 0) {
    for (log->First(); !log->GetEof(); log->Next()) Tally(result);
    // Carried but not committed: rolled back, or, when the commit's outcome
    // could not be learnt, not known until the next run's recovery.
    const bool doubt = repl_->CommitInDoubt();
    for (const auto& [table, n] : uncommitted_) {
      TTableCounts& t = result.tables[table];
      (doubt ? t.unconfirmed : t.rolledBack) += n;
      (doubt ? result.unconfirmed : result.rolledBack) += n;
    }
    // A stopped run leaves rows the log never read: each is counted as a line
    // not reached.
    const int64_t unread = std::max<int64_t>(0, log->GetPendingRows());
    result.notReached += static_cast<int>(unread);
    result.lines = tallied_ + static_cast<int>(unread);
  }
  uncommitted_.clear();
  // The bar ends on the lines the run went through: a stopped run does not
  // show them all done.
  if (bar_.Visible()) {
    bar_.Draw(result.lines - result.notReached, result.lines, "");
    bar_.Finish();
  }
  return result;
}

void TSyncSession::Tally(TSyncResult& result) {
  TNvCustomLog* log = repl_->Log();
  TTableCounts& t = result.tables[Trim(log->FBN("TABLE_NAME"))];
  if (!Trim(log->FBN("PROCEDURE_STATEMENT")).empty()) t.procedure = true;
  ++tallied_;
  switch (log->GetReplState()) {
    case lsOk: break;  // counted by its commit, or as rolled back at the end
    case lsError: ++t.failed, ++result.failed; break;
    case lsConflict: ++t.conflict, ++result.conflict; break;
    case lsSame: ++t.same, ++result.same; break;
    case lsRefused: ++t.refused, ++result.refused; break;
    default: ++t.notReached, ++result.notReached; break;
  }
}

void TSyncSession::PrintSummary(const TSyncResult& r, const std::string& prefix) {
  Say("");  // the count of lines loaded, if still unsaid
  BeginOutput();
  std::printf("%s\n", FitToTerminal(prefix + Printable("Summary: " + r.Headline())).c_str());
  if (output_ == TSyncOutput::Quiet || output_ == TSyncOutput::Json) return;
  for (const auto& [table, t] : r.tables) {
    std::string s = "  " + Pad(table, 24) + " " + std::to_string(t.replicated) + " replicated";
    if (t.rolledBack) s += ", " + std::to_string(t.rolledBack) + " rolled back";
    if (t.unconfirmed) s += ", " + std::to_string(t.unconfirmed) + " could not be confirmed";
    if (t.failed) s += ", " + std::to_string(t.failed) + " failed";
    if (t.conflict) s += ", " + std::to_string(t.conflict) + " in conflict";
    if (t.notReached) s += ", " + std::to_string(t.notReached) + " not reached";
    if (t.same) s += ", " + std::to_string(t.same) + " the same on both sides";
    if (t.refused) s += ", " + std::to_string(t.refused) + " refused";
    if (t.procedure) s += "  (procedure calls)";
    std::printf("%s\n", FitToTerminal(prefix + Printable(s)).c_str());
  }
  for (const auto& f : r.failures) std::printf("%s  failed: %s\n", prefix.c_str(), Printable(f).c_str());
  PrintRefusals(r, prefix);
}

void TSyncSession::PrintRefusals(const TSyncResult& r, const std::string& prefix) {
  auto print = [&](const std::string& s) { std::printf("%s\n", FitToTerminal(prefix + Printable(s)).c_str()); };
  size_t shown = 0;
  for (const TNvRefusal& g : r.refusals) {
    if (++shown > kRefusalGroups) {
      print("  and " + std::to_string(r.refusals.size() - kRefusalGroups) + " more kinds of refused lines ('" +
            settings_.Command("log refused") + "' lists them)");
      break;
    }
    const std::string side = g.Local ? "local" : "remote";
    const std::string what = (g.Procedure ? "procedure " : "table ") + g.Table;
    if (g.Earlier) {
      print("  refused before: " + Plural(g.Rows, "row") + " of " + what + " in the " + side +
            " database, still in the log and left out of this run ('" + settings_.Command("log refused") +
            "' lists them, '" + settings_.Command("log purge --refused") + "' deletes them)");
      continue;
    }
    print("  refused: " + Plural(g.Lines, "line") + " of " + what + " in the " + side + " database: " + g.Reason +
          " (left in the log; '" + settings_.Command("log refused") + "' lists them)");
    auto lines = r.refusedLines.find(RefusalMessage(g.Table, g.Procedure, g.Reason));
    if (lines == r.refusedLines.end()) continue;
    for (const auto& l : lines->second) print("    " + l);
    if (static_cast<int>(lines->second.size()) < g.Lines)
      print("    and " + std::to_string(g.Lines - static_cast<int>(lines->second.size())) + " more");
  }
}

}  // namespace replidex::cli
