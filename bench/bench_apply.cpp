// What a replication run costs next to a careful hand-written client.
//
// Each case prepares two pairs of databases with the replication schema and
// the change-capture triggers of one table CUSTOMER(ID, NAME, NOTE): one pair
// for a replidex run, one for the reference client, with the same pending
// changes. The reference copies the same rows on the Firebird OO API: one
// select on the source, one prepared statement executed per row on the
// destination (whose triggers fire as well), one transaction per side.
// Both run in this process, one after the other, so that the figures are
// taken under the same load.
//
// Columns: seconds of each, their ratio, client-to-server sends per line
// (server case: every burst of data the client sends after a reply, counted
// by a small proxy on 127.0.0.1 between the clients and a private server),
// statements prepared by the provider during the run, and the peak resident
// memory of the run above that of a run with nothing to do, per line.
//
// Sizes: --n=100000 (embedded cases; the scaling case runs n/10) and
// --server-n=20000, or REPLIDEX_BENCH_N and REPLIDEX_BENCH_SERVER_N.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ReplTestEnv.h"
#include "firebird/Interface.h"
#include "support/FbTestSupport.h"

using namespace replidex;
using namespace replidex::test;
namespace fs = std::filesystem;

namespace {

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- memory ----

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Resets the peak resident size to the current one; false where the kernel
// does not allow it.
bool ResetPeak() {
  // Memory freed by earlier cases goes back first, so that it does not hide
  // what this run takes.
  malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// ---- counting proxy ----

// Forwards connections from a port on 127.0.0.1 to `target` on 127.0.0.1
// and counts the client's sends: each burst of client data that follows data
// from the server (or opens the connection) is one.
class CountingProxy {
 public:
  explicit CountingProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0)
      throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("proxy: pipe failed");
    thread_ = std::thread([this] { Loop(); });
  }
  ~CountingProxy() {
    stop_ = true;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& c : conns_) {
      ::close(c.client);
      ::close(c.server);
    }
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int Port() const { return port_; }
  long Sends() const { return sends_; }
  void Reset() { sends_ = 0; }

 private:
  struct Pair {
    int client, server;
    bool clientSpokeLast = false;
  };

  void Loop() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& c : conns_) {
        fds.push_back({c.client, POLLIN, 0});
        fds.push_back({c.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept();
      std::vector<size_t> dead;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Pair& c = conns_[i];
        for (int side = 0; side < 2; ++side) {
          const pollfd& p = fds[2 + 2 * i + side];
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const int from = side == 0 ? c.client : c.server, to = side == 0 ? c.server : c.client;
          const ssize_t got = ::recv(from, buf, sizeof buf, 0);
          if (got <= 0) {
            dead.push_back(i);
            break;
          }
          if (side == 0 && !c.clientSpokeLast) ++sends_;
          c.clientSpokeLast = side == 0;
          for (ssize_t off = 0; off < got;) {
            const ssize_t put = ::send(to, buf + off, got - off, MSG_NOSIGNAL);
            if (put <= 0) break;
            off += put;
          }
        }
      }
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        ::close(conns_[*it].client);
        ::close(conns_[*it].server);
        conns_.erase(conns_.begin() + static_cast<long>(*it));
      }
    }
  }

  void Accept() {
    const int client = ::accept(listen_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    // Forward at once: the proxy must not add the delays of Nagle's algorithm.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns_.push_back({client, server});
  }

  int target_, port_ = 0, listen_ = -1, wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<long> sends_{0};
  std::vector<Pair> conns_;
  std::thread thread_;
};

// ---- the reference client, on the Firebird OO API ----

using namespace Firebird;

class Reference {
 public:
  Reference() : master_(fb_get_master_interface()), status_(master_->getStatus()) {}
  ~Reference() { status_.dispose(); }

