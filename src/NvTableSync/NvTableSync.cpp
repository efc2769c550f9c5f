// The table-sync component: connections, catalogue checks, statements.
#include <replidex/NvTableSync/NvTableSync.h>

#include <algorithm>
#include <memory>
#include <set>

#include <replidex/NvConfStorage/NvConfStorage.h>
#include <replidex/Platform/SqlLex.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

// The separator goes in once the output holds something: ID and NR with a comma and a space give
// "ID, NR", and an empty list gives an empty text.
std::string Join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

// The catalogue pads its names with blanks at the end. Only those go; a leading blank can belong
// to a quoted name.
std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// rdb$field_type of the text types.
bool IsTextType(int type) { return type == 14 || type == 37; }

}  // namespace

TNvTableSync::TNvTableSync(TComponent* owner) : TNvCustomReplicator(owner) {}

TNvTableSync::~TNvTableSync() = default;

void TNvTableSync::LoadConfig() {
  TNvCustomReplicator::LoadConfig();
  // Without a storage the settings of the base class stand and the users and databases keep what
  // they have.
  TNvConfigStorage* storage = GetConfigStorage();
  if (!storage) return;
  auto text = [&](const char* key) { return storage->FieldByName(key)->AsString(); };
  // A null number reads as 0.
  auto integer = [&](const char* key) {
    TField* f = storage->FieldByName(key);
    return f->IsNull() ? 0 : f->AsInteger();
  };
  users_.LocalUser.Name = text("LocalUserName");
  users_.LocalUser.Password = text("LocalPassword");
  users_.LocalSYSDBA.Name = text("LocalSYSDBAName");
  users_.LocalSYSDBA.Password = text("LocalSYSDBAPassword");
  users_.RemoteUser.Name = text("RemoteUserName");
  users_.RemoteUser.Password = text("RemotePassword");
  LocalDB()->CharSet = text("LocalCharSet");
  LocalDB()->DBName = text("LocalDBName");
  LocalDB()->SQLDialect = integer("LocalSQLDialect");
  RemoteDB()->CharSet = text("RemoteCharSet");
  RemoteDB()->DBName = text("RemoteDBName");
  RemoteDB()->SQLDialect = integer("RemoteSQLDialect");
}

void TNvTableSync::ConnectionLost(TObject* Sender) {
  auto* db = dynamic_cast<TNVDatabase*>(Sender);
  if (!db) return;
  // Noted before the event is raised, so that CheckLost reports this side even when the failing
  // call itself came back without an exception.
  lost_.insert(db);
  if (OnConnectionLost) OnConnectionLost(this, db);
}

std::string TNvTableSync::SideText(TNvDBParams* side) const {
  return std::string(side == LocalDB() ? "the local database " : "the remote database ") + side->DBName;
}

std::string TNvTableSync::PendingLogin(TNvDBParams* side) const { return UpperCase(Trim(side->UserName)); }

// A side counts as connected when its transaction is active too, because the catalogue reads and
// other statements run inside it.
void TNvTableSync::CheckConnected() const {
  for (TNvDBParams* side : {LocalDB(), RemoteDB()})
    if (!side->Database || !side->Database->GetConnected() || !side->Transaction->GetActive())
      throw ETableSyncError(SideText(side) + " is not connected");
}

void TNvTableSync::Connect() {
  if (!GetDBProvider() || !LocalDB()->Database || !RemoteDB()->Database)
    throw ETableSyncError("No database provider is set for the table sync!");
  lost_.clear();
  abort_requested_ = false;
  auto open = [&](TNvDBParams* side, const TNvUser& user) {
    if (side->Database->GetConnected()) return;
    try {
      side->Connect(user);
      // Statements run in the database's own dialect, as its triggers do:
      // keys read as text then match the text the triggers logged.
      side->Database->SetSQLDialect(0);
      side->Transaction->StartTransaction();
      // Application triggers can tell the rows a load writes.
      std::unique_ptr<TNvQuery> mark(NewQuery(side, ReplicationSessionSQL(kReplicationSessionLoad)));
      mark->Exec();
      mark->Close();
    } catch (const std::exception& e) {
      throw ETableSyncError("cannot open " + SideText(side) + (user.Name.empty() ? "" : " as " + user.Name) + ": " +
                            e.what());
    }
    CheckLost(side);
  };
  open(LocalDB(), users_.RemoteUser);
  open(RemoteDB(), users_.LocalUser);
}

