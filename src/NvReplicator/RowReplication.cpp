// Replication of one log line: reading the changed rows on the origin,
// deleting, updating and inserting on the destination, replaying procedure
// calls, and the synchronisation of locally made keys.
#include <cctype>
#include <cmath>
#include <cstdio>

#include <replidex/NvReplicator/NvReplicator.h>

#include "NvReplicator/ErrorKinds.h"

namespace replidex {

namespace {

bool Blank(const std::string& s) { return Trim(s).empty(); }

// The macro that carries a key column's literal: the column's own name, or,
// when the name holds a character a macro name cannot ('$'), a name made from
// the key's position, so that the reference is still found in the text.
std::string KeyMacro(const std::string& name, int position) {
  for (char c : name)
    if (!sqllex::IsMacroNameChar(c)) return "Nv_pk" + std::to_string(position) + "_macro";
  return name;
}

// The position (1 to 3) of a column among the line's key names, 0 if none.
int KeyPosition(const std::string& name, const std::string& k1, const std::string& k2, const std::string& k3) {
  if (name == k1) return 1;
  if (name == k2) return 2;
  if (name == k3) return 3;
  return 0;
}

// The parameter value of a key whose value is given as an SQL literal: the
// literal's text, which the database converts to the column's type as it
// would the literal itself.
Variant LiteralParam(const std::string& literal) {
  if (literal == "null") return Variant::Null();
  if (literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'')
    return Variant(ReplaceString(literal.substr(1, literal.size() - 2), "''", "'"));
  return Variant(literal);
}

std::string Signature(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out += '\x01';
  }
  return out;
}

// A date-time literal down to the engine's tenth of a millisecond, so that
// a key written back matches the stored one exactly.
std::string DateTimeLiteral(double value, bool date, bool time) {
  constexpr long long kSecondsPerDay = 86400;
  constexpr long long kUnitsPerSecond = 10000;  // the engine's tenths of a millisecond
  constexpr long long kUnitsPerDay = kSecondsPerDay * kUnitsPerSecond;
  const double days = std::floor(value);
  long long units = std::llround((value - days) * double{kSecondsPerDay} * double{kUnitsPerSecond});
  double day = days;
  if (units >= kUnitsPerDay) {
    units -= kUnitsPerDay;
    day += 1;
  }
  int y, mo, d, h, mi, se, ms;
  DecodeDateTime(day, y, mo, d, h, mi, se, ms);
  char buf[64];
  std::string out;
  if (date) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
    out += buf;
  }
  if (time) {
    const long long secs = units / kUnitsPerSecond, frac = units % kUnitsPerSecond;
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%04lld", date ? " " : "", secs / 3600, secs / 60 % 60,
                  secs % 60, frac);
    out += buf;
  }
  return "'" + out + "'";
}

}  // namespace

std::string KeyLiteral(const Variant& value, TFieldType type) {
  if (!value.IsNull() && value.Type() == VarType::DateTime) {
    if (type == ftDate) return DateTimeLiteral(value.AsDateTime(), true, false);
    if (type == ftTime) return DateTimeLiteral(value.AsDateTime(), false, true);
    if (type == ftDateTime) return DateTimeLiteral(value.AsDateTime(), true, true);
  }
  const bool text = value.Type() == VarType::String || type == ftString || type == ftFixedChar ||
                    type == ftWideString || type == ftMemo || type == ftGuid;
  if (text) {
    if (value.IsNull()) return "null";
    return "'" + ReplaceString(value.AsString(), "'", "''") + "'";
  }
  return SQLFormatValue(value, type);
}

// ---- statement texts ----

bool TNvReplicator::NeedsText(TNvQuery* query, const std::string& signature) {
  if (!query->FindMacro("Nv_table_name_macro")) return true;
  auto it = statement_texts_.find(query);
  return it == statement_texts_.end() || it->second != signature;
}

void TNvReplicator::SetStatementText(TNvQuery* query, const std::string& text, const std::string& table) {
  query->SetSQL(text);
  query->GetMacro("Nv_table_name_macro")->SetValue(table);
}

