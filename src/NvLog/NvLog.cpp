#include "NvLog/NvLog.h"

#include "Platform/Variant.h"

namespace replidex {

namespace {

struct ColumnDef {
  const char* name;
  TFieldType type;
  int size;
};

// The line layout, in column order.
const ColumnDef kColumns[] = {
    {"TABLE_NAME", ftString, 50},
    {"PK1_NAME", ftString, 50},
    {"PK2_NAME", ftString, 50},
    {"PK3_NAME", ftString, 50},
    {"PK1_GEN", ftString, 500},
    {"PK2_GEN", ftString, 500},
    {"PK3_GEN", ftString, 500},
    {"GEN1_NAME", ftString, 50},
    {"GEN2_NAME", ftString, 50},
    {"GEN3_NAME", ftString, 50},
    {"REF_FIELD", ftString, 50},
    {"PROCEDURE_STATEMENT", ftString, 200},
    {"PRIORITY", ftInteger, 0},
    {"PK1_VALUE", ftString, 50},
    {"PK2_VALUE", ftString, 50},
    {"PK3_VALUE", ftString, 50},
    {"OLD_PK1_VALUE", ftString, 50},
    {"OLD_PK2_VALUE", ftString, 50},
    {"OLD_PK3_VALUE", ftString, 50},
    {"GEN1_VALUE", ftString, 500},
    {"GEN2_VALUE", ftString, 500},
    {"GEN3_VALUE", ftString, 500},
    {"REF_VALUE", ftString, 50},
    {"REF_TABLE", ftString, 50},
    {"REF_TABLE_KEY", ftString, 50},
    {"ORIGINE", ftString, 100},
    {"LOCAL", ftInteger, 0},
    {"STATE", ftInteger, 0},
};

bool IsOldKey(const std::string& n) { return n == "OLD_PK1_VALUE" || n == "OLD_PK2_VALUE" || n == "OLD_PK3_VALUE"; }
bool IsLegacyColumn(const std::string& n) { return n == "REF_TABLE" || n == "REF_TABLE_KEY"; }

bool Blank(const std::string& s) { return Trim(s).empty(); }

const char kSep = '\x01';

}  // namespace

TNvLog::TNvLog(TComponent* owner) : TNvCustomLog(owner) { MakeLines(); }

TNvLog::~TNvLog() {
  tearing_down_ = true;
  DestroyQueries();
  if (Lines) {
    TNvMemoryData* lines = Lines;
    Lines = nullptr;
    lines->Close();
    delete lines;
  }
}

void TNvLog::MakeLines() {
  Lines = new TNvMemoryData(this);
  FreeNotification(Lines);
  for (const auto& c : kColumns) Lines->AddField(c.name, c.type, c.size);
  Lines->Open();
}

void TNvLog::Notification(TComponent* component, TOperation operation) {
  TNvCustomLog::Notification(component, operation);
  if (operation != TOperation::opRemove || tearing_down_ || IsDestroying() || !component) return;
  // A replacement that cannot be made leaves the part missing.
  try {
    if (component == Lines) {
      // The loaded lines are gone with it: nothing of them is replicated or
      // deleted before the next LoadLog.
      Lines = nullptr;
      index_.clear();
      MakeLines();
      if (Replicator) Replicator->PartDestroyed();
    } else if (component == DeleteLogQuery) {
      DeleteLogQuery = nullptr;
      MakeDeleteQuery();
    } else if (component == LocalLogQuery || component == RemoteLogQuery) {
      (component == LocalLogQuery ? LocalLogQuery : RemoteLogQuery) = nullptr;
      MakeLoadQueries();
    }
  } catch (const std::exception&) {
  }
}

// ---- the interface ----

void TNvLog::SetReplicator(TNvReplicator* replicator) { Replicator = replicator; }

bool TNvLog::GetLocalMode() { return Lines->FieldByName("LOCAL")->AsInteger() == 1; }

TNvDBParams* TNvLog::GetdpOrigine() { return GetLocalMode() ? Replicator->LocalDB() : Replicator->RemoteDB(); }

TNvDBParams* TNvLog::GetdpDest() { return GetLocalMode() ? Replicator->RemoteDB() : Replicator->LocalDB(); }

TNvLogState TNvLog::GetReplState() { return static_cast<TNvLogState>(Lines->FieldByName("STATE")->AsInteger()); }

bool TNvLog::GetEof() { return Lines->Eof(); }
bool TNvLog::GetBof() { return Lines->Bof(); }
int TNvLog::GetCurrentLine() { return Lines->RecNo(); }
int TNvLog::GetLineCount() { return Lines->RecordCount(); }
std::string TNvLog::FBN(const std::string& name) { return FieldByName(name)->AsString(); }
TField* TNvLog::FieldByName(const std::string& name) { return Lines->FieldByName(name); }
void TNvLog::Edit() { Lines->Edit(); }
void TNvLog::Post() { Lines->Post(); }
void TNvLog::Next() { Lines->Next(); }
void TNvLog::Prior() { Lines->Prior(); }
void TNvLog::First() { Lines->First(); }
void TNvLog::Last() { Lines->Last(); }

// ---- queries ----

void TNvLog::InitQueries() {
  if (!Replicator || !Replicator->GetDBProvider()) return;
  MakeDeleteQuery();
  MakeLoadQueries();
}

void TNvLog::MakeDeleteQuery() {
  TNvProvider* provider = Replicator ? Replicator->GetDBProvider() : nullptr;
  if (!provider || DeleteLogQuery) return;
  DeleteLogQuery = provider->NewQuery(this);
  FreeNotification(DeleteLogQuery);
  DeleteLogQuery->SetSQL(
      "delete from RPL$log where login = :login and table_name = '%table_name' and %pk1_value_macro and "
      "%pk2_value_macro and %pk3_value_macro");
  delete_pk_kinds_.clear();
}

// Makes whichever of the two load queries is missing, then their text.
void TNvLog::MakeLoadQueries() {
  TNvProvider* provider = Replicator ? Replicator->GetDBProvider() : nullptr;
  if (!provider) return;
  for (TNvQuery** q : {&LocalLogQuery, &RemoteLogQuery}) {
    if (*q) continue;
    *q = provider->NewQuery(this);
    FreeNotification(*q);
  }
  LocalLogQuery->SetDatabase(Replicator->LocalDB()->Database);
  LocalLogQuery->SetTransaction(Replicator->LocalDB()->Transaction);
  RemoteLogQuery->SetDatabase(Replicator->RemoteDB()->Database);
  RemoteLogQuery->SetTransaction(Replicator->RemoteDB()->Transaction);
  BuildLogSQL();
}

void TNvLog::DestroyQueries() {
  for (TNvQuery** q : {&DeleteLogQuery, &LocalLogQuery, &RemoteLogQuery}) {
    TNvQuery* gone = *q;
    *q = nullptr;
    delete gone;
  }
}

void TNvLog::BuildLogSQL() {
  if (!LocalLogQuery || !RemoteLogQuery) return;
  const bool legacy = Replicator && Replicator->GetLegacyRplTables();
  const std::string l1 =
      "select distinct l.priority, cast('' as varchar(50)) as ref_value, l.pk1_value, l.pk2_value, l.pk3_value, "
      "l.conflict, l.login, l.table_name, l.pk1_name, l.pk1_gen, l.pk2_name, l.pk2_gen, l.pk3_name, l.pk3_gen, "
      "l.ref_field, l.procedure_statement, l.gen1_name, l.gen1_value, l.gen2_name, l.gen2_value, l.gen3_name, "
      "l.gen3_value ";
  const std::string f = legacy ? ", t.ref_table, t.ref_table_key from RPL$log l join RPL$tables t on t.table_name = "
                                 "l.table_name "
                               : "from RPL$log l ";
  std::string text = l1 + f + "where l.login = :login " + "and (l.ref_value is null or l.ref_value = '') " +
                     "union all " +
                     "select distinct l.priority, l.ref_value, cast('' as varchar(50)), cast('' as varchar(50)), "
                     "cast('' as varchar(50)), l.conflict, l.login, " +
                     "l.table_name, l.pk1_name, l.pk1_gen, l.pk2_name, l.pk2_gen, l.pk3_name, l.pk3_gen, l.ref_field, " +
                     "l.procedure_statement, l.gen1_name, l.gen1_value, l.gen2_name, l.gen2_value, l.gen3_name, "
                     "l.gen3_value " +
                     f + "where l.login = :login " + "and  (l.ref_value is not null and l.ref_value <> '') " +
                     "order by 1, 2, 3, 4, 5, 6 desc";
  LocalLogQuery->Close();
  LocalLogQuery->SetSQL(text);
  RemoteLogQuery->Close();
  RemoteLogQuery->SetSQL(LocalLogQuery->GetSQL());
}

// ---- loading ----

std::string TNvLog::IndexKey(const std::string& table, const std::string& ref, const std::string& k1,
                             const std::string& k2, const std::string& k3) {
  std::string key;
  key.reserve(table.size() + ref.size() + k1.size() + k2.size() + k3.size() + 4);
  key += table;
  key += kSep;
  key += ref;
  key += kSep;
  key += k1;
  key += kSep;
  key += k2;
  key += kSep;
  key += k3;
  return key;
}

std::string TNvLog::LineKey() {
  return IndexKey(Lines->FieldByName("TABLE_NAME")->AsString(), Lines->FieldByName("REF_VALUE")->AsString(),
                  Lines->FieldByName("PK1_VALUE")->AsString(), Lines->FieldByName("PK2_VALUE")->AsString(),
                  Lines->FieldByName("PK3_VALUE")->AsString());
}

// Locate's answer without its scan: the current line when it matches, else
// the first matching line in row order.
int TNvLog::FindLine(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end() || it->second.empty()) return -1;
  if (Lines->RecordCount() > 0 && LineKey() == key) return Lines->RecNo() - 1;
  return it->second.front();
}

