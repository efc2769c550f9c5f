// Locate, filtering, bookmarks, RecNo and blob streams.
#include <gtest/gtest.h>

#include "NvMemDS/MemDSHelpers.h"
#include <replidex/NvMemDS/NvMemDS.h>
#include "Platform/AnsiStrings.h"

namespace replidex {
namespace {

using testing::AddRow;
using testing::EventLog;
using testing::MakeNameN;
using testing::Names;

TEST(NvMemoryDataLocate, OptionsApplyToStringFieldsOnly) {
  struct Case {
    TFieldType type;
    const char* stored;
    const char* key;
    TLocateOptions options;
    bool found;
  };
  const Case cases[] = {
      {ftString, "ABC", "ab", {loPartialKey, loCaseInsensitive}, true},
      {ftString, "ABC", "ab", {loPartialKey}, false},
      {ftString, "ABC", "AB", {loPartialKey}, true},
      {ftString, "ABC", "abc", {loCaseInsensitive}, true},
      {ftString, "ABC", "abc", {}, false},
      {ftString, "AB", "ABC", {loPartialKey}, false},                   // a shorter field stays unchanged
      {ftString, "\xC9t\xC9", "\xE9t\xE9", {loCaseInsensitive}, true},  // ÉTÉ / été
      {ftString, "ete", "\xE9t\xE9", {loCaseInsensitive}, false},       // accents count
      {ftWideString, "ABC", "ab", {loPartialKey, loCaseInsensitive}, false},
      {ftWideString, "ABC", "ABC", {loPartialKey, loCaseInsensitive}, true},
      {ftFixedChar, "ABC", "abc", {loCaseInsensitive}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.key + " type " + std::to_string(c.type));
    TNvMemoryData md(nullptr);
    md.FieldDefs().Add("K", c.type, 10);
    md.FieldDefs().Add("N", ftInteger);
    md.Open();
    md.AppendRecord({Variant("zzz"), Variant(1)});
    md.AppendRecord({Variant(c.stored), Variant(2)});
    md.AppendRecord({Variant("yyy"), Variant(3)});
    md.First();
    EXPECT_EQ(md.Locate("K", Variant(c.key), c.options), c.found);
    EXPECT_EQ(md.FieldByName("N")->AsInteger(), c.found ? 2 : 1);
  }
}

TEST(NvMemoryDataLocate, SeveralKeysAndValueTypes) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("NAME", ftString, 10);
  md.FieldDefs().Add("N", ftInteger);
  md.FieldDefs().Add("BIG", ftLargeint);
  md.Open();
  md.AppendRecord({Variant("a"), Variant(1), Variant(int64_t(10))});
  md.AppendRecord({Variant("a"), Variant(2), Variant(int64_t(20))});
  md.AppendRecord({Variant("b"), Variant(2), Variant(int64_t(30))});
  md.First();
  // Spaces around the field names are ignored and values belong to names by position. Row 1
  // matches NAME but has N = 1, so the search must go on to row 2.
  EXPECT_TRUE(md.Locate(" NAME ; N", {Variant("a"), Variant(2)}, {}));
  EXPECT_EQ(md.RecNo(), 2);
  EXPECT_TRUE(md.Locate("N;NAME", {Variant(2), Variant("b")}, {}));
  EXPECT_EQ(md.RecNo(), 3);
  // Numbers compare by value whatever their width or form.
  EXPECT_TRUE(md.Locate("BIG", Variant(10)));
  EXPECT_EQ(md.RecNo(), 1);
  // The text "2" is compared with an integer field by its value; the first row with N = 2 is row
  // 2.
  EXPECT_TRUE(md.Locate("N", Variant("2")));
  EXPECT_EQ(md.RecNo(), 2);
  EXPECT_TRUE(md.Locate("BIG", Variant(30.0)));
  EXPECT_EQ(md.RecNo(), 3);
  // No match: back on the row that was current.
  EXPECT_FALSE(md.Locate("NAME;N", {Variant("b"), Variant(1)}, {}));
  // Row 3 has NAME b but N = 2. Both keys must match in the same row, so a partial match does not
  // count.
  EXPECT_EQ(md.RecNo(), 3);
  EXPECT_THROW(md.Locate("MISSING", Variant(1)), EDatabaseError);
  // A list that ends in a semicolon is refused like an unknown field name, rather than being read
  // as NAME alone.
  EXPECT_THROW(md.Locate("NAME;", Variant(1)), EDatabaseError);
}

TEST(NvMemoryDataLocate, SettlesAPendingEditFirst) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "a", 1);
  AddRow(md, "b", 2);
  // The edit is on row b, where AddRow left the cursor. Locate must post the changed name before
  // it moves to row a, so "bb" is kept.
  md.Edit();
  md.FieldByName("NAME")->SetAsString("bb");
  EXPECT_TRUE(md.Locate("NAME", Variant("a")));
  EXPECT_EQ(Names(md), "a,bb");
}

