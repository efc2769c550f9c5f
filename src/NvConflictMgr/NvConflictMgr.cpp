#include <replidex/NvConflictMgr/NvConflictMgr.h>

#include <algorithm>
#include <vector>

#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

bool Blank(const std::string& s) { return Trim(s).empty(); }

// Makes a SQL string literal by doubling inner quotes: O'NEIL becomes 'O''NEIL'. The table name
// needs this because it enters the statement as macro text, not as a parameter.
std::string Quoted(const std::string& s) { return "'" + ReplaceString(s, "'", "''") + "'"; }

// A key value of the current line. The log's copy of a line reads an empty
// text as null; a key in use holds a text ('' included: a key column is
// never null), so it is bound as the text. A position not in use, the keys
// of a reference line and the table name keep the field's value.
Variant LineKey(TNvCustomLog* log, const std::string& column) {
  const std::string upper = UpperCase(column);
  std::string name;
  const bool reference = !Blank(log->FBN("REF_FIELD"));
  // A reference line is known by its reference value alone.
  if (upper == "REF_VALUE") name = "REF_FIELD";
  else if (!reference && (upper == "PK1_VALUE" || upper == "PK2_VALUE" || upper == "PK3_VALUE"))
    name = upper.substr(0, 3) + "_NAME";
  if (name.empty() || Blank(log->FBN(name))) return log->FieldByName(column)->Value();
  return Variant(log->FBN(upper));
}

// BuildWhereClause's word for a key position a record uses (it takes the
// key names of a line, where a blank one is a position not in use).
std::string InUse(bool used) { return used ? "K" : ""; }

// One query object serves both databases in turn, so it is closed and pointed at the side's
// database and transaction before its macros and parameters are set. The statement then runs
// inside that side's own transaction; nothing in this class commits it.
void Bind(TNvQuery* query, TNvDBParams* side) {
  query->Close();
  query->SetDatabase(side->Database);
  query->SetTransaction(side->Transaction);
}

// One RPL$CONFLICTS record as read from the local database.
struct ConflictRecord {
  Variant code;
  std::string user1, user2, tableName, chosen;
  std::string pk1, pk2, pk3, ref, mark;
  // Which key values the record holds: a null one is a position not in
  // use, while '' (or blanks) is a key like any other.
  bool has1 = false, has2 = false, has3 = false, hasRef = false;
};

}  // namespace

