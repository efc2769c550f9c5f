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
// Sizes: --n=100000 (embedded cases) and --server-n=20000, or
// REPLIDEX_BENCH_N and REPLIDEX_BENCH_SERVER_N; 0 leaves those cases out.
// --kinds=iud runs inserts, updates and deletes (any of them; with s, also
// the inserts of n/10 lines embedded).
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
// (REPLIDEX_BENCH_BATCH_LINES) when a side is on a server, as replidex sync
// does, and line by line between embedded files; --batch-lines=0 writes each
// line by itself everywhere.
//
// Beside the reference, each case measures the floor: the fastest a plain
// client writes the same rows, as a login the capture triggers skip (the
// destination's replication login, as a replication run writes). Embedded it
// is one prepared statement per row in one transaction; on a server,
// EXECUTE BLOCK statements of --floor-block=100 rows. And beside the run in
// this process, the whole `replidex sync` program on the same lines
// (--tool=0 leaves it out, --inprocess=0 the run in this process,
// --reference=0 the reference client), with its peak resident memory above
// that of a `replidex sync` with nothing to do.
//
// The interleaved slow-link case (--mix-n=N, off by default) carries N changes
// of two tables of one priority, alternating every 4 changes, made in
// transactions of 10: half inserts, a quarter updates, a quarter deletes,
// from the local database to the remote one over the --delay-ms link. Then a
// `replidex sync` with nothing to do over the same link: its seconds, round
// trips and attachments.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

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

#include "link/LinkProxy.h"
#include "firebird/Interface.h"
#include "support/FbTestSupport.h"
#include "support/ReplTestEnv.h"

