#include <replidex/NvMemDS/NvMemDS.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "NvMemDS/MemDSHelpers.h"

namespace replidex {
namespace {

using testing::AddRow;
using testing::EventLog;
using testing::MakeNameN;
using testing::Names;

// An open dataset without rows is at its beginning and its end at once, and its record number is
// 0.
TEST(NvMemoryData, NewEmptyOpenDataset) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  EXPECT_EQ(md.State(), dsBrowse);
  EXPECT_EQ(md.RecordCount(), 0);
  EXPECT_EQ(md.RecNo(), 0);
  EXPECT_TRUE(md.Bof());
  EXPECT_TRUE(md.Eof());
  EventLog log;
  // Hooked only after the dataset is open, so the open events are not in the log.
  log.Hook(md);
  EXPECT_FALSE(md.Locate("NAME", Variant("x")));
  // Locate announces the scroll, but finds nothing and does not move.
  EXPECT_EQ(log.names, (std::vector<std::string>{"BeforeScroll"}));
  // Reading a field with no current row gives null and does not throw.
  EXPECT_TRUE(md.FieldByName("NAME")->IsNull());
}

// Record IDs count up from INT32_MIN + 1 and start over once the dataset holds no rows, whether by
// deleting, EmptyTable or Close.
TEST(NvMemoryData, IdsGrowAndRestartWhenEmptied) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "a", 1);
  AddRow(md, "b", 2);
  AddRow(md, "c", 3);
  EXPECT_EQ(md.Records(0)->ID(), -2147483647);
  EXPECT_EQ(md.Records(1)->ID(), -2147483646);
  EXPECT_EQ(md.Records(2)->ID(), -2147483645);
  EXPECT_EQ(md.RecNo(), 3);
  // The bookmark holds the ID of the current row, here the third, which is INT32_MIN + 3.
  EXPECT_EQ(*md.GetBookmark(), -2147483645);
  while (!md.IsEmpty()) md.Delete();
  EXPECT_EQ(md.RecordCount(), 0);
  AddRow(md, "d", 4);
  EXPECT_EQ(md.Records(0)->ID(), -2147483647);

  // EmptyTable and Close restart them as well.
  AddRow(md, "e", 5);
  // EmptyTable leaves the dataset open, so the next row can be added straight away.
  md.EmptyTable();
  EXPECT_EQ(md.RecordCount(), 0);
  EXPECT_TRUE(md.Bof() && md.Eof());
  AddRow(md, "f", 6);
  EXPECT_EQ(md.Records(0)->ID(), -2147483647);
  md.Close();
  EXPECT_EQ(md.RecordCount(), 0);
  // The fields were added by AddField and outlive Close, so Open needs no new definitions.
  md.Open();
  AddRow(md, "g", 7);
  EXPECT_EQ(md.Records(0)->ID(), -2147483647);
}

TEST(NvMemoryData, InsertPlacesTheRowBeforeTheCurrentOne) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  md.Insert();  // on an empty dataset: index 0
  md.FieldByName("NAME")->SetAsString("first");
  md.Post();
  EXPECT_EQ(Names(md), "first");
  md.EmptyTable();
  AddRow(md, "a", 1);
  AddRow(md, "b", 2);
  AddRow(md, "c", 3);
  // Record numbers start at 1, so 2 is "b".
  md.SetRecNo(2);
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "b");
  md.Insert();
  md.FieldByName("NAME")->SetAsString("new");
  md.Post();
  // The new row takes number 2 from "b", which moves to 3.
  EXPECT_EQ(md.RecNo(), 2);
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "new");
  EXPECT_EQ(Names(md), "a,new,b,c");
  // Cancelling an insert goes back to the row that was current.
  md.SetRecNo(3);
  md.Insert();
  md.FieldByName("NAME")->SetAsString("dropped");
  md.Cancel();
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "b");
  // The cancelled row never counts: the four rows are still a, new, b and c.
  EXPECT_EQ(md.RecordCount(), 4);
  // Cancelling an append ends on the last row.
  md.First();
  // The cursor is on "a" here, so ending on "c" shows that cancelling an append does not return to
  // the row it started from.
  md.Append();
  md.Cancel();
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "c");
}

// After a delete the following row becomes current, or the new last row if there is none.
TEST(NvMemoryData, DeletePositions) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "a", 1);
  AddRow(md, "b", 2);
  AddRow(md, "c", 3);
  md.Last();
  md.Delete();
  // "c" was record 3 and had no successor, so the cursor falls back to 2.
  EXPECT_EQ(md.RecNo(), 2);
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "b");
  md.First();
  md.Delete();
  // "b" moves up into the place of "a" and is the only row left.
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "b");
  EXPECT_EQ(md.RecordCount(), 1);
}

