// The mistakes a new user makes, each with the exact message the tool gives:
// what is wrong and the command that mends it, with the --config (and
// --name) the failing command was given. On copies of the demo's databases.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "DemoTemplate.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class ToolMistakes : public FbTest {
 public:
  void SetUp() override {
    FbTest::SetUp();
    demo_ = Dir() + "/demo";
    ToolResult demo = CopyOfDemo(demo_);
    ASSERT_EQ(demo.status, 0) << demo.err;
    ini_ = demo_ + "/replidex.ini";
    local_ = demo_ + "/local.fdb";
    remote_ = demo_ + "/remote.fdb";
  }
  ToolResult Tool(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, Dir() + "/home", input);
  }
  // {INI}, {LOCAL}, {REMOTE} and {DIR} in an expected text.
  std::string Expand(std::string text) const {
    using demo_template::Replaced;
    return Replaced(Replaced(Replaced(Replaced(text, "{INI}", ini_), "{LOCAL}", local_), "{REMOTE}", remote_), "{DIR}",
                    Dir());
  }
  std::string NewDb(const std::string& name) { return NewDatabaseFile(name); }
  std::string demo_, ini_, local_, remote_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Mistake {
  const char* what;
  // Prepares the mistake; what it returns is kept until the command ran (a
  // connection that holds a file, say).
  std::function<std::shared_ptr<void>(ToolMistakes&)> setup;
  std::vector<std::string> args;
  int status;
  // The message: the whole of standard error, or with `onOutput` one line of
  // standard output (status gives its causes there).
  std::string message;
  bool onOutput = false;
  // The command is given --config FILE of the demo's configuration (without
  // it, it reads the per-user store).
  bool withConfig = true;
};