// Binding a query again unprepares it; a query that stays on the same side
// keeps its statement from line to line.
void TNvReplicator::ExecOn(TNvQuery* query, TNvDBParams* side) {
  CheckLineParts();
  query->Close();
  if (query->Database() != side->Database) query->SetDatabase(side->Database);
  if (query->Transaction() != side->Transaction) query->SetTransaction(side->Transaction);
}

// ---- names read from the log ----

void TNvReplicator::CheckLineNames() {
  const std::string table = Trim(log_->Line().table);
  auto fail = [&](const std::string& what) {
    throw EReplError("The log line of table " + table + " was refused: " + what + "!");
  };
  if (!IsPlainIdentifier(table)) fail("the table name is not a plain identifier");
  const TNvLogLine& line = log_->Line();
  const std::pair<const char*, const std::string*> names[] = {
      {"PK1_NAME", &line.pkName[0]},  {"PK2_NAME", &line.pkName[1]},   {"PK3_NAME", &line.pkName[2]},
      {"REF_FIELD", &line.refField},  {"GEN1_NAME", &line.genName[0]}, {"GEN2_NAME", &line.genName[1]},
      {"GEN3_NAME", &line.genName[2]}};
  for (const auto& [col, text] : names) {
    const std::string name = Trim(*text);
    if (!name.empty() && !IsPlainIdentifier(name)) fail(std::string(col) + " is not a plain identifier");
  }
  const bool refLine = !Blank(log_->Line().refField);
  if (!refLine && Blank(log_->Line().pkName[0]) && Blank(log_->Line().pkName[1]) && Blank(log_->Line().pkName[2]))
    fail("it names no key column");
  const std::pair<const char*, const std::string*> expressions[] = {
      {"PK1_GEN", &line.pkGen[0]},       {"PK2_GEN", &line.pkGen[1]},       {"PK3_GEN", &line.pkGen[2]},
      {"GEN1_VALUE", &line.genValue[0]}, {"GEN2_VALUE", &line.genValue[1]}, {"GEN3_VALUE", &line.genValue[2]}};
  for (const auto& [col, text] : expressions) {
    const std::string expr = Trim(*text);
    if (!expr.empty() && !IsSingleExpression(expr)) fail(std::string(col) + " is not a single expression");
  }
  CheckKeysFound();
}

bool TNvReplicator::ChangedOnDestinationSinceLoad() {
  TNvDBParams* dest = log_->GetdpDest();
  const bool refLine = !Blank(log_->Line().refField);
  std::string text = "select count(*) as PENDING from RPL$log where login = :login and table_name = :table_name";
  if (refLine) {
    text += " and ref_value = :ref_value";
  } else {
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      if (!Blank(log_->Line().pkName[i - 1])) text += " and pk" + n + "_value = :pk" + n + "_value";
    }
  }
  ExecOn(PendingQuery, dest);
  PendingQuery->SetSQL(text);
  PendingQuery->GetParam("login")->SetAsString(dest->UserName);
  PendingQuery->GetParam("table_name")->SetAsString(log_->Line().table);
  if (refLine) {
    PendingQuery->GetParam("ref_value")->SetAsString(log_->Line().refValue);
  } else {
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      if (!Blank(log_->Line().pkName[i - 1]))
        PendingQuery->GetParam("pk" + n + "_value")->SetAsString(log_->Line().oldPkValue[i - 1]);
    }
  }
  PendingQuery->Exec();
  const bool pending = PendingQuery->GetActive() && !PendingQuery->GetEof() &&
                       PendingQuery->GetField("PENDING")->GetAsInteger() > 0;
  PendingQuery->Close();
  return pending;
}

void TNvReplicator::CheckProcedureStatement(const std::string& statement, const std::string& table) {
  if (!IsWrapperStatement(statement))
    throw EReplError("The log line of procedure " + Trim(table) +
                     " was refused: its statement is not a call of a procedure with literal arguments!");
}

// ---- column lists ----

