// The Firebird query: named parameters, statement reuse, results and blobs.
#include <cstring>

#include "FbArrays.h"
#include "FbClient.h"
#include <replidex/firebird/FbProvider.h>

namespace replidex {

using namespace Firebird;
using fbclient::Check;
using fbclient::Connection;
using fbclient::Cursor;
using fbclient::PooledStatement;
using fbclient::Ref;
using fbclient::Status;
using fbclient::TransactionState;

namespace {

bool IsTextType(unsigned t) { return t == SQL_TEXT || t == SQL_VARYING; }

// Offsets in a message buffer need not suit the alignment of T, so the value is copied bytewise
// and not assigned through a cast pointer.
template <typename T>
void Store(unsigned char* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// How one parameter value travels in the input message.
enum class Carrier { Null, Text, Int64, Double, Timestamp, Boolean, Blob, Array };

Carrier CarrierFor(const Variant& v, unsigned target) {
  if (v.IsNull()) return Carrier::Null;
  if (target == SQL_BLOB) return Carrier::Blob;
  // An array travels as its text, whatever the variant holds.
  if (target == SQL_ARRAY) return Carrier::Array;
  switch (v.Type()) {
    case VarType::String: return Carrier::Text;
    case VarType::Integer:
    case VarType::Int64: return Carrier::Int64;
    case VarType::Double: return Carrier::Double;
    case VarType::DateTime: return Carrier::Timestamp;
    case VarType::Boolean:
      if (target == SQL_BOOLEAN) return Carrier::Boolean;
      return IsTextType(target) ? Carrier::Text : Carrier::Int64;
    default: return Carrier::Null;
  }
}

// What the values of one execute put into the input message.
struct InputPlan {
  explicit InputPlan(unsigned count)
      : carriers(count), texts(count), layout(count), targets(count), values(count), arrays(count) {}
  std::vector<Carrier> carriers;
  std::vector<std::string> texts;                // of Text and Array carriers
  std::vector<std::pair<int, unsigned>> layout;  // carrier and length of each marker
  std::vector<TFbColumn> targets;                // the statement's own parameter types
  std::vector<const Variant*> values;
  std::vector<const fbclient::TArrayDesc*> arrays;  // the layout of Array carriers
};

// The type the statement expects at parameter `i`.
TFbColumn DescribeTarget(IMessageMetadata* meta, unsigned i, const std::string& name, Status& st, Connection* conn) {
  TFbColumn col;
  col.name = name;
  col.type = meta->getType(&st, i) & ~1u;
  col.subType = meta->getSubType(&st, i);
  col.scale = meta->getScale(&st, i);
  col.length = meta->getLength(&st, i);
  col.charSet = meta->getCharSet(&st, i);
  if (col.type == SQL_ARRAY) {
    const char* relation = meta->getRelation(&st, i);
    const char* field = meta->getField(&st, i);
    col.relation = relation ? relation : "";
    col.field = field ? field : "";
  }
  Check(st, conn);
  return col;
}

// How value `i` travels, and its length in the message.
void PlanValue(InputPlan& plan, unsigned i, const std::string& name) {
  const TFbColumn& col = plan.targets[i];
  const Variant& v = *plan.values[i];
  plan.carriers[i] = CarrierFor(v, col.type);
  unsigned length = 0;
  if (plan.carriers[i] == Carrier::Text) {
    std::string& text = plan.texts[i];
    text = v.AsString();
    if (text.size() > 32765) throw Exception("Parameter " + name + " is too long");
    // A text column's own length fits every value it takes; other targets
    // get lengths in steps, so that rows share a layout.
    length = static_cast<unsigned>(text.empty() ? 1 : text.size());
    if (IsTextType(col.type) && length <= col.length) length = col.length;
    else length = std::min<unsigned>(32765, (length + 63) / 64 * 64);
  } else if (plan.carriers[i] == Carrier::Array) {
    plan.texts[i] = v.AsString();
  }
  plan.layout[i] = {static_cast<int>(plan.carriers[i]), length};
}

// The input message layout for the plan's carriers, made from the
// statement's own: the engine converts the values to the column types.
Ref<IMessageMetadata> BuildInputLayout(IMessageMetadata* statementInput, const InputPlan& plan, Status& st,
                                       Connection* conn) {
  Ref<IMetadataBuilder> b(statementInput->getBuilder(&st));
  Check(st, conn);
  for (unsigned i = 0; i < plan.targets.size(); ++i) {
    const TFbColumn& col = plan.targets[i];
    auto setPlain = [&](unsigned type, unsigned length) {
      b->setType(&st, i, type | 1);
      b->setSubType(&st, i, 0);
      b->setScale(&st, i, 0);
      b->setLength(&st, i, length);
    };
    switch (plan.carriers[i]) {
      case Carrier::Null: b->setType(&st, i, (col.type == SQL_NULL ? SQL_NULL : col.type) | 1); break;
      case Carrier::Text:
        setPlain(SQL_VARYING, plan.layout[i].second);
        b->setCharSet(&st, i, IsTextType(col.type) ? col.charSet : 0);
        break;
      case Carrier::Int64: setPlain(SQL_INT64, 8); break;
      case Carrier::Double: setPlain(SQL_DOUBLE, 8); break;
      case Carrier::Timestamp: setPlain(SQL_TIMESTAMP, 8); break;
      case Carrier::Boolean: setPlain(SQL_BOOLEAN, 1); break;
      case Carrier::Blob: b->setType(&st, i, SQL_BLOB | 1); break;
      case Carrier::Array: b->setType(&st, i, SQL_ARRAY | 1); break;
    }
    Check(st, conn);
  }
  Ref<IMessageMetadata> meta(b->getMetadata(&st));
  Check(st, conn);
  return meta;
}

// A new blob in `tx` holding `data`; its id.
ISC_QUAD WriteBlob(TransactionState& tx, const std::string& data, Status& st) {
  Connection* conn = tx.conn.get();
  ISC_QUAD id{};
  Ref<IBlob> blob(conn->Attachment()->createBlob(&st, tx.tra.get(), &id, 0, nullptr));
  Check(st, conn);
  for (size_t pos = 0; pos < data.size(); pos += 32768) {
    size_t len = std::min<size_t>(32768, data.size() - pos);
    blob->putSegment(&st, static_cast<unsigned>(len), data.data() + pos);
    Check(st, conn);
  }
  if (!blob.Finish(st, [](IBlob* b, CheckStatusWrapper* s) { b->close(s); })) Check(st, conn);
  return id;
}

// The values of the plan in a message of layout `meta`.
void FillInputMessage(IMessageMetadata* meta, const InputPlan& plan, TransactionState& tx, Status& st,
                      std::vector<unsigned char>& buf) {
  Connection* conn = tx.conn.get();
  buf.assign(meta->getMessageLength(&st), 0);
  Check(st, conn);
  for (unsigned i = 0; i < plan.targets.size(); ++i) {
    const Variant& v = *plan.values[i];
    unsigned off = meta->getOffset(&st, i);
    unsigned nullOff = meta->getNullOffset(&st, i);
    Check(st, conn);
    unsigned char* at = buf.data() + off;
    Store<int16_t>(buf.data() + nullOff, plan.carriers[i] == Carrier::Null ? -1 : 0);
    switch (plan.carriers[i]) {
      case Carrier::Null: break;
      case Carrier::Text:
        Store<uint16_t>(at, static_cast<uint16_t>(plan.texts[i].size()));
        std::memcpy(at + 2, plan.texts[i].data(), plan.texts[i].size());
        break;
      case Carrier::Int64:
        Store<int64_t>(at, v.Type() == VarType::Boolean ? (v.AsBoolean() ? 1 : 0) : v.AsInt64());
        break;
      case Carrier::Double: Store<double>(at, v.AsFloat()); break;
      case Carrier::Timestamp: Store<ISC_TIMESTAMP>(at, fbclient::ToIscTimestamp(v.AsDateTime())); break;
      case Carrier::Boolean: Store<FB_BOOLEAN>(at, v.AsBoolean() ? 1 : 0); break;
      case Carrier::Blob: Store<ISC_QUAD>(at, WriteBlob(tx, v.AsString(), st)); break;
      case Carrier::Array:
        Store<ISC_QUAD>(at, fbclient::WriteArrayText(conn, tx.tra.get(), *plan.arrays[i], plan.texts[i]));
        break;
    }
  }
}

}  // namespace

// The client objects of a query. The result goes before the statement.
struct TNvFbQuery::Native final : fbclient::BlobReader {
  PooledStatement stmt;
  // The open result, or the output row of an executed procedure.
  std::shared_ptr<Cursor> cursor;
  Ref<IMessageMetadata> outMeta;
  // The input message of the last execute, kept while the next one's values
  // travel the same way (same carriers and lengths): no new layout per row.
  Ref<IMessageMetadata> inMeta;
  std::vector<std::pair<int, unsigned>> inLayout;
  // The layouts of the array columns met, read from the catalogue once.
  fbclient::TArrayDescCache arrays;

