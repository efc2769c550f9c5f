#include <replidex/NvProviders/NvProviders.h>

#include <string_view>

#include <replidex/Platform/SqlLex.h>

namespace replidex {

// ---- TNvProvider ----

std::string TNvProvider::ProviderName() { return std::string(); }
TNvQuery* TNvProvider::NewQuery(TComponent*) { return nullptr; }
TNVDatabase* TNvProvider::NewDatabase(TComponent*) { return nullptr; }
TNVTransaction* TNvProvider::NewTransaction(TComponent*) { return nullptr; }

// ---- the guard ----

void GuardConnection(TNVDatabase* db, const std::function<void()>& operation) {
  if (!db) {
    operation();
    return;
  }
  if (!db->GetConnected()) db->SignalConnectLost();
  try {
    operation();
  } catch (const EOutcomeUnknown&) {
    // The loss is reported, but the call may have done its work: the caller
    // must know.
    if (!db->GetConnected()) db->SignalConnectLost();
    throw;
  } catch (...) {
    if (!db->GetConnected()) {
      db->SignalConnectLost();
      return;
    }
    throw;
  }
}

// ---- TNVDatabase ----

namespace {
// Keeps a plain reference safe: the referenced component tells us when it goes.
void Rebind(TComponent* self, TComponent* previous, TComponent* next) {
  // Either pointer may be null. Callers run this before they overwrite their member, because the
  // old target is needed to cancel its notification.
  if (previous == next) return;
  if (previous) self->RemoveFreeNotification(previous);
  if (next) self->FreeNotification(next);
}
}  // namespace

void TNVDatabase::SetTransaction(TNVTransaction* transaction) {
  // The provider's hook comes first, while Transaction() still gives the old one; if it throws,
  // the link stays as it was.
  DoSetTransaction(transaction);
  Rebind(this, transaction_, transaction);
  transaction_ = transaction;
}

void TNVDatabase::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Other components announce their removal here too, hence the comparison with the stored
  // pointer.
  if (operation == TOperation::opRemove && component == transaction_) transaction_ = nullptr;
}

void TNVDatabase::SignalConnectLost() {
  // The handler is optional. GuardConnection swallows the failure on a lost connection whether or
  // not one is set.
  if (OnConnectLost) OnConnectLost(this);
}

std::string TNVDatabase::GetRoleName() { return std::string(); }
void TNVDatabase::SetRoleName(const std::string&) {}
std::string TNVDatabase::GetUserName() { return std::string(); }
void TNVDatabase::SetUserName(const std::string&) {}
std::string TNVDatabase::GetPassword() { return std::string(); }
void TNVDatabase::SetPassword(const std::string&) {}
std::string TNVDatabase::GetCharSet() { return std::string(); }
void TNVDatabase::SetCharSet(const std::string&) {}
std::string TNVDatabase::GetDBName() { return std::string(); }
void TNVDatabase::SetDBName(const std::string&) {}
int TNVDatabase::GetSQLDialect() { return 0; }
void TNVDatabase::SetSQLDialect(int) {}
bool TNVDatabase::GetConnected() { return false; }
void TNVDatabase::SetConnected(bool) {}
int64_t TNVDatabase::Gen_Id(const std::string&, int64_t) { return -1; }
const void* TNVDatabase::DatabaseClass() { return nullptr; }
bool TNVDatabase::GetCanSettleLimbo() { return false; }
TNvTransactionState TNVDatabase::GetTransactionState(int64_t) { return tsUnknown; }
void TNVDatabase::SettleLimbo(int64_t, bool) {}
void TNVDatabase::CancelOperation() {}
void TNVDatabase::Abandon() {}
void TNVDatabase::DropPreparedStatements() {}
std::vector<int64_t> TNVDatabase::GetLimboTransactions() { return {}; }
void TNVDatabase::DoSetTransaction(TNVTransaction*) {}

// ---- TNVTransaction ----

void TNVTransaction::SetDatabase(TNVDatabase* database) {
  // Links this side alone: the database's own Transaction() is not touched, so a pair that should
  // know each other needs both setters.
  DoSetDatabase(database);
  Rebind(this, database_, database);
  database_ = database;
}

