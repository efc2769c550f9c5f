#include "DemoCompare.h"

#include "DemoSample.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli::demo {

namespace {

// RPL$LOCAL is the replication's own mark (null in rows that existed before
// the column was added, 'N' in rows the replicator wrote): not compared.
bool IsMark(const std::string& column) { return UpperCase(Trim(column)) == "RPL$LOCAL"; }

struct TDemoTable {
  const char* name;
  std::vector<std::string> key;
};

}  // namespace

TRows ReadTable(TDbSession& s, const std::string& table, const std::vector<std::string>& key,
                std::vector<std::string>* columns) {
  std::string order;
  for (const auto& k : key) order += (order.empty() ? "" : ", ") + k;
  TNvQuery* q = s.Query("select * from " + table + " order by " + order);
  q->Exec();
  if (columns) {
    columns->clear();
    for (int i = 0; i < q->GetFieldCount(); ++i)
      if (!IsMark(q->GetFieldByIndex(i)->FieldName)) columns->push_back(q->GetFieldByIndex(i)->FieldName);
  }
  TRows rows;
  for (; !q->GetEof(); q->Next()) {
    std::string k, text;
    for (const auto& c : key) k += (k.empty() ? "" : ",") + c + "=" + q->GetField(c)->GetAsString();
    for (int i = 0; i < q->GetFieldCount(); ++i) {
      TNVField* f = q->GetFieldByIndex(i);
      if (IsMark(f->FieldName)) continue;
      std::string v = f->GetIsNull() ? "null" : Trim(f->GetAsString());
      text += (text.empty() ? "" : " | ") + v;
    }
    rows[k] = text;
  }
  q->Close();
  return rows;
}

int CompareDatabases(TFirebirdEnvironment& fb, const std::string& local, const std::string& remote) {
  const TDemoTable tables[] = {{"CUSTOMERS", {"ID"}}, {"ORDERS", {"CUSTOMER_ID", "LINE_NO"}}, {"PRICES", {"ITEM"}}};
  fb.Ensure();
  TDbSession l, r;
  OpenAsOwner(l, "local database", local);
  OpenAsOwner(r, "remote database", remote);
  int differences = 0;
  for (const auto& t : tables) {
    std::vector<std::string> columns;
    TRows a = ReadTable(l, t.name, t.key, &columns);
    TRows b = ReadTable(r, t.name, t.key, nullptr);
    std::string header;
    for (const auto& c : columns) header += (header.empty() ? "" : " | ") + c;
    int diff = 0;
    std::vector<std::string> notes;
    for (const auto& [k, text] : a) {
      auto it = b.find(k);
      if (it == b.end()) notes.push_back("only in local:  " + text), ++diff;
      else if (it->second != text)
        notes.push_back("local:  " + text), notes.push_back(" remote: " + it->second), ++diff;
    }
    for (const auto& [k, text] : b)
      if (!a.count(k)) notes.push_back("only in remote: " + text), ++diff;
    if (diff == 0) {
      Say(std::string(t.name) + ": " + std::to_string(a.size()) + " rows, the same on both sides");
      Say("  " + header);
      for (const auto& [k, text] : a) Say("  " + text);
    } else {
      Say(std::string(t.name) + ": " + std::to_string(diff) + (diff == 1 ? " row differs" : " rows differ"));
      for (const auto& n : notes) Say("  " + n);
    }
    differences += diff;
  }
  return differences;
}

}  // namespace replidex::cli::demo