void TNvTableSync::Disconnect() {
  for (TNvDBParams* side : {LocalDB(), RemoteDB()}) {
    if (!side->Database) continue;
    // Work not yet committed is discarded. Rollback and disconnect have a try of their own each,
    // so a failed rollback does not keep the connection open, and a failure on one side does not
    // keep the other from closing.
    try {
      if (side->Transaction->GetActive()) side->Transaction->Rollback();
    } catch (...) {
      // The connection goes anyway.
    }
    try {
      side->Database->SetConnected(false);
    } catch (...) {
    }
    side->UserName.clear();
  }
  lost_.clear();
}

void TNvTableSync::Checkpoint() {
  // The event comes before the test, so an abort requested from inside the handler takes effect in
  // this same call.
  if (OnProgress) OnProgress(this);
  if (abort_requested_) {
    // Cleared before the throw, so one request stops one operation and the next one starts without
    // it.
    abort_requested_ = false;
    throw EAbort();
  }
}

// ---- statements ---------------------------------------------------------------

TNvQuery* TNvTableSync::NewQuery(TNvDBParams* side, const std::string& sql) {
  // The caller owns the query; the callers here hold it in a unique_ptr. It is bound to the side's
  // own transaction, so it needs that transaction active when it runs.
  TNvQuery* q = DBProvider()->NewQuery(this);
  q->SetDatabase(side->Database);
  q->SetTransaction(side->Transaction);
  q->SetSQL(sql);
  return q;
}

void TNvTableSync::CheckLost(TNvDBParams* side) {
  // Two signs are tested, the mark set by ConnectionLost and the state of the database, as either
  // one is enough to distrust the last result.
  if (lost_.count(side->Database) || !side->Database->GetConnected())
    throw ETableSyncError("lost the connection to " + SideText(side));
}

void TNvTableSync::Fail(TNvDBParams* side, const std::exception& e) {
  // Never returns normally. A lost connection is reported as such first; otherwise the error's own
  // text is passed on with the table, when one is set, and the side in front.
  CheckLost(side);
  throw ETableSyncError((table_.empty() ? "" : table_ + ": ") + SideText(side) + ": " + e.what());
}

void TNvTableSync::Exec(TNvDBParams* side, TNvQuery* q) {
  try {
    q->Exec();
  } catch (const ETableSyncError&) {
    // Already worded for the user; passing it through Fail would put the table and the side in
    // front a second time.
    throw;
  } catch (const std::exception& e) {
    Fail(side, e);
  }
  // The provider's guard swallows the failure of a lost connection: never
  // take it for an empty result.
  CheckLost(side);
}

void TNvTableSync::Next(TNvDBParams* side, TNvQuery* q) {
  try {
    q->Next();
  } catch (const std::exception& e) {
    Fail(side, e);
  }
}

void TNvTableSync::CommitSide(TNvDBParams* side) {
  try {
    // Without an active transaction there is nothing to commit, and this is no error. The check
    // after the try catches a commit whose connection went away without an exception.
    if (side->Transaction->GetActive()) side->Transaction->Commit();
  } catch (const std::exception& e) {
    Fail(side, e);
  }
  CheckLost(side);
}

void TNvTableSync::RestartSide(TNvDBParams* side) {
  // The side's work so far becomes permanent here and a later rollback cannot undo it. Queries
  // still open on the old transaction must not be read on.
  CommitSide(side);
  try {
    side->Transaction->StartTransaction();
  } catch (const std::exception& e) {
    Fail(side, e);
  }
  CheckLost(side);
}

// ---- catalogue ----------------------------------------------------------------