// For text, empty and null are the same. For an integer they are not: a stored 0 is a value, and
// only Clear makes it null.
TEST(NvMemoryData, EmptyTextReadsAsNull) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  md.Append();
  md.FieldByName("NAME")->SetAsString("");
  md.FieldByName("N")->SetAsInteger(0);
  md.Post();
  TField* name = md.FieldByName("name");  // names ignore case
  EXPECT_TRUE(name->IsNull());
  EXPECT_TRUE(name->Value().IsNull());
  EXPECT_EQ(name->AsString(), "");
  EXPECT_FALSE(md.FieldByName("N")->IsNull());
  EXPECT_EQ(md.FieldByName("N")->Value(), Variant(0));
  md.Edit();
  md.FieldByName("N")->Clear();
  md.Post();
  EXPECT_TRUE(md.FieldByName("N")->IsNull());
  // A null integer also reads as 0, so only IsNull can tell it from a stored 0.
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 0);
}

// Setters convert to the field's own type when writing, and getters convert again when reading.
TEST(NvMemoryData, FieldValueConversions) {
  TNvMemoryData md(nullptr);
  md.AddField("S", ftString, 5);
  md.AddField("I", ftInteger, 0);
  md.AddField("F", ftFloat, 0);
  md.AddField("B", ftBoolean, 0);
  md.Open();
  md.Append();
  md.FieldByName("S")->SetAsString("123456789");  // cut to the size
  md.FieldByName("I")->SetAsString("42");
  // The text is stored as the number 2.5, as the checks on Value and AsString below show.
  md.FieldByName("F")->SetValue(Variant("2.5"));
  md.FieldByName("B")->SetAsBoolean(true);
  md.Post();
  EXPECT_EQ(md.FieldByName("S")->AsString(), "12345");
  // The number is parsed from the stored, shortened text, so it is 12345 and not 123456789.
  EXPECT_EQ(md.FieldByName("S")->AsInteger(), 12345);
  EXPECT_EQ(md.FieldByName("I")->Value(), Variant(42));
  EXPECT_EQ(md.FieldByName("I")->AsString(), "42");
  EXPECT_DOUBLE_EQ(md.FieldByName("I")->AsFloat(), 42.0);
  EXPECT_EQ(md.FieldByName("F")->Value(), Variant(2.5));
  EXPECT_EQ(md.FieldByName("F")->AsString(), "2.5");
  EXPECT_EQ(md.FieldByName("B")->Value(), Variant(true));
  EXPECT_EQ(md.FieldByName("B")->AsString(), "True");
  md.Edit();
  // The failed conversion happens before any Post, and after Cancel the row still holds 42.
  EXPECT_THROW(md.FieldByName("I")->SetAsString("abc"), EConvertError);
  md.Cancel();
  EXPECT_EQ(md.FieldByName("I")->AsInteger(), 42);
  EXPECT_EQ(md.Fields(0)->FieldName(), "S");
  EXPECT_EQ(md.FieldCount(), 4);
  // FindField answers an unknown name with null, while FieldByName throws.
  EXPECT_EQ(md.FindField("nope"), nullptr);
  EXPECT_THROW(md.FieldByName("nope"), EDatabaseError);
}

// Auto-increment values come from one counter per dataset, which advances once for each appended
// row and restarts on Close.
TEST(NvMemoryData, AutoIncrementFields) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("A", ftAutoInc);
  md.FieldDefs().Add("B", ftAutoInc);
  md.FieldDefs().Add("NAME", ftString, 10);
  md.Open();
  md.Append();
  md.FieldByName("NAME")->SetAsString("x");
  md.Post();
  EXPECT_EQ(md.FieldByName("A")->AsInteger(), 1);
  // Both fields of a row get the same number; B does not continue with 2.
  EXPECT_EQ(md.FieldByName("B")->AsInteger(), 1);
  md.Append();
  md.FieldByName("NAME")->SetAsString("y");
  md.Post();
  EXPECT_EQ(md.FieldByName("A")->AsInteger(), 2);
  md.First();
  md.Edit();
  md.FieldByName("NAME")->SetAsString("z");
  md.Post();
  // Editing the row keeps its number and uses up no new one.
  EXPECT_EQ(md.FieldByName("A")->AsInteger(), 1);
  // This is the next number to hand out, since the two rows used 1 and 2.
  EXPECT_EQ(md.AutoIncValue(), 3);
  md.Close();
  md.Open();
  md.Append();
  md.FieldByName("NAME")->SetAsString("w");
  md.Post();
  EXPECT_EQ(md.FieldByName("A")->AsInteger(), 1);
}

