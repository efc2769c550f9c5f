// TNvMemoryData: a dataset whose rows live only in memory.
//
// Usage:
//   TNvMemoryData md(nullptr);               // or new TNvMemoryData(owner)
//   md.AddField("NAME", ftString, 40);       // while closed (string, integer, float, Boolean);
//   md.AddField("COUNT", ftInteger, 0);      // any other code: md.FieldDefs().Add(...) before
//   md.Open();                               // the first Open, with no field objects
//   md.Append();
//   md.FieldByName("NAME")->SetAsString("x");
//   md.FieldByName("COUNT")->SetValue(Variant(3));
//   md.Post();
//   for (md.First(); !md.Eof(); md.Next()) use(md.FieldByName("NAME")->AsString());
//   md.Locate("NAME", Variant("x"), {loCaseInsensitive});          // one key
//   md.Locate("NAME;COUNT", {Variant("x"), Variant(3)}, {});        // several keys
//   md.SortOnFields("COUNT;NAME", /*caseInsensitive*/ false, /*descending*/ false);
//   md.LoadFromDataSet(query);               // structure and rows of a TNvQuery, from its current row on
//
// Events are public std::function members (md.AfterPost = [](TDataSet* ds) {...});
// a derived class overrides the Do hooks (DoAfterPost, DoBeforeClose, ...).
// Navigation posts a pending edit when a field changed, else cancels it.
// An empty text reads as null. Closing discards every row; field objects
// from AddField survive and define the structure at the next Open.
// Destroying the dataset raises no events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <replidex/NvProviders/NvProviders.h>
#include <replidex/Platform/DataSet.h>

namespace replidex {

class TNvMemoryData;

using TMemBlobArray = std::vector<std::string>;

// One row: its ID, its data block and its blob values. The data block is
// stored packed: each value's flag byte, then its bytes, where a text takes
// its own length (and nothing when null) rather than its field's size.
// Working buffers hold the full layout; the dataset packs and unpacks.
class TMemoryRecord : public TPersistent {
 public:
  // Joins the dataset's row list (and gets the next ID).
  explicit TMemoryRecord(TNvMemoryData* memoryData);
  // Joins the row list only when updateParent is set; otherwise stays detached.
  TMemoryRecord(TNvMemoryData* memoryData, bool updateParent);
  ~TMemoryRecord() override;

  // Moves the row to another position of the list.
  virtual void SetIndex(int value);
  // Position in the list, -1 when detached.
  int Index() const;
  int32_t ID() const { return id_; }
  TNvMemoryData* MemoryData() const { return memory_data_; }

  std::vector<uint8_t> Data;
  TMemBlobArray Blobs;

 private:
  friend class TNvMemoryData;
  TNvMemoryData* memory_data_;
  int32_t id_ = 0;
  bool joined_ = false;
};

// Reads and writes the value of a blob field of the dataset's current buffer.
class TMemBlobStream : public TStream {
 public:
  TMemBlobStream(TField* field, TBlobStreamMode mode);
  ~TMemBlobStream() override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t offset, TSeekOrigin origin) override;
  void Truncate();

 private:
  const std::string& Value() const;

  TField* field_;
  TNvMemoryData* dataset_;
  TRecordBuffer* buffer_ = nullptr;
  TBlobStreamMode mode_;
  bool opened_ = false;
  bool modified_ = false;
  int32_t position_ = 0;
  bool cached_ = false;
};

enum TLoadMode { lmCopy = 0, lmAppend = 1 };
using TCompareRecords = std::function<int32_t(TMemoryRecord* Item1, TMemoryRecord* Item2)>;

class TNvMemoryData : public TDataSet {
 public:
  explicit TNvMemoryData(TComponent* owner);
  ~TNvMemoryData() override;

  // Creates a persistent field (string, integer, float or Boolean) unless one of that name exists.
  void AddField(const std::string& name, TFieldType type, int size);
  // Destroys every row of an open dataset; IDs start again.
  void EmptyTable();

  using TDataSet::Locate;
  bool Locate(const std::string& keyFields, const std::vector<Variant>& keyValues, TLocateOptions options) override;
  int RecordCount() override { return static_cast<int>(rows_.size()); }
  int RecNo() override;
  void SetRecNo(int value) override;
  bool IsSequenced() override { return !Filtered(); }
  int GetCapacity() const { return static_cast<int>(rows_.capacity()); }
  void SetCapacity(int value);
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  bool GetIsIndexField(TField* field) const;

