#include "support/FbTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <replidex/firebird/ScriptRunner.h>

namespace replidex::testing {

namespace fs = std::filesystem;

namespace {
const char* const kSystemSecurityDb = "/var/lib/firebird/3.0/system/security3.fdb";
const char* const kServerBinary = "/usr/sbin/firebird";
const char* const kIsql = "/usr/bin/isql-fb";

// AddUser puts the login name unquoted into an SQL statement, so only ASCII letters, digits and
// the underscore pass; an empty name does not.
bool IsPlainName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Binding to port 0 makes the system choose a free port, and getsockname tells which one it was.
// The socket is closed again because the server has to bind that port itself.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port on 127.0.0.1");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Makes a real connection and drops it at once; true means that something listens on the port.
bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Returns the last `max` bytes, or the whole text if it is shorter. A file that cannot be opened
// gives an empty string, so error messages can use it without a check.
std::string Tail(const fs::path& file, size_t max) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

}  // namespace

// ---- private root ----

const std::string& EnsureFirebirdRoot() {
  // One root per process, before the client is first used; removed at exit.
  static TempDir dir("replidex-fbroot");
  // The initialiser runs once, on the first call, and later calls return the same path. `dir` has
  // to be declared first, because the root lies inside it.
  static const std::string root = [] {
    std::string r = (fs::path(dir.Path()) / "root").string();
    UsePrivateFirebirdRoot(r);
    return r;
  }();
  return root;
}

// ---- Conn ----

Conn::Conn(const std::string& dbName, const std::string& user, const std::string& password, int dialect,
           const std::string& charset) {
  EnsureFirebirdRoot();
  provider_ = new TNvFbProvider(&owner_);
  db_ = static_cast<TNvFbDatabase*>(provider_->NewDatabase(&owner_));
  tr_ = provider_->NewTransaction(&owner_);
  q_ = static_cast<TNvFbQuery*>(provider_->NewQuery(&owner_));
  db_->SetDBName(dbName);
  db_->SetUserName(user);
  db_->SetPassword(password);
  db_->SetSQLDialect(dialect);
  db_->SetCharSet(charset);
  db_->SetConnected(true);
  tr_->SetDatabase(db_);
  db_->SetTransaction(tr_);
  tr_->StartTransaction();
  q_->SetDatabase(db_);
  q_->SetTransaction(tr_);
  q_->SetParamCheck(false);
}

Conn::~Conn() {
  try {
    q_->Close();
    if (tr_->GetActive()) tr_->Rollback();
    db_->SetConnected(false);
  } catch (const std::exception&) {
  }
}

void Conn::Active() {
  if (!tr_->GetActive()) tr_->StartTransaction();
}

void Conn::Exec(const std::string& sql) {
  Active();
  q_->Close();
  q_->SetSQL(sql);
  q_->FreeMacros();
  q_->Exec();
  q_->Close();
}

void Conn::ExecRaw(const std::string& sql) {
  Active();
  db_->ExecuteImmediate(tr_, sql);
}

void Conn::Script(const TNvStatements& statements) {
  TStringList s;
  for (const auto& st : statements) {
    std::string text;
    for (const auto& l : st) text += l + "\r\n";
    s.Add(text);
    s.Add(confsql::kSection);
  }
  Active();
  ::replidex::RunScript(s, confsql::kSection, db_, tr_);
}

Rows Conn::Query(const std::string& sql) {
  Active();
  q_->Close();
  q_->SetSQL(sql);
  q_->FreeMacros();
  q_->Exec();
  Rows rows;
  while (!q_->GetEof()) {
    std::vector<std::string> row;
    for (int i = 0; i < q_->GetFieldCount(); ++i) {
      TNVField* f = q_->GetFieldByIndex(i);
      row.push_back(f->GetIsNull() ? "<null>" : Trim(f->GetAsString()));
    }
    rows.push_back(std::move(row));
    q_->Next();
  }
  q_->Close();
  return rows;
}

std::string Conn::Scalar(const std::string& sql) {
  Rows rows = Query(sql);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0];
}

std::vector<std::vector<Variant>> Conn::Values(const std::string& sql) {
  Active();
  q_->Close();
  q_->SetSQL(sql);
  q_->FreeMacros();
  q_->Exec();
  std::vector<std::vector<Variant>> rows;
  while (!q_->GetEof()) {
    std::vector<Variant> row;
    for (int i = 0; i < q_->GetFieldCount(); ++i) row.push_back(q_->GetFieldByIndex(i)->GetValue());
    rows.push_back(std::move(row));
    q_->Next();
  }
  q_->Close();
  return rows;
}

Variant Conn::Value(const std::string& sql) {
  auto rows = Values(sql);
  if (rows.size() != 1 || rows[0].size() != 1) throw Exception("not one value: " + sql);
  return rows[0][0];
}

void Conn::Commit() {
  tr_->Commit();
  tr_->StartTransaction();
}

void Conn::Rollback() {
  tr_->Rollback();
  tr_->StartTransaction();
}

