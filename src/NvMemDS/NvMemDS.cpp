#include <replidex/NvMemDS/NvMemDS.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "Platform/AnsiStrings.h"

namespace replidex {

// ---------------------------------------------------------------------------
// TMemoryRecord

TMemoryRecord::TMemoryRecord(TNvMemoryData* memoryData) : TMemoryRecord(memoryData, true) {}

// A new record starts as an all-null row, using the packed form BindFields prepared. With
// updateParent false it has the layout but no id or place in rows_, and with no dataset it stays
// empty.
TMemoryRecord::TMemoryRecord(TNvMemoryData* memoryData, bool updateParent) : memory_data_(memoryData) {
  if (memory_data_) {
    Data = memory_data_->empty_packed_;
    Blobs.resize(static_cast<size_t>(memory_data_->slot_count_));
    if (updateParent) memory_data_->AddRecordObject(this);
  }
}

// joined_ tells whether rows_ still holds this record, so deleting a joined row also takes it out
// of the dataset, while a row already detached leaves the list alone.
TMemoryRecord::~TMemoryRecord() {
  if (memory_data_ && joined_) memory_data_->RemoveRecordObject(this);
}

int TMemoryRecord::Index() const {
  if (!memory_data_ || !joined_) return -1;
  const auto& rows = memory_data_->rows_;
  // The search runs from the end because a row just added sits there, which keeps InternalPost's
  // SetIndex call short.
  for (size_t i = rows.size(); i-- > 0;)
    if (rows[i] == this) return static_cast<int>(i);
  return -1;
}

void TMemoryRecord::SetIndex(int value) {
  int cur = Index();
  if (cur < 0 || cur == value) return;
  auto& rows = memory_data_->rows_;
  if (value < 0 || value >= static_cast<int>(rows.size()))
    throw EListError("List index out of bounds (" + std::to_string(value) + ")");
  rows.erase(rows.begin() + cur);
  rows.insert(rows.begin() + value, this);
  ++memory_data_->changes_;
}

void TNvMemoryData::AddRecordObject(TMemoryRecord* row) {
  rows_.push_back(row);
  row->joined_ = true;
  row->id_ = ++last_id_;
  ++changes_;
}

void TNvMemoryData::RemoveRecordObject(TMemoryRecord* row) {
  for (size_t i = rows_.size(); i-- > 0;)
    if (rows_[i] == row) {
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  row->joined_ = false;
  ++changes_;
}

// ---------------------------------------------------------------------------
// TNvMemoryData: structure

TNvMemoryData::TNvMemoryData(TComponent* owner) : TDataSet(owner) {}

TNvMemoryData::~TNvMemoryData() {
  ClearRecords();
  // Once the key list is gone, FieldDestroyed has nothing to do for the fields freed next.
  keys_.reset();
  // Field objects refer to the layout through the dataset: free them now.
  DestroyComponents();
}

TMemoryRecord* TNvMemoryData::Records(int index) const {
  if (index < 0 || index >= static_cast<int>(rows_.size()))
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return rows_[static_cast<size_t>(index)];
}

void TNvMemoryData::SetCapacity(int value) {
  if (value > 0) rows_.reserve(static_cast<size_t>(value));
}

void TNvMemoryData::ClearRecords() {
  std::vector<TMemoryRecord*> rows;
  rows.swap(rows_);
  ++changes_;
  for (TMemoryRecord* r : rows) {
    r->joined_ = false;
    delete r;
  }
  last_id_ = kNoID;
}

// A name that exists already and a type outside the four cases are both passed over without an
// error, so a caller that must know has to look the field up afterwards.
void TNvMemoryData::AddField(const std::string& name, TFieldType type, int size) {
  if (FindField(name)) return;
  TField* field;
  switch (type) {
    case ftString: field = new TStringField(this, ftString, size); break;
    case ftInteger: field = new TIntegerField(this); break;
    case ftFloat: field = new TFloatField(this); break;
    case ftBoolean: field = new TBooleanField(this); break;
    default: return;
  }
  try {
    field->SetFieldName(name);
    field->SetName(name);
    field->SetSize(type == ftString ? size : 0);
    field->SetDataSet(this);
  } catch (...) {
    // Reached when a setter rejects its value: the half-built field is freed before the exception
    // goes on.
    delete field;
    throw;
  }
}

namespace {
// Calculated and lookup fields get no definition, as they need no storage. The parts of a
// structured field become child definitions of its own definition, to any depth.
void AddDefsFromField(TFieldDefs& defs, TField* f) {
  if (f->FieldKind() != fkData) return;
  TFieldDef* d = defs.Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
  if (TADTField* adt = f->AsADT())
    for (int i = 0; i < adt->FieldCount(); ++i) AddDefsFromField(d->ChildDefs(), adt->Fields(i));
}

// Numbers the definitions from 1, each parent before its children: A, B with parts X and Y, then C
// become 1, 2, 3, 4, 5. SlotOf depends on this number being the position in slots_ plus one.
void Flatten(TFieldDefs& defs, std::vector<TFieldDef*>& out) {
  for (int i = 0; i < defs.Count(); ++i) {
    TFieldDef* d = defs.Items(i);
    out.push_back(d);
    d->FieldNo = static_cast<int>(out.size());
    if (d->HasChildDefs()) Flatten(d->ChildDefs(), out);
  }
}
}  // namespace

void TNvMemoryData::InternalInitFieldDefs() {
  // The definitions follow the field objects when there are any.
  if (FieldCount() == 0) return;
  // Cleared before the rebuild, otherwise reopening would add the same definitions again.
  FieldDefs().Clear();
  for (int i = 0; i < FieldCount(); ++i) AddDefsFromField(FieldDefs(), Fields(i));
}

void TNvMemoryData::InternalOpen() {
  if (DefaultFields()) {
    CreateFields();
  } else {
    for (TField* f : FieldList())
      if (f->FieldKind() == fkData && StorageClassOf(f->DataType()) == TStorageClass::Unsupported)
        UnknownFieldTypeError(f->DisplayName());
    InternalInitFieldDefs();
    FreeIndexList();
  }
  BindFields();
  record_pos_ = -1;
  ++changes_;
}

// Turns the definitions into storage slots, then gives each data field the number of its slot. It
// must run again whenever the definitions change, since offsets, buffer sizes and the packed form
// all come from it.
void TNvMemoryData::BindFields() {
  std::vector<TFieldDef*> flat;
  Flatten(FieldDefs(), flat);
  slots_.clear();
  data_size_ = 0;
  int blobs = 0;
  for (TFieldDef* d : flat) {
    Slot s{d->DataType, -1, 0, -1};
    switch (StorageClassOf(d->DataType)) {
      case TStorageClass::Row:
        // Each value is preceded by one flag byte, zero for null. Two values of 4 and 11 bytes get
        // offsets 0 and 5, and data_size_ becomes 17.
        s.offset = data_size_;
        s.length = StorageLength(d->DataType, d->Size);
        data_size_ += 1 + s.length;
        break;
      case TStorageClass::Blob: s.blob = blobs++; break;
      case TStorageClass::Unsupported: break;
    }
    slots_.push_back(s);
  }
  // Packing walks this shorter list, which leaves out blobs and keeps offset order. PackBlock,
  // UnpackBlock and PackedValue must all follow the same order, as a packed row carries no
  // offsets.
  block_slots_.clear();
  for (const Slot& s : slots_)
    if (s.offset >= 0) block_slots_.push_back({s.offset, s.length, s.type == ftString || s.type == ftFixedChar});
  // Needs block_slots_ and data_size_ to be complete: it packs an all-zero block, which is a row
  // of nulls, for new records to copy.
  PackBlock(std::vector<uint8_t>(static_cast<size_t>(data_size_), 0), empty_packed_);
  // Text values of variant fields travel in slots after the blobs.
  slot_count_ = blobs;
  // With two blob fields and one variant, the blobs use strings 0 and 1, the variant's text uses
  // 2, and slot_count_ ends at 3. A variant thus has both an offset and a string.
  for (Slot& s : slots_)
    if (s.type == ftVariant) s.blob = slot_count_++;
  for (TField* f : FieldList()) {
    // Calculated and lookup fields have no storage here: they read as null.
    if (f->FieldKind() != fkData) {
      f->SetFieldNo(0);
      continue;
    }
    TFieldDef* d;
    if (f->ParentField()) {
      // A part is looked up among its parent's child definitions, so the parent's number must have
      // been set earlier in this loop. Equal names under different parents do not clash.
      int parentNo = f->ParentField()->FieldNo();
      TFieldDef* pd = parentNo > 0 && parentNo <= static_cast<int>(flat.size()) ? flat[parentNo - 1] : nullptr;
      d = pd && pd->HasChildDefs() ? pd->ChildDefs().FindDef(f->FieldName()) : nullptr;
    } else {
      d = FieldDefs().FindDef(f->FieldName());
    }
    if (!d) FieldNotFoundError(f->FullName());
    f->SetFieldNo(d->FieldNo);
  }
}

// Closing discards the rows, and the automatic numbering starts again at 1 on the next open.
void TNvMemoryData::InternalClose() {
  ClearRecords();
  record_pos_ = -1;
  auto_inc_ = 1;
  FreeIndexList();
}

// The sizes come from BindFields, so a buffer allocated under one layout does not fit another.
void TNvMemoryData::AllocateBuffer(TRecordBuffer& buffer) {
  buffer.Data.assign(static_cast<size_t>(data_size_), 0);
  buffer.Blobs.assign(static_cast<size_t>(slot_count_), std::string());
  buffer.BookmarkData = 0;
  buffer.BookmarkFlag = bfCurrent;
}

// Zeroing clears the flag bytes too, which makes each stored value null. The sizes of both parts
// stay as allocated.
void TNvMemoryData::InternalInitRecord(TRecordBuffer& buffer) {
  std::fill(buffer.Data.begin(), buffer.Data.end(), 0);
  for (auto& b : buffer.Blobs) b.clear();
  buffer.BookmarkData = 0;
  buffer.BookmarkFlag = bfCurrent;
}

// A text value ends at its terminator; the bytes after it are not kept. Other
// values keep their full length.
void TNvMemoryData::PackBlock(const std::vector<uint8_t>& block, std::vector<uint8_t>& packed) const {
  auto textLength = [&](const BlockSlot& s) {
    return strnlen(reinterpret_cast<const char*>(block.data() + s.offset + 1), static_cast<size_t>(s.length));
  };
  size_t size = 0;
  for (const BlockSlot& s : block_slots_) {
    size += 1;
    if (!s.text) size += static_cast<size_t>(s.length);
    else if (block[static_cast<size_t>(s.offset)]) size += textLength(s) + 1;
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  for (const BlockSlot& s : block_slots_) {
    const uint8_t* p = block.data() + s.offset;
    out.push_back(p[0]);
    if (s.text) {
      if (!p[0]) continue;
      out.insert(out.end(), p + 1, p + 1 + textLength(s));
      out.push_back(0);
    } else {
      out.insert(out.end(), p + 1, p + 1 + s.length);
    }
  }
  packed.swap(out);
}

void TNvMemoryData::UnpackBlock(const std::vector<uint8_t>& packed, std::vector<uint8_t>& block) const {
  // Zeroing first gives null to slots the packed data does not reach and clears the bytes behind a
  // shorter text.
  block.assign(static_cast<size_t>(data_size_), 0);
  size_t at = 0;
  for (const BlockSlot& s : block_slots_) {
    if (at >= packed.size()) break;
    uint8_t* p = block.data() + s.offset;
    p[0] = packed[at++];
    if (s.text) {
      // A null text was packed as its flag alone, so the next byte already belongs to the
      // following slot.
      if (!p[0]) continue;
      const size_t n = strnlen(reinterpret_cast<const char*>(packed.data() + at), packed.size() - at);
      std::memcpy(p + 1, packed.data() + at, std::min(n, static_cast<size_t>(s.length)));
      // Steps over the text and its terminator, even if the copy above was cut to the slot's
      // length.
      at += n + 1;
    } else {
      const size_t n = std::min(static_cast<size_t>(s.length), packed.size() - at);
      std::memcpy(p + 1, packed.data() + at, n);
      at += n;
    }
  }
}

// Finds the flag byte of one value without unpacking the row. Text lengths vary, so the slots
// before it have to be walked. The pointer leads into packed and holds only while that is
// unchanged; a slot without an offset gives null.
const uint8_t* TNvMemoryData::PackedValue(const std::vector<uint8_t>& packed, const Slot& slot) const {
  size_t at = 0;
  for (const BlockSlot& s : block_slots_) {
    if (at >= packed.size()) return nullptr;
    if (s.offset == slot.offset) return packed.data() + at;
    const uint8_t flag = packed[at++];
    if (s.text) {
      if (flag) at += strnlen(reinterpret_cast<const char*>(packed.data() + at), packed.size() - at) + 1;
    } else {
      at += static_cast<size_t>(s.length);
    }
  }
  return nullptr;
}

// Returns null for field number 0, which BindFields gives to fields without storage, so callers
// must test the result.
const TNvMemoryData::Slot* TNvMemoryData::SlotOf(const TField* field) const {
  int n = field->FieldNo();
  if (n < 1 || n > static_cast<int>(slots_.size())) return nullptr;
  return &slots_[static_cast<size_t>(n - 1)];
}

// ---------------------------------------------------------------------------
// Reading rows

void TNvMemoryData::RecordToBuffer(const TMemoryRecord& row, TRecordBuffer& buffer) const {
  UnpackBlock(row.Data, buffer.Data);
  buffer.Blobs = row.Blobs;
  buffer.BookmarkData = row.id_;
  buffer.BookmarkFlag = bfCurrent;
}

// Tests the row at record_pos_, not one passed in, so callers move the cursor first. Without a
// handler every position is accepted; with one, a position outside the rows is refused, which is
// what ends the loops in GetRecord.
bool TNvMemoryData::RecordFilter() {
  bool accept = true;
  if (OnFilterRecord()) {
    if (record_pos_ >= 0 && record_pos_ < RecordCount()) {
      // In dsFilter state GetActiveRecBuf returns the filter buffer, so the handler's field reads
      // see the row under test and not the active record.
      TDataSetState saved = SetTempState(dsFilter);
      try {
        RecordToBuffer(*rows_[static_cast<size_t>(record_pos_)], FilterBuffer());
        TFilterRecordEvent handler = OnFilterRecord();
        handler(this, accept);
      } catch (const std::exception& e) {
        InternalHandleException(e);
      }
      RestoreState(saved);
    } else {
      accept = false;
    }
  }
  return accept;
}

TGetResult TNvMemoryData::GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) {
  TGetResult result = grOK;
  bool accept = true;
  int count = RecordCount();
  switch (mode) {
    case gmPrior:
      if (record_pos_ <= 0) {
        result = grBOF;
        record_pos_ = -1;
      } else {
        do {
          --record_pos_;
          if (Filtered()) accept = RecordFilter();
        } while (!accept && record_pos_ >= 0);
        if (!accept) {
          result = grBOF;
          record_pos_ = -1;
        }
      }
      break;
    case gmCurrent:
      if (record_pos_ < 0 || record_pos_ >= count) result = grError;
      else if (Filtered() && !RecordFilter()) result = grError;
      break;
    case gmNext:
      if (record_pos_ >= count - 1) {
        result = grEOF;
      } else {
        do {
          ++record_pos_;
          if (Filtered()) accept = RecordFilter();
        } while (!accept && record_pos_ <= count - 1);
        if (!accept) {
          result = grEOF;
          record_pos_ = count - 1;
        }
      }
      break;
  }
  if (result == grOK) RecordToBuffer(*rows_[static_cast<size_t>(record_pos_)], buffer);
  else if (result == grError && doCheck) DatabaseError(kNoDataFound);
  return result;
}

TRecordBuffer* TNvMemoryData::GetActiveRecBuf() {
  switch (State()) {
    case dsBrowse: return HasRecord() ? &ActiveBuffer() : nullptr;
    case dsEdit:
    case dsInsert:
    case dsCalcFields: return &ActiveBuffer();
    case dsFilter: return &FilterBuffer();
    default: return nullptr;
  }
}

bool TNvMemoryData::GetFieldData(TField* field, void* buffer) {
  TRecordBuffer* rec = GetActiveRecBuf();
  const Slot* slot = SlotOf(field);
  if (!rec || !slot) return false;
  if (slot->offset < 0) {
    if (slot->blob < 0) return false;
    return !rec->Blobs[static_cast<size_t>(slot->blob)].empty();
  }
  const uint8_t* p = rec->Data.data() + slot->offset;
  bool notNull = p[0] != 0;
  if (slot->type == ftVariant) {
    if (buffer) {
      auto* v = static_cast<TVariantData*>(buffer);
      std::memcpy(v->Bytes, p + 1, 16);
      v->Text = rec->Blobs[static_cast<size_t>(slot->blob)];
    }
    return notNull;
  }
  if (buffer && slot->length > 0) std::memcpy(buffer, p + 1, static_cast<size_t>(slot->length));
  if (notNull) {
    switch (slot->type) {
      case ftString:
      case ftFixedChar:
      case ftGuid: return p[1] != 0;
      case ftWideString: return p[1] != 0 || p[2] != 0;
      default: break;
    }
  }
  return notNull;
}

void TNvMemoryData::SetFieldData(TField* field, const void* buffer) {
  TDataSetState st = State();
  switch (st) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc: break;
    default: NotEditingError();
  }
  if (field->FieldKind() == fkData && (st == dsCalcFields || st == dsFilter)) NotEditingError();
  if (field->ReadOnly() && st != dsSetKey && st != dsFilter) FieldReadOnlyError(field->DisplayName());
  TRecordBuffer* rec = GetActiveRecBuf();
  const Slot* slot = SlotOf(field);
  if (!rec) NotEditingError();
  if (!slot || slot->offset < 0) DatabaseError("Field '" + field->DisplayName() + "' is not stored in the row");
  field->Validate();
  uint8_t* p = rec->Data.data() + slot->offset;
  if (buffer) {
    p[0] = 1;
    if (slot->type == ftVariant) {
      const auto* v = static_cast<const TVariantData*>(buffer);
      std::memcpy(p + 1, v->Bytes, 16);
      rec->Blobs[static_cast<size_t>(slot->blob)] = v->Text;
    } else if (slot->length > 0) {
      std::memcpy(p + 1, buffer, static_cast<size_t>(slot->length));
    }
  } else {
    p[0] = 0;
    std::memset(p + 1, 0, static_cast<size_t>(slot->length));
    if (slot->type == ftVariant) rec->Blobs[static_cast<size_t>(slot->blob)].clear();
  }
  if (st != dsCalcFields && st != dsFilter && st != dsNewValue) DataEvent(deFieldChange, field);
}

// ---------------------------------------------------------------------------
// Storing and removing rows

void TNvMemoryData::SetMemoryRecordData(TRecordBuffer& buffer, int index) {
  if (State() == dsFilter) NotEditingError();
  if (index < 0 || index >= RecordCount()) DatabaseError(kNoDataFound);
  TMemoryRecord& row = *rows_[static_cast<size_t>(index)];
  PackBlock(buffer.Data, row.Data);
  row.Blobs = buffer.Blobs;
  ++changes_;
}

// Gives a new row its automatic numbers, replacing whatever the buffer held. Several such fields
// in one row get the same number, and the counter moves once per row.
void TNvMemoryData::SetAutoIncFields(TRecordBuffer& buffer) {
  bool any = false;
  for (TField* f : FieldList()) {
    if (f->FieldKind() != fkData || f->DataType() != ftAutoInc) continue;
    const Slot* slot = SlotOf(f);
    if (!slot || slot->offset < 0) continue;
    uint8_t* p = buffer.Data.data() + slot->offset;
    p[0] = 1;
    std::memcpy(p + 1, &auto_inc_, 4);
    any = true;
  }
  if (any) ++auto_inc_;
}

// An edit overwrites the current row. An insert creates a row, places it at the cursor and then
// fills it.
void TNvMemoryData::InternalPost() {
  TDataSet::InternalPost();
  TRecordBuffer& buf = ActiveBuffer();
  if (State() == dsEdit) {
    SetMemoryRecordData(buf, record_pos_);
    return;
  }
  SetAutoIncFields(buf);
  // Must be worked out before the row is created, since the constructor already adds it to the
  // end. With 3 rows and the cursor at 3 the new row stays last, at index 3; with the cursor at 1
  // it is moved there.
  bool append = record_pos_ >= RecordCount();
  auto* row = new TMemoryRecord(this);
  if (append) {
    record_pos_ = RecordCount() - 1;
  } else {
    // In an empty table the cursor is -1, and the first row goes to index 0.
    int at = std::max(record_pos_, 0);
    row->SetIndex(at);
    record_pos_ = at;
  }
  SetMemoryRecordData(buf, record_pos_);
  buf.BookmarkData = row->id_;
  buf.BookmarkFlag = bfCurrent;
}

void TNvMemoryData::InternalDelete() {
  if (record_pos_ < 0 || record_pos_ >= RecordCount()) DatabaseError(kNoDataFound);
  // The record's destructor takes it out of rows_, so the counts below no longer include it.
  delete rows_[static_cast<size_t>(record_pos_)];
  // After deleting the last row the cursor steps back to the new last one, or to -1 if none is
  // left. Otherwise it stays and now names the following row. A filter can move it back further.
  if (record_pos_ >= RecordCount()) --record_pos_;
  if (Filtered())
    while (record_pos_ >= 0 && !RecordFilter()) --record_pos_;
  if (rows_.empty()) last_id_ = kNoID;
}

void TNvMemoryData::InternalGotoBookmark(int32_t id) {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i]->id_ == id) {
      // RecordFilter looks at record_pos_, so the cursor has to move before the test and return if
      // the row is refused. An id that is not found leaves the cursor where it was.
      int saved = record_pos_;
      record_pos_ = static_cast<int>(i);
      if (Filtered() && !RecordFilter()) record_pos_ = saved;
      return;
    }
}

