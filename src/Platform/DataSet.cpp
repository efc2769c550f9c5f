#include <replidex/Platform/DataSet.h>

#include <algorithm>

#include "Platform/AnsiStrings.h"

namespace replidex {

// ---------------------------------------------------------------------------
// Errors and helpers

namespace {
// Being a local static, the handler is built on first use, so code running during static
// initialisation can already reach it.
TApplicationExceptionHandler& AppHandler() {
  static TApplicationExceptionHandler handler;
  return handler;
}
std::string Quoted(const std::string& name) { return "'" + name + "'"; }
}  // namespace

// Returns the handler that was in force, so a caller can install its own for a while and put the
// old one back. The moved-from object is overwritten at once.
TApplicationExceptionHandler SetApplicationExceptionHandler(TApplicationExceptionHandler handler) {
  TApplicationExceptionHandler old = std::move(AppHandler());
  AppHandler() = std::move(handler);
  return old;
}

// Does nothing when no handler is installed.
void HandleApplicationException(const std::exception& e) {
  if (AppHandler()) AppHandler()(e);
}

const char* const kNoDataFound = "No data found";

// Each helper below leaves by exception. Callers such as FieldByName count on that and use the
// checked value straight afterwards.
void DatabaseError(const std::string& message) { throw EDatabaseError(message); }
void FieldNotFoundError(const std::string& name) { DatabaseError("Field " + Quoted(name) + " not found"); }
void NotEditingError() { DatabaseError("Dataset not in edit or insert mode"); }
void FieldReadOnlyError(const std::string& n) { DatabaseError("Field " + Quoted(n) + " cannot be modified"); }
void FieldRequiredError(const std::string& n) { DatabaseError("Field " + Quoted(n) + " must have a value"); }
void DataSetEmptyError() { DatabaseError("Cannot perform this operation on an empty dataset"); }
void UnknownFieldTypeError(const std::string& n) { DatabaseError("Field " + Quoted(n) + " is of an unknown type"); }
void FieldTypeMismatchError(const std::string& n) { DatabaseError("Type mismatch for field " + Quoted(n)); }
void DataSetOpenError() { DatabaseError("Cannot perform this operation on an open dataset"); }
void DataSetClosedError() { DatabaseError("Cannot perform this operation on a closed dataset"); }

namespace {
bool IsNumber(const Variant& v) { return v.IsNumeric() || v.Type() == VarType::DateTime; }
double NumberOf(const Variant& v) { return v.Type() == VarType::DateTime ? v.AsDateTime() : v.AsFloat(); }
}  // namespace

// Null equals null and nothing else. If either side is a boolean, both are read as booleans, and a
// value that cannot be converted counts as different rather than raising.
bool VarSameValue(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  VarType ta = a.Type(), tb = b.Type();
  if (ta == VarType::Boolean || tb == VarType::Boolean) {
    try {
      return a.AsBoolean() == b.AsBoolean();
    } catch (const EConvertError&) {
      return false;
    }
  }
  if (ta == VarType::String && tb == VarType::String) return a.AsString() == b.AsString();
  // Whole numbers are compared as int64. Going through double would make 9007199254740993 and
  // 9007199254740992 look equal.
  if ((ta == VarType::Integer || ta == VarType::Int64) && (tb == VarType::Integer || tb == VarType::Int64))
    return a.AsInt64() == b.AsInt64();
  if (IsNumber(a) && IsNumber(b)) return NumberOf(a) == NumberOf(b);
  // A text against a number: compare by value when the text reads as one.
  const Variant& text = ta == VarType::String ? a : b;
  // A text has to parse before it can match, so "1.50" equals 1.5 while "abc" equals no number.
  // For a date-time partner the text is parsed as a date and time instead of as a float.
  const Variant& num = ta == VarType::String ? b : a;
  double d;
  if (num.Type() == VarType::DateTime) {
    if (!TryStrToDateTime(text.AsString(), d)) return false;
    return d == num.AsDateTime();
  }
  if (!TryStrToFloat(text.AsString(), d)) return false;
  return d == num.AsFloat();
}

// ---------------------------------------------------------------------------
// TStream

int32_t TStream::Size() {
  // The size is found by seeking to the end, so the old position is saved first and restored
  // afterwards. A caller's read position is therefore unchanged.
  int32_t cur = Seek(0, soCurrent);
  int32_t size = Seek(0, soEnd);
  Seek(cur, soBeginning);
  return size;
}

std::string TStream::ReadString() {
  // Reads from the current position, not from the start: with 10 bytes and position 4 the result
  // has at most 6. The string then shrinks to the count that Read reports.
  int32_t n = Size() - Position();
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) s.resize(static_cast<size_t>(Read(s.data(), n)));
  return s;
}