TEST(NvMemoryData, AddFieldRules) {
  TNvMemoryData md(nullptr);
  md.AddField("NAME", ftString, 10);
  // Names are compared without regard to case, and a duplicate is ignored silently, not reported.
  md.AddField("name", ftInteger, 0);  // the first one stays
  md.AddField("WHEN", ftDate, 0);     // not a type AddField creates
  ASSERT_EQ(md.FieldCount(), 1);
  EXPECT_EQ(md.Fields(0)->DataType(), ftString);
  EXPECT_EQ(md.Fields(0)->Size(), 10);
  EXPECT_EQ(md.Fields(0)->GetName(), "NAME");
  EXPECT_EQ(md.Fields(0)->GetOwner(), &md);
  md.Open();
  // An open dataset refuses new fields and keeps its field list as it was.
  EXPECT_THROW(md.AddField("OTHER", ftInteger, 0), EDatabaseError);
  EXPECT_EQ(md.FieldCount(), 1);
  // Persistent fields survive Close and define the next structure.
  md.Close();
  EXPECT_EQ(md.FieldCount(), 1);
  md.AddField("OTHER", ftInteger, 0);
  md.Open();
  EXPECT_EQ(md.FieldDefs().Count(), 2);
  // NAME takes 10 + 1 bytes and N takes 4, each with one flag byte, which makes 17 in all.
  EXPECT_EQ(md.DataSize(), 11 + 1 + 4 + 1);
}

// A calculated field belongs to the dataset but gets no definition and no place in the row, so it
// reads as null and can be neither written nor sorted on.
TEST(NvMemoryData, NonDataFieldsHaveNoStorage) {
  TNvMemoryData md(nullptr);
  md.AddField("N", ftInteger, 0);
  auto* calc = new TIntegerField(&md);
  calc->SetFieldName("CALC");
  // The kind is set before Open, because Open derives the definitions from the fields and leaves
  // this one out.
  calc->SetFieldKind(fkCalculated);
  calc->SetDataSet(&md);
  md.Open();
  EXPECT_EQ(md.FieldDefs().Count(), 1);
  md.Append();
  md.FieldByName("N")->SetAsInteger(1);
  EXPECT_TRUE(calc->IsNull());
  // The row is being inserted and N was just written, so the refusal comes from the kind of field
  // and not from the dataset's state.
  EXPECT_THROW(calc->SetAsInteger(2), EDatabaseError);
  md.Post();
  EXPECT_THROW(md.SortOnFields("CALC"), EDatabaseError);
}

// With definitions but no fields of its own, the dataset creates fields on Open and removes them
// on Close.
TEST(NvMemoryData, DefaultFieldsComeAndGoWithOpen) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("CODE", ftSmallint);
  md.FieldDefs().Add("TXT", ftWideString, 5);
  md.FieldDefs().Add("MEMO", ftMemo);
  EXPECT_EQ(md.FieldCount(), 0);
  md.Open();
  ASSERT_EQ(md.FieldCount(), 3);
  EXPECT_TRUE(md.DefaultFields());
  // flag + 2, flag + (5 + 1) * 2, the memo is not in the block.
  EXPECT_EQ(md.DataSize(), 3 + 13);
  md.Close();
  EXPECT_EQ(md.FieldCount(), 0);
  // The definitions stay, so a later Open can create the fields again.
  EXPECT_EQ(md.FieldDefs().Count(), 3);
}

TEST(NvMemoryData, StorageTable) {
  struct Case {
    TFieldType type;
    int size;
    int length;
  };
  const Case cases[] = {{ftString, 10, 11}, {ftSmallint, 0, 2}, {ftInteger, 0, 4},   {ftWord, 0, 2},
                        {ftBoolean, 0, 2},  {ftFloat, 0, 8},    {ftCurrency, 0, 8},  {ftBCD, 0, 34},
                        {ftDate, 0, 4},     {ftTime, 0, 4},     {ftDateTime, 0, 8},  {ftBytes, 7, 7},
                        {ftVarBytes, 7, 9}, {ftAutoInc, 0, 4},  {ftFixedChar, 3, 4}, {ftWideString, 4, 10},
                        {ftLargeint, 0, 8}, {ftVariant, 0, 16}, {ftGuid, 38, 39},    {ftMemo, 0, -1},
                        {ftBlob, 0, -1},    {ftGraphic, 0, -1}, {ftOraClob, 0, -1}};
  for (const Case& c : cases) {
    TNvMemoryData md(nullptr);
    md.FieldDefs().Add("F", c.type, c.size);
    md.Open();
    EXPECT_EQ(md.DataSize(), c.length < 0 ? 0 : c.length + 1) << "type " << c.type;
  }
}

