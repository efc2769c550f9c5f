// replidex conflicts list | show | choose --all: the conflicts of the local
// database with both versions of their rows, read from both databases.
#include "Conflicts.h"

#include "Json.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <replidex/NvReplicator/NvReplicator.h>
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

// Loads conflict records and the rows they concern, then prints them as text or JSON, or records a
// winner. ReadConflicts reads the records from the local database and, when at least one is open,
// takes key columns from TableKeys and calls ReadVersion on each side. An empty policy means open
// throughout. PrintVersions and ConflictJson work on the filled TConflict and touch no database,
// while ChooseAll is a separate path that updates and commits. Null columns travel through all of
// this as kNull, so a real text 'null' stays distinct until the moment of printing.
const char kNull[] = "\x01null";

// Turns an engine exception into an ECliError that names the database and fits on one line.
// ReadVersion does not use it, because there a failed read must spoil one conflict and not the
// whole list.
void Exec(TNvQuery* q, const TDbSession& db) {
  try {
    q->Exec();
  } catch (const std::exception& e) {
    throw ECliError("the " + db.Target().what + " refused the statement: " + OneLine(e.what()));
  }
}

std::string JsonValue(const std::string& v) { return v == kNull ? "null" : JsonBytes(v); }

std::string Shown(const std::string& v) { return v == kNull ? "null" : "'" + Printable(v) + "'"; }

// The key columns (or reference column) of each table of the tables list.
struct TTableKey {
  std::vector<std::string> keys;
  std::string ref;
};

// Maps the upper-cased table name to its key columns. A missing path or file gives an empty map
// and no error, so each open conflict is then reported as not being in the tables list. A list
// that exists but cannot be opened does throw.
std::map<std::string, TTableKey> TableKeys(const TSettings& settings) {
  std::map<std::string, TTableKey> out;
  const std::string path = CompleteListPath(settings.Text("TablesPath"), settings.Storage()->Path());
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return out;
  TComponent owner(nullptr);
  // No delete follows: the component is handed to `owner`, which lives on the stack until the
  // function ends, by return or by exception.
  auto* tables = new TNvTables(&owner);
  tables->Loaded();
  tables->SetPath(path);
  try {
    tables->Open();
  } catch (const std::exception& e) {
    throw ECliError("cannot read the tables list " + path + ": " + OneLine(e.what()));
  }
  for (tables->First(); !tables->Eof(); tables->Next()) {
    TTableKey k;
    // The order PK1, PK2, PK3 matters, because ReadVersion pairs these names by position with the
    // key values that ReadConflicts collects in the same order.
    for (const char* f : {"PK1_NAME", "PK2_NAME", "PK3_NAME"}) {
      const std::string n = UpperCase(Trim(tables->FieldByName(f)->AsString()));
      if (!n.empty()) k.keys.push_back(n);
    }
    k.ref = UpperCase(Trim(tables->FieldByName("REF_FIELD")->AsString()));
    out[UpperCase(Trim(tables->FieldByName("TABLE_NAME")->AsString()))] = k;
  }
  return out;
}

