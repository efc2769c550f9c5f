#include <replidex/Platform/Fields.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/AnsiStrings.h"
#include <replidex/Platform/DataSet.h>
#include <replidex/Platform/Exceptions.h>

namespace replidex {

namespace {
std::string Quoted(const std::string& name) { return "'" + name + "'"; }
}  // namespace

// ---------------------------------------------------------------------------
// Storage of the type codes

TStorageClass StorageClassOf(TFieldType type) {
  switch (type) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftBoolean:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftBytes:
    case ftVarBytes:
    case ftAutoInc:
    case ftFixedChar:
    case ftWideString:
    case ftLargeint:
    case ftADT:
    case ftVariant:
    case ftGuid: return TStorageClass::Row;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
    case ftArray: return TStorageClass::Blob;
    default: return TStorageClass::Unsupported;
  }
}

int StorageLength(TFieldType type, int size) {
  if (size < 0) size = 0;
  switch (type) {
    case ftString:
    case ftFixedChar: return size + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean: return 2;
    case ftInteger:
    case ftDate:
    case ftTime:
    case ftAutoInc: return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint: return 8;
    case ftBCD: return 34;
    case ftBytes: return size;
    case ftVarBytes: return size + 2;
    case ftWideString: return (size + 1) * 2;
    case ftADT: return 0;
    case ftVariant: return 16;
    case ftGuid: return 39;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// TField

TField::TField(TComponent* owner) : TField(owner, ftUnknown, 0) {}

TField::TField(TComponent* owner, TFieldType type, int size) : TComponent(owner), data_type_(type), size_(size) {}

TField::~TField() {
  if (dataset_) {
    dataset_->FieldListChanged();
    dataset_->FieldDestroyed(this);
  }
  if (parent_field_) {
    auto& v = parent_field_->children_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  } else if (dataset_) {
    dataset_->RemoveFieldObject(this);
  }
}

void TField::SetFieldName(const std::string& name) {
  if (dataset_ && dataset_->Active()) DataSetOpenError();
  field_name_ = name;
  if (dataset_) dataset_->FieldListChanged();
}

std::string TField::FullName() const {
  return parent_field_ ? parent_field_->FullName() + "." + field_name_ : field_name_;
}

void TField::SetSize(int size) {
  if (dataset_ && dataset_->Active()) DataSetOpenError();
  size_ = size;
}

void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataset_) return;
  if (dataset_ && dataset_->Active()) DataSetOpenError();
  if (dataSet && dataSet->Active()) DataSetOpenError();
  if (parent_field_) {
    if (dataset_) dataset_->FieldListChanged();
    dataset_ = dataSet;
    if (dataset_) dataset_->FieldListChanged();
    return;
  }
  if (dataset_) dataset_->RemoveFieldObject(this);
  dataset_ = nullptr;
  if (dataSet) {
    if (!field_name_.empty() && dataSet->FindField(field_name_))
      DatabaseError("Duplicate field name " + Quoted(field_name_));
    dataSet->AddFieldObject(this);
    dataset_ = dataSet;
  }
}

void TField::SetParentField(TADTField* parent) {
  if (parent == parent_field_) return;
  if (parent_field_) {
    auto& v = parent_field_->children_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  } else if (dataset_) {
    dataset_->RemoveFieldObject(this);
  }
  parent_field_ = parent;
  if (parent) {
    parent->children_.push_back(this);
    dataset_ = parent->DataSet();
    if (dataset_) dataset_->FieldListChanged();
  } else if (dataset_) {
    dataset_->AddFieldObject(this);
  }
}

bool TField::GetData(void* buffer) {
  if (!dataset_) DatabaseError("Field " + Quoted(DisplayName()) + " has no dataset");
  return dataset_->GetFieldData(this, buffer);
}

void TField::SetData(const void* buffer) {
  if (!dataset_) DatabaseError("Field " + Quoted(DisplayName()) + " has no dataset");
  dataset_->SetFieldData(this, buffer);
}

bool TField::IsNull() { return !GetData(nullptr); }
void TField::Clear() { SetData(nullptr); }

void TField::SetValue(const Variant& v) {
  if (v.IsNull()) Clear();
  else SetAsVariant(v);
}