  bool Open() const { return cursor && cursor->open; }
  Variant ReadBlob(const unsigned char* blobId) override;
  Variant ReadArray(const TFbColumn& column, const unsigned char* arrayId) override;
};

Variant TNvFbQuery::Native::ReadBlob(const unsigned char* blobId) {
  if (!Open() || !cursor->tx->Active() || !cursor->tx->conn->Attachment())
    throw Exception("Cannot read a blob without an open result");
  TransactionState& tx = *cursor->tx;
  Connection* conn = tx.conn.get();
  if (!conn->Usable()) fbclient::RaiseLost();
  const auto watch = conn->Watch();
  ISC_QUAD id;
  std::memcpy(&id, blobId, sizeof id);
  Status st;
  Ref<IBlob> blob(conn->Attachment()->openBlob(&st, tx.tra.get(), &id, 0, nullptr));
  Check(st, conn);
  std::string data;
  char chunk[32768];
  for (;;) {
    unsigned got = 0;
    int rc = blob->getSegment(&st, sizeof chunk, chunk, &got);
    Check(st, conn);
    if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) {
      data.append(chunk, got);
      continue;
    }
    break;
  }
  blob.EndOrRelease(true, [](IBlob* b, CheckStatusWrapper* s) { b->close(s); });
  return Variant(std::move(data));
}

Variant TNvFbQuery::Native::ReadArray(const TFbColumn& column, const unsigned char* arrayId) {
  if (!Open() || !cursor->tx->Active() || !cursor->tx->conn->Attachment())
    throw Exception("Cannot read an array without an open result");
  TransactionState& tx = *cursor->tx;
  Connection* conn = tx.conn.get();
  if (!conn->Usable()) fbclient::RaiseLost();
  const fbclient::TArrayDesc& desc = arrays.Get(conn, tx.tra.get(), column.relation, column.field);
  return Variant(fbclient::ReadArrayText(conn, tx.tra.get(), desc, arrayId));
}

TNvFbQuery::TNvFbQuery(TComponent* owner) : TNvQuery(owner), native_(std::make_unique<Native>()) {}

// The cursor goes first, because CloseCursor looks at stmt_db_ to decide how to end it and
// ReturnStatement clears that pointer. The fields were built with a pointer to this query, so they
// are detached last.
TNvFbQuery::~TNvFbQuery() {
  CloseCursor();
  ReturnStatement();
  DetachFields();
}

int TNvFbQuery::GetRowsAffected() {
  if (!rows_affected_known_) {
    rows_affected_known_ = true;
    rows_affected_ = -1;
    PooledStatement& stmt = native_->stmt;
    if (stmt && stmt.Conn()->Usable()) {
      const auto watch = stmt.Conn()->Watch();
      Status st;
      const int rows = static_cast<int>(stmt->getAffectedRecords(&st));
      if (!st.Failed()) rows_affected_ = rows;
    }
  }
  return rows_affected_;
}

TNvFbDatabase* TNvFbQuery::FbDb() const { return dynamic_cast<TNvFbDatabase*>(Database()); }
TNvFbTransaction* TNvFbQuery::FbTr() const { return dynamic_cast<TNvFbTransaction*>(Transaction()); }

bool TNvFbQuery::GetActive() { return native_->Open(); }

bool TNvFbQuery::HasRow() const { return has_row_ && native_->Open(); }

Variant TNvFbQuery::ColumnValue(const TFbColumn& column) {
  if (!HasRow()) return Variant::Null();
  return fbclient::DecodeValue(column, out_buf_.data(), native_.get());
}

void TNvFbQuery::DetachFields() noexcept {
  for (auto& f : FieldList())
    if (auto* ff = dynamic_cast<TNvFbField*>(f.get())) ff->Detach();
}

void TNvFbQuery::CloseCursor() noexcept {
  native_->cursor.reset();
  has_row_ = false;
}

void TNvFbQuery::ReturnStatement() noexcept {
  native_->outMeta.Reset();
  native_->inMeta.Reset();
  native_->inLayout.clear();
  rows_affected_known_ = true;
  rows_affected_ = -1;
  native_->stmt.Reset();
}

void TNvFbQuery::DoSetSQL(const std::string& text) {
  // The same text again (a query prepared anew after Close): its parameter
  // scan stands, and so does its statement.
  if (parsed_ && text == final_sql_) {
    CloseCursor();
    return;
  }
  final_sql_ = text;
  parsed_ = true;
  std::vector<std::string> names;
  positional_sql_ = param_check_ ? ConvertNamedParams(text, names) : text;
  param_names_.clear();
  marker_param_.clear();
  for (const auto& n : names) {
    std::string key = UpperCase(n);
    size_t idx = 0;
    while (idx < param_names_.size() && UpperCase(param_names_[idx]) != key) ++idx;
    if (idx == param_names_.size()) param_names_.push_back(n);
    marker_param_.push_back(idx);
  }
  CloseCursor();
  if (native_->stmt && native_->stmt.Sql() != positional_sql_) ReturnStatement();
}

// Creates one parameter per distinct name, in the order of param_names_. DoExec indexes this list
// through marker_param_ and casts its entries to TNvFbField, so order and type must stay as they
// are.
void TNvFbQuery::InitParams() {
  auto& list = ParamList();
  list.clear();
  for (const auto& n : param_names_) list.push_back(std::make_unique<TNvFbField>(n));
}

// The columns come from the last DoExec, so the fields match the statement only after it has run.
// Clearing the list destroys the former field objects.
void TNvFbQuery::InitFields() {
  auto& list = FieldList();
  list.clear();
  for (unsigned i = 0; i < columns_.size(); ++i) list.push_back(std::make_unique<TNvFbField>(this, i, columns_[i]));
}

void TNvFbQuery::DoSetDatabase(TNVDatabase* database) {
  if (database != Database()) {
    CloseCursor();
    ReturnStatement();
  }
}

// A prepared statement belongs to the connection and outlives a change of transaction; an open
// cursor does not.
void TNvFbQuery::DoSetTransaction(TNVTransaction* transaction) {
  if (transaction != Transaction()) CloseCursor();
}

void TNvFbQuery::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    if (component == Database()) {
      CloseCursor();
      ReturnStatement();
    } else if (component == Transaction()) {
      CloseCursor();
    }
  }
  TNvQuery::Notification(component, operation);
}