void TNvReplicator::GetFields(bool Harmonize, const std::string& Table, TStringList& Fields) {
  Fields.Clear();
  DoGetFields(LocalDB(), Table, Fields);
  if (Harmonize) {
    TStringList remote;
    DoGetFields(RemoteDB(), Table, remote);
    for (int i = Fields.Count() - 1; i >= 0; --i)
      if (remote.IndexOf(Fields[i]) < 0) Fields.Delete(i);
  }
  if (OnGetFields) OnGetFields(this, Table, Fields);
}

void TNvReplicator::DoGetFields(TNvDBParams* Side, const std::string& Table, TStringList& List) {
  ExecOn(FieldsQuery, Side);
  FieldsQuery->GetParam("Nv_table_name")->SetAsString(Table);
  FieldsQuery->Exec();
  while (FieldsQuery->GetActive() && !FieldsQuery->GetEof()) {
    List.Add(Trim(FieldsQuery->GetField("RDB$FIELD_NAME")->GetAsString()));
    FieldsQuery->Next();
  }
  FieldsQuery->Close();
}

void TNvReplicator::HarmonizeFieldList(TStringList& Fields, TNvMemoryData* DataSet) {
  std::vector<std::string> missing;
  for (const auto& name : Fields)
    if (!DataSet->FindField(name)) missing.push_back(name);
  for (const auto& name : missing) {
    const int i = Fields.IndexOf(name);
    if (i >= 0) Fields.Delete(i);
  }
}

std::string TNvReplicator::BuildWhere(const std::string& K1, const std::string& K2, const std::string& K3) {
  std::string c[3];
  const std::string* k[3] = {&K1, &K2, &K3};
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    if (Blank(*k[i])) {
      c[i] = "0=0";
    } else {
      c[i] = *k[i] + " = :W" + *k[i];
      any = true;
    }
  }
  if (!any) return std::string();
  return " where " + c[0] + " and " + c[1] + " and " + c[2];
}

void TNvReplicator::GetWhereValues(TNvQuery* Query) {
  const std::string ref = log_->Line().refField;
  if (!Blank(ref)) {
    Query->GetParam("W" + ref)->SetAsString(log_->Line().refValue);
    return;
  }
  for (int i = 1; i <= 3; ++i) {
    const std::string name = log_->Line().pkName[i - 1];
    if (!Blank(name)) Query->GetParam("W" + name)->SetAsString(log_->Line().pkValue[i - 1]);
  }
}

// Whether the key of a position goes into the text through its macro: only
// for a reference line whose key has an expression, which the destination
// may have to evaluate (the text is then the same for every line of the
// table). Every other value, keys included, is a parameter.
bool TNvReplicator::KeyInText(int position) {
  if (position < 1 || Blank(log_->Line().refField)) return false;
  return !Blank(log_->Line().pkGen[position - 1]);
}

std::string TNvReplicator::GetFieldsSQL(const TStringList& Fields, const std::string& Mode) {
  const std::string k1 = log_->Line().pkName[0], k2 = log_->Line().pkName[1], k3 = log_->Line().pkName[2];
  std::string columns, values;
  for (const auto& name : Fields) {
    if (!Blank(columns)) columns += ", ";
    if (!Blank(values)) values += ", ";
    columns += name;
    const int position = KeyPosition(name, k1, k2, k3);
    if (KeyInText(position)) values += "%" + KeyMacro(name, position);
    else values += ":" + name;
    if (Mode == "U") {
      columns += " = " + values;
      values.clear();
    }
  }
  if (Mode == "U") return columns;
  return "(" + columns + ")\r\nvalues\r\n(" + values + ")";
}

Variant TNvReplicator::GetFieldValue(bool LocalRow, const std::string& Field) {
  return FieldValueFrom(source_rows_, LocalRow, Field);
}