void TField::AccessError(const char* typeName) {
  throw EDatabaseError("Invalid type conversion to " + std::string(typeName) + " in field " + Quoted(DisplayName()));
}

Variant TField::GetAsVariant() { AccessError("Variant"); }
void TField::SetAsVariant(const Variant&) { AccessError("Variant"); }
std::string TField::GetAsString() { AccessError("String"); }
void TField::DoSetAsString(const std::string&) { AccessError("String"); }
int32_t TField::GetAsInteger() {
  int64_t v = GetAsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EConvertError("Value of field " + Quoted(DisplayName()) + " is out of the Integer range");
  return static_cast<int32_t>(v);
}
void TField::DoSetAsInteger(int32_t) { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() { AccessError("Largeint"); }
void TField::DoSetAsLargeInt(int64_t) { AccessError("Largeint"); }
double TField::GetAsFloat() { AccessError("Float"); }
void TField::DoSetAsFloat(double) { AccessError("Float"); }
bool TField::GetAsBoolean() { AccessError("Boolean"); }
void TField::DoSetAsBoolean(bool) { AccessError("Boolean"); }
double TField::GetAsDateTime() { AccessError("DateTime"); }
void TField::DoSetAsDateTime(double) { AccessError("DateTime"); }

// ---------------------------------------------------------------------------
// String fields

TStringField::TStringField(TComponent* owner, TFieldType type, int size) : TField(owner, type, size) {}

namespace {
// A scratch buffer on the stack for the usual field sizes.
class Scratch {
 public:
  explicit Scratch(size_t n)
      : heap_(n > sizeof small_ ? n : 0, '\0'), data_(n > sizeof small_ ? heap_.data() : small_) {
    std::memset(data_, 0, n);
  }
  char* data() { return data_; }

 private:
  char small_[256];
  std::vector<char> heap_;
  char* data_;
};
}  // namespace

std::string TStringField::GetAsString() {
  Scratch buf(static_cast<size_t>(DataSize()) + 1);
  if (!GetData(buf.data())) return std::string();
  return std::string(buf.data());
}

void TStringField::DoSetAsString(const std::string& s) {
  size_t size = static_cast<size_t>(DataSize());
  Scratch buf(size);
  size_t n = std::min(s.size(), size - 1);
  n = std::min(n, std::strlen(s.c_str()));
  std::memcpy(buf.data(), s.data(), n);
  SetData(buf.data());
}

Variant TStringField::GetAsVariant() {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}

void TStringField::SetAsVariant(const Variant& v) { DoSetAsString(v.AsString()); }

int32_t TStringField::GetAsInteger() { return Variant(GetAsString()).AsInteger(); }
int64_t TStringField::GetAsLargeInt() { return Variant(GetAsString()).AsInt64(); }
double TStringField::GetAsFloat() { return Variant(GetAsString()).AsFloat(); }
double TStringField::GetAsDateTime() { return Variant(GetAsString()).AsDateTime(); }

bool TStringField::GetAsBoolean() {
  std::string s = GetAsString();
  return !s.empty() && (s[0] == 'Y' || s[0] == 'y' || s[0] == 'T' || s[0] == 't');
}

void TStringField::DoSetAsBoolean(bool v) { DoSetAsString(v ? "T" : "F"); }

TWideStringField::TWideStringField(TComponent* owner, int size) : TStringField(owner, ftWideString, size) {}

std::string TWideStringField::GetAsString() {
  std::vector<char16_t> buf(static_cast<size_t>(Size()) + 2, u'\0');
  if (!GetData(buf.data())) return std::string();
  size_t n = 0;
  while (n < static_cast<size_t>(Size()) && buf[n]) ++n;
  return WideToAnsi(buf.data(), n);
}

void TWideStringField::DoSetAsString(const std::string& s) {
  std::u16string w = AnsiToWide(s.substr(0, std::strlen(s.c_str())));
  std::vector<char16_t> buf(static_cast<size_t>(Size()) + 1, u'\0');
  size_t n = std::min(w.size(), static_cast<size_t>(Size()));
  std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
  SetData(buf.data());
}

TGuidField::TGuidField(TComponent* owner) : TStringField(owner, ftGuid, 38) {}
void TGuidField::SetSize(int) { TField::SetSize(38); }

// ---------------------------------------------------------------------------
// Integer fields

TIntegerField::TIntegerField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}