using namespace replidex;
using namespace replidex::testing;
using replidex::link::LinkProxy;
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
  // select's columns in order. `table` and `columns` (the destination column
  // of each parameter) type the parameters of a block.
  struct Step {
    std::string select, apply;
    std::string table;
    std::vector<std::string> columns;
  };

  // Runs the steps in order, in one transaction per side: one execute per
  // row, or with `blockRows` > 1 one EXECUTE BLOCK per that many rows.
  void Copy(const std::string& src, const std::string& srcUser, const std::string& srcPw, const std::string& dst,
            const std::string& dstUser, const std::string& dstPw, const std::vector<Step>& steps, int blockRows = 0) {
    IAttachment* a = Attach(src, srcUser, srcPw);
    IAttachment* b = Attach(dst, dstUser, dstPw);
    ITransaction* ta = a->startTransaction(&status_, 0, nullptr);
    ITransaction* tb = b->startTransaction(&status_, 0, nullptr);
    for (const Step& step : steps) {
      IStatement* read = a->prepare(&status_, ta, 0, step.select.c_str(), 1, IStatement::PREPARE_PREFETCH_METADATA);
      IMessageMetadata* meta = read->getOutputMetadata(&status_);
      std::vector<unsigned char> row(meta->getMessageLength(&status_));
      IResultSet* rs = read->openCursor(&status_, ta, nullptr, nullptr, meta, 0);
      if (blockRows > 1) {
        CopyInBlocks(b, tb, step, meta, rs, row, blockRows);
      } else {
        IStatement* write = b->prepare(&status_, tb, 0, step.apply.c_str(), 1, IStatement::PREPARE_PREFETCH_METADATA);
        while (rs->fetchNext(&status_, row.data()) == IStatus::RESULT_OK)
          write->execute(&status_, tb, meta, row.data(), nullptr, nullptr);
        write->free(&status_);
      }
      rs->close(&status_);
      meta->release();
      read->free(&status_);
    }
    tb->commit(&status_);
    ta->commit(&status_);
    b->detach(&status_);
    a->detach(&status_);
  }

 private:
  // The apply statement once per row, each ? a parameter of the block typed
  // as its destination column.
  static std::string BlockText(const Step& step, int rows) {
    std::string head = "execute block (", body;
    for (int r = 0; r < rows; ++r) {
      std::string statement;
      size_t c = 0;
      for (char ch : step.apply) {
        if (ch != '?') {
          statement += ch;
          continue;
        }
        const std::string p = "P" + std::to_string(r) + "_" + std::to_string(c);
        head += std::string(r || c ? ", " : "") + p + " type of column " + step.table + "." + step.columns.at(c) +
                " = ?";
        statement += ":" + p;
        ++c;
      }
      body += statement + ";\n";
    }
    return head + ")\nas begin\n" + body + "end";
  }

  // Bytes a field takes in a message.
  unsigned FieldBytes(IMessageMetadata* m, unsigned i) {
    const unsigned type = m->getType(&status_, i) & ~1u;
    return m->getLength(&status_, i) + (type == SQL_VARYING ? 2 : 0);
  }

  void CopyInBlocks(IAttachment* b, ITransaction* tb, const Step& step, IMessageMetadata* meta, IResultSet* rs,
                    std::vector<unsigned char>& row, int blockRows) {
    const unsigned columns = meta->getCount(&status_);
    struct Block {
      IStatement* statement = nullptr;
      IMessageMetadata* meta = nullptr;
      std::vector<unsigned char> buffer;
    };
    std::map<int, Block> blocks;  // by rows
    auto block = [&](int rows) -> Block& {
      Block& k = blocks[rows];
      if (k.statement) return k;
      k.statement = b->prepare(&status_, tb, 0, BlockText(step, rows).c_str(), 1,
                               IStatement::PREPARE_PREFETCH_METADATA);
      k.meta = k.statement->getInputMetadata(&status_);
      if (k.meta->getCount(&status_) != columns * static_cast<unsigned>(rows))
        throw std::runtime_error("floor: the block does not take the select's columns");
      for (unsigned i = 0; i < columns; ++i)
        if ((k.meta->getType(&status_, i) & ~1u) != (meta->getType(&status_, i) & ~1u) ||
            FieldBytes(k.meta, i) != FieldBytes(meta, i))
          throw std::runtime_error("floor: a block parameter differs in type from its source column");
      k.buffer.assign(k.meta->getMessageLength(&status_), 0);
      return k;
    };
    // Rows are gathered in the full block's message, and moved to a shorter
    // block's for the last ones.
    std::vector<std::vector<unsigned char>> pending;
    auto flush = [&] {
      if (pending.empty()) return;
      Block& k = block(static_cast<int>(pending.size()));
      for (size_t r = 0; r < pending.size(); ++r)
        for (unsigned c = 0; c < columns; ++c) {
          const unsigned p = static_cast<unsigned>(r) * columns + c;
          std::memcpy(&k.buffer[k.meta->getOffset(&status_, p)], &pending[r][meta->getOffset(&status_, c)],
                      FieldBytes(meta, c));
          std::memcpy(&k.buffer[k.meta->getNullOffset(&status_, p)], &pending[r][meta->getNullOffset(&status_, c)],
                      sizeof(short));
        }
      k.statement->execute(&status_, tb, k.meta, k.buffer.data(), nullptr, nullptr);
      pending.clear();
    };
    while (rs->fetchNext(&status_, row.data()) == IStatus::RESULT_OK) {
      pending.push_back(row);
      if (static_cast<int>(pending.size()) == blockRows) flush();
    }
    flush();
    for (auto& [rows, k] : blocks) {
      k.meta->release();
      k.statement->free(&status_);
    }
  }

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

// ---- the replidex program, run whole ----

struct ToolRun {
  int status = -1;
  double seconds = 0;
  long peakKb = 0;  // the child's peak resident memory
  std::string out;  // its standard output and error
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the replidex program with `args` and `input` on its standard input, in
// the configuration folder `home`, and waits for it.
ToolRun RunProgram(const std::string& home, const std::vector<std::string>& args, const std::string& input = "") {
  const std::string in = home + "/stdin", out = home + "/output";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
  std::vector<std::string> argv = {REPLIDEX_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The program makes its own engine root and configuration folder.
    if (entry.rfind("FIREBIRD=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + home);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ToolRun r;
  pid_t pid = -1;
  const double t0 = Now();
  const int spawned = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("cannot start ") + REPLIDEX_TOOL);
  // The child's own high-water mark, read while it runs: its rusage would
  // carry this process's, which the start of a child inherits.
  const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) throw std::runtime_error("lost the replidex process");
    std::ifstream in(statusFile);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) r.peakKb = std::max(r.peakKb, std::atol(line.c_str() + 6));
    usleep(2000);
  }
  r.seconds = Now() - t0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(out);
  return r;
}