  // Copies rows read by `select` into the destination with `apply`, whose
  // parameters are the select's columns in order.
  void Copy(const std::string& src, const std::string& srcUser, const std::string& srcPw, const std::string& dst,
            const std::string& dstUser, const std::string& dstPw, const std::string& select,
            const std::string& apply) {
    IAttachment* a = Attach(src, srcUser, srcPw);
    IAttachment* b = Attach(dst, dstUser, dstPw);
    ITransaction* ta = a->startTransaction(&status_, 0, nullptr);
    ITransaction* tb = b->startTransaction(&status_, 0, nullptr);
    IStatement* read = a->prepare(&status_, ta, 0, select.c_str(), 1, IStatement::PREPARE_PREFETCH_METADATA);
    IStatement* write = b->prepare(&status_, tb, 0, apply.c_str(), 1, IStatement::PREPARE_PREFETCH_METADATA);
    IMessageMetadata* meta = read->getOutputMetadata(&status_);
    std::vector<unsigned char> row(meta->getMessageLength(&status_));
    IResultSet* rs = read->openCursor(&status_, ta, nullptr, nullptr, meta, 0);
    while (rs->fetchNext(&status_, row.data()) == IStatus::RESULT_OK)
      write->execute(&status_, tb, meta, row.data(), nullptr, nullptr);
    rs->close(&status_);
    meta->release();
    read->free(&status_);
    write->free(&status_);
    tb->commit(&status_);
    ta->commit(&status_);
    b->detach(&status_);
    a->detach(&status_);
  }

 private:
  IAttachment* Attach(const std::string& name, const std::string& user, const std::string& pw) {
    IUtil* util = master_->getUtilInterface();
    IXpbBuilder* dpb = util->getXpbBuilder(&status_, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status_, isc_dpb_user_name, user.c_str());
    if (!pw.empty()) dpb->insertString(&status_, isc_dpb_password, pw.c_str());
    dpb->insertString(&status_, isc_dpb_lc_ctype, "NONE");
    IProvider* prov = master_->getDispatcher();
    IAttachment* att = prov->attachDatabase(&status_, name.c_str(), dpb->getBufferLength(&status_),
                                            dpb->getBuffer(&status_));
    prov->release();
    dpb->dispose();
    return att;
  }

  IMaster* master_;
  ThrowStatusWrapper status_;
};

std::string FbMessage(const FbException& e) {
  char text[1024];
  fb_get_master_interface()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
  return text;
}

// ---- databases ----

struct Db {
  std::string name, user = "SYSDBA", pw;  // how the application reaches it
};

void Exec(const Db& db, const std::vector<std::string>& statements) {
  Conn c(db.name, db.user, db.pw);
  for (const auto& s : statements) {
    c.ExecRaw(s);
    c.Commit();
  }
}

std::string Scalar(const Db& db, const std::string& sql) {
  Conn c(db.name, db.user, db.pw);
  return c.Scalar(sql);
}

std::string FillBlock(int n) {
  return "execute block as declare i integer = 0; begin while (i < " + std::to_string(n) +
         ") do begin insert into CUSTOMER (ID, NAME, NOTE) values (:i, 'name ' || :i, 'note ' || :i); i = i + 1; "
         "end end";
}

enum class Kind { Insert, Update, Delete };

// The same pending changes on the source and the same starting rows on the
// destination, for a replidex pair and for a reference pair.
void Stage(Kind kind, int n, const Db& src, const Db& dst) {
  // The rows of the previous case are removed and their garbage collected
  // (a full read), so that no case pays for the one before.
  auto collect = [](const Db& d) {
    Scalar(d, "select count(*) from CUSTOMER");
    Scalar(d, "select count(*) from RPL$LOG");
  };
  for (const Db* d : {&src, &dst}) {
    Exec(*d, {"delete from CUSTOMER", "delete from RPL$LOG"});
    collect(*d);
  }
  if (kind == Kind::Insert) {
    Exec(src, {FillBlock(n)});
    return;
  }
  Exec(src, {FillBlock(n), "delete from RPL$LOG"});
  Exec(dst, {FillBlock(n), "delete from RPL$LOG"});
  collect(src);
  collect(dst);
  if (kind == Kind::Update)
    Exec(src, {"update CUSTOMER set NAME = 'changed ' || ID"});
  else
    Exec(src, {"delete from CUSTOMER"});
}

// Whether the destination holds what the case should leave there.
bool Landed(Kind kind, int n, const Db& dst) {
  const std::string rows = Scalar(dst, "select count(*) from CUSTOMER");
  if (kind == Kind::Delete) return rows == "0";
  if (rows != std::to_string(n)) return false;
  if (kind == Kind::Update) return Scalar(dst, "select count(*) from CUSTOMER where NAME starting 'changed'") == rows;
  return true;
}

struct Result {
  std::string name;
  int n = 0;
  double replidex = 0, reference = 0;
  double sends = -1, refSends = -1;
  long prepares = 0;
  double memPerLine = -1;
  std::string error;
};