// The rows of one side for a record: false with `why` when they cannot be read.
bool ReadVersion(TDbSession& db, const TConflict& c, const TTableKey& key, TRows& rows, std::string& why) {
  // Column and value pairs for the where clause. A reference value takes precedence over the keys
  // and selects a whole set of rows, otherwise the key picks the record.
  std::vector<std::pair<std::string, std::string>> where;
  if (!c.ref.empty()) {
    if (key.ref.empty()) {
      why = "the tables list gives " + c.table + " no reference column";
      return false;
    }
    where.emplace_back(key.ref, c.ref);
  } else {
    for (size_t i = 0; i < key.keys.size() && i < c.keys.size(); ++i) where.emplace_back(key.keys[i], c.keys[i]);
    // The counts must agree. With columns ID and LINE but one stored value, the query would filter
    // on ID alone and return rows of other records.
    if (where.empty() || key.keys.size() != c.keys.size()) {
      why = "the key of the record does not match the key columns of " + c.table + " in the tables list";
      return false;
    }
  }
  // Table and column names cannot be bound as parameters and go into the SQL text itself, so each
  // one must pass IsPlainIdentifier first. The values are bound.
  if (!IsPlainIdentifier(c.table)) {
    why = "the table name is not a plain identifier";
    return false;
  }
  std::string sql = "select * from " + c.table + " where ";
  for (size_t i = 0; i < where.size(); ++i) {
    if (!IsPlainIdentifier(where[i].first)) {
      why = "a key column name is not a plain identifier";
      return false;
    }
    // Placeholders count from 1: for ORDERS with keys ID and LINE the text ends in "where ID = :k1
    // and LINE = :k2". The binding loop below must number them the same way.
    sql += std::string(i ? " and " : "") + where[i].first + " = :k" + std::to_string(i + 1);
  }
  TNvQuery* q = db.Query(sql);
  for (size_t i = 0; i < where.size(); ++i) q->GetParam("k" + std::to_string(i + 1))->SetAsString(where[i].second);
  try {
    q->Exec();
  } catch (const std::exception& e) {
    why = "the " + db.Target().what + " refused to read the row: " + OneLine(e.what());
    return false;
  }
  // Finding no row is a success, not a failure: `rows` stays empty and the callers show the record
  // as deleted on that side.
  for (; !q->GetEof(); q->Next()) {
    TRow row;
    for (int i = 0; i < q->GetFieldCount(); ++i) {
      TNVField* f = q->GetFieldByIndex(i);
      if (UpperCase(f->FieldName) == "RPL$LOCAL") continue;  // the replication's own mark
      row.emplace_back(f->FieldName, f->GetIsNull() ? std::string(kNull) : f->GetAsString());
    }
    rows.push_back(std::move(row));
  }
  q->Close();
  return true;
}

// A column the row lacks reads as null, so Differing reports it when the other side holds a value
// there.
std::string Value(const TRow& row, const std::string& column) {
  for (const auto& [n, v] : row)
    if (n == column) return v;
  return kNull;
}

// The text also serves as a comparison key in PrintVersions: two rows count as equal when column
// names, column order and shown values all match.
std::string RowText(const TRow& row) {
  std::string s;
  for (const auto& [n, v] : row) s += (s.empty() ? "" : ", ") + Printable(n) + "=" + Shown(v);
  return s;
}

// Any mark outside these four, an empty one included, gives "" and so leaves the conflict open.
// The update in ChooseAll lists the same four letters, and the two must stay in step.
const char* MarkPolicy(const std::string& mark) {
  if (mark == "L") return "local";
  if (mark == "R") return "remote";
  if (mark == "T") return "newer";
  if (mark == "E") return "application";
  return "";
}

}  // namespace

std::vector<std::string> TConflict::Differing() const {
  std::vector<std::string> out;
  // A comparison by column needs exactly one row on each side. A deleted row or a reference set of
  // several rows gives an empty list, which therefore does not by itself mean that the sides are
  // equal.
  if (!readable || local.size() != 1 || remote.size() != 1) return out;
  for (const auto& [n, v] : local[0])
    if (Value(remote[0], n) != v) out.push_back(n);
  return out;
}

