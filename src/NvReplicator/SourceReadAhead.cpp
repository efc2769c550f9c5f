// Source rows of consecutive key lines, read in one statement.
//
// The key lines of one table that come from one side follow each other in
// the log. When one of them needs its source rows, the rows of the next
// ones are read with it: one select of as many branches as lines, each branch
// the line's own key condition, tagged with the line's number. The database
// compares each key exactly as the select of a single line would. Nothing the
// run writes before those lines changes the rows they read: the lines of one
// side write to the other side, and a key rewrite changes only its own line's
// row, after that line read it. A periodic commit, which renews the view,
// ends reading ahead for the rest of the run. Only lines the log admitted
// are read ahead.
#include <algorithm>

#include <replidex/NvReplicator/NvReplicator.h>

#include "NvReplicator/ErrorKinds.h"

namespace replidex {

namespace {

constexpr int kReadAheadLines = 50;
// Lines read at once when their writes are batched too.
constexpr int kMaxReadAheadLines = 200;
const char* const kTag = "RPL$AHEAD_LINE";

bool Blank(const std::string& s) { return Trim(s).empty(); }

// The rows of one line, served as a query result to the dataset's own loading.
class TAheadField : public TNVField {
 public:
  TAheadField(const TNvReplicator::TReadAhead& ahead, const size_t& row, size_t column)
      : TNVField(ahead.names[column]), ahead_(ahead), row_(row), column_(column) {}
  Variant GetValue() override { return ahead_.rows[row_][column_]; }
  std::string GetAsString() override { return GetValue().AsString(); }
  TFieldType GetDataType() override { return ahead_.types[column_]; }
  int GetSize() override { return ahead_.sizes[column_]; }

 private:
  const TNvReplicator::TReadAhead& ahead_;
  const size_t& row_;
  size_t column_;
};

class TAheadRows : public TNvQuery {
 public:
  TAheadRows(const TNvReplicator::TReadAhead& ahead, const std::vector<size_t>& rows)
      : TNvQuery(nullptr), ahead_(ahead), rows_(rows) {
    for (size_t c = 0; c < ahead.names.size(); ++c)
      FieldList().push_back(std::make_unique<TAheadField>(ahead, row_, c));
    Sync();
  }
  bool GetActive() override { return true; }
  bool GetEof() override { return at_ >= rows_.size(); }

 protected:
  void DoNext() override {
    ++at_;
    Sync();
  }