namespace {

// The queries with their texts.
struct ConflictQueryDef {
  // A pointer to the member that holds the query, so that creating, destroying and replacing the
  // queries all walk this one table.
  TNvQuery* TNvConflictMgr::*slot;
  const char* sql;
};
// In the texts, %name is a macro replaced as text and :name is a parameter. The statements with
// the key macros must go through BuildWhereClause before their key parameters are set, because
// those parameters stand only in the macro text.
const ConflictQueryDef kConflictQueries[] = {
    {&TNvConflictMgr::InsertConflictQuery,
     "insert into RPL$conflicts (CODE, USER1, USER2, CONFLICT_DATE, TABLE_NAME, PK1_VALUE, PK2_VALUE, PK3_VALUE, "
     "REF_VALUE) values (:code, :USER1, :USER2, 'now', :TABLE_NAME, :PK1_VALUE, :PK2_VALUE, :PK3_VALUE, :REF_VALUE)"},
    {&TNvConflictMgr::ChosenConflictsQuery, "select * from RPL$conflicts where chosen_user is not null"},
    {&TNvConflictMgr::DeleteConflictQuery, "delete from RPL$conflicts where code = :code"},
    {&TNvConflictMgr::MarkLogQuery,
     "update RPL$log set conflict = :conflict where table_name = %table_name and %pk1_value_macro and "
     "%pk2_value_macro and %pk3_value_macro"},
    {&TNvConflictMgr::DeleteLogRowsQuery,
     "delete from RPL$log where table_name = %table_name and %pk1_value_macro and %pk2_value_macro and "
     "%pk3_value_macro"},
    {&TNvConflictMgr::SettledConflictQuery,
     "insert into RPL$conflicts (CODE, USER1, USER2, CONFLICT_DATE, TABLE_NAME, PK1_VALUE, PK2_VALUE, PK3_VALUE, "
     "REF_VALUE, CHOSEN_USER, RPL$LOCAL) values (:code, :USER1, :USER2, 'now', :TABLE_NAME, :PK1_VALUE, :PK2_VALUE, "
     ":PK3_VALUE, :REF_VALUE, :CHOSEN_USER, :MARK)"},
    {&TNvConflictMgr::LastChangeQuery,
     "select max(operation_date) as LAST_CHANGE, count(operation_date) as DATED, count(*) as LOGGED from RPL$log "
     "where table_name = %table_name and %pk1_value_macro and %pk2_value_macro and %pk3_value_macro"},
    {&TNvConflictMgr::DateTypeQuery,
     "select f.rdb$field_type from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
     "rf.rdb$field_source where rf.rdb$relation_name = 'RPL$LOG' and rf.rdb$field_name = 'OPERATION_DATE'"},
    // Its text is set for each line's table and key.
    {&TNvConflictMgr::RowsQuery, "select 1 from rdb$database"},
    {&TNvConflictMgr::RemoteRecordQuery, "select * from RPL$conflicts where code = :code"},
};

// The mark in RPL$CONFLICTS.RPL$LOCAL of a conflict a policy (or 'E', the
// application's OnResolveConflict) settled; such a
// record stays as the audit trail and is never applied again. A record for a
// person keeps the default 'N'.
char PolicyMark(TNvConflictPolicy policy) {
  // SettleConflict asks for a mark only after one of the three named policies has produced a
  // winner, so the default is not reached from there.
  switch (policy) {
    case cpLocal: return 'L';
    case cpRemote: return 'R';
    case cpNewer: return 'T';
    default: return 'N';
  }
}

// Must know each letter that PolicyMark and SettleConflict can write for a settled conflict. A
// letter missing here would make CheckConflicts treat the audit record as a fresh choice and apply
// it again.
bool IsPolicyMark(const std::string& mark) {
  const std::string m = Trim(mark);
  return m == "L" || m == "R" || m == "T" || m == "E";
}

// The remote database holds the same record (code, logins, table, keys).
bool SameOnRemote(TNvQuery* RemoteRecordQuery, TNvDBParams* remote, const ConflictRecord& c) {
  Bind(RemoteRecordQuery, remote);
  RemoteRecordQuery->GetParam("code")->SetValue(c.code);
  RemoteRecordQuery->Exec();
  bool same = RemoteRecordQuery->GetActive() && !RemoteRecordQuery->GetEof();
  if (same) {
    auto text = [&](const char* col) { return RemoteRecordQuery->GetField(col)->GetAsString(); };
    auto has = [&](const char* col) { return !RemoteRecordQuery->GetField(col)->GetIsNull(); };
    same = text("USER1") == c.user1 && text("USER2") == c.user2 && text("TABLE_NAME") == c.tableName &&
           text("PK1_VALUE") == c.pk1 && text("PK2_VALUE") == c.pk2 && text("PK3_VALUE") == c.pk3 &&
           text("REF_VALUE") == c.ref && has("PK1_VALUE") == c.has1 && has("PK2_VALUE") == c.has2 &&
           has("PK3_VALUE") == c.has3 && has("REF_VALUE") == c.hasRef;
  }
  RemoteRecordQuery->Close();
  return same;
}

}  // namespace

TNvConflictMgr::~TNvConflictMgr() {
  // Set before the queries go, so that a removal notice arriving during destruction does not make
  // replacements for an object that is going away.
  tearing_down_ = true;
  DestroyQueries();
}

void TNvConflictMgr::InitQueries() { MakeQueries(); }

void TNvConflictMgr::MakeQueries() {
  TNvProvider* provider = Replicator ? Replicator->GetDBProvider() : nullptr;
  // Without a replicator or provider the slots stay null, and a later call can still fill them.
  if (!provider) return;
  for (const ConflictQueryDef& q : kConflictQueries) {
    // An existing query is kept, which makes repeated calls harmless and lets Notification use the
    // same method to replace a single one.
    if (this->*q.slot) continue;
    TNvQuery* query = provider->NewQuery(this);
    this->*q.slot = query;
    // Asks for a notice when other code destroys the query; Notification relies on it to clear the
    // slot before the pointer is used again.
    FreeNotification(query);
    query->SetSQL(q.sql);
  }
}

