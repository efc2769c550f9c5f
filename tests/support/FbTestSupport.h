// Test support for everything that runs against real Firebird.
//
// Private root
//   EnsureFirebirdRoot() prepares a private Firebird root (UdfAccess = Restrict
//   UDF, so ib_udf works) in a per-process temporary folder and points the
//   client at it. It runs once per process; every fixture below calls it
//   before touching the client. Call it yourself first if a test uses the
//   client outside these fixtures.
//
// TempDir
//   A fresh folder under the system temporary folder, removed with its
//   contents on destruction.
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

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "firebird/FbProvider.h"

namespace replidex::testing {

const std::string& EnsureFirebirdRoot();

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "replidex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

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
// Returns isql's exit status, -1 after a bounded wait.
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
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string RemoteName(const std::string& path) const;
  void CreateDatabase(const std::string& path, const std::string& owner, int dialect = 1,
                      const std::string& charset = "NONE");

 private:
  void PrepareSecurity();
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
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
