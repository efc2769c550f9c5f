// Holding up a run of the tool on purpose: an open transaction of the
// application holds rows that the run must write, the test waits until the
// run is blocked on them (seen in the monitoring tables), does what it must
// do while the run waits, then lets it go on.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ToolRunner.h"
#include <replidex/firebird/FbProvider.h>
#include "support/FbTestSupport.h"
#include "support/Files.h"
#include "support/Process.h"

namespace replidex::testing {

// Sets the replicator's lock timeout (seconds; 0 waits without a limit) in
// the configuration file `ini`, which holds one configuration.
inline void SetLockTimeout(const std::string& ini, int seconds) {
  std::ifstream in(ini, std::ios::binary);
  std::string text, line;
  bool set = false;
  while (std::getline(in, line)) {
    if (line.rfind("LockTimeout=", 0) == 0) continue;
    text += line + "\n";
    if (!set && !line.empty() && line[0] == '[') {
      text += "LockTimeout=" + std::to_string(seconds) + "\n";
      set = true;
    }
  }
  in.close();
  if (!set) throw std::runtime_error("no configuration in " + ini);
  std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
}

// The statement of an attachment of `login` that is active and mentions
// `table` ("<id>@<start time>"), or "" when there is none.
using ActiveStatementLook = std::function<std::string()>;

inline std::string ActiveStatementQuery(const std::string& login, const std::string& table) {
  return "select s.MON$STATEMENT_ID || '@' || s.MON$TIMESTAMP from MON$STATEMENTS s join MON$ATTACHMENTS a on "
         "a.MON$ATTACHMENT_ID = s.MON$ATTACHMENT_ID where s.MON$STATE = 1 and a.MON$USER = '" +
         login + "' and s.MON$SQL_TEXT containing '" + table + "'";
}

// Waits (bounded) until `run` is held up: the same statement is active in two
// looks 300 ms apart. False if the run's output ends first, or on timeout.
inline bool WaitUntilBlocked(ToolProcess& run, const ActiveStatementLook& look, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string before;
  while (std::chrono::steady_clock::now() < end) {
    bool ended = false;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!ended && std::chrono::steady_clock::now() < next) ended = run.Pump(50);
    if (ended) return false;  // the run's output closed: it is over
    std::string now = look();
    if (!now.empty() && now == before) return true;
    before = now;
  }
  return false;
}

// Looks through a connection of this process (a database on a server).
inline ActiveStatementLook LookOverConnection(const std::string& db, const std::string& user,
                                              const std::string& password, const std::string& login,
                                              const std::string& table) {
  auto c = std::make_shared<Conn>(db, user, password);
  const std::string sql = ActiveStatementQuery(login, table);
  return [c, sql] {
    // The monitoring tables are a snapshot per transaction: a new one per look.
    Rows rows = c->Query(sql);
    c->Commit();
    return rows.empty() ? std::string() : rows[0][0];
  };
}

// The embedded engine of the tool's processes, shared by isql: SuperClassic
// with the lock folder of the tool's runtime folder. (This process's own
// engine opens a database file alone, so it cannot be used while a tool
// process has the database open.) Give Env() to the tool processes.
class SharedEmbeddedEngine {
 public:
  explicit SharedEmbeddedEngine(const std::string& dir) : runtime_(dir + "/run"), root_(dir + "/isql-root") {
    namespace fs = std::filesystem;
    for (const std::string& d : {runtime_, runtime_ + "/replidex", runtime_ + "/replidex/firebird-lock"}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    }
    PrepareFirebirdRoot(root_, {"ServerMode = SuperClassic"});
  }
  std::vector<std::string> Env() const { return {"XDG_RUNTIME_DIR=" + runtime_}; }
  std::vector<std::string> IsqlEnv() const {
    return {"FIREBIRD=" + root_, "FIREBIRD_LOCK=" + runtime_ + "/replidex/firebird-lock"};
  }
  const std::string& Dir() const { return runtime_; }

 private:
  std::string runtime_, root_;
};

// isql as SYSDBA on an embedded database, its input written as the test goes.
class IsqlProcess {
 public:
  IsqlProcess(const SharedEmbeddedEngine& engine, const std::string& db, const std::string& log)
      : log_(log),
        process_({"/usr/bin/isql-fb", "-q", "-b", "-user", "SYSDBA", db}, engine.IsqlEnv(), {"FIREBIRD"}, log) {}

  void Write(const std::string& text) {
    if (!process_.Write(text)) throw std::runtime_error("isql's input is closed: " + Log());
  }
  bool Running() { return process_.Running(); }
  // Closes the input and waits (bounded) for the end; its exit status.
  int Finish(int timeoutMs = 60000) { return process_.Finish(timeoutMs).status; }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  Process process_;
};

// Looks through a new isql process each time (an embedded database that tool
// processes have open).
inline ActiveStatementLook LookThroughIsql(const SharedEmbeddedEngine& engine, const std::string& db,
                                           const std::string& login, const std::string& table) {
  return [&engine, db, login, table] {
    const std::string log = engine.Dir() + "/look.log";
    std::string seen;
    {
      IsqlProcess isql(engine, db, log);
      isql.Write("set heading off;\n" + ActiveStatementQuery(login, table) + ";\nquit;\n");
      if (isql.Finish() != 0) throw std::runtime_error("isql failed: " + isql.Log());
      seen = isql.Log();
    }
    const size_t first = seen.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return seen.substr(first, seen.find_last_not_of(" \t\r\n") - first + 1);
  };
}

// An open transaction of the application (SYSDBA, in an isql process) on the
// embedded database `db` that has run `sql` (an insert or update) and so
// holds its rows until Release() rolls it back (destruction ends it too).
class HeldRows {
 public:
  HeldRows(const SharedEmbeddedEngine& engine, const std::string& db, const std::string& sql)
      : ready_(engine.Dir() + "/held.ready"), isql_(engine, db, engine.Dir() + "/held.log") {
    std::filesystem::remove(ready_);
    isql_.Write(sql + ";\nshell touch " + ready_ + ";\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(ready_)) {
      if (!isql_.Running() || std::chrono::steady_clock::now() > end)
        throw std::runtime_error("the rows could not be held: " + isql_.Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Release() {
    isql_.Write("rollback;\nquit;\n");
    if (isql_.Finish() != 0) throw std::runtime_error("isql failed: " + isql_.Log());
  }

 private:
  std::string ready_;
  IsqlProcess isql_;
};

}  // namespace replidex::testing