// Removes the rows but leaves the dataset open. Automatic numbers go on from where they were; only
// closing resets them.
void TNvMemoryData::EmptyTable() {
  if (!Active()) return;
  CheckBrowseMode();
  ClearRecords();
  record_pos_ = -1;
  ClearBuffers();
  DataEvent(deDataSetChange);
}

// ---------------------------------------------------------------------------
// Cursor position, bookmarks, locate

int TNvMemoryData::RecNo() {
  CheckActive();
  UpdateCursorPos();
  // Record numbers start at 1. Before the first row the answer is still 1 if there are rows, and 0
  // if the table is empty.
  if (record_pos_ == -1 && RecordCount() > 0) return 1;
  return record_pos_ + 1;
}

void TNvMemoryData::SetRecNo(int value) {
  CheckBrowseMode();
  // A number outside the rows is ignored and the cursor does not move.
  if (value >= 1 && value <= RecordCount()) {
    record_pos_ = value - 1;
    Resync();
  }
}

bool TNvMemoryData::BookmarkValid(const TBookmark& bookmark) {
  // Only the range of the id is tested. The id of a single deleted row still passes, and going to
  // it then leaves the cursor alone.
  return Active() && bookmark && *bookmark > kNoID && *bookmark <= last_id_;
}

// A missing bookmark sorts before a present one. Ids are compared, so the order is that of
// creation, not of position in rows_.
int TNvMemoryData::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (!a && !b) return 0;
  if (!b) return 1;
  if (!a) return -1;
  return (*a > *b) - (*a < *b);
}

