// Test support for everything that runs against real Firebird.
//
// Private root
//   EnsureFirebirdRoot() prepares a private Firebird root (UdfAccess = Restrict
//   UDF, so ib_udf works) in a per-process temporary folder and points the
//   client at it. It runs once per process; every fixture below calls it
//   before touching the client. Call it yourself first if a test uses the
//   client outside these fixtures.
//
// TempDir, ReadFile, WriteFile, FileLock: support/Files.h.
//
// Conn
//   A direct connection under a login with its own transaction, for the
//   application's changes and the tests' checks:
//     Conn c(path, "APP");              // user, password, dialect (0: the database's own), charset
//     c.Exec("insert ...");             // through a query, as written (no parameters, no macros)
//     c.ExecRaw("create procedure ...");// DDL or PSQL text as it is
//     c.Commit();                       // and a new transaction; Rollback() likewise
//     c.Query(sql) / c.Scalar(sql)      // values as trimmed text, null as "<null>"
//     c.Values(sql) / c.Value(sql)      // values as variants
//     c.Script(statements)              // generated statements through the script runner, committed
//   Read(db, sql), Scalar(db, sql) and Sql(db, statements) do the same through
//   a connection of their own (SYSDBA by default), closed when they return.
//
// FbTest (a gtest fixture; derive your test class from it)
//   Dir()                       the test's temporary folder
//   NewDatabaseFile(name, dialect = 1, charset = "NONE")
//                               creates <Dir()>/<name> and returns its path
//   Owner()                     the component that owns every object below
//   Provider()                  a TNvFbProvider
//   Connect(dbName, user = "SYSDBA", password = "", charset = "NONE")
//                               a connected TNvFbDatabase
//   StartTransaction(db)        a started TNvFbTransaction bound to db
//                               (db->SetTransaction too)
//   NewQuery(db, tr, sql = "")  a TNvFbQuery with database, transaction, SQL
//   ExecSQL(db, tr, sql)        runs DDL/PSQL text as it is (no macros, no parameters)
//   RunScript(db, entries, terminator)
//                               runs each entry that is not the terminator in
//                               one transaction and commits (generated scripts)
//   Everything is freed at TearDown: transactions roll back, connections close.
//
// FbTwoDatabasesTest: FbTest with LocalPath() and RemotePath(), two fresh
//   dialect 1 / NONE databases created in SetUp (LocalDb()/RemoteDb() connect
//   lazily as SYSDBA).
//
// FbServer
//   A private Firebird server on a free 127.0.0.1 port with its own root and
//   security database (a copy of the installed one) in `dir`:
//     FbServer server(dir);
//     server.AddUser("ALICE", "secret");   // before Start
//     server.Start();                      // bounded wait until it listens
//     server.RemoteName(path)              // "127.0.0.1/<port>:<path>"
//     server.CreateDatabase(path, owner)   // a fresh file owned by that login
//     server.Kill();                       // SIGKILL by pid, waits for it
//   FbServer(dir, {"UdfAccess = None"}) adds lines to the server's firebird.conf.
//   The destructor stops a running server; the server also dies with the test
//   process (parent-death signal), so a failing or crashing test never leaves
//   it behind. Start raises SkipServer (a std::runtime_error) when the
//   installed security database cannot be read (not root, not in the firebird
//   group); FbServerTest turns that into a skipped test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <concepts>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <replidex/NvConf/NvConfSql.h>
#include <replidex/firebird/FbProvider.h>
#include "support/Files.h"
#include "support/Process.h"

namespace replidex::testing {

const std::string& EnsureFirebirdRoot();

using Rows = std::vector<std::vector<std::string>>;

class Conn {
 public:
  explicit Conn(const std::string& dbName, const std::string& user = "SYSDBA", const std::string& password = "",
                int dialect = 0, const std::string& charset = "NONE");
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Exec(const std::string& sql);
  void ExecRaw(const std::string& sql);
  void Script(const TNvStatements& statements);
  Rows Query(const std::string& sql);
  // The first value of the first row; "<none>" when there is no row.
  std::string Scalar(const std::string& sql);
  std::vector<std::vector<Variant>> Values(const std::string& sql);
  // The one value of a select that gives exactly one; throws otherwise.
  Variant Value(const std::string& sql);
  void Commit();
  void Rollback();
  TNvFbDatabase* Database() const { return db_; }
  TNVTransaction* Transaction() const { return tr_; }