TNvTableSync::TSideInfo TNvTableSync::ReadSide(TNvDBParams* side, const std::string& table) {
  TSideInfo info;
  std::unique_ptr<TNvQuery> q(
      NewQuery(side, "select 1 from rdb$relations where rdb$relation_name = :name and rdb$view_blr is null"));
  q->GetParam("name")->SetAsString(table);
  Exec(side, q.get());
  if (q->GetEof()) throw ETableSyncError(table + ": no such table in " + SideText(side));
  q->Close();

  q.reset(NewQuery(side,
                   "select count(distinct t.rdb$trigger_type) from rdb$triggers t where t.rdb$relation_name = :name "
                   "and coalesce(t.rdb$trigger_inactive, 0) = 0 and t.rdb$trigger_type in (2, 4, 6) "
                   "and t.rdb$trigger_source containing 'RPL$GENERATE_LOG'"));
  q->GetParam("name")->SetAsString(table);
  Exec(side, q.get());
  int triggers = q->GetEof() ? 0 : q->GetFieldByIndex(0)->GetAsInteger();
  q->Close();
  if (triggers < 3)
    throw ETableSyncError(table + " is not replicated: " + SideText(side) +
                          " lacks its change-capture triggers (after insert, update and delete calling "
                          "RPL$GENERATE_LOG); generate them on both sides first");

  q.reset(NewQuery(side,
                   "select rf.rdb$field_name, f.rdb$field_type, f.rdb$character_length, f.rdb$field_length, "
                   "coalesce(f.rdb$dimensions, 0) "
                   "from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
                   "where rf.rdb$relation_name = :name and f.rdb$computed_blr is null order by rf.rdb$field_position"));
  q->GetParam("name")->SetAsString(table);
  Exec(side, q.get());
  bool arrays = false;
  for (; !q->GetEof(); Next(side, q.get())) {
    TColumn c;
    c.Name = TrimRight(q->GetFieldByIndex(0)->GetAsString());
    c.Type = q->GetFieldByIndex(1)->GetAsInteger();
    TNVField* chars = q->GetFieldByIndex(2);
    c.Length = chars->GetIsNull() ? q->GetFieldByIndex(3)->GetAsInteger() : chars->GetAsInteger();
    arrays = arrays || q->GetFieldByIndex(4)->GetAsInteger() > 0;
    if (c.Name == "RPL$LOCAL") info.HasMark = true;
    else info.Columns.push_back(c);
  }
  q->Close();
  if (arrays) {
    // The bounds of every dimension of the array columns.
    q.reset(NewQuery(side, "select rf.rdb$field_name, d.rdb$lower_bound, d.rdb$upper_bound from rdb$relation_fields rf "
                           "join rdb$field_dimensions d on d.rdb$field_name = rf.rdb$field_source "
                           "where rf.rdb$relation_name = :name order by rf.rdb$field_name, d.rdb$dimension"));
    q->GetParam("name")->SetAsString(table);
    Exec(side, q.get());
    for (; !q->GetEof(); Next(side, q.get())) {
      const std::string name = TrimRight(q->GetFieldByIndex(0)->GetAsString());
      for (auto& c : info.Columns)
        if (c.Name == name)
          c.Bounds.emplace_back(q->GetFieldByIndex(1)->GetAsInteger(), q->GetFieldByIndex(2)->GetAsInteger());
    }
    q->Close();
  }

  q.reset(NewQuery(side, "select s.rdb$field_name from rdb$relation_constraints c join rdb$index_segments s on "
                         "s.rdb$index_name = c.rdb$index_name where c.rdb$relation_name = :name and "
                         "c.rdb$constraint_type = 'PRIMARY KEY' order by s.rdb$field_position"));
  q->GetParam("name")->SetAsString(table);
  Exec(side, q.get());
  for (; !q->GetEof(); Next(side, q.get())) info.Keys.push_back(TrimRight(q->GetFieldByIndex(0)->GetAsString()));
  q->Close();
  if (info.Keys.empty()) throw ETableSyncError(table + " has no primary key in " + SideText(side));
  if (info.Keys.size() > 3)
    throw ETableSyncError(table + " has a primary key of " + std::to_string(info.Keys.size()) + " columns in " +
                          SideText(side) + "; the replication log holds at most three");
  return info;
}