bool TIntegerField::ReadInt(int64_t& out) {
  uint8_t buf[8] = {};
  if (!GetData(buf)) {
    out = 0;
    return false;
  }
  switch (DataType()) {
    case ftSmallint: {
      int16_t v;
      std::memcpy(&v, buf, 2);
      out = v;
      break;
    }
    case ftWord: {
      uint16_t v;
      std::memcpy(&v, buf, 2);
      out = v;
      break;
    }
    case ftLargeint: {
      int64_t v;
      std::memcpy(&v, buf, 8);
      out = v;
      break;
    }
    default: {
      int32_t v;
      std::memcpy(&v, buf, 4);
      out = v;
      break;
    }
  }
  return true;
}

int64_t TIntegerField::GetAsLargeInt() {
  int64_t v;
  ReadInt(v);
  return v;
}

int32_t TIntegerField::GetAsInteger() { return TField::GetAsInteger(); }

Variant TIntegerField::GetAsVariant() {
  int64_t v;
  if (!ReadInt(v)) return Variant::Null();
  if (DataType() == ftLargeint) return Variant(v);
  return Variant(static_cast<int32_t>(v));
}

std::string TIntegerField::GetAsString() {
  int64_t v;
  if (!ReadInt(v)) return std::string();
  return std::to_string(v);
}

void TIntegerField::DoSetAsLargeInt(int64_t v) {
  int64_t lo, hi;
  switch (DataType()) {
    case ftSmallint:
      lo = INT16_MIN;
      hi = INT16_MAX;
      break;
    case ftWord:
      lo = 0;
      hi = UINT16_MAX;
      break;
    case ftLargeint:
      lo = INT64_MIN;
      hi = INT64_MAX;
      break;
    default:
      lo = INT32_MIN;
      hi = INT32_MAX;
      break;
  }
  if (v < lo || v > hi)
    throw EDatabaseError(std::to_string(v) + " is not a valid value for field " + Quoted(DisplayName()) +
                         ". The allowed range is " + std::to_string(lo) + " to " + std::to_string(hi));
  uint8_t buf[8] = {};
  switch (DataType()) {
    case ftSmallint: {
      int16_t x = static_cast<int16_t>(v);
      std::memcpy(buf, &x, 2);
      break;
    }
    case ftWord: {
      uint16_t x = static_cast<uint16_t>(v);
      std::memcpy(buf, &x, 2);
      break;
    }
    case ftLargeint: std::memcpy(buf, &v, 8); break;
    default: {
      int32_t x = static_cast<int32_t>(v);
      std::memcpy(buf, &x, 4);
      break;
    }
  }
  SetData(buf);
}

void TIntegerField::DoSetAsString(const std::string& s) {
  if (Trim(s).empty()) {
    Clear();
    return;
  }
  int64_t v;
  if (!TryStrToInt64(s, v)) throw EConvertError(Quoted(s) + " is not a valid integer value");
  DoSetAsLargeInt(v);
}

void TIntegerField::DoSetAsFloat(double v) {
  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18)
    throw EConvertError(FloatToStr(v) + " is not a valid integer value");
  DoSetAsLargeInt(static_cast<int64_t>(std::llround(v)));
}

void TIntegerField::SetAsVariant(const Variant& v) {
  switch (v.Type()) {
    case VarType::String: DoSetAsString(v.AsString()); break;
    case VarType::Double:
    case VarType::DateTime: DoSetAsFloat(v.AsFloat()); break;
    default: DoSetAsLargeInt(v.AsInt64()); break;
  }
}

// ---------------------------------------------------------------------------
// Float fields

TFloatField::TFloatField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}

double TFloatField::GetAsFloat() {
  double v = 0;
  if (!GetData(&v)) return 0;
  return v;
}
Variant TFloatField::GetAsVariant() {
  double v = 0;
  if (!GetData(&v)) return Variant::Null();
  return Variant(v);
}
std::string TFloatField::GetAsString() {
  double v = 0;
  if (!GetData(&v)) return std::string();
  return FloatToStr(v);
}
void TFloatField::DoSetAsFloat(double v) { SetData(&v); }
void TFloatField::DoSetAsString(const std::string& s) {
  if (Trim(s).empty()) {
    Clear();
    return;
  }
  double v;
  if (!TryStrToFloat(s, v)) throw EConvertError(Quoted(s) + " is not a valid floating point value");
  DoSetAsFloat(v);
}
int32_t TFloatField::GetAsInteger() { return Variant(GetAsFloat()).AsInteger(); }
int64_t TFloatField::GetAsLargeInt() { return Variant(GetAsFloat()).AsInt64(); }
void TFloatField::SetAsVariant(const Variant& v) {
  if (v.Type() == VarType::String) DoSetAsString(v.AsString());
  else DoSetAsFloat(v.Type() == VarType::DateTime ? v.AsDateTime() : v.AsFloat());
}