TEST(NvMemoryDataFilter, RejectingEveryRow) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "a", 1);
  AddRow(md, "b", 2);
  md.SetOnFilterRecord([](TDataSet*, bool& accept) { accept = false; });
  md.SetFiltered(true);
  md.First();
  EXPECT_TRUE(md.Eof());
  EXPECT_TRUE(md.Bof());
  EXPECT_TRUE(md.IsEmpty());
  // RecordCount counts the stored rows whatever the filter rejects. IsEmpty above reports what is
  // left to see, so the two may disagree while a filter is on.
  EXPECT_EQ(md.RecordCount(), 2);
  EXPECT_FALSE(md.IsSequenced());
  // No row is accepted, so there is no current row and the field reads as null instead of showing
  // a rejected row.
  EXPECT_TRUE(md.FieldByName("NAME")->IsNull());
  md.SetFiltered(false);
  EXPECT_EQ(Names(md), "a,b");
  EXPECT_TRUE(md.IsSequenced());
}

TEST(NvMemoryDataFilter, HandlerSeesTheRowInFilterState) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  for (int i = 1; i <= 6; ++i) AddRow(md, "r" + std::to_string(i), i);
  std::vector<TDataSetState> states;
  bool writeRefused = false;
  // accept is set before the forbidden write, and the handler catches the resulting error itself.
  // The refusal therefore neither disturbs the decision nor leaves the handler.
  md.SetOnFilterRecord([&](TDataSet* d, bool& accept) {
    states.push_back(d->State());
    accept = d->FieldByName("N")->AsInteger() % 2 == 0;
    try {
      d->FieldByName("N")->SetAsInteger(0);
    } catch (const EDatabaseError&) {
      writeRefused = true;
    }
  });
  md.Filter = "N > 100";  // textual filters have no effect
  md.SetFiltered(true);
  // N runs from 1 to 6 and even values pass, which leaves r2, r4 and r6.
  EXPECT_EQ(Names(md), "r2,r4,r6");
  EXPECT_TRUE(writeRefused);
  EXPECT_FALSE(states.empty());
  for (auto s : states) EXPECT_EQ(s, dsFilter);
  md.Last();
  md.Prior();
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "r4");
  // Deleting steps back to an accepted row.
  md.Last();
  // Deletes r6. The row before it, r5, is rejected by the filter, so the cursor has to go back as
  // far as r4.
  md.Delete();
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "r4");
  EXPECT_EQ(md.RecordCount(), 5);
  // Reassigning the handler refilters from the first row.
  md.SetOnFilterRecord([](TDataSet* d, bool& accept) { accept = d->FieldByName("N")->AsInteger() > 3; });
  // Rows r1 to r5 remain, and N > 3 accepts r4 and r5. The new handler takes effect without
  // another call of SetFiltered.
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "r4");
  EXPECT_EQ(Names(md), "r4,r5");
}

