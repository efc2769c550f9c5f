#include <replidex/NvLog/NvLog.h>

#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

struct ColumnDef {
  const char* name;
  TFieldType type;
  int size;
};

// The line layout, in column order, with the length of each RPL$LOG text
// column in characters. Every text column holds the full width of its
// RPL$LOG column in any connection character set (kBytesPerCharacter bytes
// for each character), so that the delete of a line finds its rows by the
// values they hold.
const ColumnDef kColumns[] = {
    {"TABLE_NAME", ftString, 100},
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
    {"REF_TABLE", ftString, 100},
    {"REF_TABLE_KEY", ftString, 100},
    {"ORIGINE", ftString, 100},
    {"LOCAL", ftInteger, 0},
    {"STATE", ftInteger, 0},
    // The generated values and the reference value as loaded (replication
    // rewrites them), and why the line cannot be acted on.
    {"OLD_GEN1_VALUE", ftString, 500},
    {"OLD_GEN2_VALUE", ftString, 500},
    {"OLD_GEN3_VALUE", ftString, 500},
    {"OLD_REF_VALUE", ftString, 50},
    {"REFUSAL", ftString, 3000},
};

// The columns of RPL$LOG whose texts the delete of a line matches besides its
// key, and which rows must agree on to be merged into one line.
const char* const kIdentity[] = {"PK1_NAME",   "PK2_NAME",   "PK3_NAME",  "REF_FIELD", "GEN1_NAME",
                                 "GEN2_NAME",  "GEN3_NAME",  "PK1_GEN",   "PK2_GEN",   "PK3_GEN",
                                 "GEN1_VALUE", "GEN2_VALUE", "GEN3_VALUE"};
// The names alone: rows of both sides that agree on them are the same row.
const char* const kNames[] = {"PK1_NAME", "PK2_NAME", "PK3_NAME", "REF_FIELD", "GEN1_NAME", "GEN2_NAME", "GEN3_NAME"};

// The most bytes one character takes in a character set of the engine
// (UTF8).
constexpr int kBytesPerCharacter = 4;

int StorageSize(const ColumnDef& c) { return c.type == ftString ? c.size * kBytesPerCharacter : c.size; }

// A text for a message, whole: printable ASCII and well-formed UTF-8 as they
// are, a backslash or quote escaped, any other byte as \xNN, in quotes.
std::string Escaped(const std::string& text) {
  auto continuation = [&](size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80                          ? 1
                    : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2
                    : (c & 0xF0) == 0xE0              ? 3
                    : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4
                                                      : 0;
    for (size_t k = 1; k < length; ++k)
      if (!continuation(i + k)) length = 0;
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (length == 1 && c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (length > 1) {
      out.append(text, i, length);
      i += length;
    } else {
      static const char* digits = "0123456789ABCDEF";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
      ++i;
    }
  }
  return out + "'";
}

bool IsLoadedCopy(const std::string& n) {
  return n == "OLD_GEN1_VALUE" || n == "OLD_GEN2_VALUE" || n == "OLD_GEN3_VALUE" || n == "OLD_REF_VALUE" ||
         n == "REFUSAL";
}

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
  for (const auto& c : kColumns) Lines->AddField(c.name, c.type, StorageSize(c));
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
      merge_index_.clear();
      conflict_index_.clear();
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
      "%pk2_value_macro and %pk3_value_macro and %line_macro");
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
  for (TNvQuery** q : {&DeleteLogQuery, &LocalLogQuery, &RemoteLogQuery}) FreeAndNil(*q);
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
  std::string text =
      l1 + f + "where l.login = :login " + "and (l.ref_value is null or l.ref_value = '') " + "union all " +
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

void TNvLog::LoadLog() {
  if (!LocalLogQuery || !RemoteLogQuery) throw EReplError("Cannot load the log before its queries exist!");
  Lines->Close();
  Lines->Open();
  merge_index_.clear();
  conflict_index_.clear();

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
  merge_index_.clear();
  conflict_index_.clear();
  settled_.clear();

  Lines->SortOnFields("PRIORITY;LOCAL", true, false);
  Lines->First();
}