// A configuration of the replidex program for a pair, in a folder of its own.
struct ToolConfig {
  std::string home, ini;
  ToolConfig(const std::string& dir, const std::string& local, const std::string& remote, const std::string& localPw) {
    home = dir;
    ini = dir + "/replidex.ini";
    fs::create_directories(dir);
    ToolRun init = RunProgram(home,
                              {"--config", ini, "config", "init", "--name", "bench", "--local", local, "--remote",
                               remote, "--local-user", kLocalRepl, "--remote-user", kRemoteRepl, "--dialect", "1"});
    if (init.status != 0) throw std::runtime_error("replidex config init: " + init.out);
    if (!localPw.empty()) {
      ToolRun pw = RunProgram(home, {"--config", ini, "config", "set-password", "--which", "local", "--no-check"},
                              localPw + "\n");
      if (pw.status != 0) throw std::runtime_error("replidex config set-password: " + pw.out);
    }
  }
  ToolRun Sync() const { return RunProgram(home, {"--config", ini, "sync", "--quiet"}); }
};

struct Result {
  std::string name;
  int n = 0;
  double replidex = -1, reference = -1, floor = -1, tool = -1;
  double sends = -1, refSends = -1, floorSends = -1, toolSends = -1;
  long prepares = 0;
  double memPerLine = -1;
  double toolMb = -1;     // the program's peak above that of a run with nothing to do
  double idleAfter = -1;  // a replidex sync with nothing to do right after it
  std::string error;
};

long PrepareCount(TNvDBParams* side) {
  auto* db = dynamic_cast<TNvFbDatabase*>(side->Database);
  return db ? static_cast<long>(db->PrepareCount()) : 0;
}

struct Pair {
  Db src, dst;                 // replidex: local and remote
  Db refSrc, refDst;           // reference: source and destination
  Db floorSrc, floorDst;       // floor: source, and the destination as its replication login
  std::string replRemoteName;  // how the replicator reaches its remote database
  std::string replPw;
  int batchLines = 0;  // the replicator's BatchLines
  int floorBlock = 0;  // rows per block of the floor; 0: a prepared statement per row
  const ToolConfig* tool = nullptr;
};

struct Parts {
  bool inprocess = true, reference = true, tool = true;
};