Variant TNvReplicator::FieldValueFrom(TNvMemoryData* rows, bool LocalRow, const std::string& Field) {
  if (Field == "RPL$LOCAL") return Variant("N");
  const TNvLogLine& line = log_->Line();
  const bool refLine = !Blank(line.refField);
  for (size_t i = 0; i < 3; ++i)
    if (Field == line.pkName[i] && !Blank(line.pkGen[i]) && !LocalRow && refLine) return Variant(line.pkGen[i]);
  TField* field = rows->FieldByName(Field);
  // The replicator's own copies know each column's type; another dataset's
  // fields carry it.
  auto* exact = dynamic_cast<TNvSourceRows*>(rows);
  const TFieldType type = exact ? exact->ColumnType(field) : field->DataType();
  for (size_t i = 0; i < 3; ++i) {
    if (Field != line.pkName[i]) continue;
    // A key line's key is the value that found the source row, as the
    // database wrote it into the log: the exact text, whatever precision the
    // in-memory copy keeps of the column's type.
    const std::string& logged = line.pkValue[i];
    if (!refLine && !logged.empty()) return Variant("'" + ReplaceString(logged, "'", "''") + "'");
    return Variant(KeyLiteral(field->Value(), type));
  }
  // Blobs and arrays travel as text; a null one stays null rather than
  // becoming empty.
  if (type == ftBlob || type == ftMemo || type == ftGraphic || type == ftArray) {
    if (field->IsNull()) return Variant::Null();
    Variant text(field->AsString());
    if (type == ftMemo) CheckReadExactly(Field, text);
    return text;
  }
  Variant value = field->Value();
  CheckReadExactly(Field, value);
  return value;
}

// A key line with one source row whose key columns are all in the list can
// be written with one statement; other lines update, then insert.
bool TNvReplicator::CanUpdateOrInsert(const TStringList& Fields) {
  if (source_rows_->RecordCount() != 1) return false;
  for (const std::string& key : log_->Line().pkName)
    if (!Blank(key) && Fields.IndexOf(key) < 0) return false;
  return true;
}

