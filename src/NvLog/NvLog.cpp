#include <replidex/NvLog/NvLog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <tuple>

#include "NvReplicator/LineAdmission.h"
#include <limits>
#include <set>
#include <string_view>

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
constexpr ColumnDef kColumns[] = {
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
    // The line's place in the load, which finds the CODEs of its rows.
    {"LINE_ID", ftInteger, 0},
    // 0 for a line of a row keyed provisionally (RPL$LOCAL = 'Y', logged
    // with its key expressions) whose key value the other side's lines use
    // too, 1 for any other: it goes first at its priority, so that the row
    // has its new key before the other side's row of that value arrives.
    {"KEY_ORDER", ftInteger, 0},
};

// The line columns, in the order of kColumns.
enum TLineColumn {
  lcTableName,
  lcPk1Name,
  lcPk2Name,
  lcPk3Name,
  lcPk1Gen,
  lcPk2Gen,
  lcPk3Gen,
  lcGen1Name,
  lcGen2Name,
  lcGen3Name,
  lcRefField,
  lcProcedure,
  lcPriority,
  lcPk1Value,
  lcPk2Value,
  lcPk3Value,
  lcOldPk1Value,
  lcOldPk2Value,
  lcOldPk3Value,
  lcGen1Value,
  lcGen2Value,
  lcGen3Value,
  lcRefValue,
  lcRefTable,
  lcRefTableKey,
  lcOrigine,
  lcLocal,
  lcState,
  lcOldGen1Value,
  lcOldGen2Value,
  lcOldGen3Value,
  lcOldRefValue,
  lcRefusal,
  lcLineId,
  lcKeyOrder,
  lcCount
};
static_assert(sizeof(kColumns) / sizeof(kColumns[0]) == lcCount);

// The columns the load reads, in the order of its select list.
enum TRowColumn {
  rcCode,
  rcPriority,
  rcConflict,
  rcTableName,
  rcPk1Name,
  rcPk1Value,
  rcPk1Gen,
  rcPk2Name,
  rcPk2Value,
  rcPk2Gen,
  rcPk3Name,
  rcPk3Value,
  rcPk3Gen,
  rcRefField,
  rcRefValue,
  rcProcedure,
  rcGen1Name,
  rcGen1Value,
  rcGen2Name,
  rcGen2Value,
  rcGen3Name,
  rcGen3Value,
  rcRefTable,
  rcRefTableKey,
  rcCount
};
constexpr const char* kRowNames[rcCount] = {
    "CODE",      "PRIORITY",   "CONFLICT",  "TABLE_NAME", "PK1_NAME",  "PK1_VALUE",  "PK1_GEN",   "PK2_NAME",
    "PK2_VALUE", "PK2_GEN",    "PK3_NAME",  "PK3_VALUE",  "PK3_GEN",   "REF_FIELD",  "REF_VALUE", "PROCEDURE_STATEMENT",
    "GEN1_NAME", "GEN1_VALUE", "GEN2_NAME", "GEN2_VALUE", "GEN3_NAME", "GEN3_VALUE", "REF_TABLE", "REF_TABLE_KEY"};

// The row column each line column is filled from, by name; -1 for the
// line's own (the loaded copies, ORIGINE, LOCAL, STATE and the load's
// columns).
constexpr std::array<int, lcCount> RowColumnOfEach() {
  std::array<int, lcCount> of{};
  for (int l = 0; l < lcCount; ++l) {
    of[static_cast<size_t>(l)] = -1;
    for (int c = 0; c < rcCount; ++c)
      if (c != rcCode && c != rcConflict && std::string_view(kColumns[l].name) == kRowNames[c])
        of[static_cast<size_t>(l)] = c;
  }
  return of;
}
constexpr std::array<int, lcCount> kRowOf = RowColumnOfEach();
static_assert(kRowOf[lcTableName] == rcTableName && kRowOf[lcPk3Gen] == rcPk3Gen && kRowOf[lcOldPk1Value] < 0 &&
              kRowOf[lcGen3Value] == rcGen3Value && kRowOf[lcRefTableKey] == rcRefTableKey && kRowOf[lcOrigine] < 0);

// The columns of RPL$LOG whose texts the delete of a line matches besides its
// key, and which rows must agree on to be merged into one line.
const char* const kIdentity[] = {"PK1_NAME",   "PK2_NAME",   "PK3_NAME",  "REF_FIELD", "GEN1_NAME",
                                 "GEN2_NAME",  "GEN3_NAME",  "PK1_GEN",   "PK2_GEN",   "PK3_GEN",
                                 "GEN1_VALUE", "GEN2_VALUE", "GEN3_VALUE"};
const int kIdentityColumns[] = {rcPk1Name, rcPk2Name, rcPk3Name, rcRefField,  rcGen1Name,  rcGen2Name, rcGen3Name,
                                rcPk1Gen,  rcPk2Gen,  rcPk3Gen,  rcGen1Value, rcGen2Value, rcGen3Value};
// The names alone: rows of both sides that agree on them are the same row.
const int kNameColumns[] = {rcPk1Name, rcPk2Name, rcPk3Name, rcRefField, rcGen1Name, rcGen2Name, rcGen3Name};

// Ranges of CODEs deleted by one statement of the deletion of replicated
// lines' rows: each one a context of the statement, under the engine's 256.
constexpr int kRangesPerDelete = 100;
// Ranges kept before they are deleted between lines.
constexpr size_t kRangesWaiting = 20000;

// The columns a line takes, in the order of TRowColumn.
std::string RowColumns(bool legacy) {
  std::string text =
      "select l.code, l.priority, l.conflict, l.table_name, l.pk1_name, l.pk1_value, l.pk1_gen, l.pk2_name, "
      "l.pk2_value, l.pk2_gen, l.pk3_name, l.pk3_value, l.pk3_gen, l.ref_field, l.ref_value, l.procedure_statement, "
      "l.gen1_name, l.gen1_value, l.gen2_name, l.gen2_value, l.gen3_name, l.gen3_value";
  if (legacy)
    text += ", (select first 1 t.ref_table from RPL$tables t where t.table_name = l.table_name) as ref_table, "
            "(select first 1 t.ref_table_key from RPL$tables t where t.table_name = l.table_name) as ref_table_key";
  return text + " from RPL$log l";
}

// Rows refused by an earlier run are marked 'R' and left out of every read.
const char* const kUnrefused = " and (l.conflict is null or l.conflict <> 'R')";

// Only the rows of tables that RPL$tables lists, as a join with it reads them.
std::string LegacyFilter(bool legacy) {
  return legacy ? " and exists (select 1 from RPL$tables t where t.table_name = l.table_name)" : "";
}

// Keys looked up by one statement.
constexpr int kLookupKeys = 100;
constexpr int32_t kFirstCode = std::numeric_limits<int32_t>::min();
constexpr int32_t kLastCode = std::numeric_limits<int32_t>::max();

// A reference value the database compares equal to '' (it pads with blanks).
bool BlankForDatabase(const Variant& value) {
  if (value.IsNull()) return true;
  const std::string text = value.AsString();
  return text.find_first_not_of(' ') == std::string::npos;
}

// The text of a CODE range set, for the deletion block of `ranges` slots.
std::string RangeDeleteText(int ranges) {
  std::string head = "execute block(";
  std::string body;
  for (int i = 1; i <= ranges; ++i) {
    const std::string a = "RPL$A" + std::to_string(i), b = "RPL$B" + std::to_string(i);
    head += std::string(i > 1 ? "," : "") + a + " integer=:" + a + "," + b + " integer=:" + b;
    body += "if(" + a + " is not null)then begin delete from RPL$log where code between : " + a + " and : " + b +
            ";RPL$N=RPL$N+row_count;end\n";
  }
  return head + ")\nreturns(RPL$DELETED integer)as\ndeclare RPL$N integer=0;\nbegin\n" + body +
         "RPL$DELETED=RPL$N;suspend;\nend";
}