TEST_F(ToolMistakes, EachMistakeGetsWhatIsWrongAndWhatToRun) {
  const std::string port = std::to_string(ClosedPort());
  auto none = [](ToolMistakes&) { return std::shared_ptr<void>(); };
  const std::vector<Mistake> mistakes = {
      {"tables that differed before the triggers",
       [](ToolMistakes& t) {
         for (const auto& db : {t.local_, t.remote_})
           Sql(db, {"create table PRODUCTS (ID integer not null primary key, NAME varchar(40), PRICE integer)"});
         Sql(t.local_, {"insert into PRODUCTS (ID, NAME, PRICE) values (1, 'Gear', 450)",
                        "insert into PRODUCTS (ID, NAME, PRICE) values (2, 'Bolt', 5)"});
         Sql(t.remote_, {"insert into PRODUCTS (ID, NAME, PRICE) values (1, 'Gear', 460)",
                         "insert into PRODUCTS (ID, NAME, PRICE) values (3, 'Nut', 3)"});
         EXPECT_EQ(t.Tool({"script", "--tables", "PRODUCTS", "--apply"}).status, 0);
         EXPECT_EQ(t.Tool({"script", "--side", "remote", "--tables", "PRODUCTS", "--apply"}).status, 0);
         Sql(t.local_, {"grant all on PRODUCTS to OFFICE", "insert into RPL$TABLES values ('PRODUCTS', null, null)"});
         Sql(t.remote_, {"grant all on PRODUCTS to BRANCH", "insert into RPL$TABLES values ('PRODUCTS', null, null)"});
         return std::shared_ptr<void>();
       },
       {"status"},
       1,
       "  - PRODUCTS differs between the two databases although no change of it is pending (2 rows in the local "
       "database, 2 in the remote one; the rows at the ends of the key order differ): replication carries changes, "
       "not rows that differed before it began; list the differences with 'replidex --config {INI} compare --tables "
       "PRODUCTS' and make the sides equal with 'replidex --config {INI} load --tables PRODUCTS --from local|remote'",
       true},
      {"a mistyped login",
       none,
       {"users", "add", "--side", "local", "OFICE"},
       3,
       "replidex: OFICE is neither a login the database knows nor one of the store's configurations; changes logged "
       "for it would pile up unread (the local database is read as OFFICE): check the name ('replidex --config {INI} "
       "users add --side local OFFICE'), or add it anyway with --force for a login created later\n"},
      {"the login of the other side",
       [](ToolMistakes& t) {
         Sql(t.local_, {"delete from RPL$USERS where LOGIN = 'OFFICE'"});
         return std::shared_ptr<void>();
       },
       {"users", "add", "--side", "local", "BRANCH"},
       0,
       "replidex: warning: BRANCH reads the remote database, not this one; the replicator reads the local database as "
       "OFFICE\n"},
      {"removing a login whose changes wait",
       [](ToolMistakes& t) {
         Sql(t.local_, {"update CUSTOMERS set CITY = 'Bern' where ID = 1"});
         return std::shared_ptr<void>();
       },
       {"users", "remove", "--side", "local", "OFFICE"},
       3,
       "replidex: OFFICE has 2 log rows waiting in the local database (changes the next sync carries to the remote "
       "database), which removing it would leave for nobody: run 'replidex --config {INI} sync' first, or give "
       "--drop-pending to delete them with the login; nothing was changed\n"},
      {"removing the login that reads a side",
       none,
       {"users", "remove", "--side", "local", "OFFICE", "--keep-grants"},
       0,
       "Replication from the local database stops: changes made there from now on are not logged for OFFICE, and no "
       "'replidex sync' carries them to the remote database, not even after it is added again ('replidex --config "
       "{INI} users add --side local OFFICE'); 'replidex --config {INI} compare --repair local' then brings the tables "
       "level.",
       true},
      {"a sync after the login was removed",
       [](ToolMistakes& t) {
         EXPECT_EQ(t.Tool({"users", "remove", "--side", "local", "OFFICE"}).status, 0);
         return std::shared_ptr<void>();
       },
       {"--name", "demo", "sync"},
       3,
       "replidex: the run ended on an error: no permission for SELECT access to TABLE RPL$CONFLICTS; OFFICE may not "
       "read the replication log of the local database {LOCAL}: it is not in its RPL$USERS (not added yet, or taken "
       "out with 'users remove'), so nothing made there is logged for it; add it with 'replidex --config {INI} --name "
       "demo users add --side local OFFICE'\n"},
      {"a replication login without a grant it needs",
       [](ToolMistakes& t) {
         Sql(t.local_, {"revoke delete on CUSTOMERS from OFFICE"});
         return std::shared_ptr<void>();
       },
       {"status"},
       1,
       "  - OFFICE lacks DELETE on CUSTOMERS in the local database: every line of those tables fails there; grant "
       "what replication needs with 'replidex --config {INI} users grant --side local OFFICE' (or run there GRANT "
       "DELETE ON CUSTOMERS TO OFFICE)",
       true},
      {"an empty store under the service",
       [](ToolMistakes& t) {
         WriteFile(t.ini_, "");
         return std::shared_ptr<void>();
       },
       {"sync", "--watch", "--all"},
       5,
       "replidex: no configuration in file {INI}; create one with 'replidex --config {INI} config init --name NAME "
       "--local DB --remote DB --local-user LOGIN --remote-user LOGIN'\n"},
      {"compare without a grant",
       [](ToolMistakes& t) {
         Sql(t.local_, {"revoke all on CUSTOMERS from OFFICE"});
         return std::shared_ptr<void>();
       },
       {"compare", "--tables", "CUSTOMERS"},
       3,
       "replidex: CUSTOMERS: the local database {LOCAL}: no permission for SELECT access to TABLE CUSTOMERS; OFFICE "
       "may not SELECT TABLE CUSTOMERS in the local database {LOCAL}: run there, as its owner or an administrator, "
       "'GRANT SELECT ON CUSTOMERS TO OFFICE' (or 'replidex --config {INI} users grant --side local OFFICE' for all "
       "that a replication login needs)\n"},
      {"an embedded file another program holds",
       [](ToolMistakes& t) {
         auto held = std::make_shared<Conn>(t.local_);
         held->Scalar("select count(*) from CUSTOMERS");
         return std::static_pointer_cast<void>(held);
       },
       {"sync"},
       3,
       "replidex: cannot open the local database {LOCAL} as OFFICE: I/O error during \"lock\" operation for file "
       "\"{LOCAL}\"; Database already opened with engine instance, incompatible with current; another program holds "
       "this file with the embedded engine in its own mode (an isql-fb session, say): quit it and run the command "
       "again, or reach the database through a Firebird server\n"},
      {"a server that does not answer",
       [port](ToolMistakes& t) {
         EXPECT_EQ(
             t.Tool({"config", "init", "--name", "demo", "--remote", "127.0.0.1/" + port + ":/srv/office.fdb"}).status,
             0);
         return std::shared_ptr<void>();
       },
       {"--name", "demo", "sync"},
       3,
       "replidex: cannot open the remote database 127.0.0.1/" + port +
           ":/srv/office.fdb as BRANCH: Unable to complete network request to host \"127.0.0.1\".; Failed to "
           "establish a connection.; no Firebird server answers on 127.0.0.1 port " +
           port +
           ": start it (systemctl start firebird3.0), or check the host and port of the database in 'replidex "
           "--config {INI} --name demo config show'\n"},
      {"a configuration file with a UTF-8 byte order mark",
       [](ToolMistakes& t) {
         WriteFile(t.ini_, "\xEF\xBB\xBF" + ReadFile(t.ini_));
         return std::shared_ptr<void>();
       },
       {"status"},
       5,
       "replidex: the configuration file {INI} starts with a UTF-8 byte order mark, which the tool would read as part "
       "of its first line; save it without one (sed -i '1s/^\\xEF\\xBB\\xBF//' {INI})\n"},
      {"a configuration file in UTF-16",
       [](ToolMistakes& t) {
         std::string wide = "\xFF\xFE";
         for (char c : ReadFile(t.ini_)) wide += std::string(1, c) + '\0';
         WriteFile(t.ini_, wide);
         return std::shared_ptr<void>();
       },
       {"status"},
       5,
       "replidex: the configuration file {INI} is UTF-16 text; the tool reads 8-bit text: convert it (iconv -f UTF-16 "
       "-t WINDOWS-1252 {INI} > new.ini, then move new.ini in its place)\n"},
      {"UTF-16 without a byte order mark",
       [](ToolMistakes& t) {
         std::string wide;
         for (char c : ReadFile(t.ini_)) wide += std::string(1, c) + '\0';
         WriteFile(t.ini_, wide);
         return std::shared_ptr<void>();
       },
       {"status"},
       5,
       "replidex: the configuration file {INI} is UTF-16 text; the tool reads 8-bit text: convert it (iconv -f UTF-16 "
       "-t WINDOWS-1252 {INI} > new.ini, then move new.ini in its place)\n"},
      {"a mistyped subcommand",
       none,
       {"synk"},
       2,
       "replidex: unknown subcommand 'synk'; did you mean 'sync'? (the subcommands are in 'replidex help')\n"},
      {"an option the subcommand does not take",
       none,
       {"sync", "--login", "SYSDBA"},
       2,
       "replidex: unknown option --login for 'replidex sync'; its options are in 'replidex help sync'\n"},
      {"a configuration file that is not there",
       [](ToolMistakes& t) {
         std::filesystem::remove(t.ini_);
         return std::shared_ptr<void>();
       },
       {"status"},
       5,
       "replidex: the configuration file {INI} does not exist; check the path given with --config, or create it with "
       "'replidex --config {INI} config init --name NAME --local DB --remote DB --local-user LOGIN --remote-user "
       "LOGIN'\n"},
      {"--config left out",
       none,
       {"status"},
       5,
       "replidex: no configuration in the per-user store; create one with 'replidex config init --name NAME --local DB "
       "--remote DB --local-user LOGIN --remote-user LOGIN', or name the file that holds yours with --config FILE\n",
       false,
       false},
      {"a mistyped configuration name",
       none,
       {"--name", "demp", "status"},
       5,
       "replidex: no configuration named 'demp' in file {INI} (there is: demo)\n"},
      {"a database never scripted, then sync",
       [](ToolMistakes& t) {
         const std::string bare = t.NewDb("demo/bare.fdb");
         EXPECT_EQ(t.Tool({"config", "init", "--name", "demo", "--remote", bare}).status, 0);
         return std::shared_ptr<void>();
       },
       {"sync"},
       3,
       "replidex: the remote database {DIR}/demo/bare.fdb has no replication schema (RPL$LOG is missing); prepare it with "
       "'replidex --config {INI} script --side remote --tables TABLE,... --apply'\n"},
      {"a database never scripted, then status",
       [](ToolMistakes& t) {
         const std::string bare = t.NewDb("demo/bare.fdb");
         EXPECT_EQ(t.Tool({"config", "init", "--name", "demo", "--remote", bare}).status, 0);
         return std::shared_ptr<void>();
       },
       {"status"},
       1,
       "  - the remote database has no replication schema; prepare it with 'replidex --config {INI} script --side "
       "remote --tables TABLE,... --apply'",
       true},
      {"a table scripted in one database only",
       [](ToolMistakes& t) {
         for (const auto& db : {t.local_, t.remote_})
           Sql(db, {"create table PRODUCTS (ID integer not null primary key, NAME varchar(40))"});
         EXPECT_EQ(t.Tool({"script", "--tables", "PRODUCTS", "--apply"}).status, 0);
         return std::shared_ptr<void>();
       },
       {"status"},
       1,
       "  - PRODUCTS has change-capture triggers in the local database only: changes of the other one are not logged; "
       "script it too with 'replidex --config {INI} script --side remote --tables PRODUCTS --apply'",
       true},
      {"a replication login left out of RPL$USERS",
       [](ToolMistakes& t) {
         Sql(t.local_, {"delete from RPL$USERS where LOGIN = 'OFFICE'"});
         return std::shared_ptr<void>();
       },
       {"status"},
       1,
       "  - OFFICE is not in RPL$USERS of the local database: changes made there are not logged for it ('replidex "
       "--config {INI} users add --side local OFFICE')",
       true},
      {"a conflict code that does not exist",
       none,
       {"conflicts", "choose", "99", "remote"},
       3,
       "replidex: there is no conflict 99 in the local database; 'replidex --config {INI} conflicts' lists the open "
       "ones with their codes\n"},
      {"a table without a primary key",
       [](ToolMistakes& t) {
         for (const auto& db : {t.local_, t.remote_}) Sql(db, {"create table NOTES (ID integer, BODY varchar(40))"});
         return std::shared_ptr<void>();
       },
       {"script", "--tables", "NOTES", "--apply"},
       3,
       "replidex: the table NOTES has no primary key in the local database {LOCAL}, so its changes cannot be "
       "replicated; add one (ALTER TABLE ... ADD PRIMARY KEY (...)) or leave it out (--tables); nothing was "
       "written\n"},
      {"a table name mistyped",
       none,
       {"script", "--tables", "CUSTOMER", "--apply"},
       3,
       "replidex: there is no table CUSTOMER in the catalogue of the local database {LOCAL}; check the name, or create "
       "the table there first: a replicated table exists in both databases, with a primary key\n"},
      {"a line that fails",
       [](ToolMistakes& t) {
         Sql(t.remote_, {"alter table CUSTOMERS add constraint NOT_BERN check (CITY <> 'Bern')"});
         Sql(t.local_, {"update CUSTOMERS set CITY = 'Bern' where ID = 1"});
         EXPECT_EQ(t.Tool({"sync"}).status, 1);
         return std::shared_ptr<void>();
       },
       {"status"},
       1,
       "  - 1 line failed in the last run: it stays in the log, and 'replidex --config {INI} sync' tries it again and "
       "says why it fails",
       true},
      {"a change that waits too long",
       [](ToolMistakes& t) {
         Sql(t.local_, {"update CUSTOMERS set CITY = 'Bern' where ID = 1",
                        "update RPL$LOG set OPERATION_DATE = current_date - 2"});
         return std::shared_ptr<void>();
       },
       {"status", "--max-age", "86400"},
       1,
       "  - the oldest pending change of the local database is 172800 s old (more than 86400 s): no run has carried "
       "it; run 'replidex --config {INI} sync', or see why the service does not ('systemctl status replidex-sync')",
       true},
      {"a store without a frequency under --watch",
       [](ToolMistakes& t) {
         EXPECT_EQ(t.Tool({"config", "init", "--name", "demo", "--frequency", "0"}).status, 0);
         return std::shared_ptr<void>();
       },
       {"sync", "--watch"},
       5,
       "replidex: configuration 'demo' has no AutoReplicateFrequency; set one with 'replidex --config {INI} config "
       "init --name demo --frequency SECONDS'\n"},
  };
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.what);
    // Each on a fresh copy of the demo's folder.
    std::filesystem::remove_all(demo_);
    ASSERT_EQ(CopyOfDemo(demo_).status, 0);
    std::shared_ptr<void> held = m.setup(*this);
    ToolResult r = m.withConfig ? Tool(m.args) : RunTool(m.args, Dir() + "/home");
    held.reset();
    EXPECT_EQ(r.status, m.status) << r.out << r.err;
    const std::string want = Expand(m.message);
    if (m.onOutput) {
      const std::vector<std::string> lines = Lines(r.out);
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\nnot a line of:\n" << r.out;
    } else {
      EXPECT_EQ(r.err, want);
    }
  }
}

