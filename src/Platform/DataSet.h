// The dataset base: states, fields, field definitions, the cursor protocol
// with its events, bookmarks and blob streams. A concrete dataset (the
// in-memory one) implements the protected Internal* operations.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Component.h"
#include "Platform/Exceptions.h"
#include "Platform/FieldTypes.h"
#include "Platform/Variant.h"

namespace replidex {

class TDataSet;
class TField;
class TADTField;
class TFieldDefs;

enum TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc
};
enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
// What an error event decides: let the error propagate, stop silently, or run the step again.
enum TDataAction { daFail, daAbort, daRetry };
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };
enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataEvent { deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deUpdateState, deCheckBrowseMode };
enum TSeekOrigin { soBeginning, soCurrent, soEnd };

enum TLocateOption { loCaseInsensitive, loPartialKey };
class TLocateOptions {
 public:
  TLocateOptions() = default;
  TLocateOptions(std::initializer_list<TLocateOption> options) {
    for (auto o : options) bits_ |= 1u << o;
  }
  bool Contains(TLocateOption o) const { return bits_ & (1u << o); }

 private:
  unsigned bits_ = 0;
};

// A bookmark is the row ID of the row it marks; nullopt when there is none.
using TBookmark = std::optional<int32_t>;

using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet* DataSet, const EDatabaseError& E, TDataAction& Action)>;
using TFilterRecordEvent = std::function<void(TDataSet* DataSet, bool& Accept)>;
using TFieldNotifyEvent = std::function<void(TField* Sender)>;
// Observer of data-set-changed, scroll, state and field-changed notifications.
using TDataChangeEvent = std::function<void(TDataSet* DataSet, TDataEvent Event, TField* Field)>;

// The application-level handler of errors that cannot be passed to a caller
// (an exception in a filter handler or a blob stream's change notification).
// The default handler ignores them. Returns the previous handler.
using TApplicationExceptionHandler = std::function<void(const std::exception& E)>;
TApplicationExceptionHandler SetApplicationExceptionHandler(TApplicationExceptionHandler handler);
void HandleApplicationException(const std::exception& e);

// The platform's dataset errors (all EDatabaseError).
[[noreturn]] void DatabaseError(const std::string& message);
[[noreturn]] void FieldNotFoundError(const std::string& name);
[[noreturn]] void NotEditingError();
[[noreturn]] void FieldReadOnlyError(const std::string& displayName);
[[noreturn]] void FieldRequiredError(const std::string& displayName);
[[noreturn]] void DataSetEmptyError();
[[noreturn]] void UnknownFieldTypeError(const std::string& displayName);
[[noreturn]] void FieldTypeMismatchError(const std::string& displayName);
[[noreturn]] void DataSetOpenError();
[[noreturn]] void DataSetClosedError();
extern const char* const kNoDataFound;  // "No data found"

// Storage class of a type code in a row: in the data block, as a blob value, or not at all.
enum class TStorageClass { Row, Blob, Unsupported };
TStorageClass StorageClassOf(TFieldType type);
// Bytes a value of that code and size occupies in a data block (flag byte not included).
int StorageLength(TFieldType type, int size);

// A byte stream.
class TStream : public TObject {
 public:
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int32_t Seek(int32_t offset, TSeekOrigin origin) = 0;
  int32_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int32_t p) { Seek(p, soBeginning); }
  int32_t Size();
  // Everything from the current position to the end.
  std::string ReadString();
  void WriteString(const std::string& bytes);
};

// A record buffer: the copy of a row the cursor reads and edits.
struct TRecordBuffer {
  std::vector<uint8_t> Data;       // data block, then the calculated-field area
  int32_t BookmarkData = 0;        // the row ID
  TBookmarkFlag BookmarkFlag = bfCurrent;
  std::vector<std::string> Blobs;  // one byte string per blob slot
};

// ---------------------------------------------------------------------------
// Field definitions

class TFieldDef : public TPersistent {
 public:
  TFieldDef(TFieldDefs* owner, std::string name, TFieldType type, int size, bool required);
  ~TFieldDef() override;

  std::string Name;
  TFieldType DataType;
  int Size;
  bool Required;
  int FieldNo = 0;  // 1-based position in the flattened definition list

  TFieldDefs* Collection() const { return collection_; }
  TFieldDef* ParentDef() const;
  TFieldDefs& ChildDefs();
  bool HasChildDefs() const;
  // A field object of the class for this code, owned by `owner`, attached to
  // the dataset; children of an ftADT definition get child fields.
  TField* CreateField(TComponent* owner, TADTField* parentField = nullptr);

 private:
  TFieldDefs* collection_;
  std::unique_ptr<TFieldDefs> children_;
};

class TFieldDefs : public TPersistent {
 public:
  explicit TFieldDefs(TDataSet* dataSet, TFieldDef* parentDef = nullptr);
  ~TFieldDefs() override;