void TStream::WriteString(const std::string& bytes) {
  if (!bytes.empty()) Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// TDataSet

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner),
      field_defs_(std::make_unique<TFieldDefs>(this)),
      active_(std::make_unique<TRecordBuffer>()),
      temp_(std::make_unique<TRecordBuffer>()),
      filter_(std::make_unique<TRecordBuffer>()) {}

TDataSet::~TDataSet() {
  // Owned fields first (they refer back to the dataset), then detach the rest.
  DestroyComponents();
  // Fields owned by something else outlive the dataset. Clearing their pointer keeps their
  // destructors from calling into it.
  std::vector<TField*> rest = FieldList();
  for (TField* f : rest) f->dataset_ = nullptr;
  fields_.clear();
  FieldListChanged();
}

TField* TDataSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return fields_[static_cast<size_t>(index)];
}

// Tries the remembered names, then top-level names, then full paths if the name has a dot. Hits
// are kept in lookup_ and misses are not, so a field added later is still found. The remembered
// pointers must be dropped when fields are renamed, moved or destroyed.
TField* TDataSet::FindField(const std::string& name) const {
  if (auto it = lookup_.find(name); it != lookup_.end()) return it->second;
  for (TField* f : fields_)
    if (SameText(f->FieldName(), name)) return lookup_[name] = f;
  if (name.find('.') != std::string::npos)
    for (TField* f : FieldList())
      if (SameText(f->FullName(), name)) return lookup_[name] = f;
  return nullptr;
}

TField* TDataSet::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (!f) FieldNotFoundError(name);
  return f;
}

namespace {
// Places a parent before its children; DestroyFields relies on this order when it walks the list
// backwards.
void AddWithChildren(std::vector<TField*>& out, TField* f) {
  out.push_back(f);
  if (TADTField* adt = f->AsADT())
    for (int i = 0; i < adt->FieldCount(); ++i) AddWithChildren(out, adt->Fields(i));
}
}  // namespace

// The flat list, nested fields included, is rebuilt on the first call after a change. The result
// refers to the cached vector, so code that adds or deletes fields while looping needs its own
// copy.
const std::vector<TField*>& TDataSet::FieldList() const {
  if (!field_list_valid_) {
    field_list_.clear();
    for (TField* f : fields_) AddWithChildren(field_list_, f);
    field_list_valid_ = true;
  }
  return field_list_;
}