bool TNvMemoryData::Locate(const std::string& keyFields, const std::vector<Variant>& keyValues,
                           TLocateOptions options) {
  DoBeforeScroll();
  bool result = DataSetLocateThrough(this, keyFields, keyValues, options);
  if (result) {
    DataEvent(deDataSetChange);
    DoAfterScroll();
  }
  return result;
}

bool DataSetLocateThrough(TDataSet* ds, const std::string& keyFields, const std::vector<Variant>& keyValues,
                          TLocateOptions options) {
  ds->CheckBrowseMode();
  // Both ends at once means there is no record to compare.
  if (ds->Bof() && ds->Eof()) return false;
  std::vector<TField*> fields = ds->GetFieldList(keyFields);
  auto compareField = [&](TField* f, const Variant& value) {
    if (f->DataType() == ftString) {
      std::string s = f->AsString();
      // A null search value is compared as an empty text, so it finds empty and null fields alike.
      std::string v = value.IsNull() ? std::string() : value.AsString();
      // Only the field's text is shortened: "Smi" finds "Smith", but "Smith" does not find "Smi".
      if (options.Contains(loPartialKey) && s.size() > v.size()) s.resize(v.size());
      if (options.Contains(loCaseInsensitive)) return AnsiCompareText(s, v) == 0;
      return s == v;
    }
    return VarSameValue(f->Value(), value);
  };
  auto compareRecord = [&] {
    // With one key field a missing value is compared as null. With several, a missing value means
    // no match.
    if (fields.size() == 1) return compareField(fields[0], keyValues.empty() ? Variant() : keyValues[0]);
    for (size_t i = 0; i < fields.size(); ++i)
      if (i >= keyValues.size() || !compareField(fields[i], keyValues[i])) return false;
    return true;
  };
  // The current record is tried first, so a match there moves nothing. Otherwise the search starts
  // at the first record and not after the current one.
  if (compareRecord()) return true;
  bool result = false;
  ds->DisableControls();
  TBookmark bookmark = ds->GetBookmark();
  try {
    ds->First();
    while (!ds->Eof()) {
      if (compareRecord()) {
        result = true;
        break;
      }
      ds->Next();
    }
  } catch (...) {
    ds->EnableControls();
    throw;
  }
  try {
    // Without a match the cursor returns to the record it was on before the search.
    if (!result && ds->BookmarkValid(bookmark)) ds->GotoBookmark(bookmark);
  } catch (...) {
    ds->EnableControls();
    throw;
  }
  ds->EnableControls();
  return result;
}