TEST(NvMemoryDataFilter, ExceptionInHandlerGoesToTheApplicationHandler) {
  std::vector<std::string> seen;
  // The handler is global to the application, so the previous one is kept and put back at the end
  // of the test.
  auto old = SetApplicationExceptionHandler([&](const std::exception& e) { seen.push_back(e.what()); });
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "a", 1);
  AddRow(md, "b", 2);
  md.SetOnFilterRecord([](TDataSet* d, bool& accept) {
    if (d->FieldByName("N")->AsInteger() == 1) {
      accept = false;  // the value at the moment of the error counts
      throw Exception("filter broke");
    }
  });
  md.SetFiltered(true);
  // For row b the lambda leaves accept untouched and the row is shown, so accept comes in as true.
  // Row a set it to false before throwing and stays hidden.
  EXPECT_EQ(Names(md), "b");
  // Restored before the ASSERT, which would leave the test early. The installed lambda refers to
  // the local vector seen and must not outlive it.
  SetApplicationExceptionHandler(old);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "filter broke");
}

TEST(NvMemoryDataBookmarks, ValidityOrderAndMoves) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  // The dataset is open but has never held a row, so there is no number a bookmark could match.
  EXPECT_FALSE(md.BookmarkValid(TBookmark(-2147483647)));
  AddRow(md, "a", 1);
  TBookmark a = md.GetBookmark();
  AddRow(md, "b", 2);
  TBookmark b = md.GetBookmark();
  EXPECT_TRUE(md.BookmarkValid(a));
  EXPECT_FALSE(md.BookmarkValid(TBookmark(INT32_MIN)));
  // One past the bookmark of the newest row: no row has had this number yet.
  EXPECT_FALSE(md.BookmarkValid(TBookmark(*b + 1)));
  EXPECT_FALSE(md.BookmarkValid(std::nullopt));
  EXPECT_EQ(md.CompareBookmarks(a, b), -1);
  EXPECT_EQ(md.CompareBookmarks(b, a), 1);
  EXPECT_EQ(md.CompareBookmarks(a, a), 0);
  // Two missing bookmarks are equal, and a missing one sorts before an existing one.
  EXPECT_EQ(md.CompareBookmarks(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(md.CompareBookmarks(a, std::nullopt), 1);
  EXPECT_EQ(md.CompareBookmarks(std::nullopt, a), -1);
  md.GotoBookmark(a);
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "a");
  // Creation order, not position: still -1 after moving b to the front.
  md.Last();
  // Records(1) is row b; index 0 puts it in front of a. The comparison on the next line still
  // places a first.
  md.Records(1)->SetIndex(0);
  EXPECT_EQ(md.CompareBookmarks(a, b), -1);
  // A deleted row: still "valid" by number, the cursor stays where it is.
  md.GotoBookmark(b);
  md.Delete();
  // A true result is therefore no proof that the row still exists. Code that needs the row must
  // check where GotoBookmark ended up.
  EXPECT_TRUE(md.BookmarkValid(b));
  md.GotoBookmark(b);
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "a");
  md.Close();
  EXPECT_FALSE(md.BookmarkValid(a));
}

TEST(NvMemoryDataBookmarks, RecNoRules) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  for (int i = 1; i <= 3; ++i) AddRow(md, "r" + std::to_string(i), i);
  md.SetRecNo(2);
  EXPECT_EQ(md.RecNo(), 2);
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 2);
  // Row numbers run from 1 to 3 here. Both 0 and 4 are ignored without an exception and the cursor
  // stays on row 2.
  md.SetRecNo(0);
  md.SetRecNo(4);
  EXPECT_EQ(md.RecNo(), 2);
  // This dataset was never opened; asking for its row number is an error and not 0.
  EXPECT_THROW(TNvMemoryData(nullptr).RecNo(), EDatabaseError);
}

