// Random operations checked against a plain list model of rows and cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "NvMemDS/MemDSHelpers.h"
#include <replidex/NvMemDS/NvMemDS.h>

namespace replidex {
namespace {

// One expected row: id is compared with the record's ID and bookmark, value with the field V.
struct ModelRow {
  int32_t id;
  int value;
};

TEST(NvMemoryDataModel, RandomOperationsMatchAListModel) {
  TNvMemoryData md(nullptr);
  md.AddField("V", ftInteger, 0);
  md.Open();
  std::vector<ModelRow> rows;
  // The model's cursor is zero-based and is -1 while there are no rows; RecNo is one-based, hence
  // the cur + 1 in the checks below.
  int cur = -1;
  // The counter is raised before use, so the first row gets INT32_MIN + 1.
  int32_t lastId = INT32_MIN;
  // The fixed seed makes each run repeat the same operations, so a step number from a failure can
  // be reached again.
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  for (int step = 0; step < 4000; ++step) {
    int op = pick(10);
    int v = pick(50);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0:
      case 1:
        md.Append();
        md.FieldByName("V")->SetAsInteger(v);
        md.Post();
        rows.push_back({++lastId, v});
        cur = static_cast<int>(rows.size()) - 1;
        break;
      case 2: {
        md.Insert();
        md.FieldByName("V")->SetAsInteger(v);
        md.Post();
        // Insert puts the row at the current index and pushes the old row down: with cur 1 in
        // three rows the new one lands at index 1. With no rows cur is -1, and the maximum turns
        // that into index 0.
        int at = std::max(cur, 0);
        rows.insert(rows.begin() + at, {++lastId, v});
        cur = at;
        break;
      }
      case 3:
        if (rows.empty()) {
          EXPECT_THROW(md.Delete(), EDatabaseError);
          break;
        }
        md.Delete();
        rows.erase(rows.begin() + cur);
        // The row after the deleted one moves into its index, so cur changes only when the last
        // row goes. Deleting the sole row takes cur from 0 to -1.
        if (cur >= static_cast<int>(rows.size())) --cur;
        // IDs start over only when no rows are left; a deletion that leaves rows does not give an
        // ID back.
        if (rows.empty()) lastId = INT32_MIN;
        break;
      case 4:
        if (rows.empty()) break;
        md.Edit();
        md.FieldByName("V")->SetAsInteger(v);
        // About one edit in four is cancelled. The model then keeps its old value, and the check
        // after the switch shows whether the dataset restored it.
        if (pick(4) == 0) {
          md.Cancel();
        } else {
          md.Post();
          rows[static_cast<size_t>(cur)].value = v;
        }
        break;
      case 5:
        if (pick(2)) {
          md.First();
          cur = rows.empty() ? -1 : 0;
        } else {
          md.Last();
          cur = static_cast<int>(rows.size()) - 1;
        }
        break;
      case 6:
        md.Next();
        // Next on the last row and Prior on the first leave the same row current.
        if (cur < static_cast<int>(rows.size()) - 1) ++cur;
        break;
      case 7:
        md.Prior();
        if (cur > 0) --cur;
        break;
      case 8: {
        bool desc = pick(2);
        md.SortOnFields("V", false, desc);
        if (rows.empty()) break;
        // The cursor follows its row through the sort, not its index, so the row's ID is
        // remembered and looked up afterwards.
        int32_t curId = rows[static_cast<size_t>(cur)].id;
        // Equal values are ordered by ID, and a descending sort reverses that too: of two rows
        // with value 5, the one added later comes first. This makes the order total, so std::sort
        // has only one possible result.
        std::sort(rows.begin(), rows.end(), [&](const ModelRow& a, const ModelRow& b) {
          if (a.value != b.value) return desc ? a.value > b.value : a.value < b.value;
          return desc ? a.id > b.id : a.id < b.id;
        });
        for (size_t i = 0; i < rows.size(); ++i)
          if (rows[i].id == curId) cur = static_cast<int>(i);
        break;
      }
      case 9: {
        bool found = md.Locate("V", Variant(v));
        bool expected = false;
        // Locate stays on the current row when it already matches, even if an earlier row matches
        // too. Otherwise the first match from the top becomes current, and a miss leaves the
        // cursor alone.
        if (!rows.empty() && rows[static_cast<size_t>(cur)].value == v) {
          expected = true;
        } else {
          for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].value == v) {
              cur = static_cast<int>(i);
              expected = true;
              break;
            }
        }
        EXPECT_EQ(found, expected);
        break;
      }
    }
    ASSERT_EQ(md.RecordCount(), static_cast<int>(rows.size()));
    // Without rows there is no current record to compare, so the remaining checks are skipped.
    if (rows.empty()) {
      ASSERT_TRUE(md.IsEmpty());
      continue;
    }
    ASSERT_EQ(md.RecNo(), cur + 1);
    ASSERT_EQ(md.FieldByName("V")->AsInteger(), rows[static_cast<size_t>(cur)].value);
    ASSERT_EQ(*md.GetBookmark(), rows[static_cast<size_t>(cur)].id);
    // The current row is checked after each step that leaves rows; the full order is compared only
    // on every 25th step.
    if (step % 25 == 0) {
      for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(md.Records(static_cast<int>(i))->ID(), rows[i].id);
    }
  }
}

}  // namespace
}  // namespace replidex
