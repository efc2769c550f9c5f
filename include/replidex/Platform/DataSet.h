// The dataset base: states, the cursor protocol with its events, bookmarks
// and blob streams, and the dataset errors. A concrete dataset (the in-memory
// one) implements the protected Internal* operations. The field objects are
// in Fields.h, the field definitions in FieldDefs.h; both come with this header.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <replidex/Platform/Component.h>
#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/FieldDefs.h>
#include <replidex/Platform/FieldTypes.h>
#include <replidex/Platform/Fields.h>
#include <replidex/Platform/Variant.h>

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
  std::vector<uint8_t> Data;  // data block, then the calculated-field area
  int32_t BookmarkData = 0;   // the row ID
  TBookmarkFlag BookmarkFlag = bfCurrent;
  std::vector<std::string> Blobs;  // one byte string per blob slot
};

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