// ---------------------------------------------------------------------------
// BCD fields

TBCDField::TBCDField(TComponent* owner) : TField(owner, ftBCD, 0) {}

std::string TBCDField::GetAsString() {
  char buf[35] = {};
  if (!GetData(buf)) return std::string();
  return std::string(buf);
}
// The exact decimal text, so that no digit is lost on the way to a literal or a parameter.
Variant TBCDField::GetAsVariant() {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}
double TBCDField::GetAsFloat() {
  std::string s = GetAsString();
  double d = 0;
  if (!s.empty()) TryStrToFloat(s, d);
  return d;
}
int32_t TBCDField::GetAsInteger() { return Variant(GetAsFloat()).AsInteger(); }
int64_t TBCDField::GetAsLargeInt() {
  std::string s = GetAsString();
  int64_t v;
  if (TryStrToInt64(s, v)) return v;
  return Variant(GetAsFloat()).AsInt64();
}
void TBCDField::DoSetAsString(const std::string& s) {
  std::string t = Trim(s);
  if (t.empty()) {
    Clear();
    return;
  }
  double d;
  if (!TryStrToFloat(t, d) || t.size() > 33) throw EConvertError(Quoted(s) + " is not a valid BCD value");
  char buf[34] = {};
  std::memcpy(buf, t.data(), t.size());
  SetData(buf);
}
void TBCDField::SetAsVariant(const Variant& v) {
  switch (v.Type()) {
    case VarType::Integer:
    case VarType::Int64: DoSetAsLargeInt(v.AsInt64()); break;
    case VarType::Double: DoSetAsFloat(v.AsFloat()); break;
    default: DoSetAsString(v.AsString()); break;
  }
}

// ---------------------------------------------------------------------------
// Boolean fields

TBooleanField::TBooleanField(TComponent* owner) : TField(owner, ftBoolean, 0) {}

bool TBooleanField::GetAsBoolean() {
  int16_t v = 0;
  if (!GetData(&v)) return false;
  return v != 0;
}
void TBooleanField::DoSetAsBoolean(bool v) {
  int16_t x = v ? 1 : 0;
  SetData(&x);
}
Variant TBooleanField::GetAsVariant() {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsBoolean());
}
std::string TBooleanField::GetAsString() {
  if (IsNull()) return std::string();
  return GetAsBoolean() ? "True" : "False";
}
void TBooleanField::DoSetAsString(const std::string& s) {
  std::string t = UpperCase(Trim(s));
  if (t.empty()) Clear();
  else if (t == "TRUE" || t == "T" || t == "Y" || t == "YES" || t == "1") DoSetAsBoolean(true);
  else if (t == "FALSE" || t == "F" || t == "N" || t == "NO" || t == "0") DoSetAsBoolean(false);
  else throw EConvertError(Quoted(s) + " is not a valid boolean value for field " + Quoted(DisplayName()));
}
void TBooleanField::SetAsVariant(const Variant& v) {
  if (v.Type() == VarType::String) DoSetAsString(v.AsString());
  else DoSetAsBoolean(v.AsBoolean());
}

// ---------------------------------------------------------------------------
// Date and time fields

TDateTimeField::TDateTimeField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}

double TDateTimeField::GetAsDateTime() {
  uint8_t buf[8] = {};
  if (!GetData(buf)) return 0;
  if (DataType() == ftDate) {
    int32_t d;
    std::memcpy(&d, buf, 4);
    return d;
  }
  if (DataType() == ftTime) {
    int32_t ms;
    std::memcpy(&ms, buf, 4);
    return ms / 86400000.0;
  }
  double v;
  std::memcpy(&v, buf, 8);
  return v;
}