TEST(NvMemoryDataBlob, StreamOnEditAndCancel) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("ID", ftInteger);
  md.FieldDefs().Add("DATA", ftBlob);
  md.FieldDefs().Add("NOTE", ftMemo);
  md.Open();
  md.Append();
  md.FieldByName("ID")->SetAsInteger(1);
  md.FieldByName("DATA")->SetAsString("old");
  md.Post();
  // The same field pointer serves the whole test, through edits, cancels and the emptied table.
  TField* data = md.FieldByName("DATA");
  EXPECT_EQ(data->AsString(), "old");

  // Writing outside edit mode is refused.
  EXPECT_THROW(md.CreateBlobStream(data, bmWrite), EDatabaseError);
  EXPECT_THROW(data->SetAsString("x"), EDatabaseError);

  md.Edit();
  {
    // The inner block ends the stream before the field is checked, so the checks see the value
    // after the stream is gone.
    auto s = md.CreateBlobStream(data, bmWrite);
    EXPECT_EQ(s->Size(), 0);  // bmWrite truncates at once
    EXPECT_EQ(s->Write("12345", 5), 5);
  }
  EXPECT_TRUE(data->Modified());
  EXPECT_TRUE(md.Modified());
  EXPECT_EQ(data->AsString(), "12345");
  md.Cancel();
  EXPECT_FALSE(data->Modified());
  EXPECT_EQ(data->AsString(), "old");
  // Blobs holds the stored values of the row's blob fields alone, so DATA has index 0 although it
  // is the second field. The cancelled edit never reached it.
  EXPECT_EQ(md.Records(0)->Blobs[0], "old");

  md.Edit();
  {
    // bmReadWrite keeps the content, unlike bmWrite. "old" has 3 bytes, so writing "er" at the end
    // gives "older".
    auto s = md.CreateBlobStream(data, bmReadWrite);
    EXPECT_EQ(s->Seek(0, soEnd), 3);
    s->Write("er", 2);
    EXPECT_EQ(s->Seek(1, soBeginning), 1);
    char buf[8] = {};
    // From position 1 only 4 bytes remain, so a request for 8 returns 4. The zeroed buffer
    // supplies the terminator that the string comparison needs.
    EXPECT_EQ(s->Read(buf, 8), 4);
    EXPECT_STREQ(buf, "lder");
    static_cast<TMemBlobStream*>(s.get())->Truncate();
    EXPECT_EQ(s->Size(), 0);
    EXPECT_EQ(s->Position(), 5);  // truncating keeps the position
    // Needed after Truncate, which left the position at 5; the new value has to start at byte 0.
    s->SetPosition(0);
    s->Write("new", 3);
  }
  md.Post();
  EXPECT_EQ(data->AsString(), "new");
  EXPECT_EQ(md.Records(0)->Blobs[0], "new");
  // Reading is allowed in browse state; a read-only blob refuses writing.
  {
    auto s = md.CreateBlobStream(data, bmRead);
    EXPECT_EQ(s->ReadString(), "new");
    // A stream opened for reading does not throw on Write but reports 0 bytes written, so callers
    // must look at the result.
    EXPECT_EQ(s->Write("x", 1), 0);
  }
  data->SetReadOnly(true);
  md.Edit();
  EXPECT_THROW(md.CreateBlobStream(data, bmWrite), EDatabaseError);
  md.Cancel();
  // A blob on an empty dataset: the stream is unopened.
  md.EmptyTable();
  auto s = md.CreateBlobStream(data, bmRead);
  char c;
  EXPECT_EQ(s->Read(&c, 1), 0);
  EXPECT_EQ(s->Size(), 0);
  EXPECT_TRUE(md.FieldByName("NOTE")->IsNull());
}

TEST(NvMemoryDataBlob, InsertCancelClearsTheBufferValue) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("NOTE", ftMemo);
  md.Open();
  md.Append();
  md.FieldByName("NOTE")->SetAsString("draft");
  md.Cancel();
  EXPECT_EQ(md.RecordCount(), 0);
  md.Append();
  // The cancelled "draft" must not remain in the record buffer and turn up in the next new row.
  EXPECT_TRUE(md.FieldByName("NOTE")->IsNull());
  md.FieldByName("NOTE")->SetAsString("kept");
  md.Post();
  // A row posted without a note directly after one with "kept". If the blob buffer were not
  // cleared for a new row, this one would inherit that text.
  md.Append();
  md.Post();
  md.First();
  EXPECT_EQ(md.FieldByName("NOTE")->AsString(), "kept");
  md.Next();
  EXPECT_TRUE(md.FieldByName("NOTE")->IsNull());
}

