// A Firebird provider that counts the statements its queries execute, by
// database name, and the blocks among them: each execute is at least one
// round trip to its database. The blocks that delete the log rows of
// replicated lines by CODE ranges are counted apart from the blocks of writes,
// and statements that met a locked row are counted too.
#pragma once

#include <map>
#include <string>

#include <replidex/firebird/FbProvider.h>

namespace replidex::testing {

struct TStatementCount {
  std::map<std::string, int> executes;   // by database name
  std::map<std::string, int> blocks;     // EXECUTE BLOCK statements, by database name
  std::map<std::string, int> logBlocks;  // those that delete log rows by CODE ranges
  // Statements that failed on a row another transaction holds (each waited
  // the lock timeout), by database name.
  std::map<std::string, int> lockConflicts;
  void Clear() {
    executes.clear();
    blocks.clear();
    logBlocks.clear();
    lockConflicts.clear();
  }
};

class TCountingQuery : public TNvFbQuery {
 public:
  TCountingQuery(TComponent* owner, TStatementCount& count) : TNvFbQuery(owner), count_(count) {}

 protected:
  void DoExec() override {
    const std::string db = Database() ? Database()->GetDBName() : std::string();
    ++count_.executes[db];
    if (GetSQL().rfind("execute block", 0) == 0) {
      if (GetSQL().find("delete from RPL$log where code between") != std::string::npos) ++count_.logBlocks[db];
      else ++count_.blocks[db];
    }
    try {
      TNvFbQuery::DoExec();
    } catch (const ELockConflict&) {
      ++count_.lockConflicts[db];
      throw;
    }
  }

 private:
  TStatementCount& count_;
};

class TCountingProvider : public TNvFbProvider {
 public:
  TCountingProvider(TComponent* owner, TStatementCount& count) : TNvFbProvider(owner), count_(count) {}
  TNvQuery* NewQuery(TComponent* owner) override { return new TCountingQuery(owner, count_); }

 private:
  TStatementCount& count_;
};

}  // namespace replidex::testing