// "update or insert" on the line's key columns; it returns 1 when a row was
// there (and updated), 0 when the row was inserted.
std::string TNvReplicator::UpdateOrInsertText(const TStringList& Fields) {
  std::string keys;
  for (const std::string& key : log_->Line().pkName) {
    if (Blank(key)) continue;
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  return "update or insert into %Nv_table_name_macro \r\n " + GetFieldsSQL(Fields, "I") + "\r\n matching (" + keys +
         ")\r\n returning iif(old.rdb$db_key is null, 0, 1) as RPL$UPDATED";
}

void TNvReplicator::LoadSelect() { source_rows_->LoadRows(SelectQuery); }

void TNvReplicator::ReplicateProcedure(TNvDBParams* Dest) {
  if (OnReplicateProc) OnReplicateProc(this, log_->Line().table);
  ExecOn(ProcQuery, Dest);
  ProcQuery->SetSQL(log_->Line().statement);
  // Run exactly as logged: a percent sign in a literal is not a macro.
  ProcQuery->FreeMacros();
  ProcQuery->Exec();
  ProcQuery->Close();
}

// Key macros first (setting a parameter prepares the statement), then the
// other columns' parameters.
void TNvReplicator::SetKeyMacrosAndParams(TNvQuery* query, const TStringList& Fields, bool localRow) {
  const std::string k1 = log_->Line().pkName[0], k2 = log_->Line().pkName[1], k3 = log_->Line().pkName[2];
  bool inText[4] = {false, KeyInText(1), KeyInText(2), KeyInText(3)};
  for (const auto& name : Fields) {
    const int position = KeyPosition(name, k1, k2, k3);
    if (inText[position]) query->GetMacro(KeyMacro(name, position))->SetValue(GetFieldValue(localRow, name).AsString());
  }
  for (const auto& name : Fields) {
    const int position = KeyPosition(name, k1, k2, k3);
    if (inText[position]) continue;
    const Variant value = GetFieldValue(localRow, name);
    query->GetParam(name)->SetValue(position ? LiteralParam(value.AsString()) : value);
  }
}

void TNvReplicator::ReplicateRecord(TStringList& Fields) {
  line_deleted_ = false;
  if (OnRowReplicating) OnRowReplicating(this);
  CheckLineParts();
  const std::string table = log_->Line().table;

  CheckAdmitted();
  const std::string statement = log_->Line().statement;
  if (!Blank(statement)) {
    CheckProcedureStatement(statement, table);
    ReplicateProcedure(log_->GetdpDest());
    RefreshDisplay();
    return;
  }

  CheckLineNames();
  // After a periodic commit the rows are read in a newer view than the log
  // was loaded in: a change the destination made since would be overwritten
  // without being seen as a conflict. The line waits for the next run,
  // whose load sets the conflict apart.
  if (view_renewed_ && ChangedOnDestinationSinceLoad())
    throw EReplError("The log line of table " + Trim(table) +
                     " was left for the next run: its row was changed in the destination database after the log "
                     "was loaded!");
  const bool refLine = !Blank(log_->Line().refField);
  const std::string k1 = log_->Line().pkName[0], k2 = log_->Line().pkName[1], k3 = log_->Line().pkName[2];
  const std::string where = refLine ? BuildWhere(log_->Line().refField, "", "") : BuildWhere(k1, k2, k3);

  // A detail line follows the keys its master received earlier in the run.
  // Without a reference table (always so outside legacy mode) no record can
  // match, and the list is not walked for every line.
  const std::string refTable = refLine ? log_->Line().refTable : std::string();
  if (!refTable.empty()) {
    const std::string refKey = log_->Line().refTableKey;
    std::string refValue = log_->Line().refValue;
    for (const auto& g : generator_list_) {
      if (g->TableName == refTable && g->KeyName == refKey && g->OldValue == refValue) {
        TNvLogLine line = log_->Line();
        line.refValue = g->NewValue;
        log_->UpdateLine(line);
        refValue = log_->Line().refValue;
      }
    }
  }

  TNvDBParams* origin = log_->GetdpOrigine();
  TNvDBParams* dest = log_->GetdpDest();

  // Read the source rows, with those of the next lines of the table when
  // they can be.
  if (!ReadSourceAhead(origin)) {
    ExecOn(SelectQuery, origin);
    const std::string selectSig = Signature({table, where});
    if (NeedsText(SelectQuery, selectSig)) {
      SetStatementText(SelectQuery, "select * from %Nv_table_name_macro " + where, table);
      statement_texts_[SelectQuery] = selectSig;
    }
    GetWhereValues(SelectQuery);
    SelectQuery->Exec();
    LoadSelect();
    SelectQuery->Close();
  }
  if (OnQueryDone) OnQueryDone(this, qtSelect, source_rows_->RecordCount());
  RefreshDisplay();
  HarmonizeFieldList(Fields, source_rows_);

  const bool hasRows = source_rows_->RecordCount() > 0;
  bool localRow = false;
  if (hasRows) {
    source_rows_->First();
    localRow = source_rows_->FieldByName("RPL$LOCAL")->AsString() == "Y";
  }
  if (localRow && !refLine) {
    CheckNewKey(origin, dest, where);
    ReplicateGenerators(where);
    RefreshDisplay();
  }

  // A row keyed provisionally and deleted before it was carried never
  // reached the destination, whose row of that key value is another one.
  if (!hasRows && !refLine && LoggedProvisionally()) {
    ReportDeleted(0);
    return;
  }

  if (!localRow && WriteFromBlock(dest, Fields, where)) return;

  if (!hasRows || refLine) {
    int rows = -1;
    bool done = false;
    line_deleted_ = !refLine;
    if (!refLine) {
      // A key line deletes the one row of its key: the statement says
      // whether it found it, without a separate request for the count. When
      // the key finds several rows it fails, having deleted nothing, and the
      // plain delete below runs.
      ExecOn(DeleteQuery, dest);
      const std::string sig = Signature({table, where, "returning"});
      if (NeedsText(DeleteQuery, sig)) {
        SetStatementText(DeleteQuery,
                         "delete from %Nv_table_name_macro \r\n " + where + "\r\n returning 1 as RPL$DELETED", table);
        statement_texts_[DeleteQuery] = sig;
      }
      GetWhereValues(DeleteQuery);
      try {
        DeleteQuery->Exec();
        if (DeleteQuery->GetActive())
          rows = !DeleteQuery->GetEof() && !DeleteQuery->GetField("RPL$DELETED")->GetIsNull() ? 1 : 0;
        done = true;
      } catch (const Exception& e) {
        // Only a refused statement (several rows of the key) is done again
        // plainly; a lock or a lost connection would meet the plain delete too.
        if (!RefusedAsWritten(e)) {
          DeleteQuery->Close();
          throw;
        }
      }
      DeleteQuery->Close();
    }
    if (!done) {
      ExecOn(DeleteQuery, dest);
      const std::string sig = Signature({table, where});
      if (NeedsText(DeleteQuery, sig)) {
        SetStatementText(DeleteQuery, "delete from %Nv_table_name_macro \r\n " + where, table);
        statement_texts_[DeleteQuery] = sig;
      }
      GetWhereValues(DeleteQuery);
      DeleteQuery->Exec();
      rows = DeleteQuery->GetRowsAffected();
      DeleteQuery->Close();
    }
    ReportDeleted(rows);
    if (!refLine) return;
  }

  const std::string listSig = Signature({table, where, k1, k2, k3, Fields.DelimitedText(',')});
  if (!refLine && CanUpdateOrInsert(Fields)) {
    // One statement for "update, else insert": it reports which it did, so
    // the line raises the events of the update and of the insert as before.
    ExecOn(UpdateQuery, dest);
    if (NeedsText(UpdateQuery, listSig + "UI")) {
      SetStatementText(UpdateQuery, UpdateOrInsertText(Fields), table);
      statement_texts_[UpdateQuery] = listSig + "UI";
    }
    source_rows_->First();
    SetKeyMacrosAndParams(UpdateQuery, Fields, localRow);
    bool done = false, updated = false;
    try {
      UpdateQuery->Exec();
      updated = UpdateQuery->GetActive() && !UpdateQuery->GetEof() &&
                UpdateQuery->GetField("RPL$UPDATED")->GetAsInteger() == 1;
      done = true;
    } catch (const Exception& e) {
      // Refused, nothing was written: the update and the insert run one by
      // one, so that the line fails (or not) as they make it, with their
      // events. A lock or a lost connection fails the line as it is.
      if (!RefusedAsWritten(e)) {
        UpdateQuery->Close();
        throw;
      }
    }
    UpdateQuery->Close();
    if (done) {
      ReportUpdatedOrInserted(updated);
      return;
    }
  }
  if (!refLine) {
    ExecOn(UpdateQuery, dest);
    if (NeedsText(UpdateQuery, listSig)) {
      SetStatementText(UpdateQuery,
                       "update %Nv_table_name_macro set \r\n" + GetFieldsSQL(Fields, "U") + "\r\n " + where, table);
      statement_texts_[UpdateQuery] = listSig;
    }
    source_rows_->First();
    SetKeyMacrosAndParams(UpdateQuery, Fields, localRow);
    GetWhereValues(UpdateQuery);
    UpdateQuery->Exec();
    const int rows = UpdateQuery->GetRowsAffected();
    // An update that found no row changed nothing (and fired no trigger):
    // the batch's journal need not run it again, nor undo the batch for it.
    if (rows == 0) ForgetLastJournalEntry(UpdateQuery);
    UpdateQuery->Close();
    ReportUpdated(rows);
    if (rows >= 1) return;
  }

  int inserted = 0;
  source_rows_->First();
  while (!source_rows_->Eof()) {
    ExecOn(InsertQuery, dest);
    if (NeedsText(InsertQuery, listSig)) {
      SetStatementText(InsertQuery, "insert into %Nv_table_name_macro \r\n " + GetFieldsSQL(Fields, "I"), table);
      statement_texts_[InsertQuery] = listSig;
    }
    SetKeyMacrosAndParams(InsertQuery, Fields, localRow);
    InsertQuery->Exec();
    InsertQuery->Close();
    ++inserted;
    source_rows_->Next();
    RefreshDisplay();
  }
  ReportInserted(inserted);
}

// ---- the events of a line's writes ----
//
// Raised here alone, in this order, whether the line's own statements made
// the writes or a block of several lines made them for it.

void TNvReplicator::ReportDeleted(int rows) {
  if (OnQueryDone) OnQueryDone(this, qtDelete, rows);
  RefreshDisplay();
}

void TNvReplicator::ReportUpdated(int rows) {
  if (OnQueryDone) OnQueryDone(this, qtUpdate, rows);
  RefreshDisplay();
}

// One statement that updated the row, or found none and inserted it: the
// events of the update, then those of the insert.
void TNvReplicator::ReportUpdatedOrInserted(bool updated) {
  ReportUpdated(updated ? 1 : 0);
  if (updated) return;
  RefreshDisplay();
  ReportInserted(1);
}

void TNvReplicator::ReportInserted(int rows) {
  if (OnQueryDone) OnQueryDone(this, qtInsert, rows);
}

// ---- key synchronisation ----

bool TNvReplicator::LoggedProvisionally() {
  const TNvLogLine& line = log_->Line();
  for (size_t i = 0; i < 3; ++i)
    if (!Blank(line.pkGen[i]) || !Blank(line.genValue[i])) return true;
  return false;
}

// A row is given a new key only where provisional keys are made, in the
// local database, and only while the remote database does not hold it: the
// re-key of a row both hold (an application that set RPL$LOCAL on a row
// carried before) would leave its old row on the other side. A remote row of
// that key value for which the remote database logged lines of its own in
// this load (the log put the provisional line first for them) is another
// row, which the local database cannot hold yet: it stays, and arrives after
// this one has its new key.
void TNvReplicator::CheckNewKey(TNvDBParams* origin, TNvDBParams* dest, const std::string& where) {
  const TNvLogLine line = log_->Line();
  bool rekeyed = false;
  for (const std::string& gen : line.pkGen)
    if (!Blank(gen)) rekeyed = true;
  if (!rekeyed) return;
  const std::string table = Trim(line.table);
  std::string key;
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = Trim(line.pkName[i]);
    if (!name.empty()) key += (key.empty() ? "" : ", ") + name + "=" + line.pkValue[i];
  }
  if (origin != LocalDB())
    throw EReplError("The log line of table " + table + " was not carried: its row " + key +
                     " is marked RPL$LOCAL = 'Y' in the remote database, where no row is given a new key!");
  if (line.keyFirst) return;
  ExecOn(PendingQuery, dest);
  PendingQuery->SetSQL("select count(*) as N from " + table + " " + where);
  PendingQuery->FreeMacros();
  GetWhereValues(PendingQuery);
  PendingQuery->Exec();
  const bool held = PendingQuery->GetActive() && !PendingQuery->GetEof() &&
                    PendingQuery->GetField("N")->GetAsInteger() > 0;
  PendingQuery->Close();
  if (held)
    throw EReplError("The log line of table " + table + " was not carried: its row " + key +
                     " is in the remote database already, and a row both databases hold is never given a new key "
                     "(set its RPL$LOCAL back to 'N' to carry its change)!");
}