 private:
  void Active();
  TComponent owner_{nullptr};
  TNvFbProvider* provider_;
  TNvFbDatabase* db_;
  TNVTransaction* tr_;
  TNvFbQuery* q_;
};

Rows Read(const std::string& dbName, const std::string& sql, const std::string& user = "SYSDBA",
          const std::string& password = "");
std::string Scalar(const std::string& dbName, const std::string& sql, const std::string& user = "SYSDBA",
                   const std::string& password = "");
// The statements run as they are in one transaction, committed.
void Sql(const std::string& dbName, const std::vector<std::string>& statements, const std::string& user = "SYSDBA",
         const std::string& password = "");
// One statement (a braced list goes to the form above).
template <typename Text>
requires std::convertible_to<const Text&, std::string>
void Sql(const std::string& dbName, const Text& sql, const std::string& user = "SYSDBA",
         const std::string& password = "") {
  Sql(dbName, std::vector<std::string>{std::string(sql)}, user, password);
}

// Text of a variant for comparisons; null reads "<null>".
inline std::string Str(const Variant& v) { return v.IsNull() ? std::string("<null>") : Trim(v.AsString()); }

class FbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& Dir() const { return dir_->Path(); }
  std::string NewDatabaseFile(const std::string& name, int dialect = 1, const std::string& charset = "NONE");

  TComponent& Owner() { return *owner_; }
  TNvFbProvider* Provider() { return provider_; }
  TNvFbDatabase* Connect(const std::string& dbName, const std::string& user = "SYSDBA",
                         const std::string& password = "", const std::string& charset = "NONE");
  TNvFbTransaction* StartTransaction(TNvFbDatabase* db);
  TNvFbQuery* NewQuery(TNvFbDatabase* db, TNvFbTransaction* tr, const std::string& sql = "");
  void ExecSQL(TNvFbDatabase* db, TNvFbTransaction* tr, const std::string& sql);
  void RunScript(TNvFbDatabase* db, const std::vector<std::string>& entries, const std::string& terminator);
  // Frees every object owned by Owner() (TearDown does it too).
  void FreeObjects();

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TComponent> owner_;
  TNvFbProvider* provider_ = nullptr;
};

class FbTwoDatabasesTest : public FbTest {
 protected:
  void SetUp() override;
  const std::string& LocalPath() const { return local_; }
  const std::string& RemotePath() const { return remote_; }
  TNvFbDatabase* LocalDb();
  TNvFbDatabase* RemoteDb();

 private:
  std::string local_, remote_;
  TNvFbDatabase* local_db_ = nullptr;
  TNvFbDatabase* remote_db_ = nullptr;
};

struct SkipServer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs isql-fb on `database` with the script file `script` as `user` (the
// password goes through the environment, never the command line), the
// connection character set `charset`; what isql prints goes to `output`.
// Returns isql's exit status (128 + SIGKILL when it was killed after a
// bounded wait).
int RunIsql(const std::string& database, const std::string& script, const std::string& user,
            const std::string& password, const std::string& charset, const std::string& output);

class FbServer {
 public:
  // `extraConf`: firebird.conf lines of this server ("UdfAccess = None").
  explicit FbServer(const std::string& dir, const std::vector<std::string>& extraConf = {});
  ~FbServer();
  FbServer(const FbServer&) = delete;
  FbServer& operator=(const FbServer&) = delete;

  void AddUser(const std::string& name, const std::string& password);
  void Start();
  void Kill();
  bool Running() { return process_ && process_->Running(); }
  int Port() const { return port_; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  std::string RemoteName(const std::string& path) const;
  void CreateDatabase(const std::string& path, const std::string& owner, int dialect = 1,
                      const std::string& charset = "NONE");

 private:
  void PrepareSecurity();
  std::string root_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool security_ready_ = false;
};

// FbTest with a private server started in SetUp (logins: those of Logins()).
class FbServerTest : public FbTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  FbServer& Server() { return *server_; }
  // Logins created before the server starts; override to change them.
  virtual std::vector<std::pair<std::string, std::string>> Logins() const {
    return {{"RPLADMIN", "adminpw"}, {"RPLLOCAL", "localpw"}, {"RPLREMOTE", "remotepw"}};
  }
  // Lines of the server's firebird.conf; override to change them.
  virtual std::vector<std::string> ServerConf() const { return {}; }

 private:
  std::unique_ptr<FbServer> server_;
};

}  // namespace replidex::testing