// The demo's databases are of dialect 3, where the log's DATE keeps the day
// of a change and not its time: a change of today is 0 s old, not the time
// since midnight, and one of two days ago 172800 s, in the document and in
// the text alike.
TEST_F(ToolMistakes, APendingChangeIsNeverOlderThanItIs) {
  Sql(local_, {"update CUSTOMERS set CITY = 'Bern' where ID = 1"});
  ToolResult today = Tool({"status", "--json", "--max-age", "60"});
  EXPECT_EQ(today.status, 0) << today.out << today.err;
  EXPECT_NE(today.out.find("\"pending_lines\": 2, \"oldest_pending_age_seconds\": 0,"), std::string::npos) << today.out;
  Sql(local_, {"update RPL$LOG set OPERATION_DATE = current_date - 2"});
  ToolResult old = Tool({"status", "--json"});
  EXPECT_EQ(old.status, 0) << old.out << old.err;
  EXPECT_NE(old.out.find("\"oldest_pending_age_seconds\": 172800,"), std::string::npos) << old.out;
}

// A run that cannot start has its document under --json, with the error and
// the exit status, valid by the schema.
TEST_F(ToolMistakes, SyncJsonGivesADocumentForARunThatCannotStart) {
  const std::string port = std::to_string(ClosedPort());
  ASSERT_EQ(Tool({"config", "init", "--name", "demo", "--remote", "127.0.0.1/" + port + ":/srv/office.fdb"}).status, 0);
  ToolResult r = Tool({"sync", "--json"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(SchemaFault(Dir(), r.out, "sync", true), "") << r.out;
  EXPECT_NE(r.out.find("\"result\": \"not_started\", \"exit_status\": 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no Firebird server answers on 127.0.0.1 port " + port), std::string::npos) << r.out;
  ToolResult missing = RunTool({"--config", Dir() + "/none.ini", "sync", "--json"}, Dir() + "/home");
  EXPECT_EQ(missing.status, 5) << missing.err;
  EXPECT_EQ(SchemaFault(Dir(), missing.out, "sync", true), "") << missing.out;
  EXPECT_NE(missing.out.find("\"result\": \"not_started\", \"exit_status\": 5"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace replidex::testing
