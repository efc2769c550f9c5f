// The replicator component: owned objects, settings, connections,
// configuration keys, timers and the replication run.
#include <replidex/NvReplicator/NvReplicator.h>

#include "NvReplicator/ErrorKinds.h"

#include <algorithm>
#include <exception>

#include <replidex/Platform/Streaming.h>

#include <replidex/NvConfStorage/NvConfStorage.h>
#include <replidex/NvConflictMgr/NvConflictMgr.h>
#include <replidex/NvLog/NvLog.h>
#include "NvReplicator/LineAdmission.h"

namespace replidex {

void TNvAutoCommit::SetCommitType(TNvCommitType value) {
  Enabled = true;
  commit_type_ = value;
}

namespace {
const std::vector<std::string> kCommitTypes = {"ctNone", "ctCommit", "ctRetaining"};
}

void TAutoRepl::DefineProperties(TFiler& filer) {
  filer.Property("Enabled", Enabled);
  TPeriodicity::DefineProperties(filer);
}

void TNvAutoCommit::DefineProperties(TFiler& filer) {
  // A stored commit type other than the default is assigned through its
  // setter, which enables the periodic commit; the default leaves it off.
  filer.EnumProperty(
      "CommitType", kCommitTypes, [this] { return static_cast<int>(commit_type_); },
      [this](int v) {
        if (v != ctNone) SetCommitType(static_cast<TNvCommitType>(v));
        else commit_type_ = ctNone;
      });
  TPeriodicity::DefineProperties(filer);
}

void TNvReplicator::DefineProperties(TFiler& filer) {
  TNvCustomReplicator::DefineProperties(filer);
  filer.Property("HarmonizeFields", HarmonizeFields);
  // The two coupled settings are streamed as they are, without their rules.
  filer.Property("KeepConnection", keep_connection_);
  filer.ObjectProperty("Users", users_.get());
  filer.ObjectProperty("AutoReplicate", auto_replicate_.get());
  filer.ObjectProperty("AutoCommit", auto_commit_.get());
  filer.EnumProperty(
      "CommitOnFinished", kCommitTypes, [this] { return static_cast<int>(commit_on_finished_); },
      [this](int v) { commit_on_finished_ = static_cast<TNvCommitType>(v); });
  filer.Property("AbortOnError", AbortOnError);
  filer.Property("LockTimeout", LockTimeout);
  filer.Property("ReplyTimeout", ReplyTimeout);
  filer.Property("BatchLines", BatchLines);
}

TNvConflictWinner TNvCustomLog::LogConflict() { return Replicator ? Replicator->LogConflict() : cwNone; }

bool IsBlankText(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

bool TNvLogLine::Procedure() const { return !IsBlankText(statement); }
bool TNvLogLine::Reference() const { return !IsBlankText(refField); }

namespace {
// The numbered columns of a line, as FBN names them.
std::string Numbered(const char* prefix, size_t index, const char* suffix) {
  return prefix + std::to_string(index + 1) + suffix;
}
}  // namespace

// The columns of the line layout every log has; OLD_GEN1_VALUE to
// OLD_GEN3_VALUE, OLD_REF_VALUE and REFUSAL are the default log's own and
// stay empty here.
const TNvLogLine& TNvCustomLog::Line() {
  TNvLogLine& l = line_;
  l.table = FBN("TABLE_NAME");
  for (size_t i = 0; i < 3; ++i) {
    l.pkName[i] = FBN(Numbered("PK", i, "_NAME"));
    l.pkValue[i] = FBN(Numbered("PK", i, "_VALUE"));
    l.pkGen[i] = FBN(Numbered("PK", i, "_GEN"));
    l.oldPkValue[i] = FBN(Numbered("OLD_PK", i, "_VALUE"));
    l.genName[i] = FBN(Numbered("GEN", i, "_NAME"));
    l.genValue[i] = FBN(Numbered("GEN", i, "_VALUE"));
  }
  l.refField = FBN("REF_FIELD");
  l.refValue = FBN("REF_VALUE");
  l.refTable = FBN("REF_TABLE");
  l.refTableKey = FBN("REF_TABLE_KEY");
  l.statement = FBN("PROCEDURE_STATEMENT");
  l.priority = FBN("PRIORITY");
  l.local = GetLocalMode();
  l.state = GetReplState();
  return l;
}

void TNvCustomLog::UpdateLine(const TNvLogLine& line) {
  // Only what changed is written: a null stays null where the text is kept.
  auto store = [&](const std::string& name, const std::string& text) {
    TField* field = FieldByName(name);
    if (field->AsString() != text) field->SetAsString(text);
  };
  Edit();
  for (size_t i = 0; i < 3; ++i) {
    store(Numbered("PK", i, "_VALUE"), line.pkValue[i]);
    store(Numbered("OLD_PK", i, "_VALUE"), line.oldPkValue[i]);
    store(Numbered("GEN", i, "_VALUE"), line.genValue[i]);
  }
  store("REF_VALUE", line.refValue);
  Post();
}

namespace {
const char* const kPolicyNames[] = {"manual", "local", "remote", "newer"};
}  // namespace

bool ParseConflictPolicy(const std::string& text, TNvConflictPolicy& policy) {
  const std::string name = LowerCase(Trim(text));
  if (name.empty()) {
    policy = cpManual;
    return true;
  }
  for (int i = 0; i < 4; ++i)
    if (name == kPolicyNames[i]) {
      policy = static_cast<TNvConflictPolicy>(i);
      return true;
    }
  return false;
}

const char* ConflictPolicyName(TNvConflictPolicy policy) {
  const int i = static_cast<int>(policy);
  return i >= 0 && i < 4 ? kPolicyNames[i] : "manual";
}

void TNvReplicator::SetConflictPolicy(const std::string& table, TNvConflictPolicy policy) {
  const std::string name = UpperCase(Trim(table));
  if (policy == cpManual) conflict_policies_.erase(name);
  else conflict_policies_[name] = policy;
}

TNvConflictPolicy TNvReplicator::GetConflictPolicy(const std::string& table) const {
  auto it = conflict_policies_.find(UpperCase(Trim(table)));
  return it == conflict_policies_.end() ? cpManual : it->second;
}

// ---- creation and destruction ----

TNvReplicator::TNvReplicator(TComponent* owner) : TNvCustomReplicator(owner) {
  two_sided_ = std::make_unique<TNvTwoSidedCommit>(LocalDB(), RemoteDB());
  admission_ = std::make_unique<TNvLineAdmission>([this](bool local) {
    if (!CatalogueQuery) throw EReplError("No database provider is set for the replicator!");
    ExecOn(CatalogueQuery, local ? LocalDB() : RemoteDB());
    return CatalogueQuery;
  });
  SetLegacyRplTables(false);
  MakeSourceRows();
  ahead_rows_ = std::make_unique<TNvSourceRows>(nullptr);
  auto_replicate_ = std::make_unique<TAutoRepl>(this);
  auto_replicate_->OnTimer = [this](TObject* sender) { OnAutoReplicateTimer(sender); };
  auto_commit_ = std::make_unique<TNvAutoCommit>(this);
  auto_commit_->OnTimer = [this](TObject* sender) { OnAutoCommitTimer(sender); };
  users_ = std::make_unique<TNvUsers>();
  MakeLog();
  MakeConflictMgr();
}

TNvReplicator::~TNvReplicator() {
  tearing_down_ = true;
  // Nothing of an open line is undone once the parts it would use go.
  ForgetLine();
  ClearGeneratorList();
  FreeAndNil(log_);
  auto_replicate_.reset();
  auto_commit_.reset();
  FreeAndNil(conflict_mgr_);
  FreeAndNil(source_rows_);
  // The queries go before the databases they run on.
  for (TNvQuery** q :
       {&FieldsQuery, &SelectQuery, &DeleteQuery, &UpdateQuery, &InsertQuery, &KeyUpdateQuery, &ProcQuery, &GenQuery,
        &SavepointQuery, &PendingQuery, &ReplayQuery, &ReadAheadQuery, &BlockQuery, &CatalogueQuery, &SessionQuery})
    FreeAndNil(*q);
  two_sided_->DestroyQueries();
}

namespace {

// The queries in the order InitQueries creates them, with their texts.
struct QueryDef {
  TNvQuery* TNvReplicator::*slot;
  const char* sql;
};
const QueryDef kQueries[] = {
    {&TNvReplicator::FieldsQuery,
     "select rf.rdb$field_name from rdb$relation_fields rf  join rdb$fields f on f.rdb$field_name = "
     "rf.rdb$field_source  where f.rdb$computed_blr is null and rf.rdb$relation_name = :Nv_table_name"},
    {&TNvReplicator::SelectQuery, "select * from %Nv_table_name_macro"},
    {&TNvReplicator::DeleteQuery, "delete from %Nv_table_name_macro"},
    {&TNvReplicator::UpdateQuery, "update %Nv_table_name_macro"},
    {&TNvReplicator::InsertQuery, "insert into %Nv_table_name_macro"},
    {&TNvReplicator::KeyUpdateQuery, "update %Nv_table_name_macro"},
    {&TNvReplicator::ProcQuery, nullptr},
    {&TNvReplicator::GenQuery, nullptr},
    {&TNvReplicator::SavepointQuery, nullptr},
    {&TNvReplicator::PendingQuery, nullptr},
    {&TNvReplicator::ReplayQuery, nullptr},
    {&TNvReplicator::ReadAheadQuery, nullptr},
    {&TNvReplicator::BlockQuery, nullptr},
    {&TNvReplicator::CatalogueQuery, nullptr},
    {&TNvReplicator::SessionQuery, nullptr},
};

}  // namespace

void TNvReplicator::MakeQuery(TNvQuery* TNvReplicator::*slot, const char* sql) {
  TNvQuery* query = GetDBProvider()->NewQuery(this);
  this->*slot = query;
  FreeNotification(query);
  if (sql) query->SetSQL(sql);
}

void TNvReplicator::MakeLog() {
  auto* log = new TNvLog(this);
  log_ = log;
  FreeNotification(log);
  log_->SetReplicator(this);
  if (GetDBProvider() && FieldsQuery) {
    log_->InitQueries();
    log_->BuildLogSQL();
  }
}

void TNvReplicator::MakeConflictMgr() {
  auto* mgr = new TNvConflictMgr(this);
  conflict_mgr_ = mgr;
  FreeNotification(mgr);
  conflict_mgr_->Replicator = this;
  if (GetDBProvider() && FieldsQuery) conflict_mgr_->InitQueries();
}

void TNvReplicator::MakeSourceRows() {
  source_rows_ = new TNvSourceRows(this);
  FreeNotification(source_rows_);
}

void TNvReplicator::Notification(TComponent* component, TOperation operation) {
  const bool owned = operation == TOperation::opRemove && component && component->GetOwner() == this;
  TNvDBParams* side = nullptr;
  for (TNvDBParams* s : {LocalDB(), RemoteDB()})
    if (s && component && (component == s->Database || component == s->Transaction)) side = s;
  // A side's objects are replaced by the base.
  TNvCustomReplicator::Notification(component, operation);
  if (operation != TOperation::opRemove || tearing_down_ || IsDestroying() || !component) return;
  if (owned) PartDestroyed();
  if (side) {
    // The side's open work went with its connection; the other side's open
    // work belongs with it (log rows deleted for changes carried there), so
    // it is undone as well, as after a lost connection.
    TNvDBParams* other = side == LocalDB() ? RemoteDB() : LocalDB();
    try {
      other->Rollback();
    } catch (const std::exception&) {
    }
    retained_view_ = false;
    empty_run_view_ = false;
    if (replicating_) {
      connection_lost_ = true;
      AbortReplication();
    }
    return;
  }
  // A replacement that cannot be made leaves the part missing; the
  // operations that need it then refuse to run.
  try {
    if (component == log_) {
      log_ = nullptr;
      MakeLog();
    } else if (component == conflict_mgr_) {
      conflict_mgr_ = nullptr;
      MakeConflictMgr();
    } else if (component == source_rows_) {
      source_rows_ = nullptr;
      MakeSourceRows();
    } else {
      for (const QueryDef& q : kQueries) {
        if (component != this->*q.slot) continue;
        statement_texts_.erase(this->*q.slot);
        this->*q.slot = nullptr;
        if (GetDBProvider()) MakeQuery(q.slot, q.sql);
        break;
      }
    }
  } catch (const std::exception&) {
  }
}

// ---- settings ----

void TNvReplicator::SetKeepConnection(bool value) {
  keep_connection_ = value;
  if (!value) commit_on_finished_ = ctCommit;
}

void TNvReplicator::SetCommitOnFinished(TNvCommitType value) {
  commit_on_finished_ = value;
  if (value != ctCommit) keep_connection_ = true;
}

void TNvReplicator::SetLegacyRplTables(bool value) {
  legacy_rpl_tables_ = value;
  if (!IsLoading() && log_ && GetDBProvider()) log_->BuildLogSQL();
}

TNvUser* TNvReplicator::GetLocalUser() const { return &users_->LocalUser; }
TNvUser* TNvReplicator::GetLocalSYSDBA() const { return &users_->LocalSYSDBA; }
TNvUser* TNvReplicator::GetRemoteUser() const { return &users_->RemoteUser; }

void TNvReplicator::CheckProvider() const {
  if (!GetDBProvider() || !LocalDB()->Database || !RemoteDB()->Database || !FieldsQuery)
    throw EReplError("No database provider is set for the replicator!");
}

// ---- component frame ----

void TNvReplicator::Loaded() { TNvCustomReplicator::Loaded(); }

void TNvReplicator::InitQueries() {
  TNvCustomReplicator::InitQueries();
  for (const QueryDef& q : kQueries) MakeQuery(q.slot, q.sql);
  if (log_) {
    log_->InitQueries();
    log_->BuildLogSQL();
  }
  if (conflict_mgr_) conflict_mgr_->InitQueries();
  two_sided_->InitQueries(GetDBProvider(), this);
}

void TNvReplicator::DestroyQueries() {
  // Statements are released before the connections they belong to.
  for (TNvQuery** q :
       {&FieldsQuery, &SelectQuery, &DeleteQuery, &UpdateQuery, &InsertQuery, &KeyUpdateQuery, &ProcQuery, &GenQuery,
        &SavepointQuery, &PendingQuery, &ReplayQuery, &ReadAheadQuery, &BlockQuery, &CatalogueQuery, &SessionQuery})
    FreeAndNil(*q);
  statement_texts_.clear();
  journal_ready_ = false;
  ResetBatch();
  if (log_) log_->DestroyQueries();
  if (conflict_mgr_) conflict_mgr_->DestroyQueries();
  two_sided_->DestroyQueries();
  TNvCustomReplicator::DestroyQueries();
}

void TNvReplicator::LoadConfig() {
  TNvCustomReplicator::LoadConfig();
  // Without a provider there is no connection to close: the settings are
  // taken all the same, so that a storage may be opened before the
  // replicator gets its provider.
  if (GetDBProvider() && FieldsQuery) Disconnect();
  TNvConfigStorage* storage = GetConfigStorage();
  if (!storage) return;
  auto text = [&](const char* key) { return storage->FieldByName(key)->AsString(); };
  auto integer = [&](const char* key) { return storage->FieldByName(key)->AsInteger(); };
  users_->LocalUser.Name = text("LocalUserName");
  users_->LocalUser.Password = text("LocalPassword");
  users_->LocalSYSDBA.Name = text("LocalSYSDBAName");
  users_->LocalSYSDBA.Password = text("LocalSYSDBAPassword");
  users_->RemoteUser.Name = text("RemoteUserName");
  users_->RemoteUser.Password = text("RemotePassword");
  LocalDB()->CharSet = text("LocalCharSet");
  LocalDB()->DBName = text("LocalDBName");
  LocalDB()->SQLDialect = integer("LocalSQLDialect");
  RemoteDB()->CharSet = text("RemoteCharSet");
  RemoteDB()->DBName = text("RemoteDBName");
  RemoteDB()->SQLDialect = integer("RemoteSQLDialect");
  auto_replicate_->Frequency = integer("AutoReplicateFrequency");
  auto_replicate_->Enabled = auto_replicate_->Frequency > 0;
}

void TNvReplicator::SaveConfig() {
  TNvCustomReplicator::SaveConfig();
  TNvConfigStorage* storage = GetConfigStorage();
  if (!storage) return;
  storage->Edit();
  auto text = [&](const char* key, const std::string& value) { storage->FieldByName(key)->SetAsString(value); };
  auto integer = [&](const char* key, int value) { storage->FieldByName(key)->SetAsInteger(value); };
  text("LocalUserName", users_->LocalUser.Name);
  text("LocalPassword", users_->LocalUser.Password);
  text("LocalSYSDBAName", users_->LocalSYSDBA.Name);
  text("LocalSYSDBAPassword", users_->LocalSYSDBA.Password);
  text("RemoteUserName", users_->RemoteUser.Name);
  text("RemotePassword", users_->RemoteUser.Password);
  text("LocalCharSet", LocalDB()->CharSet);
  text("LocalDBName", LocalDB()->DBName);
  integer("LocalSQLDialect", LocalDB()->SQLDialect);
  text("RemoteCharSet", RemoteDB()->CharSet);
  text("RemoteDBName", RemoteDB()->DBName);
  integer("RemoteSQLDialect", RemoteDB()->SQLDialect);
  integer("AutoReplicateFrequency", auto_replicate_->Frequency);
}

// ---- connections ----

void TNvReplicator::Connect() {
  CheckProvider();
  for (TNvDBParams* side : {LocalDB(), RemoteDB()})
    side->Database->SetReplyTimeout(ReplyTimeout > 0 ? ReplyTimeout + std::max(LockTimeout, 0) : 0);
  std::vector<TNvDBParams*> opened;
  if (!LocalDB()->Database->GetConnected()) {
    opened.push_back(LocalDB());
    if (OnConnectLocal) OnConnectLocal(this);
    LocalDB()->Connect(*GetRemoteUser());
    RefreshDisplay();
  }
  if (!RemoteDB()->Database->GetConnected()) {
    opened.push_back(RemoteDB());
    if (OnConnectRemote) OnConnectRemote(this);
    RemoteDB()->Connect(*GetLocalUser());
    RefreshDisplay();
  }
  // Transactions left open by a commit retaining still see the database as
  // it was when they started, so a run on them would never find the changes
  // made since. Their work is committed already: end them, and the steps
  // below start them again with a current view.
  if (retained_view_) {
    retained_view_ = false;
    RemoteDB()->Commit();
    LocalDB()->Commit();
  }
  // The same after a run that found nothing to carry under a policy that
  // commits: what it did (the conflict choices it applied) is committed now,
  // as that run's policy asks, both sides together.
  if (empty_run_view_) {
    empty_run_view_ = false;
    CommitBothSides(false);
  }
  for (TNvDBParams* side : {LocalDB(), RemoteDB()}) side->Transaction->SetLockTimeout(LockTimeout);
  if (!RemoteDB()->Transaction->GetActive()) RemoteDB()->Transaction->StartTransaction();
  RefreshDisplay();
  if (!LocalDB()->Transaction->GetActive()) LocalDB()->Transaction->StartTransaction();
  RefreshDisplay();
  // Application triggers can tell the changes written on these connections.
  for (TNvDBParams* side : opened) {
    if (!side->Database->GetConnected() || !side->Transaction->GetActive()) continue;
    SessionQuery->Close();
    SessionQuery->SetDatabase(side->Database);
    SessionQuery->SetTransaction(side->Transaction);
    SessionQuery->SetSQL(ReplicationSessionSQL(kReplicationSessionSync));
    SessionQuery->FreeMacros();
    SessionQuery->Exec();
    SessionQuery->Close();
  }
}

void TNvReplicator::Disconnect() {
  CheckProvider();
  retained_view_ = false;
  empty_run_view_ = false;
  CommitBothSides(false);
  if (OnDisconnect) OnDisconnect(this);
  LocalDB()->Disconnect();
  RefreshDisplay();
  RemoteDB()->Disconnect();
}

void TNvReplicator::ConnectionLost(TObject* Sender) {
  auto* db = dynamic_cast<TNVDatabase*>(Sender);
  if (!db) throw EConvertError("Invalid class typecast");
  // A loss is handled once per run; later reports of it, and reports from the
  // side closed because of it, only ask for the stop again.
  if (replicating_) {
    connection_lost_ = true;
    if (std::find(lost_in_run_.begin(), lost_in_run_.end(), db) != lost_in_run_.end()) {
      AbortReplication();
      return;
    }
  }
  TNvDBParams* other = db == LocalDB()->Database ? RemoteDB() : LocalDB();
  if (replicating_) {
    lost_in_run_.push_back(db);
    lost_in_run_.push_back(other->Database);
  }
  if (OnConnectionLost) OnConnectionLost(this, db);
  // Inside the two-sided commit the other side's fate is the commit's
  // decision: it may be prepared already, and then it must be committed.
  if (two_sided_->InProgress()) {
    AbortReplication();
    return;
  }
  // The surviving side's open work is undone: the side that was lost can no
  // longer commit its half, and committing one half alone would lose or
  // duplicate changes. A prepared side is never rolled back here: its
  // disconnect leaves it prepared for recovery.
  if (!other->Transaction || !other->Transaction->GetPrepared()) {
    try {
      other->Rollback();
    } catch (const std::exception&) {
    }
  }
  other->Disconnect();
  AbortReplication();
}

void TNvReplicator::PartDestroyed() {
  if (line_ || journaling_) part_destroyed_in_line_ = true;
}

void TNvReplicator::CheckLineParts() {
  if (!part_destroyed_in_line_) return;
  part_destroyed_in_line_ = false;
  throw EReplError(
      "An object of the replicator was destroyed while a line was being replicated: the line is left for the next "
      "run!");
}

void TNvReplicator::AbortReplication() {
  auto_replicate_->Stop();
  if (replicating_) abort_requested_ = true;
}

void TNvReplicator::RefreshDisplay() {
  if (OnProgress) OnProgress(this);
  CheckLineParts();
  if (abort_requested_) {
    abort_requested_ = false;
    throw EAbort();
  }
}

TNvConflictWinner TNvReplicator::LogConflict() {
  conflict_winner_ = cwNone;
  conflict_note_.clear();
  const TNvConflictPolicy policy = GetConflictPolicy(log_->Line().table);
  TNvConflictWinner winner = cwNone;
  std::string note;
  try {
    AllOrNothing("RPL$CONFLICT", [&] {
      winner = conflict_mgr_->DropIdentical() ? cwSame : conflict_mgr_->SettleConflict(policy, note);
    });
  } catch (const EConflictEventError& e) {
    // The application's handler failed: nothing of the conflict was written;
    // the line fails like a line that could not be replicated and its rows
    // stay pending for the next run.
    if (!SignalError(e) || connection_lost_) abort_requested_ = true;
    return cwNone;
  }
  conflict_winner_ = winner;
  conflict_note_ = note;
  if (winner == cwSame) {
    if (OnSameChange) OnSameChange(this);
  } else if (winner == cwNone) {
    if (OnConflict) OnConflict(this);
  } else if (OnConflictSettled) {
    OnConflictSettled(this);
  }
  return winner;
}

void TNvReplicator::OnAutoReplicateTimer(TObject*) { Replicate(); }

void TNvReplicator::OnAutoCommitTimer(TObject*) { auto_commit_due_ = true; }

void TNvReplicator::RestartTransactions() {
  if (LocalDB()->Database->GetConnected() && !LocalDB()->Transaction->GetActive())
    LocalDB()->Transaction->StartTransaction();
  if (RemoteDB()->Database->GetConnected() && !RemoteDB()->Transaction->GetActive())
    RemoteDB()->Transaction->StartTransaction();
}

// Each side's transaction holds the deletion of log rows whose changes went
// into the other side's transaction, so one side must never commit while the
// other cannot: a side that commits alone loses the changes it carried to the
// other. Both are prepared first; when either cannot be, both are rolled back
// and every line stays pending for the next run. (A side lost while preparing
// is handled by ConnectionLost, which rolls the other back.)
void TNvReplicator::DeleteHandledLogRows() {
  if (!log_) return;
  try {
    log_->DeleteReplicatedRows();
  } catch (...) {
    for (TNvDBParams* side : {LocalDB(), RemoteDB()}) {
      try {
        side->Rollback();
      } catch (const std::exception&) {
        // The failure being raised is the one to report.
      }
    }
    throw;
  }
}

void TNvReplicator::NextLine() {
  if (log_->AtWindowEnd()) {
    EndBatch();
    DeleteHandledLogRows();
  }
  log_->Next();
}

void TNvReplicator::CommitBothSides(bool progressBetween) {
  auto active = [](TNvDBParams* side) { return side->Transaction && side->Transaction->GetActive(); };
  if (active(LocalDB()) || active(RemoteDB())) DeleteHandledLogRows();
  const bool open = active(LocalDB()) || active(RemoteDB());
  if (two_sided_->Capable()) {
    const bool lostBefore = connection_lost_;
    const size_t lostCount = lost_in_run_.size();
    auto closeAfterLoss = [&] {
      // A side lost during the commit: the other is closed once the
      // decision is carried out, as after any lost connection.
      if (lost_in_run_.size() == lostCount && lostBefore == connection_lost_) return;
      for (TNvDBParams* side : {LocalDB(), RemoteDB()})
        if (side->Database && side->Database->GetConnected()) side->Disconnect();
    };
    try {
      two_sided_->Commit(progressBetween ? std::function<void()>([this] { RefreshDisplay(); }) : nullptr);
    } catch (...) {
      closeAfterLoss();
      // A stop asked for between the two commits comes after both.
      if (open && two_sided_->Committed() && AfterCommit) AfterCommit(this);
      throw;
    }
    closeAfterLoss();
    if (two_sided_->Committed()) KeepRefusedCatalogue();
    if (open && two_sided_->Committed() && AfterCommit) AfterCommit(this);
    return;
  }
  try {
    LocalDB()->PrepareCommit();
    RemoteDB()->PrepareCommit();
  } catch (...) {
    for (TNvDBParams* side : {LocalDB(), RemoteDB()}) {
      try {
        side->Rollback();
      } catch (const std::exception&) {
        // The failure being raised is the one to report.
      }
    }
    throw;
  }
  LocalDB()->Commit();
  if (progressBetween) RefreshDisplay();
  RemoteDB()->Commit();
  // Statements on a lost connection do not raise: a commit after a loss
  // made nothing permanent.
  if (!connection_lost_) KeepRefusedCatalogue();
  if (open && !connection_lost_ && AfterCommit) AfterCommit(this);
}

// The marks of the rows the last load refused are now for good: they were
// set under the catalogues that load read.
void TNvReplicator::KeepRefusedCatalogue() {
  if (std::string catalogue = log_->LoadedCatalogue(); !catalogue.empty()) RefusedCatalogue = std::move(catalogue);
}

void TNvReplicator::DoAutoCommit() {
  if (OnAutoCommit) OnAutoCommit(this);
  switch (auto_commit_->GetCommitType()) {
    case ctRetaining:
      DeleteHandledLogRows();
      LocalDB()->CommitRetaining();
      RemoteDB()->CommitRetaining();
      if (!connection_lost_) KeepRefusedCatalogue();
      if (!connection_lost_ && AfterCommit) AfterCommit(this);
      break;
    case ctCommit: try { CommitBothSides(false);
      } catch (...) {
        // Nothing of the run is open any more: it stops here.
        RestartTransactions();
        abort_requested_ = true;
        throw;
      }
      // The run goes on: the next line needs open transactions.
      RestartTransactions();
      view_renewed_ = true;
      break;
    case ctNone: break;
  }
  auto_commit_due_ = false;
}

// ---- recovery of an earlier commit ----

void TNvReplicator::RecoverPrepared() {
  CheckProvider();
  int settled = 0;
  try {
    settled = two_sided_->Recover(
        [this](const TNvRecoveryInfo& info) {
          if (OnRecovery) OnRecovery(this, info);
        },
        EarlierUnconfirmed);
  } catch (...) {
    // The error names the database that was lost; the stop its loss asked
    // for must not replace it.
    abort_requested_ = false;
    throw;
  }
  if (settled == 0) return;
  // The run's transactions started before the settled ones ended: new ones
  // see what they committed.
  for (TNvDBParams* side : {LocalDB(), RemoteDB()}) side->Rollback();
  RestartTransactions();
}

std::vector<TNvRecoveryInfo> TNvReplicator::FindPrepared() {
  CheckProvider();
  return two_sided_->FindPrepared();
}

// ---- per-line savepoints ----

bool TNvReplicator::SideUsable(TNvDBParams* side) {
  return side->Database && side->Transaction && side->Database->GetConnected() && side->Transaction->GetActive();
}

void TNvReplicator::SavepointStatement(TNvDBParams* side, const char* text) {
  SavepointQuery->Close();
  SavepointQuery->SetDatabase(side->Database);
  SavepointQuery->SetTransaction(side->Transaction);
  SavepointQuery->SetSQL(text);
  SavepointQuery->Exec();
  SavepointQuery->Close();
}

TNvSavepoint TNvReplicator::Savepoint(const char* name) {
  return TNvSavepoint(
      name, {LocalDB(), RemoteDB()}, [this](TNvDBParams* side) { return SideUsable(side); },
      [this](TNvDBParams* side, const std::string& statement) { SavepointStatement(side, statement.c_str()); });
}

void TNvReplicator::ForgetLine() {
  if (line_) line_->Forget();
  line_.reset();
}

void TNvReplicator::BeginLine() {
  ForgetLine();
  line_.emplace(Savepoint("RPL$LINE"));
  part_destroyed_in_line_ = false;
}

void TNvReplicator::EndLine() {
  if (!line_) return;
  TNvSavepoint line = std::move(*line_);
  line_.reset();
  line.Release();
}

void TNvReplicator::UndoLine() {
  if (!line_) return;
  TNvSavepoint line = std::move(*line_);
  line_.reset();
  try {
    line.RollBackAndClose();
    if (log_) log_->LineUndone();
  } catch (const std::exception&) {
    // The line cannot be undone alone: undo the whole open work of both sides
    // rather than commit part of a line, and stop the run.
    LocalDB()->Rollback();
    RemoteDB()->Rollback();
    RestartTransactions();
    abort_requested_ = true;
  }
}

// The conflict records and marks are written in both databases: a failure
// half-way leaves none of them behind, so that the commit at the end of the
// run never keeps a record on one side only.
void TNvReplicator::AllOrNothing(const char* name, const std::function<void()>& work) {
  TNvSavepoint savepoint = Savepoint(name);
  try {
    work();
  } catch (...) {
    // Undone here rather than by the savepoint's destructor: an undo that
    // fails raises, so that the caller never keeps half of the records.
    savepoint.RollBackAndClose();
    throw;
  }
  savepoint.Release();
}

// ---- the run ----

bool TNvReplicator::SignalError(const Exception& e) {
  bool canContinue = !AbortOnError;
  if (log_) log_->LineFailed(e);
  if (OnReplicationError) OnReplicationError(this, e, canContinue);
  return canContinue;
}

void TNvReplicator::DoCommitOnFinished() {
  // Whatever the policy: the open transactions then hold every replicated
  // line's changes with the deletion of its log rows.
  DeleteHandledLogRows();
  if (commit_on_finished_ == ctNone) return;
  if (OnCommit) OnCommit(this);
  if (commit_on_finished_ == ctCommit) {
    CommitBothSides(true);
  } else {
    LocalDB()->CommitRetaining();
    RefreshDisplay();
    RemoteDB()->CommitRetaining();
    retained_view_ = true;
    if (!connection_lost_) KeepRefusedCatalogue();
    if (!connection_lost_ && AfterCommit) AfterCommit(this);
  }
}

void TNvReplicator::SignalReplicationFinished() {
  DoCommitOnFinished();
  RefreshDisplay();
  if (OnFinished) OnFinished(this);
}

namespace {

// Runs `body`, then `guard` however the body ended; an exception of the guard
// replaces the body's.
template <typename Body, typename Guard>
void TryFinally(Body body, Guard guard) {
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  guard();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void TNvReplicator::Replicate() {
  if (!log_) throw EReplError("Cannot replicate without a log component!");
  if (replicating_) return;
  CheckProvider();
  replicating_ = true;
  abort_requested_ = false;
  auto_commit_due_ = false;
  ForgetLine();
  ResetBatch();
  view_renewed_ = false;
  lost_in_run_.clear();
  connection_lost_ = false;
  two_sided_->ForgetOutcome();
  TryFinally(
      [&] {
        if (BeforeReplicate) BeforeReplicate(this);
        try {
          // Statements prepared by kept connections in an earlier run may
          // no longer fit the tables (DDL between runs): each is prepared
          // again at its first use in this run.
          for (TNvDBParams* side : {LocalDB(), RemoteDB()})
            if (side->Database && side->Database->GetConnected()) side->Database->DropPreparedStatements();
          log_->Init();
          Connect();
          RefreshDisplay();
          auto_commit_->Start();
          TryFinally(
              [&] {
                RecoverPrepared();
                AllOrNothing("RPL$CHOICES", [this] { conflict_mgr_->CheckConflicts(); });
                RefreshDisplay();
                DoReplicate();
              },
              [&] {
                auto_commit_->Stop();
                if (!keep_connection_) Disconnect();
                replicating_ = false;
              });
        } catch (const EAbort&) {
          abort_requested_ = false;
          if (OnAbort) OnAbort(this);
        } catch (const Exception& e) {
          abort_requested_ = false;
          if (OnException) OnException(this, e);
        } catch (const std::exception& e) {
          abort_requested_ = false;
          if (OnException) OnException(this, Exception(e.what()));
        }
      },
      [&] {
        replicating_ = false;
        abort_requested_ = false;
        RefreshDisplay();
      });
}

namespace {
// The SQL code of a violated foreign key: a master row that details still
// refer to, for a delete.
constexpr int kForeignKeySQLCode = -530;
}  // namespace

void TNvReplicator::DoReplicate() {
  std::string previous;
  // Whether a line was not skipped: a run whose lines were all skipped still
  // ends its (empty) table.
  bool handled = false;
  TStringList fields;
  log_->LoadLog();
  ClearGeneratorList();
  // Tables whose rows could not be read ahead may be read so again.
  no_read_ahead_.clear();
  column_charsets_.clear();
  // Block sizes lowered after a refusal are tried again: the tables and the
  // values may have changed.
  block_lines_.clear();
  if (log_->GetLineCount() <= 0) {
    if (OnEmptyLog) OnEmptyLog(this);
    // Nothing is committed here; with the connections kept, the next run
    // must not read the databases through these transactions' old view.
    if (commit_on_finished_ != ctNone) empty_run_view_ = true;
    return;
  }
  if (OnLogLoaded) OnLogLoaded(this);
  InitJournal();
  ForgetReadAhead();
  // A master's delete that its details still hold on the destination (their
  // lines come later, at a higher priority) waits for them: it runs again
  // once every other line has run.
  std::set<int> deferred;
  auto runLine = [&](bool mayDefer) {
    handled = true;
    const size_t generators = generator_list_.size();
    // Everything a line reads, its table's column list included, is
    // the line's: a table name the catalogue cannot take fails that
    // line, not the run. Nothing is written before the list is read.
    try {
      const std::string name = log_->Line().table;
      if (name != previous) {
        bool harmonize = HarmonizeFields;
        if (OnTableEnd && !previous.empty()) OnTableEnd(this, previous);
        previous = name;
        if (!log_->GetLocalMode()) harmonize = false;
        GetFields(harmonize, name, fields);
        if (OnTableBegin) OnTableBegin(this, name);
      }
    } catch (const std::exception& failure) {
      // The next line of the table builds its column list again.
      previous.clear();
      const auto* e = dynamic_cast<const Exception*>(&failure);
      const bool canContinue = e ? SignalError(*e) : SignalError(Exception(failure.what()));
      if (!canContinue || connection_lost_) abort_requested_ = true;
      return;
    }
    const bool batched = BatchesLine();
    try {
      if (batched) {
        BeginBatchedLine();
      } else {
        // A line with a savepoint of its own is never undone with a batch.
        EndBatch();
        BeginLine();
      }
      ReplicateRecord(fields);
      RefreshDisplay();
      log_->LineReplicated();
      if (OnRowReplicated) OnRowReplicated(this);
      if (batched) EndBatchedLine();
      else EndLine();
      // A periodic commit falls between lines, never between a line's
      // changes and the deletion of its log rows.
      // Lines written ahead in a block are seen through first.
      if (auto_commit_due_ && !BlockWritesPending()) {
        EndBatch();
        DoAutoCommit();
      }
    } catch (const std::exception& failure) {
      if (batched) UndoBatchedLine();
      else UndoLine();
      // Keys rewritten by an undone line are not followed.
      while (generator_list_.size() > generators) generator_list_.pop_back();
      const auto* refused = dynamic_cast<const EStatementRefused*>(&failure);
      if (mayDefer && line_deleted_ && refused && refused->SQLCode() == kForeignKeySQLCode && !connection_lost_ &&
          !abort_requested_) {
        deferred.insert(log_->GetCurrentLine());
      } else {
        const auto* e = dynamic_cast<const Exception*>(&failure);
        const bool canContinue = e ? SignalError(*e) : SignalError(Exception(failure.what()));
        // Without its connections, or with a call whose outcome is not
        // known, the run cannot go on, whatever the answer.
        if (!canContinue || connection_lost_ || EndsTheRun(failure)) abort_requested_ = true;
      }
    }
    // Outside any savepoint of a line or a batch; a deletion that
    // fails undoes the whole open work and ends the run.
    if (!batch_open_ && log_->DeletionsWaiting()) DeleteHandledLogRows();
  };
  // Runs the deferred lines of the lines held, from the first to the current
  // (the last), without reading past it.
  auto runDeferred = [&] {
    if (deferred.empty() || abort_requested_) {
      deferred.clear();
      return;
    }
    EndBatch();
    const int last = log_->GetCurrentLine();
    log_->First();
    while (true) {
      if (deferred.count(log_->GetCurrentLine()) && log_->GetReplState() == lsNone) runLine(false);
      RefreshDisplay();
      if (log_->GetEof() || log_->GetCurrentLine() >= last) break;
      log_->Next();
    }
    deferred.clear();
  };
  TryFinally(
      [&] {
        while (!log_->GetEof()) {
          if (log_->GetReplState() == lsRefused) {
            // Refused when the log was loaded: nothing of it runs.
            if (OnLineRefused) OnLineRefused(this);
          } else if (log_->GetReplState() == lsNone) {
            runLine(true);
          }
          // The master deletes that waited for their details run at the end
          // of the lines held (a window of the log, or its last).
          if (log_->GetCurrentLine() >= log_->GetLineCount()) runDeferred();
          NextLine();
          RefreshDisplay();
        }
        // A table whose column list failed never began, so it does not end.
        if (OnTableEnd && (!previous.empty() || !handled)) OnTableEnd(this, previous);
      },
      [&] {
        // Lines written ahead that the run did not reach are undone; the
        // commit ends the batch's savepoint with the transactions.
        if (BlockWritesPending()) {
          try {
            EndBatch();
          } catch (const std::exception&) {
          }
        }
        ResetBatch();
        SignalReplicationFinished();
      });
}

}  // namespace replidex
