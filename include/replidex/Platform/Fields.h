// The field objects of a dataset: one class per kind of stored value, each
// reading and writing its value through its dataset's field storage, and the
// storage each type code takes in a row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <replidex/Platform/Component.h>
#include <replidex/Platform/FieldTypes.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

class TDataSet;
class TADTField;
class TField;

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
using TFieldNotifyEvent = std::function<void(TField* Sender)>;

// Storage class of a type code in a row: in the data block, as a blob value, or not at all.
enum class TStorageClass { Row, Blob, Unsupported };
TStorageClass StorageClassOf(TFieldType type);
// Bytes a value of that code and size occupies in a data block (flag byte not included).
int StorageLength(TFieldType type, int size);

class TField : public TComponent {
 public:
  explicit TField(TComponent* owner);
  ~TField() override;

  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(const std::string& name);
  // "Parent.Child" for a child of an ADT field, else the field name.
  std::string FullName() const;
  std::string DisplayName() const { return display_label_.empty() ? FullName() : display_label_; }
  void SetDisplayLabel(const std::string& s) { display_label_ = s; }
  TFieldType DataType() const { return data_type_; }
  int Size() const { return size_; }
  virtual void SetSize(int size);
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  TFieldKind FieldKind() const { return field_kind_; }
  void SetFieldKind(TFieldKind k) { field_kind_ = k; }
  const std::string& DefaultExpression() const { return default_expression_; }
  void SetDefaultExpression(const std::string& s) { default_expression_ = s; }
  int FieldNo() const { return field_no_; }
  TDataSet* DataSet() const { return dataset_; }
  // Attaches the field to a dataset (refused while that dataset is open).
  void SetDataSet(TDataSet* dataSet);
  TADTField* ParentField() const { return parent_field_; }
  void SetParentField(TADTField* parent);
  virtual bool IsBlob() const { return false; }
  virtual TADTField* AsADT() { return nullptr; }
  // Set while a blob value was changed through a stream and not yet settled.
  bool Modified() const { return modified_; }
  void SetModified(bool v) { modified_ = v; }

  Variant Value() { return GetAsVariant(); }
  void SetValue(const Variant& v);
  std::string AsString() { return GetAsString(); }
  void SetAsString(const std::string& s) { DoSetAsString(s); }
  int32_t AsInteger() { return GetAsInteger(); }
  void SetAsInteger(int32_t v) { DoSetAsInteger(v); }
  int64_t AsLargeInt() { return GetAsLargeInt(); }
  void SetAsLargeInt(int64_t v) { DoSetAsLargeInt(v); }
  double AsFloat() { return GetAsFloat(); }
  void SetAsFloat(double v) { DoSetAsFloat(v); }
  bool AsBoolean() { return GetAsBoolean(); }
  void SetAsBoolean(bool v) { DoSetAsBoolean(v); }
  double AsDateTime() { return GetAsDateTime(); }
  void SetAsDateTime(double v) { DoSetAsDateTime(v); }
  virtual bool IsNull();
  virtual void Clear();

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

  // Used by the dataset.
  void SetFieldNo(int n) { field_no_ = n; }
  void Validate() {
    if (OnValidate) OnValidate(this);
  }
  void Change() {
    if (OnChange) OnChange(this);
  }

 protected:
  TField(TComponent* owner, TFieldType type, int size);
  void SetDataType(TFieldType t) { data_type_ = t; }
  // Raw storage access through the dataset; GetData is false when null.
  bool GetData(void* buffer);
  void SetData(const void* buffer);
  int DataSize() const { return StorageLength(data_type_, size_); }

  virtual Variant GetAsVariant();
  virtual void SetAsVariant(const Variant& v);
  virtual std::string GetAsString();
  virtual void DoSetAsString(const std::string& s);
  virtual int32_t GetAsInteger();
  virtual void DoSetAsInteger(int32_t v);
  virtual int64_t GetAsLargeInt();
  virtual void DoSetAsLargeInt(int64_t v);
  virtual double GetAsFloat();
  virtual void DoSetAsFloat(double v);
  virtual bool GetAsBoolean();
  virtual void DoSetAsBoolean(bool v);
  virtual double GetAsDateTime();
  virtual void DoSetAsDateTime(double v);
  [[noreturn]] void AccessError(const char* typeName);