// A row keeps its texts at their own length, whatever the size of their
// field; values read back, sort and survive rewrites with shorter texts.
TEST(NvMemoryData, RowsStoreTextsAtTheirOwnLength) {
  TNvMemoryData md(nullptr);
  md.AddField("WIDE", ftString, 500);
  md.AddField("N", ftInteger, 0);
  md.AddField("CODE", ftString, 50);
  md.Open();
  // This text fills WIDE to its declared size, the longest value that is stored uncut.
  const std::string full(500, 'w');
  const struct {
    const char* wide;
    int n;
    const char* code;
  } rows[] = {{"bb", 2, "x"}, {"", 1, "y"}, {"a", 3, ""}, {full.c_str(), 0, "z"}};
  for (const auto& r : rows) {
    md.Append();
    md.FieldByName("WIDE")->SetAsString(r.wide);
    md.FieldByName("N")->SetAsInteger(r.n);
    md.FieldByName("CODE")->SetAsString(r.code);
    md.Post();
  }
  // Flag bytes, two short texts and the integer: far below the 557 bytes of the full layout.
  EXPECT_LE(md.Records(0)->Data.size(), 3u + 3 + 2 + 4);
  // Three flag bytes, 500 + 1 for WIDE, 1 + 1 for CODE and 4 for the integer: 510 bytes.
  EXPECT_EQ(md.Records(3)->Data.size(), 3u + 501 + 2 + 4);
  md.First();
  md.Edit();
  // The first row shrinks from "bb" to "c", so the fields behind WIDE must still be found when the
  // row is read again.
  md.FieldByName("WIDE")->SetAsString("c");
  md.Post();
  // Field names are separated by semicolons, with the first as the main key.
  md.SortOnFields("WIDE;N");
  std::vector<std::string> seen;
  // Only three characters of WIDE are kept, so the 500-character text shows up as "www".
  for (md.First(); !md.Eof(); md.Next())
    seen.push_back(md.FieldByName("WIDE")->AsString().substr(0, 3) + "|" + md.FieldByName("N")->AsString() + "|" +
                   (md.FieldByName("CODE")->IsNull() ? "null" : md.FieldByName("CODE")->AsString()));
  // The row with the empty WIDE sorts first, and the empty CODE of row "a" reads as null.
  EXPECT_EQ(seen, (std::vector<std::string>{"|1|y", "a|3|null", "c|2|x", "www|0|z"}));
  // The long text sorts last, and here its full length is compared.
  md.Last();
  EXPECT_EQ(md.FieldByName("WIDE")->AsString(), full);
}