std::string TNvReplicator::BuildGenUpdateFields() {
  std::string out = "RPL$LOCAL = :RPL$LOCAL";
  const TNvLogLine& line = log_->Line();
  for (const auto* names : {&line.pkName, &line.genName})
    for (const std::string& name : *names)
      if (!Blank(name)) out += ", " + name + " = :" + name;
  return out;
}

void TNvReplicator::GetGenUpdateParams(TNvQuery* Query) {
  for (int i = 1; i <= 3; ++i) {
    const std::string key = log_->Line().pkName[i - 1];
    if (!Blank(key)) Query->GetParam(key)->SetAsString(log_->Line().pkValue[i - 1]);
  }
  for (int i = 1; i <= 3; ++i) {
    const std::string gen = log_->Line().genName[i - 1];
    if (!Blank(gen)) Query->GetParam(gen)->SetAsString(log_->Line().genValue[i - 1]);
  }
  Query->GetParam("RPL$LOCAL")->SetAsString("N");
}

void TNvReplicator::GetGenUpdateFields() {
  source_rows_->Edit();
  for (int i = 1; i <= 3; ++i) {
    const std::string key = log_->Line().pkName[i - 1];
    if (!Blank(key)) source_rows_->FieldByName(key)->SetAsString(log_->Line().pkValue[i - 1]);
  }
  for (int i = 1; i <= 3; ++i) {
    const std::string gen = log_->Line().genName[i - 1];
    if (!Blank(gen)) source_rows_->FieldByName(gen)->SetAsString(log_->Line().genValue[i - 1]);
  }
  source_rows_->FieldByName("RPL$LOCAL")->SetAsString("N");
  source_rows_->Post();
}