  bool GetFieldData(TField* field, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;

  // Sorting.
  void SortOnFields(const std::string& fieldNames, bool caseInsensitive = false, bool descending = false);
  void CreateIndexList(const std::string& fieldNames);
  void FreeIndexList() { keys_.reset(); }
  void Sort();
  void QuickSort(int L, int R, const TCompareRecords& compare);
  virtual int32_t CompareRecords(TMemoryRecord* Item1, TMemoryRecord* Item2);

  // Structure and bulk loading.
  void CopyStructure(TDataSet* source);
  void CopyStructure(TNvQuery* source);
  int LoadFromDataSet(TDataSet* source, int recordCount, TLoadMode mode);
  int LoadFromDataSet(TNvQuery* source);
  int SaveToDataSet(TDataSet* dest, int recordCount);

  // The rows in list order.
  TMemoryRecord* Records(int index) const;
  int32_t LastID() const { return last_id_; }
  int32_t AutoIncValue() const { return auto_inc_; }
  // Size of a row's data block (as the working buffers hold it).
  int DataSize() const { return data_size_; }
  // Counts the changes of the rows: a row stored, added, removed or moved,
  // the rows sorted, cleared, opened or closed. A reader that keeps the
  // values of the current row knows they still hold while this count and
  // RecNo are what they were.
  uint64_t Changes() const { return changes_; }

 protected:
  virtual TRecordBuffer* GetActiveRecBuf();
  virtual void SetMemoryRecordData(TRecordBuffer& buffer, int index);
  virtual void SetAutoIncFields(TRecordBuffer& buffer);

  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  void InternalFirst() override { record_pos_ = -1; }
  void InternalLast() override { record_pos_ = static_cast<int>(rows_.size()); }
  TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) override;
  void AllocateBuffer(TRecordBuffer& buffer) override;
  void InternalInitRecord(TRecordBuffer& buffer) override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalSetToRecord(TRecordBuffer& buffer) override { InternalGotoBookmark(buffer.BookmarkData); }
  void InternalGotoBookmark(int32_t id) override;
  void CloseBlob(TField* field) override;
  // A destroyed field leaves the sort key list.
  void FieldDestroyed(TField* field) override;

  int CurrentPosition() const { return record_pos_; }

 private:
  friend class TMemoryRecord;
  friend class TMemBlobStream;

  // Where a definition's value lives: flag byte offset in the data block
  // (-1 when not there), storage length, blob slot (-1 when none).
  struct Slot {
    TFieldType type;
    int offset;
    int length;
    int blob;
  };
  static constexpr int32_t kNoID = INT32_MIN;

  const Slot* SlotOf(const TField* field) const;
  // The packed form of a full data block, and back.
  void PackBlock(const std::vector<uint8_t>& block, std::vector<uint8_t>& packed) const;
  void UnpackBlock(const std::vector<uint8_t>& packed, std::vector<uint8_t>& block) const;
  // The flag byte of a slot's value inside a packed block (its bytes follow).
  const uint8_t* PackedValue(const std::vector<uint8_t>& packed, const Slot& slot) const;
  void BindFields();
  void ClearRecords();
  void RecordToBuffer(const TMemoryRecord& row, TRecordBuffer& buffer) const;
  bool RecordFilter();
  const std::string& StoredBlob(const Slot& slot) const;
  void SetBlobData(TField* field, TRecordBuffer* buffer, std::string value);
  // The blob value of the field in `buffer` when that is the active buffer (null otherwise).
  std::string* BlobValueForWrite(TField* field, TRecordBuffer* buffer);
  int CompareValues(const Slot& slot, const uint8_t* a, const uint8_t* b) const;
  void AddRecordObject(TMemoryRecord* row);
  void RemoveRecordObject(TMemoryRecord* row);

  int record_pos_ = -1;
  uint64_t changes_ = 0;
  int data_size_ = 0;
  int slot_count_ = 0;
  std::vector<Slot> slots_;  // by FieldNo - 1
  // The slots stored in the data block, in block order; text ones are packed.
  struct BlockSlot {
    int offset;
    int length;
    bool text;
  };
  std::vector<BlockSlot> block_slots_;
  std::vector<uint8_t> empty_packed_;  // the packed form of an all-null row
  int32_t last_id_ = kNoID;
  int32_t auto_inc_ = 1;
  std::vector<TMemoryRecord*> rows_;
  std::optional<std::vector<TField*>> keys_;
  bool case_insensitive_ = false;
  bool descending_ = false;
};

// Finds the first row matching the keys with First/Next, starting with the
// current row; on failure goes back to the row that was current.
bool DataSetLocateThrough(TDataSet* dataSet, const std::string& keyFields, const std::vector<Variant>& keyValues,
                          TLocateOptions options);

// Copies the current row of source into destination (which must be in edit
// or insert state), field by field by name or by definition position.
void AssignRecord(TDataSet* source, TDataSet* dest, bool byName);

}  // namespace replidex