Result RunCase(const std::string& name, Kind kind, int n, Pair& p, LinkProxy* proxy, const Parts& parts) {
  Result r;
  r.name = name;
  r.n = n;
  static const char* selects[] = {"select ID, NAME, NOTE from CUSTOMER", "select NAME, NOTE, ID from CUSTOMER",
                                  "select distinct cast(PK1_VALUE as integer) from RPL$LOG"};
  static const char* applies[] = {"insert into CUSTOMER (ID, NAME, NOTE) values (?, ?, ?)",
                                  "update CUSTOMER set NAME = ?, NOTE = ? where ID = ?",
                                  "delete from CUSTOMER where ID = ?"};
  static const std::vector<std::string> columns[] = {{"ID", "NAME", "NOTE"}, {"NAME", "NOTE", "ID"}, {"ID"}};
  const int k = static_cast<int>(kind);
  const Reference::Step step{selects[k], applies[k], "CUSTOMER", columns[k]};
  auto copy = [&](const Db& from, const Db& to, int blockRows, double& seconds, double& sends) {
    Stage(kind, n, from, to);
    Reference ref;
    if (proxy) proxy->ResetCounts();
    const double t0 = Now();
    try {
      ref.Copy(from.name, from.user, from.pw, to.name, to.user, to.pw, {step}, blockRows);
    } catch (const FbException& e) {
      return FbMessage(e);
    }
    seconds = Now() - t0;
    if (proxy) sends = static_cast<double>(proxy->RoundTrips()) / n;
    if (!Landed(kind, n, to)) return std::string("the destination does not hold the expected rows");
    return std::string();
  };
  if (parts.reference) {
    const std::string e = copy(p.refSrc, p.refDst, 0, r.reference, r.refSends);
    if (!e.empty()) r.error = "reference: " + e;
  }
  {
    const std::string e = copy(p.floorSrc, p.floorDst, p.floorBlock, r.floor, r.floorSends);
    if (!e.empty() && r.error.empty()) r.error = "floor: " + e;
  }

  auto checkRun = [&](const char* who, const std::string& error) {
    if (!r.error.empty()) return;
    if (!error.empty()) r.error = std::string(who) + ": " + error;
    else if (!Landed(kind, n, p.dst)) r.error = std::string(who) + ": the destination does not hold the expected rows";
    else if (Scalar(p.src, "select count(*) from RPL$LOG") != "0")
      r.error = std::string(who) + ": log rows are left in the source";
  };
  if (parts.inprocess) {
    // The peak of a run with nothing to do, on the same pair: what a run
    // costs whatever its lines.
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
    if (proxy) proxy->ResetCounts();
    const double t0 = Now();
    repl->Replicate();
    r.replidex = Now() - t0;
    if (proxy) r.sends = static_cast<double>(proxy->RoundTrips()) / n;
    if (peak) r.memPerLine = (StatusKb("VmHWM") - base - emptyPeakKb) * 1024.0 / n;
    r.prepares = prepares;
    checkRun("replidex", error);
  }
  if (parts.tool && p.tool) {
    for (const Db* d : {&p.src, &p.dst}) Exec(*d, {"delete from RPL$LOG"});
    const ToolRun idle = p.tool->Sync();
    if (idle.status != 0 && r.error.empty()) r.error = "replidex sync, nothing to do: " + idle.out;
    Stage(kind, n, p.src, p.dst);
    if (proxy) proxy->ResetCounts();
    const ToolRun run = p.tool->Sync();
    r.tool = run.seconds;
    if (proxy) r.toolSends = static_cast<double>(proxy->RoundTrips()) / n;
    r.toolMb = (run.peakKb - idle.peakKb) / 1024.0;
    checkRun("replidex sync",
             run.status == 0 ? std::string() : "status " + std::to_string(run.status) + ": " + run.out);
    // What the engine leaves of the deleted log rows is paid for by the next run.
    const ToolRun after = p.tool->Sync();
    r.idleAfter = after.seconds;
    if (after.status != 0 && r.error.empty()) r.error = "replidex sync after it: " + after.out;
  }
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
  auto secs = [](double v) {
    char b[32] = "-";
    if (v >= 0) std::snprintf(b, sizeof b, "%.2f", v);
    return std::string(b);
  };
  auto ratio = [](double a, double b) {
    char out[32] = "-";
    if (a >= 0 && b > 0) std::snprintf(out, sizeof out, "%.2f", a / b);
    return std::string(out);
  };
  std::printf("\n%-26s %8s %8s %8s %8s %7s %7s %7s %23s %8s %9s %9s %8s\n", "case", "sync s", "run s", "floor s",
              "ref s", "sync/fl", "run/fl", "run/ref", "sends/line sync run fl", "prepares", "mem/line", "sync MB",
              "idle s");
  for (const auto& r : results) {
    char sends[64] = "-", mem[32] = "-", mb[32] = "-";
    if (r.floorSends >= 0) std::snprintf(sends, sizeof sends, "%.3f %.3f %.3f", r.toolSends, r.sends, r.floorSends);
    if (r.memPerLine >= 0) std::snprintf(mem, sizeof mem, "%.0f B", r.memPerLine);
    if (r.toolMb > -1) std::snprintf(mb, sizeof mb, "%.1f", r.toolMb);
    std::printf("%-26s %8s %8s %8s %8s %7s %7s %7s %23s %8ld %9s %9s %8s\n", r.name.c_str(), secs(r.tool).c_str(),
                secs(r.replidex).c_str(), secs(r.floor).c_str(), secs(r.reference).c_str(),
                ratio(r.tool, r.floor).c_str(), ratio(r.replidex, r.floor).c_str(),
                ratio(r.replidex, r.reference).c_str(), sends, r.prepares, mem, mb, secs(r.idleAfter).c_str());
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
           "insert into CUSTOMER (ID, NAME, NOTE) values (?, ?, ?)",
           "CUSTOMER",
           {"ID", "NAME", "NOTE"}},
          {"select NAME, NOTE, ID from CUSTOMER where NAME starting 'changed'",
           "update CUSTOMER set NAME = ?, NOTE = ? where ID = ?",
           "CUSTOMER",
           {"NAME", "NOTE", "ID"}},
          {deleted("CUSTOMER"), "delete from CUSTOMER where ID = ?", "CUSTOMER", {"ID"}},
          {"select ID, CUST_ID, QTY from ORDERLINE where mod(ID, 3) = 0",
           "insert into ORDERLINE (ID, CUST_ID, QTY) values (?, ?, ?)",
           "ORDERLINE",
           {"ID", "CUST_ID", "QTY"}},
          {"select QTY, ID from ORDERLINE where QTY = 99",
           "update ORDERLINE set QTY = ? where ID = ?",
           "ORDERLINE",
           {"QTY", "ID"}},
          {deleted("ORDERLINE"), "delete from ORDERLINE where ID = ?", "ORDERLINE", {"ID"}}};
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
  proxy.ResetCounts();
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
    proxy.ResetCounts();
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

// ---- the interleaved slow link ----