void AddToRanges(std::map<int32_t, int32_t>& ranges, int32_t code) {
  auto next = ranges.upper_bound(code);
  if (next != ranges.begin()) {
    auto prev = std::prev(next);
    if (prev->second >= code) return;
    if (prev->second == code - 1) {
      prev->second = code;
      if (next != ranges.end() && next->first == code + 1) {
        prev->second = next->second;
        ranges.erase(next);
      }
      return;
    }
  }
  if (next != ranges.end() && next->first == code + 1) {
    const int32_t last = next->second;
    ranges.erase(next);
    ranges.emplace(code, last);
    return;
  }
  ranges.emplace(code, code);
}

bool RemoveFromRanges(std::map<int32_t, int32_t>& ranges, int32_t code) {
  auto next = ranges.upper_bound(code);
  if (next == ranges.begin()) return false;
  auto range = std::prev(next);
  if (range->second < code) return false;
  const int32_t first = range->first, last = range->second;
  ranges.erase(range);
  if (first < code) ranges.emplace(first, code - 1);
  if (code < last) ranges.emplace(code + 1, last);
  return true;
}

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

bool IsLegacyColumn(int c) { return c == lcRefTable || c == lcRefTableKey; }

bool Blank(const std::string& s) { return Trim(s).empty(); }

const char kSep = '\x01';

}  // namespace

struct TNvLog::TLogRow {
  Variant values[rcCount];
  std::string Text(int column) const { return values[column].AsString(); }
};

namespace {
// CONFLICT is a CHAR(1): a UTF8 database read over a connection without a
// character set gives it as four bytes, the mark and three blanks.
bool MarkedInConflict(const TNvLog::TLogRow& row) { return Trim(row.Text(rcConflict)) == "Y"; }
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
  line_read_ = false;
  Lines = new TNvMemoryData(this);
  FreeNotification(Lines);
  for (const auto& c : kColumns) Lines->AddField(c.name, c.type, StorageSize(c));
  Lines->Open();
  fields_.clear();
  for (const auto& c : kColumns) fields_.push_back(Lines->FieldByName(c.name));
}

TField* TNvLog::Column(int column) { return fields_[static_cast<size_t>(column)]; }

bool TNvLog::LineRead() {
  return line_read_ && Lines && Lines->State() == dsBrowse && read_changes_ == Lines->Changes() &&
         read_at_ == Lines->RecNo();
}

void TNvLog::LineKept() {
  line_read_ = Lines && Lines->State() == dsBrowse;
  if (!line_read_) return;
  read_changes_ = Lines->Changes();
  read_at_ = Lines->RecNo();
}

const TNvLogLine& TNvLog::Line() {
  if (LineRead()) return line_;
  TNvLogLine& l = line_;
  auto text = [&](int column) { return Column(column)->AsString(); };
  l.table = text(lcTableName);
  for (int i = 0; i < 3; ++i) {
    const size_t n = static_cast<size_t>(i);
    l.pkName[n] = text(lcPk1Name + i);
    l.pkValue[n] = text(lcPk1Value + i);
    l.pkGen[n] = text(lcPk1Gen + i);
    l.oldPkValue[n] = text(lcOldPk1Value + i);
    l.genName[n] = text(lcGen1Name + i);
    l.genValue[n] = text(lcGen1Value + i);
    l.oldGenValue[n] = text(lcOldGen1Value + i);
  }
  l.refField = text(lcRefField);
  l.refValue = text(lcRefValue);
  l.oldRefValue = text(lcOldRefValue);
  l.refTable = text(lcRefTable);
  l.refTableKey = text(lcRefTableKey);
  l.statement = text(lcProcedure);
  l.priority = text(lcPriority);
  l.refusal = text(lcRefusal);
  l.local = Column(lcLocal)->AsInteger() == 1;
  l.state = static_cast<TNvLogState>(Column(lcState)->AsInteger());
  l.keyFirst = Column(lcKeyOrder)->AsString() == "0";
  LineKept();
  return l;
}

void TNvLog::UpdateLine(const TNvLogLine& line) {
  const bool read = LineRead();
  // Only what changed is written: a null stays null where the text is kept.
  auto store = [&](int column, const std::string& text) {
    TField* field = Column(column);
    if (field->AsString() != text) field->SetAsString(text);
  };
  Lines->Edit();
  for (int i = 0; i < 3; ++i) {
    const size_t n = static_cast<size_t>(i);
    store(lcPk1Value + i, line.pkValue[n]);
    store(lcOldPk1Value + i, line.oldPkValue[n]);
    store(lcGen1Value + i, line.genValue[n]);
  }
  store(lcRefValue, line.refValue);
  Lines->Post();
  if (!read) return;
  // The record read before holds the line but for what was stored.
  if (&line != &line_) {
    line_.pkValue = line.pkValue;
    line_.oldPkValue = line.oldPkValue;
    line_.genValue = line.genValue;
    line_.refValue = line.refValue;
  }
  LineKept();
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
      // The run reads no further window: what is left waits for the next.
      passes_done_ = true;
      provisional_index_.clear();
      MakeLines();
      if (Replicator) Replicator->PartDestroyed();
    } else if (component == DeleteLogQuery || component == RangeDeleteQuery || component == RefusedQuery) {
      (component == DeleteLogQuery     ? DeleteLogQuery
       : component == RangeDeleteQuery ? RangeDeleteQuery
                                       : RefusedQuery) = nullptr;
      MakeDeleteQuery();
    } else {
      for (TNvQuery** q : {&LocalLogQuery, &RemoteLogQuery, &LocalKeyQuery, &RemoteKeyQuery, &LocalRefQuery,
                           &RemoteRefQuery, &LocalInfoQuery, &RemoteInfoQuery})
        if (component == *q) {
          *q = nullptr;
          MakeLoadQueries();
          break;
        }
    }
  } catch (const std::exception&) {
  }
}

// ---- the interface ----

void TNvLog::SetReplicator(TNvReplicator* replicator) { Replicator = replicator; }

bool TNvLog::GetLocalMode() { return Line().local; }

TNvDBParams* TNvLog::GetdpOrigine() { return GetLocalMode() ? Replicator->LocalDB() : Replicator->RemoteDB(); }

TNvDBParams* TNvLog::GetdpDest() { return GetLocalMode() ? Replicator->RemoteDB() : Replicator->LocalDB(); }

TNvLogState TNvLog::GetReplState() { return Line().state; }

bool TNvLog::GetEof() { return Lines->Eof(); }
bool TNvLog::GetBof() { return Lines->Bof(); }
int TNvLog::GetCurrentLine() { return base_ + Lines->RecNo(); }
int TNvLog::GetLineCount() { return base_ + Lines->RecordCount(); }
std::string TNvLog::FBN(const std::string& name) { return FieldByName(name)->AsString(); }
std::string TNvLog::LoadedCatalogue() { return catalogue_; }
TField* TNvLog::FieldByName(const std::string& name) { return Lines->FieldByName(name); }
void TNvLog::Edit() { Lines->Edit(); }
void TNvLog::Post() { Lines->Post(); }
void TNvLog::Next() {
  // Past the last line held, during a run, the next window.
  if (Lines->RecordCount() > 0 && Lines->RecNo() >= Lines->RecordCount() && !passes_done_ && Replicator &&
      Replicator->IsReplicating() && NextWindow())
    return;
  Lines->Next();
}

bool TNvLog::AtWindowEnd() {
  return !passes_done_ && Lines->RecordCount() > 0 && !Lines->Eof() && Lines->RecNo() == Lines->RecordCount();
}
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
  if (!provider) return;
  if (!RangeDeleteQuery) {
    RangeDeleteQuery = provider->NewQuery(this);
    FreeNotification(RangeDeleteQuery);
  }
  if (!RefusedQuery) {
    RefusedQuery = provider->NewQuery(this);
    FreeNotification(RefusedQuery);
  }
  if (DeleteLogQuery) return;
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
  for (TNvQuery** q : {&LocalLogQuery, &RemoteLogQuery, &LocalKeyQuery, &RemoteKeyQuery, &LocalRefQuery,
                       &RemoteRefQuery, &LocalInfoQuery, &RemoteInfoQuery}) {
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
  for (TNvQuery** q :
       {&DeleteLogQuery, &RangeDeleteQuery, &LocalLogQuery, &RemoteLogQuery, &LocalKeyQuery, &RemoteKeyQuery,
        &LocalRefQuery, &RemoteRefQuery, &LocalInfoQuery, &RemoteInfoQuery, &RefusedQuery})
    FreeAndNil(*q);
}