void TDateTimeField::DoSetAsDateTime(double v) {
  if (!IsValidDateTime(v)) throw EConvertError("Invalid date-time value for field " + Quoted(DisplayName()));
  uint8_t buf[8] = {};
  if (DataType() == ftDate) {
    int32_t d = static_cast<int32_t>(std::floor(v));
    std::memcpy(buf, &d, 4);
  } else if (DataType() == ftTime) {
    double frac = v - std::floor(v);
    int32_t ms = static_cast<int32_t>(std::llround(frac * 86400000.0));
    if (ms >= 86400000) ms = 86400000 - 1;
    std::memcpy(buf, &ms, 4);
  } else {
    std::memcpy(buf, &v, 8);
  }
  SetData(buf);
}

Variant TDateTimeField::GetAsVariant() {
  if (IsNull()) return Variant::Null();
  return Variant::FromDateTime(GetAsDateTime());
}

std::string TDateTimeField::GetAsString() {
  if (IsNull()) return std::string();
  double v = GetAsDateTime();
  if (DataType() == ftTime) return FormatDateTime("hh:nn:ss", v);
  if (DataType() == ftDate) return FormatDateTime("yyyy-mm-dd", v);
  return DateTimeToStr(v);
}

void TDateTimeField::DoSetAsString(const std::string& s) {
  if (Trim(s).empty()) {
    Clear();
    return;
  }
  double v;
  if (!TryStrToDateTime(s, v)) throw EConvertError(Quoted(s) + " is not a valid date and time");
  DoSetAsDateTime(v);
}

void TDateTimeField::SetAsVariant(const Variant& v) {
  if (v.Type() == VarType::String) DoSetAsString(v.AsString());
  else DoSetAsDateTime(v.AsDateTime());
}

// ---------------------------------------------------------------------------
// Byte fields

TBytesField::TBytesField(TComponent* owner, TFieldType type, int size) : TField(owner, type, size) {}

std::string TBytesField::GetAsString() {
  std::vector<uint8_t> buf(static_cast<size_t>(DataSize()) + 1, 0);
  if (!GetData(buf.data())) return std::string();
  if (DataType() == ftVarBytes) {
    uint16_t n;
    std::memcpy(&n, buf.data(), 2);
    n = std::min<uint16_t>(n, static_cast<uint16_t>(Size()));
    return std::string(reinterpret_cast<const char*>(buf.data() + 2), n);
  }
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(Size()));
}

Variant TBytesField::GetAsVariant() {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}

void TBytesField::DoSetAsString(const std::string& s) {
  std::vector<uint8_t> buf(static_cast<size_t>(DataSize()), 0);
  size_t n = std::min(s.size(), static_cast<size_t>(Size()));
  if (DataType() == ftVarBytes) {
    uint16_t len = static_cast<uint16_t>(n);
    std::memcpy(buf.data(), &len, 2);
    std::memcpy(buf.data() + 2, s.data(), n);
  } else {
    std::memcpy(buf.data(), s.data(), n);
  }
  SetData(buf.data());
}

// ---------------------------------------------------------------------------
// Blob fields

TBlobField::TBlobField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}

std::string TBlobField::GetAsString() {
  if (!DataSet()) DatabaseError("Field " + Quoted(DisplayName()) + " has no dataset");
  auto stream = DataSet()->CreateBlobStream(this, bmRead);
  return stream->ReadString();
}

bool TBlobField::IsNull() { return GetAsString().empty(); }

Variant TBlobField::GetAsVariant() {
  std::string s = GetAsString();
  if (s.empty()) return Variant::Null();
  return Variant(s);
}

void TBlobField::DoSetAsString(const std::string& s) {
  if (!DataSet()) DatabaseError("Field " + Quoted(DisplayName()) + " has no dataset");
  auto stream = DataSet()->CreateBlobStream(this, bmWrite);
  stream->WriteString(s);
}

// ---------------------------------------------------------------------------
// ADT and variant fields

TADTField::TADTField(TComponent* owner) : TField(owner, ftADT, 0) {}
TADTField::~TADTField() {
  // Children stay owned by their owner; they lose their parent and leave the dataset.
  // (This runs here, not in ~TField, where the object is no longer an ADT field.)
  for (TField* c : children_) {
    if (c->dataset_) c->dataset_->FieldDestroyed(c);
    c->parent_field_ = nullptr;
    c->dataset_ = nullptr;
  }
  children_.clear();
}

