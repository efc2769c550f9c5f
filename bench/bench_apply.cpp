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
// --server-n=20000, or REPLIDEX_BENCH_N and REPLIDEX_BENCH_SERVER_N; 0 leaves
// those cases out.
//
// The slow-link case (--slow-n=N, off by default) puts the remote database
// behind a proxy that delays each direction by --delay-ms=15 milliseconds,
// and carries N mixed lines of two tables, a key table and a reference
// table, with a replidex run and with the reference client through it. It
// prints the time and the round trips per line counted at the proxy. The
// lines go from the local database to the remote one; --slow-pull makes them
// on the remote database and carries them to the local one.
//
// The replidex runs write their lines in batches of --batch-lines=60
// (REPLIDEX_BENCH_BATCH_LINES), as replidex sync does; 0 writes each line by
// itself.
#include <malloc.h>

#include <algorithm>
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
#include <vector>

#include "LinkProxy.h"
#include "firebird/Interface.h"
#include "support/FbTestSupport.h"
#include "support/ReplTestEnv.h"

using namespace replidex;
using namespace replidex::testing;
using replidex::bench::LinkProxy;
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

// ---- the reference client, on the Firebird OO API ----

using namespace Firebird;

class Reference {
 public:
  Reference() : master_(fb_get_master_interface()), status_(master_->getStatus()) {}
  ~Reference() { status_.dispose(); }

  // One kind of change: the rows `select` reads on the source, each written
  // to the destination by one execute of `apply`, whose parameters are the
  // select's columns in order.
  struct Step {
    std::string select, apply;
  };

  // Runs the steps in order, in one transaction per side.
  void Copy(const std::string& src, const std::string& srcUser, const std::string& srcPw, const std::string& dst,
            const std::string& dstUser, const std::string& dstPw, const std::vector<Step>& steps) {
    IAttachment* a = Attach(src, srcUser, srcPw);
    IAttachment* b = Attach(dst, dstUser, dstPw);
    ITransaction* ta = a->startTransaction(&status_, 0, nullptr);
    ITransaction* tb = b->startTransaction(&status_, 0, nullptr);
    for (const Step& step : steps) {
      IStatement* read = a->prepare(&status_, ta, 0, step.select.c_str(), 1, IStatement::PREPARE_PREFETCH_METADATA);
      IStatement* write = b->prepare(&status_, tb, 0, step.apply.c_str(), 1, IStatement::PREPARE_PREFETCH_METADATA);
      IMessageMetadata* meta = read->getOutputMetadata(&status_);
      std::vector<unsigned char> row(meta->getMessageLength(&status_));
      IResultSet* rs = read->openCursor(&status_, ta, nullptr, nullptr, meta, 0);
      while (rs->fetchNext(&status_, row.data()) == IStatus::RESULT_OK)
        write->execute(&status_, tb, meta, row.data(), nullptr, nullptr);
      rs->close(&status_);
      meta->release();
      read->free(&status_);
      write->free(&status_);
    }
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
  if (kind == Kind::Update) Exec(src, {"update CUSTOMER set NAME = 'changed ' || ID"});
  else Exec(src, {"delete from CUSTOMER"});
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
  Db src, dst;                 // replidex: local and remote
  Db refSrc, refDst;           // reference: source and destination
  std::string replRemoteName;  // how the replicator reaches its remote database
  std::string replPw;
  int batchLines = 0;  // the replicator's BatchLines
};

Result RunCase(const std::string& name, Kind kind, int n, Pair& p, LinkProxy* proxy) {
  Result r;
  r.name = name;
  r.n = n;
  // The peak of a run with nothing to do, on the same pair: what a run costs
  // whatever its lines.
  long emptyPeakKb = 0;
  {
    for (const Db* d : {&p.src, &p.dst}) Exec(*d, {"delete from RPL$LOG"});
    ReplicatorRig rig(p.src.name, p.replRemoteName, p.replPw, "");
    rig.repl->BatchLines = p.batchLines;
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
      ref.Copy(p.refSrc.name, p.refSrc.user, p.refSrc.pw, p.refDst.name, p.refDst.user, p.refDst.pw,
               {{selects[k], applies[k]}});
    } catch (const FbException& e) {
      r.error = "reference: " + FbMessage(e);
      return r;
    }
    r.reference = Now() - t0;
    if (proxy) r.refSends = static_cast<double>(proxy->RoundTrips()) / n;
    if (!Landed(kind, n, p.refDst)) r.error = "reference: the destination does not hold the expected rows";
  }