// A second key table of CUSTOMER's priority: their lines share one priority
// and interleave in the log.
TableSpec ItemTable() {
  TableSpec t;
  t.name = "ITEM";
  t.ddl = "create table ITEM (ID integer not null primary key, NAME varchar(40), NOTE varchar(40))";
  t.pk1 = "ID";
  t.priority = 1;
  return t;
}

// Change i (0 <= i < n) goes to CUSTOMER when (i / 4) is even, else to ITEM;
// its number in its table is j = (i / 8) * 4 + i % 4, and j % 4 says what it
// does: 0 and 1 insert row 1000000 + j, 2 updates row j, 3 deletes row j
// (rows 0 to n / 2 are on both sides before). An application makes them in
// transactions of 10 changes.
void StageInterleaved(int n, const Db& src, const Db& dst) {
  const std::string rows = std::to_string(n / 2 + 1);
  for (const Db* d : {&src, &dst}) {
    Exec(*d, {"delete from CUSTOMER", "delete from ITEM", "delete from RPL$LOG"});
    for (const char* t : {"CUSTOMER", "ITEM", "RPL$LOG"}) Scalar(*d, std::string("select count(*) from ") + t);
    std::vector<std::string> fill;
    for (const char* t : {"CUSTOMER", "ITEM"})
      fill.push_back(std::string("execute block as declare i integer = 0; begin while (i < ") + rows +
                     ") do begin insert into " + t +
                     " (ID, NAME, NOTE) values (:i, 'name ' || :i, 'note ' || :i); "
                     "i = i + 1; end end");
    fill.push_back("delete from RPL$LOG");
    Exec(*d, fill);
    for (const char* t : {"CUSTOMER", "ITEM", "RPL$LOG"}) Scalar(*d, std::string("select count(*) from ") + t);
  }
  Conn c(src.name, src.user, src.pw);
  for (int first = 0; first < n; first += 10) {
    c.ExecRaw("execute block as declare i integer = " + std::to_string(first) +
              "; declare j integer; declare k integer; declare q integer; begin while (i < " +
              std::to_string(std::min(n, first + 10)) +
              // Exact integer quotients in either dialect.
              ") do begin q = (i - mod(i, 4)) / 4; j = (q - mod(q, 2)) * 2 + mod(i, 4); k = mod(j, 4); "
              "if (mod(q, 2) = 0) then begin "
              "  if (k < 2) then insert into CUSTOMER (ID, NAME, NOTE) values (1000000 + :j, 'new ' || :j, 'n'); "
              "  else if (k = 2) then update CUSTOMER set NAME = 'changed ' || :j where ID = :j; "
              "  else delete from CUSTOMER where ID = :j; "
              "end else begin "
              "  if (k < 2) then insert into ITEM (ID, NAME, NOTE) values (1000000 + :j, 'new ' || :j, 'n'); "
              "  else if (k = 2) then update ITEM set NAME = 'changed ' || :j where ID = :j; "
              "  else delete from ITEM where ID = :j; "
              "end i = i + 1; end end");
    c.Commit();
  }
}

std::string InterleavedDiffers(const Db& src, const Db& dst) {
  for (const char* sql :
       {"select ID, NAME, NOTE from CUSTOMER order by ID", "select ID, NAME, NOTE from ITEM order by ID"}) {
    Conn a(src.name, src.user, src.pw), b(dst.name, dst.user, dst.pw);
    if (a.Query(sql) != b.Query(sql)) return std::string("the destination differs from the source: ") + sql;
  }
  return "";
}

// The floor's changes, table by table and kind by kind, in blocks.
std::vector<Reference::Step> InterleavedSteps() {
  std::vector<Reference::Step> steps;
  for (const std::string t : {"CUSTOMER", "ITEM"}) {
    steps.push_back({"select ID, NAME, NOTE from " + t + " where ID >= 1000000",
                     "insert into " + t + " (ID, NAME, NOTE) values (?, ?, ?)",
                     t,
                     {"ID", "NAME", "NOTE"}});
    steps.push_back({"select NAME, NOTE, ID from " + t + " where NAME starting 'changed'",
                     "update " + t + " set NAME = ?, NOTE = ? where ID = ?",
                     t,
                     {"NAME", "NOTE", "ID"}});
    steps.push_back({"select distinct cast(l.PK1_VALUE as integer) from RPL$LOG l where l.TABLE_NAME = '" + t +
                         "' and not exists (select 1 from " + t + " t where t.ID = cast(l.PK1_VALUE as integer))",
                     "delete from " + t + " where ID = ?",
                     t,
                     {"ID"}});
  }
  return steps;
}