 private:
  void Sync() { row_ = at_ < rows_.size() ? rows_[at_] : 0; }
  const TNvReplicator::TReadAhead& ahead_;
  const std::vector<size_t>& rows_;
  size_t at_ = 0;
  size_t row_ = 0;
};

}  // namespace

// What a line must share with the current one to be read with it: a key
// line of the same table, side and key columns; when lines are written in
// batches, also a reference line of the same table, side and reference
// column (not one whose reference may follow a master's rewritten key).
std::string TNvReplicator::ReadAheadScope() {
  if (!Blank(log_->Line().statement)) return std::string();
  const bool ref = !Blank(log_->Line().refField);
  if (ref && (!BatchingOn() || !Blank(log_->Line().refTable))) return std::string();
  std::string scope = log_->Line().table;
  scope += '\x01';
  scope += log_->GetLocalMode() ? '1' : '0';
  if (ref) {
    scope += "\x01R\x01";
    scope += log_->Line().refField;
    return scope;
  }
  for (const std::string& name : log_->Line().pkName) {
    scope += '\x01';
    scope += name;
  }
  return scope;
}

void TNvReplicator::ForgetReadAhead() { read_ahead_ = TReadAhead(); }

int TNvReplicator::ReadAheadLines() const {
  return BatchingOn() ? std::clamp(BatchLines, kReadAheadLines, kMaxReadAheadLines) : kReadAheadLines;
}

// The rows read ahead for a later line, copied without being used up.
bool TNvReplicator::LoadAheadRows(int line, TNvSourceRows* into) {
  auto hit = read_ahead_.lines.find(line);
  if (hit == read_ahead_.lines.end()) return false;
  TAheadRows rows(read_ahead_, hit->second);
  into->LoadRows(&rows);
  return true;
}

bool TNvReplicator::ReadSourceAhead(TNvDBParams* origin) {
  if (!ReadAheadQuery || view_renewed_) {
    ForgetReadAhead();
    return false;
  }
  const int line = log_->GetCurrentLine();
  auto hit = read_ahead_.lines.find(line);
  if (hit == read_ahead_.lines.end()) {
    if (!ReadAhead(origin)) return false;
    hit = read_ahead_.lines.find(line);
    if (hit == read_ahead_.lines.end()) return false;
  }
  TAheadRows rows(read_ahead_, hit->second);
  source_rows_->LoadRows(&rows);
  read_ahead_.lines.erase(hit);
  return true;
}

bool TNvReplicator::ReadAhead(TNvDBParams* origin) {
  ForgetReadAhead();
  const std::string scope = ReadAheadScope();
  if (scope.empty()) return false;
  const std::string table = Trim(log_->Line().table);
  if (no_read_ahead_.count(table)) return false;
  // A reference line is found by its reference column, a key line by its keys.
  const bool ref = !Blank(log_->Line().refField);
  std::vector<std::string> keys;
  if (ref) keys = {Trim(log_->Line().refField), "", ""};
  else
    for (const std::string& name : log_->Line().pkName) keys.push_back(Trim(name));

  // The next lines of the same scope, from the current one on.
  struct Line {
    int position;
    std::string values[3];
  };
  std::vector<Line> lines;
  const int start = log_->GetCurrentLine();
  while (true) {
    // A line the log refused is never read for (its values are not bound):
    // its state is lsRefused.
    if (log_->GetReplState() == lsNone) {
      if (ReadAheadScope() != scope) break;
      if (ref) lines.push_back(Line{log_->GetCurrentLine(), {log_->Line().refValue, "", ""}});
      else
        lines.push_back(
            Line{log_->GetCurrentLine(), {log_->Line().pkValue[0], log_->Line().pkValue[1], log_->Line().pkValue[2]}});
      if (static_cast<int>(lines.size()) == ReadAheadLines()) break;
    }
    // Never past the last line, which would end the run's walk.
    if (log_->GetCurrentLine() >= log_->GetLineCount()) break;
    log_->Next();
  }
  while (log_->GetCurrentLine() > start) log_->Prior();
  if (lines.size() < 2) return false;

  // One branch per line; a text of a fixed number of branches (the last
  // line fills the ones left) is prepared once per table.
  std::string text;
  const int branches = ReadAheadLines();
  for (int i = 1; i <= branches; ++i) {
    if (i > 1) text += " union all ";
    text += "select " + std::to_string(i) + " as " + kTag + ", " + table + ".* from " + table + " where ";
    std::string cond;
    for (int k = 0; k < 3; ++k) {
      if (Blank(keys[k])) continue;
      if (!cond.empty()) cond += " and ";
      cond += keys[k] + " = :R" + std::to_string(i) + "_" + std::to_string(k + 1);
    }
    text += cond;
  }
  ExecOn(ReadAheadQuery, origin);
  if (ReadAheadQuery->GetSQL() != text) {
    ReadAheadQuery->SetSQL(text);
    ReadAheadQuery->FreeMacros();
  }
  for (int i = 1; i <= branches; ++i) {
    const Line& l = lines[std::min<size_t>(static_cast<size_t>(i), lines.size()) - 1];
    for (int k = 0; k < 3; ++k)
      if (!Blank(keys[k]))
        ReadAheadQuery->GetParam("R" + std::to_string(i) + "_" + std::to_string(k + 1))->SetAsString(l.values[k]);
  }
  TReadAhead ahead;
  ahead.scope = scope;
  int tagColumn = -1;
  std::vector<std::vector<size_t>> byTag(lines.size());
  try {
    ReadAheadQuery->Exec();
    if (!ReadAheadQuery->GetActive()) {
      ReadAheadQuery->Close();
      return false;
    }
    for (int c = 0; c < ReadAheadQuery->GetFieldCount(); ++c) {
      TNVField* f = ReadAheadQuery->GetFieldByIndex(c);
      if (f->FieldName == kTag && tagColumn < 0) {
        tagColumn = c;
        continue;
      }
      ahead.names.push_back(f->FieldName);
      ahead.types.push_back(f->GetDataType());
      ahead.sizes.push_back(f->GetSize());
    }
    while (tagColumn >= 0 && !ReadAheadQuery->GetEof()) {
      const int tag = ReadAheadQuery->GetFieldByIndex(tagColumn)->GetAsInteger();
      if (tag >= 1 && tag <= static_cast<int>(lines.size())) {
        std::vector<Variant> row;
        for (int c = 0; c < ReadAheadQuery->GetFieldCount(); ++c)
          if (c != tagColumn) row.push_back(ReadAheadQuery->GetFieldByIndex(c)->GetValue());
        byTag[static_cast<size_t>(tag - 1)].push_back(ahead.rows.size());
        ahead.rows.push_back(std::move(row));
      }
      ReadAheadQuery->Next();
    }
  } catch (const Exception& e) {
    if (!RefusedAsWritten(e)) {
      ReadAheadQuery->Close();
      throw;
    }
    // Refused as a whole (a table with an array column, which a union
    // cannot hold, or a value of one line the engine cannot take): its lines
    // read their rows one by one, so that only such a line fails.
    ReadAheadQuery->Close();
    no_read_ahead_.insert(table);
    return false;
  }
  ReadAheadQuery->Close();
  if (tagColumn < 0) return false;
  for (size_t i = 0; i < lines.size(); ++i) ahead.lines[lines[i].position] = std::move(byTag[i]);
  read_ahead_ = std::move(ahead);
  return true;
}

}  // namespace replidex