void TNvLog::LoadLog() {
  if (!LocalLogQuery || !RemoteLogQuery) throw EReplError("Cannot load the log before its queries exist!");
  Lines->Close();
  Lines->Open();
  index_.clear();

  // Each side's database and transaction are replaced when other code
  // destroys them: the queries run on the current ones.
  LocalLogQuery->Close();
  LocalLogQuery->SetDatabase(Replicator->LocalDB()->Database);
  LocalLogQuery->SetTransaction(Replicator->LocalDB()->Transaction);
  RemoteLogQuery->Close();
  RemoteLogQuery->SetDatabase(Replicator->RemoteDB()->Database);
  RemoteLogQuery->SetTransaction(Replicator->RemoteDB()->Transaction);
  LocalLogQuery->GetParam("login")->SetAsString(Replicator->GetRemoteUser()->Name);
  LocalLogQuery->Exec();
  RemoteLogQuery->Close();
  RemoteLogQuery->GetParam("login")->SetAsString(Replicator->GetLocalUser()->Name);
  RemoteLogQuery->Exec();

  settled_.clear();
  DoLoadLog(LocalLogQuery, Replicator->GetLocalUser()->Name);
  DoLoadLog(RemoteLogQuery, Replicator->GetRemoteUser()->Name);
  LocalLogQuery->Close();
  RemoteLogQuery->Close();
  index_.clear();
  settled_.clear();

  Lines->SortOnFields("PRIORITY;LOCAL", true, false);
  Lines->First();
}