  ReplicatorRig rig(p.src.name, p.replRemoteName, p.replPw, "");
  TNvReplicator* repl = rig.repl;
  repl->BatchLines = p.batchLines;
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
  if (proxy) r.sends = static_cast<double>(proxy->RoundTrips()) / n;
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
  std::printf("\n%-30s %11s %11s %7s %17s %9s %14s\n", "case", "replidex s", "reference s", "ratio", "sends/line (ref)",
              "prepares", "mem/line");
  for (const auto& r : results) {
    char sends[64] = "-", mem[32] = "-";
    if (r.sends >= 0) std::snprintf(sends, sizeof sends, "%.2f (%.2f)", r.sends, r.refSends);
    if (r.memPerLine >= 0) std::snprintf(mem, sizeof mem, "%.0f B", r.memPerLine);
    std::printf("%-30s %11.2f %11.2f %7.2f %17s %9ld %14s\n", r.name.c_str(), r.replidex, r.reference,
                r.reference > 0 ? r.replidex / r.reference : 0.0, sends, r.prepares, mem);
    if (!r.error.empty()) std::printf("  FAILED: %s\n", r.error.c_str());
  }
}


// ---- the slow link ----

// Pending changes of a branch: key lines of CUSTOMER (inserts, updates and
// deletes mixed) and reference lines of ORDERLINE (reference column CUST_ID:
// each line stands for the set of order lines of one customer).
struct Mixed {
  int lines = 0, key = 0, ref = 0;  // key + ref = lines
  explicit Mixed(int n) : lines(n), key(n - n / 4), ref(n / 4) {}
};

// Changes per key j < key: j % 3 == 0 inserts CUSTOMER j, 1 updates it,
// 2 deletes it. Per reference c < ref (order lines 3c+1 and 3c+2 of customer
// c exist on both sides): c % 3 == 0 adds order line 3c, 1 changes 3c+1,
// 2 deletes 3c+2. They are made in one go, three key changes then one
// reference change, so that the log holds them mixed.
void StageMixed(const Mixed& m, const Db& src, const Db& dst) {
  auto collect = [](const Db& d) {
    for (const char* t : {"CUSTOMER", "ORDERLINE", "RPL$LOG"}) Scalar(d, std::string("select count(*) from ") + t);
  };
  const std::string key = std::to_string(m.key), ref = std::to_string(m.ref);
  const std::string start =
      "execute block as declare i integer = 0; begin "
      "while (i < " +
      key +
      ") do begin "
      "if (mod(i, 3) <> 0) then insert into CUSTOMER (ID, NAME, NOTE) values (:i, 'name ' || :i, 'note ' || :i); "
      "i = i + 1; end "
      "i = 0; while (i < " +
      ref +
      ") do begin "
      "insert into ORDERLINE (ID, CUST_ID, QTY) values (3 * :i + 1, :i, 1); "
      "insert into ORDERLINE (ID, CUST_ID, QTY) values (3 * :i + 2, :i, 1); "
      "i = i + 1; end end";
  for (const Db* d : {&src, &dst}) {
    Exec(*d, {"delete from ORDERLINE", "delete from CUSTOMER", "delete from RPL$LOG"});
    collect(*d);
    Exec(*d, {start, "delete from RPL$LOG"});
    collect(*d);
  }
  Exec(src, {"execute block as declare i integer = 0; declare j integer = 0; declare c integer = 0; begin "
             "while (i < " +
             std::to_string(m.lines) +
             ") do begin "
             "if (mod(i, 4) = 3 and c < " +
             ref +
             ") then begin "
             "  if (mod(c, 3) = 0) then insert into ORDERLINE (ID, CUST_ID, QTY) values (3 * :c, :c, 2); "
             "  else if (mod(c, 3) = 1) then update ORDERLINE set QTY = 99 where ID = 3 * :c + 1; "
             "  else delete from ORDERLINE where ID = 3 * :c + 2; "
             "  c = c + 1; "
             "end else begin "
             "  if (mod(j, 3) = 0) then "
             "    insert into CUSTOMER (ID, NAME, NOTE) values (:j, 'new ' || :j, 'note ' || :j); "
             "  else if (mod(j, 3) = 1) then update CUSTOMER set NAME = 'changed ' || :j where ID = :j; "
             "  else delete from CUSTOMER where ID = :j; "
             "  j = j + 1; "
             "end "
             "i = i + 1; end end"});
}