TEST(NvMemoryDataBlob, NegativePositionsAndChunkedWrites) {
  TNvMemoryData md(nullptr);
  md.FieldDefs().Add("DATA", ftBlob);
  md.Open();
  md.Append();
  TField* data = md.FieldByName("DATA");
  std::string expected;
  {
    auto s = md.CreateBlobStream(data, bmWrite);
    // Many small writes build the value (in place, each write costs its own bytes only).
    for (int i = 0; i < 20000; ++i) {
      std::string chunk = std::to_string(i) + ";";
      expected += chunk;
      // ASSERT ends the test at the first short write, as every later comparison with expected
      // would be wrong anyway.
      ASSERT_EQ(s->Write(chunk.data(), static_cast<int32_t>(chunk.size())), static_cast<int32_t>(chunk.size()));
    }
    // A position before the start reads nothing; a write there starts at 0.
    EXPECT_EQ(s->Seek(-5, soBeginning), -5);
    // The '#' is a marker: it must still be there after the read, which shows that a read before
    // the start leaves the caller's buffer alone.
    char buf[16] = {'#'};
    EXPECT_EQ(s->Read(buf, 10), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(s->Write("X", 1), 1);
    // The write replaced the first byte of the first chunk, turning "0;" into "X;", and left the
    // length unchanged.
    expected[0] = 'X';
  }
  md.Post();
  EXPECT_EQ(data->AsString(), expected);
  auto r = md.CreateBlobStream(data, bmRead);
  r->Seek(-3, soEnd);
  // The last chunk is "19999;", so the final three bytes are "99;".
  EXPECT_EQ(r->ReadString(), expected.substr(expected.size() - 3));
  // ReadString has moved the position to the end of the value, and 100 bytes back is still well
  // inside it, so one byte can be read.
  r->Seek(-100, soCurrent);
  char c = '#';
  EXPECT_EQ(r->Read(&c, 1), 1);
  r->SetPosition(-1);
  EXPECT_EQ(r->Read(&c, 1), 0);
}

TEST(AnsiCollation, OrderAndCase) {
  EXPECT_LT(AnsiCompareStr("a", "A"), 0);
  EXPECT_LT(AnsiCompareStr("A", "b"), 0);
  EXPECT_EQ(AnsiCompareText("A", "a"), 0);
  EXPECT_LT(AnsiCompareText("e", "\xE9"), 0);  // e < é
  EXPECT_LT(AnsiCompareText("\xE9", "f"), 0);  // é < f
  EXPECT_LT(AnsiCompareText("-", "0"), 0);     // symbols < digits
  EXPECT_LT(AnsiCompareText("9", "a"), 0);     // digits < letters
  EXPECT_LT(AnsiCompareText("ab", "abc"), 0);  // prefix first
  EXPECT_LT(AnsiCompareText("\xC6", "b"), 0);  // Æ between a and b
  EXPECT_GT(AnsiCompareText("\xC6", "az"), 0);
  EXPECT_EQ(AnsiCompareText("\x8A", "\x9A"), 0);  // Š / š
  EXPECT_NE(AnsiCompareStr("\x8A", "\x9A"), 0);
  EXPECT_EQ(WideToAnsi(AnsiToWide("\x80\x9F\xFF"
                                  "abc")),
            "\x80\x9F\xFF"
            "abc");
  EXPECT_EQ(AnsiToWide("\x80")[0], u'\u20AC');
  EXPECT_EQ(WideToAnsi(u"\u4E2D"), "?");
}

}  // namespace
}  // namespace replidex