TNvTableSync::TTable TNvTableSync::Describe(const std::string& table) {
  CheckConnected();
  std::string name = Trim(table);
  if (name.empty()) throw ETableSyncError("a table name is empty");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"')
      throw ETableSyncError("the table name '" + name + "' is not valid");
  // A plain name is found in upper case, as the catalogue holds it.
  if (IsPlainIdentifier(name)) name = UpperCase(name);
  table_ = name;
  TSideInfo local = ReadSide(LocalDB(), name);
  TSideInfo remote = ReadSide(RemoteDB(), name);
  if (local.Keys != remote.Keys)
    throw ETableSyncError(name + " has other key columns in the local database (" + Join(local.Keys, ", ") +
                          ") than in the remote database (" + Join(remote.Keys, ", ") + ")");
  const bool dialect1 = LocalDB()->Database->GetSQLDialect() < 3 || RemoteDB()->Database->GetSQLDialect() < 3;
  TTable t;
  t.Name = name;
  t.Keys = local.Keys;
  t.LocalMark = local.HasMark;
  t.RemoteMark = remote.HasMark;
  auto find = [](const TSideInfo& s, const std::string& n) -> const TColumn* {
    for (const auto& c : s.Columns)
      if (c.Name == n) return &c;
    return nullptr;
  };
  for (const auto& k : t.Keys) {
    const TColumn* a = find(local, k);
    const TColumn* b = find(remote, k);
    int len = 50;
    if (a && IsTextType(a->Type)) len = std::max(len, a->Length);
    if (b && IsTextType(b->Type)) len = std::max(len, b->Length);
    t.KeyTextLength.push_back(len);
  }
  for (const auto& c : local.Columns) {
    if (std::find(t.Keys.begin(), t.Keys.end(), c.Name) != t.Keys.end()) continue;
    if (find(remote, c.Name)) t.Values.push_back(c.Name);
    else t.LocalOnly.push_back(c.Name);
  }
  for (const auto& c : remote.Columns)
    if (!find(local, c.Name) && std::find(t.Keys.begin(), t.Keys.end(), c.Name) == t.Keys.end())
      t.RemoteOnly.push_back(c.Name);
  // Array columns are hashed element by element, as far as the statement
  // can hold the terms; the others are loaded but not compared.
  size_t hashed = 0;
  for (const auto& name : t.Values) {
    const TColumn* a = find(local, name);
    const TColumn* b = find(remote, name);
    if (a->Bounds.empty() && b->Bounds.empty()) continue;
    if (a->Bounds != b->Bounds) {
      t.Uncompared.push_back(name + " (an array with other bounds on the two sides)");
      continue;
    }
    size_t elements = 1;
    for (const auto& [lo, hi] : a->Bounds) elements *= hi >= lo ? static_cast<size_t>(hi - lo + 1) : 0;
    if (hashed + elements > kMaxHashedElements) {
      t.Uncompared.push_back(name + " (an array of " + std::to_string(elements) + " elements; a compare hashes " +
                             std::to_string(kMaxHashedElements) + " elements of a table at most)");
      continue;
    }
    hashed += elements;
    t.Arrays[name] = a->Bounds;
  }
  if (dialect1) {
    std::vector<std::string> all = t.Keys;
    all.insert(all.end(), t.Values.begin(), t.Values.end());
    if (!IsPlainIdentifier(name))
      throw ETableSyncError("the table name '" + name + "' cannot be written in a dialect 1 statement");
    for (const auto& c : all)
      if (!IsPlainIdentifier(c))
        throw ETableSyncError(name + ": the column name '" + c + "' cannot be written in a dialect 1 statement");
  }
  return t;
}

std::string TNvTableSync::CheckTable(const std::string& table) {
  std::string name = Describe(table).Name;
  // This call is a check alone, so the name Describe left must not appear in the messages of
  // later, unrelated statements.
  table_.clear();
  return name;
}

std::vector<std::string> TNvTableSync::ReplicatedTables() {
  CheckConnected();
  // The set merges both sides, sorted and without duplicates. One matching trigger on one side,
  // even an inactive one, puts a table in the list, so Describe may still refuse it.
  std::set<std::string> names;
  for (TNvDBParams* side : {LocalDB(), RemoteDB()}) {
    std::unique_ptr<TNvQuery> q(NewQuery(side,
                                         "select distinct rdb$relation_name from rdb$triggers where rdb$relation_name "
                                         "is not null and rdb$trigger_type in (2, 4, 6) and rdb$trigger_source "
                                         "containing 'RPL$GENERATE_LOG'"));
    Exec(side, q.get());
    for (; !q->GetEof(); Next(side, q.get())) names.insert(TrimRight(q->GetFieldByIndex(0)->GetAsString()));
    q->Close();
  }
  return {names.begin(), names.end()};
}

// ---- SQL pieces ---------------------------------------------------------------