 private:
  friend class TDataSet;
  friend class TADTField;
  std::string field_name_;
  std::string display_label_;
  TFieldType data_type_;
  int size_;
  bool required_ = false;
  bool read_only_ = false;
  bool modified_ = false;
  TFieldKind field_kind_ = fkData;
  std::string default_expression_;
  int field_no_ = 0;
  TDataSet* dataset_ = nullptr;
  TADTField* parent_field_ = nullptr;
};

// ftString, ftFixedChar (and ftGuid through TGuidField): zero-terminated text of at most Size bytes.
class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner, TFieldType type = ftString, int size = 20);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override;
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
  int32_t GetAsInteger() override;
  int64_t GetAsLargeInt() override;
  double GetAsFloat() override;
  bool GetAsBoolean() override;
  void DoSetAsBoolean(bool v) override;
  double GetAsDateTime() override;
  void DoSetAsInteger(int32_t v) override { DoSetAsString(std::to_string(v)); }
  void DoSetAsLargeInt(int64_t v) override { DoSetAsString(std::to_string(v)); }
  void DoSetAsFloat(double v) override { DoSetAsString(FloatToStr(v)); }
  void DoSetAsDateTime(double v) override { DoSetAsString(DateTimeToStr(v)); }
};

// ftWideString: zero-terminated 16-bit text; read and written as Windows-1252.
class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(TComponent* owner, int size = 20);

 protected:
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
};

// ftGuid: the 38-character text form "{...}".
class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* owner);
  void SetSize(int size) override;
};

// Integer fields: ftSmallint (16-bit), ftInteger (32), ftWord (unsigned 16),
// ftAutoInc (32), ftLargeint (64).
class TIntegerField : public TField {
 public:
  explicit TIntegerField(TComponent* owner, TFieldType type = ftInteger);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override;
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
  int32_t GetAsInteger() override;
  void DoSetAsInteger(int32_t v) override { DoSetAsLargeInt(v); }
  int64_t GetAsLargeInt() override;
  void DoSetAsLargeInt(int64_t v) override;
  double GetAsFloat() override { return static_cast<double>(GetAsLargeInt()); }
  void DoSetAsFloat(double v) override;
  bool GetAsBoolean() override { return GetAsLargeInt() != 0; }
  void DoSetAsBoolean(bool v) override { DoSetAsLargeInt(v ? 1 : 0); }

 private:
  bool ReadInt(int64_t& out);
};
class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner) : TIntegerField(owner, ftSmallint) {}
};
class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner) : TIntegerField(owner, ftWord) {}
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner) : TIntegerField(owner, ftAutoInc) {}
};
class TLargeintField : public TIntegerField {
 public:
  explicit TLargeintField(TComponent* owner) : TIntegerField(owner, ftLargeint) {}
};

// ftFloat, ftCurrency: a double.
class TFloatField : public TField {
 public:
  explicit TFloatField(TComponent* owner, TFieldType type = ftFloat);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override;
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
  int32_t GetAsInteger() override;
  int64_t GetAsLargeInt() override;
  double GetAsFloat() override;
  void DoSetAsFloat(double v) override;
  void DoSetAsInteger(int32_t v) override { DoSetAsFloat(v); }
  void DoSetAsLargeInt(int64_t v) override { DoSetAsFloat(static_cast<double>(v)); }
};
class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner) : TFloatField(owner, ftCurrency) {}
};

// ftBCD: an exact decimal, kept as its text (at most 33 characters); Value is that text.
class TBCDField : public TField {
 public:
  explicit TBCDField(TComponent* owner);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override;
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
  int32_t GetAsInteger() override;
  int64_t GetAsLargeInt() override;
  double GetAsFloat() override;
  void DoSetAsFloat(double v) override { DoSetAsString(FloatToStr(v)); }
  void DoSetAsInteger(int32_t v) override { DoSetAsString(std::to_string(v)); }
  void DoSetAsLargeInt(int64_t v) override { DoSetAsString(std::to_string(v)); }
};