void TNvLog::AppendLine(TNvQuery* query, const std::string& origin) {
  Lines->Append();
  FillLine(query, origin);
  Lines->Post();
  index_[LineKey()].push_back(Lines->RecNo() - 1);
}

// The current line, being edited, takes the row of the query as its own.
void TNvLog::FillLine(TNvQuery* query, const std::string& origin) {
  const bool legacy = Replicator->GetLegacyRplTables();
  for (const auto& c : kColumns) {
    const std::string name = c.name;
    TField* field = Lines->FieldByName(name);
    if (name == "ORIGINE") {
      field->SetAsString(origin);
    } else if (name == "LOCAL") {
      field->SetAsInteger(origin == Replicator->GetLocalUser()->Name ? 1 : 0);
    } else if (name == "STATE") {
      field->SetAsInteger(query->GetField("CONFLICT")->GetAsString() == "Y" ? lsConflict : lsNone);
    } else if (IsOldKey(name)) {
      continue;
    } else if (IsLegacyColumn(name) && !legacy) {
      continue;
    } else {
      field->SetValue(query->GetField(name)->GetValue());
    }
  }
  Lines->FieldByName("OLD_PK1_VALUE")->SetValue(Lines->FieldByName("PK1_VALUE")->Value());
  Lines->FieldByName("OLD_PK2_VALUE")->SetValue(Lines->FieldByName("PK2_VALUE")->Value());
  Lines->FieldByName("OLD_PK3_VALUE")->SetValue(Lines->FieldByName("PK3_VALUE")->Value());
}