std::string TNvTableSync::Quote(TNvDBParams* side, const std::string& name) const {
  if (side->Database->GetSQLDialect() < 3) return name;  // a plain name (checked by Describe)
  std::string out = "\"";
  // A quote inside a name is doubled: A"B becomes "A""B".
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool TNvTableSync::IsUncompared(const TTable& t, const std::string& column) {
  for (const auto& u : t.Uncompared)
    if (u.compare(0, column.size() + 2, column + " (") == 0) return true;
  return false;
}

// One number per row: the sum, over the compared columns, of the column's
// HASH modulo a prime of its own (-1 standing for NULL), so that a value
// moved to another column changes it too. Plain arithmetic keeps it cheap on
// the server; each term stays below 2^30, so sums of it are exact even where
// dialect 1 computes in double precision.
std::string TNvTableSync::RowHashExpr(TNvDBParams* side, const TTable& t) const {
  const char* null = side->Database->GetSQLDialect() < 3 ? "-1e0" : "-1";
  std::string text;
  int64_t prime = 1000000007;
  auto isPrime = [](int64_t n) {
    for (int64_t d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return true;
  };
  auto term = [&](const std::string& value) {
    text += (text.empty() ? "" : " + ") + std::string("mod(coalesce(hash(") + value + "), " + null + "), " +
            std::to_string(prime) + ")";
    do --prime;
    while (!isPrime(prime));
  };
  for (const auto& c : t.Values) {
    auto array = t.Arrays.find(c);
    if (array == t.Arrays.end()) {
      // Not an array, or an array that is not compared.
      if (!IsUncompared(t, c)) term(Quote(side, c));
      continue;
    }
    // Every element, the last subscript first.
    const auto& bounds = array->second;
    std::vector<int> at;
    for (const auto& b : bounds) at.push_back(b.first);
    while (true) {
      std::string subscripts;
      for (int i : at) subscripts += (subscripts.empty() ? "" : ", ") + std::to_string(i);
      term(Quote(side, c) + "[" + subscripts + "]");
      size_t d = at.size();
      while (d > 0 && at[d - 1] == bounds[d - 1].second) {
        at[d - 1] = bounds[d - 1].first;
        --d;
      }
      if (d == 0) break;
      ++at[d - 1];
    }
  }
  return text.empty() ? "0" : "(" + text + ")";
}

std::string TNvTableSync::KeyTextExprs(TNvDBParams* side, const TTable& t) const {
  std::string out;
  // The cast length comes from KeyTextLength, which runs parallel to Keys, so both sides give a
  // key's text in the same width.
  for (size_t i = 0; i < t.Keys.size(); ++i)
    out += (i ? ", " : "") + std::string("cast(") + Quote(side, t.Keys[i]) + " as varchar(" +
           std::to_string(t.KeyTextLength[i]) + "))";
  return out;
}

std::string TNvTableSync::KeyList(TNvDBParams* side, const TTable& t) const {
  std::string out;
  for (size_t i = 0; i < t.Keys.size(); ++i) out += (i ? ", " : "") + Quote(side, t.Keys[i]);
  return out;
}

std::string TNvTableSync::RangeWhere(TNvDBParams* side, const TTable& t, const TRange& r) const {
  // (k1, k2, k3) after or up to a bound, as nested comparisons.
  auto bound = [&](const char* prefix, const char* op, const char* lastOp) {
    std::string text;
    // Built from the last key column outwards; the test before the decrement ends the unsigned
    // loop at 0. For a lower bound on K1, K2 the first pass gives K2 > :RPL$L2, the second (K1 >
    // :RPL$L1 or (K1 = :RPL$L1 and K2 > :RPL$L2)).
    for (size_t i = t.Keys.size(); i-- > 0;) {
      std::string k = Quote(side, t.Keys[i]);
      std::string p = ":" + std::string(prefix) + std::to_string(i + 1);
      if (i + 1 == t.Keys.size()) text = k + " " + lastOp + " " + p;
      else text = "(" + k + " " + op + " " + p + " or (" + k + " = " + p + " and " + text + "))";
    }
    return text;
  };
  std::vector<std::string> parts;
  // The lower bound is excluded and the upper one included, so neighbouring ranges can share a
  // bound: after 10 up to 20, then after 20 up to 30, takes row 20 once. An empty bound leaves
  // that end open.
  if (!r.Lo.empty()) parts.push_back(bound("RPL$L", ">", ">"));
  if (!r.Hi.empty()) parts.push_back(bound("RPL$H", "<", "<="));
  if (parts.empty()) return "";
  return " where " + Join(parts, " and ");
}

void TNvTableSync::SetRangeParams(TNvQuery* q, const TRange& r) const {
  // The statement must hold the condition RangeWhere made for a range with the same ends open, and
  // each bound needs one value per key column. An empty bound sets nothing, just as it has no
  // parameters in the text.
  for (size_t i = 0; i < r.Lo.size(); ++i) q->GetParam("RPL$L" + std::to_string(i + 1))->SetAsString(r.Lo[i]);
  for (size_t i = 0; i < r.Hi.size(); ++i) q->GetParam("RPL$H" + std::to_string(i + 1))->SetAsString(r.Hi[i]);
}

}  // namespace replidex
