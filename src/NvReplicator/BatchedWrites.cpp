// Lines written in blocks. The writes of consecutive key lines (or reference
// lines) of one table and side go to the destination as one EXECUTE BLOCK:
// one round trip for up to BatchLines lines. (A "batch" is something else:
// the lines under one savepoint, LineBatches.cpp.) Their log rows are deleted with those of the
// run's other replicated lines, by CODE ranges (the log's
// DeleteReplicatedRows).
//
// Each line's statement runs in a BEGIN ... WHEN ANY ... END of its own, with
// its own savepoint, so that a line that fails leaves nothing behind. The
// block stops at the first line that fails: no line is ever written ahead of
// a line before it. It returns one token per line it ran: U (updated), I
// (inserted), D and a count (deleted), E (failed).
//
// The lines then go through the run one by one as before: each takes its
// outcome (TBlockOutcome) instead of running its own statement, raises its
// events through the same Report functions as its own statements would, and
// keeps a statement of its own in the batch's journal. A line that failed in
// the block runs by itself, so that it fails (or not) with its own error and
// events. A line that fails after its write (a handler, a stop)
// is undone with the journal, which also drops what was written ahead for the
// lines after it; those are written again by a new block.
#include <algorithm>

#include <replidex/NvReplicator/NvReplicator.h>

#include "NvReplicator/ErrorKinds.h"