// Splits at semicolons and trims each part, so "ID; NAME" gives two fields in that order. An empty
// list or a trailing semicolon looks up an empty name, which raises unless some field has one.
std::vector<TField*> TDataSet::GetFieldList(const std::string& names) const {
  std::vector<TField*> out;
  size_t start = 0;
  for (;;) {
    size_t sep = names.find(';', start);
    std::string name = Trim(names.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    out.push_back(FieldByName(name));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return out;
}

void TDataSet::AddFieldObject(TField* field) {
  // A field already in the list is not added twice.
  if (std::find(fields_.begin(), fields_.end(), field) == fields_.end()) fields_.push_back(field);
  FieldListChanged();
}

void TDataSet::RemoveFieldObject(TField* field) {
  fields_.erase(std::remove(fields_.begin(), fields_.end(), field), fields_.end());
  FieldListChanged();
}

void TDataSet::UpdateFieldDefs() { InternalInitFieldDefs(); }

void TDataSet::CreateFields() {
  // The dataset becomes the owner, so these fields are destroyed with it. Each top-level
  // definition creates its nested fields as well.
  for (int i = 0; i < field_defs_->Count(); ++i) field_defs_->Items(i)->CreateField(this);
}

void TDataSet::DestroyFields() {
  // Children before their parents, the last created first; each field
  // removes itself from the lists and from its owner.
  std::vector<TField*> all = FieldList();  // a copy: deleting changes the list
  for (auto it = all.rbegin(); it != all.rend(); ++it) delete *it;
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DataSetClosedError();
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) DataSetOpenError();
}

// A real change of state also resets modified_, so each edit starts as unmodified. Setting the
// present state again does nothing and sends no event.
void TDataSet::SetState(TDataSetState value) {
  if (state_ != value) {
    state_ = value;
    modified_ = false;
    DataEvent(deUpdateState);
  }
}

// Switches the state without an event and without touching modified_. The caller must put the
// returned state back.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  TDataSetState old = state_;
  state_ = value;
  return old;
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  if (event == deFieldChange && field) {
    // Changes to other kinds of field do not mark the record as modified, so they alone do not
    // make CheckBrowseMode post it.
    if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) modified_ = true;
    field->Change();
  }
  // Disabling controls silences the listeners alone; the bookkeeping above still takes place.
  if (OnDataEvent && disable_count_ == 0) OnDataEvent(this, event, field);
}

void TDataSet::EnableControls() {
  // Calls may be nested: after two disables, the second enable sends one deDataSetChange in place
  // of the events held back. The count does not go below zero.
  if (disable_count_ > 0 && --disable_count_ == 0 && Active()) DataEvent(deDataSetChange);
}

void TDataSet::AllocateBuffers() {
  AllocateBuffer(*active_);
  AllocateBuffer(*temp_);
  AllocateBuffer(*filter_);
  has_record_ = false;
}

void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    DoBeforeOpen();
    // Remembers whether the dataset had no fields before opening. If so, the fields created by
    // opening are temporary and are destroyed on close or on failure, while fields set up
    // beforehand are kept.
    default_fields_ = fields_.empty();
    try {
      InternalOpen();
      AllocateBuffers();
      cursor_open_ = true;
    } catch (...) {
      cursor_open_ = false;
      try {
        // An error while cleaning up is swallowed so that the caller receives the one that made
        // opening fail.
        InternalClose();
      } catch (...) {
      }
      if (default_fields_) DestroyFields();
      default_fields_ = false;
      throw;
    }
    bof_ = true;
    SetState(dsBrowse);
    ReadFirstRecord();
    DoAfterOpen();
    if (!IsEmpty()) DoAfterScroll();
  } else {
    DoBeforeClose();
    // The state changes before the cursor closes, so listeners to deUpdateState already see an
    // inactive dataset.
    SetState(dsInactive);
    cursor_open_ = false;
    has_record_ = false;
    bof_ = eof_ = true;
    InternalClose();
    if (default_fields_) DestroyFields();
    default_fields_ = false;
    DoAfterClose();
  }
}

// Rewinds and then fetches forward, which makes the first record current. On an empty set both
// bof_ and eof_ become true and the cursor is marked as out of step. It sends no events, so
// SetActive and First add their own.
void TDataSet::ReadFirstRecord() {
  ClearBuffers();
  InternalFirst();
  has_record_ = GetRecord(*active_, gmNext, true) == grOK;
  cursor_pos_changed_ = !has_record_;
  bof_ = true;
  eof_ = !has_record_;
}