void TNvReplicator::ClearGeneratorList() {
  while (!generator_list_.empty()) generator_list_.pop_back();
}

std::string TNvReplicator::GetGenerator(const std::string& Expr, int Index) {
  if (Expr.empty()) return std::string();
  ExecOn(GenQuery, RemoteDB());
  GenQuery->SetSQL("select " + Expr + " as code_value from rdb$database");
  // The expression is evaluated as logged: no macros, no parameters.
  GenQuery->FreeMacros();
  GenQuery->Exec();
  const std::string result = GenQuery->GetField("CODE_VALUE")->GetAsString();
  GenQuery->Close();
  if (Index >= 1 && Index <= 3) {
    const TNvLogLine& line = log_->Line();
    auto g = std::make_unique<TNvGenerator>();
    g->TableName = line.table;
    g->KeyName = line.pkName[static_cast<size_t>(Index - 1)];
    g->OldValue = line.pkValue[static_cast<size_t>(Index - 1)];
    g->NewValue = result;
    generator_list_.push_back(std::move(g));
  }
  return result;
}

void TNvReplicator::ReplicateGenerators(const std::string& Where) {
  if (OnGenReplicating) OnGenReplicating(this);
  if (!LoggedProvisionally()) return;

  const std::string table = log_->Line().table;
  ExecOn(KeyUpdateQuery, LocalDB());
  const std::string setList = BuildGenUpdateFields();
  const std::string sig = Signature({table, Where, setList});
  if (NeedsText(KeyUpdateQuery, sig)) {
    SetStatementText(KeyUpdateQuery, "update %Nv_table_name_macro set \r\n" + setList + "\r\n " + Where, table);
    statement_texts_[KeyUpdateQuery] = sig;
  }
  GetWhereValues(KeyUpdateQuery);

  {
    TNvLogLine line = log_->Line();
    line.oldPkValue = line.pkValue;
    log_->UpdateLine(line);
  }
  // Each value is stored before OnGenReplicated reports it.
  for (size_t i = 0; i < 3; ++i) {
    const std::string expr = log_->Line().pkGen[i];
    if (Blank(expr)) continue;
    const std::string value = GetGenerator(Trim(expr), static_cast<int>(i) + 1);
    TNvLogLine line = log_->Line();
    line.pkValue[i] = value;
    log_->UpdateLine(line);
    if (OnGenReplicated) OnGenReplicated(this, log_->Line().pkName[i], value);
  }
  for (size_t i = 0; i < 3; ++i) {
    const std::string expr = log_->Line().genValue[i];
    if (Blank(expr)) continue;
    const std::string value = GetGenerator(Trim(expr), static_cast<int>(i) + 4);
    TNvLogLine line = log_->Line();
    line.genValue[i] = value;
    log_->UpdateLine(line);
    if (OnGenReplicated) OnGenReplicated(this, log_->Line().genName[i], value);
  }

  GetGenUpdateParams(KeyUpdateQuery);
  while (true) {
    try {
      KeyUpdateQuery->Exec();
      break;
    } catch (const Exception& e) {
      bool retry = false;
      if (OnGenReplError) OnGenReplError(this, e, retry);
      if (!retry) throw;
    }
  }
  KeyUpdateQuery->Close();
  GetGenUpdateFields();
}

}  // namespace replidex