void TNVTransaction::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == database_) database_ = nullptr;
}

void TNVTransaction::StartTransaction() {
  ++generation_;
  GuardConnection(database_, [this] { DoStartTransaction(); });
}
void TNVTransaction::Commit() {
  ++generation_;
  GuardConnection(database_, [this] { DoCommit(); });
}
void TNVTransaction::CommitRetaining() {
  ++generation_;
  GuardConnection(database_, [this] { DoCommitRetaining(); });
}
void TNVTransaction::Rollback() {
  ++generation_;
  GuardConnection(database_, [this] { DoRollback(); });
}
void TNVTransaction::RollbackRetaining() {
  ++generation_;
  GuardConnection(database_, [this] { DoRollbackRetaining(); });
}
void TNVTransaction::PrepareCommit() { PrepareCommit(std::string()); }
void TNVTransaction::PrepareCommit(const std::string& description) {
  GuardConnection(database_, [this, &description] { DoPrepareCommit(description); });
}

bool TNVTransaction::GetActive() { return false; }
void TNVTransaction::SetActive(bool) {}
const void* TNVTransaction::TransactionClass() { return nullptr; }
void TNVTransaction::DoSetDatabase(TNVDatabase*) {}
void TNVTransaction::DoCommit() {}
void TNVTransaction::DoCommitRetaining() {}
void TNVTransaction::DoRollback() {}
void TNVTransaction::DoRollbackRetaining() {}
void TNVTransaction::DoStartTransaction() {}
void TNVTransaction::DoPrepareCommit(const std::string&) {}
bool TNVTransaction::GetPrepared() { return false; }

// ---- TNVField ----

Variant TNVField::GetValue() { return Variant(int32_t{0}); }
void TNVField::SetValue(const Variant&) {}
std::string TNVField::GetAsString() { return std::string(); }
void TNVField::SetAsString(const std::string&) {}
int32_t TNVField::GetAsInteger() { return 0; }
void TNVField::SetAsInteger(int32_t) {}
double TNVField::GetAsFloat() { return 0.0; }
void TNVField::SetAsFloat(double) {}
double TNVField::GetAsDateTime() { return 0.0; }
void TNVField::SetAsDateTime(double) {}
int64_t TNVField::GetAsCurrency() { return -1; }
void TNVField::SetAsCurrency(int64_t) {}
TFieldType TNVField::GetDataType() { return ftUnknown; }
int TNVField::GetSize() { return -1; }

bool TNVField::GetIsNull() {
  // Null and unassigned are separate states of a Variant, and both count as null here. GetValue
  // runs a second time when the first result is not null, so an override should have no side
  // effects.
  if (GetValue().IsNullValue()) return true;
  return GetValue().IsUnassigned();
}

// ---- TNvMacro ----

void TNvMacro::SetValue(const std::string& value) {
  // Prepare has already handed the expanded text to the provider, so a later value would have no
  // effect on the statement. A macro without a query can be set at any time.
  if (Query && Query->Prepared()) throw Exception("Cannot set macro " + Name + " after SQL has been prepared!");
  value_ = value;
}

void TNvMacro::ApplyToSQL(std::string& text) const { text = ReplaceString(text, "%" + Name, value_); }

// ---- macro scanning ----