std::string TNvLog::RowRefusal(TNvQuery* query) {
  const bool legacy = Replicator->GetLegacyRplTables();
  for (const auto& c : kColumns) {
    if (c.type != ftString || IsOldKey(c.name) || IsLoadedCopy(c.name) || std::string(c.name) == "ORIGINE") continue;
    if (IsLegacyColumn(c.name) && !legacy) continue;
    const std::string text = query->GetField(c.name)->GetAsString();
    // What the engine gives never exceeds these; a row that does is refused,
    // alone, its value printed whole.
    if (text.find('\0') != std::string::npos)
      return std::string("its ") + c.name + " " + Escaped(text) + " holds a NUL byte";
    if (static_cast<int>(text.size()) > StorageSize(c))
      return std::string("its ") + c.name + " " + Escaped(text) + " is longer than the " + std::to_string(c.size) +
             " characters the log holds";
  }
  return std::string();
}

void TNvLog::AppendLine(TNvQuery* query, const std::string& origin, const std::string& refusal) {
  Lines->Append();
  FillLine(query, origin);
  if (!refusal.empty()) {
    // A refused line is reported as a failed line, never as a conflict.
    Lines->FieldByName("REFUSAL")->SetAsString(refusal);
    Lines->FieldByName("STATE")->SetAsInteger(lsNone);
  }
  Lines->Post();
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
    } else if (IsOldKey(name) || IsLoadedCopy(name)) {
      continue;
    } else if (IsLegacyColumn(name) && !legacy) {
      continue;
    } else {
      // A refused row keeps what fits: it is never acted on nor deleted.
      field->SetValue(query->GetField(name)->GetValue());
    }
  }
  CopyLoadedValues();
}

void TNvLog::CopyLoadedValues() {
  Lines->FieldByName("OLD_PK1_VALUE")->SetValue(Lines->FieldByName("PK1_VALUE")->Value());
  Lines->FieldByName("OLD_PK2_VALUE")->SetValue(Lines->FieldByName("PK2_VALUE")->Value());
  Lines->FieldByName("OLD_PK3_VALUE")->SetValue(Lines->FieldByName("PK3_VALUE")->Value());
  Lines->FieldByName("OLD_GEN1_VALUE")->SetValue(Lines->FieldByName("GEN1_VALUE")->Value());
  Lines->FieldByName("OLD_GEN2_VALUE")->SetValue(Lines->FieldByName("GEN2_VALUE")->Value());
  Lines->FieldByName("OLD_GEN3_VALUE")->SetValue(Lines->FieldByName("GEN3_VALUE")->Value());
  Lines->FieldByName("OLD_REF_VALUE")->SetValue(Lines->FieldByName("REF_VALUE")->Value());
}

// A line without a reference column or key column names no row: it is never
// taken for a conflict, whose marks would then cover the whole table.
bool TNvLog::HasKey() {
  return !Blank(FBN("REF_FIELD")) || !Blank(FBN("PK1_NAME")) || !Blank(FBN("PK2_NAME")) || !Blank(FBN("PK3_NAME"));
}

void TNvLog::MergeLine(TNvQuery* query) {
  const bool legacy = Replicator->GetLegacyRplTables();
  Lines->Edit();
  for (const auto& c : kColumns) {
    const std::string name = UpperCase(c.name);
    if (name == "STATE" || name == "LOCAL" || name == "ORIGINE" || IsOldKey(name) || IsLoadedCopy(name)) continue;
    if (IsLegacyColumn(name) && !legacy) continue;
    TNVField* source = query->GetField(name);
    if (!Trim(source->GetAsString()).empty()) Lines->FieldByName(name)->SetValue(source->GetValue());
  }
  Lines->FieldByName("STATE")->SetAsInteger(lsNone);
  CopyLoadedValues();
  Lines->Post();
}

std::string TNvLog::RowIdentity(TNvQuery* query, bool namesOnly) {
  std::string out;
  if (namesOnly) {
    for (const char* col : kNames) (out += kSep) += query->GetField(col)->GetAsString();
  } else {
    for (const char* col : kIdentity) (out += kSep) += query->GetField(col)->GetAsString();
  }
  return out;
}

