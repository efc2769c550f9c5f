// Sorting, structure copying, loading and saving.
#include <gtest/gtest.h>

#include "NvMemDS/MemDSHelpers.h"
#include <replidex/NvMemDS/NvMemDS.h>

namespace replidex {
namespace {

using testing::AddRow;
using testing::EventLog;
using testing::MakeNameN;
using testing::Names;

// Walks the dataset from first to last in its present order and prints each row as
// "(PRIORITY,LOCAL)". A null priority is written as "null" so that it can't be mistaken for a zero
// or an empty text. The walk moves the cursor and leaves it at the end.
std::string PriorityLocal(TNvMemoryData& md) {
  std::string out;
  for (md.First(); !md.Eof(); md.Next()) {
    TField* p = md.FieldByName("PRIORITY");
    out += "(" + (p->IsNull() ? std::string("null") : p->AsString()) + "," + md.FieldByName("LOCAL")->AsString() + ")";
  }
  return out;
}

TEST(NvMemoryDataSort, PriorityThenLocalWithANull) {
  TNvMemoryData md(nullptr);
  md.AddField("PRIORITY", ftInteger, 0);
  md.AddField("LOCAL", ftString, 1);
  md.Open();
  md.AppendRecord({Variant(2), Variant("N")});
  md.AppendRecord({Variant(1), Variant("Y")});
  md.AppendRecord({Variant(1), Variant("N")});
  md.AppendRecord({Variant::Null(), Variant("N")});
  // The second argument asks for a comparison that ignores case, the third for descending order. A
  // null ranks below every number, so the null row comes first here, and LOCAL only decides
  // between the two rows with priority 1.
  md.SortOnFields("PRIORITY;LOCAL", false, false);
  EXPECT_EQ(PriorityLocal(md), "(null,N)(1,N)(1,Y)(2,N)");
  EXPECT_TRUE(md.GetIsIndexField(md.FieldByName("PRIORITY")));
  // A blank after the separator changes nothing.
  md.SortOnFields("PRIORITY; LOCAL", false, true);
  // Descending turns the whole order round, the null row included: it is now last, and Y comes
  // before N within priority 1.
  EXPECT_EQ(PriorityLocal(md), "(2,N)(1,Y)(1,N)(null,N)");
}

// Rows with equal keys are ordered by creation, and that tie-break is reversed along with the key.
// "first" and "second" both hold 5, so ascending gives first,second and descending gives
// second,first. A descending sort is therefore the exact mirror of the ascending one, not a stable
// sort.
TEST(NvMemoryDataSort, TiesKeepCreationOrderReversedWhenDescending) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "first", 5);
  AddRow(md, "second", 5);
  AddRow(md, "low", 1);
  md.SortOnFields("N", false, false);
  EXPECT_EQ(Names(md), "low,first,second");
  md.SortOnFields("N", false, true);
  EXPECT_EQ(Names(md), "second,first,low");
}

TEST(NvMemoryDataSort, CaseInsensitiveAndCaseSensitive) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "b", 1);
  AddRow(md, "A", 2);
  AddRow(md, "a", 3);
  md.SortOnFields("NAME", true, false);
  // Without case "A" and "a" are equal, so creation order puts "A" (row 2) before "a" (row 3).
  EXPECT_EQ(Names(md), "A,a,b");
  md.SortOnFields("NAME", false, false);
  // Case only separates letters that are otherwise equal, with the lower case first. A plain byte
  // comparison would give A,a,b, because 'A' is 0x41 and 'a' is 0x61.
  EXPECT_EQ(Names(md), "a,A,b");
}

// The whole key list has to be checked before anything changes. In both two-key lists NAME is
// valid and comes first, so a sort that took over keys one by one would leave NAME marked as a key
// or the rows moved.
TEST(NvMemoryDataSort, RefusedKeysMoveNoRow) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("NAME", ftString, 10);
  md.FieldDefs().Add("NOTE", ftMemo);
  md.Open();
  md.AppendRecord({Variant("b")});
  md.AppendRecord({Variant("a")});
  EventLog log;
  // Hooked after the rows are appended, so the log holds only events raised by the refused sorts.
  log.Hook(md);
  try {
    md.SortOnFields("NAME;NOTE");
    ADD_FAILURE() << "sorted on a memo";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("'NOTE'"), std::string::npos);
  }
  EXPECT_THROW(md.SortOnFields("NAME;NOPE"), EDatabaseError);
  EXPECT_THROW(md.SortOnFields(""), EDatabaseError);
  EXPECT_TRUE(log.names.empty());
  EXPECT_FALSE(md.GetIsIndexField(md.FieldByName("NAME")));
  // Record IDs count up from -2147483647 in order of creation, so this shows that the first record
  // created is still in first place.
  EXPECT_EQ(md.Records(0)->ID(), -2147483647);
  EXPECT_EQ(Names(md), "b,a");
}