// ---------------------------------------------------------------------------
// Blobs

std::unique_ptr<TStream> TNvMemoryData::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  return std::make_unique<TMemBlobStream>(field, mode);
}

// Reads the blob from the stored row, not from the buffer being edited. The cursor is held within
// the rows: -1 reads the first, a position past the end the last.
const std::string& TNvMemoryData::StoredBlob(const Slot& slot) const {
  static const std::string empty;
  if (rows_.empty() || slot.blob < 0) return empty;
  int pos = record_pos_ < 0 ? 0 : std::min(record_pos_, static_cast<int>(rows_.size()) - 1);
  return rows_[static_cast<size_t>(pos)]->Blobs[static_cast<size_t>(slot.blob)];
}

void TNvMemoryData::SetBlobData(TField* field, TRecordBuffer* buffer, std::string value) {
  if (std::string* v = BlobValueForWrite(field, buffer)) *v = std::move(value);
}

// Gives direct access to the blob string of the active buffer. Any other buffer gives null, which
// SetBlobData and Write treat as nothing to do. The change reaches the row only when the record is
// posted.
std::string* TNvMemoryData::BlobValueForWrite(TField* field, TRecordBuffer* buffer) {
  const Slot* slot = SlotOf(field);
  if (!slot || slot->blob < 0 || buffer != &ActiveBuffer()) return nullptr;
  if (State() == dsFilter) NotEditingError();
  return &buffer->Blobs[static_cast<size_t>(slot->blob)];
}