Rows Read(const std::string& dbName, const std::string& sql, const std::string& user, const std::string& password) {
  Conn c(dbName, user, password);
  return c.Query(sql);
}

std::string Scalar(const std::string& dbName, const std::string& sql, const std::string& user,
                   const std::string& password) {
  Conn c(dbName, user, password);
  return c.Scalar(sql);
}

void Sql(const std::string& dbName, const std::vector<std::string>& statements, const std::string& user,
         const std::string& password) {
  Conn c(dbName, user, password);
  for (const auto& s : statements) c.ExecRaw(s);
  c.Commit();
}

// ---- FbTest ----

void FbTest::SetUp() {
  EnsureFirebirdRoot();
  dir_ = std::make_unique<TempDir>();
  owner_ = std::make_unique<TComponent>(nullptr);
  // Belongs to owner_, so it must not be deleted on its own.
  provider_ = new TNvFbProvider(owner_.get());
}

void FbTest::FreeObjects() {
  // Owned objects go last created first: queries, then transactions (rolled
  // back), then connections (closed).
  owner_.reset();
  provider_ = nullptr;
}

void FbTest::TearDown() {
  // The objects go before the directory, because open connections still use the database files in
  // it.
  FreeObjects();
  dir_.reset();
}

std::string FbTest::NewDatabaseFile(const std::string& name, int dialect, const std::string& charset) {
  std::string path = (fs::path(Dir()) / name).string();
  TFbCreateOptions options;
  options.Dialect = dialect;
  options.CharSet = charset;
  CreateFbDatabase(path, options);
  return path;
}

// The settings are made before SetConnected, which opens the connection with them. The result
// belongs to owner_ and stays valid until FreeObjects.
TNvFbDatabase* FbTest::Connect(const std::string& dbName, const std::string& user, const std::string& password,
                               const std::string& charset) {
  auto* db = static_cast<TNvFbDatabase*>(provider_->NewDatabase(owner_.get()));
  db->SetDBName(dbName);
  db->SetUserName(user);
  db->SetPassword(password);
  db->SetCharSet(charset);
  db->SetConnected(true);
  return db;
}

TNvFbTransaction* FbTest::StartTransaction(TNvFbDatabase* db) {
  auto* tr = static_cast<TNvFbTransaction*>(provider_->NewTransaction(owner_.get()));
  tr->SetDatabase(db);
  // The link is set in both directions: the transaction knows its database, and the database gets
  // this one as its transaction.
  db->SetTransaction(tr);
  tr->StartTransaction();
  return tr;
}

TNvFbQuery* FbTest::NewQuery(TNvFbDatabase* db, TNvFbTransaction* tr, const std::string& sql) {
  auto* q = static_cast<TNvFbQuery*>(provider_->NewQuery(owner_.get()));
  q->SetDatabase(db);
  q->SetTransaction(tr);
  // Without a text the query is returned with no statement, for the caller to set one.
  if (!sql.empty()) q->SetSQL(sql);
  return q;
}

void FbTest::ExecSQL(TNvFbDatabase* db, TNvFbTransaction* tr, const std::string& sql) { db->ExecuteImmediate(tr, sql); }

// Runs all entries in one transaction and commits at the end. Entries that are blank or hold just
// the terminator are skipped, so a script can be passed as split, with its terminators still in
// the list. If a statement throws, the commit is not reached and the transaction is left to
// owner_.
void FbTest::RunScript(TNvFbDatabase* db, const std::vector<std::string>& entries, const std::string& terminator) {
  auto* tr = static_cast<TNvFbTransaction*>(provider_->NewTransaction(owner_.get()));
  tr->SetDatabase(db);
  tr->StartTransaction();
  for (const auto& e : entries) {
    if (e == terminator || Trim(e).empty()) continue;
    db->ExecuteImmediate(tr, e);
  }
  tr->Commit();
  delete tr;
}

// ---- FbTwoDatabasesTest ----

void FbTwoDatabasesTest::SetUp() {
  FbTest::SetUp();
  local_ = NewDatabaseFile("local.fdb");
  remote_ = NewDatabaseFile("remote.fdb");
  local_db_ = remote_db_ = nullptr;
}

// Connects on the first call and returns the same connection afterwards, so a test that never asks
// for it opens none.
TNvFbDatabase* FbTwoDatabasesTest::LocalDb() {
  if (!local_db_) local_db_ = Connect(local_);
  return local_db_;
}

TNvFbDatabase* FbTwoDatabasesTest::RemoteDb() {
  if (!remote_db_) remote_db_ = Connect(remote_);
  return remote_db_;
}

// ---- FbServer ----

int RunIsql(const std::string& database, const std::string& script, const std::string& user,
            const std::string& password, const std::string& charset, const std::string& output) {
  EnsureFirebirdRoot();
  std::vector<std::string> env;
  if (!password.empty()) env.push_back("ISC_PASSWORD=" + password);
  Process isql({kIsql, "-q", "-ch", charset, "-user", user, "-i", script, database}, env, {}, output);
  isql.CloseInput();
  return isql.Wait(120000).status;
}