std::vector<TConflict> ReadConflicts(const TSettings& settings, TFirebirdEnvironment& firebird, int onlyCode) {
  firebird.Ensure();
  TDbSession local, remote;
  local.Open(settings.Replication(TSide::Local));
  const std::string localUser = settings.Text("LocalUserName");
  const std::string remoteUser = settings.Text("RemoteUserName");
  TNvQuery* q = local.Query(
      "select CODE, TABLE_NAME, PK1_VALUE, PK2_VALUE, PK3_VALUE, REF_VALUE, CHOSEN_USER, RPL$LOCAL, USER1, USER2 "
      "from RPL$CONFLICTS" +
      std::string(onlyCode > 0 ? " where CODE = :code" : "") + " order by CODE");
  if (onlyCode > 0) q->GetParam("code")->SetAsInteger(onlyCode);
  Exec(q, local);
  std::vector<TConflict> out;
  for (; !q->GetEof(); q->Next()) {
    TConflict c;
    c.code = q->GetField("CODE")->GetAsInteger();
    c.table = Trim(q->GetField("TABLE_NAME")->GetAsString());
    c.ref = Trim(q->GetField("REF_VALUE")->GetAsString());
    // A null value is a key position not in use; '' (or blanks) is a key.
    for (const char* k : {"PK1_VALUE", "PK2_VALUE", "PK3_VALUE"})
      if (!q->GetField(k)->GetIsNull()) c.keys.push_back(q->GetField(k)->GetAsString());
    const std::string chosen = Trim(q->GetField("CHOSEN_USER")->GetAsString());
    c.chosenLogin = chosen;
    c.user1 = Trim(q->GetField("USER1")->GetAsString());
    c.user2 = Trim(q->GetField("USER2")->GetAsString());
    c.chosen = chosen.empty() ? "" : chosen == localUser ? "local" : chosen == remoteUser ? "remote" : "neither";
    c.policy = MarkPolicy(Trim(q->GetField("RPL$LOCAL")->GetAsString()));
    out.push_back(std::move(c));
  }
  q->Close();
  // Settled conflicts are the audit trail: the rows have been replicated since.
  bool open = false;
  for (const auto& c : out) open = open || c.policy.empty();
  if (!open) return out;
  const std::map<std::string, TTableKey> keys = TableKeys(settings);
  remote.Open(settings.Replication(TSide::Remote));
  for (auto& c : out) {
    if (!c.policy.empty()) continue;
    auto it = keys.find(UpperCase(c.table));
    if (it == keys.end()) {
      c.why = c.table + " is not in the tables list";
      continue;
    }
    c.readable = ReadVersion(local, c, it->second, c.local, c.why) &&
                 ReadVersion(remote, c, it->second, c.remote, c.why);
  }
  return out;
}

void PrintVersions(const TConflict& c, bool allColumns, const std::string& in) {
  if (!c.policy.empty()) return;
  if (!c.readable) {
    std::printf("%s    versions not shown: %s\n", in.c_str(), Printable(c.why).c_str());
    return;
  }
  if (!c.ref.empty()) {
    // A set of detail rows: the rows one side holds and the other does not.
    std::vector<std::string> l, r;
    for (const auto& row : c.local) l.push_back(RowText(row));
    for (const auto& row : c.remote) r.push_back(RowText(row));
    std::sort(l.begin(), l.end());
    std::sort(r.begin(), r.end());
    std::printf("%s    reference set: %zu local row%s, %zu remote row%s\n", in.c_str(), l.size(),
                l.size() == 1 ? "" : "s", r.size(), r.size() == 1 ? "" : "s");
    if (l.empty()) std::printf("%s    deleted in the local database\n", in.c_str());
    if (r.empty()) std::printf("%s    deleted in the remote database\n", in.c_str());
    for (const auto& row : l)
      if (allColumns || !std::binary_search(r.begin(), r.end(), row))
        std::printf("%s    local:  %s\n", in.c_str(), row.c_str());
    for (const auto& row : r)
      if (allColumns || !std::binary_search(l.begin(), l.end(), row))
        std::printf("%s    remote: %s\n", in.c_str(), row.c_str());
    return;
  }
  if (c.local.empty() && c.remote.empty()) {
    std::printf("%s    deleted in both databases\n", in.c_str());
    return;
  }
  if (c.local.empty() || c.remote.empty()) {
    const bool localGone = c.local.empty();
    std::printf("%s    deleted in the %s database; the %s row: %s\n", in.c_str(), localGone ? "local" : "remote",
                localGone ? "remote" : "local", RowText(localGone ? c.remote[0] : c.local[0]).c_str());
    return;
  }
  const std::vector<std::string> differing = c.Differing();
  if (differing.empty() && !allColumns) std::printf("%s    both rows hold the same values now\n", in.c_str());
  for (const auto& [n, v] : c.local[0]) {
    const bool differs = std::find(differing.begin(), differing.end(), n) != differing.end();
    if (!allColumns && !differs) continue;
    std::printf("%s    %s local %s, remote %s%s\n", in.c_str(), Pad(Printable(n), 20).c_str(), Shown(v).c_str(),
                Shown(Value(c.remote[0], n)).c_str(), allColumns && differs ? "  (differs)" : "");
  }
}