void TDataSet::First() {
  // A pending edit is posted or cancelled before the move, and an error from Post stops it here.
  CheckBrowseMode();
  DoBeforeScroll();
  ReadFirstRecord();
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  // The mirror of ReadFirstRecord: the cursor goes to the end and one step back fetches the last
  // record.
  InternalLast();
  has_record_ = GetRecord(*active_, gmPrior, true) == grOK;
  cursor_pos_changed_ = !has_record_;
  eof_ = true;
  bof_ = !has_record_;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    DoBeforeScroll();
    bof_ = eof_ = false;
    UpdateCursorPos();
    while (distance != 0) {
      TGetMode mode = distance > 0 ? gmNext : gmPrior;
      if (GetRecord(*temp_, mode, true) == grOK) {
        std::swap(active_, temp_);
        has_record_ = true;
        distance += distance > 0 ? -1 : 1;
        moved += mode == gmNext ? 1 : -1;
      } else {
        if (mode == gmNext) eof_ = true;
        else bof_ = true;
        CursorPosChanged();
        break;
      }
    }
    if (!has_record_) bof_ = eof_ = true;
    DataEvent(deDataSetScroll);
    DoAfterScroll();
  }
  return moved;
}

void TDataSet::UpdateCursorPos() {
  if (!cursor_pos_changed_) return;
  if (has_record_) {
    switch (active_->BookmarkFlag) {
      case bfCurrent:
      case bfInserted: InternalSetToRecord(*active_); break;
      case bfBOF: InternalFirst(); break;
      case bfEOF: InternalLast(); break;
    }
  }
  cursor_pos_changed_ = false;
}

void TDataSet::Resync() {
  // The order matters: the record at the cursor is preferred, then the following one, then the
  // preceding one. When the last record is gone, the one before it becomes current. If all three
  // fail, the dataset counts as empty.
  has_record_ = GetRecord(*active_, gmCurrent, false) == grOK || GetRecord(*active_, gmNext, false) == grOK ||
                GetRecord(*active_, gmPrior, false) == grOK;
  cursor_pos_changed_ = false;
  bof_ = eof_ = !has_record_;
  DataEvent(deDataSetChange);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  UpdateCursorPos();
  InternalRefresh();
  // The refreshed data may no longer contain the old record, so the current one is fetched again
  // or a neighbour takes its place.
  Resync();
  DoAfterRefresh();
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  if (state_ == dsEdit || state_ == dsInsert) {
    if (modified_) Post();
    else Cancel();
  } else if (state_ == dsSetKey) {
    SetState(dsBrowse);
  }
}

// Runs a step and lets the handler decide after an EDatabaseError. The default daFail passes the
// original exception on, and daAbort leaves through Abort. Other answers run the step again, so a
// step must bear repeating after a failure.
void TDataSet::CheckOperation(const std::function<void()>& step, const TDataSetErrorEvent& handler) {
  for (;;) {
    try {
      step();
      return;
    } catch (const EDatabaseError& e) {
      TDataAction action = daFail;
      if (handler) handler(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
    }
  }
}

// Drops the buffers of modified blobs. Callers do this after InternalPost, InternalCancel or
// InternalDelete, since until then the edited contents may still be needed.
void TDataSet::FreeFieldBuffers() {
  for (TField* f : FieldList())
    if (f->IsBlob() && f->Modified()) {
      CloseBlob(f);
      f->SetModified(false);
    }
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  // The new-record handler assigns default values, so the dataset must be in insert state before
  // it runs. If it raises, the new row is dropped and the dataset goes back to browsing.
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync();
    throw;
  }
  // Defaults set by the handler do not count as changes, so a row nobody touches afterwards is
  // cancelled by CheckBrowseMode.
  modified_ = false;
  DataEvent(deDataSetChange);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Append() {
  BeginInsertAppend();
  UpdateCursorPos();
  InternalLast();
  InternalInitRecord(*active_);
  // Marks the new row as belonging at the end, where UpdateCursorPos will look for it.
  active_->BookmarkFlag = bfEOF;
  has_record_ = true;
  bof_ = eof_ = false;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  UpdateCursorPos();
  // Saved before InternalInitRecord prepares the same buffer for the new row. The bookmark then
  // goes back in, so the new row remembers the record it was inserted at. An empty dataset has
  // none and uses bfBOF.
  int32_t current = active_->BookmarkData;
  bool had = has_record_;
  InternalInitRecord(*active_);
  if (had) {
    active_->BookmarkFlag = bfInserted;
    active_->BookmarkData = current;
  } else {
    active_->BookmarkFlag = bfBOF;
  }
  has_record_ = true;
  bof_ = eof_ = false;
  InternalInsert();
  EndInsertAppend();
}

// Does nothing when a record is already being edited or inserted. With no current record it starts
// an insert instead, so callers must not assume the state is dsEdit afterwards.
void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  if (!has_record_) {
    Insert();
    return;
  }
  CheckBrowseMode();
  DoBeforeEdit();
  UpdateCursorPos();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  SetState(dsEdit);
  DataEvent(deRecordChange);
  DoAfterEdit();
}