FbServer::FbServer(const std::string& dir, const std::vector<std::string>& extraConf)
    : root_((fs::path(dir) / "server-root").string()) {
  EnsureFirebirdRoot();
  port_ = FreeLoopbackPort();
  std::string ipc = "replidex_" + std::to_string(::getpid()) + "_" + std::to_string(port_);
  std::vector<std::string> conf = {"RemoteServicePort = " + std::to_string(port_), "RemoteBindAddress = 127.0.0.1",
                                   "IpcName = " + ipc, "ServerMode = Super",
                                   "SecurityDatabase = " + (fs::path(root_) / "security3.fdb").string()};
  conf.insert(conf.end(), extraConf.begin(), extraConf.end());
  PrepareFirebirdRoot(root_, conf);
}

FbServer::~FbServer() { Kill(); }

void FbServer::PrepareSecurity() {
  // Must copy only once: a second copy would overwrite the file and lose the logins added since.
  if (security_ready_) return;
  fs::path copy = fs::path(root_) / "security3.fdb";
  std::error_code ec;
  fs::copy_file(kSystemSecurityDb, copy, fs::copy_options::overwrite_existing, ec);
  // A type of its own, so that FbServerTest can skip the test where the system's security database
  // cannot be read, instead of failing it.
  if (ec) throw SkipServer(std::string("cannot copy ") + kSystemSecurityDb + ": " + ec.message());
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
  // Points the alias security.db to the copy, so that this root uses it in place of the system's
  // file.
  std::ofstream conf(fs::path(root_) / "databases.conf", std::ios::trunc);
  conf << "security.db = " << copy.string() << "\n";
  security_ready_ = true;
}

void FbServer::AddUser(const std::string& name, const std::string& password) {
  if (Running()) throw std::runtime_error("AddUser must run before Start");
  if (!IsPlainName(name)) throw std::runtime_error("login names are plain identifiers");
  PrepareSecurity();
  // A separate embedded client with the server's root, so that the copy is
  // its own security database and the test process never opens it.
  std::string escaped = ReplaceString(password, "'", "''");
  std::string input = "create user " + name + " password '" + escaped + "' using plugin Srp;\ncommit;\nquit;\n";
  fs::path sec = fs::path(root_) / "security3.fdb";
  std::string log = (fs::path(root_) / "isql.log").string();
  Process isql({kIsql, "-q", "-b", "-user", "SYSDBA", sec.string()},
               {"FIREBIRD=" + root_, "FIREBIRD_LOCK=" + (fs::path(root_) / "lock").string()}, {}, log);
  isql.Write(input);
  if (isql.Finish(60000).status != 0)
    throw std::runtime_error("creating login " + name + " failed: " + Tail(log, 2000));
}

void FbServer::Start() {
  if (Running()) return;
  PrepareSecurity();
  std::string log = (fs::path(root_) / "server.out").string();
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kServerBinary},
      std::vector<std::string>{"FIREBIRD=" + root_, "FIREBIRD_LOCK=" + (fs::path(root_) / "lock").string()},
      std::vector<std::string>{}, log);
  process_->CloseInput();
  // Bounded wait until the port accepts connections.
  for (int i = 0; i < 300; ++i) {
    if (!process_->Running()) {
      process_.reset();
      throw std::runtime_error("the Firebird server exited at start: " + Tail(log, 2000) +
                               Tail(fs::path(root_) / "firebird.log", 2000));
    }
    if (PortAccepts(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill();
  throw std::runtime_error("the Firebird server did not listen on 127.0.0.1:" + std::to_string(port_));
}

void FbServer::Kill() { process_.reset(); }

std::string FbServer::RemoteName(const std::string& path) const {
  return "127.0.0.1/" + std::to_string(port_) + ":" + path;
}

void FbServer::CreateDatabase(const std::string& path, const std::string& owner, int dialect,
                              const std::string& charset) {
  TFbCreateOptions options;
  options.Dialect = dialect;
  options.CharSet = charset;
  options.UserName = owner;
  // Created by the embedded engine with `user` as owner; the file is closed
  // again before the server opens it.
  CreateFbDatabase(path, options);
}

// ---- FbServerTest ----

void FbServerTest::SetUp() {
  FbTest::SetUp();
  server_ = std::make_unique<FbServer>(Dir(), ServerConf());
  try {
    for (const auto& [name, pw] : Logins()) server_->AddUser(name, pw);
    server_->Start();
  } catch (const SkipServer& e) {
    GTEST_SKIP() << "private Firebird server not available: " << e.what();
  }
}

void FbServerTest::TearDown() {
  // Connections first (they may still talk to the server), then the server,
  // then its files.
  FreeObjects();
  server_.reset();
  // Calls FreeObjects once more, which does nothing now that owner_ is empty, and then removes the
  // directory that also holds the server's root.
  FbTest::TearDown();
}

}  // namespace replidex::testing