namespace {
using sqllex::IsMacroNameChar;

// The name without leading and trailing blanks and control characters.
std::string_view TrimmedView(const std::string& s) {
  // The name is the half-open range from b to e; a string of blanks alone ends with b equal to e
  // and gives an empty view. The casts keep bytes from 0x80 up from counting as negative and being
  // trimmed.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  // The view points into the caller's string and must not outlive it.
  return std::string_view(s).substr(b, e - b);
}

// Names compared trimmed, a-z as A-Z, without building either name anew:
// fields and parameters are looked up on every row.
bool SameName(std::string_view key, const std::string& name) {
  // The key must arrive trimmed, as the Find methods do once before their loops; just the stored
  // name is trimmed here. The key "id" matches a stored "ID ".
  const std::string_view other = TrimmedView(name);
  if (other.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char x = key[i], y = other[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::vector<TNvMacroRef> ScanMacros(const std::string& text) {
  enum class State { Ready, Blocked, Collecting };
  std::vector<TNvMacroRef> refs;
  State state = State::Ready;
  size_t start = 0;
  auto finish = [&](size_t end) {
    // A '%' followed by no name registers nothing and stays in the text.
    if (end - start > 1) refs.push_back({text.substr(start + 1, end - start - 1), start, end - start});
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case State::Ready:
        if (c == '%') {
          start = i;
          state = State::Collecting;
        } else if (IsMacroNameChar(c)) {
          state = State::Blocked;
        }
        break;
      case State::Blocked:
        if (!IsMacroNameChar(c)) state = State::Ready;
        break;
      case State::Collecting:
        if (!IsMacroNameChar(c)) {
          finish(i);
          state = State::Ready;
        }
        break;
    }
  }
  if (state == State::Collecting) finish(text.size());
  return refs;
}

// ---- TNvQuery ----

TNvQuery::~TNvQuery() {
  // By now the derived part of a provider's query is already destroyed. A field or parameter whose
  // destructor needs that part must be freed in the derived destructor.
  FreeFields();
  FreeParams();
  FreeMacros();
}

void TNvQuery::SetSQL(const std::string& text) {
  // UnPrepare and Close both lift this restriction.
  if (prepared_) throw Exception("Cannot change the SQL, query is already prepared!");
  sql_ = text;
  // The old macros go together with their values, so values have to be set after the SQL, even if
  // the text is the same.
  CheckMacros(text);
}

// Once prepared, the answer is the provider's text, with macros already expanded; before that it
// is the stored text with its references.
std::string TNvQuery::GetSQL() { return prepared_ ? DoGetSQL() : sql_; }

void TNvQuery::CheckMacros(const std::string& text) {
  FreeMacros();
  // A name used twice in the text gets two macro objects. Lookup and expansion both stop at the
  // first, so its value serves both places.
  for (auto& ref : ScanMacros(text)) macros_.push_back(std::make_unique<TNvMacro>(this, ref.name));
}

std::string TNvQuery::ExpandMacros() const {
  std::string out;
  out.reserve(sql_.size());
  size_t pos = 0;
  for (const auto& ref : ScanMacros(sql_)) {
    out.append(sql_, pos, ref.start - pos);
    const TNvMacro* macro = nullptr;
    for (const auto& m : macros_)
      if (m->Name == ref.name) {
        macro = m.get();
        break;
      }
    if (macro) out += macro->GetValue();
    else out.append(sql_, ref.start, ref.length);
    pos = ref.start + ref.length;
  }
  out.append(sql_, pos, std::string::npos);
  return out;
}

void TNvQuery::Prepare() {
  // The provider needs the text before it can list the parameters. The flag is set last, so an
  // exception in either step leaves the query unprepared.
  DoSetSQL(ExpandMacros());
  InitParams();
  prepared_ = true;
}

void TNvQuery::UnPrepare() {
  // SetDatabase and SetTransaction call this without checking the flag, so a provider's
  // DoUnPrepare must cope with a query that was never prepared. Fields and macros stay.
  DoUnPrepare();
  FreeParams();
  prepared_ = false;
}

void TNvQuery::Exec() {
  GuardConnection(database_, [this] {
    // Preparing inside the guard lets a connection lost at this point be reported like one lost
    // during execution.
    if (!prepared_) Prepare();
    DoExec();
    InitFields();
    // Comes after InitFields so that the handler can read the fields. It is skipped when an
    // earlier step throws, including when the guard swallows that exception.
    if (OnExecuted) OnExecuted(this);
  });
}

void TNvQuery::Close() {
  // Cleared before DoClose, so the SQL can be changed even if closing throws. The parameter
  // objects stay in the list, and InitParams may find them there at the next Prepare.
  prepared_ = false;
  DoClose();
}

// Runs outside the guard, so a failure while fetching reaches the caller even when the connection
// is gone.
void TNvQuery::Next() { DoNext(); }

void TNvQuery::SetDatabase(TNVDatabase* database) {
  DoSetDatabase(database);
  // Unprepares even when the same database is set again, which discards the parameters and their
  // values. Callers who want to keep them compare first.
  UnPrepare();
  Rebind(this, database_, database);
  database_ = database;
}

void TNvQuery::SetTransaction(TNVTransaction* transaction) {
  DoSetTransaction(transaction);
  UnPrepare();
  Rebind(this, transaction_, transaction);
  transaction_ = transaction;
}

void TNvQuery::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (component == database_) database_ = nullptr;
  if (component == transaction_) transaction_ = nullptr;
}

bool TNvQuery::GetActive() { return false; }
int TNvQuery::GetRecordCount() { return -1; }
int TNvQuery::GetRowsAffected() { return -1; }
bool TNvQuery::GetEof() { return false; }

// The first match wins among equal names. The query keeps ownership, and the pointer is good until
// the field list is freed or rebuilt.
TNVField* TNvQuery::FindField(const std::string& name) const {
  const std::string_view key = TrimmedView(name);
  for (const auto& f : fields_)
    if (SameName(key, f->FieldName)) return f.get();
  return nullptr;
}

// Does not prepare, unlike GetParam, so before Prepare it sees just what the list happens to hold.
TNVField* TNvQuery::FindParam(const std::string& name) const {
  const std::string_view key = TrimmedView(name);
  for (const auto& p : params_)
    if (SameName(key, p->FieldName)) return p.get();
  return nullptr;
}

TNvMacro* TNvQuery::FindMacro(const std::string& name) const {
  const std::string_view key = TrimmedView(name);
  for (const auto& m : macros_)
    if (SameName(key, m->Name)) return m.get();
  return nullptr;
}

std::string TNvQuery::NamedError(const char* kind, const std::string& name) const {
  // A query named Q1 gives "Q1: Field ID not found!"; an unnamed one gives "Field ID not found!".
  if (!GetName().empty()) return GetName() + ": " + kind + " " + name + " not found!";
  return std::string(kind) + " " + name + " not found!";
}

TNVField* TNvQuery::GetField(const std::string& name) const {
  if (TNVField* f = FindField(name)) return f;
  throw Exception(NamedError("Field", name));
}

TNVField* TNvQuery::GetParam(const std::string& name) {
  // Parameters exist once the statement is prepared. As this may prepare it, macro values must be
  // set before the first parameter is asked for.
  if (!prepared_) Prepare();
  if (TNVField* p = FindParam(name)) return p;
  throw Exception(NamedError("Param", name));
}

TNvMacro* TNvQuery::GetMacro(const std::string& name) const {
  if (TNvMacro* m = FindMacro(name)) return m;
  throw Exception(NamedError("Macro", name));
}

namespace {
template <typename T>
T* At(const std::vector<std::unique_ptr<T>>& list, int index) {
  // The size is cast to int to keep the comparison signed, so that -1 is caught as negative and
  // not turned into a huge index.
  if (index < 0 || index >= static_cast<int>(list.size()))
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return list[static_cast<size_t>(index)].get();
}

// Destroys the elements from last to first, an order that clear() does not promise.
template <typename T>
void FreeBackwards(std::vector<std::unique_ptr<T>>& list) {
  while (!list.empty()) list.pop_back();
}
}  // namespace

TNVField* TNvQuery::GetFieldByIndex(int index) const { return At(fields_, index); }
TNVField* TNvQuery::GetParamByIndex(int index) const { return At(params_, index); }
TNvMacro* TNvQuery::GetMacroByIndex(int index) const { return At(macros_, index); }

void TNvQuery::FreeFields() { FreeBackwards(fields_); }
void TNvQuery::FreeParams() { FreeBackwards(params_); }
void TNvQuery::FreeMacros() { FreeBackwards(macros_); }

// With these empty steps a plain TNvQuery still passes through Prepare and Exec, with empty lists,
// and reaches OnExecuted.
void TNvQuery::DoSetSQL(const std::string&) {}
std::string TNvQuery::DoGetSQL() { return std::string(); }
void TNvQuery::DoSetDatabase(TNVDatabase*) {}
void TNvQuery::DoSetTransaction(TNVTransaction*) {}
void TNvQuery::InitFields() {}
void TNvQuery::InitParams() {}
void TNvQuery::DoExec() {}
void TNvQuery::DoClose() {}
void TNvQuery::DoNext() {}
void TNvQuery::DoUnPrepare() {}

}  // namespace replidex