// What the destination must hold: the source's rows of both tables.
std::string MixedDiffers(const Db& src, const Db& dst) {
  for (const char* sql :
       {"select ID, NAME, NOTE from CUSTOMER order by ID", "select ID, CUST_ID, QTY from ORDERLINE order by ID"}) {
    Conn a(src.name, src.user, src.pw), b(dst.name, dst.user, dst.pw);
    if (a.Query(sql) != b.Query(sql)) return std::string("the destination differs from the source: ") + sql;
  }
  return "";
}

// The careful client's changes: one prepared statement per table and kind,
// executed once per changed row. Deleted rows are found in the source's log.
std::vector<Reference::Step> MixedSteps() {
  auto deleted = [](const std::string& table) {
    return "select distinct cast(l.PK1_VALUE as integer) from RPL$LOG l where l.TABLE_NAME = '" + table +
           "' and not exists (select 1 from " + table + " t where t.ID = cast(l.PK1_VALUE as integer))";
  };
  return {{"select ID, NAME, NOTE from CUSTOMER where mod(ID, 3) = 0",
           "insert into CUSTOMER (ID, NAME, NOTE) values (?, ?, ?)"},
          {"select NAME, NOTE, ID from CUSTOMER where NAME starting 'changed'",
           "update CUSTOMER set NAME = ?, NOTE = ? where ID = ?"},
          {deleted("CUSTOMER"), "delete from CUSTOMER where ID = ?"},
          {"select ID, CUST_ID, QTY from ORDERLINE where mod(ID, 3) = 0",
           "insert into ORDERLINE (ID, CUST_ID, QTY) values (?, ?, ?)"},
          {"select QTY, ID from ORDERLINE where QTY = 99", "update ORDERLINE set QTY = ? where ID = ?"},
          {deleted("ORDERLINE"), "delete from ORDERLINE where ID = ?"}};
}

struct SlowFigures {
  double seconds = 0;
  long roundTrips = 0;
  int lines = 0;
};

struct SlowResult {
  Mixed mixed{0};
  int delayMs = 0;
  bool pull = false;
  SlowFigures replidex, reference, idle;  // idle: a run with nothing to do
  std::string error;
};

// A replidex run through the proxy; `lines` counts the lines it went through.
SlowFigures SlowRun(const Pair& p, LinkProxy& proxy, std::string& error) {
  ReplicatorRig rig(p.src.name, p.replRemoteName, p.replPw, "");
  TNvReplicator* repl = rig.repl;
  repl->BatchLines = p.batchLines;
  SlowFigures f;
  repl->OnRowReplicating = [&](TObject*) { ++f.lines; };
  repl->OnReplicationError = [&](TObject*, const Exception& e, bool&) {
    if (error.empty()) error = "replidex: " + e.Message();
  };
  repl->OnException = [&](TObject*, const Exception& e) {
    if (error.empty()) error = "replidex: " + e.Message();
  };
  proxy.Reset();
  const double t0 = Now();
  repl->Replicate();
  f.seconds = Now() - t0;
  f.roundTrips = proxy.RoundTrips();
  return f;
}

// The branch's own changes go out: made on the local database, carried to
// the remote one. With `pull` the remote database's changes come in: the run
// reads their rows and deletes their log rows over the link, and the
// reference client reads its source through the proxy.
SlowResult RunSlow(int n, int delayMs, bool pull, Pair& p, LinkProxy& proxy) {
  SlowResult r;
  r.mixed = Mixed(n);
  r.delayMs = delayMs;
  r.pull = pull;
  const Db& from = pull ? p.dst : p.src;
  const Db& to = pull ? p.src : p.dst;
  const Db& refFrom = pull ? p.refDst : p.refSrc;
  const Db& refTo = pull ? p.refSrc : p.refDst;
  for (const Db* d : {&p.src, &p.dst}) Exec(*d, {"delete from RPL$LOG"});
  r.idle = SlowRun(p, proxy, r.error);

  StageMixed(r.mixed, from, to);
  StageMixed(r.mixed, refFrom, refTo);
  {
    Reference ref;
    proxy.Reset();
    const double t0 = Now();
    try {
      ref.Copy(refFrom.name, refFrom.user, refFrom.pw, refTo.name, refTo.user, refTo.pw, MixedSteps());
    } catch (const FbException& e) {
      r.error = "reference: " + FbMessage(e);
      return r;
    }
    r.reference.seconds = Now() - t0;
    r.reference.roundTrips = proxy.RoundTrips();
    r.reference.lines = n;
    const std::string differs = MixedDiffers(refFrom, refTo);
    if (!differs.empty()) r.error = "reference: " + differs;
  }
  r.replidex = SlowRun(p, proxy, r.error);
  if (r.error.empty() && r.replidex.lines != n)
    r.error = "replidex: " + std::to_string(r.replidex.lines) + " lines run, " + std::to_string(n) + " expected";
  if (r.error.empty()) {
    const std::string differs = MixedDiffers(from, to);
    if (!differs.empty()) r.error = "replidex: " + differs;
  }
  if (r.error.empty() && Scalar(from, "select count(*) from RPL$LOG") != "0")
    r.error = "replidex: log rows are left in the source";
  return r;
}