TEST(NvMemoryDataSort, KeepsTheCurrentRowAndScrollsOnce) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  for (int n : {5, 3, 9, 1}) AddRow(md, "r" + std::to_string(n), n);
  // RecNo counts from 1. The rows are 5,3,9,1, and r3 is second both before and after the sort, so
  // the name is checked as well as the number.
  md.SetRecNo(2);  // r3
  EventLog log;
  log.Hook(md);
  md.SortOnFields("N");
  // Moving the rows counts as a single scroll, however many rows change place. The log is compared
  // first, before later calls can add to it.
  EXPECT_EQ(log.names, (std::vector<std::string>{"BeforeScroll", "AfterScroll"}));
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "r3");
  EXPECT_EQ(md.RecNo(), 2);
  EXPECT_EQ(Names(md), "r1,r3,r5,r9");
  // Closing discards the key list; empty and closed datasets do nothing.
  md.Close();
  EXPECT_FALSE(md.GetIsIndexField(md.FieldByName("N")));
  log.names.clear();
  md.SortOnFields("N");
  md.Open();
  // Cleared again to drop whatever the open raised, so that the final check covers only the sort
  // of the empty dataset.
  log.names.clear();
  md.SortOnFields("N");
  EXPECT_TRUE(log.names.empty());
}

TEST(NvMemoryDataSort, ADestroyedKeyFieldLeavesTheKeyList) {
  // Keys chosen while closed stay until the next open; a key field destroyed
  // meanwhile must not be left behind in the list.
  TNvMemoryData md(nullptr);
  md.AddField("N", ftInteger, 0);
  md.Open();
  md.Close();
  md.SortOnFields("N");
  // The field is deleted directly while the dataset is closed, so the key list has to let go of it
  // here, or the next sort would follow a dangling pointer.
  delete md.FieldByName("N");
  md.Open();  // fields made from the definitions of the last open
  md.AppendRecord({Variant(2)});
  md.AppendRecord({Variant(1)});
  md.Sort();
  // The new field has the same name but is another object, so it doesn't take over the role of key
  // from the destroyed one.
  EXPECT_FALSE(md.GetIsIndexField(md.FieldByName("N")));
  EXPECT_EQ(Names(md, "N"), "2,1");  // no key: creation order
  md.SortOnFields("N");
  EXPECT_EQ(Names(md, "N"), "1,2");

  // An ADT field destroyed before its child: the child leaves the dataset
  // and the key list, and keeps no reference to its former parent.
  TNvMemoryData adt(nullptr);
  TFieldDef* d = adt.FieldDefs().Add("A", ftADT);
  d->ChildDefs().Add("X", ftInteger);
  adt.FieldDefs().Add("N", ftInteger);
  adt.Open();
  // The values go to the top-level fields A and N. A.X stays null in both rows, so the first key
  // ties and N alone decides the order.
  adt.AppendRecord({Variant::Null(), Variant(2)});
  adt.AppendRecord({Variant::Null(), Variant(1)});
  adt.SortOnFields("A.X;N");
  TField* child = adt.FieldByName("A.X");
  // Deleting the parent detaches the child without destroying it, which is why the child pointer
  // can still be read below.
  delete adt.FieldByName("A");
  EXPECT_EQ(child->DataSet(), nullptr);
  EXPECT_EQ(child->ParentField(), nullptr);
  EXPECT_FALSE(adt.GetIsIndexField(child));
  // N is still in the key list after A.X has left it, so sorting again keeps 1 before 2.
  adt.Sort();
  EXPECT_EQ(Names(adt, "N"), "1,2");
  adt.Close();
}