void TNvLog::MergeLine(TNvQuery* query) {
  const bool legacy = Replicator->GetLegacyRplTables();
  Lines->Edit();
  for (const auto& c : kColumns) {
    const std::string name = UpperCase(c.name);
    if (name == "STATE" || name == "LOCAL" || name == "ORIGINE" || IsOldKey(name)) continue;
    if (IsLegacyColumn(name) && !legacy) continue;
    TNVField* source = query->GetField(name);
    if (!Trim(source->GetAsString()).empty()) Lines->FieldByName(name)->SetValue(source->GetValue());
  }
  Lines->FieldByName("STATE")->SetAsInteger(lsNone);
  Lines->FieldByName("OLD_PK1_VALUE")->SetValue(Lines->FieldByName("PK1_VALUE")->Value());
  Lines->FieldByName("OLD_PK2_VALUE")->SetValue(Lines->FieldByName("PK2_VALUE")->Value());
  Lines->FieldByName("OLD_PK3_VALUE")->SetValue(Lines->FieldByName("PK3_VALUE")->Value());
  Lines->Post();
}

void TNvLog::DoLoadLog(TNvQuery* query, const std::string& origin) {
  while (!query->GetEof()) {
    const std::string key =
        IndexKey(query->GetField("table_name")->GetAsString(), query->GetField("ref_value")->GetAsString(),
                 query->GetField("pk1_value")->GetAsString(), query->GetField("pk2_value")->GetAsString(),
                 query->GetField("pk3_value")->GetAsString());
    const int found = FindLine(key);
    if (found >= 0) Lines->SetRecNo(found + 1);
    if (found < 0 || !FBN("PROCEDURE_STATEMENT").empty()) {
      AppendLine(query, origin);
    } else if (FBN("ORIGINE") == origin) {
      // The same row logged more than once on this side.
      if (GetReplState() == lsNone) MergeLine(query);
    } else {
      // The same row changed on both sides. A conflict its table's policy
      // settled keeps the winner's version as the line; further rows of the
      // loser are already dropped from its log.
      const TNvLogState state = GetReplState();
      if (state != lsOk && state != lsConflict && !settled_.count(key)) {
        const TNvConflictWinner winner = LogConflict();
        if (GetReplState() == lsError) {
          // Failed (the application's conflict handler raised): the rows of
          // both sides stay pending for the next run.
          settled_.insert(key);
        } else if (winner == cwNone) {
          UpdateState(lsConflict);
        } else if (winner == cwSame) {
          settled_.insert(key);
          UpdateState(lsSame);
        } else {
          settled_.insert(key);
          if (winner == cwRemote) {
            // The remote row replaces the line (same key: the index holds).
            Lines->Edit();
            FillLine(query, origin);
            Lines->Post();
          }
        }
      }
    }
    query->Next();
  }
}

// ---- line state and deletion ----

void TNvLog::UpdateState(TNvLogState state) {
  if (!Replicator) throw EReplError("Cannot update state until a replicator is assigned!");
  Lines->Edit();
  Lines->FieldByName("STATE")->SetAsInteger(state);
  Lines->Post();
}

void TNvLog::Init() {
  if (Hooked) return;
  // The replicator reports each line's outcome to the log itself
  // (LineReplicated, LineFailed) before its public events, so the events
  // stay the application's: a handler assigned at any time only adds to
  // the log's work and never replaces it.
  PrevOnRowReplicated = Replicator->OnRowReplicated;
  PrevOnReplicationError = Replicator->OnReplicationError;
  Hooked = true;
}

void TNvLog::LineReplicated() {
  UpdateState(lsOk);
  DeleteLogLine();
}

void TNvLog::LineFailed(const Exception&) {
  // A log whose lines were destroyed during the line has none to mark.
  if (Lines->RecordCount() == 0 || Lines->Eof()) return;
  UpdateState(lsError);
}