void TNvConflictMgr::DestroyQueries() {
  for (const ConflictQueryDef& q : kConflictQueries) FreeAndNil(this->*q.slot);
}

void TNvConflictMgr::Notification(TComponent* component, TOperation operation) {
  TNvCustomConflictMgr::Notification(component, operation);
  if (operation != TOperation::opRemove || tearing_down_ || IsDestroying() || !component) return;
  for (const ConflictQueryDef& q : kConflictQueries) {
    if (component != this->*q.slot) continue;
    // MakeQueries fills only null slots, so the dead pointer has to be cleared first. The slot
    // also stays null if making the replacement fails.
    this->*q.slot = nullptr;
    // The notice arrives while other code is destroying the query, and an exception must not
    // escape into that.
    try {
      MakeQueries();
    } catch (const std::exception&) {
      // Left missing: the next InitQueries makes it.
    }
    return;
  }
}

// k1 to k3 are only tested for being blank: LogConflict passes key names, CheckConflicts passes
// key values. For table ORDERS with only k1 in use the condition becomes table_name = 'ORDERS' and
// pk1_value = :pk1_value and 0=0 and 0=0. The caller must then set exactly the parameters that
// were put in.
void TNvConflictMgr::BuildWhereClause(TNvQuery* query, const std::string& tableName, bool reference,
                                      const std::string& k1, const std::string& k2, const std::string& k3) {
  // A condition that holds for every row of the table would set apart or
  // delete the whole pending log of it.
  if (!reference && Blank(k1) && Blank(k2) && Blank(k3))
    throw EReplError("A conflict of table " + Trim(tableName) + " without key values is not acted on!");
  query->GetMacro("table_name")->SetValue(Quoted(tableName));
  if (reference) {
    // The statement joins three conditions with "and", so the reference takes the first place and
    // the other two are filled with one that is always true.
    query->GetMacro("pk1_value_macro")->SetValue("ref_value = :ref_value");
    query->GetMacro("pk2_value_macro")->SetValue("0=0");
    query->GetMacro("pk3_value_macro")->SetValue("0=0");
  } else {
    query->GetMacro("pk1_value_macro")->SetValue(Blank(k1) ? "0=0" : "pk1_value = :pk1_value");
    query->GetMacro("pk2_value_macro")->SetValue(Blank(k2) ? "0=0" : "pk2_value = :pk2_value");
    query->GetMacro("pk3_value_macro")->SetValue(Blank(k3) ? "0=0" : "pk3_value = :pk3_value");
  }
}

void TNvConflictMgr::LogConflict() {
  TNvReplicator* r = Replicator;
  TNvCustomLog* log = r->Log();
  const int64_t code = r->RemoteDB()->Database->Gen_Id("gen_RPL$conflicts", 1);

  auto insertOn = [&](TNvDBParams* side) {
    Bind(InsertConflictQuery, side);
    InsertConflictQuery->GetParam("code")->SetValue(Variant(code));
    InsertConflictQuery->GetParam("user1")->SetAsString(r->GetRemoteUser()->Name);
    InsertConflictQuery->GetParam("user2")->SetAsString(r->GetLocalUser()->Name);
    for (const char* col : {"pk3_value", "pk2_value", "pk1_value", "ref_value", "table_name"})
      InsertConflictQuery->GetParam(col)->SetValue(LineKey(log, col));
    InsertConflictQuery->Exec();
  };
  insertOn(r->RemoteDB());
  InsertConflictQuery->Close();
  insertOn(r->LocalDB());

  const bool reference = !Blank(log->Line().refField);
  const std::string n1 = log->Line().pkName[0], n2 = log->Line().pkName[1], n3 = log->Line().pkName[2];
  auto markOn = [&](TNvDBParams* side) {
    Bind(MarkLogQuery, side);
    BuildWhereClause(MarkLogQuery, log->Line().table, reference, n1, n2, n3);
    if (reference) {
      MarkLogQuery->GetParam("ref_value")->SetValue(LineKey(log, "ref_value"));
    } else {
      if (!Blank(n1)) MarkLogQuery->GetParam("pk1_value")->SetValue(LineKey(log, "pk1_value"));
      if (!Blank(n2)) MarkLogQuery->GetParam("pk2_value")->SetValue(LineKey(log, "pk2_value"));
      if (!Blank(n3)) MarkLogQuery->GetParam("pk3_value")->SetValue(LineKey(log, "pk3_value"));
    }
    MarkLogQuery->GetParam("conflict")->SetAsString("Y");
    MarkLogQuery->Exec();
  };
  markOn(r->RemoteDB());
  MarkLogQuery->Close();
  markOn(r->LocalDB());
}