TEST(NvMemoryDataSort, ComparisonByType) {
  struct Case {
    TFieldType type;
    Variant low, high;
  };
  // The pairs are chosen so that a wrong comparison shows. 60000 would be negative as a signed
  // 16-bit value. The two large integers have the same low 32 bits, so cutting them short would
  // make them tie. The byte 0xE9 is greater than 'f', so that pair needs the order of the alphabet
  // and not of the bytes.
  const Case cases[] = {
      {ftSmallint, Variant(-5), Variant(3)},
      {ftInteger, Variant(-70000), Variant(70000)},
      {ftWord, Variant(3), Variant(60000)},
      {ftBoolean, Variant(false), Variant(true)},
      {ftFloat, Variant(-1.5), Variant(0.25)},
      {ftCurrency, Variant(1.0), Variant(2.0)},
      {ftDate, Variant::FromDateTime(-10), Variant::FromDateTime(45000)},
      {ftTime, Variant::FromDateTime(0.25), Variant::FromDateTime(0.5)},
      {ftDateTime, Variant::FromDateTime(45000.1), Variant::FromDateTime(45000.2)},
      {ftLargeint, Variant(int64_t(-1) << 40), Variant(int64_t(1) << 40)},
      {ftFixedChar, Variant("abc"), Variant("abd")},
      {ftWideString, Variant("\xE9t\xE9"), Variant("f")},
      {ftGuid, Variant("{A}"), Variant("{b}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    TNvMemoryData md(nullptr);
    md.FieldDefs().Add("K", c.type, c.type == ftGuid ? 38 : 10);
    md.FieldDefs().Add("TAG", ftString, 5);
    md.Open();
    // The high row is created first. If the comparison reported a tie, creation order would give
    // high,low and the test would fail.
    md.AppendRecord({c.high, Variant("high")});
    md.AppendRecord({c.low, Variant("low")});
    md.SortOnFields("K");
    EXPECT_EQ(Names(md, "TAG"), "low,high");
  }
  // Codes compared as always equal fall back to creation order.
  TNvMemoryData md(nullptr);
  // The sort accepts this type as a key, unlike the memo that raises an exception above, but 2
  // stays ahead of 1 because the two compare as equal.
  md.FieldDefs().Add("K", ftBCD);
  md.FieldDefs().Add("TAG", ftString, 5);
  md.Open();
  md.AppendRecord({Variant(2), Variant("two")});
  md.AppendRecord({Variant(1), Variant("one")});
  md.SortOnFields("K");
  EXPECT_EQ(Names(md, "TAG"), "two,one");
}

TEST(NvMemoryDataSort, QuickSortWithACustomComparison) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  // 37 and 50 have no common factor, so N takes each value from 0 to 49 once, in mixed order. The
  // comparison ignores N and looks only at the IDs.
  for (int i = 0; i < 50; ++i) AddRow(md, "r", (i * 37) % 50);
  // Both bounds are inclusive, hence the count less one. The lambda returns 1 when a is older than
  // b, which sends a behind b. Two comparisons are used instead of a subtraction, which could
  // overflow with IDs of this size.
  md.QuickSort(0, md.RecordCount() - 1, [](TMemoryRecord* a, TMemoryRecord* b) {
    return (a->ID() < b->ID()) - (a->ID() > b->ID());  // newest first
  });
  // The rows were in ascending ID order, so the result is a full reversal: row 0 has -2147483598
  // and row 49 has -2147483647.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(md.Records(i)->ID(), -2147483647 + 49 - i);
}

// --- structure ------------------------------------------------------------

TEST(NvMemoryDataStructure, CopyStructureFromADataset) {
  // The source is never opened, so the structure has to come from its field definitions. CUR and
  // REF have types that the copy leaves out, one at the top level and one inside the ADT field.
  TNvMemoryData src(nullptr);
  src.FieldDefs().Add("ID", ftInteger, 0, true);
  src.FieldDefs().Add("CUR", ftCursor);
  TFieldDef* addr = src.FieldDefs().Add("ADDR", ftADT);
  addr->ChildDefs().Add("CITY", ftString, 15);
  addr->ChildDefs().Add("REF", ftReference);
  src.FieldDefs().Add("NOTE", ftMemo);

  TNvMemoryData md(nullptr);
  md.AddField("OLD", ftString, 5);
  md.CopyStructure(&src);
  // ID, ADDR and NOTE. CITY belongs to ADDR and isn't counted here, and the former field OLD is
  // gone.
  ASSERT_EQ(md.FieldCount(), 3);
  EXPECT_EQ(md.FindField("OLD"), nullptr);
  EXPECT_EQ(md.FindField("CUR"), nullptr);
  EXPECT_TRUE(md.FieldByName("ID")->Required());
  auto* adt = dynamic_cast<TADTField*>(md.FieldByName("ADDR"));
  ASSERT_NE(adt, nullptr);
  ASSERT_EQ(adt->FieldCount(), 1);
  EXPECT_EQ(md.FieldByName("ADDR.CITY")->Size(), 15);
  md.Open();
  // ID: 1+4; ADDR: 1+0; CITY: 1+16; the memo is a blob.
  EXPECT_EQ(md.DataSize(), 5 + 1 + 17);
  md.Append();
  md.FieldByName("ID")->SetAsInteger(1);
  md.FieldByName("ADDR.CITY")->SetAsString("Lyon");
  md.Post();
  EXPECT_EQ(md.FieldByName("ADDR.CITY")->AsString(), "Lyon");
  // Open: refused, nothing changes.
  EXPECT_THROW(md.CopyStructure(&src), EDatabaseError);
  EXPECT_EQ(md.FieldCount(), 3);
  EXPECT_EQ(md.RecordCount(), 1);
  md.Close();
  // A null source is accepted and leaves the dataset without fields.
  md.CopyStructure(static_cast<TDataSet*>(nullptr));
  EXPECT_EQ(md.FieldCount(), 0);
}

TEST(NvMemoryDataStructure, AssignRecordByNameAndPosition) {
  TNvMemoryData a(nullptr), b(nullptr);
  a.AddField("X", ftInteger, 0);
  a.AddField("Y", ftString, 5);
  a.Open();
  a.AppendRecord({Variant(7), Variant("seven")});
  b.AddField("y", ftString, 5);
  b.AddField("Z", ftInteger, 0);
  b.Open();
  // The target has to be in insert or edit state already. AssignRecord starts no row itself, and
  // the refusal adds none.
  EXPECT_THROW(AssignRecord(&a, &b, true), EDatabaseError);
  EXPECT_EQ(b.RecordCount(), 0);
  b.Append();
  // By name, "Y" finds "y" regardless of case. X has no partner in b and is passed over, and Z has
  // none in a and stays null.
  AssignRecord(&a, &b, true);
  EXPECT_EQ(b.FieldByName("Y")->AsString(), "seven");
  EXPECT_TRUE(b.FieldByName("Z")->IsNull());
  b.Post();
  b.Append();
  // By position X -> y, then Y -> Z, where "seven" is no integer.
  EXPECT_THROW(AssignRecord(&a, &b, false), EConvertError);
  // The fields are copied one after another with no rollback, so the 7 written before the failure
  // is still in the pending row. The caller has to cancel it, as the next line does.
  EXPECT_EQ(b.FieldByName("Y")->AsString(), "7");
  b.Cancel();
  a.Edit();
  // "8" can be converted to an integer, so the same copy by position now succeeds.
  a.FieldByName("Y")->SetAsString("8");
  a.Post();
  b.Append();
  AssignRecord(&a, &b, false);
  EXPECT_EQ(b.FieldByName("Z")->AsInteger(), 8);
  b.Post();
  EXPECT_EQ(b.RecordCount(), 2);
}

// --- loading and saving ---------------------------------------------------

TEST(NvMemoryDataLoad, FromADatasetAppendAndCopy) {
  TNvMemoryData src(nullptr);
  MakeNameN(src);
  AddRow(src, "s1", 1);
  AddRow(src, "s2", 2);
  AddRow(src, "s3", 3);

  TNvMemoryData md(nullptr);
  md.AddField("NAME", ftString, 20);
  md.AddField("EXTRA", ftInteger, 0);
  md.Open();
  md.AppendRecord({Variant("own"), Variant(0)});
  // A count of 0 means all rows, starting from the source's first one. Append mode keeps the
  // target's own fields and rows and matches by name, so N is dropped, and afterwards the cursor
  // is on the first row.
  EXPECT_EQ(md.LoadFromDataSet(&src, 0, lmAppend), 3);
  EXPECT_EQ(md.RecNo(), 1);
  EXPECT_EQ(Names(md), "own,s1,s2,s3");
  EXPECT_EQ(md.FindField("N"), nullptr);

  // Copy mode replaces both the structure and the rows: "own" and EXTRA disappear, and N is taken
  // over from the source.
  EXPECT_EQ(md.LoadFromDataSet(&src, 0, lmCopy), 3);
  EXPECT_EQ(Names(md), "s1,s2,s3");
  EXPECT_NE(md.FindField("N"), nullptr);
  EXPECT_EQ(md.FindField("EXTRA"), nullptr);
  md.Last();
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 3);

  // A row count: from the source's current row on.
  src.SetRecNo(2);
  EXPECT_EQ(md.LoadFromDataSet(&src, 1, lmAppend), 1);
  EXPECT_EQ(Names(md), "s1,s2,s3,s2");
  // Loading a dataset into itself does nothing. Otherwise each appended row would lengthen the
  // very set being read.
  EXPECT_EQ(md.LoadFromDataSet(&md, 0, lmAppend), 0);

  // A closed source is opened for the load and closed again.
  TNvMemoryData closed(nullptr);
  closed.AddField("NAME", ftString, 20);
  EXPECT_EQ(md.LoadFromDataSet(&closed, 0, lmAppend), 0);
  EXPECT_FALSE(closed.Active());
}