void TNvMemoryData::CloseBlob(TField* field) {
  const Slot* slot = SlotOf(field);
  if (!slot || slot->blob < 0) return;
  std::string& value = ActiveBuffer().Blobs[static_cast<size_t>(slot->blob)];
  if (record_pos_ >= 0 && record_pos_ < RecordCount() && State() == dsEdit)
    value = rows_[static_cast<size_t>(record_pos_)]->Blobs[static_cast<size_t>(slot->blob)];
  else value.clear();
}

TMemBlobStream::TMemBlobStream(TField* field, TBlobStreamMode mode)
    : field_(field), dataset_(dynamic_cast<TNvMemoryData*>(field->DataSet())), mode_(mode) {
  if (!dataset_) DatabaseError("Field '" + field->DisplayName() + "' does not belong to an in-memory dataset");
  buffer_ = dataset_->GetActiveRecBuf();
  const auto* slot = dataset_->SlotOf(field);
  // Without a buffer or blob slot the stream stays unopened: it reads and writes nothing instead
  // of raising an error.
  if (!buffer_ || !slot || slot->blob < 0) {
    buffer_ = nullptr;
    return;
  }
  // The first write to an unmodified field checks that the field and dataset may be changed. Once
  // the field is modified these checks are not repeated.
  if (!field_->Modified() && mode_ != bmRead) {
    if (field_->ReadOnly()) FieldReadOnlyError(field_->DisplayName());
    if (dataset_->State() != dsEdit && dataset_->State() != dsInsert) NotEditingError();
    cached_ = true;
  } else {
    // While a filter runs the buffer is not the active one, so Value reads the stored row at
    // record_pos_, which is the row under test.
    cached_ = buffer_ == &dataset_->ActiveBuffer();
  }
  opened_ = true;
  // Opening for writing alone empties the value at once, so it counts as changed even if nothing
  // is written afterwards.
  if (mode_ == bmWrite) Truncate();
}