void TNvFbQuery::DoClose() { CloseCursor(); }

void TNvFbQuery::DoUnPrepare() {
  CloseCursor();
  ReturnStatement();
}

void TNvFbQuery::DoNext() {
  if (!HasRow()) {
    has_row_ = false;
    return;
  }
  Cursor& cursor = *native_->cursor;
  if (!cursor.rs) {
    // The one output row of a procedure.
    has_row_ = false;
    return;
  }
  const auto watch = cursor.tx->conn->Watch();
  Status st;
  int rc = cursor.rs->fetchNext(&st, out_buf_.data());
  if (st.Failed()) {
    has_row_ = false;
    Check(st, cursor.tx->conn.get());
  }
  if (rc == IStatus::RESULT_OK) {
    ++record_count_;
  } else {
    has_row_ = false;
  }
}

void TNvFbQuery::DoExec() {
  TNvFbDatabase* db = FbDb();
  if (!db) throw Exception(GetName().empty() ? "Query has no Firebird database" : GetName() + ": no Firebird database");
  const auto watch = db->Live().Watch();
  TNvFbTransaction* tr = FbTr();
  if (!tr || !tr->GetActive()) throw Exception("Transaction is not active");
  const std::shared_ptr<TransactionState>& tx = tr->state_;
  if (tx->conn != db->conn_) throw Exception("The transaction runs on another database");

  CloseCursor();
  record_count_ = -1;
  rows_affected_ = -1;
  rows_affected_known_ = true;
  columns_.clear();

  PrepareStatement(db->conn_, *tx);
  Status st;
  std::vector<unsigned char> inBuf;
  BindParams(*tx, st, inBuf);
  RunStatement(tx, st, inBuf);
}