struct InterleavedResult {
  int n = 0, delayMs = 0;
  SlowFigures replidex, floor, idle;
  long idleAttachments = 0;
  std::string error;
};

InterleavedResult RunInterleaved(int n, int delayMs, Pair& p, LinkProxy& proxy) {
  InterleavedResult r;
  r.n = n;
  r.delayMs = delayMs;
  StageInterleaved(n, p.floorSrc, p.floorDst);
  {
    Reference ref;
    proxy.ResetCounts();
    const double t0 = Now();
    try {
      ref.Copy(p.floorSrc.name, p.floorSrc.user, p.floorSrc.pw, p.floorDst.name, p.floorDst.user, p.floorDst.pw,
               InterleavedSteps(), p.floorBlock);
    } catch (const FbException& e) {
      r.error = "floor: " + FbMessage(e);
      return r;
    }
    r.floor.seconds = Now() - t0;
    r.floor.roundTrips = proxy.RoundTrips();
    r.floor.lines = n;
    const std::string differs = InterleavedDiffers(p.floorSrc, p.floorDst);
    if (!differs.empty()) r.error = "floor: " + differs;
  }
  StageInterleaved(n, p.src, p.dst);
  // One line per changed row (an update of CUSTOMER logs two rows, merged).
  const std::string logged = Scalar(p.src, "select count(*) from (select distinct table_name, pk1_value from RPL$LOG)");
  if (logged != std::to_string(n)) {
    r.error = "staging logged " + logged + " changed rows for " + std::to_string(n) + " changes";
    return r;
  }
  r.replidex = SlowRun(p, proxy, r.error);
  if (r.error.empty() && r.replidex.lines != n)
    r.error = "replidex: " + std::to_string(r.replidex.lines) + " lines run, " + std::to_string(n) + " expected";
  if (r.error.empty()) {
    const std::string differs = InterleavedDiffers(p.src, p.dst);
    if (!differs.empty()) r.error = "replidex: " + differs;
  }
  if (r.error.empty() && Scalar(p.src, "select count(*) from RPL$LOG") != "0")
    r.error = "replidex: log rows are left in the source";
  if (p.tool) {
    // Nothing is left to do: the whole program over the link.
    proxy.ResetCounts();
    const ToolRun idle = p.tool->Sync();
    r.idle.seconds = idle.seconds;
    r.idle.roundTrips = proxy.RoundTrips();
    r.idleAttachments = proxy.Connections();
    if (idle.status != 0 && r.error.empty()) r.error = "replidex sync, nothing to do: " + idle.out;
  }
  return r;
}