namespace replidex {

namespace {

// Under the engine's 64 KB limit on a statement's text.
constexpr size_t kMaxBlockText = 60000;
// A statement names at most 256 tables (contexts): the write of a line takes
// four (its delete, and its update or insert), the deletion of log rows one.
constexpr int kMaxWriteSlots = 60;
constexpr int kMaxDeleteSlots = 200;
// A reference line's slot: its delete, and one insert per source row, for
// lines of up to this many rows.
constexpr int kMaxRefRows = 16;
constexpr int kMaxContexts = 240;

bool Blank(const std::string& s) { return Trim(s).empty(); }

std::string Slot(const char* prefix, int line, int item) {
  return std::string(prefix) + std::to_string(line) + "_" + std::to_string(item);
}

// The block's parameters are referenced in its body as ": NAME": a colon
// before a name is the provider's mark of a statement parameter.
std::string Ref(const std::string& name) { return ": " + name; }

// The tokens of a block's result, in order.
std::vector<std::string> Tokens(const std::string& result) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < result.size()) {
    const size_t comma = result.find(',', start);
    if (comma == std::string::npos) break;
    out.push_back(Trim(result.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

bool ParseCount(const std::string& text, int& value) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// The engine's error code of a slot that failed ("E" and the code); 0 when
// the token has none.
int FailureCode(const std::string& token) {
  int code = 0;
  return token.size() > 1 && token[0] == 'E' && ParseCount(token.substr(1), code) ? code : 0;
}

// A row another transaction holds: the slot waited the whole lock timeout
// (or met the lock with no wait). Codes of the engine (lock conflict,
// deadlock, update conflict, lock time-out).
bool IsLockConflictCode(int code) {
  return code == 335544345 || code == 335544336 || code == 335544451 || code == 335544510;
}

// The parameter value of a key given as an SQL literal: the literal's text.
Variant LiteralText(const std::string& literal) {
  if (literal == "null") return Variant::Null();
  if (literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'')
    return Variant(ReplaceString(literal.substr(1, literal.size() - 2), "''", "'"));
  return Variant(literal);
}

struct TKeyCols {
  std::vector<std::string> names;  // the line's key names in use, as logged
  std::vector<int> positions;      // their numbers (1 to 3)
};

// The write block of `lines` slots for a table, its column list and keys.
std::string WriteBlockText(const std::string& table, const TStringList& fields, const TKeyCols& keys, int lines) {
  std::string head = "execute block(";
  std::string body;
  std::string matching;
  for (const auto& k : keys.names) matching += (matching.empty() ? "" : ", ") + k;
  std::string columns;
  for (const auto& f : fields) columns += (columns.empty() ? "" : ", ") + f;
  for (int i = 1; i <= lines; ++i) {
    const std::string kind = "RPL$K" + std::to_string(i);
    head += (i > 1 ? "," : "") + kind + " char(1)=:" + kind;
    std::string values;
    int f = 0;
    for (const auto& name : fields) {
      const std::string p = Slot("RPL$L", i, ++f);
      head += "," + p + " type of column " + table + "." + name + "=:" + p;
      values += (values.empty() ? "" : ",") + Ref(p);
    }
    std::string where;
    for (size_t k = 0; k < keys.names.size(); ++k) {
      const std::string p = Slot("RPL$W", i, static_cast<int>(k) + 1);
      head += "," + p + " type of column " + table + "." + keys.names[k] + "=:" + p;
      where += (where.empty() ? "" : " and ") + keys.names[k] + "=" + Ref(p);
    }
    body += "if(RPL$F=0 and " + kind + " is not null)then begin if(" + kind + "='D')then begin delete from " + table +
            " where " + where + ";RPL$R=RPL$R||'D'||row_count||',';end else begin update or insert into " + table +
            "(" + columns + ")values(" + values + ")matching(" + matching +
            ")returning iif(old.rdb$db_key is null,'I','U')into : RPL$S;RPL$R=RPL$R||RPL$S||',';end "
            "when any do begin RPL$F=1;RPL$R=RPL$R||'E'||gdscode||',';end end\n";
  }
  const std::string width = std::to_string(lines * 13 + 1);
  head += ")\nreturns(RPL$RESULT varchar(" + width + "))as\ndeclare RPL$R varchar(" + width +
          ")='';\ndeclare RPL$S char(1);\ndeclare RPL$F smallint=0;\nbegin\n";
  return head + body + "RPL$RESULT=RPL$R;suspend;\nend";
}

// The reference block of `lines` slots of up to `rows` source rows each:
// the delete of the line's rows, then the insert of each source row. A key
// whose expression the destination evaluates is in the text (`inText`).
std::string RefBlockText(const std::string& table, const TStringList& fields, const std::string& ref,
                         const std::vector<std::string>& inText, int lines, int rows) {
  std::string head = "execute block(";
  std::string body;
  std::string columns;
  for (const auto& f : fields) columns += (columns.empty() ? "" : ", ") + f;
  for (int i = 1; i <= lines; ++i) {
    const std::string n = std::to_string(i);
    const std::string kind = "RPL$K" + n, value = "RPL$W" + n, count = "RPL$C" + n;
    head += (i > 1 ? "," : "") + kind + " char(1)=:" + kind + "," + value + " type of column " + table + "." +
            Trim(ref) + "=:" + value + "," + count + " integer=:" + count;
    // The statements go in an inner block: a failure that leaves it undoes
    // all of them (a handler in the same block would keep those before it).
    body += "if(RPL$F=0 and " + kind + " is not null)then begin begin delete from " + table + " where " + ref + "=" +
            Ref(value) + ";RPL$N=row_count;";
    for (int r = 1; r <= rows; ++r) {
      std::string values;
      for (int f = 0; f < fields.Count(); ++f) {
        std::string v = inText[static_cast<size_t>(f)];
        if (v.empty()) {
          const std::string p = "RPL$L" + n + "_" + std::to_string(r) + "_" + std::to_string(f + 1);
          head += "," + p + " type of column " + table + "." + fields[f] + "=:" + p;
          v = Ref(p);
        }
        values += (values.empty() ? "" : ",") + v;
      }
      body += "if(" + count + ">=" + std::to_string(r) + ")then insert into " + table + "(" + columns + ")values(" +
              values + ");";
    }
    body += "end RPL$R=RPL$R||'R'||RPL$N||',';when any do begin RPL$F=1;RPL$R=RPL$R||'E'||gdscode||',';end end\n";
  }
  const std::string width = std::to_string(lines * 13 + 1);
  head += ")\nreturns(RPL$RESULT varchar(" + width + "))as\ndeclare RPL$R varchar(" + width +
          ")='';\ndeclare RPL$N integer;\ndeclare RPL$F smallint=0;\nbegin\n";
  return head + body + "RPL$RESULT=RPL$R;suspend;\nend";
}

// The largest number of slots, up to `wanted`, whose text fits.
template <typename Text>
int FittingLines(int wanted, Text text) {
  int lines = wanted;
  while (lines > 1) {
    const size_t size = text(lines).size();
    if (size <= kMaxBlockText) break;
    lines = std::max(1, std::min(lines - 1, static_cast<int>(lines * kMaxBlockText / size)));
  }
  return lines;
}

}  // namespace

bool TNvReplicator::WriteFromBlock(TNvDBParams* dest, const TStringList& Fields, const std::string& where) {
  if (!BatchingOn() || !batch_open_ || !journaling_ || view_renewed_ || !BlockQuery || !ahead_rows_) return false;
  // A block's parameters cannot be arrays: such a table goes line by line.
  for (const auto& name : Fields)
    if (TField* f = source_rows_->FindField(name); f && source_rows_->ColumnType(f) == ftArray) return false;
  const int line = log_->GetCurrentLine();
  auto it = block_writes_.find(line);
  if (it == block_writes_.end()) {
    // Writes run ahead for other lines than this one would come before it.
    if (!block_writes_.empty()) TruncateBatch();
    if (!WriteLinesInBlock(dest, Fields, where)) return false;
    it = block_writes_.find(line);
    if (it == block_writes_.end()) return false;
  }
  TBlockWrite w = std::move(it->second);
  block_writes_.erase(it);
  // Failed in the block, where it left nothing: it runs by itself, so that
  // it fails (or not) with its own error. Except on a row another
  // transaction holds locked: the block waited the lock timeout for it
  // already, and the line's own statement would wait as long again (a row
  // held by the attachment of a run killed before, which the server keeps
  // for a while, would cost every such line two timeouts). It fails now and
  // stays pending.
  if (w.outcome == TBlockOutcome::Failed && IsLockConflictCode(w.error))
    throw ELockConflict("lock conflict on a row of " + Trim(log_->FBN("TABLE_NAME")) + " in " + dest->DBName +
                            ": another transaction holds it (it waited the lock timeout of " +
                            std::to_string(LockTimeout) + " s in a batch of lines)",
                        w.error);
  if (w.outcome == TBlockOutcome::Failed) return false;
  journal_.push_back(std::move(w.write));
  for (auto& e : w.more) journal_.push_back(std::move(e));
  // The events the line's own statements raise for the same writes.
  switch (w.outcome) {
    case TBlockOutcome::Deleted: ReportDeleted(w.rows); break;
    case TBlockOutcome::Updated: ReportUpdatedOrInserted(true); break;
    case TBlockOutcome::Inserted: ReportUpdatedOrInserted(false); break;
    case TBlockOutcome::Replaced:
      ReportDeleted(w.rows);
      for (int r = 0; r < w.inserted; ++r) {
        CheckLineParts();
        RefreshDisplay();
      }
      ReportInserted(w.inserted);
      break;
    case TBlockOutcome::Failed: break;
  }
  return true;
}

// Runs `text` on `side` with the parameters `bind` gives in order (the first
// one named `firstParam`), and reads the block's result into `result`. A
// block the engine refuses as a whole (a limit, a value it cannot take) wrote
// nothing: blocks of its shape are then half as large, and it returns false.
bool TNvReplicator::RunBlock(TNvDBParams* side, const std::string& text, const char* firstParam, int slots,
                             int& blockSize, std::string& result, const std::function<void(const TBlockParam&)>& bind) {
  ExecOn(BlockQuery, side);
  if (BlockQuery->GetSQL() != text) {
    BlockQuery->SetSQL(text);
    BlockQuery->FreeMacros();
  }
  bool ran = false;
  try {
    BlockQuery->GetParam(firstParam);
    int index = 0;
    bind([&](const Variant& value) { BlockQuery->GetParamByIndex(index++)->SetValue(value); });
    BlockQuery->Exec();
    if (BlockQuery->GetActive() && !BlockQuery->GetEof() && BlockQuery->FieldExists("RPL$RESULT")) {
      result = BlockQuery->GetField("RPL$RESULT")->GetAsString();
      ran = true;
    }
  } catch (const Exception& e) {
    BlockQuery->Close();
    // A lost connection or a block whose outcome is not known is the line's
    // failure, and the run's; a lock another transaction holds is met again
    // by the line's own statement. Only a block the database refused as it
    // was is tried again smaller.
    if (EndsTheRun(e) || dynamic_cast<const EAbort*>(&e)) throw;
    if (RefusedAsWritten(e)) blockSize = slots / 2;
    return false;
  }
  BlockQuery->Close();
  return ran;
}

// Offers `take` the pending lines after the current one, with their source
// rows read ahead, while `more` asks for them, up to the first line of
// another scope, one whose rows were not read ahead, one the checks refuse
// or one `take` turns down. The log is left on the line it started from.
void TNvReplicator::TakeAhead(const std::string& scope, const std::function<bool()>& more,
                              const std::function<bool()>& take) {
  const int start = log_->GetCurrentLine();
  while (more() && log_->GetCurrentLine() < log_->GetLineCount()) {
    log_->Next();
    if (log_->GetReplState() != lsNone) continue;
    if (ReadAheadScope() != scope || !LoadAheadRows(log_->GetCurrentLine(), ahead_rows_.get())) break;
    try {
      CheckAdmitted();
      CheckLineNames();
    } catch (const std::exception& e) {
      // The line fails by itself when the run reaches it.
      if (EndsTheRun(e)) throw;
      break;
    }
    if (!take()) break;
  }
  while (log_->GetCurrentLine() > start) log_->Prior();
}

bool TNvReplicator::WriteLinesInBlock(TNvDBParams* dest, const TStringList& Fields, const std::string& where) {
  if (part_destroyed_in_line_) return false;
  if (!Blank(log_->Line().refField)) return WriteReferenceLinesInBlock(dest, Fields, where);
  const std::string scope = ReadAheadScope();
  if (scope.empty()) return false;
  const std::string table = Trim(log_->Line().table);
  TKeyCols keys;
  for (int k = 1; k <= 3; ++k) {
    const std::string name = log_->Line().pkName[k - 1];
    if (Blank(name)) continue;
    keys.names.push_back(name);
    keys.positions.push_back(k);
  }
  if (keys.names.empty()) return false;
  bool keysListed = true;
  for (const auto& k : keys.names)
    if (Fields.IndexOf(k) < 0) keysListed = false;

  const std::string shape = scope + '\x02' + Fields.DelimitedText(',');
  auto size = block_lines_.find(shape);
  if (size == block_lines_.end()) {
    const int wanted = std::min({BatchLines, ReadAheadLines(), kMaxWriteSlots});
    size = block_lines_
               .emplace(shape, FittingLines(wanted, [&](int n) { return WriteBlockText(table, Fields, keys, n); }))
               .first;
  }
  const int slots = size->second;
  if (slots < 2) return false;

  // The lines of the block: this one, then the following lines of its scope
  // whose rows were read ahead, up to the first that must run by itself.
  struct TLine {
    int position;
    char slot;  // the slot's RPL$K: 'W' writes the row, 'D' deletes it
    std::vector<Variant> values;
    std::vector<std::string> where;
  };
  std::vector<TLine> lines;
  auto take = [&](TNvMemoryData* rows) {
    TLine l{log_->GetCurrentLine(), 'D', {}, {}};
    // A row keyed provisionally runs by itself (it gets its key, or was
    // never carried at all).
    if (LoggedProvisionally()) return false;
    const int count = rows->RecordCount();
    if (count == 1) {
      rows->First();
      if (!keysListed || !rows->FindField("RPL$LOCAL") || rows->FieldByName("RPL$LOCAL")->AsString() == "Y")
        return false;
      l.slot = 'W';
      const std::string k1 = log_->Line().pkName[0], k2 = log_->Line().pkName[1], k3 = log_->Line().pkName[2];
      for (const auto& name : Fields) {
        const Variant value = FieldValueFrom(rows, false, name);
        const bool key = name == k1 || name == k2 || name == k3;
        if (!key) {
          l.values.push_back(value);
          continue;
        }
        // A key goes as the text of its literal, as the line's own statement
        // sends it.
        l.values.push_back(LiteralText(value.AsString()));
      }
    } else if (count != 0) {
      return false;
    }
    for (int k : keys.positions) l.where.push_back(log_->Line().pkValue[k - 1]);
    lines.push_back(std::move(l));
    return true;
  };
  if (!take(source_rows_)) return false;
  TakeAhead(
      scope, [&] { return static_cast<int>(lines.size()) < slots; }, [&] { return take(ahead_rows_.get()); });
  if (lines.size() < 2) return false;

  std::string result;
  // Refused as a whole, this line runs by itself.
  const bool ran = RunBlock(dest, WriteBlockText(table, Fields, keys, slots), "RPL$K1", slots, size->second, result,
                            [&](const TBlockParam& next) {
                              for (int i = 0; i < slots; ++i) {
                                const TLine* l = i < static_cast<int>(lines.size()) ? &lines[static_cast<size_t>(i)]
                                                                                    : nullptr;
                                next(l ? Variant(std::string(1, l->slot)) : Variant::Null());
                                for (size_t f = 0; f < static_cast<size_t>(Fields.Count()); ++f)
                                  next(l && l->slot == 'W' ? l->values[f] : Variant::Null());
                                for (size_t k = 0; k < keys.names.size(); ++k)
                                  next(l && l->slot == 'D' ? Variant(l->where[k]) : Variant::Null());
                              }
                            });
  if (!ran) return false;

  const std::vector<std::string> tokens = Tokens(result);
  for (size_t i = 0; i < tokens.size() && i < lines.size(); ++i) {
    const TLine& l = lines[i];
    TBlockWrite w;
    const std::string& t = tokens[i];
    if (t == "U") {
      w.outcome = TBlockOutcome::Updated;
    } else if (t == "I") {
      w.outcome = TBlockOutcome::Inserted;
    } else if (t.size() > 1 && t[0] == 'D' && ParseCount(t.substr(1), w.rows)) {
      w.outcome = TBlockOutcome::Deleted;
    } else {
      // Failed: the block ran nothing after it.
      w.error = FailureCode(t);
      block_writes_[l.position] = std::move(w);
      break;
    }
    w.write.database = dest->Database;
    w.write.transaction = dest->Transaction;
    if (w.outcome == TBlockOutcome::Deleted) {
      w.write.sql = "delete from " + table + " " + where;
      for (size_t k = 0; k < keys.names.size(); ++k)
        w.write.params.emplace_back("W" + keys.names[k], Variant(l.where[k]));
    } else {
      std::string columns, values, matching;
      for (const auto& name : Fields) {
        columns += (columns.empty() ? "" : ", ") + name;
        values += (values.empty() ? ":" : ", :") + name;
      }
      for (const auto& k : keys.names) matching += (matching.empty() ? "" : ", ") + k;
      w.write.sql = "update or insert into " + table + " (" + columns + ") values (" + values + ") matching (" +
                    matching + ")";
      for (int f = 0; f < Fields.Count(); ++f) w.write.params.emplace_back(Fields[f], l.values[static_cast<size_t>(f)]);
    }
    block_writes_[l.position] = std::move(w);
  }
  return true;
}

// Reference lines of one table and side: each slot deletes the line's rows on
// the destination and inserts its source rows, as the line's own statements
// do, the keys the destination computes evaluated there.
bool TNvReplicator::WriteReferenceLinesInBlock(TNvDBParams* dest, const TStringList& Fields, const std::string& where) {
  const std::string scope = ReadAheadScope();
  if (scope.empty()) return false;
  const std::string table = Trim(log_->Line().table);
  const std::string ref = log_->Line().refField;
  const std::string k1 = log_->Line().pkName[0], k2 = log_->Line().pkName[1], k3 = log_->Line().pkName[2];
  // The key expressions the destination evaluates (the same for every line
  // the block holds), in the place of their columns' values.
  auto expressions = [&] {
    std::vector<std::string> out;
    for (const auto& name : Fields) {
      const int position = name == k1 ? 1 : name == k2 ? 2 : name == k3 ? 3 : 0;
      out.push_back(KeyInText(position) ? FieldValueFrom(source_rows_, false, name).AsString() : std::string());
    }
    return out;
  };
  const std::vector<std::string> inText = expressions();
  const std::array<std::string, 3> keyGens = log_->Line().pkGen;

  struct TLine {
    int position;
    std::string refValue;
    std::vector<std::vector<Variant>> rows;
  };
  std::vector<TLine> lines;
  auto take = [&](TNvMemoryData* rows) {
    const int count = rows->RecordCount();
    if (count > kMaxRefRows) return false;
    if (log_->Line().pkGen != keyGens) return false;
    TLine l{log_->GetCurrentLine(), log_->Line().refValue, {}};
    if (count > 0) {
      rows->First();
      // Rows keyed locally keep their keys: such a line runs by itself.
      if (!rows->FindField("RPL$LOCAL") || rows->FieldByName("RPL$LOCAL")->AsString() == "Y") return false;
    }
    rows->First();
    while (!rows->Eof()) {
      std::vector<Variant> values;
      for (int f = 0; f < Fields.Count(); ++f) {
        if (!inText[static_cast<size_t>(f)].empty()) continue;
        const std::string& name = Fields[f];
        const Variant value = FieldValueFrom(rows, false, name);
        const bool key = name == k1 || name == k2 || name == k3;
        values.push_back(key ? LiteralText(value.AsString()) : value);
      }
      l.rows.push_back(std::move(values));
      rows->Next();
    }
    lines.push_back(std::move(l));
    return true;
  };
  if (!take(source_rows_)) return false;
  const int wanted = std::min({BatchLines, ReadAheadLines(), kMaxWriteSlots});
  TakeAhead(
      scope, [&] { return static_cast<int>(lines.size()) < wanted; }, [&] { return take(ahead_rows_.get()); });

  // Rows per slot: the most any line has, in steps of powers of two, so that
  // a few texts serve every batch of the table.
  size_t most = 1;
  for (const auto& l : lines) most = std::max(most, l.rows.size());
  int rowsPerLine = 1;
  while (static_cast<size_t>(rowsPerLine) < most) rowsPerLine *= 2;
  std::string shape = scope + '\x02' + Fields.DelimitedText(',') + '\x02' + std::to_string(rowsPerLine);
  for (const auto& e : inText) shape += '\x02' + e;
  auto size = block_lines_.find(shape);
  if (size == block_lines_.end())
    size = block_lines_
               .emplace(shape,
                        FittingLines(std::min(wanted, kMaxContexts / (1 + rowsPerLine)),
                                     [&](int n) { return RefBlockText(table, Fields, ref, inText, n, rowsPerLine); }))
               .first;
  const int slots = size->second;
  if (slots < 2) return false;
  if (static_cast<int>(lines.size()) > slots) lines.resize(static_cast<size_t>(slots));
  if (lines.size() < 2) return false;

  size_t inParams = 0;
  for (const auto& e : inText)
    if (e.empty()) ++inParams;
  std::string result;
  const bool ran = RunBlock(dest, RefBlockText(table, Fields, ref, inText, slots, rowsPerLine), "RPL$K1", slots,
                            size->second, result, [&](const TBlockParam& next) {
                              for (int i = 0; i < slots; ++i) {
                                const TLine* l = i < static_cast<int>(lines.size()) ? &lines[static_cast<size_t>(i)]
                                                                                    : nullptr;
                                next(l ? Variant(std::string("R")) : Variant::Null());
                                next(l ? Variant(l->refValue) : Variant::Null());
                                next(l ? Variant(static_cast<int>(l->rows.size())) : Variant::Null());
                                for (int r = 0; r < rowsPerLine; ++r) {
                                  const bool has = l && static_cast<size_t>(r) < l->rows.size();
                                  for (size_t f = 0; f < inParams; ++f)
                                    next(has ? l->rows[static_cast<size_t>(r)][f] : Variant::Null());
                                }
                              }
                            });
  if (!ran) return false;

  const std::vector<std::string> tokens = Tokens(result);
  std::string columns, values;
  for (int f = 0; f < Fields.Count(); ++f) {
    columns += (columns.empty() ? "" : ", ") + Fields[f];
    const std::string& e = inText[static_cast<size_t>(f)];
    values += (values.empty() ? "" : ", ") + (e.empty() ? ":" + Fields[f] : e);
  }
  for (size_t i = 0; i < tokens.size() && i < lines.size(); ++i) {
    const TLine& l = lines[i];
    TBlockWrite w;
    const std::string& t = tokens[i];
    if (t.size() < 2 || t[0] != 'R' || !ParseCount(t.substr(1), w.rows)) {
      w.error = FailureCode(t);
      block_writes_[l.position] = std::move(w);
      break;
    }
    w.outcome = TBlockOutcome::Replaced;
    w.inserted = static_cast<int>(l.rows.size());
    w.write.database = dest->Database;
    w.write.transaction = dest->Transaction;
    w.write.sql = "delete from " + table + " " + where;
    w.write.params.emplace_back("W" + ref, Variant(l.refValue));
    // Each insert is kept as a statement of its own after the delete.
    std::vector<TJournalEntry> inserts;
    for (const auto& row : l.rows) {
      TJournalEntry e{
          dest->Database, dest->Transaction, "insert into " + table + " (" + columns + ") values (" + values + ")", {}};
      size_t v = 0;
      for (int f = 0; f < Fields.Count(); ++f)
        if (inText[static_cast<size_t>(f)].empty()) e.params.emplace_back(Fields[f], row[v++]);
      inserts.push_back(std::move(e));
    }
    w.more = std::move(inserts);
    block_writes_[l.position] = std::move(w);
  }
  return true;
}

}  // namespace replidex