void TDataSet::InternalPost() {
  // Nested fields are checked too, since FieldList includes them. An ADT field is skipped because
  // it has no value of its own. The first missing value raises.
  for (TField* f : FieldList())
    if (f->FieldKind() == fkData && f->Required() && f->DataType() != ftADT && f->IsNull())
      FieldRequiredError(f->DisplayName());
}

void TDataSet::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) NotEditingError();
  DataEvent(deCheckBrowseMode);
  DoBeforePost();
  // The state changes after this step succeeds. If posting fails, the dataset stays in edit or
  // insert state with the values in place, so they can be corrected and posted again.
  CheckOperation([this] { InternalPost(); }, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync();
  DoAfterPost();
}

void TDataSet::Cancel() {
  // Calling this outside an edit or insert is harmless and sends no events.
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  DoBeforeCancel();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync();
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  // A row still being inserted is not stored yet, so deleting it means cancelling it; the delete
  // events are not sent.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (!has_record_) DataSetEmptyError();
  DataEvent(deCheckBrowseMode);
  DoBeforeDelete();
  DoBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // Picks the record that takes the place of the deleted one.
  Resync();
  DoAfterDelete();
  DoAfterScroll();
}

// Values are matched to top-level fields by position, and surplus ones are ignored. A null skips
// its field rather than clearing it: {1, Null, "x"} sets the first and third fields and leaves the
// second with its default.
void TDataSet::SetFieldValues(const std::vector<Variant>& values) {
  size_t n = std::min(values.size(), fields_.size());
  for (size_t i = 0; i < n; ++i)
    if (!values[i].IsNull()) fields_[i]->SetValue(values[i]);
}

void TDataSet::AppendRecord(const std::vector<Variant>& values) {
  // If assigning a value or posting raises, the dataset stays in insert state and the caller has
  // to correct the row or cancel it.
  Append();
  SetFieldValues(values);
  Post();
}

void TDataSet::InsertRecord(const std::vector<Variant>& values) {
  Insert();
  SetFieldValues(values);
  Post();
}

void TDataSet::SetFiltered(bool value) {
  if (Active()) {
    // Comes before the switch so that a pending edit is finished under the old filter setting.
    CheckBrowseMode();
    if (filtered_ != value) {
      filtered_ = value;
      // The current record may not belong to the new selection, so reading starts again from the
      // first.
      First();
    }
  } else {
    filtered_ = value;
  }
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (Active()) {
    CheckBrowseMode();
    on_filter_record_ = std::move(handler);
    // A handler has no effect on the records while filtering is off, so the position is kept in
    // that case.
    if (filtered_) First();
  } else {
    on_filter_record_ = std::move(handler);
  }
}

TBookmark TDataSet::GetBookmark() const {
  // A row being inserted has no stored position, so no bookmark is given for it.
  if (!Active() || !has_record_ || state_ == dsInsert) return std::nullopt;
  return active_->BookmarkData;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // An empty bookmark is ignored before anything else happens, so a pending edit stays open.
  if (!bookmark) return;
  CheckBrowseMode();
  DoBeforeScroll();
  UpdateCursorPos();
  InternalGotoBookmark(*bookmark);
  Resync();
  DoAfterScroll();
}

// The base class has no search of its own and reports that nothing was found, leaving the position
// as it is.
bool TDataSet::Locate(const std::string&, const std::vector<Variant>&, TLocateOptions) { return false; }

}  // namespace replidex
