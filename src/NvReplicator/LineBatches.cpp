// Key lines run under one savepoint per batch of lines (up to
// kLinesPerSavepoint) instead of a savepoint of their own. The write statements of the batch's lines are
// kept; when a line must be undone after it wrote something, the batch is
// rolled back and the statements of its other lines are run again, so that
// only the failed line is gone. A line that failed before writing anything
// needs no undo at all (a statement that fails changes nothing).
#include <replidex/NvReplicator/NvReplicator.h>

#include <algorithm>

namespace replidex {

namespace {
constexpr int kLinesPerSavepoint = 100;
}  // namespace

// At the start of each run, on the queries of the moment (a part destroyed
// by the application is replaced by a new one). Without the log's own write
// statements to keep, every line has its own savepoint.
void TNvReplicator::InitJournal() {
  ResetBatch();
  auto note = [this](TNvQuery* query) { Journal(query); };
  journaled_.clear();
  std::vector<TNvQuery*> logQueries;
  journal_ready_ = log_->LineWriteQueries(logQueries) && ReplayQuery && DeleteQuery && UpdateQuery && InsertQuery &&
                   KeyUpdateQuery;
  if (!journal_ready_) return;
  journaled_ = {DeleteQuery, UpdateQuery, InsertQuery, KeyUpdateQuery};
  journaled_.insert(journaled_.end(), logQueries.begin(), logQueries.end());
  for (TNvQuery* q : journaled_) q->OnExecuted = note;
}

// Key lines, while the queries whose statements are kept are still those of
// the start of the run.
bool TNvReplicator::BatchesLine() {
  const TNvLogLine& line = log_->Line();
  if (!journal_ready_ || line.Procedure()) return false;
  // A reference line joins the batch when lines are written in blocks (its
  // statements are kept, and run again if a later line of the batch is
  // undone), unless its reference may follow a master's rewritten key.
  if (line.Reference() && (!BatchingOn() || !IsBlankText(line.refTable))) return false;
  if (!log_->LineWriteQueries(line_write_queries_)) return false;
  const size_t own = 4;
  if (journaled_.size() != own + line_write_queries_.size()) return false;
  const TNvQuery* mine[own] = {DeleteQuery, UpdateQuery, InsertQuery, KeyUpdateQuery};
  return std::equal(mine, mine + own, journaled_.begin()) &&
         std::equal(line_write_queries_.begin(), line_write_queries_.end(), journaled_.begin() + own);
}

void TNvReplicator::Journal(TNvQuery* query) {
  if (!journaling_) return;
  TJournalEntry entry{query->Database(), query->Transaction(), query->GetSQL(), {}};
  for (int i = 0; i < query->GetParamCount(); ++i) {
    TNVField* p = query->GetParamByIndex(i);
    entry.params.emplace_back(p->FieldName, p->GetValue());
  }
  journal_.push_back(std::move(entry));
}

void TNvReplicator::ForgetLastJournalEntry(TNvQuery* query) {
  if (!journaling_ || journal_.size() <= line_journal_start_) return;
  const TJournalEntry& last = journal_.back();
  if (last.database == query->Database() && last.transaction == query->Transaction() && last.sql == query->GetSQL())
    journal_.pop_back();
}

void TNvReplicator::ResetBatch() {
  batch_open_ = false;
  journaling_ = false;
  batch_lines_ = 0;
  journal_.clear();
  batch_sides_.clear();
  block_writes_.clear();
}

void TNvReplicator::BeginBatchedLine() {
  if (!batch_open_) {
    ResetBatch();
    for (TNvDBParams* side : {LocalDB(), RemoteDB()})
      if (SideUsable(side)) {
        SavepointStatement(side, "SAVEPOINT RPL$BATCH");
        batch_sides_.push_back(side);
      }
    batch_open_ = true;
  }
  line_journal_start_ = journal_.size();
  journaling_ = true;
  part_destroyed_in_line_ = false;
}

void TNvReplicator::EndBatchedLine() {
  journaling_ = false;
  // Writes run ahead for the next lines stay under the batch's savepoint.
  if (++batch_lines_ >= kLinesPerSavepoint && block_writes_.empty()) EndBatch();
}

void TNvReplicator::EndBatch() {
  journaling_ = false;
  if (!batch_open_) return;
  // Lines written ahead that the run did not reach are undone.
  if (!block_writes_.empty()) {
    line_journal_start_ = journal_.size();
    TruncateBatch();
    if (!batch_open_) return;
  }
  const std::vector<TNvDBParams*> sides = batch_sides_;
  ResetBatch();
  for (TNvDBParams* side : sides)
    if (SideUsable(side)) SavepointStatement(side, "RELEASE SAVEPOINT RPL$BATCH ONLY");
}

void TNvReplicator::UndoBatchedLine() {
  journaling_ = false;
  if (!batch_open_) return;
  // Nothing of the line was written, and nothing ahead of it.
  if (journal_.size() <= line_journal_start_ && block_writes_.empty()) {
    if (log_) log_->LineUndone();
    return;
  }
  TruncateBatch();
  // Replayed without it (otherwise both sides were rolled back whole).
  if (batch_open_ && log_) log_->LineUndone();
}

void TNvReplicator::TruncateBatch() {
  block_writes_.clear();
  if (!batch_open_) return;
  if (journal_.size() > line_journal_start_) journal_.resize(line_journal_start_);
  try {
    for (TNvDBParams* side : batch_sides_)
      if (SideUsable(side)) SavepointStatement(side, "ROLLBACK TO SAVEPOINT RPL$BATCH");
    for (const TJournalEntry& entry : journal_) Replay(entry);
  } catch (const std::exception&) {
    // The other lines of the batch cannot be restored: undo the whole open
    // work of both sides rather than commit part of it, and stop the run.
    ResetBatch();
    LocalDB()->Rollback();
    RemoteDB()->Rollback();
    RestartTransactions();
    abort_requested_ = true;
  }
}

void TNvReplicator::Replay(const TJournalEntry& entry) {
  ReplayQuery->Close();
  if (ReplayQuery->Database() != entry.database) ReplayQuery->SetDatabase(entry.database);
  if (ReplayQuery->Transaction() != entry.transaction) ReplayQuery->SetTransaction(entry.transaction);
  ReplayQuery->SetSQL(entry.sql);
  // The text is final: a percent sign left in it is not a macro.
  ReplayQuery->FreeMacros();
  for (const auto& [name, value] : entry.params) ReplayQuery->GetParam(name)->SetValue(value);
  ReplayQuery->Exec();
  ReplayQuery->Close();
}

}  // namespace replidex