void TNvLog::DoLoadLog(TNvQuery* query, const std::string& origin) {
  const std::string& localName = Replicator->GetLocalUser()->Name;
  const std::string other = origin == localName ? Replicator->GetRemoteUser()->Name : localName;
  while (!query->GetEof()) {
    const std::string key = IndexKey(
        query->GetField("table_name")->GetAsString(), query->GetField("ref_value")->GetAsString(),
        query->GetField("pk1_value")->GetAsString(), query->GetField("pk2_value")->GetAsString(),
        query->GetField("pk3_value")->GetAsString());
    const std::string refusal = RowRefusal(query);
    // Rows of one side are merged only when they agree on their names and
    // expressions, and a row of the other side is the same row only when it
    // names the same columns: a row that disagrees is a line of its own, which
    // the replicator then judges by itself. A refused row and a procedure
    // call are always lines of their own.
    const bool single = !refusal.empty() || !query->GetField("procedure_statement")->GetAsString().empty();
    const std::string identity = single ? std::string() : RowIdentity(query, false);
    const std::string names = single ? std::string() : RowIdentity(query, true);
    const std::string mergeKey = key + kSep + origin + identity;
    int mergeInto = -1, conflictWith = -1;
    if (!single) {
      auto m = merge_index_.find(mergeKey);
      if (m != merge_index_.end()) {
        mergeInto = m->second;
      } else if (other != origin) {
        auto c = conflict_index_.find(key + kSep + other + names);
        if (c != conflict_index_.end()) conflictWith = c->second;
      }
    }
    if (mergeInto >= 0) {
      // The same row logged more than once on this side.
      Lines->SetRecNo(mergeInto + 1);
      if (GetReplState() == lsNone) MergeLine(query);
    } else if (conflictWith >= 0) {
      // The same row changed on both sides. A conflict its table's policy
      // settled keeps the winner's version as the line; further rows of the
      // loser are already dropped from its log.
      Lines->SetRecNo(conflictWith + 1);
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
            // The remote row replaces the line; later rows of the remote side
            // that agree with it merge into it.
            Lines->Edit();
            FillLine(query, origin);
            Lines->Post();
            merge_index_.emplace(mergeKey, conflictWith);
          }
        }
      }
    } else {
      AppendLine(query, origin, refusal);
      if (!single) {
        const int pos = Lines->RecNo() - 1;
        merge_index_.emplace(mergeKey, pos);
        if (HasKey()) conflict_index_.emplace(key + kSep + origin + names, pos);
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
  // Only the rows merged into the line: those that agree with it on every
  // name and expression (a row that disagrees was a line of its own).
  std::string line;
  for (const char* col : kIdentity) {
    const std::string c = LowerCase(col);
    line += (line.empty() ? "" : " and ") + ("coalesce(" + c + ", '') = :" + c);
  }
  DeleteLogQuery->GetMacro("line_macro")->SetValue(line);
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

std::vector<std::pair<std::string, std::string>> TNvLog::DeleteIdentity() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* col : kIdentity) {
    // The generated values as loaded: key synchronisation rewrites them.
    const std::string name = col;
    const bool generated = name == "GEN1_VALUE" || name == "GEN2_VALUE" || name == "GEN3_VALUE";
    out.emplace_back(LowerCase(col), FBN(generated ? "OLD_" + name : name));
  }
  return out;
}

void TNvLog::DeleteLogLine() {
  if (DeletedAhead >= 1) {
    // Deleted with the other lines of its batch, by the same conditions.
    DeletedAhead = -1;
    return;
  }
  DeletedAhead = -1;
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
  for (const auto& [column, text] : DeleteIdentity()) DeleteLogQuery->GetParam(column)->SetAsString(text);
  DeleteLogQuery->GetParam("login")->SetAsString(origin->UserName);
  DeleteLogQuery->Exec();
  // A line stands for at least one row; deleting none means its rows are no
  // longer what was loaded, and the line's changes must not be kept without
  // them. A reference line carried under a rewritten reference value leaves
  // its rows for the next run on purpose.
  const bool refRewritten = kind == "R" && FBN("REF_VALUE") != FBN("OLD_REF_VALUE");
  if (DeleteLogQuery->GetRowsAffected() < 1 && !refRewritten)
    throw EReplError("The log line of table " + Trim(FBN("TABLE_NAME")) + " deleted no row of RPL$LOG in the " +
                     (GetLocalMode() ? "local" : "remote") + " database: its rows changed since they were loaded!");
}

}  // namespace replidex