TEST(NvMemoryDataLoad, ErrorKeepsRowsPostedBefore) {
  TNvMemoryData src(nullptr);
  MakeNameN(src);
  AddRow(src, "ok", 1);
  // The source accepts a null NAME, but the target requires one, so the failure comes at the
  // second of three rows.
  src.AppendRecord({Variant::Null(), Variant(2)});
  AddRow(src, "never", 3);
  TNvMemoryData md(nullptr);
  md.AddField("NAME", ftString, 20);
  md.Open();
  md.FieldByName("NAME")->SetRequired(true);
  EXPECT_THROW(md.LoadFromDataSet(&src, 0, lmAppend), EDatabaseError);
  // The row that failed is cancelled, so the target isn't left in insert state. The first row
  // stays, and the third is never reached.
  EXPECT_EQ(md.State(), dsBrowse);
  EXPECT_EQ(Names(md), "ok");
}

TEST(NvMemoryDataLoad, SaveToDataSetWithARowCount) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  for (int i = 1; i <= 5; ++i) AddRow(md, "r" + std::to_string(i), i);
  TNvMemoryData dest(nullptr);
  dest.AddField("N", ftInteger, 0);
  md.SetRecNo(3);
  // Starts at the current row 3 and takes two rows. The closed target is opened for this and,
  // unlike a closed source in a load, stays open.
  EXPECT_EQ(md.SaveToDataSet(&dest, 2), 2);
  EXPECT_TRUE(dest.Active());
  EXPECT_EQ(Names(dest, "N"), "3,4");
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 4);  // stays where the loop left it
  // With a count of 0 the save starts from the first row although the cursor is on row 4. The five
  // rows are added to the two already there, which makes 7.
  EXPECT_EQ(md.SaveToDataSet(&dest, 0), 5);
  EXPECT_EQ(dest.RecordCount(), 7);
  EXPECT_EQ(md.SaveToDataSet(&md, 0), 0);
  // Rows the filter rejects are not saved.
  md.SetOnFilterRecord([](TDataSet* d, bool& accept) { accept = d->FieldByName("N")->AsInteger() != 2; });
  md.SetFiltered(true);
  dest.EmptyTable();
  EXPECT_EQ(md.SaveToDataSet(&dest, 0), 4);
  EXPECT_EQ(Names(dest, "N"), "1,3,4,5");
}