// A window of one side: the next rows of one priority (or of none) in CODE
// order, from the primary key (the login's index is kept out of it, or each
// window would read all the login's rows), up to WindowRows of them, none
// logged after the run loaded.
std::string TNvLog::ScanText(bool unranked) {
  const bool legacy = Replicator && Replicator->GetLegacyRplTables();
  return RowColumns(legacy) + " where l.login || '' = :login and " +
         (unranked ? "l.priority is null" : "l.priority = :priority") +
         " and l.code >= :first_code and l.code <= :last_code" + kUnrefused + LegacyFilter(legacy) +
         " order by l.code rows " + std::to_string(std::max(1, WindowRows));
}

// The other rows of up to kLookupKeys keys of a window: those of one table
// with these first key values (or reference values), of any priority, but
// not those of the window itself (in its CODE range, at its priority). One
// index probe per key: a list of values in one condition would make the
// engine read every row of the login and table for each statement. The CODE
// conditions are kept out of the indexes ("+ 0") for the same reason.
std::string TNvLog::LookupText(bool ref) {
  const bool legacy = Replicator && Replicator->GetLegacyRplTables();
  const std::string keyColumn = ref ? "REF_VALUE" : "PK1_VALUE";
  std::string head = "execute block(RPL$LOGIN type of column RPL$LOG.LOGIN=:login,RPL$TABLE type of column "
                     "RPL$LOG.TABLE_NAME=:table_name,RPL$LAST integer=:last_code,RPL$WF integer=:window_first,RPL$WL "
                     "integer=:window_last,RPL$P integer=:priority";
  std::string pick = "case RPL$I";
  for (int i = 1; i <= kLookupKeys; ++i) {
    const std::string n = std::to_string(i);
    head += ",RPL$K" + n + " type of column RPL$LOG." + keyColumn + "=:k" + n;
    pick += " when " + n + " then RPL$K" + n;
  }
  pick += " end";
  std::string returns, into;
  for (int c = 0; c < rcCount; ++c) {
    if (!legacy && (c == rcRefTable || c == rcRefTableKey)) continue;
    const std::string name = kRowNames[c];
    const std::string type = c == rcRefTable || c == rcRefTableKey ? "type of column RPL$TABLES." + name
                                                                   : "type of column RPL$LOG." + name;
    returns += std::string(returns.empty() ? "" : ",") + name + " " + type;
    into += std::string(into.empty() ? ": " : ", : ") + name;
  }
  return head + ")\nreturns(" + returns + ")as\ndeclare RPL$I integer=1;\ndeclare RPL$K type of column RPL$LOG." +
         keyColumn + ";\nbegin\nwhile(RPL$I<=" + std::to_string(kLookupKeys) + ")do begin\nRPL$K=" + pick +
         ";\nif(RPL$K is not null)then for " + RowColumns(legacy) +
         " where l.login= : RPL$LOGIN and l.table_name= : RPL$TABLE and l." + (ref ? "ref_value" : "pk1_value") +
         "= : RPL$K and l.code+0<= : RPL$LAST and (l.code+0< : RPL$WF or l.code+0> : RPL$WL or l.priority is "
         "distinct from : RPL$P)" +
         kUnrefused + LegacyFilter(legacy) + " into " + into + " do suspend;\nRPL$I=RPL$I+1;\nend\nend";
}

void TNvLog::BuildLogSQL() {
  if (!LocalLogQuery || !RemoteLogQuery) return;
  const std::string text = ScanText(false);
  LocalLogQuery->Close();
  LocalLogQuery->SetSQL(text);
  RemoteLogQuery->Close();
  RemoteLogQuery->SetSQL(LocalLogQuery->GetSQL());
}

// ---- loading ----

void TNvLog::LoadLog() {
  if (!LocalLogQuery || !RemoteLogQuery || !LocalKeyQuery || !RemoteKeyQuery || !LocalRefQuery || !RemoteRefQuery ||
      !LocalInfoQuery || !RemoteInfoQuery)
    throw EReplError("Cannot load the log before its queries exist!");
  ClearWindow();
  base_ = 0;
  pending_rows_ = 0;
  passes_done_ = true;
  BeginRefusals();
  bool ranked = false, unranked = false;
  int32_t first = 0;
  for (int side : {0, 1}) {
    sides_[side] = TLogSide{};
    sides_[side].local = side == 1;
    ReadStats(side);
    pending_rows_ += sides_[side].rows;
    unranked = unranked || sides_[side].unranked > 0;
    if (sides_[side].ranked) first = ranked ? std::min(first, sides_[side].first) : sides_[side].first;
    ranked = ranked || sides_[side].ranked;
  }
  unranked_pass_ = unranked;
  pass_priority_ = first;
  pass_side_ = 0;
  from_ = kFirstCode;
  passes_done_ = !ranked && !unranked;
  std::vector<TChunk> chunks;
  if (ScanWindow(chunks)) LoadWindow(chunks);
  Lines->First();
}

// ---- windows ----
//
// For each pass (rows without a priority, then each priority in ascending
// order; in each the remote side, then the local one) the log reads a side's
// rows of that priority in CODE order, WindowRows at a time. For the keys of
// those rows it then reads, on both sides, every other row of the run (any
// priority, any CODE up to the highest the run loaded): a key's rows, of
// both sides, are all in the window of its first row, and merge and set apart
// conflicts exactly as a whole load does. Rows a window read are not read
// again: the pass goes on after the window's last CODE, and rows of its keys
// that another pass or a later window meets are passed over by their CODE
// (`seen`) until their deletion is made. Within a window the lines are in
// order of priority, remote before local, each in the order of its first
// row.

TNvDBParams* TNvLog::SideParams(int side) { return side == 1 ? Replicator->LocalDB() : Replicator->RemoteDB(); }

// The local database logs for the remote user, and its lines are those of
// the local user; the other way round on the remote side.
std::string TNvLog::SideLogin(int side) {
  return side == 1 ? Replicator->GetRemoteUser()->Name : Replicator->GetLocalUser()->Name;
}

std::string TNvLog::SideOrigin(int side) {
  return side == 1 ? Replicator->GetLocalUser()->Name : Replicator->GetRemoteUser()->Name;
}

TNvQuery* TNvLog::SideQuery(TNvQuery* local, TNvQuery* remote, int side) { return side == 1 ? local : remote; }

// Each side's database and transaction are replaced when other code destroys
// them: the queries run on the current ones.
void TNvLog::BindSide(TNvQuery* query, int side) {
  TNvDBParams* params = SideParams(side);
  query->Close();
  if (query->Database() != params->Database) query->SetDatabase(params->Database);
  if (query->Transaction() != params->Transaction) query->SetTransaction(params->Transaction);
}

void TNvLog::ReadRows(TNvQuery* query, std::vector<TLogRow>& rows) {
  ReadRows(query, rows, std::numeric_limits<size_t>::max());
}

void TNvLog::ReadRows(TNvQuery* query, std::vector<TLogRow>& rows, size_t limit) {
  const int columns = std::min(query->GetFieldCount(), static_cast<int>(rcCount));
  const Variant blank{std::string()};
  size_t read = 0;
  while (query->GetActive() && !query->GetEof() && read++ < limit) {
    rows.emplace_back();
    TLogRow& row = rows.back();
    for (int c = 0; c < columns; ++c) row.values[c] = query->GetFieldByIndex(c)->GetValue();
    // A row with a reference value stands for the rows of that value,
    // whatever their keys; one without stands for its key alone.
    if (BlankForDatabase(row.values[rcRefValue])) {
      row.values[rcRefValue] = blank;
    } else {
      row.values[rcPk1Value] = blank;
      row.values[rcPk2Value] = blank;
      row.values[rcPk3Value] = blank;
    }
    query->Next();
  }
  query->Close();
}