// ftBoolean: 16 bits, zero = false.
class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override;
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
  bool GetAsBoolean() override;
  void DoSetAsBoolean(bool v) override;
  int32_t GetAsInteger() override { return GetAsBoolean() ? 1 : 0; }
  void DoSetAsInteger(int32_t v) override { DoSetAsBoolean(v != 0); }
};

// ftDate (32-bit day number, day 0 = 1899-12-30), ftTime (32-bit
// milliseconds since midnight), ftDateTime (double day number with fraction).
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner, TFieldType type = ftDateTime);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override;
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
  double GetAsDateTime() override;
  void DoSetAsDateTime(double v) override;
  double GetAsFloat() override { return GetAsDateTime(); }
  void DoSetAsFloat(double v) override { DoSetAsDateTime(v); }
};
class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner) : TDateTimeField(owner, ftDate) {}
};
class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner) : TDateTimeField(owner, ftTime) {}
};

// ftBytes (Size bytes) and ftVarBytes (16-bit length and up to Size bytes);
// the value is the byte string.
class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner, TFieldType type = ftBytes, int size = 16);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override { DoSetAsString(v.AsString()); }
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
};
class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* owner, int size = 16) : TBytesField(owner, ftVarBytes, size) {}
};

// Blob codes (ftBlob, ftMemo, ftGraphic, ...) and ftArray (an array's text,
// as a provider gives it): a byte string kept beside the data block and read
// and written through blob streams. Empty reads as null.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner, TFieldType type = ftBlob);
  bool IsBlob() const override { return true; }
  bool IsNull() override;
  void Clear() override { DoSetAsString(std::string()); }

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override { DoSetAsString(v.AsString()); }
  std::string GetAsString() override;
  void DoSetAsString(const std::string& s) override;
};
class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner) : TBlobField(owner, ftMemo) {}
};
class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner) : TBlobField(owner, ftGraphic) {}
};

// ftADT: groups child fields, which are stored in their own right.
class TADTField : public TField {
 public:
  explicit TADTField(TComponent* owner);
  ~TADTField() override;
  TADTField* AsADT() override { return this; }
  int FieldCount() const { return static_cast<int>(children_.size()); }
  TField* Fields(int index) const;
  TField* FindField(const std::string& name) const;

 protected:
  Variant GetAsVariant() override { return Variant::Null(); }

 private:
  friend class TField;
  std::vector<TField*> children_;
};

// ftVariant: any variant value, copied as a variant.
class TVariantField : public TField {
 public:
  explicit TVariantField(TComponent* owner);

 protected:
  Variant GetAsVariant() override;
  void SetAsVariant(const Variant& v) override;
  std::string GetAsString() override { return GetAsVariant().AsString(); }
  void DoSetAsString(const std::string& s) override { SetAsVariant(Variant(s)); }
  int32_t GetAsInteger() override { return GetAsVariant().AsInteger(); }
  void DoSetAsInteger(int32_t v) override { SetAsVariant(Variant(v)); }
  int64_t GetAsLargeInt() override { return GetAsVariant().AsInt64(); }
  void DoSetAsLargeInt(int64_t v) override { SetAsVariant(Variant(v)); }
  double GetAsFloat() override { return GetAsVariant().AsFloat(); }
  void DoSetAsFloat(double v) override { SetAsVariant(Variant(v)); }
  bool GetAsBoolean() override { return GetAsVariant().AsBoolean(); }
  void DoSetAsBoolean(bool v) override { SetAsVariant(Variant(v)); }
  double GetAsDateTime() override { return GetAsVariant().AsDateTime(); }
  void DoSetAsDateTime(double v) override { SetAsVariant(Variant::FromDateTime(v)); }
};

// The storage of an ftVariant value as passed to GetFieldData/SetFieldData:
// the variant's type in Bytes[0], its value in Bytes[8..15], a text in Text.
struct TVariantData {
  uint8_t Bytes[16] = {};
  std::string Text;
};

// The field object of the class for a type code, or null for an unsupported code.
TField* CreateFieldOfType(TFieldType type, TComponent* owner, int size);

}  // namespace replidex