void TNvConflictMgr::BindLineKey(TNvQuery* query, TNvDBParams* side) {
  TNvCustomLog* log = Replicator->Log();
  const bool reference = !Blank(log->Line().refField);
  const std::string n1 = log->Line().pkName[0], n2 = log->Line().pkName[1], n3 = log->Line().pkName[2];
  Bind(query, side);
  BuildWhereClause(query, log->Line().table, reference, n1, n2, n3);
  if (reference) {
    query->GetParam("ref_value")->SetValue(LineKey(log, "ref_value"));
  } else {
    if (!Blank(n1)) query->GetParam("pk1_value")->SetValue(LineKey(log, "pk1_value"));
    if (!Blank(n2)) query->GetParam("pk2_value")->SetValue(LineKey(log, "pk2_value"));
    if (!Blank(n3)) query->GetParam("pk3_value")->SetValue(LineKey(log, "pk3_value"));
  }
}

bool TNvConflictMgr::ReadRows(TNvDBParams* side, std::vector<std::map<std::string, Variant>>& rows) {
  const std::string& table = versions_.Table;
  // Table and column names are pasted into the statement as text, so each must pass as a plain
  // identifier; the values go in as parameters. False means "cannot compare", while a row that
  // does not exist is a success with no rows.
  if (versions_.Key.empty() || !IsPlainIdentifier(table)) return false;
  std::string where;
  // A key of ORDER_ID and LINE_NO gives "ORDER_ID = :k1 and LINE_NO = :k2"; the loop that sets the
  // parameters below counts the same way.
  for (size_t i = 0; i < versions_.Key.size(); ++i) {
    if (!IsPlainIdentifier(versions_.Key[i].first)) return false;
    where += std::string(i ? " and " : "") + versions_.Key[i].first + " = :k" + std::to_string(i + 1);
  }
  Bind(RowsQuery, side);
  RowsQuery->SetSQL("select * from " + table + " where " + where);
  for (size_t i = 0; i < versions_.Key.size(); ++i)
    RowsQuery->GetParam("k" + std::to_string(i + 1))->SetAsString(versions_.Key[i].second);
  // A row that cannot be read (the replication login may not read the
  // table, the table differs) only means the versions cannot be compared:
  // the conflict is handled as one.
  try {
    RowsQuery->Exec();
    while (RowsQuery->GetActive() && !RowsQuery->GetEof()) {
      std::map<std::string, Variant> row;
      for (int i = 0; i < RowsQuery->GetFieldCount(); ++i) {
        TNVField* f = RowsQuery->GetFieldByIndex(i);
        // Upper case lets the columns of both databases meet under one name, and a null is kept as
        // null so that SharedText can tell it from an empty text.
        row[UpperCase(f->FieldName)] = f->GetIsNull() ? Variant::Null() : f->GetValue();
      }
      rows.push_back(std::move(row));
      RowsQuery->Next();
    }
    RowsQuery->Close();
  } catch (const std::exception&) {
    // A failure halfway may have left some rows, and a partial set must not be compared or handed
    // on.
    rows.clear();
    try {
      // Closing after a failed statement may raise as well; the answer is false either way.
      RowsQuery->Close();
    } catch (const std::exception&) {
    }
    return false;
  }
  return true;
}