void TNvLog::ReadStats(int side) {
  TNvQuery* q = SideQuery(LocalInfoQuery, RemoteInfoQuery, side);
  BindSide(q, side);
  const std::string text =
      std::string("select count(*), count(l.priority), min(l.priority), max(l.code) from RPL$log l where l.login = "
                  ":login") +
      kUnrefused;
  if (q->GetSQL() != text) {
    q->SetSQL(text);
    q->FreeMacros();
  }
  q->GetParam("login")->SetAsString(SideLogin(side));
  q->Exec();
  TLogSide& s = sides_[side];
  if (q->GetActive() && !q->GetEof()) {
    s.rows = q->GetFieldByIndex(0)->GetValue().AsInt64();
    s.unranked = s.rows - q->GetFieldByIndex(1)->GetValue().AsInt64();
    s.ranked = !q->GetFieldByIndex(2)->GetIsNull();
    if (s.ranked) s.first = q->GetFieldByIndex(2)->GetAsInteger();
    s.last = q->GetFieldByIndex(3)->GetIsNull() ? kFirstCode : q->GetFieldByIndex(3)->GetAsInteger();
  }
  q->Close();
}

void TNvLog::NextPass() {
  from_ = kFirstCode;
  if (pass_side_ == 0) {
    pass_side_ = 1;
    return;
  }
  pass_side_ = 0;
  if (unranked_pass_) {
    unranked_pass_ = false;
    bool any = false;
    for (const TLogSide& s : sides_)
      if (s.ranked) {
        pass_priority_ = any ? std::min(pass_priority_, s.first) : s.first;
        any = true;
      }
    passes_done_ = !any;
    return;
  }
  // The lowest priority above this one, on either side.
  bool any = false;
  int32_t next = 0;
  for (int side : {0, 1}) {
    if (!sides_[side].ranked) continue;
    TNvQuery* q = SideQuery(LocalInfoQuery, RemoteInfoQuery, side);
    BindSide(q, side);
    const std::string text =
        std::string("select min(l.priority) from RPL$log l where l.login = :login and l.priority > :priority and "
                    "l.code <= :last_code") +
        kUnrefused;
    if (q->GetSQL() != text) {
      q->SetSQL(text);
      q->FreeMacros();
    }
    q->GetParam("login")->SetAsString(SideLogin(side));
    q->GetParam("priority")->SetAsInteger(pass_priority_);
    q->GetParam("last_code")->SetAsInteger(sides_[side].last);
    q->Exec();
    if (q->GetActive() && !q->GetEof() && !q->GetFieldByIndex(0)->GetIsNull()) {
      const int32_t p = q->GetFieldByIndex(0)->GetAsInteger();
      next = any ? std::min(next, p) : p;
      any = true;
    }
    q->Close();
  }
  passes_done_ = !any;
  pass_priority_ = next;
}

bool TNvLog::ScanWindow(std::vector<TChunk>& chunks) {
  chunks.clear();
  const size_t window = static_cast<size_t>(std::max(1, WindowRows));
  size_t taken = 0;
  while (!passes_done_ && taken < window) {
    const int side = pass_side_;
    TLogSide& s = sides_[side];
    const bool holds = unranked_pass_ ? s.unranked > 0 : s.ranked;
    if (!holds || from_ > static_cast<int64_t>(s.last)) {
      NextPass();
      continue;
    }
    TNvQuery* q = SideQuery(LocalLogQuery, RemoteLogQuery, side);
    BindSide(q, side);
    const std::string text = ScanText(unranked_pass_);
    if (q->GetSQL() != text) {
      q->SetSQL(text);
      q->FreeMacros();
    }
    q->GetParam("login")->SetAsString(SideLogin(side));
    if (!unranked_pass_) q->GetParam("priority")->SetAsInteger(pass_priority_);
    q->GetParam("first_code")->SetAsInteger(static_cast<int32_t>(from_));
    q->GetParam("last_code")->SetAsInteger(s.last);
    q->Exec();
    const size_t wanted = window - taken;
    std::vector<TLogRow> read;
    ReadRows(q, read, wanted);
    if (read.empty()) {
      NextPass();
      continue;
    }
    TChunk chunk;
    chunk.side = side;
    chunk.unranked = unranked_pass_;
    chunk.priority = pass_priority_;
    for (auto& row : read)
      if (!s.seen.count(row.values[rcCode].AsInteger())) chunk.rows.push_back(std::move(row));
    // Fewer than asked for: the pass has no more.
    if (read.size() < wanted) NextPass();
    else from_ = static_cast<int64_t>(read.back().values[rcCode].AsInteger()) + 1;
    taken += chunk.rows.size();
    s.read += static_cast<int64_t>(chunk.rows.size());
    if (!chunk.rows.empty()) chunks.push_back(std::move(chunk));
  }
  return !chunks.empty();
}

void TNvLog::LookUpKeys(int side, const std::vector<const TLogRow*>& window, const TChunk* own,
                        std::vector<TLogRow>& found) {
  // Rows of the side's one chunk are left out by its CODE range and priority;
  // with none (or several) every row of the keys is read, and those the
  // window holds are passed over by their CODE.
  int32_t first = kLastCode, last = kFirstCode;
  if (own)
    for (const auto& row : own->rows) {
      first = std::min(first, row.values[rcCode].AsInteger());
      last = std::max(last, row.values[rcCode].AsInteger());
    }
  // By table: the first key values of key rows, the reference values of
  // reference rows, and whether key rows without a first key value are there.
  std::map<std::string, std::vector<std::string>> keys, refs;
  std::set<std::string> blankKeys;
  std::unordered_set<std::string, KeyHash> asked;
  for (const TLogRow* r : window) {
    const TLogRow& row = *r;
    if (!row.Text(rcProcedure).empty()) continue;
    const std::string table = row.Text(rcTableName);
    const bool ref = !row.Text(rcRefValue).empty();
    const std::string value = row.Text(ref ? rcRefValue : rcPk1Value);
    if (!ref && value.empty()) {
      blankKeys.insert(table);
      continue;
    }
    if (!asked.insert(table + kSep + (ref ? 'R' : 'K') + kSep + value).second) continue;
    (ref ? refs : keys)[table].push_back(value);
  }
  auto bindCommon = [&](TNvQuery* q, const std::string& table) {
    q->GetParam("login")->SetAsString(SideLogin(side));
    q->GetParam("table_name")->SetAsString(table);
    q->GetParam("last_code")->SetAsInteger(sides_[side].last);
    q->GetParam("window_first")->SetAsInteger(first);
    q->GetParam("window_last")->SetAsInteger(last);
    if (own && !own->unranked) q->GetParam("priority")->SetAsInteger(own->priority);
    else q->GetParam("priority")->SetValue(Variant::Null());
  };
  for (int kind = 0; kind < 2; ++kind) {
    TNvQuery* q = kind == 0 ? SideQuery(LocalKeyQuery, RemoteKeyQuery, side)
                            : SideQuery(LocalRefQuery, RemoteRefQuery, side);
    for (const auto& [table, values] : kind == 0 ? keys : refs) {
      for (size_t at = 0; at < values.size(); at += kLookupKeys) {
        BindSide(q, side);
        const std::string text = LookupText(kind == 1);
        if (q->GetSQL() != text) {
          q->SetSQL(text);
          q->FreeMacros();
        }
        bindCommon(q, table);
        for (int i = 0; i < kLookupKeys; ++i) {
          const size_t v = at + static_cast<size_t>(i);
          TNVField* p = q->GetParam("k" + std::to_string(i + 1));
          if (v < values.size()) p->SetAsString(values[v]);
          else p->SetValue(Variant::Null());
        }
        q->Exec();
        ReadRows(q, found);
      }
    }
  }
  for (const auto& table : blankKeys) {
    TNvQuery* q = SideQuery(LocalInfoQuery, RemoteInfoQuery, side);
    BindSide(q, side);
    const bool legacy = Replicator->GetLegacyRplTables();
    const std::string text =
        RowColumns(legacy) +
        " where l.login = :login and l.table_name = :table_name and (l.pk1_value is null or l.pk1_value = '') and "
        "(l.ref_value is null or l.ref_value = '') and l.code + 0 <= :last_code and (l.code + 0 < :window_first or "
        "l.code + 0 > :window_last or l.priority is distinct from :priority)" +
        kUnrefused + LegacyFilter(legacy);
    if (q->GetSQL() != text) {
      q->SetSQL(text);
      q->FreeMacros();
    }
    bindCommon(q, table);
    q->Exec();
    ReadRows(q, found);
  }
}