// A query of the provider layer playing back fixed rows.
class ScriptedField : public TNVField {
 public:
  // The field keeps pointers to the query's rows, position and log, not copies. It therefore
  // follows the cursor without being rebuilt, but it is valid only as long as the query exists.
  ScriptedField(std::string name, TFieldType type, int size, const std::vector<std::vector<Variant>>* rows,
                const size_t* pos, size_t col, std::vector<std::string>* calls)
      : TNVField(std::move(name)), type_(type), size_(size), rows_(rows), pos_(pos), col_(col), calls_(calls) {}
  // Logs the read before returning the value, so a test can check which columns are read and in
  // what order. There is no range check: the position must be on a row.
  Variant GetValue() override {
    calls_->push_back("GetValue " + FieldName);
    return (*rows_)[*pos_][col_];
  }
  TFieldType GetDataType() override { return type_; }
  int GetSize() override { return size_; }

 private:
  TFieldType type_;
  int size_;
  const std::vector<std::vector<Variant>>* rows_;
  const size_t* pos_;
  size_t col_;
  std::vector<std::string>* calls_;
};

// Plays back a fixed table as a forward-only cursor and logs the calls a loader makes. Each row
// needs one value per column, since fields look their value up by column index.
class ScriptedQuery : public TNvQuery {
 public:
  struct Column {
    std::string name;
    TFieldType type;
    int size;
  };
  ScriptedQuery(std::vector<Column> cols, std::vector<std::vector<Variant>> rows)
      : TNvQuery(nullptr), cols_(std::move(cols)), rows_(std::move(rows)) {}
  std::vector<std::string> calls;
  bool GetActive() override {
    calls.push_back("GetActive");
    return active_;
  }
  bool GetEof() override {
    calls.push_back("GetEof");
    return pos_ >= rows_.size();
  }

