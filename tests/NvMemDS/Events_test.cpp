// Event order of the dataset operations, error events and the errors that leave everything unchanged.
#include <gtest/gtest.h>

#include <functional>

#include "NvMemDS/MemDSHelpers.h"
#include <replidex/NvMemDS/NvMemDS.h>

namespace replidex {
namespace {

using testing::AddRow;
using testing::EventLog;
using testing::MakeNameN;
using testing::Names;
using Steps = std::vector<std::string>;

// One line of the table below. A rows value of -1 leaves the dataset closed, 0 opens it empty.
// setup may be null, but action is called without a check and must be set.
struct SequenceCase {
  const char* name;
  int rows;                                   // rows a, b, c... before the action
  std::function<void(TNvMemoryData&)> setup;  // after the rows, before recording
  std::function<void(TNvMemoryData&)> action;
  Steps expected;
};

TEST(NvMemoryDataEvents, OperationSequences) {
  const SequenceCase cases[] = {
      {"Open empty", -1, nullptr, [](TNvMemoryData& m) { m.Open(); }, {"BeforeOpen", "AfterOpen"}},
      {"Close", 2, nullptr, [](TNvMemoryData& m) { m.Close(); }, {"BeforeClose", "AfterClose"}},
      {"First", 2, nullptr, [](TNvMemoryData& m) { m.First(); }, {"BeforeScroll", "AfterScroll"}},
      {"Last", 2, nullptr, [](TNvMemoryData& m) { m.Last(); }, {"BeforeScroll", "AfterScroll"}},
      {"Next",
       2,
       [](TNvMemoryData& m) { m.First(); },
       [](TNvMemoryData& m) { m.Next(); },
       {"BeforeScroll", "AfterScroll"}},
      {"Next on the last row",
       2,
       [](TNvMemoryData& m) { m.SetRecNo(2); },
       [](TNvMemoryData& m) { m.Next(); },
       {"BeforeScroll", "AfterScroll"}},
      {"Next at Eof", 2, [](TNvMemoryData& m) { m.Last(); }, [](TNvMemoryData& m) { m.Next(); }, {}},
      {"Prior at Bof", 2, [](TNvMemoryData& m) { m.First(); }, [](TNvMemoryData& m) { m.Prior(); }, {}},
      {"Append",
       1,
       nullptr,
       [](TNvMemoryData& m) { m.Append(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"Insert",
       1,
       nullptr,
       [](TNvMemoryData& m) { m.Insert(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"Edit", 1, nullptr, [](TNvMemoryData& m) { m.Edit(); }, {"BeforeEdit", "AfterEdit"}},
      {"Edit while editing", 1, [](TNvMemoryData& m) { m.Edit(); }, [](TNvMemoryData& m) { m.Edit(); }, {}},
      {"Edit on an empty dataset inserts",
       0,
       nullptr,
       [](TNvMemoryData& m) { m.Edit(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"Post", 1, [](TNvMemoryData& m) { m.Edit(); }, [](TNvMemoryData& m) { m.Post(); }, {"BeforePost", "AfterPost"}},
      {"Cancel",
       1,
       [](TNvMemoryData& m) { m.Edit(); },
       [](TNvMemoryData& m) { m.Cancel(); },
       {"BeforeCancel", "AfterCancel"}},
      {"Cancel in browse", 1, nullptr, [](TNvMemoryData& m) { m.Cancel(); }, {}},
      {"Delete",
       2,
       nullptr,
       [](TNvMemoryData& m) { m.Delete(); },
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
      {"Delete while inserting cancels",
       1,
       [](TNvMemoryData& m) { m.Append(); },
       [](TNvMemoryData& m) { m.Delete(); },
       {"BeforeCancel", "AfterCancel"}},
      {"Next settles a changed edit by posting",
       2,
       [](TNvMemoryData& m) {
         m.First();
         m.Edit();
         m.FieldByName("N")->SetAsInteger(9);
       },
       [](TNvMemoryData& m) { m.Next(); },
       {"BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"}},
      {"Next settles an unchanged edit by cancelling",
       2,
       [](TNvMemoryData& m) {
         m.First();
         m.Edit();
       },
       [](TNvMemoryData& m) { m.Next(); },
       {"BeforeCancel", "AfterCancel", "BeforeScroll", "AfterScroll"}},
      {"Refresh settles and re-reads",
       2,
       [](TNvMemoryData& m) {
         m.Edit();
         m.FieldByName("N")->SetAsInteger(5);
       },
       [](TNvMemoryData& m) {
         m.Refresh();
         EXPECT_EQ(m.FieldByName("N")->AsInteger(), 5);
       },
       {"BeforePost", "AfterPost", "BeforeRefresh", "AfterRefresh"}},
      {"Go to a bookmark",
       2,
       nullptr,
       [](TNvMemoryData& m) { m.GotoBookmark(TBookmark(m.Records(0)->ID())); },
       {"BeforeScroll", "AfterScroll"}},
      {"Locate the current row",
       2,
       [](TNvMemoryData& m) { m.First(); },
       [](TNvMemoryData& m) { EXPECT_TRUE(m.Locate("NAME", Variant("a"))); },
       {"BeforeScroll", "AfterScroll"}},
      {"Locate another row",
       2,
       [](TNvMemoryData& m) { m.First(); },
       [](TNvMemoryData& m) { EXPECT_TRUE(m.Locate("NAME", Variant("b"))); },
       {"BeforeScroll", "BeforeScroll", "AfterScroll", "BeforeScroll", "AfterScroll", "AfterScroll"}},
      {"Locate without a match",
       2,
       [](TNvMemoryData& m) { m.First(); },
       [](TNvMemoryData& m) { EXPECT_FALSE(m.Locate("NAME", Variant("zz"))); },
       {"BeforeScroll", "BeforeScroll", "AfterScroll", "BeforeScroll", "AfterScroll", "BeforeScroll", "AfterScroll",
        "BeforeScroll", "AfterScroll"}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TNvMemoryData md(nullptr);
    md.AddField("NAME", ftString, 20);
    md.AddField("N", ftInteger, 0);
    if (c.rows >= 0) {
      md.Open();
      for (int i = 0; i < c.rows; ++i) AddRow(md, std::string(1, char('a' + i)), i);
    }
    if (c.setup) c.setup(md);
    EventLog log;
    log.Hook(md);
    c.action(md);
    EXPECT_EQ(log.names, c.expected);
  }
}

TEST(NvMemoryDataEvents, AfterScrollAtOpenWhenAHookFilledRows) {
  // A derived class that fills itself in its AfterOpen hook, as a storage does.
  struct Filling : TNvMemoryData {
    using TNvMemoryData::TNvMemoryData;
    // Both hooks dereference this pointer without a check, so it must be set before Open.
    Steps* log = nullptr;
    void DoAfterOpen() override {
      log->push_back("DoAfterOpen");
      // The dataset is already open when this hook runs, so a row can be appended here. Its scroll
      // is logged before "filled", which separates it from the scroll that ends the open.
      AddRow(*this, "x", 1);
      log->push_back("filled");
    }
    void DoAfterScroll() override {
      log->push_back("DoAfterScroll");
      // The inherited method is still called, so logging does not replace the normal AfterScroll
      // handling.
      TNvMemoryData::DoAfterScroll();
    }
  };
  Filling md(nullptr);
  Steps log;
  md.log = &log;
  md.AddField("NAME", ftString, 20);
  md.AddField("N", ftInteger, 0);
  md.Open();
  // The row's own Append raises one AfterScroll; the open adds the final one.
  EXPECT_EQ(log, (Steps{"DoAfterOpen", "DoAfterScroll", "filled", "DoAfterScroll"}));
  EXPECT_EQ(md.RecordCount(), 1);
}

TEST(NvMemoryDataEvents, StateDuringPostAndTheFieldChangeNotification) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  std::vector<TDataSetState> states;
  // Both handlers record the state they find. The expected pair dsInsert, dsBrowse shows that the
  // state changes between BeforePost and AfterPost.
  md.BeforePost = [&](TDataSet* d) { states.push_back(d->State()); };
  md.AfterPost = [&](TDataSet* d) { states.push_back(d->State()); };
  int changes = 0;
  // Hooked on N alone, so the write to NAME in AddRow is not counted and one added row gives
  // exactly one change.
  md.FieldByName("N")->OnChange = [&](TField*) { ++changes; };
  AddRow(md, "a", 1);
  EXPECT_EQ(states, (std::vector<TDataSetState>{dsInsert, dsBrowse}));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(md.Modified());
}

TEST(NvMemoryDataEvents, NewRecordValuesAreNotAChange) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  // The default is written with the ordinary setter, yet Modified() must still be false after
  // Append. Otherwise leaving an untouched new row would post it.
  md.OnNewRecord = [](TDataSet* d) { d->FieldByName("N")->SetAsInteger(7); };
  md.Append();
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 7);
  EXPECT_FALSE(md.Modified());
  md.First();  // nothing changed since the insert began: cancelled
  EXPECT_EQ(md.RecordCount(), 0);
  md.Append();
  // Post does not look at Modified(): the untouched row is stored with N = 7. Only the implicit
  // settling in First above discards it.
  md.Post();  // an explicit post stores the defaults
  EXPECT_EQ(md.RecordCount(), 1);
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 7);
}

TEST(NvMemoryDataEvents, HooksAndObservers) {
  // A derived class that swallows BeforePost and counts AfterScroll.
  struct Quiet : TNvMemoryData {
    using TNvMemoryData::TNvMemoryData;
    int scrolls = 0;
    // The override does not call the inherited method, so the BeforePost event is never raised.
    // The override of DoAfterScroll suppresses AfterScroll in the same way.
    void DoBeforePost() override {}
    void DoAfterScroll() override { ++scrolls; }
  };
  Quiet md(nullptr);
  MakeNameN(md);
  EventLog log;
  log.Hook(md);
  std::vector<std::pair<TDataEvent, TField*>> seen;
  md.OnDataEvent = [&](TDataSet*, TDataEvent e, TField* f) { seen.emplace_back(e, f); };
  AddRow(md, "a", 1);
  // This is the usual sequence of an append and a post without the two swallowed events. The
  // scroll itself still happened, as the counter on the next line shows.
  EXPECT_EQ(log.names, (Steps{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterPost"}));
  EXPECT_EQ(md.scrolls, 1);
  int fieldChanges = 0;
  for (auto& [e, f] : seen)
    if (e == deFieldChange) {
      ++fieldChanges;
      EXPECT_NE(f, nullptr);
    }
  // AddRow writes NAME and N, so two field changes are reported, each with its field.
  EXPECT_EQ(fieldChanges, 2);
  seen.clear();
  // While controls are disabled, neither the appended row nor the move to the first row reaches
  // OnDataEvent. EnableControls then sends one deDataSetChange in place of the notifications held
  // back.
  md.DisableControls();
  AddRow(md, "b", 2);
  md.First();
  EXPECT_TRUE(seen.empty());
  md.EnableControls();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, deDataSetChange);
}

// --- error events ---------------------------------------------------------

TEST(NvMemoryDataEvents, PostErrorActions) {
  // One pending insert without its required NAME goes through three handler answers in turn. Each
  // failed Post must therefore leave the row intact in insert state for the next attempt.
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  md.FieldByName("NAME")->SetRequired(true);
  md.Append();
  md.FieldByName("N")->SetAsInteger(1);

  // fail (the default): the error propagates, the row stays in insert state.
  int offered = 0;
  // The action arrives preset to daFail, so a handler that only looks at the error lets it
  // propagate.
  md.OnPostError = [&](TDataSet*, const EDatabaseError& e, TDataAction& action) {
    ++offered;
    EXPECT_NE(std::string(e.what()).find("NAME"), std::string::npos);
    EXPECT_EQ(action, daFail);
  };
  EXPECT_THROW(md.Post(), EDatabaseError);
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(md.State(), dsInsert);
  // The value typed before the failed Post is still in the buffer, so a user could correct the row
  // and post again.
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 1);
  EXPECT_EQ(md.RecordCount(), 0);

  // abort: the silent abort, nothing stored.
  md.OnPostError = [](TDataSet*, const EDatabaseError&, TDataAction& action) { action = daAbort; };
  // The database error is replaced by EAbort. The row is still pending, and the retry below
  // continues with it.
  EXPECT_THROW(md.Post(), EAbort);
  EXPECT_EQ(md.RecordCount(), 0);

  // retry: the handler repairs the row and the step runs again.
  md.OnPostError = [](TDataSet* d, const EDatabaseError&, TDataAction& action) {
    // The handler may write fields because the dataset is still in dsInsert. With NAME filled in,
    // the repeated step passes the required check and Post returns normally.
    d->FieldByName("NAME")->SetAsString("fixed");
    action = daRetry;
  };
  md.Post();
  EXPECT_EQ(md.RecordCount(), 1);
  EXPECT_EQ(md.FieldByName("NAME")->AsString(), "fixed");
}

TEST(NvMemoryDataEvents, DeleteAndEditErrorsAreOffered) {
  struct Failing : TNvMemoryData {
    using TNvMemoryData::TNvMemoryData;
    // How many times the step fails before it works. The check decrements on success too, so a
    // used counter ends at -1 and has to be set again before the next failure is wanted.
    int deleteFailures = 0, editFailures = 0;
    void InternalDelete() override {
      if (deleteFailures-- > 0) DatabaseError("row locked");
      // After the simulated failures the inherited delete must run, since it removes the row that
      // the test expects to be gone.
      TNvMemoryData::InternalDelete();
    }
    void InternalEdit() override {
      if (editFailures-- > 0) DatabaseError("row locked");
    }
  };
  Failing md(nullptr);
  MakeNameN(md);
  AddRow(md, "a", 1);
  int offered = 0;
  // Asks for a retry whatever happens, so the loop ends only because the failure counters run out.
  auto retry = [&](TDataSet*, const EDatabaseError& e, TDataAction& a) {
    ++offered;
    EXPECT_STREQ(e.what(), "row locked");
    a = daRetry;
  };
  md.OnDeleteError = retry;
  md.OnEditError = retry;
  // Two failures and a third, successful attempt: the handler is offered the error twice, and the
  // caller of Edit sees no exception.
  md.editFailures = 2;
  md.Edit();
  EXPECT_EQ(md.State(), dsEdit);
  EXPECT_EQ(offered, 2);
  md.Cancel();
  md.deleteFailures = 1;
  md.Delete();
  EXPECT_EQ(md.RecordCount(), 0);
  // Two offers from Edit plus one from Delete; the counter is not reset in between.
  EXPECT_EQ(offered, 3);
  // Without a handler the error propagates and the row stays.
  AddRow(md, "b", 2);
  // Clearing the handler brings back the default, so the single failure reaches the caller instead
  // of being retried.
  md.OnDeleteError = nullptr;
  md.deleteFailures = 1;
  EXPECT_THROW(md.Delete(), EDatabaseError);
  EXPECT_EQ(md.RecordCount(), 1);
  EXPECT_EQ(md.State(), dsBrowse);
}

// --- errors that change nothing -------------------------------------------

TEST(NvMemoryDataErrors, EachLeavesTheDatasetUnchanged) {
  TNvMemoryData md(nullptr);
  MakeNameN(md);
  AddRow(md, "a", 1);
  AddRow(md, "b", 2);
  // Row a with N = 1 is the reference: the refused writes of 5 below must leave that 1 in place.
  md.First();

  // Not in edit mode.
  EXPECT_THROW(md.FieldByName("N")->SetAsInteger(5), EDatabaseError);
  EXPECT_THROW(md.Post(), EDatabaseError);
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 1);
  EXPECT_EQ(md.State(), dsBrowse);

  // Read-only field.
  md.FieldByName("N")->SetReadOnly(true);
  // A read-only field does not prevent Edit; the refusal comes when the field is written.
  md.Edit();
  try {
    md.FieldByName("N")->SetAsInteger(5);
    // Reached only if the write was accepted. The try block is used instead of EXPECT_THROW
    // because the message must also name the field in quotes.
    ADD_FAILURE() << "read-only field written";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("'N'"), std::string::npos);
  }
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 1);
  // A refused write must not mark the row as modified, or leaving the row later would post an edit
  // that changed nothing.
  EXPECT_FALSE(md.Modified());
  md.Cancel();
  md.FieldByName("N")->SetReadOnly(false);

  // Field required.
  md.FieldByName("NAME")->SetRequired(true);
  md.Append();
  md.FieldByName("N")->SetAsInteger(3);
  try {
    md.Post();
    ADD_FAILURE() << "posted without a required value";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("'NAME'"), std::string::npos);
  }
  EXPECT_EQ(md.State(), dsInsert);
  EXPECT_EQ(md.FieldByName("N")->AsInteger(), 3);
  EXPECT_EQ(md.RecordCount(), 2);
  // The pending insert has a value in N but no NAME. It is cancelled before the rows are walked,
  // because a move would try to post it and fail on the required field.
  md.Cancel();
  md.FieldByName("NAME")->SetRequired(false);
  EXPECT_EQ(Names(md), "a,b");

  // Empty dataset.
  TNvMemoryData empty(nullptr);
  MakeNameN(empty);
  EXPECT_THROW(empty.Delete(), EDatabaseError);
  EXPECT_EQ(empty.State(), dsBrowse);
  EXPECT_EQ(empty.RecordCount(), 0);
}

TEST(NvMemoryDataErrors, UnknownFieldTypeKeepsTheDatasetClosed) {
  TNvMemoryData md(nullptr);
  md.AddField("OK", ftInteger, 0);
  // Created by hand and never given a type, then attached with SetDataSet so that it counts as the
  // second field of the dataset.
  auto* bad = new TField(&md);  // a field of code ftUnknown
  bad->SetFieldName("BAD");
  bad->SetDataSet(&md);
  EventLog log;
  log.Hook(md);
  try {
    md.Open();
    ADD_FAILURE() << "opened with an unknown field type";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("'BAD'"), std::string::npos);
  }
  EXPECT_FALSE(md.Active());
  EXPECT_EQ(md.FieldCount(), 2);
  // The field types are checked after BeforeOpen has been raised, so a handler can see a
  // BeforeOpen that no AfterOpen follows.
  EXPECT_EQ(log.names, (Steps{"BeforeOpen"}));
  // Deleting the field also detaches it from the dataset: the next Open succeeds with the
  // remaining field OK.
  delete bad;
  md.Open();
  EXPECT_TRUE(md.Active());

  // Unsupported definitions without field objects fail the same way.
  TNvMemoryData md2(nullptr);
  md2.FieldDefs().Add("C", ftCursor);
  EXPECT_THROW(md2.Open(), EDatabaseError);
  EXPECT_FALSE(md2.Active());
  // The failed open must not leave behind field objects that it created from the definitions.
  EXPECT_EQ(md2.FieldCount(), 0);
}

TEST(NvMemoryDataErrors, NoDataFoundWhenTheCurrentRowIsAskedWithChecking) {
  struct Probe : TNvMemoryData {
    using TNvMemoryData::TNvMemoryData;
    // Asks GetRecord for the current row directly, so both values of check can be compared. For
    // the same missing row, true raises "No data found" and false returns grError.
    TGetResult Current(bool check) {
      TRecordBuffer buf;
      AllocateBuffer(buf);
      return GetRecord(buf, gmCurrent, check);
    }
  };
  Probe md(nullptr);
  MakeNameN(md);
  try {
    md.Current(true);
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "No data found");
  }
  EXPECT_EQ(md.Current(false), grError);
  AddRow(md, "a", 1);
  EXPECT_EQ(md.Current(true), grOK);
  md.Filtered();
  md.SetOnFilterRecord([](TDataSet*, bool& accept) { accept = false; });
  md.SetFiltered(true);
  // Row 1 exists but the filter rejects it, so asking for the current row fails just as on an
  // empty dataset. RecordCount ignores the filter and still says 1.
  md.SetRecNo(1);
  EXPECT_THROW(md.Current(true), EDatabaseError);
  EXPECT_EQ(md.RecordCount(), 1);
}

}  // namespace
}  // namespace replidex