void TNvLog::ClearWindow() {
  Lines->Close();
  Lines->Open();
  merge_index_.clear();
  conflict_index_.clear();
  provisional_index_.clear();
  single_index_.clear();
  settled_.clear();
  first_code_.clear();
  more_codes_.clear();
  last_line_ = -1;
  last_codes_.clear();
  checks_.clear();
  side_of_line_.clear();
  refusal_reasons_.clear();
}

void TNvLog::LoadWindow(std::vector<TChunk>& chunks) {
  ClearWindow();
  // The keys of the window, and every row of the run that belongs to them.
  std::unordered_set<std::string, KeyHash> keys;
  std::vector<const TLogRow*> all;
  std::vector<TLogRow> bySide[2];
  int chunksOf[2] = {0, 0};
  const TChunk* only[2] = {nullptr, nullptr};
  for (const TChunk& chunk : chunks) {
    ++chunksOf[chunk.side];
    only[chunk.side] = &chunk;
    for (const auto& row : chunk.rows) {
      // Only admitted rows have their keys looked up: nothing of an
      // unchecked row is bound into a statement.
      const TRowCheck& check = CheckRow(row, chunk.side);
      if (!check.Admitted() || !row.values[rcProcedure].IsNull()) continue;
      all.push_back(&row);
      keys.insert(check.key);
    }
  }
  std::vector<TLogRow> found[2];
  std::unordered_set<int32_t> taken[2];
  for (const TChunk& chunk : chunks)
    for (const auto& row : chunk.rows) taken[chunk.side].insert(row.values[rcCode].AsInteger());
  for (int s : {0, 1}) {
    // A side whose every row of the run the windows have read holds no other
    // row of these keys.
    if (keys.empty() || sides_[s].read >= sides_[s].rows) continue;
    LookUpKeys(s, all, chunksOf[s] == 1 ? only[s] : nullptr, found[s]);
  }
  for (const TChunk& chunk : chunks)
    for (const auto& row : chunk.rows) bySide[chunk.side].push_back(row);
  for (int s : {0, 1})
    for (auto& row : found[s]) {
      const int32_t code = row.values[rcCode].AsInteger();
      if (sides_[s].seen.count(code) || taken[s].count(code)) continue;
      // The same row however it is spelled: its comparison key.
      const TRowCheck& check = CheckRow(row, s);
      if (!check.Admitted() || !row.values[rcProcedure].IsNull() || !keys.count(check.key)) continue;
      taken[s].insert(code);
      ++sides_[s].read;
      bySide[s].push_back(std::move(row));
    }
  chunks.clear();
  // As a whole load: the local rows, then the remote ones, each in the order
  // they were logged.
  for (int s : {1, 0}) {
    auto& list = bySide[s];
    std::stable_sort(list.begin(), list.end(), [](const TLogRow& a, const TLogRow& b) {
      return a.values[rcCode].AsInteger() < b.values[rcCode].AsInteger();
    });
    loading_side_ = s;
    for (const auto& row : list) {
      sides_[s].seen.insert(row.values[rcCode].AsInteger());
      LoadRow(row, SideOrigin(s));
    }
    loading_side_ = -1;
  }
  MarkRefused();
  ++window_;
  merge_index_.clear();
  conflict_index_.clear();
  provisional_index_.clear();
  single_index_.clear();
  settled_.clear();
  Lines->SortOnFields("PRIORITY;KEY_ORDER;LOCAL", true, false);
  Lines->First();
}

bool TNvLog::NextWindow() {
  std::vector<TChunk> chunks;
  if (!ScanWindow(chunks)) return false;
  if (OnLineRetiring)
    for (Lines->First(); !Lines->Eof(); Lines->Next()) OnLineRetiring(Replicator);
  base_ += Lines->RecordCount();
  LoadWindow(chunks);
  return true;
}

std::string TNvLog::RowRefusal(const TLogRow& row, std::string& reason) {
  const bool legacy = Replicator->GetLegacyRplTables();
  for (int l = 0; l < lcCount; ++l) {
    const ColumnDef& c = kColumns[l];
    if (c.type != ftString || kRowOf[l] < 0 || (IsLegacyColumn(l) && !legacy)) continue;
    const std::string text = row.Text(kRowOf[l]);
    // What the engine gives never exceeds these; a row that does is refused,
    // alone, its value printed whole in its message (the reason, by which the
    // refusals of a run are summed, holds no value).
    if (text.find('\0') != std::string::npos) {
      reason = std::string("its ") + c.name + " holds a NUL byte";
      return std::string("its ") + c.name + " " + Escaped(text) + " holds a NUL byte";
    }
    if (static_cast<int>(text.size()) > StorageSize(c)) {
      reason = std::string("its ") + c.name + " is longer than the " + std::to_string(c.size) +
               " characters the log holds";
      return std::string("its ") + c.name + " " + Escaped(text) + " is longer than the " + std::to_string(c.size) +
             " characters the log holds";
    }
  }
  return std::string();
}

int TNvLog::CurrentLineId() {
  TField* id = Column(lcLineId);
  return id->IsNull() ? -1 : id->AsInteger();
}

void TNvLog::AddCode(int line, int32_t code) {
  if (line < 0 || static_cast<size_t>(line) >= first_code_.size()) return;
  more_codes_[line].push_back(code);
}

void TNvLog::AppendLine(const TLogRow& row, const std::string& origin, const std::string& refusal,
                        const std::string& reason) {
  Lines->Append();
  FillLine(row, origin);
  Column(lcLineId)->SetAsInteger(static_cast<int32_t>(first_code_.size()));
  Column(lcKeyOrder)->SetAsInteger(1);
  first_code_.push_back(row.values[rcCode].AsInteger());
  side_of_line_.push_back(loading_side_ < 0 ? origin == Replicator->GetLocalUser()->Name : loading_side_ == 1);
  refusal_reasons_.push_back(reason.empty() ? refusal : reason);
  if (!refusal.empty()) {
    // A refused line is never acted on, nor taken for a conflict.
    Column(lcRefusal)->SetAsString(RefusalMessage(row.Text(rcTableName), !row.values[rcProcedure].IsNull(), refusal));
    Column(lcState)->SetAsInteger(lsRefused);
  }
  Lines->Post();
}

// The current line, being edited, takes the row as its own.
void TNvLog::FillLine(const TLogRow& row, const std::string& origin) {
  const bool legacy = Replicator->GetLegacyRplTables();
  for (int c = 0; c < lcCount; ++c) {
    if (kRowOf[c] < 0 || (IsLegacyColumn(c) && !legacy)) continue;
    // A refused row keeps what fits: it is never acted on nor deleted.
    Column(c)->SetValue(row.values[kRowOf[c]]);
  }
  Column(lcOrigine)->SetAsString(origin);
  Column(lcLocal)->SetAsInteger(origin == Replicator->GetLocalUser()->Name ? 1 : 0);
  Column(lcState)->SetAsInteger(MarkedInConflict(row) ? lsConflict : lsNone);
  CopyLoadedValues();
}

// The values replication may rewrite, as loaded.
void TNvLog::CopyLoadedValues() {
  for (int i = 0; i < 3; ++i) {
    Column(lcOldPk1Value + i)->SetValue(Column(lcPk1Value + i)->Value());
    Column(lcOldGen1Value + i)->SetValue(Column(lcGen1Value + i)->Value());
  }
  Column(lcOldRefValue)->SetValue(Column(lcRefValue)->Value());
}

// A line without a reference column or key column names no row: it is never
// taken for a conflict, whose marks would then cover the whole table.
bool TNvLog::HasKey(const TLogRow& row) {
  return !Blank(row.Text(rcRefField)) || !Blank(row.Text(rcPk1Name)) || !Blank(row.Text(rcPk2Name)) ||
         !Blank(row.Text(rcPk3Name));
}