void TNvLog::RecordReplicated(TObject*) {
  LineReplicated();
  if (PrevOnRowReplicated) PrevOnRowReplicated(Replicator);
}

void TNvLog::SignalError(TObject*, const Exception& e, bool& CanContinue) {
  LineFailed(e);
  if (PrevOnReplicationError) PrevOnReplicationError(Replicator, e, CanContinue);
}

// The line's kind: "R" reference, "P" procedure call, else "K" and which key
// positions are in use.
std::string TNvLog::LineKind() {
  if (!FBN("Ref_Field").empty()) return "R";
  if (!Blank(FBN("PROCEDURE_STATEMENT"))) return Blank(FBN("OLD_PK1_VALUE")) ? "P0" : "P1";
  std::string kind = "K";
  kind += Blank(FBN("PK1_NAME")) ? '0' : '1';
  kind += Blank(FBN("PK2_NAME")) ? '0' : '1';
  kind += Blank(FBN("PK3_NAME")) ? '0' : '1';
  return kind;
}

void TNvLog::SetDeleteMacros(const std::string& kind) {
  DeleteLogQuery->GetMacro("table_name")->SetValue(ReplaceString(FBN("Table_Name"), "'", "''"));
  TNvMacro* m1 = DeleteLogQuery->GetMacro("pk1_value_macro");
  TNvMacro* m2 = DeleteLogQuery->GetMacro("pk2_value_macro");
  TNvMacro* m3 = DeleteLogQuery->GetMacro("pk3_value_macro");
  if (kind == "R") {
    m1->SetValue("ref_value = :ref_value");
    m2->SetValue("0=0");
    m3->SetValue("0=0");
  } else if (kind[0] == 'P') {
    // A logged call names no key column: it is told apart from the other
    // calls of the same procedure by its call number and its statement, so
    // that replaying one call never deletes the others.
    m1->SetValue(kind == "P1" ? "pk1_value = :pk1_value" : "0=0");
    m2->SetValue("procedure_statement = :procedure_statement");
    m3->SetValue("0=0");
  } else {
    m1->SetValue(kind[1] == '1' ? "pk1_value = :pk1_value" : "0=0");
    m2->SetValue(kind[2] == '1' ? "pk2_value = :pk2_value" : "0=0");
    m3->SetValue(kind[3] == '1' ? "pk3_value = :pk3_value" : "0=0");
  }
}

void TNvLog::DeleteLogLine() {
  TNvDBParams* origin = GetdpOrigine();
  DeleteLogQuery->Close();
  DeleteLogQuery->SetDatabase(origin->Database);
  DeleteLogQuery->SetTransaction(origin->Transaction);
  // The conditions depend on the table and on the kind of line: rebuilt when
  // either changes.
  const std::string kind = LineKind();
  const std::string current = UpperCase(Trim(DeleteLogQuery->GetMacro("table_name")->GetValue()));
  if (current != UpperCase(Trim(FBN("Table_Name"))) || kind != delete_pk_kinds_) {
    SetDeleteMacros(kind);
    delete_pk_kinds_ = kind;
  }
  if (kind == "R") {
    // The current value: rows logged under a reference value that was
    // rewritten during the run stay for the next run, which finds their
    // source rows if they did not follow the new key.
    DeleteLogQuery->GetParam("ref_value")->SetAsString(FBN("REF_VALUE"));
  } else if (kind[0] == 'P') {
    if (kind == "P1") DeleteLogQuery->GetParam("pk1_value")->SetAsString(FBN("OLD_PK1_VALUE"));
    DeleteLogQuery->GetParam("procedure_statement")->SetAsString(FBN("PROCEDURE_STATEMENT"));
  } else {
    if (kind[1] == '1') DeleteLogQuery->GetParam("pk1_value")->SetAsString(FBN("OLD_PK1_VALUE"));
    if (kind[2] == '1') DeleteLogQuery->GetParam("pk2_value")->SetAsString(FBN("OLD_PK2_VALUE"));
    if (kind[3] == '1') DeleteLogQuery->GetParam("pk3_value")->SetAsString(FBN("OLD_PK3_VALUE"));
  }
  DeleteLogQuery->GetParam("login")->SetAsString(origin->UserName);
  DeleteLogQuery->Exec();
}

}  // namespace replidex