// The statement for the positional text, kept from the last execute when it
// is that text's on this connection.
void TNvFbQuery::PrepareStatement(const std::shared_ptr<Connection>& conn, TransactionState& tx) {
  Native& n = *native_;
  if (n.stmt && (!n.stmt.On(conn) || n.stmt.Sql() != positional_sql_ || n.stmt.Stale())) ReturnStatement();
  if (!n.stmt) n.stmt = PooledStatement(conn, positional_sql_, 0, tx.tra.get());
  n.outMeta.Reset();
}

// The input message of the parameters' values, in `inBuf`; the layout of
// the last execute is kept when the values travel the same way.
void TNvFbQuery::BindParams(TransactionState& tx, Status& st, std::vector<unsigned char>& inBuf) {
  Native& n = *native_;
  Connection* conn = tx.conn.get();
  Ref<IMessageMetadata> statementInput(n.stmt->getInputMetadata(&st));
  Check(st, conn);
  unsigned count = statementInput->getCount(&st);
  Check(st, conn);
  if (count != marker_param_.size())
    throw Exception("The statement expects " + std::to_string(count) + " parameters, the text names " +
                    std::to_string(marker_param_.size()));
  if (count == 0) return;
  InputPlan plan(count);
  for (unsigned i = 0; i < count; ++i) {
    auto* p = static_cast<TNvFbField*>(ParamList()[marker_param_[i]].get());
    plan.targets[i] = DescribeTarget(statementInput.get(), i, p->FieldName, st, conn);
    p->SetColumn(plan.targets[i]);
    plan.values[i] = &p->ParamValue();
    PlanValue(plan, i, p->FieldName);
    if (plan.carriers[i] == Carrier::Array)
      plan.arrays[i] = &n.arrays.Get(conn, tx.tra.get(), plan.targets[i].relation, plan.targets[i].field);
  }
  if (!n.inMeta || plan.layout != n.inLayout) {
    n.inMeta.Reset();
    n.inLayout.clear();
    n.inMeta = BuildInputLayout(statementInput.get(), plan, st, conn);
    n.inLayout = std::move(plan.layout);
  }
  FillInputMessage(n.inMeta.get(), plan, tx, st, inBuf);
}