TField* TADTField::Fields(int index) const {
  if (index < 0 || index >= FieldCount()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return children_[static_cast<size_t>(index)];
}

TField* TADTField::FindField(const std::string& name) const {
  for (TField* f : children_)
    if (SameText(f->FieldName(), name)) return f;
  return nullptr;
}

TVariantField::TVariantField(TComponent* owner) : TField(owner, ftVariant, 0) {}

// The 16 bytes hold the variant's type in byte 0 and its value in bytes 8..15;
// a text value travels in the row's blob slot of the field, which the
// dataset reads and writes with the bytes (see TNvMemoryData).
Variant TVariantField::GetAsVariant() {
  TVariantData v;
  if (!GetData(&v)) return Variant::Null();
  auto type = static_cast<VarType>(v.Bytes[0]);
  switch (type) {
    case VarType::String: return Variant(v.Text);
    case VarType::Integer: {
      int32_t x;
      std::memcpy(&x, v.Bytes + 8, 4);
      return Variant(x);
    }
    case VarType::Int64: {
      int64_t x;
      std::memcpy(&x, v.Bytes + 8, 8);
      return Variant(x);
    }
    case VarType::Double: {
      double x;
      std::memcpy(&x, v.Bytes + 8, 8);
      return Variant(x);
    }
    case VarType::DateTime: {
      double x;
      std::memcpy(&x, v.Bytes + 8, 8);
      return Variant::FromDateTime(x);
    }
    case VarType::Boolean: return Variant(v.Bytes[8] != 0);
    default: return Variant::Null();
  }
}

void TVariantField::SetAsVariant(const Variant& value) {
  TVariantData v;
  v.Bytes[0] = static_cast<uint8_t>(value.Type());
  switch (value.Type()) {
    case VarType::String: v.Text = value.AsString(); break;
    case VarType::Integer: {
      int32_t x = value.AsInteger();
      std::memcpy(v.Bytes + 8, &x, 4);
      break;
    }
    case VarType::Int64: {
      int64_t x = value.AsInt64();
      std::memcpy(v.Bytes + 8, &x, 8);
      break;
    }
    case VarType::Double: {
      double x = value.AsFloat();
      std::memcpy(v.Bytes + 8, &x, 8);
      break;
    }
    case VarType::DateTime: {
      double x = value.AsDateTime();
      std::memcpy(v.Bytes + 8, &x, 8);
      break;
    }
    case VarType::Boolean: v.Bytes[8] = value.AsBoolean() ? 1 : 0; break;
    default: Clear(); return;
  }
  SetData(&v);
}

TField* CreateFieldOfType(TFieldType type, TComponent* owner, int size) {
  TField* f = nullptr;
  switch (type) {
    case ftString:
    case ftFixedChar: f = new TStringField(owner, type, size); break;
    case ftWideString: f = new TWideStringField(owner, size); break;
    case ftGuid: f = new TGuidField(owner); break;
    case ftSmallint: f = new TSmallintField(owner); break;
    case ftInteger: f = new TIntegerField(owner); break;
    case ftWord: f = new TWordField(owner); break;
    case ftAutoInc: f = new TAutoIncField(owner); break;
    case ftLargeint: f = new TLargeintField(owner); break;
    case ftBoolean: f = new TBooleanField(owner); break;
    case ftFloat: f = new TFloatField(owner); break;
    case ftCurrency: f = new TCurrencyField(owner); break;
    case ftBCD: f = new TBCDField(owner); break;
    case ftDate: f = new TDateField(owner); break;
    case ftTime: f = new TTimeField(owner); break;
    case ftDateTime: f = new TDateTimeField(owner); break;
    case ftBytes: f = new TBytesField(owner, ftBytes, size); break;
    case ftVarBytes: f = new TVarBytesField(owner, size); break;
    case ftMemo: f = new TMemoField(owner); break;
    case ftGraphic: f = new TGraphicField(owner); break;
    case ftBlob:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
    case ftArray: f = new TBlobField(owner, type); break;
    case ftADT: f = new TADTField(owner); break;
    case ftVariant: f = new TVariantField(owner); break;
    default: return nullptr;
  }
  return f;
}

}  // namespace replidex