namespace {

// A row as text over the columns `other` has too, for comparing versions.
std::string SharedText(const std::map<std::string, Variant>& row, const std::map<std::string, Variant>& other) {
  // The map is ordered by name, so both sides list their columns alike. The control characters
  // keep name and value apart: ID 7 becomes ID, \x02, 7, \x03.
  std::string text;
  for (const auto& [name, value] : row) {
    if (!other.count(name)) continue;
    // The leading control character keeps a null distinct from an empty text and from the word
    // "null".
    std::string v = value.IsNull() ? std::string("\x01null") : value.AsString();
    // The replication's own mark: null and 'N' both mean "not locally keyed".
    if (name == "RPL$LOCAL" && v != "Y") v = "N";
    text += name + '\x02' + v + '\x03';
  }
  return text;
}

}  // namespace

bool TNvConflictMgr::DropIdentical() {
  TNvReplicator* r = Replicator;
  TNvCustomLog* log = r->Log();
  versions_ = TNvConflictVersions();
  versions_read_ = false;
  if (!Blank(log->Line().statement)) return false;
  versions_.Table = Trim(log->Line().table);
  const std::string ref = Trim(log->Line().refField);
  versions_.Reference = !ref.empty();
  if (versions_.Reference) {
    versions_.Key.emplace_back(ref, log->Line().refValue);
  } else {
    for (int i = 1; i <= 3; ++i) {
      const std::string n = Trim(log->Line().pkName[static_cast<size_t>(i - 1)]);
      if (!n.empty()) versions_.Key.emplace_back(n, log->Line().pkValue[static_cast<size_t>(i - 1)]);
    }
  }
  if (!ReadRows(r->LocalDB(), versions_.Local) || !ReadRows(r->RemoteDB(), versions_.Remote)) return false;
  versions_read_ = true;
  const auto& local = versions_.Local;
  const auto& remote = versions_.Remote;
  if (local.size() != remote.size()) return false;
  // Rows compare on the columns both tables have; a set compares whatever
  // the order the servers return it in.
  if (!local.empty()) {
    std::vector<std::string> l, rr;
    for (const auto& row : local) l.push_back(SharedText(row, remote.front()));
    for (const auto& row : remote) rr.push_back(SharedText(row, local.front()));
    std::sort(l.begin(), l.end());
    std::sort(rr.begin(), rr.end());
    if (l != rr) return false;
  }
  for (TNvDBParams* side : {r->LocalDB(), r->RemoteDB()}) {
    BindLineKey(DeleteLogRowsQuery, side);
    DeleteLogRowsQuery->Exec();
    DeleteLogRowsQuery->Close();
  }
  versions_read_ = false;
  return true;
}

TNvConflictWinner TNvConflictMgr::NewerSide(std::string& why) {
  TNvReplicator* r = Replicator;
  // A dialect 3 DATE holds the day only: two changes of one day cannot be
  // told apart. A dialect 1 DATE (and a TIMESTAMP) holds the time.
  for (TNvDBParams* side : {r->LocalDB(), r->RemoteDB()}) {
    Bind(DateTypeQuery, side);
    DateTypeQuery->Exec();
    const int type = DateTypeQuery->GetEof() ? 0 : DateTypeQuery->GetField("RDB$FIELD_TYPE")->GetAsInteger();
    DateTypeQuery->Close();
    if (type != confsql::ctTimestamp) {
      why = std::string("newer cannot decide: RPL$LOG.OPERATION_DATE of the ") +
            (side == r->LocalDB() ? "local" : "remote") + " database holds no time of day (a dialect 3 DATE)";
      return cwNone;
    }
  }
  double last[2] = {0, 0};
  int i = 0;
  for (TNvDBParams* side : {r->LocalDB(), r->RemoteDB()}) {
    BindLineKey(LastChangeQuery, side);
    LastChangeQuery->Exec();
    const bool dated = !LastChangeQuery->GetEof() &&
                       LastChangeQuery->GetField("DATED")->GetAsInteger() ==
                           LastChangeQuery->GetField("LOGGED")->GetAsInteger() &&
                       !LastChangeQuery->GetField("LAST_CHANGE")->GetIsNull();
    if (dated) last[i] = LastChangeQuery->GetField("LAST_CHANGE")->GetAsDateTime();
    LastChangeQuery->Close();
    if (!dated) {
      why = std::string("newer cannot decide: a log row of the ") + (i == 0 ? "local" : "remote") +
            " database has no OPERATION_DATE";
      return cwNone;
    }
    ++i;
  }
  if (last[0] == last[1]) {
    why = "newer cannot decide: both changes were logged at the same time";
    return cwNone;
  }
  return last[0] > last[1] ? cwLocal : cwRemote;
}