void TNvLog::MergeLine(const TLogRow& row) {
  const bool legacy = Replicator->GetLegacyRplTables();
  Lines->Edit();
  for (int c = 0; c < lcCount; ++c) {
    if (kRowOf[c] < 0 || (IsLegacyColumn(c) && !legacy)) continue;
    const Variant& source = row.values[kRowOf[c]];
    if (!Trim(source.AsString()).empty()) Column(c)->SetValue(source);
  }
  // A row marked in conflict marks the line, whichever of its rows the load
  // meets first.
  Column(lcState)->SetAsInteger(MarkedInConflict(row) ? lsConflict : lsNone);
  CopyLoadedValues();
  Lines->Post();
}

std::string TNvLog::RowIdentity(const TLogRow& row, bool namesOnly) {
  std::string out;
  if (namesOnly) {
    for (int col : kNameColumns) (out += kSep) += row.Text(col);
  } else {
    for (int col : kIdentityColumns) (out += kSep) += row.Text(col);
  }
  return out;
}

void TNvLog::LoadRow(const TLogRow& row, const std::string& origin) {
  const std::string& localName = Replicator->GetLocalUser()->Name;
  const std::string other = origin == localName ? Replicator->GetRemoteUser()->Name : localName;
  const int side = loading_side_ >= 0 ? loading_side_ : (origin == localName ? 1 : 0);
  // Nothing of a row is used before it is checked: a row the checks refuse
  // is a line of its own, never merged with a genuine one, taken for a
  // conflict, read or written; the same refused row read twice, alike in
  // every column, is one line. A logged call is a line of its own too (see
  // LoadCall).
  const TRowCheck& check = CheckRow(row, side);
  if (check.Admitted() && !row.values[rcProcedure].IsNull()) {
    LoadCall(row, origin);
    return;
  }
  if (!check.Admitted()) {
    std::string whole = origin;
    for (int c = 0; c < rcCount; ++c) {
      if (c == rcCode) continue;
      whole += kSep;
      if (row.values[c].IsNull()) whole += '\x02';
      else (whole += '\x03') += row.Text(c);
    }
    auto same = single_index_.find(whole);
    if (same != single_index_.end()) {
      AddCode(same->second, row.values[rcCode].AsInteger());
      return;
    }
    AppendLine(row, origin, check.refusal, check.reason);
    single_index_.emplace(std::move(whole), CurrentLineId());
    return;
  }
  // The same row, however it is spelled, has one comparison key: the table
  // and the reference or key values as the engine compares them. Rows of one
  // side are merged only when they agree on their names and expressions,
  // and a row of the other side is the same row only when it names the same
  // columns.
  const std::string key = check.key;
  const std::string identity = RowIdentity(row, false);
  const std::string names = RowIdentity(row, true);
  const std::string mergeKey = key + kSep + origin + identity;
  // A row keyed provisionally (logged with its key expressions) is another
  // row than the other side's row of the same key value: it never meets it
  // as a conflict.
  bool provisional = false;
  if (Blank(row.Text(rcRefField)))
    for (int c : {rcPk1Gen, rcPk2Gen, rcPk3Gen, rcGen1Value, rcGen2Value, rcGen3Value})
      provisional = provisional || !Blank(row.Text(c));
  int mergeInto = -1, conflictWith = -1;
  auto m = merge_index_.find(mergeKey);
  if (m != merge_index_.end()) {
    mergeInto = m->second;
  } else if (other != origin && !provisional) {
    auto c = conflict_index_.find(key + kSep + other + names);
    if (c != conflict_index_.end()) conflictWith = c->second;
  }
  if (mergeInto >= 0) {
    // The same row logged more than once on this side.
    Lines->SetRecNo(mergeInto + 1);
    if (GetReplState() == lsNone) MergeLine(row);
    AddCode(CurrentLineId(), row.values[rcCode].AsInteger());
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
          FillLine(row, origin);
          Lines->Post();
          const int line = CurrentLineId();
          if (line >= 0) {
            first_code_[static_cast<size_t>(line)] = row.values[rcCode].AsInteger();
            more_codes_.erase(line);
            side_of_line_[static_cast<size_t>(line)] = side == 1;
          }
          merge_index_.emplace(mergeKey, conflictWith);
        }
      }
    }
  } else {
    AppendLine(row, origin, std::string());
    const int pos = Lines->RecNo() - 1;
    merge_index_.emplace(mergeKey, pos);
    if (provisional) {
      provisional_index_.emplace(key + kSep + origin + names, pos);
      if (conflict_index_.count(key + kSep + other + names)) PutFirst(pos);
    } else if (HasKey(row)) {
      conflict_index_.emplace(key + kSep + origin + names, pos);
      if (auto p = provisional_index_.find(key + kSep + other + names); p != provisional_index_.end())
        PutFirst(p->second);
    }
  }
}

// ---- the admission of rows ----

namespace {

// Codes per statement that marks log rows by code.
constexpr size_t kCodeSlots = 16;

std::string CodeList(const char* prefix, size_t slots) {
  std::string out;
  for (size_t i = 1; i <= slots; ++i) out += (i > 1 ? ", :" : ":") + std::string(prefix) + std::to_string(i);
  return out;
}

// A short text that changes with `text` (FNV-1a, 64 bits, in hexadecimal).
std::string Hash(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// A loaded row as the admission reads it.
TNvLogRow AdmissionRow(const Variant* values) {
  auto value = [&](int column) {
    TNvLogValue v;
    v.null = values[column].IsNull();
    if (!v.null) v.text = values[column].AsString();
    return v;
  };
  TNvLogRow r;
  r.table = value(rcTableName);
  r.refField = value(rcRefField);
  r.refValue = value(rcRefValue);
  r.statement = value(rcProcedure);
  r.priority = value(rcPriority);
  const int names[] = {rcPk1Name, rcPk2Name, rcPk3Name}, keys[] = {rcPk1Value, rcPk2Value, rcPk3Value},
            gens[] = {rcPk1Gen, rcPk2Gen, rcPk3Gen}, genNames[] = {rcGen1Name, rcGen2Name, rcGen3Name},
            genValues[] = {rcGen1Value, rcGen2Value, rcGen3Value};
  for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
    r.pkName[n] = value(names[n]);
    r.pkValue[n] = value(keys[n]);
    r.pkGen[n] = value(gens[n]);
    r.genName[n] = value(genNames[n]);
    r.genValue[n] = value(genValues[n]);
  }
  return r;
}

}  // namespace

void TNvLog::RunOnSide(int side, const std::string& sql, const std::function<void(TNvQuery*)>& bind) {
  TNvDBParams* params = SideParams(side);
  RefusedQuery->Close();
  if (RefusedQuery->Database() != params->Database) RefusedQuery->SetDatabase(params->Database);
  if (RefusedQuery->Transaction() != params->Transaction) RefusedQuery->SetTransaction(params->Transaction);
  if (RefusedQuery->GetSQL() != sql) {
    RefusedQuery->SetSQL(sql);
    RefusedQuery->FreeMacros();
  }
  RefusedQuery->GetParam("login")->SetAsString(SideLogin(side));
  if (bind) bind(RefusedQuery);
  RefusedQuery->Exec();
}

// At the start of a load: the catalogues read anew, and the rows refused
// by earlier runs counted, or read again when the catalogues changed since
// (or when asked to): what decided their refusal may have.
void TNvLog::BeginRefusals() {
  if (!RefusedQuery) throw EReplError("Cannot load the log before its queries exist!");
  refusals_.clear();
  calls_.clear();
  window_ = 0;
  TNvLineAdmission& admission = Replicator->Admission();
  admission.Reset(Replicator->LocalDB()->CharSet, Replicator->RemoteDB()->CharSet);
  catalogue_ = Hash(admission.Fingerprint());
  const bool release = catalogue_ != Replicator->RefusedCatalogue || Replicator->RecheckRefused;
  for (int side : {1, 0}) {
    RunOnSide(side, "select table_name, count(*) as N from RPL$log where login = :login and conflict = 'R' group by 1",
              nullptr);
    std::vector<TNvRefusal> earlier;
    for (; RefusedQuery->GetActive() && !RefusedQuery->GetEof(); RefusedQuery->Next()) {
      TNvRefusal r;
      r.Local = side == 1;
      r.Table = RefusedQuery->GetField("TABLE_NAME")->GetAsString();
      r.Rows = RefusedQuery->GetField("N")->GetAsInteger();
      r.Earlier = true;
      earlier.push_back(std::move(r));
    }
    RefusedQuery->Close();
    if (earlier.empty()) continue;
    if (release) {
      RunOnSide(side, "update RPL$log set conflict = 'N' where login = :login and conflict = 'R'", nullptr);
      RefusedQuery->Close();
    } else {
      refusals_.insert(refusals_.end(), earlier.begin(), earlier.end());
    }
  }
}