 protected:
  void DoExec() override {
    active_ = true;
    pos_ = 0;
  }
  // Only counts up. The end is detected in GetEof by comparing the position with the number of
  // rows.
  void DoNext() override {
    calls.push_back("Next");
    ++pos_;
  }
  void DoClose() override { active_ = false; }
  void InitFields() override {
    // Emptied first, so that running the query again doesn't add the columns twice.
    FieldList().clear();
    for (size_t i = 0; i < cols_.size(); ++i)
      FieldList().push_back(
          std::make_unique<ScriptedField>(cols_[i].name, cols_[i].type, cols_[i].size, &rows_, &pos_, i, &calls));
  }

 private:
  std::vector<Column> cols_;
  std::vector<std::vector<Variant>> rows_;
  size_t pos_ = 0;
  bool active_ = false;
};

TEST(NvMemoryDataLoad, FromAQueryStartsAtItsCurrentRow) {
  ScriptedQuery q({{"ID", ftInteger, 0}, {"NAME", ftString, 10}, {"REF", ftReference, 0}, {"NOTE", ftMemo, 0}},
                  {{Variant(1), Variant("one"), Variant(), Variant("n1")},
                   {Variant(2), Variant("two"), Variant(), Variant::Null()},
                   {Variant(3), Variant::Null(), Variant(), Variant("n3")}});
  TNvMemoryData md(nullptr);
  md.AddField("OLD", ftString, 5);

  // Inactive: nothing changes.
  EXPECT_EQ(md.LoadFromDataSet(&q), 0);
  EXPECT_NE(md.FindField("OLD"), nullptr);

  q.Exec();
  q.Next();  // the first row was consumed elsewhere
  q.calls.clear();
  EXPECT_EQ(md.LoadFromDataSet(&q), 2);
  EXPECT_TRUE(q.GetEof());
  EXPECT_EQ(md.FindField("OLD"), nullptr);
  EXPECT_EQ(md.FindField("REF"), nullptr);  // a type the dataset cannot hold is skipped
  ASSERT_EQ(md.FieldCount(), 3);
  EXPECT_EQ(md.FieldByName("NAME")->Size(), 10);
  EXPECT_EQ(md.RecNo(), 1);
  EXPECT_EQ(Names(md, "ID"), "2,3");
  md.First();
  EXPECT_TRUE(md.FieldByName("NOTE")->IsNull());
  md.Next();
  EXPECT_TRUE(md.FieldByName("NAME")->IsNull());
  EXPECT_EQ(md.FieldByName("NOTE")->AsString(), "n3");
  const std::vector<std::string> expected = {"GetActive", "GetEof", "GetValue ID", "GetValue NAME", "GetValue NOTE",
                                             "Next",      "GetEof", "GetValue ID", "GetValue NAME", "GetValue NOTE",
                                             "Next",      "GetEof", "GetEof"};
  EXPECT_EQ(q.calls, expected);
}

}  // namespace
}  // namespace replidex