void PrintSlow(const SlowResult& r) {
  const Mixed& m = r.mixed;
  std::printf("\nslow link: %d ms each way (%d ms round trip); %d lines from the %s database to the %s one: %d key "
              "lines of CUSTOMER (inserts, updates, deletes mixed), %d reference lines of ORDERLINE\n",
              r.delayMs, 2 * r.delayMs, m.lines, r.pull ? "remote" : "local", r.pull ? "local" : "remote", m.key,
              m.ref);
  std::printf("%-26s %9s %12s %16s %10s %16s\n", "", "seconds", "round trips", "round trips/line", "lines/s",
              "10,000 lines");
  auto row = [&](const char* name, const SlowFigures& f, bool perLine) {
    if (!perLine || f.lines == 0) {
      std::printf("%-26s %9.2f %12ld %16s %10s %16s\n", name, f.seconds, f.roundTrips, "-", "-", "-");
      return;
    }
    std::printf("%-26s %9.2f %12ld %16.3f %10.1f %14.0f s\n", name, f.seconds, f.roundTrips,
                static_cast<double>(f.roundTrips) / f.lines, f.lines / f.seconds, f.seconds * 10000.0 / f.lines);
  };
  row("replidex", r.replidex, true);
  row("reference client", r.reference, true);
  row("replidex, nothing to do", r.idle, false);
  if (!r.error.empty()) std::printf("  FAILED: %s\n", r.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = SizeArg(argc, argv, "n", "REPLIDEX_BENCH_N", 100000);
  const int serverN = SizeArg(argc, argv, "server-n", "REPLIDEX_BENCH_SERVER_N", 20000);
  const int slowN = SizeArg(argc, argv, "slow-n", "REPLIDEX_BENCH_SLOW_N", 0);
  const int delayMs = SizeArg(argc, argv, "delay-ms", "REPLIDEX_BENCH_DELAY_MS", 15);
  // Lines per batch of the replidex runs, as replidex sync sets it; 0 writes
  // every line by itself.
  const int batchLines = SizeArg(argc, argv, "batch-lines", "REPLIDEX_BENCH_BATCH_LINES", 60);
  const bool slowPull = std::any_of(argv + 1, argv + argc,
                                    [](const char* a) { return std::strcmp(a, "--slow-pull") == 0; });
  if (n < 0 || serverN < 0 || slowN < 0 || delayMs < 0 || batchLines < 0) {
    std::fprintf(stderr, "bench_apply: sizes and the delay are counts, 0 or more\n");
    return 2;
  }
  try {
    EnsureFirebirdRoot();
    TempDir dir;
    auto file = [&](const char* f) { return dir.File(f); };
    auto local = [&](const char* f) { return Db{file(f), "SYSDBA", ""}; };
    auto prepare = [&](const char* f, const char* replUser, const std::vector<TableSpec>& tables,
                       const std::string& admin = "SYSDBA") {
      TFbCreateOptions options;
      options.UserName = admin;
      CreateFbDatabase(file(f), options);
      PrepareDatabase(file(f), replUser, tables, admin);
    };
    const std::vector<TableSpec> customer{CustomerTable()}, mixed{CustomerTable(), OrderLineTable()};

    std::vector<Result> results;
    auto run = [&](const std::string& name, Kind kind, int count, Pair& p, LinkProxy* proxy) {
      std::fprintf(stderr, "running: %s\n", name.c_str());
      results.push_back(RunCase(name, kind, count, p, proxy));
    };
    auto count = [](int c) { return c % 1000 == 0 ? std::to_string(c / 1000) + "k" : std::to_string(c); };
    if (n > 0) {
      for (const char* f : {"local.fdb", "ref-src.fdb"}) prepare(f, kRemoteRepl, customer);
      for (const char* f : {"remote.fdb", "ref-dst.fdb"}) prepare(f, kLocalRepl, customer);
      Pair embedded{
          local("local.fdb"), local("remote.fdb"), local("ref-src.fdb"), local("ref-dst.fdb"), file("remote.fdb"), "",
          batchLines};
      const std::string k = count(n);
      run(k + " inserts, embedded", Kind::Insert, n, embedded, nullptr);
      run(k + " updates, embedded", Kind::Update, n, embedded, nullptr);
      run(k + " deletes, embedded", Kind::Delete, n, embedded, nullptr);
      if (n >= 10) run(count(n / 10) + " inserts, embedded", Kind::Insert, n / 10, embedded, nullptr);
    }

    // The remote side on a private server, reached through a proxy; the
    // sources stay embedded.
    replidex::testing::FbServer server(dir.Path());
    const std::string admin = "RPLADMIN", adminPw = "adminpw", replPw = "lreplpw";
    bool serverReady = serverN > 0 || slowN > 0;
    if (serverReady) {
      try {
        server.AddUser(admin, adminPw);
        server.AddUser(kLocalRepl, replPw);
        // The files a server opens are made before it starts (embedded).
        if (serverN > 0) {
          for (const char* f : {"server-local.fdb", "server-ref-src.fdb"}) prepare(f, kRemoteRepl, customer);
          for (const char* f : {"server-remote.fdb", "server-ref-dst.fdb"}) prepare(f, kLocalRepl, customer, admin);
        }
        if (slowN > 0) {
          for (const char* f : {"slow-local.fdb", "slow-ref-src.fdb"}) prepare(f, kRemoteRepl, mixed);
          for (const char* f : {"slow-remote.fdb", "slow-ref-dst.fdb"}) prepare(f, kLocalRepl, mixed, admin);
        }
        server.Start();
      } catch (const replidex::testing::SkipServer& e) {
        std::fprintf(stderr, "no private server here (%s): the server cases are left out\n", e.what());
        serverReady = false;
      }
    }
    // A pair whose remote side is on the server, reached through `proxy`
    // by the run and the reference client (the bench's staging and checks
    // reach the server directly).
    auto serverPair = [&](const char* prefix, const LinkProxy& proxy) {
      auto f = [&](const char* name) { return std::string(prefix) + name; };
      auto viaProxy = [&](const std::string& name) {
        return "127.0.0.1/" + std::to_string(proxy.Port()) + ":" + file(name.c_str());
      };
      return Pair{local(f("local.fdb").c_str()),
                  {server.RemoteName(file(f("remote.fdb").c_str())), admin, adminPw},
                  local(f("ref-src.fdb").c_str()),
                  {viaProxy(f("ref-dst.fdb")), admin, adminPw},
                  viaProxy(f("remote.fdb")),
                  replPw,
                  batchLines};
    };
    if (serverReady && serverN > 0) {
      LinkProxy proxy(server.Port(), std::chrono::microseconds(0));
      Pair remote = serverPair("server-", proxy);
      const std::string sk = count(serverN);
      run(sk + " inserts, server", Kind::Insert, serverN, remote, &proxy);
      run(sk + " updates, server", Kind::Update, serverN, remote, &proxy);
      run(sk + " deletes, server", Kind::Delete, serverN, remote, &proxy);
    }
    bool failed = false;
    if (!results.empty()) {
      Print(results);
      if (n >= 10 && results.size() >= 4 && results[3].replidex > 0)
        std::printf("\nscaling, inserts %d / %d: %.2f\n", n, n / 10, results[0].replidex / results[3].replidex);
      for (const auto& r : results)
        if (!r.error.empty()) failed = true;
    }
    if (slowN > 0 && !serverReady) failed = true;
    if (serverReady && slowN > 0) {
      LinkProxy proxy(server.Port(), std::chrono::milliseconds(delayMs));
      Pair remote = serverPair("slow-", proxy);
      std::fprintf(stderr, "running: %d mixed lines over a %d ms round trip\n", slowN, 2 * delayMs);
      const SlowResult r = RunSlow(slowN, delayMs, slowPull, remote, proxy);
      PrintSlow(r);
      if (!r.error.empty()) failed = true;
    }
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_apply: %s\n", e.what());
    return 1;
  }
}