TNvConflictWinner TNvConflictMgr::SettleConflict(TNvConflictPolicy policy, std::string& note) {
  note.clear();
  TNvReplicator* r = Replicator;
  const bool haveVersions = versions_read_;
  // Cleared at once, so the versions serve a single call even if the handler below raises.
  versions_read_ = false;
  // The application's own rules come first.
  if (haveVersions && r->OnResolveConflict) {
    TNvConflictWinner chosen = cwNone;
    try {
      chosen = r->OnResolveConflict(r, versions_);
    } catch (const std::exception& e) {
      // Wrapped in a type of its own so that callers can tell a failing handler from a database
      // error. Nothing has been recorded or deleted at this point.
      throw EConflictEventError(e.what());
    }
    // Any other answer means the application leaves the decision to the policy.
    if (chosen == cwLocal || chosen == cwRemote) {
      Settle(chosen, 'E');
      return chosen;
    }
  }
  TNvConflictWinner winner = cwNone;
  if (policy == cpLocal) winner = cwLocal;
  if (policy == cpRemote) winner = cwRemote;
  if (policy == cpNewer) winner = NewerSide(note);
  // Reached when the policy names no side or when NewerSide cannot decide; in the second case note
  // holds the reason. The conflict then waits for a person.
  if (winner == cwNone) {
    LogConflict();
    return cwNone;
  }
  Settle(winner, PolicyMark(policy));
  return winner;
}

void TNvConflictMgr::Settle(TNvConflictWinner winner, char mark) {
  TNvReplicator* r = Replicator;
  TNvCustomLog* log = r->Log();
  const int64_t code = r->RemoteDB()->Database->Gen_Id("gen_RPL$conflicts", 1);
  const std::string chosen = winner == cwLocal ? r->GetLocalUser()->Name : r->GetRemoteUser()->Name;
  auto insertOn = [&](TNvDBParams* side) {
    Bind(SettledConflictQuery, side);
    SettledConflictQuery->GetParam("code")->SetValue(Variant(code));
    SettledConflictQuery->GetParam("user1")->SetAsString(r->GetRemoteUser()->Name);
    SettledConflictQuery->GetParam("user2")->SetAsString(r->GetLocalUser()->Name);
    for (const char* col : {"pk3_value", "pk2_value", "pk1_value", "ref_value", "table_name"})
      SettledConflictQuery->GetParam(col)->SetValue(LineKey(log, col));
    SettledConflictQuery->GetParam("chosen_user")->SetAsString(chosen);
    SettledConflictQuery->GetParam("mark")->SetAsString(std::string(1, mark));
    SettledConflictQuery->Exec();
    SettledConflictQuery->Close();
  };
  insertOn(r->RemoteDB());
  insertOn(r->LocalDB());
  // The loser's change is dropped on its side, for every login, as a
  // person's choice would drop it; the winner's rows stay pending.
  BindLineKey(DeleteLogRowsQuery, winner == cwLocal ? r->RemoteDB() : r->LocalDB());
  DeleteLogRowsQuery->Exec();
  DeleteLogRowsQuery->Close();
}