const TNvLog::TRowCheck& TNvLog::CheckRow(const TLogRow& row, int side) {
  const int64_t id = (static_cast<int64_t>(side) << 32) | static_cast<uint32_t>(row.values[rcCode].AsInteger());
  auto it = checks_.find(id);
  if (it != checks_.end()) return it->second;
  TRowCheck check;
  check.refusal = RowRefusal(row, check.reason);
  if (check.refusal.empty()) {
    const TNvAdmission a = Replicator->Admission().Admit(AdmissionRow(row.values), side == 1);
    check.refusal = a.refusal;
    check.key = a.key;
  }
  return checks_.emplace(id, std::move(check)).first->second;
}

void TNvLog::RefuseLine(const std::string& refusal) {
  refusal_reasons_[static_cast<size_t>(CurrentLineId())] = refusal;
  const std::string table = Line().table;
  Lines->Edit();
  Column(lcRefusal)->SetAsString(RefusalMessage(table, true, refusal));
  Column(lcState)->SetAsInteger(lsRefused);
  Lines->Post();
}

// A logged call: one line per call number of a procedure on one side. The
// rows of one call (the same number and statement) in one window are one
// line; two statements under one number are not both a wrapper's, and
// neither is replayed (the first one only when both are in one window).
void TNvLog::LoadCall(const TLogRow& row, const std::string& origin) {
  const std::string key = origin + kSep + row.Text(rcTableName) + kSep + row.Text(rcPk1Value);
  static const std::string twice = "its call number is logged for another statement as well";
  auto it = calls_.find(key);
  if (it == calls_.end() ||
      (!it->second.twice && it->second.window != window_ && it->second.statement == row.Text(rcProcedure))) {
    AppendLine(row, origin, std::string());
    calls_[key] = TCall{window_, CurrentLineId(), row.Text(rcProcedure), false};
    return;
  }
  TCall& call = it->second;
  if (!call.twice && call.statement == row.Text(rcProcedure)) {
    AddCode(call.line, row.values[rcCode].AsInteger());
    return;
  }
  if (!call.twice && call.window == window_) {
    // The line of the first statement (lines are not sorted yet: its place
    // is its LINE_ID), refused after the fact.
    Lines->SetRecNo(call.line + 1);
    RefuseLine(twice);
  }
  call.twice = true;
  AppendLine(row, origin, twice);
}

void TNvLog::MarkRefused() {
  std::vector<int32_t> codes[2];
  std::map<std::tuple<bool, std::string, std::string>, size_t> groups;
  for (Lines->First(); !Lines->Eof(); Lines->Next()) {
    if (GetReplState() != lsRefused) continue;
    const size_t id = static_cast<size_t>(CurrentLineId());
    const bool local = side_of_line_[id];
    const std::vector<int32_t> lineCodes = LineCodes();
    codes[local ? 1 : 0].insert(codes[local ? 1 : 0].end(), lineCodes.begin(), lineCodes.end());
    const TNvLogLine& line = Line();
    auto key = std::make_tuple(local, line.table, refusal_reasons_[id]);
    auto g = groups.find(key);
    if (g == groups.end()) {
      // The same table and reason in an earlier window of the run.
      size_t at = 0;
      for (; at < refusals_.size(); ++at) {
        const TNvRefusal& r = refusals_[at];
        if (!r.Earlier && r.Local == local && r.Table == line.table && r.Reason == refusal_reasons_[id]) break;
      }
      if (at == refusals_.size()) {
        TNvRefusal r;
        r.Local = local;
        r.Table = line.table;
        r.Procedure = !Column(lcProcedure)->IsNull();
        r.Reason = refusal_reasons_[id];
        refusals_.push_back(std::move(r));
      }
      g = groups.emplace(key, at).first;
    }
    ++refusals_[g->second].Lines;
    refusals_[g->second].Rows += static_cast<int>(lineCodes.size());
  }
  const std::string sql = "update RPL$log set conflict = 'R' where login = :login and code in (" +
                          CodeList("c", kCodeSlots) + ")";
  for (int side : {1, 0}) {
    const std::vector<int32_t>& all = codes[side];
    for (size_t at = 0; at < all.size(); at += kCodeSlots) {
      RunOnSide(side, sql, [&](TNvQuery* q) {
        for (size_t i = 0; i < kCodeSlots; ++i) {
          TNVField* p = q->GetParam("c" + std::to_string(i + 1));
          if (at + i < all.size()) p->SetAsInteger(all[at + i]);
          else p->SetValue(Variant::Null());
        }
      });
      RefusedQuery->Close();
    }
  }
}

void TNvLog::PutFirst(int pos) {
  const int current = Lines->RecNo();
  Lines->SetRecNo(pos + 1);
  Lines->Edit();
  Column(lcKeyOrder)->SetAsInteger(0);
  Lines->Post();
  Lines->SetRecNo(current);
}

// ---- line state and deletion ----

void TNvLog::UpdateState(TNvLogState state) {
  if (!Replicator) throw EReplError("Cannot update state until a replicator is assigned!");
  const bool read = LineRead();
  Lines->Edit();
  Column(lcState)->SetAsInteger(state);
  Lines->Post();
  if (!read) return;
  line_.state = state;
  LineKept();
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
  RecordLineRows();
}

void TNvLog::LineFailed(const Exception&) {
  // A log whose lines were destroyed during the line has none to mark.
  if (Lines->RecordCount() == 0 || Lines->Eof()) return;
  UpdateState(lsError);
}

void TNvLog::LineUndone() {
  // Undone after its rows were recorded (a handler, a stop): they stay. A
  // line that failed without its work being undone (its savepoint could not
  // be released) keeps them recorded, with its changes.
  if (Lines->RecordCount() == 0 || Lines->Eof()) return;
  if (last_line_ >= 0 && CurrentLineId() == last_line_) {
    auto p = pending_.find(last_side_);
    if (p != pending_.end()) ForgetPending(p->second, last_codes_);
    last_line_ = -1;
    last_codes_.clear();
  }
}

int64_t TNvLog::GetPendingRows() {
  if (passes_done_) return 0;
  int64_t unread = 0;
  for (const TLogSide& s : sides_) unread += std::max<int64_t>(0, s.rows - s.read);
  return unread;
}

std::vector<int32_t> TNvLog::LineCodes() {
  std::vector<int32_t> codes;
  const int line = CurrentLineId();
  if (line < 0 || static_cast<size_t>(line) >= first_code_.size()) return codes;
  codes.push_back(first_code_[static_cast<size_t>(line)]);
  auto more = more_codes_.find(line);
  if (more != more_codes_.end()) codes.insert(codes.end(), more->second.begin(), more->second.end());
  return codes;
}

void TNvLog::RecordLineRows() {
  last_line_ = -1;
  last_codes_.clear();
  // A reference line carried under a rewritten reference value leaves its
  // loaded rows for the next run and deletes those of the new value.
  const TNvLogLine& line = Line();
  const bool refRewritten = !line.refField.empty() && line.refValue != line.oldRefValue;
  std::vector<int32_t> codes = LineCodes();
  if (codes.empty() || refRewritten) {
    // Its statement may meet rows of lines recorded before it: those go first.
    DeleteReplicatedRows();
    DeleteLogLine();
    return;
  }
  TNvDBParams* origin = line.local ? Replicator->LocalDB() : Replicator->RemoteDB();
  TPendingRows& pending = pending_[origin];
  if (pending.transaction != origin->Transaction ||
      (origin->Transaction && pending.generation != origin->Transaction->Generation())) {
    // Recorded in a transaction that has ended: that work is gone or kept
    // without them, and they stay for the next run.
    pending = TPendingRows{};
    pending.transaction = origin->Transaction;
    pending.generation = origin->Transaction ? origin->Transaction->Generation() : 0;
  }
  for (int32_t code : codes) AddToRanges(pending.ranges, code);
  pending.rows += codes.size();
  last_line_ = CurrentLineId();
  last_side_ = origin;
  last_codes_ = std::move(codes);
}