// The change is announced once, when the stream is freed, not per write, so the field and dataset
// must outlive it. Exceptions from the event are handled here because one leaving a destructor
// would end the program.
TMemBlobStream::~TMemBlobStream() {
  if (opened_ && modified_) field_->SetModified(true);
  if (modified_) {
    try {
      dataset_->DataEvent(deFieldChange, field_);
    } catch (const std::exception& e) {
      HandleApplicationException(e);
    }
  }
}

const std::string& TMemBlobStream::Value() const {
  const auto* slot = dataset_->SlotOf(field_);
  if (cached_) return buffer_->Blobs[static_cast<size_t>(slot->blob)];
  return dataset_->StoredBlob(*slot);
}

int32_t TMemBlobStream::Read(void* buffer, int32_t count) {
  // Before the start (a negative seek) there is nothing to read.
  if (!opened_ || count <= 0 || position_ < 0) return 0;
  const std::string& v = Value();
  int32_t size = static_cast<int32_t>(v.size());
  // Near the end only the rest is read: with 10 bytes, position 8 and a count of 5, n is 2.
  int32_t n = std::min(count, size - position_);
  if (n <= 0) return 0;
  std::memcpy(buffer, v.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TMemBlobStream::Write(const void* buffer, int32_t count) {
  if (!opened_ || !cached_ || mode_ == bmRead || count <= 0) return 0;
  if (position_ < 0) position_ = 0;
  // Written as a subtraction because position_ + count could overflow. A write that would end past
  // the 32-bit limit stores nothing.
  if (count > INT32_MAX - position_) return 0;
  // The value is changed in place, so that writing in chunks costs no copy of what is already there.
  std::string* v = dataset_->BlobValueForWrite(field_, buffer_);
  if (!v) return 0;
  // The string only grows here. Writing 2 bytes at position 5 of a 3-byte value makes it 7 long,
  // with zero bytes at 3 and 4; a shorter write in the middle keeps what follows.
  if (static_cast<size_t>(position_) + static_cast<size_t>(count) > v->size())
    v->resize(static_cast<size_t>(position_) + static_cast<size_t>(count));
  std::memcpy(v->data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  modified_ = true;
  return count;
}

// The position is not limited to the value: Read returns nothing outside it, and Write starts at 0
// if it is negative. From the end, offset -4 in a 10-byte value gives 6.
int32_t TMemBlobStream::Seek(int32_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: position_ = offset; break;
    case soCurrent: position_ += offset; break;
    case soEnd: position_ = (opened_ ? static_cast<int32_t>(Value().size()) : 0) + offset; break;
  }
  return position_;
}

// Empties the whole value whatever the position, and leaves position_ unchanged.
void TMemBlobStream::Truncate() {
  if (opened_ && cached_ && mode_ != bmRead) {
    dataset_->SetBlobData(field_, buffer_, std::string());
    modified_ = true;
  }
}

// keys_ holds plain pointers, so a field has to be taken out before it is gone or GetIsIndexField
// would compare against a dead one.
void TNvMemoryData::FieldDestroyed(TField* field) {
  if (keys_) keys_->erase(std::remove(keys_->begin(), keys_->end(), field), keys_->end());
}

bool TNvMemoryData::GetIsIndexField(TField* field) const {
  return keys_ && std::find(keys_->begin(), keys_->end(), field) != keys_->end();
}

}  // namespace replidex