// Runs the statement: a select opens its result and fetches the first row;
// anything else executes, a procedure with outputs giving its one row.
void TNvFbQuery::RunStatement(const std::shared_ptr<TransactionState>& tx, Status& st,
                              std::vector<unsigned char>& inBuf) {
  Native& n = *native_;
  Connection* conn = tx->conn.get();
  unsigned type = n.stmt->getType(&st);
  Check(st, conn);
  if (type == isc_info_sql_stmt_ddl) conn->FreeIdle(0);
  n.outMeta = Ref<IMessageMetadata>(n.stmt->getOutputMetadata(&st));
  Check(st, conn);
  columns_ = fbclient::ReadColumns(n.outMeta.get(), conn);
  out_buf_.assign(n.outMeta->getMessageLength(&st), 0);
  Check(st, conn);
  IMessageMetadata* inMeta = marker_param_.empty() ? nullptr : n.inMeta.get();
  unsigned char* in = inBuf.empty() ? nullptr : inBuf.data();

  if (type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd) {
    Ref<IResultSet> rs(n.stmt->openCursor(&st, tx->tra.get(), inMeta, in, n.outMeta.get(), 0));
    Check(st, conn);
    auto cursor = std::make_shared<Cursor>(tx, std::move(rs));
    int rc = cursor->rs->fetchNext(&st, out_buf_.data());
    Check(st, conn);
    tx->Add(cursor);
    n.cursor = std::move(cursor);
    has_row_ = rc == IStatus::RESULT_OK;
    record_count_ = has_row_ ? 1 : 0;
    return;
  }
  bool outputs = !columns_.empty();
  n.stmt->execute(&st, tx->tra.get(), inMeta, in, outputs ? n.outMeta.get() : nullptr,
                  outputs ? out_buf_.data() : nullptr);
  Check(st, conn);
  rows_affected_known_ = false;
  if (outputs) {
    n.cursor = std::make_shared<Cursor>(tx, Ref<IResultSet>());
    tx->Add(n.cursor);
    has_row_ = true;
    record_count_ = 1;
  } else {
    record_count_ = 0;
  }
}

}  // namespace replidex