void TNvLog::ForgetPending(TPendingRows& pending, const std::vector<int32_t>& codes) {
  for (int32_t code : codes)
    if (RemoveFromRanges(pending.ranges, code) && pending.rows > 0) --pending.rows;
}

bool TNvLog::DeletionsWaiting() {
  size_t ranges = 0;
  for (const auto& [side, pending] : pending_) ranges += pending.ranges.size();
  return ranges >= kRangesWaiting;
}

void TNvLog::DeleteReplicatedRows() {
  last_line_ = -1;
  last_codes_.clear();
  std::map<TNvDBParams*, TPendingRows> due;
  due.swap(pending_);
  if (!RangeDeleteQuery) MakeDeleteQuery();
  for (auto& [side, pending] : due) {
    if (pending.ranges.empty()) continue;
    TNVTransaction* transaction = side->Transaction;
    if (!transaction || transaction != pending.transaction || transaction->Generation() != pending.generation ||
        !side->Database || !side->Database->GetConnected() || !transaction->GetActive())
      continue;
    if (!RangeDeleteQuery) throw EReplError("Cannot delete the replicated lines' log rows without a query!");
    RangeDeleteQuery->Close();
    if (RangeDeleteQuery->Database() != side->Database) RangeDeleteQuery->SetDatabase(side->Database);
    if (RangeDeleteQuery->Transaction() != transaction) RangeDeleteQuery->SetTransaction(transaction);
    const std::string text = RangeDeleteText(kRangesPerDelete);
    if (RangeDeleteQuery->GetSQL() != text) {
      RangeDeleteQuery->SetSQL(text);
      RangeDeleteQuery->FreeMacros();
    }
    size_t deleted = 0;
    auto range = pending.ranges.begin();
    while (range != pending.ranges.end()) {
      // Naming a parameter prepares the statement and lists its parameters,
      // for each statement of the side: a closed one is prepared anew when it
      // runs, with parameters of its own.
      RangeDeleteQuery->GetParam("RPL$A1");
      for (int i = 0; i < kRangesPerDelete; ++i) {
        const bool has = range != pending.ranges.end();
        RangeDeleteQuery->GetParamByIndex(2 * i)->SetValue(has ? Variant(range->first) : Variant::Null());
        RangeDeleteQuery->GetParamByIndex(2 * i + 1)->SetValue(has ? Variant(range->second) : Variant::Null());
        if (has) ++range;
      }
      try {
        RangeDeleteQuery->Exec();
      } catch (const EAbort&) {
        throw;
      } catch (const Exception& e) {
        RangeDeleteQuery->Close();
        throw EReplError(std::string("The replicated lines' rows of RPL$LOG in the ") +
                         (side == Replicator->LocalDB() ? "local" : "remote") +
                         " database could not be deleted: " + e.Message());
      }
      if (RangeDeleteQuery->GetActive() && !RangeDeleteQuery->GetEof())
        deleted += static_cast<size_t>(std::max(0, RangeDeleteQuery->GetField("RPL$DELETED")->GetAsInteger()));
      RangeDeleteQuery->Close();
    }
    // Rows deleted are met by no later window.
    std::unordered_set<int32_t>& seen = sides_[side == Replicator->LocalDB() ? 1 : 0].seen;
    for (auto code = seen.begin(); code != seen.end();) {
      auto range = pending.ranges.upper_bound(*code);
      if (range != pending.ranges.begin() && std::prev(range)->second >= *code) code = seen.erase(code);
      else ++code;
    }
    // Each loaded row is deleted once: fewer means rows changed since the
    // load, and the lines' changes must not be kept without them.
    if (deleted != pending.rows)
      throw EReplError("The replicated lines deleted " + std::to_string(deleted) + " of their " +
                       std::to_string(pending.rows) + " rows of RPL$LOG in the " +
                       (side == Replicator->LocalDB() ? "local" : "remote") +
                       " database: rows changed since they were loaded!");
  }
}

// The line's kind: "R" reference, "P" procedure call, else "K" and which key
// positions are in use.
std::string TNvLog::LineKind() {
  const TNvLogLine& line = Line();
  if (!line.refField.empty()) return "R";
  if (line.Procedure()) return IsBlankText(line.oldPkValue[0]) ? "P0" : "P1";
  std::string kind = "K";
  for (const auto& name : line.pkName) kind += IsBlankText(name) ? '0' : '1';
  return kind;
}

void TNvLog::SetDeleteMacros(const std::string& kind) {
  DeleteLogQuery->GetMacro("table_name")->SetValue(ReplaceString(Line().table, "'", "''"));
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
  const TNvLogLine& line = Line();
  // The generated values as loaded: key synchronisation rewrites them.
  const std::string* texts[] = {&line.pkName[0],     &line.pkName[1],  &line.pkName[2],      &line.refField,
                                &line.genName[0],    &line.genName[1], &line.genName[2],     &line.pkGen[0],
                                &line.pkGen[1],      &line.pkGen[2],   &line.oldGenValue[0], &line.oldGenValue[1],
                                &line.oldGenValue[2]};
  static_assert(std::size(texts) == std::size(kIdentity));
  for (size_t i = 0; i < std::size(kIdentity); ++i) out.emplace_back(LowerCase(kIdentity[i]), *texts[i]);
  return out;
}

void TNvLog::DeleteLogLine() {
  const TNvLogLine& line = Line();
  TNvDBParams* origin = GetdpOrigine();
  DeleteLogQuery->Close();
  DeleteLogQuery->SetDatabase(origin->Database);
  DeleteLogQuery->SetTransaction(origin->Transaction);
  // The conditions depend on the table and on the kind of line: rebuilt when
  // either changes.
  const std::string kind = LineKind();
  const std::string current = UpperCase(Trim(DeleteLogQuery->GetMacro("table_name")->GetValue()));
  if (current != UpperCase(Trim(line.table)) || kind != delete_pk_kinds_) {
    SetDeleteMacros(kind);
    delete_pk_kinds_ = kind;
  }
  if (kind == "R") {
    // The current value: rows logged under a reference value that was
    // rewritten during the run stay for the next run, which finds their
    // source rows if they did not follow the new key.
    DeleteLogQuery->GetParam("ref_value")->SetAsString(line.refValue);
  } else if (kind[0] == 'P') {
    if (kind == "P1") DeleteLogQuery->GetParam("pk1_value")->SetAsString(line.oldPkValue[0]);
    DeleteLogQuery->GetParam("procedure_statement")->SetAsString(line.statement);
  } else {
    if (kind[1] == '1') DeleteLogQuery->GetParam("pk1_value")->SetAsString(line.oldPkValue[0]);
    if (kind[2] == '1') DeleteLogQuery->GetParam("pk2_value")->SetAsString(line.oldPkValue[1]);
    if (kind[3] == '1') DeleteLogQuery->GetParam("pk3_value")->SetAsString(line.oldPkValue[2]);
  }
  for (const auto& [column, text] : DeleteIdentity()) DeleteLogQuery->GetParam(column)->SetAsString(text);
  DeleteLogQuery->GetParam("login")->SetAsString(origin->UserName);
  DeleteLogQuery->Exec();
  // A line stands for at least one row; deleting none means its rows are no
  // longer what was loaded, and the line's changes must not be kept without
  // them. A reference line carried under a rewritten reference value leaves
  // its rows for the next run on purpose.
  const bool refRewritten = kind == "R" && line.refValue != line.oldRefValue;
  if (DeleteLogQuery->GetRowsAffected() < 1 && !refRewritten)
    throw EReplError("The log line of table " + Trim(line.table) + " deleted no row of RPL$LOG in the " +
                     (line.local ? "local" : "remote") + " database: its rows changed since they were loaded!");
}

}  // namespace replidex
