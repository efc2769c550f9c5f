// Sorting, structure copying and bulk loading of TNvMemoryData.
#include <algorithm>
#include <cstring>
#include <limits>

#include <replidex/NvMemDS/NvMemDS.h>
#include "Platform/AnsiStrings.h"

namespace replidex {

// ---------------------------------------------------------------------------
// Sorting

void TNvMemoryData::CreateIndexList(const std::string& fieldNames) {
  if (keys_) keys_->clear();
  else keys_.emplace();
  try {
    for (TField* f : GetFieldList(fieldNames)) {
      if (f->FieldKind() != fkData || StorageClassOf(f->DataType()) != TStorageClass::Row)
        FieldTypeMismatchError(f->DisplayName());
      keys_->push_back(f);
    }
  } catch (...) {
    FreeIndexList();
    throw;
  }
}

void TNvMemoryData::SortOnFields(const std::string& fieldNames, bool caseInsensitive, bool descending) {
  CreateIndexList(fieldNames);
  // The flags change only once the key list is built. List and flags outlast the call, so a later
  // Sort() repeats this order.
  case_insensitive_ = caseInsensitive;
  descending_ = descending;
  try {
    Sort();
  } catch (...) {
    FreeIndexList();
    throw;
  }
}

void TNvMemoryData::Sort() {
  if (!Active() || rows_.empty()) return;
  CheckBrowseMode();
  // The bookmark goes by row ID, not position, so it still finds the same row after the
  // reordering.
  TBookmark current = GetBookmark();
  QuickSort(0, RecordCount() - 1, [this](TMemoryRecord* a, TMemoryRecord* b) { return CompareRecords(a, b); });
  try {
    AllocateBuffers();
  } catch (...) {
    // Without buffers the dataset cannot stay open, so it is marked inactive before the error goes
    // on.
    SetState(dsInactive);
    SetCursorOpen(false);
    throw;
  }
  GotoBookmark(current);
  Resync();
}

void TNvMemoryData::QuickSort(int L, int R, const TCompareRecords& compare) {
  ++changes_;
  int I, J;
  do {
    I = L;
    J = R;
    TMemoryRecord* P = rows_[static_cast<size_t>((L + R) / 2)];
    do {
      while (compare(rows_[static_cast<size_t>(I)], P) < 0) ++I;
      while (compare(rows_[static_cast<size_t>(J)], P) > 0) --J;
      if (I <= J) {
        std::swap(rows_[static_cast<size_t>(I)], rows_[static_cast<size_t>(J)]);
        ++I;
        --J;
      }
    } while (I <= J);
    if (L < J) QuickSort(L, J, compare);
    L = I;
  } while (I < R);
}

namespace {
template <typename T>
int CompareNum(const uint8_t* a, const uint8_t* b) {
  // The value follows a one-byte flag and may be unaligned, hence the copies. Comparing instead of
  // subtracting cannot overflow.
  T x, y;
  std::memcpy(&x, a, sizeof(T));
  std::memcpy(&y, b, sizeof(T));
  return (x > y) - (x < y);
}

int CompareText(const uint8_t* a, const uint8_t* b, size_t maxLen, bool ignoreCase) {
  const char* sa = reinterpret_cast<const char*>(a);
  const char* sb = reinterpret_cast<const char*>(b);
  return AnsiCompareBuf(sa, strnlen(sa, maxLen), sb, strnlen(sb, maxLen), ignoreCase);
}

// Reads up to maxUnits 16-bit units or to the first zero unit, then converts, so wide text is
// compared by the same routine as narrow text.
std::string WideText(const uint8_t* p, size_t maxUnits) {
  std::u16string w;
  for (size_t i = 0; i < maxUnits; ++i) {
    char16_t c;
    std::memcpy(&c, p + 2 * i, 2);
    if (!c) break;
    w.push_back(c);
  }
  return WideToAnsi(w);
}
}  // namespace

int TNvMemoryData::CompareValues(const Slot& slot, const uint8_t* a, const uint8_t* b) const {
  switch (slot.type) {
    case ftString:
    case ftFixedChar: return CompareText(a, b, static_cast<size_t>(slot.length), case_insensitive_);
    case ftWideString: {
      size_t units = static_cast<size_t>(slot.length) / 2;
      std::string x = WideText(a, units), y = WideText(b, units);
      return AnsiCompareBuf(x.data(), x.size(), y.data(), y.size(), case_insensitive_);
    }
    case ftGuid: return CompareText(a, b, static_cast<size_t>(slot.length), true);
    case ftSmallint: return CompareNum<int16_t>(a, b);
    case ftInteger:
    case ftDate:
    case ftTime:
    case ftAutoInc: return CompareNum<int32_t>(a, b);
    case ftWord: return CompareNum<uint16_t>(a, b);
    case ftBoolean: {
      int16_t x, y;
      std::memcpy(&x, a, 2);
      std::memcpy(&y, b, 2);
      return int(x != 0) - int(y != 0);
    }
    case ftFloat:
    case ftCurrency:
    case ftDateTime: return CompareNum<double>(a, b);
    case ftLargeint: return CompareNum<int64_t>(a, b);
    default: return 0;
  }
}

int32_t TNvMemoryData::CompareRecords(TMemoryRecord* Item1, TMemoryRecord* Item2) {
  int r = 0;
  if (keys_) {
    for (TField* f : *keys_) {
      const Slot* slot = SlotOf(f);
      if (!slot || slot->offset < 0) continue;
      const uint8_t* p1 = PackedValue(Item1->Data, *slot);
      const uint8_t* p2 = PackedValue(Item2->Data, *slot);
      if (!p1 || !p2) continue;
      if (p1[0] && p2[0]) r = CompareValues(*slot, p1 + 1, p2 + 1);
      else if (p1[0]) r = 1;
      else if (p2[0]) r = -1;
      else r = 0;
      if (descending_) r = -r;
      if (r != 0) return r;
    }
  }
  r = (Item1->id_ > Item2->id_) - (Item1->id_ < Item2->id_);
  return descending_ ? -r : r;
}

// ---------------------------------------------------------------------------
// Structure

namespace {
void RemoveUnsupported(TFieldDefs& defs) {
  for (int i = defs.Count() - 1; i >= 0; --i) {
    TFieldDef* d = defs.Items(i);
    if (StorageClassOf(d->DataType) == TStorageClass::Unsupported) defs.Delete(i);
    else if (d->HasChildDefs()) RemoveUnsupported(d->ChildDefs());
  }
}
}  // namespace

void TNvMemoryData::CopyStructure(TDataSet* source) {
  CheckInactive();
  // Happens before the null check: a null source still removes the field objects here, while the
  // query overload leaves them alone.
  DestroyFields();
  if (!source) return;
  source->FieldDefs().Update();
  FieldDefs().Assign(source->FieldDefs());
  // Must precede CreateFields, so that no field object is made for a type the rows cannot hold.
  RemoveUnsupported(FieldDefs());
  CreateFields();
}

void TNvMemoryData::CopyStructure(TNvQuery* source) {
  CheckInactive();
  if (!source) return;
  DestroyFields();
  FieldDefs().Clear();
  for (int i = 0; i < source->GetFieldCount(); ++i) {
    TNVField* f = source->GetFieldByIndex(i);
    FieldDefs().Add(f->FieldName, f->GetDataType(), f->GetSize());
  }
  RemoveUnsupported(FieldDefs());
  CreateFields();
}

// ---------------------------------------------------------------------------
// Loading and saving

namespace {
constexpr int kUnlimited = std::numeric_limits<int32_t>::max();

// After a failed load or save: drop the half-filled row, then go to the first row.
void SettleAfterError(TDataSet* ds) {
  // Errors raised during this cleanup are swallowed so the caller can rethrow the original one.
  // Rows already posted stay.
  try {
    if (ds->State() == dsEdit || ds->State() == dsInsert) ds->Cancel();
    if (ds->Active()) ds->First();
  } catch (...) {
  }
}
}  // namespace

void AssignRecord(TDataSet* source, TDataSet* dest, bool byName) {
  TDataSetState st = dest->State();
  if (st != dsEdit && st != dsInsert && st != dsSetKey) NotEditingError();
  if (byName) {
    for (int i = 0; i < source->FieldCount(); ++i) {
      TField* sf = source->Fields(i);
      // Source fields without a namesake are skipped, and destination fields without one keep
      // their value.
      if (TField* df = dest->FindField(sf->FieldName())) df->SetValue(sf->Value());
    }
  } else {
    // Pairs definitions by position, even if their names differ, up to the shorter list.
    int n = std::min(source->FieldDefs().Count(), dest->FieldDefs().Count());
    for (int i = 0; i < n; ++i) {
      TField* df = dest->FindField(dest->FieldDefs()[i]->Name);
      TField* sf = source->FindField(source->FieldDefs()[i]->Name);
      if (df && sf) df->SetValue(sf->Value());
    }
  }
}

int TNvMemoryData::LoadFromDataSet(TDataSet* source, int recordCount, TLoadMode mode) {
  if (!source || source == this) return 0;
  int count = 0;
  bool sourceActive = source->Active();
  source->DisableControls();
  DisableControls();
  auto resume = [&] {
    EnableControls();
    source->EnableControls();
    if (!sourceActive) source->Close();
  };
  try {
    SetFiltered(false);
    source->Open();
    source->CheckBrowseMode();
    source->UpdateCursorPos();
    if (mode == lmCopy) {
      Close();
      CopyStructure(source);
    }
    FreeIndexList();
    if (!Active()) Open();
    else CheckBrowseMode();
    if (recordCount < 1) {
      source->First();
      recordCount = kUnlimited;
    }
    while (!source->Eof()) {
      Append();
      AssignRecord(source, this, true);
      Post();
      if (++count >= recordCount) break;
      source->Next();
    }
  } catch (...) {
    SettleAfterError(this);
    resume();
    throw;
  }
  try {
    First();
  } catch (...) {
    resume();
    throw;
  }
  resume();
  return count;
}

// A query column whose type this dataset cannot hold is left out of the
// structure by CopyStructure and skipped by the value loop.
int TNvMemoryData::LoadFromDataSet(TNvQuery* source) {
  // The query must already be open. It is not rewound, and a full load leaves it at its end.
  if (!source || !source->GetActive()) return 0;
  int count = 0;
  DisableControls();
  try {
    SetFiltered(false);
    Close();
    CopyStructure(source);
    FreeIndexList();
    Open();
    CheckBrowseMode();
    while (!source->GetEof()) {
      Append();
      for (int i = 0; i < source->GetFieldCount(); ++i) {
        TNVField* qf = source->GetFieldByIndex(i);
        if (TField* f = FindField(qf->FieldName)) f->SetValue(qf->GetValue());
      }
      Post();
      ++count;
      source->Next();
    }
  } catch (...) {
    SettleAfterError(this);
    EnableControls();
    throw;
  }
  try {
    First();
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  return count;
}

int TNvMemoryData::SaveToDataSet(TDataSet* dest, int recordCount) {
  if (!dest || dest == this) return 0;
  int count = 0;
  CheckBrowseMode();
  UpdateCursorPos();
  DisableControls();
  dest->DisableControls();
  auto resume = [&] {
    dest->EnableControls();
    EnableControls();
  };
  try {
    if (!dest->Active()) dest->Open();
    else dest->CheckBrowseMode();
    if (recordCount < 1) {
      First();
      recordCount = kUnlimited;
    }
    while (!Eof()) {
      dest->Append();
      AssignRecord(this, dest, true);
      dest->Post();
      if (++count >= recordCount) break;
      Next();
    }
  } catch (...) {
    SettleAfterError(dest);
    resume();
    throw;
  }
  try {
    dest->First();
  } catch (...) {
    resume();
    throw;
  }
  resume();
  return count;
}

}  // namespace replidex