  TDataSet* DataSet() const { return dataset_; }
  TFieldDef* ParentDef() const { return parent_; }
  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef* Items(int index) const;
  TFieldDef* operator[](int index) const { return Items(index); }
  TFieldDef* Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  // Case-insensitive; -1 / null when absent; Find raises the field-not-found error.
  int IndexOf(const std::string& name) const;
  TFieldDef* FindDef(const std::string& name) const;
  TFieldDef* Find(const std::string& name) const;
  void Delete(int index);
  void Clear();
  void Assign(const TFieldDefs& source);
  // Brings the definitions up to date with the dataset's structure.
  void Update();

 private:
  TDataSet* dataset_;
  TFieldDef* parent_;
  std::vector<std::unique_ptr<TFieldDef>> items_;
};

// ---------------------------------------------------------------------------
// Fields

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

// Blob codes (ftBlob, ftMemo, ftGraphic, ...): a byte string kept beside the
// data block and read and written through blob streams. Empty reads as null.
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

// Variant equality as the dataset layer uses it: numbers by value whatever
// their width, a text against a number by its numeric value, null equals null.
bool VarSameValue(const Variant& a, const Variant& b);

// ---------------------------------------------------------------------------
// The dataset

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;
  TDataChangeEvent OnDataEvent;

  // Opening and closing.
  bool Active() const { return state_ != dsInactive; }
  // Virtual so that a bound list can keep itself in its storage's state.
  virtual void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // The cursor.
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  // True when there is no current row.
  bool IsEmpty() const { return !has_record_; }
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);
  virtual int RecordCount() = 0;
  virtual int RecNo() { return -1; }
  virtual void SetRecNo(int) {}
  virtual bool IsSequenced() { return true; }

  // Editing.
  void Append();
  void Insert();
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  // Append or insert a complete row: the values go to the fields in order
  // (a null or unassigned value leaves the field null), then Post.
  void AppendRecord(const std::vector<Variant>& values);
  void InsertRecord(const std::vector<Variant>& values);
  // Settles a pending edit and re-reads the current row.
  void Refresh();
  // In dsEdit or dsInsert: post when a field changed since the edit began, else cancel.
  void CheckBrowseMode();
  // Brings the cursor of the concrete dataset back to the current row.
  void UpdateCursorPos();
  bool Modified() const { return modified_; }
  bool CanModify() const { return true; }

  // Change notifications to OnDataEvent are suspended while the count is positive.
  void DisableControls() { ++disable_count_; }
  void EnableControls();
  bool ControlsDisabled() const { return disable_count_ > 0; }

  // Filtering through OnFilterRecord; the textual Filter has no effect of its own.
  std::string Filter;
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value);
  const TFilterRecordEvent& OnFilterRecord() const { return on_filter_record_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // Fields.
  TFieldDefs& FieldDefs() { return *field_defs_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const;
  TField* FindField(const std::string& name) const;
  TField* FieldByName(const std::string& name) const;
  // Every field, children of ADT fields right after their parent.
  const std::vector<TField*>& FieldList() const;
  // Resolves "A;B;C" (blanks around names ignored) with FieldByName.
  std::vector<TField*> GetFieldList(const std::string& names) const;
  // Whether the fields were created from the definitions at open.
  bool DefaultFields() const { return default_fields_; }
  bool IsCursorOpen() const { return cursor_open_; }

  // Bookmarks.
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  TBookmark Bookmark() const { return GetBookmark(); }
  void SetBookmark(const TBookmark& b) { GotoBookmark(b); }
  virtual bool BookmarkValid(const TBookmark& bookmark) = 0;
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b) = 0;

  // Locating.
  virtual bool Locate(const std::string& keyFields, const std::vector<Variant>& keyValues, TLocateOptions options);
  bool Locate(const std::string& keyFields, const Variant& keyValue, TLocateOptions options = {}) {
    return Locate(keyFields, std::vector<Variant>{keyValue}, options);
  }

  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) = 0;

  // Field storage, used by the field objects: GetFieldData copies the
  // storage bytes of the field into `buffer` (when not null) and tells
  // whether the value is non-null; SetFieldData writes them (null buffer =
  // null value) with the state checks.
  virtual bool GetFieldData(TField* field, void* buffer) = 0;
  virtual void SetFieldData(TField* field, const void* buffer) = 0;
  // Sends a notification; a field change marks the row modified and calls the field's OnChange.
  void DataEvent(TDataEvent event, TField* field = nullptr);

  // Used by the fields and definitions.
  void AddFieldObject(TField* field);
  void RemoveFieldObject(TField* field);
  void FieldListChanged() {
    field_list_valid_ = false;
    lookup_.clear();
  }
  // A field (or a child of an ADT field) is destroyed or leaves this dataset: drop every reference to it.
  virtual void FieldDestroyed(TField*) {}
  // Rebuilds the definitions from the structure (see InitFieldDefs).
  void UpdateFieldDefs();

 protected:
  virtual void DoBeforeOpen() { Raise(BeforeOpen); }
  virtual void DoAfterOpen() { Raise(AfterOpen); }
  virtual void DoBeforeClose() { Raise(BeforeClose); }
  virtual void DoAfterClose() { Raise(AfterClose); }
  virtual void DoBeforeInsert() { Raise(BeforeInsert); }
  virtual void DoAfterInsert() { Raise(AfterInsert); }
  virtual void DoBeforeEdit() { Raise(BeforeEdit); }
  virtual void DoAfterEdit() { Raise(AfterEdit); }
  virtual void DoBeforePost() { Raise(BeforePost); }
  virtual void DoAfterPost() { Raise(AfterPost); }
  virtual void DoBeforeCancel() { Raise(BeforeCancel); }
  virtual void DoAfterCancel() { Raise(AfterCancel); }
  virtual void DoBeforeDelete() { Raise(BeforeDelete); }
  virtual void DoAfterDelete() { Raise(AfterDelete); }
  virtual void DoBeforeScroll() { Raise(BeforeScroll); }
  virtual void DoAfterScroll() { Raise(AfterScroll); }
  virtual void DoBeforeRefresh() { Raise(BeforeRefresh); }
  virtual void DoAfterRefresh() { Raise(AfterRefresh); }
  virtual void DoOnCalcFields() { Raise(OnCalcFields); }
  virtual void DoOnNewRecord() { Raise(OnNewRecord); }

  // What a concrete dataset implements.
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  // Brings the definitions up to date without opening.
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) = 0;
  virtual void AllocateBuffer(TRecordBuffer& buffer) = 0;
  virtual void InternalInitRecord(TRecordBuffer& buffer) = 0;
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  // The base checks the required fields; a concrete dataset then stores the row.
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalRefresh() {}
  virtual void InternalDelete() = 0;
  virtual void InternalSetToRecord(TRecordBuffer& buffer) = 0;
  virtual void InternalGotoBookmark(int32_t id) = 0;
  virtual void InternalHandleException(const std::exception& e) { HandleApplicationException(e); }
  // Resets a blob field's value in the active buffer after an edit ends.
  virtual void CloseBlob(TField*) {}

  TRecordBuffer& ActiveBuffer() { return *active_; }
  TRecordBuffer& TempBuffer() { return *temp_; }
  TRecordBuffer& FilterBuffer() { return *filter_; }
  bool HasRecord() const { return has_record_; }
  void SetState(TDataSetState value);
  // Temporary states (dsFilter, dsCalcFields) that keep the modified flag.
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState saved) { state_ = saved; }
  void SetModifiedFlag(bool v) { modified_ = v; }
  void SetCursorOpen(bool v) { cursor_open_ = v; }
  // Re-reads the current row; when it is gone, the next, else the prior one.
  void Resync();
  void CursorPosChanged() { cursor_pos_changed_ = true; }
  void ClearBuffers() {
    has_record_ = false;
    bof_ = eof_ = true;
  }
  void AllocateBuffers();
  // Field objects from the definitions (owned by the dataset, destroyed at close).
  void CreateFields();
  void DestroyFields();
  void CheckActive() const;
  void CheckInactive() const;
  // Runs a step; an EDatabaseError is offered to the error event, whose action decides.
  void CheckOperation(const std::function<void()>& step, const TDataSetErrorEvent& handler);
  void FreeFieldBuffers();

 private:
  void Raise(const TDataSetNotifyEvent& e) {
    if (e) e(this);
  }
  void BeginInsertAppend();
  void EndInsertAppend();
  void ReadFirstRecord();
  void SetFieldValues(const std::vector<Variant>& values);

  TDataSetState state_ = dsInactive;
  bool bof_ = true;
  bool eof_ = true;
  bool has_record_ = false;
  bool modified_ = false;
  bool filtered_ = false;
  bool default_fields_ = false;
  bool cursor_open_ = false;
  bool cursor_pos_changed_ = false;
  int disable_count_ = 0;
  TFilterRecordEvent on_filter_record_;
  std::unique_ptr<TFieldDefs> field_defs_;
  std::vector<TField*> fields_;
  mutable std::vector<TField*> field_list_;
  mutable bool field_list_valid_ = false;
  // Names found by FindField, as asked, so that a name asked again on every
  // row is not looked for anew; emptied whenever a field comes, goes or is renamed.
  mutable std::unordered_map<std::string, TField*> lookup_;
  std::unique_ptr<TRecordBuffer> active_, temp_, filter_;
};

}  // namespace replidex