long PrepareCount(TNvDBParams* side) {
  auto* db = dynamic_cast<TNvFbDatabase*>(side->Database);
  return db ? static_cast<long>(db->PrepareCount()) : 0;
}

struct Pair {
  Db src, dst;       // replidex: local and remote
  Db refSrc, refDst; // reference: source and destination
  std::string replRemoteName;  // how the replicator reaches its remote database
  std::string replPw;
};

Result RunCase(const std::string& name, Kind kind, int n, Pair& p, CountingProxy* proxy) {
  Result r;
  r.name = name;
  r.n = n;
  // The peak of a run with nothing to do, on the same pair: what a run costs
  // whatever its lines.
  long emptyPeakKb = 0;
  {
    for (const Db* d : {&p.src, &p.dst}) Exec(*d, {"delete from RPL$LOG"});
    ReplicatorRig rig(p.src.name, p.replRemoteName, p.replPw, "");
    ResetPeak();
    const long base = StatusKb("VmRSS");
    rig.repl->Replicate();
    emptyPeakKb = StatusKb("VmHWM") - base;
  }
  Stage(kind, n, p.src, p.dst);
  Stage(kind, n, p.refSrc, p.refDst);

  static const char* selects[] = {"select ID, NAME, NOTE from CUSTOMER", "select NAME, NOTE, ID from CUSTOMER",
                                  "select distinct cast(PK1_VALUE as integer) from RPL$LOG"};
  static const char* applies[] = {"insert into CUSTOMER (ID, NAME, NOTE) values (?, ?, ?)",
                                  "update CUSTOMER set NAME = ?, NOTE = ? where ID = ?",
                                  "delete from CUSTOMER where ID = ?"};
  const int k = static_cast<int>(kind);
  {
    Reference ref;
    if (proxy) proxy->Reset();
    const double t0 = Now();
    try {
      ref.Copy(p.refSrc.name, p.refSrc.user, p.refSrc.pw, p.refDst.name, p.refDst.user, p.refDst.pw, selects[k],
               applies[k]);
    } catch (const FbException& e) {
      r.error = "reference: " + FbMessage(e);
      return r;
    }
    r.reference = Now() - t0;
    if (proxy) r.refSends = static_cast<double>(proxy->Sends()) / n;
    if (!Landed(kind, n, p.refDst)) r.error = "reference: the destination does not hold the expected rows";
  }

  ReplicatorRig rig(p.src.name, p.replRemoteName, p.replPw, "");
  TNvReplicator* repl = rig.repl;
  std::string error;
  repl->OnReplicationError = [&](TObject*, const Exception& e, bool&) {
    if (error.empty()) error = e.Message();
  };
  repl->OnException = [&](TObject*, const Exception& e) {
    if (error.empty()) error = e.Message();
  };
  long prepares = 0;
  repl->OnFinished = [&](TObject*) { prepares = PrepareCount(repl->LocalDB()) + PrepareCount(repl->RemoteDB()); };
  const bool peak = ResetPeak();
  const long base = StatusKb("VmRSS");
  if (proxy) proxy->Reset();
  const double t0 = Now();
  repl->Replicate();
  r.replidex = Now() - t0;
  if (proxy) r.sends = static_cast<double>(proxy->Sends()) / n;
  if (peak) r.memPerLine = (StatusKb("VmHWM") - base - emptyPeakKb) * 1024.0 / n;
  r.prepares = prepares;
  if (!error.empty() && r.error.empty()) r.error = "replidex: " + error;
  if (r.error.empty() && !Landed(kind, n, p.dst)) r.error = "replidex: the destination does not hold the expected rows";
  if (r.error.empty() && Scalar(p.src, "select count(*) from RPL$LOG") != "0")
    r.error = "replidex: log rows are left in the source";
  return r;
}

int SizeArg(int argc, char** argv, const char* flag, const char* env, int fallback) {
  const std::string prefix = std::string("--") + flag + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
  if (const char* v = std::getenv(env)) return std::atoi(v);
  return fallback;
}

