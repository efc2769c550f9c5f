// Holding up a run of the tool on purpose: an open transaction of the
// application holds rows that the run must write, the test waits until the
// run is blocked on them (seen in the monitoring tables), does what it must
// do while the run waits, then lets it go on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ToolRunner.h"
#include "firebird/FbProvider.h"
#include "support/FbTestSupport.h"

extern char** environ;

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
  struct Monitor {
    TComponent owner{nullptr};
    TNvFbProvider* provider = new TNvFbProvider(&owner);
    TNVDatabase* db = provider->NewDatabase(&owner);
    TNVTransaction* tr = provider->NewTransaction(&owner);
    TNvQuery* q = provider->NewQuery(&owner);
  };
  EnsureFirebirdRoot();
  auto m = std::make_shared<Monitor>();
  m->tr->SetDatabase(m->db);
  m->db->SetTransaction(m->tr);
  m->db->SetDBName(db);
  m->db->SetUserName(user);
  m->db->SetPassword(password);
  m->db->SetConnected(true);
  m->q->SetDatabase(m->db);
  m->q->SetTransaction(m->tr);
  m->q->SetSQL(ActiveStatementQuery(login, table));
  return [m] {
    // The monitoring tables are a snapshot per transaction: a new one per look.
    m->tr->StartTransaction();
    m->q->Exec();
    std::string seen = m->q->GetEof() ? "" : m->q->GetFieldByIndex(0)->GetAsString();
    m->q->Close();
    m->tr->Commit();
    return seen;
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
  IsqlProcess(const SharedEmbeddedEngine& engine, const std::string& db, const std::string& log) : log_(log) {
    int in[2];
    if (::pipe(in)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclose(&fa, in[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "FIREBIRD", 8) != 0) env.push_back(*e);
    for (const auto& v : engine.IsqlEnv()) env.push_back(v);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"/usr/bin/isql-fb", "-q", "-b", "-user", "SYSDBA", db};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      throw std::runtime_error(std::string("posix_spawn isql: ") + std::strerror(rc));
    }
    in_ = in[1];
  }
  ~IsqlProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  IsqlProcess(const IsqlProcess&) = delete;
  IsqlProcess& operator=(const IsqlProcess&) = delete;

  void Write(const std::string& text) {
    if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("isql's input is closed: " + Log());
  }
  bool Running() {
    int st;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
    }
    return pid_ > 0;
  }
  // Closes the input and waits (bounded) for the end; its exit status.
  int Finish(int timeoutMs = 60000) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Running()) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = 128 + SIGKILL;
    }
    return status_;
  }
  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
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