void PrintInterleaved(const InterleavedResult& r) {
  std::printf("\ninterleaved slow link: %d ms each way (%d ms round trip); %d changes of CUSTOMER and ITEM (one "
              "priority, alternating every 4, transactions of 10; half inserts, a quarter updates, a quarter "
              "deletes) from the local database to the remote one\n",
              r.delayMs, 2 * r.delayMs, r.n);
  std::printf("%-34s %9s %12s %18s %16s\n", "", "seconds", "round trips", "round trips/change", "10,000 changes");
  auto row = [&](const char* name, const SlowFigures& f) {
    std::printf("%-34s %9.2f %12ld %18.3f %14.0f s\n", name, f.seconds, f.roundTrips,
                f.lines ? static_cast<double>(f.roundTrips) / f.lines : 0.0,
                f.lines ? f.seconds * 10000.0 / f.lines : 0.0);
  };
  row("replidex", r.replidex);
  row("floor (blocks)", r.floor);
  std::printf("%-34s %9.2f %12ld   attachments to the remote database: %ld\n", "replidex sync, nothing to do",
              r.idle.seconds, r.idle.roundTrips, r.idleAttachments);
  if (!r.error.empty()) std::printf("  FAILED: %s\n", r.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = SizeArg(argc, argv, "n", "REPLIDEX_BENCH_N", 100000);
  const int serverN = SizeArg(argc, argv, "server-n", "REPLIDEX_BENCH_SERVER_N", 20000);
  const int slowN = SizeArg(argc, argv, "slow-n", "REPLIDEX_BENCH_SLOW_N", 0);
  const int mixN = SizeArg(argc, argv, "mix-n", "REPLIDEX_BENCH_MIX_N", 0);
  const int delayMs = SizeArg(argc, argv, "delay-ms", "REPLIDEX_BENCH_DELAY_MS", 15);
  // Lines per batch of the replidex runs where a side is on a server, as
  // replidex sync sets it; 0 writes every line by itself. Between embedded
  // files replidex sync writes line by line, and so do these runs unless
  // --embedded-batch-lines says otherwise.
  const int batchLines = SizeArg(argc, argv, "batch-lines", "REPLIDEX_BENCH_BATCH_LINES", 60);
  const int embeddedBatchLines = SizeArg(argc, argv, "embedded-batch-lines", "REPLIDEX_BENCH_EMBEDDED_BATCH_LINES", 0);
  const int floorBlock = SizeArg(argc, argv, "floor-block", "REPLIDEX_BENCH_FLOOR_BLOCK", 100);
  Parts parts;
  parts.tool = SizeArg(argc, argv, "tool", "REPLIDEX_BENCH_TOOL", 1) != 0;
  parts.inprocess = SizeArg(argc, argv, "inprocess", "REPLIDEX_BENCH_INPROCESS", 1) != 0;
  parts.reference = SizeArg(argc, argv, "reference", "REPLIDEX_BENCH_REFERENCE", 1) != 0;
  // Which kinds of change the cases run: i inserts, u updates, d deletes.
  std::string kinds = "iud";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--kinds=", 8) == 0) kinds = argv[i] + 8;
  const bool slowPull = std::any_of(argv + 1, argv + argc,
                                    [](const char* a) { return std::strcmp(a, "--slow-pull") == 0; });
  if (n < 0 || serverN < 0 || slowN < 0 || mixN < 0 || delayMs < 0 || batchLines < 0 || embeddedBatchLines < 0 ||
      floorBlock < 0) {
    std::fprintf(stderr, "bench_apply: sizes and the delay are counts, 0 or more\n");
    return 2;
  }
  try {
    EnsureFirebirdRoot();
    TempDir dir;
    auto file = [&](const std::string& f) { return dir.File(f.c_str()); };
    auto local = [&](const std::string& f) { return Db{file(f), "SYSDBA", ""}; };
    auto prepare = [&](const std::string& f, const char* replUser, const std::vector<TableSpec>& tables,
                       const std::string& admin = "SYSDBA") {
      TFbCreateOptions options;
      options.UserName = admin;
      CreateFbDatabase(file(f), options);
      PrepareDatabase(file(f), replUser, tables, admin);
    };
    const std::vector<TableSpec> customer{CustomerTable()}, mixed{CustomerTable(), OrderLineTable()},
        interleaved{CustomerTable(), ItemTable()};
    std::vector<std::unique_ptr<ToolConfig>> tools;
    auto tool = [&](const std::string& name, const std::string& localDb, const std::string& remoteDb,
                    const std::string& pw) -> const ToolConfig* {
      if (!parts.tool) return nullptr;
      tools.push_back(std::make_unique<ToolConfig>(file(name), localDb, remoteDb, pw));
      return tools.back().get();
    };

    std::vector<Result> results;
    auto run = [&](const std::string& name, Kind kind, int count, Pair& p, LinkProxy* proxy) {
      std::fprintf(stderr, "running: %s\n", name.c_str());
      results.push_back(RunCase(name, kind, count, p, proxy, parts));
    };
    auto runKinds = [&](const std::string& size, const char* where, int c, Pair& p, LinkProxy* proxy) {
      if (kinds.find('i') != std::string::npos) run(size + " inserts, " + where, Kind::Insert, c, p, proxy);
      if (kinds.find('u') != std::string::npos) run(size + " updates, " + where, Kind::Update, c, p, proxy);
      if (kinds.find('d') != std::string::npos) run(size + " deletes, " + where, Kind::Delete, c, p, proxy);
    };
    auto count = [](int c) {
      if (c % 1000000 == 0) return std::to_string(c / 1000000) + "M";
      return c % 1000 == 0 ? std::to_string(c / 1000) + "k" : std::to_string(c);
    };
    if (n > 0) {
      for (const char* f : {"local.fdb", "ref-src.fdb", "floor-src.fdb"}) prepare(f, kRemoteRepl, customer);
      for (const char* f : {"remote.fdb", "ref-dst.fdb", "floor-dst.fdb"}) prepare(f, kLocalRepl, customer);
      Pair embedded{local("local.fdb"),
                    local("remote.fdb"),
                    local("ref-src.fdb"),
                    local("ref-dst.fdb"),
                    local("floor-src.fdb"),
                    {file("floor-dst.fdb"), kLocalRepl, ""},
                    file("remote.fdb"),
                    "",
                    embeddedBatchLines,
                    0,
                    tool("tool-embedded", file("local.fdb"), file("remote.fdb"), "")};
      const std::string k = count(n);
      runKinds(k, "embedded", n, embedded, nullptr);
      if (n >= 10 && kinds.find('s') != std::string::npos)
        run(count(n / 10) + " inserts, embedded", Kind::Insert, n / 10, embedded, nullptr);
    }

    // The remote side on a private server, reached through a proxy; the
    // sources stay embedded.
    replidex::testing::FbServer server(dir.Path());
    const std::string admin = "RPLADMIN", adminPw = "adminpw", replPw = "lreplpw";
    bool serverReady = serverN > 0 || slowN > 0 || mixN > 0;
    if (serverReady) {
      try {
        server.AddUser(admin, adminPw);
        server.AddUser(kLocalRepl, replPw);
        // The files a server opens are made before it starts (embedded).
        auto preparePair = [&](const std::string& prefix, const std::vector<TableSpec>& tables) {
          for (const char* f : {"local.fdb", "ref-src.fdb", "floor-src.fdb"}) prepare(prefix + f, kRemoteRepl, tables);
          for (const char* f : {"remote.fdb", "ref-dst.fdb", "floor-dst.fdb"})
            prepare(prefix + f, kLocalRepl, tables, admin);
        };
        if (serverN > 0) preparePair("server-", customer);
        if (slowN > 0) preparePair("slow-", mixed);
        if (mixN > 0) preparePair("mix-", interleaved);
        server.Start();
      } catch (const replidex::testing::SkipServer& e) {
        std::fprintf(stderr, "no private server here (%s): the server cases are left out\n", e.what());
        serverReady = false;
      }
    }
    // A pair whose remote side is on the server, reached through `proxy`
    // by the run, the reference client and the floor (the bench's staging and
    // checks reach the server directly).
    auto serverPair = [&](const std::string& prefix, const LinkProxy& proxy) {
      auto f = [&](const char* name) { return prefix + name; };
      auto viaProxy = [&](const std::string& name) {
        return "127.0.0.1/" + std::to_string(proxy.Port()) + ":" + file(name);
      };
      return Pair{local(f("local.fdb")),
                  {server.RemoteName(file(f("remote.fdb"))), admin, adminPw},
                  local(f("ref-src.fdb")),
                  {viaProxy(f("ref-dst.fdb")), admin, adminPw},
                  local(f("floor-src.fdb")),
                  {viaProxy(f("floor-dst.fdb")), kLocalRepl, replPw},
                  viaProxy(f("remote.fdb")),
                  replPw,
                  batchLines,
                  floorBlock,
                  tool("tool-" + prefix, file(f("local.fdb")), viaProxy(f("remote.fdb")), replPw)};
    };
    if (serverReady && serverN > 0) {
      LinkProxy proxy(server.Port(), std::chrono::microseconds(0));
      Pair remote = serverPair("server-", proxy);
      runKinds(count(serverN), "server", serverN, remote, &proxy);
    }
    bool failed = false;
    if (!results.empty()) {
      Print(results);
      for (const auto& r : results)
        if (!r.error.empty()) failed = true;
    }
    if ((slowN > 0 || mixN > 0) && !serverReady) failed = true;
    if (serverReady && slowN > 0) {
      LinkProxy proxy(server.Port(), std::chrono::milliseconds(delayMs));
      Pair remote = serverPair("slow-", proxy);
      std::fprintf(stderr, "running: %d mixed lines over a %d ms round trip\n", slowN, 2 * delayMs);
      const SlowResult r = RunSlow(slowN, delayMs, slowPull, remote, proxy);
      PrintSlow(r);
      if (!r.error.empty()) failed = true;
    }
    if (serverReady && mixN > 0) {
      LinkProxy proxy(server.Port(), std::chrono::milliseconds(delayMs));
      Pair remote = serverPair("mix-", proxy);
      std::fprintf(stderr, "running: %d interleaved changes over a %d ms round trip\n", mixN, 2 * delayMs);
      const InterleavedResult r = RunInterleaved(mixN, delayMs, remote, proxy);
      PrintInterleaved(r);
      if (!r.error.empty()) failed = true;
    }
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_apply: %s\n", e.what());
    return 1;
  }
}