// The first row sets a value in each field and the second sets only V, so the second also shows
// that nothing carries over from the row before.
TEST(NvMemoryData, EveryStoredTypeRoundTrips) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("SI", ftSmallint);
  md.FieldDefs().Add("W", ftWord);
  md.FieldDefs().Add("LI", ftLargeint);
  md.FieldDefs().Add("CU", ftCurrency);
  md.FieldDefs().Add("BCD", ftBCD);
  md.FieldDefs().Add("D", ftDate);
  md.FieldDefs().Add("T", ftTime);
  md.FieldDefs().Add("DT", ftDateTime);
  md.FieldDefs().Add("BY", ftBytes, 4);
  md.FieldDefs().Add("VB", ftVarBytes, 4);
  md.FieldDefs().Add("FC", ftFixedChar, 3);
  md.FieldDefs().Add("WS", ftWideString, 6);
  md.FieldDefs().Add("V", ftVariant);
  md.FieldDefs().Add("G", ftGuid, 38);
  md.FieldDefs().Add("BL", ftBlob);
  md.Open();
  md.Append();
  md.FieldByName("SI")->SetAsInteger(-300);
  // Above 32767, so the value survives only if the 16 bits are read as unsigned.
  md.FieldByName("W")->SetAsInteger(65000);
  md.FieldByName("LI")->SetAsLargeInt(int64_t(1) << 40);
  md.FieldByName("CU")->SetAsFloat(12.25);
  // Eighteen digits are more than a double can keep exactly, so any detour through one would show.
  md.FieldByName("BCD")->SetAsString("12345678901234.5678");
  md.FieldByName("D")->SetAsDateTime(EncodeDate(2024, 2, 29));
  md.FieldByName("T")->SetAsDateTime(EncodeTime(13, 14, 15, 0));
  md.FieldByName("DT")->SetAsDateTime(EncodeDate(2024, 2, 29) + EncodeTime(1, 2, 3, 0));
  md.FieldByName("BY")->SetAsString(std::string("a\0b", 3));
  md.FieldByName("VB")->SetAsString("xy");
  md.FieldByName("FC")->SetAsString("abc");
  md.FieldByName("WS")->SetAsString("\xE9t\xE9\x80");  // été€ in Windows-1252
  // A variant takes 16 bytes in the row, so this text cannot lie inside its slot.
  md.FieldByName("V")->SetValue(Variant("a longer text than sixteen bytes"));
  md.FieldByName("G")->SetAsString("{00000000-0000-0000-0000-000000000001}");
  md.FieldByName("BL")->SetAsString(std::string("\0\1\2", 3));
  md.Post();
  md.Append();
  // The same field now holds an integer, since a variant field keeps the type of each row's own
  // value.
  md.FieldByName("V")->SetValue(Variant(int64_t(7)));
  md.Post();
  md.First();
  EXPECT_EQ(md.FieldByName("SI")->AsInteger(), -300);
  EXPECT_EQ(md.FieldByName("W")->AsInteger(), 65000);
  EXPECT_EQ(md.FieldByName("LI")->Value(), Variant(int64_t(1) << 40));
  EXPECT_DOUBLE_EQ(md.FieldByName("CU")->AsFloat(), 12.25);
  EXPECT_EQ(md.FieldByName("BCD")->AsString(), "12345678901234.5678");
  EXPECT_EQ(md.FieldByName("D")->Value(), Variant::FromDateTime(EncodeDate(2024, 2, 29)));
  EXPECT_EQ(md.FieldByName("T")->AsString(), "13:14:15");
  EXPECT_EQ(md.FieldByName("DT")->AsString(), "2024-02-29 01:02:03");
  // A fixed byte field is filled up with zeros to its size of 4, while the variable one below
  // returns only the two bytes written.
  EXPECT_EQ(md.FieldByName("BY")->AsString(), std::string("a\0b\0", 4));
  EXPECT_EQ(md.FieldByName("VB")->AsString(), "xy");
  EXPECT_EQ(md.FieldByName("FC")->AsString(), "abc");
  EXPECT_EQ(md.FieldByName("WS")->AsString(), "\xE9t\xE9\x80");
  EXPECT_EQ(md.FieldByName("V")->Value(), Variant("a longer text than sixteen bytes"));
  EXPECT_EQ(md.FieldByName("G")->AsString(), "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(md.FieldByName("BL")->AsString(), std::string("\0\1\2", 3));
  md.Next();
  EXPECT_EQ(md.FieldByName("V")->Value(), Variant(int64_t(7)));
  EXPECT_TRUE(md.FieldByName("BL")->IsNull());
  EXPECT_TRUE(md.FieldByName("WS")->IsNull());
}

// A smallint ends at 32767, so 40000 is refused, and the 5 written earlier in the same unposted
// row stays.
TEST(NvMemoryData, RangeChecksLeaveTheValue) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("SI", ftSmallint);
  md.Open();
  md.Append();
  md.FieldByName("SI")->SetAsInteger(5);
  EXPECT_THROW(md.FieldByName("SI")->SetAsInteger(40000), EDatabaseError);
  EXPECT_EQ(md.FieldByName("SI")->AsInteger(), 5);
}

TEST(NvMemoryData, DateFieldsRefuseDayNumbersOutsideTheCalendar) {
  TNvMemoryData md(nullptr);
  // Each field is named after the number of its type, which lets the loop below find it again.
  for (TFieldType t : {ftDate, ftTime, ftDateTime}) md.FieldDefs().Add("F" + std::to_string(t), t);
  md.Open();
  md.Append();
  // The value has both a day and a time, so each of the three types has something to keep.
  const double when = EncodeDate(2003, 12, 31) + EncodeTime(14, 5, 9, 0);
  for (TFieldType t : {ftDate, ftTime, ftDateTime}) {
    TField* f = md.FieldByName("F" + std::to_string(t));
    f->SetAsDateTime(when);
    // The types show different parts of the value, so each field's own text serves as its
    // reference.
    const std::string before = f->AsString();
    // The bad values are too large, too far below zero and not a number. The last is the large one
    // as text, so the check must also cover values converted from text.
    for (const Variant& bad : {Variant(1e300), Variant(-1e12), Variant(std::nan("")), Variant("1e300")})
      EXPECT_THROW(f->SetValue(bad), EConvertError) << t;
    EXPECT_EQ(f->AsString(), before) << t;
  }
}

}  // namespace
}  // namespace replidex