void Print(const std::vector<Result>& results) {
  std::printf("\n%-30s %11s %11s %7s %17s %9s %14s\n", "case", "replidex s", "reference s", "ratio",
              "sends/line (ref)", "prepares", "mem/line");
  for (const auto& r : results) {
    char sends[64] = "-", mem[32] = "-";
    if (r.sends >= 0) std::snprintf(sends, sizeof sends, "%.2f (%.2f)", r.sends, r.refSends);
    if (r.memPerLine >= 0) std::snprintf(mem, sizeof mem, "%.0f B", r.memPerLine);
    std::printf("%-30s %11.2f %11.2f %7.2f %17s %9ld %14s\n", r.name.c_str(), r.replidex, r.reference,
                r.reference > 0 ? r.replidex / r.reference : 0.0, sends, r.prepares, mem);
    if (!r.error.empty()) std::printf("  FAILED: %s\n", r.error.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = SizeArg(argc, argv, "n", "REPLIDEX_BENCH_N", 100000);
  const int serverN = SizeArg(argc, argv, "server-n", "REPLIDEX_BENCH_SERVER_N", 20000);
  try {
    EnsurePrivateRoot();
    TempDir dir;
    auto file = [&](const char* f) { return (dir.Path() / f).string(); };
    for (const char* f : {"local.fdb", "ref-src.fdb"}) {
      CreateFbDatabase(file(f));
      PrepareDatabase(file(f), kRemoteRepl, {CustomerTable()});
    }
    for (const char* f : {"remote.fdb", "ref-dst.fdb"}) {
      CreateFbDatabase(file(f));
      PrepareDatabase(file(f), kLocalRepl, {CustomerTable()});
    }
    auto local = [&](const char* f) { return Db{file(f), "SYSDBA", ""}; };
    Pair embedded{local("local.fdb"), local("remote.fdb"), local("ref-src.fdb"), local("ref-dst.fdb"),
                  file("remote.fdb"), ""};

    std::vector<Result> results;
    auto run = [&](const std::string& name, Kind kind, int count, Pair& p, CountingProxy* proxy) {
      std::fprintf(stderr, "running: %s\n", name.c_str());
      results.push_back(RunCase(name, kind, count, p, proxy));
    };
    auto count = [](int c) { return c % 1000 == 0 ? std::to_string(c / 1000) + "k" : std::to_string(c); };
    const std::string k = count(n);
    run(k + " inserts, embedded", Kind::Insert, n, embedded, nullptr);
    run(k + " updates, embedded", Kind::Update, n, embedded, nullptr);
    run(k + " deletes, embedded", Kind::Delete, n, embedded, nullptr);
    run(count(n / 10) + " inserts, embedded", Kind::Insert, n / 10, embedded, nullptr);

    // The remote side on a private server, reached through the proxy.
    replidex::testing::FbServer server(dir.Path().string());
    const std::string admin = "RPLADMIN", adminPw = "adminpw", replPw = "lreplpw";
    bool serverReady = serverN > 0;
    if (serverReady) {
      try {
        server.AddUser(admin, adminPw);
        server.AddUser(kLocalRepl, replPw);
        TFbCreateOptions options;
        options.UserName = admin;
        for (const char* f : {"server-remote.fdb", "server-ref-dst.fdb"}) {
          CreateFbDatabase(file(f), options);
          PrepareDatabase(file(f), kLocalRepl, {CustomerTable()}, admin);
        }
        server.Start();
      } catch (const replidex::testing::SkipServer& e) {
        std::fprintf(stderr, "no private server here (%s): the server cases are left out\n", e.what());
        serverReady = false;
      }
    }
    if (serverReady) {
      CountingProxy proxy(server.Port());
      auto viaProxy = [&](const char* f) {
        return "127.0.0.1/" + std::to_string(proxy.Port()) + ":" + file(f);
      };
      Pair remote{local("local.fdb"),
                  {server.RemoteName(file("server-remote.fdb")), admin, adminPw},
                  local("ref-src.fdb"),
                  {viaProxy("server-ref-dst.fdb"), admin, adminPw},
                  viaProxy("server-remote.fdb"),
                  replPw};
      const std::string sk = count(serverN);
      run(sk + " inserts, server", Kind::Insert, serverN, remote, &proxy);
      run(sk + " updates, server", Kind::Update, serverN, remote, &proxy);
      run(sk + " deletes, server", Kind::Delete, serverN, remote, &proxy);
    }
    Print(results);
    if (results.size() >= 4 && results[3].replidex > 0)
      std::printf("\nscaling, inserts %d / %d: %.2f\n", n, n / 10, results[0].replidex / results[3].replidex);
    for (const auto& r : results)
      if (!r.error.empty()) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_apply: %s\n", e.what());
    return 1;
  }
  return 0;
}
