// Two processes that embed the engine with one private root: one has the
// engine loaded (its character-set module mapped and in use) while the
// other prepares the same root again. Preparing rewrote the module in place,
// and the first process died of SIGBUS; now every file of the root is
// replaced by a rename, and a mapped one stays whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

namespace fs = std::filesystem;
const char* const kChildEnv = "REPLIDEX_SHARED_ROOT_CHILD";  // "engine|ROOT|DB" or "prepare|ROOT"

bool For(double seconds, const std::function<void()>& step) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) step();
  return true;
}

// The children's side; skipped in an ordinary run.
TEST(SharedRootChildFb, Role) {
  const char* given = std::getenv(kChildEnv);
  if (!given) GTEST_SKIP() << "runs only as a child of SharedRootFb";
  const std::string s = given;
  const size_t a = s.find('|'), b = s.find('|', a + 1);
  const std::string role = s.substr(0, a), root = s.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  if (role == "prepare") {
    For(2.5, [&] { PrepareFirebirdRoot(root); });
    return;
  }
  UsePrivateFirebirdRoot(root);
  const std::string db = s.substr(b + 1);
  TFbCreateOptions options;
  options.CharSet = "WIN1252";
  CreateFbDatabase(db, options);
  Sql(db, "create table T (S varchar(40))");
  // A UTF8 connection to a WIN1252 database: every text goes through the
  // character-set module.
  Conn c(db, "SYSDBA", "", 0, "UTF8");
  int n = 0;
  For(3.0, [&] {
    c.Exec("insert into T (S) values ('Gr\xc3\xbc\xc3\x9f"
           "e " +
           std::to_string(++n) + "')");
    EXPECT_EQ(c.Scalar("select count(*) from T where S starting with 'Gr\xc3\xbc\xc3\x9f"
                       "e'"),
              std::to_string(n));
  });
  c.Commit();
}

TEST(SharedRootFb, TwoProcessesSharingARootNeverCrash) {
  TempDir dir;
  const std::string root = dir.File("root");
  PrepareFirebirdRoot(root);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> argv = {self, "--gtest_filter=SharedRootChildFb.Role"};
  Process engine(argv, {std::string(kChildEnv) + "=engine|" + root + "|" + dir.File("t.fdb")}, {"FIREBIRD"},
                 dir.File("engine.log"));
  // The engine is loaded by the time the other one prepares the root.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Process prepare(argv, {std::string(kChildEnv) + "=prepare|" + root}, {"FIREBIRD"}, dir.File("prepare.log"));
  const ProcessResult p = prepare.Finish(60000);
  const ProcessResult e = engine.Finish(60000);
  EXPECT_EQ(p.signal, 0) << ReadFile(dir.File("prepare.log"));
  EXPECT_EQ(p.status, 0) << ReadFile(dir.File("prepare.log"));
  EXPECT_NE(e.signal, SIGBUS) << "the engine's process died of SIGBUS";
  EXPECT_EQ(e.signal, 0) << ReadFile(dir.File("engine.log"));
  EXPECT_EQ(e.status, 0) << ReadFile(dir.File("engine.log"));
}

}  // namespace
}  // namespace replidex::testing
