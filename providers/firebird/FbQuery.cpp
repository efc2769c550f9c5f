// The Firebird query: named parameters, statement reuse, results and blobs.
#include <cstring>

#include "firebird/FbClient.h"
#include "firebird/FbProvider.h"

namespace replidex {

using namespace Firebird;
using fbclient::Check;
using fbclient::Status;

namespace {

bool IsTextType(unsigned t) { return t == SQL_TEXT || t == SQL_VARYING; }

// Offsets in a message buffer need not suit the alignment of T, so the value is copied bytewise
// and not assigned through a cast pointer.
template <typename T>
void Store(unsigned char* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// How one parameter value travels in the input message.
enum class Carrier { Null, Text, Int64, Double, Timestamp, Boolean, Blob };

// The order of the tests matters. A null wins over everything, and a blob target wins over the
// value's own type, so a string or a number bound to a blob column is written as a blob. A boolean
// travels natively only to a boolean column; a text column gets its text and other targets get 1
// or 0.
Carrier CarrierFor(const Variant& v, unsigned target) {
  if (v.IsNull()) return Carrier::Null;
  if (target == SQL_BLOB) return Carrier::Blob;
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

}  // namespace

// The cursor goes first, because CloseCursor looks at stmt_db_ to decide how to end it and
// ReturnStatement clears that pointer. The fields were built with a pointer to this query, so they
// are detached last.
TNvFbQuery::~TNvFbQuery() {
  CloseCursor();
  ReturnStatement();
  DetachFields();
}

void TNvFbQuery::ReleaseInputLayout() noexcept {
  if (in_meta_) in_meta_->release();
  in_meta_ = nullptr;
  in_layout_.clear();
}

// The engine is asked at most once per execution, and only when somebody wants the number. The
// flag is set before the request, so a failure is remembered as -1 and not tried again.
int TNvFbQuery::GetRowsAffected() {
  if (!rows_affected_known_) {
    rows_affected_known_ = true;
    rows_affected_ = -1;
    if (stmt_ && stmt_db_ && stmt_db_->GetConnected()) {
      Status st;
      const int rows = static_cast<int>(stmt_->getAffectedRecords(&st));
      if (!st.Failed()) rows_affected_ = rows;
    }
  }
  return rows_affected_;
}

TNvFbDatabase* TNvFbQuery::FbDb() const { return dynamic_cast<TNvFbDatabase*>(Database()); }
TNvFbTransaction* TNvFbQuery::FbTr() const { return dynamic_cast<TNvFbTransaction*>(Transaction()); }

// A statement that returns its single row without a cursor counts as open too.
bool TNvFbQuery::GetActive() { return cursor_ != nullptr || singleton_; }

void TNvFbQuery::DetachFields() noexcept {
  for (auto& f : FieldList())
    if (auto* ff = dynamic_cast<TNvFbField*>(f.get())) ff->Detach();
}

// A successful close also gives up the interface, so release is called only when close was not
// possible or failed. The liveness test reads cursor_tr_, which is why that is cleared afterwards.
// Without a cursor this just resets the row state, so repeated calls do no harm.
void TNvFbQuery::CloseCursor() noexcept {
  if (cursor_) {
    Status st;
    bool alive = cursor_tr_ && cursor_tr_->Native() && stmt_db_ && stmt_db_->GetConnected();
    if (alive) cursor_->close(&st);
    if (!alive || st.Failed()) cursor_->release();
    cursor_ = nullptr;
  }
  if (cursor_tr_) cursor_tr_->Unregister(this);
  cursor_tr_ = nullptr;
  has_row_ = false;
  singleton_ = false;
}

// Hands the statement back to its connection under the text it was prepared from. The members are
// copied and cleared first, so this object no longer refers to the statement while the connection
// works on it. The affected-rows state becomes a known -1, since there is nothing left to ask.
void TNvFbQuery::ReturnStatement() noexcept {
  if (out_meta_) {
    out_meta_->release();
    out_meta_ = nullptr;
  }
  ReleaseInputLayout();
  rows_affected_known_ = true;
  rows_affected_ = -1;
  if (!stmt_) return;
  TNvFbDatabase* db = stmt_db_;
  IStatement* stmt = stmt_;
  stmt_ = nullptr;
  stmt_db_ = nullptr;
  if (db) {
    db->Unregister(this);
    // This method is noexcept, so an exception that got out of here would end the program.
    try {
      db->ReleaseStatement(stmt_sql_, stmt);
    } catch (...) {
    }
  } else {
    stmt->release();
  }
}

// With statementToo false only the result ends, and the statement stays prepared for the next
// execution. With true nothing is closed through the server: the interfaces are just released, and
// the statement is not handed back to the connection as ReturnStatement would do.
void TNvFbQuery::ReleaseNative(bool statementToo) noexcept {
  // Called by the transaction or the connection when they go away or end.
  if (cursor_) {
    Status st;
    bool alive = statementToo ? false : (stmt_db_ && stmt_db_->GetConnected() && cursor_tr_ && cursor_tr_->Native());
    if (alive) cursor_->close(&st);
    if (!alive || st.Failed()) cursor_->release();
    cursor_ = nullptr;
  }
  if (cursor_tr_) cursor_tr_->Unregister(this);
  cursor_tr_ = nullptr;
  has_row_ = false;
  singleton_ = false;
  if (statementToo) {
    if (stmt_db_) stmt_db_->Unregister(this);
    if (out_meta_) {
      out_meta_->release();
      out_meta_ = nullptr;
    }
    ReleaseInputLayout();
    rows_affected_known_ = true;
    rows_affected_ = -1;
    if (stmt_) stmt_->release();
    stmt_ = nullptr;
    stmt_db_ = nullptr;
  }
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
  // Parameter names are matched without regard to case, and each marker records the index of its
  // parameter. Names X, y, x give param_names_ X, y and marker_param_ 0, 1, 0, so one value serves
  // two markers.
  for (const auto& n : names) {
    std::string key = UpperCase(n);
    size_t idx = 0;
    while (idx < param_names_.size() && UpperCase(param_names_[idx]) != key) ++idx;
    if (idx == param_names_.size()) param_names_.push_back(n);
    marker_param_.push_back(idx);
  }
  CloseCursor();
  // The converted text is what counts: an edit that leaves it equal keeps the prepared statement.
  if (stmt_ && stmt_sql_ != positional_sql_) ReturnStatement();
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

// A singleton has no second row, so the first step ends it. With a cursor, record_count_ is the
// number of rows fetched so far and not the size of the result: DoExec sets 1 and each further row
// adds one.
void TNvFbQuery::DoNext() {
  if (!has_row_) return;
  if (singleton_ || !cursor_) {
    has_row_ = false;
    return;
  }
  Status st;
  int rc = cursor_->fetchNext(&st, out_buf_.data());
  if (st.Failed()) {
    // Check throws, so the row state has to be cleared before it.
    has_row_ = false;
    Check(st, stmt_db_);
  }
  if (rc == IStatus::RESULT_OK) {
    ++record_count_;
  } else {
    has_row_ = false;
  }
}

// Opens the blob in the transaction that produced the row, which DoExec also records for singleton
// results.
Variant TNvFbQuery::ReadBlob(const unsigned char* blobId) {
  if (!stmt_db_ || !stmt_db_->Native() || !cursor_tr_ || !cursor_tr_->Native())
    throw Exception("Cannot read a blob without an open result");
  if (!stmt_db_->GetConnected()) stmt_db_->RaiseLost();
  ISC_QUAD id;
  std::memcpy(&id, blobId, sizeof id);
  Status st;
  IBlob* blob = stmt_db_->Native()->openBlob(&st, cursor_tr_->Native(), &id, 0, nullptr);
  Check(st, stmt_db_);
  std::string data;
  char chunk[32768];
  for (;;) {
    unsigned got = 0;
    int rc = blob->getSegment(&st, sizeof chunk, chunk, &got);
    if (st.Failed()) {
      blob->release();
      Check(st, stmt_db_);
    }
    // RESULT_SEGMENT means that the chunk was filled but the segment goes on. A segment of 70000
    // bytes arrives as 32768, 32768 and 4464.
    if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) {
      data.append(chunk, got);
      continue;
    }
    break;
  }
  blob->close(&st);
  if (st.Failed()) blob->release();
  return Variant(std::move(data));
}

// Runs the statement in two passes over the markers. The first picks a carrier and a length for
// each value, which decides whether the input layout can be reused; the second writes the values
// into the message. A select then opens a cursor and fetches its first row, while other statements
// execute at once and may leave a single row in out_buf_.
void TNvFbQuery::DoExec() {
  TNvFbDatabase* db = FbDb();
  if (!db) throw Exception(GetName().empty() ? "Query has no Firebird database" : GetName() + ": no Firebird database");
  if (!db->Native()) throw Exception("Database is not connected");
  if (!db->GetConnected()) db->RaiseLost();
  TNvFbTransaction* tr = FbTr();
  if (!tr || !tr->Native()) throw Exception("Transaction is not active");
  if (tr->FbDatabase() != db) throw Exception("The transaction runs on another database");

  CloseCursor();
  // Reset before anything can fail, so that a failed run does not show the counts of the one
  // before.
  record_count_ = -1;
  rows_affected_ = -1;
  rows_affected_known_ = true;
  columns_.clear();

  if (stmt_ && (stmt_db_ != db || stmt_sql_ != positional_sql_)) ReturnStatement();
  if (!stmt_) {
    stmt_ = db->AcquireStatement(positional_sql_, tr->Native());
    stmt_db_ = db;
    stmt_sql_ = positional_sql_;
    // Registration lets the connection reach this query through ReleaseNative when it goes away.
    db->Register(this);
  }
  if (out_meta_) {
    out_meta_->release();
    out_meta_ = nullptr;
  }

  Status st;
  // Input message: built from the values, the engine converts to the column
  // types. Its layout is kept while the values travel the same way.
  IMessageMetadata* inOrig = stmt_->getInputMetadata(&st);
  Check(st, db);
  std::vector<unsigned char> inBuf;
  try {
    unsigned count = inOrig->getCount(&st);
    Check(st, db);
    // marker_param_ is indexed by the engine's parameter number below, so the two counts must
    // agree.
    if (count != marker_param_.size())
      throw Exception("The statement expects " + std::to_string(count) + " parameters, the text names " +
                      std::to_string(marker_param_.size()));
    std::vector<Carrier> carriers(count);
    std::vector<std::string> texts(count);
    std::vector<std::pair<int, unsigned>> layout(count);
    std::vector<TFbColumn> targets(count);
    for (unsigned i = 0; i < count; ++i) {
      auto* p = static_cast<TNvFbField*>(ParamList()[marker_param_[i]].get());
      TFbColumn& col = targets[i];
      col.name = p->FieldName;
      // The lowest bit of a Firebird type code only says that the column is nullable. It is masked
      // off so that the code compares equal to the SQL_ constants.
      col.type = inOrig->getType(&st, i) & ~1u;
      col.subType = inOrig->getSubType(&st, i);
      col.scale = inOrig->getScale(&st, i);
      col.length = inOrig->getLength(&st, i);
      col.charSet = inOrig->getCharSet(&st, i);
      Check(st, db);
      p->SetColumn(col);
      const Variant& v = p->ParamValue();
      carriers[i] = CarrierFor(v, col.type);
      unsigned length = 0;
      if (carriers[i] == Carrier::Text) {
        texts[i] = v.AsString();
        if (texts[i].size() > 32765) throw Exception("Parameter " + p->FieldName + " is too long");
        // A text column's own length fits every value it takes; other
        // targets get lengths in steps, so that rows share a layout.
        length = static_cast<unsigned>(texts[i].empty() ? 1 : texts[i].size());
        // Three bytes for a text column of length 20 get 20; 25 bytes for the same column get 64
        // and go to the engine whole. Seventy bytes for a numeric column get 128. Rounding 32765
        // would give 32768, hence the upper limit.
        if (IsTextType(col.type) && length <= col.length)
          length = col.length;
        else
          length = std::min<unsigned>(32765, (length + 63) / 64 * 64);
      }
      layout[i] = {static_cast<int>(carriers[i]), length};
    }
    if (count > 0 && (!in_meta_ || layout != in_layout_)) {
      // The old layout goes before the new one is built, and in_layout_ is set only after success,
      // so a failure here makes the next run build again.
      ReleaseInputLayout();
      IMetadataBuilder* b = inOrig->getBuilder(&st);
      Check(st, db);
      try {
        for (unsigned i = 0; i < count; ++i) {
          const TFbColumn& col = targets[i];
          auto setPlain = [&](unsigned type, unsigned length) {
            b->setType(&st, i, type | 1);
            b->setSubType(&st, i, 0);
            b->setScale(&st, i, 0);
            b->setLength(&st, i, length);
          };
          switch (carriers[i]) {
            case Carrier::Null:
              // A null keeps the column's own description and is merely marked nullable, as there
              // is no value to convert.
              b->setType(&st, i, (col.type == SQL_NULL ? SQL_NULL : col.type) | 1);
              break;
            case Carrier::Text:
              setPlain(SQL_VARYING, layout[i].second);
              b->setCharSet(&st, i, IsTextType(col.type) ? col.charSet : 0);
              break;
            case Carrier::Int64: setPlain(SQL_INT64, 8); break;
            case Carrier::Double: setPlain(SQL_DOUBLE, 8); break;
            case Carrier::Timestamp: setPlain(SQL_TIMESTAMP, 8); break;
            case Carrier::Boolean: setPlain(SQL_BOOLEAN, 1); break;
            case Carrier::Blob: b->setType(&st, i, SQL_BLOB | 1); break;
          }
          Check(st, db);
        }
        in_meta_ = b->getMetadata(&st);
        Check(st, db);
      } catch (...) {
        b->release();
        throw;
      }
      b->release();
      in_layout_ = layout;
    }
    IMessageMetadata* inMeta = count > 0 ? in_meta_ : nullptr;
    if (inMeta) {
      inBuf.assign(inMeta->getMessageLength(&st), 0);
      Check(st, db);
      for (unsigned i = 0; i < count; ++i) {
        auto* p = static_cast<TNvFbField*>(ParamList()[marker_param_[i]].get());
        const Variant& v = p->ParamValue();
        unsigned off = inMeta->getOffset(&st, i);
        unsigned nullOff = inMeta->getNullOffset(&st, i);
        Check(st, db);
        unsigned char* at = inBuf.data() + off;
        // The null indicator is a 16-bit number beside the value: -1 for null, 0 for a value.
        Store<int16_t>(inBuf.data() + nullOff, carriers[i] == Carrier::Null ? -1 : 0);
        switch (carriers[i]) {
          case Carrier::Null: break;
          case Carrier::Text:
            // A varying text is a two-byte length followed by the bytes. The texts of the first
            // pass are used again, so they fit the lengths the layout was built from.
            Store<uint16_t>(at, static_cast<uint16_t>(texts[i].size()));
            std::memcpy(at + 2, texts[i].data(), texts[i].size());
            break;
          case Carrier::Int64:
            Store<int64_t>(at, v.Type() == VarType::Boolean ? (v.AsBoolean() ? 1 : 0) : v.AsInt64());
            break;
          case Carrier::Double: Store<double>(at, v.AsFloat()); break;
          case Carrier::Timestamp: Store<ISC_TIMESTAMP>(at, fbclient::ToIscTimestamp(v.AsDateTime())); break;
          case Carrier::Boolean: Store<FB_BOOLEAN>(at, v.AsBoolean() ? 1 : 0); break;
          case Carrier::Blob: {
            std::string data = v.AsString();
            ISC_QUAD id{};
            // The blob is created in the executing transaction, and only its id goes into the
            // message. A value of 70000 bytes is written as segments of 32768, 32768 and 4464; an
            // empty string makes a blob without segments, not a null.
            IBlob* blob = db->Native()->createBlob(&st, tr->Native(), &id, 0, nullptr);
            Check(st, db);
            for (size_t pos = 0; pos < data.size(); pos += 32768) {
              size_t len = std::min<size_t>(32768, data.size() - pos);
              blob->putSegment(&st, static_cast<unsigned>(len), data.data() + pos);
              if (st.Failed()) {
                blob->release();
                Check(st, db);
              }
            }
            blob->close(&st);
            if (st.Failed()) {
              blob->release();
              Check(st, db);
            }
            Store<ISC_QUAD>(at, id);
            break;
          }
        }
      }
    }

    unsigned type = stmt_->getType(&st);
    Check(st, db);
    // DDL can change the objects that cached statements were prepared against, so the cache is
    // emptied before it runs.
    if (type == isc_info_sql_stmt_ddl) db->FlushStatementCache();
    out_meta_ = stmt_->getOutputMetadata(&st);
    Check(st, db);
    columns_ = fbclient::ReadColumns(out_meta_, db);
    out_buf_.assign(out_meta_->getMessageLength(&st), 0);
    Check(st, db);

    if (type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd) {
      cursor_ = stmt_->openCursor(&st, tr->Native(), inMeta, inBuf.empty() ? nullptr : inBuf.data(), out_meta_, 0);
      Check(st, db);
      cursor_tr_ = tr;
      tr->Register(this);
      // The first row is fetched right away, so has_row_ already tells an empty result from a
      // filled one when DoExec returns.
      int rc = cursor_->fetchNext(&st, out_buf_.data());
      Check(st, db);
      has_row_ = rc == IStatus::RESULT_OK;
      record_count_ = has_row_ ? 1 : 0;
    } else {
      bool outputs = !columns_.empty();
      stmt_->execute(&st, tr->Native(), inMeta, inBuf.empty() ? nullptr : inBuf.data(), outputs ? out_meta_ : nullptr,
                     outputs ? out_buf_.data() : nullptr);
      Check(st, db);
      rows_affected_known_ = false;
      // Output columns without a select, as with INSERT ... RETURNING, mean one row written
      // straight into out_buf_. The transaction is recorded so that blobs in that row can still be
      // read.
      if (outputs) {
        singleton_ = true;
        has_row_ = true;
        cursor_tr_ = tr;
        tr->Register(this);
        record_count_ = 1;
      } else {
        record_count_ = 0;
      }
    }
  } catch (...) {
    inOrig->release();
    // A cursor whose first fetch failed is closed here. The statement itself is kept for another
    // try.
    if (cursor_ && !has_row_) CloseCursor();
    throw;
  }
  inOrig->release();
}

}  // namespace replidex
