#include <replidex/NvReplicator/TwoSidedCommit.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <exception>
#include <thread>

#include <replidex/NvReplicator/NvReplicator.h>

namespace replidex {

// ---- the description ----

namespace {
// Items of the engine's transaction description (gfix reads them).
constexpr unsigned char kTdrVersion = 1;
constexpr unsigned char kTdrHostSite = 1;
constexpr unsigned char kTdrDatabasePath = 2;
constexpr unsigned char kTdrTransactionId = 3;
// After the engine's items, which end at a zero byte, the replicator's mark
// and the exact parties (the engine's items hold at most 255 bytes each).
// The second form adds the lines the commit carries; the first is still read.
const std::string kMark = "Replidex two-sided commit 2";
const std::string kMarkWithoutLines = "Replidex two-sided commit 1";
// The line count of a pair whose lines were not counted.
constexpr uint64_t kNoLineCount = 0xFFFFFFFFu;
// An item's length is one byte.
constexpr size_t kMaxItemLength = 255;

void Item(std::string& out, unsigned char tag, const std::string& value) {
  const size_t n = std::min(value.size(), kMaxItemLength);
  out += static_cast<char>(tag);
  out += static_cast<char>(n);
  out.append(value, 0, n);
}

std::string Bytes(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

uint64_t FromBytes(const std::string& s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

std::string HostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}
}  // namespace

std::string DescribePreparedPair(const std::string& host, const TNvPreparedParty& local, const TNvPreparedParty& remote,
                                 int lines) {
  std::string d(1, static_cast<char>(kTdrVersion));
  Item(d, kTdrHostSite, host);
  for (const TNvPreparedParty* p : {&local, &remote}) {
    Item(d, kTdrDatabasePath, p->Path);
    const uint64_t id = static_cast<uint64_t>(p->Id);
    Item(d, kTdrTransactionId, Bytes(id, id > 0xFFFFFFFFu ? 8 : 4));
  }
  d += '\0';
  d += kMark;
  for (const TNvPreparedParty* p : {&local, &remote}) {
    d += Bytes(p->Path.size(), 4);
    d += p->Path;
    d += Bytes(static_cast<uint64_t>(p->Id), 8);
  }
  d += Bytes(lines < 0 ? kNoLineCount : static_cast<uint64_t>(lines), 4);
  return d;
}

bool ParsePreparedPair(const std::string& description, TNvPreparedParty& local, TNvPreparedParty& remote, int* lines) {
  // The engine's items (tag, length, value) end at a zero tag.
  if (description.empty() || static_cast<unsigned char>(description[0]) != kTdrVersion) return false;
  size_t end = 1;
  while (end < description.size() && description[end] != '\0') {
    if (end + 1 >= description.size()) return false;
    end += 2 + static_cast<unsigned char>(description[end + 1]);
  }
  if (end >= description.size()) return false;
  const bool counted = description.compare(end + 1, kMark.size(), kMark) == 0;
  if (!counted && description.compare(end + 1, kMarkWithoutLines.size(), kMarkWithoutLines) != 0) return false;
  size_t at = end + 1 + kMark.size();  // both marks are of one length
  for (TNvPreparedParty* p : {&local, &remote}) {
    if (description.size() < at + 4) return false;
    const uint64_t n = FromBytes(description, at, 4);
    at += 4;
    if (description.size() < at + n + 8) return false;
    p->Path = description.substr(at, n);
    at += n;
    p->Id = static_cast<int64_t>(FromBytes(description, at, 8));
    at += 8;
  }
  int count = -1;
  if (counted) {
    if (description.size() < at + 4) return false;
    const uint64_t n = FromBytes(description, at, 4);
    if (n != kNoLineCount) count = static_cast<int>(std::min<uint64_t>(n, INT_MAX));
    at += 4;
  }
  if (lines) *lines = count;
  return at == description.size() && local.Id > 0 && remote.Id > 0;
}

// ---- the commit ----

TNvTwoSidedCommit::~TNvTwoSidedCommit() { DestroyQueries(); }

void TNvTwoSidedCommit::InitQueries(TNvProvider* provider, TComponent* owner) {
  DestroyQueries();
  if (provider) query_ = provider->NewQuery(owner);
}

void TNvTwoSidedCommit::DestroyQueries() { FreeAndNil(query_); }

bool TNvTwoSidedCommit::Capable() const {
  return query_ && local_->Database && remote_->Database && local_->Database->GetCanSettleLimbo() &&
         remote_->Database->GetCanSettleLimbo();
}

namespace {
bool Active(TNvDBParams* side) { return side->Transaction && side->Transaction->GetActive(); }
bool Connected(TNvDBParams* side) { return side->Database && side->Database->GetConnected(); }
}  // namespace

void TNvTwoSidedCommit::RequireConnected(TNvDBParams* side, const char* doing) {
  if (!Connected(side)) throw EReplError(std::string(doing) + ": database " + side->DBName + " cannot be reached");
}

TNvPreparedParty TNvTwoSidedCommit::Identify(TNvDBParams* side) {
  query_->Close();
  query_->SetDatabase(side->Database);
  query_->SetTransaction(side->Transaction);
  query_->SetSQL(
      "select cast(current_transaction as varchar(20)) as TID, mon$database_name as DBPATH from mon$database");
  query_->Exec();
  TNvPreparedParty p;
  if (Connected(side) && !query_->GetEof()) {
    p.Id = std::stoll(query_->GetField("TID")->GetAsString());
    p.Path = Trim(query_->GetField("DBPATH")->GetAsString());
  }
  query_->Close();
  return p;
}

void TNvTwoSidedCommit::RollbackQuietly(TNvDBParams* side) {
  try {
    if (Connected(side)) side->Rollback();
  } catch (const std::exception&) {
    // The failure being reported is the one that made the rollback necessary.
  }
}

void TNvTwoSidedCommit::LetGo(TNvDBParams* side) {
  try {
    if (Active(side)) side->Transaction->SetActive(false);  // a prepared one stays prepared
  } catch (const std::exception&) {
  }
}

void TNvTwoSidedCommit::Commit(const std::function<void()>& between) {
  committed_ = false;
  struct ForgetLines {
    int& lines;
    ~ForgetLines() { lines = -1; }
  } forgetLines{lines_};
  const bool localActive = Active(local_), remoteActive = Active(remote_);
  if (!localActive && !remoteActive) return;
  in_doubt_ = false;
  if (localActive != remoteActive) {
    TNvDBParams* side = localActive ? local_ : remote_;
    // A prepared side left over by a commit whose outcome is unknown belongs
    // to recovery: let go of it, prepared.
    if (side->Transaction->GetPrepared()) {
      side->Transaction->SetActive(false);
      return;
    }
    // The other side's work is gone already (rolled back with its lost
    // connection): committing this one alone would lose what it carried over.
    RollbackQuietly(side);
    return;
  }
  in_progress_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{in_progress_};

  // Phase one. A failure here rolls both back (nothing is decided yet),
  // except when the remote side was lost while preparing with the local
  // side prepared: the remote side may be prepared too, and then the
  // decision was commit. Both are left as they are, and recovery decides
  // from what the remote database says (prepared: commit both; never
  // prepared: roll the local side back).
  TNvPreparedParty lp, rp;
  bool localPrepared = false;
  try {
    lp = Identify(local_);
    RequireConnected(local_, "The commit did not complete");
    rp = Identify(remote_);
    RequireConnected(remote_, "The commit did not complete");
    const std::string description = DescribePreparedPair(HostName(), lp, rp, lines_);
    local_->Transaction->PrepareCommit(description);
    RequireConnected(local_, "The commit did not complete");
    localPrepared = true;
    remote_->Transaction->PrepareCommit(description);
    RequireConnected(remote_, "The commit did not complete");
  } catch (...) {
    if (localPrepared && !Connected(remote_) && Connected(local_)) {
      in_doubt_ = true;
      unconfirmed_ = {lp.Id, rp.Id, lines_};
      LetGo(local_);
      LetGo(remote_);
      throw EReplError("The commit of " + remote_->DBName + " and " + local_->DBName +
                       " could not be confirmed: " + remote_->DBName +
                       " was lost while preparing; the next run completes or undoes both from what it says");
    }
    // A side lost while preparing may be prepared all the same; its partner
    // is rolled back here, and recovery rolls it back in turn.
    RollbackQuietly(local_);
    RollbackQuietly(remote_);
    throw;
  }

  // Both are prepared: the decision is commit. A side whose commit fails or
  // whose reply is lost stays prepared for recovery; the other is committed.
  std::vector<std::string> unknown;
  auto commit = [&](TNvDBParams* side) {
    try {
      side->Commit();
    } catch (const std::exception&) {
      // Refused with the connection open: still prepared; recovery commits it.
      unknown.push_back(side->DBName);
      try {
        if (Active(side)) side->Transaction->SetActive(false);
      } catch (const std::exception&) {
      }
      return false;
    }
    if (Connected(side) && !Active(side)) return true;
    unknown.push_back(side->DBName);
    return false;
  };
  const bool localDone = commit(local_);
  std::exception_ptr stop;
  try {
    if (between) between();
  } catch (...) {
    stop = std::current_exception();
  }
  if (localDone) {
    commit(remote_);
  } else {
    // The local side may still be prepared. A plain commit erases the
    // remote transaction's record, after which recovery could not tell it
    // from one never prepared; settled by its number, it keeps the record
    // (as committed) that the recovery of the local side reads.
    try {
      remote_->Transaction->SetActive(false);  // leaves it prepared
      remote_->Database->SettleLimbo(rp.Id, true);
    } catch (const std::exception&) {
      unknown.push_back(remote_->DBName);
    }
  }
  committed_ = unknown.empty();
  in_doubt_ = !unknown.empty();
  if (in_doubt_) unconfirmed_ = {lp.Id, rp.Id, lines_};
  if (!unknown.empty()) {
    std::string names;
    for (const auto& n : unknown) names += (names.empty() ? "" : " and ") + n;
    throw EReplError("The commit of " + names +
                     " could not be confirmed; its prepared transaction is completed by the next run");
  }
  if (stop) std::rethrow_exception(stop);
}

// ---- recovery ----

namespace {
const char* const kRecoveryStopped = "Recovery of an earlier commit stopped";
}  // namespace

// The rows of RDB$TRANSACTIONS (a prepare writes its transaction's row with
// the description; a settle by number turns it to committed or rolled back;
// a plain commit erases it) and the transactions the engine holds in limbo.
// The two may disagree: a row can still say prepared for a transaction that
// ended, and a transaction can be in limbo without a row.
TNvTwoSidedCommit::TSideFacts TNvTwoSidedCommit::Facts(TNvDBParams* side) {
  TSideFacts facts;
  query_->Close();
  query_->SetDatabase(side->Database);
  query_->SetTransaction(side->Transaction);
  query_->SetSQL("select cast(rdb$transaction_id as varchar(20)) as TID, rdb$transaction_state as STATE, "
                 "rdb$transaction_description as DESCR from rdb$transactions");
  query_->Exec();
  RequireConnected(side, kRecoveryStopped);
  std::vector<int64_t> unread;
  while (!query_->GetEof()) {
    const int64_t id = std::stoll(query_->GetField("TID")->GetAsString());
    TCatalogueRow row;
    row.state = query_->GetField("STATE")->GetAsInteger();
    if (ReadDescription(side, row.description)) facts.rows[id] = row;
    else unread.push_back(id);
    query_->Next();
    RequireConnected(side, kRecoveryStopped);
  }
  query_->Close();
  for (const int64_t id : unread) {
    TCatalogueRow row;
    row.state = 1;
    if (RereadDescription(side, id, row.description)) facts.rows[id] = row;
  }
  for (int64_t id : side->Database->GetLimboTransactions()) facts.limbo.insert(id);
  // A row that says prepared for a transaction the engine does not list is
  // asked about once more (the engine's word decides).
  for (const auto& [id, row] : facts.rows)
    if (row.state == 1 && !facts.limbo.count(id) && side->Database->GetTransactionState(id) == tsLimbo)
      facts.limbo.insert(id);
  return facts;
}

// Several configurations may share a database (a hub): the prepared
// transactions listed include those of other runs, which may end while the
// list is read and take their record and description with them. A
// description that cannot be read from the list is read again by itself once
// the list is closed; a transaction no longer listed as prepared then has
// ended and is passed over.
bool TNvTwoSidedCommit::ReadDescription(TNvDBParams* side, std::string& description) {
  try {
    const Variant value = query_->GetField("DESCR")->GetValue();
    description = value.IsNull() ? std::string() : value.AsString();
    return true;
  } catch (const std::exception&) {
    RequireConnected(side, kRecoveryStopped);
    return false;
  }
}

bool TNvTwoSidedCommit::RereadDescription(TNvDBParams* side, int64_t id, std::string& description) {
  // While the engine ends such a transaction, its record may be listed for a
  // moment after its description is gone: a few short tries see it either
  // whole or gone.
  constexpr int kTries = 10;
  for (int attempt = 1;; ++attempt) {
    query_->Close();
    query_->SetDatabase(side->Database);
    query_->SetTransaction(side->Transaction);
    query_->SetSQL("select rdb$transaction_description as DESCR from rdb$transactions where rdb$transaction_id = " +
                   std::to_string(id) + " and rdb$transaction_state = 1");
    query_->Exec();
    RequireConnected(side, kRecoveryStopped);
    if (query_->GetEof()) {
      query_->Close();
      return false;
    }
    // Still listed after the last try: the error of the read stands.
    if (attempt == kTries) description = query_->GetField("DESCR")->GetValue().AsString();
    const bool read = attempt == kTries || ReadDescription(side, description);
    query_->Close();
    if (read) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What became of a partner transaction, from the facts of its database. A
// partner in limbo is prepared. A row tells how a settled one ended; a row
// that still says prepared for a transaction that is no longer in limbo was
// prepared, and its partner (in limbo, or it would not be asked about) was
// prepared too: the decision was commit. A plain commit of a prepared
// transaction erases its row, and the order of the commit says what the
// absence of a row means. A partner still running is never taken as ended.
TNvTransactionState TNvTwoSidedCommit::PartnerState(TNvDBParams* other, const TSideFacts& facts, int64_t id) {
  if (facts.limbo.count(id)) return tsLimbo;
  if (auto row = facts.rows.find(id); row != facts.rows.end()) {
    switch (row->second.state) {
      case 1:
      case 2: return tsCommitted;
      case 3: return tsRolledBack;
      default: return tsUnknown;
    }
  }
  TNvTransactionState tip = tsUnknown;
  try {
    tip = other->Database->GetTransactionState(id);
  } catch (const std::exception&) {
    RequireConnected(other, kRecoveryStopped);
    throw;
  }
  switch (tip) {
    case tsActive: return tsActive;
    case tsLimbo: return tsLimbo;
    case tsCommitted:
    case tsRolledBack:
      // The local side is prepared first and, once both are prepared,
      // committed first with a plain commit, which erases its row: a
      // prepared remote transaction whose local partner left no row had that
      // partner committed (a rollback would have left its row). A prepared
      // local transaction whose remote partner left no row never saw that
      // partner prepared: the remote side is committed with a plain commit
      // only after the local commit is confirmed, and settled by its number
      // (which keeps its row) otherwise.
      return other == local_ ? tsCommitted : tsRolledBack;
    default: return tsUnknown;  // not a transaction of that database
  }
}

std::vector<TNvRecoveryInfo> TNvTwoSidedCommit::Scan(bool settle,
                                                     const std::function<void(const TNvRecoveryInfo&)>& report,
                                                     int& settled) {
  std::vector<TNvRecoveryInfo> found;
  if (!Capable()) return found;
  RequireConnected(local_, kRecoveryStopped);
  RequireConnected(remote_, kRecoveryStopped);
  const std::string localPath = Identify(local_).Path;
  RequireConnected(local_, kRecoveryStopped);
  const std::string remotePath = Identify(remote_).Path;
  RequireConnected(remote_, kRecoveryStopped);
  const TSideFacts localFacts = Facts(local_);
  const TSideFacts remoteFacts = Facts(remote_);

  for (TNvDBParams* side : {local_, remote_}) {
    const bool isLocal = side == local_;
    TNvDBParams* other = isLocal ? remote_ : local_;
    const TSideFacts& facts = isLocal ? localFacts : remoteFacts;
    const TSideFacts& otherFacts = isLocal ? remoteFacts : localFacts;
    const std::string& selfPath = isLocal ? localPath : remotePath;
    const std::string& otherPath = isLocal ? remotePath : localPath;

    for (int64_t id : facts.limbo) {
      TNvRecoveryInfo info;
      info.Local = isLocal;
      info.DBName = side->DBName;
      info.TransactionId = id;
      info.PartnerDBName = other->DBName;
      // Its pair: from its own description, else from a description on the
      // other side that names it (its own row may be missing).
      TNvPreparedParty lp, rp;
      auto row = facts.rows.find(id);
      const std::string description = row == facts.rows.end() ? std::string() : row->second.description;
      bool placed = false;
      if (ParsePreparedPair(description, lp, rp, &info.Lines)) {
        // Another pair's, or not this transaction's: not ours to settle.
        if (lp.Path != localPath || rp.Path != remotePath || (isLocal ? lp.Id : rp.Id) != id) continue;
        info.PartnerId = isLocal ? rp.Id : lp.Id;
        placed = true;
      } else if (!description.empty()) {
        continue;  // a description of another program: its transaction
      } else {
        for (const auto& [otherId, otherRow] : otherFacts.rows) {
          TNvPreparedParty olp, orp;
          int lines = -1;
          if (!ParsePreparedPair(otherRow.description, olp, orp, &lines)) continue;
          const TNvPreparedParty& self = isLocal ? olp : orp;
          const TNvPreparedParty& partner = isLocal ? orp : olp;
          if (self.Path == selfPath && self.Id == id && partner.Path == otherPath && partner.Id == otherId) {
            info.PartnerId = otherId;
            info.Lines = lines;
            placed = true;
            break;
          }
        }
      }
      if (!placed) {
        // In limbo with no description and named by none: no run can tell
        // what its partner became. It is reported, and left alone.
        info.Unplaced = true;
        info.Action = raLeft;
        if (report) report(info);
        found.push_back(info);
        continue;
      }
      info.PartnerState = PartnerState(other, otherFacts, info.PartnerId);
      switch (info.PartnerState) {
        case tsLimbo:  // both were prepared: the decision was commit
        case tsCommitted: info.Action = raCommitted; break;
        case tsRolledBack: info.Action = raRolledBack; break;  // never prepared, or rolled back
        default: info.Action = raLeft; break;                  // still running elsewhere, or unknown there
      }
      if (settle && info.Action != raLeft) {
        // One that cannot be settled is reported and left; the others are
        // settled all the same.
        try {
          side->Database->SettleLimbo(id, info.Action == raCommitted);
          ++settled;
        } catch (const std::exception& e) {
          RequireConnected(side, kRecoveryStopped);
          info.Problem = e.what();
          info.Action = raLeft;
        }
      }
      if (report) report(info);
      found.push_back(info);
    }
  }
  return found;
}

std::string SettleCommand(const TNvRecoveryInfo& info, bool commit) {
  return std::string("gfix -") + (commit ? "commit " : "rollback ") + std::to_string(info.TransactionId) + " " +
         info.DBName;
}

std::string LeftReason(const TNvRecoveryInfo& info) {
  const std::string self = "Database " + info.DBName + " holds transaction " + std::to_string(info.TransactionId);
  const std::string either = "'" + SettleCommand(info, true) + "' or '" + SettleCommand(info, false) + "'";
  if (info.Unplaced)
    return self +
           " in limbo with no description of its partner, so no run can tell what became of it; once you "
           "know, settle it with '" +
           SettleCommand(info, true) + "' (its partner committed) or '" + SettleCommand(info, false) +
           "' (its partner did not)";
  const std::string prepared = self + ", prepared by an earlier run";
  if (!info.Problem.empty())
    return prepared + ", that could not be settled (" + info.Problem +
           "); the next run tries again, or settle it with '" +
           SettleCommand(info, info.PartnerState == tsLimbo || info.PartnerState == tsCommitted) + "'";
  const std::string partner = ", whose partner " + std::to_string(info.PartnerId) + " in " + info.PartnerDBName;
  if (info.PartnerState == tsActive)
    return prepared + partner + " is still running; the next run settles it once its partner has ended";
  return prepared + partner + " is unknown there; once " + info.PartnerDBName +
         " is the right database again, the next run settles it; if the partner is gone for good, settle it with " +
         either;
}

int TNvTwoSidedCommit::Recover(const std::function<void(const TNvRecoveryInfo&)>& report,
                               const std::vector<TNvUnconfirmedCommit>& earlier) {
  int settled = 0;
  const std::vector<TNvRecoveryInfo> found = Scan(true, report, settled);
  // An earlier commit that could not be confirmed and left nothing prepared
  // ended by itself: the engines say how. Once both were prepared the local
  // side is committed first and nothing rolls either back, so the local
  // transaction's state is the pair's; one that never got that far was
  // rolled back on both sides.
  for (const TNvUnconfirmedCommit& c : earlier) {
    if (c.LocalId <= 0 || c.RemoteId <= 0) continue;
    bool prepared = false;
    for (const TNvRecoveryInfo& info : found)
      prepared = prepared || (info.Local ? info.TransactionId == c.LocalId && info.PartnerId == c.RemoteId
                                         : info.TransactionId == c.RemoteId && info.PartnerId == c.LocalId);
    if (prepared) continue;  // recovery settled it above, or said why not
    TNvRecoveryInfo info;
    info.EndedBefore = true;
    info.Local = true;
    info.DBName = local_->DBName;
    info.TransactionId = c.LocalId;
    info.PartnerDBName = remote_->DBName;
    info.PartnerId = c.RemoteId;
    info.Lines = c.Lines;
    TNvTransactionState state = tsUnknown;
    try {
      state = local_->Database->GetTransactionState(c.LocalId);
      info.PartnerState = remote_->Database->GetTransactionState(c.RemoteId);
    } catch (const std::exception&) {
      RequireConnected(local_, kRecoveryStopped);
      RequireConnected(remote_, kRecoveryStopped);
    }
    info.Action = state == tsCommitted ? raCommitted : state == tsRolledBack ? raRolledBack : raLeft;
    if (report) report(info);
  }
  // What is left of the replicator's pairs stops the run (their rows are
  // locked and their outcome decides what the log holds); one in limbo that
  // no description places is only reported.
  std::string left;
  for (const TNvRecoveryInfo& info : found)
    if (info.Action == raLeft && !info.Unplaced) left += (left.empty() ? "" : "; ") + LeftReason(info);
  if (!left.empty()) throw EReplError(left + "; it is left prepared and the run stops");
  return settled;
}

std::vector<TNvRecoveryInfo> TNvTwoSidedCommit::FindPrepared() {
  int settled = 0;
  return Scan(false, nullptr, settled);
}

}  // namespace replidex
