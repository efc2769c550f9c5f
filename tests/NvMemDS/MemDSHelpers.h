// Shared helpers for the in-memory dataset tests.
#pragma once

#include <string>
#include <vector>

#include <replidex/NvMemDS/NvMemDS.h>

namespace replidex::testing {

// Records the dataset's notification events by name.
struct EventLog {
  // Names are added in firing order and are not cleared by Hook, so a test can compare the whole
  // vector with the exact sequence it expects.
  std::vector<std::string> names;
  void Hook(TDataSet& ds) {
    // The outer lambda builds one handler per event. Each handler copies the name pointer, which
    // is a string literal, and keeps a pointer to this log, so the log must still exist whenever a
    // hooked event fires.
    auto rec = [this](const char* n) { return [this, n](TDataSet*) { names.push_back(n); }; };
    ds.BeforeOpen = rec("BeforeOpen");
    ds.AfterOpen = rec("AfterOpen");
    ds.BeforeClose = rec("BeforeClose");
    ds.AfterClose = rec("AfterClose");
    ds.BeforeInsert = rec("BeforeInsert");
    ds.AfterInsert = rec("AfterInsert");
    ds.BeforeEdit = rec("BeforeEdit");
    ds.AfterEdit = rec("AfterEdit");
    ds.BeforePost = rec("BeforePost");
    ds.AfterPost = rec("AfterPost");
    ds.BeforeCancel = rec("BeforeCancel");
    ds.AfterCancel = rec("AfterCancel");
    ds.BeforeDelete = rec("BeforeDelete");
    ds.AfterDelete = rec("AfterDelete");
    ds.BeforeScroll = rec("BeforeScroll");
    ds.AfterScroll = rec("AfterScroll");
    ds.OnNewRecord = rec("OnNewRecord");
    ds.BeforeRefresh = rec("BeforeRefresh");
    ds.AfterRefresh = rec("AfterRefresh");
  }
  void Unhook(TDataSet& ds) {
    ds.BeforeOpen = ds.AfterOpen = ds.BeforeClose = ds.AfterClose = nullptr;
    ds.BeforeInsert = ds.AfterInsert = ds.BeforeEdit = ds.AfterEdit = nullptr;
    ds.BeforePost = ds.AfterPost = ds.BeforeCancel = ds.AfterCancel = nullptr;
    ds.BeforeDelete = ds.AfterDelete = ds.BeforeScroll = ds.AfterScroll = nullptr;
    ds.OnNewRecord = nullptr;
  }
};

// A dataset with NAME (string 20) and N (integer), opened.
inline void MakeNameN(TNvMemoryData& md) {
  // Fields have to be added before Open, because AddField throws on an open dataset.
  md.AddField("NAME", ftString, 20);
  md.AddField("N", ftInteger, 0);
  md.Open();
}

// The row goes to the end wherever the cursor stands, and it is the current row afterwards.
inline void AddRow(TDataSet& ds, const std::string& name, int n) {
  ds.Append();
  ds.FieldByName("NAME")->SetAsString(name);
  ds.FieldByName("N")->SetAsInteger(n);
  ds.Post();
}

// The NAME values in list order.
inline std::string Names(TDataSet& ds, const char* field = "NAME") {
  // The walk moves the cursor and leaves it at the end, so callers must position again before they
  // read a current row. An empty dataset gives an empty string.
  std::string out;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (!out.empty()) out += ",";
    TField* f = ds.FieldByName(field);
    // A null is spelled out so that it stays visible: a row "a" followed by a null row gives
    // "a,null".
    out += f->IsNull() ? std::string("null") : f->AsString();
  }
  return out;
}

}  // namespace replidex::testing