void TNvConflictMgr::CheckConflicts() {
  TNvReplicator* r = Replicator;
  const std::string localName = r->GetLocalUser()->Name;
  const std::string remoteName = r->GetRemoteUser()->Name;

  // Read the records first: the loop below deletes from the same table.
  Bind(ChosenConflictsQuery, r->LocalDB());
  ChosenConflictsQuery->Exec();
  std::vector<ConflictRecord> records;
  while (ChosenConflictsQuery->GetActive() && !ChosenConflictsQuery->GetEof()) {
    ConflictRecord c;
    c.code = ChosenConflictsQuery->GetField("CODE")->GetValue();
    c.user1 = ChosenConflictsQuery->GetField("USER1")->GetAsString();
    c.user2 = ChosenConflictsQuery->GetField("USER2")->GetAsString();
    c.tableName = ChosenConflictsQuery->GetField("TABLE_NAME")->GetAsString();
    c.chosen = ChosenConflictsQuery->GetField("CHOSEN_USER")->GetAsString();
    c.pk1 = ChosenConflictsQuery->GetField("PK1_VALUE")->GetAsString();
    c.pk2 = ChosenConflictsQuery->GetField("PK2_VALUE")->GetAsString();
    c.pk3 = ChosenConflictsQuery->GetField("PK3_VALUE")->GetAsString();
    c.ref = ChosenConflictsQuery->GetField("REF_VALUE")->GetAsString();
    c.mark = ChosenConflictsQuery->GetField("RPL$LOCAL")->GetAsString();
    c.has1 = !ChosenConflictsQuery->GetField("PK1_VALUE")->GetIsNull();
    c.has2 = !ChosenConflictsQuery->GetField("PK2_VALUE")->GetIsNull();
    c.has3 = !ChosenConflictsQuery->GetField("PK3_VALUE")->GetIsNull();
    c.hasRef = !ChosenConflictsQuery->GetField("REF_VALUE")->GetIsNull();
    records.push_back(std::move(c));
    ChosenConflictsQuery->Next();
  }
  ChosenConflictsQuery->Close();

  for (const ConflictRecord& c : records) {
    if (c.user1 != localName && c.user2 != localName) continue;
    // Settled by a policy when it was found: kept as the audit trail only.
    if (IsPolicyMark(c.mark)) continue;
    // A record without a table or key would apply to every row of a table,
    // and one the remote database does not hold the same was not written by
    // a run: both stay as they are.
    // A record of a row line names its keys ('' is one) and no reference,
    // one of a reference line its reference value; no other shape is
    // written by a run.
    const bool reference = !Blank(c.ref);
    if (Blank(c.tableName) || (!reference && (c.hasRef || (!c.has1 && !c.has2 && !c.has3)))) continue;
    if (!SameOnRemote(RemoteRecordQuery, r->RemoteDB(), c)) continue;
    const std::string chosen = Trim(c.chosen);
    TNvDBParams* winner;
    if (chosen == remoteName) winner = r->RemoteDB();
    else if (chosen == localName) winner = r->LocalDB();
    else continue;
    TNvDBParams* loser = winner == r->RemoteDB() ? r->LocalDB() : r->RemoteDB();

    auto keyParams = [&](TNvQuery* q) {
      if (reference) {
        q->GetParam("ref_value")->SetAsString(c.ref);
      } else {
        if (c.has1) q->GetParam("pk1_value")->SetAsString(c.pk1);
        if (c.has2) q->GetParam("pk2_value")->SetAsString(c.pk2);
        if (c.has3) q->GetParam("pk3_value")->SetAsString(c.pk3);
      }
    };

    Bind(MarkLogQuery, winner);
    BuildWhereClause(MarkLogQuery, c.tableName, reference, InUse(c.has1), InUse(c.has2), InUse(c.has3));
    MarkLogQuery->GetParam("conflict")->SetAsString("N");
    keyParams(MarkLogQuery);
    MarkLogQuery->Exec();

    Bind(DeleteLogRowsQuery, loser);
    BuildWhereClause(DeleteLogRowsQuery, c.tableName, reference, InUse(c.has1), InUse(c.has2), InUse(c.has3));
    keyParams(DeleteLogRowsQuery);
    DeleteLogRowsQuery->Exec();

    Bind(DeleteConflictQuery, r->RemoteDB());
    DeleteConflictQuery->GetParam("code")->SetValue(c.code);
    DeleteConflictQuery->Exec();
    DeleteConflictQuery->Close();
    Bind(DeleteConflictQuery, r->LocalDB());
    DeleteConflictQuery->GetParam("code")->SetValue(c.code);
    DeleteConflictQuery->Exec();
  }
}

}  // namespace replidex