std::string ConflictJson(const TConflict& c) {
  auto rows = [](const TRows& rs) {
    std::string j = "[";
    for (size_t i = 0; i < rs.size(); ++i) {
      j += i ? ",{" : "{";
      for (size_t k = 0; k < rs[i].size(); ++k)
        j += (k ? "," : "") + JsonBytes(rs[i][k].first) + ":" + JsonValue(rs[i][k].second);
      j += "}";
    }
    return j + "]";
  };
  std::string j = "{\"code\":" + std::to_string(c.code) + ",\"table\":" + JsonBytes(c.table) + ",\"key\":[";
  for (size_t i = 0; i < c.keys.size(); ++i) j += (i ? "," : "") + JsonBytes(c.keys[i]);
  j += "],\"reference\":" + (c.ref.empty() ? std::string("null") : JsonBytes(c.ref));
  j += ",\"chosen\":" + (c.chosen.empty() ? std::string("null") : JsonBytes(c.chosen));
  j += ",\"chosen_login\":" + (c.chosenLogin.empty() ? std::string("null") : JsonBytes(c.chosenLogin));
  j += ",\"settled_by_policy\":" + (c.policy.empty() ? std::string("null") : JsonBytes(c.policy));
  if (c.policy.empty()) {
    if (c.readable) {
      j += ",\"local\":{\"deleted\":" + std::string(c.local.empty() ? "true" : "false") + ",\"rows\":" + rows(c.local) +
           "}";
      j += ",\"remote\":{\"deleted\":" + std::string(c.remote.empty() ? "true" : "false") +
           ",\"rows\":" + rows(c.remote) + "}";
      j += ",\"differing\":[";
      const std::vector<std::string> d = c.Differing();
      for (size_t i = 0; i < d.size(); ++i) j += (i ? "," : "") + JsonBytes(d[i]);
      j += "]";
    } else {
      j += ",\"versions_not_shown\":" + JsonBytes(c.why);
    }
  }
  return j + "}";
}

int ChooseAll(const TSettings& settings, TFirebirdEnvironment& firebird, TSide winner, const std::string& table) {
  firebird.Ensure();
  TDbSession db;
  db.Open(settings.Replication(TSide::Local));
  // The login is stored, not the word local or remote, because ReadConflicts recognises a choice
  // by comparing CHOSEN_USER with these same settings.
  const std::string login = settings.Text(winner == TSide::Local ? "LocalUserName" : "RemoteUserName");
  // Open conflicts only: a choice already made stays, and the records a
  // policy settled are the audit trail. A CHOSEN_USER naming neither login
  // chose nothing and is replaced.
  TNvQuery* q = db.Query(
      "update RPL$CONFLICTS set CHOSEN_USER = :winner where (CHOSEN_USER is null or trim(CHOSEN_USER) not in "
      "(:local_login, :remote_login)) and (RPL$LOCAL is null or RPL$LOCAL not in ('L', 'R', 'T', 'E'))" +
      std::string(table.empty() ? "" : " and TABLE_NAME = :table"));
  // With logins LOC and REM and winner REM, a null or 'XYZ' becomes 'REM', while an existing 'LOC'
  // stays. The separate null test in the SQL is needed because "not in" is not true for a null.
  q->GetParam("winner")->SetAsString(login);
  q->GetParam("local_login")->SetAsString(settings.Text("LocalUserName"));
  q->GetParam("remote_login")->SetAsString(settings.Text("RemoteUserName"));
  if (!table.empty()) q->GetParam("table")->SetAsString(table);
  Exec(q, db);
  const int n = q->GetRowsAffected();
  db.Commit();
  return n;
}

}  // namespace replidex::cli
