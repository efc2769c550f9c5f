// Every value arrives as the application wrote it: values written on both
// sides by a client of its own (support/AppClient.h, not the library), in
// the databases' character set, carried by `replidex sync` both ways, read
// back by that client and compared byte for byte. Inserts, updates (value to
// NULL, NULL to value, '' to value), updates and deletes keyed by each text
// key, and calls of a wrapped procedure whose arguments hold the quote
// marker, quotes, binary bytes and 4-byte UTF-8, on a pair of databases of
// each character set; then `compare` finds the tables the same.
#include <gtest/gtest.h>
#include <iconv.h>

#include <map>

#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// The bytes of a UTF-8 text in another character set (WIN1252 or UTF8);
// nullopt when it has a character that set lacks.
std::optional<std::string> Convert(const std::string& utf8, const std::string& charset) {
  if (charset == "UTF8") return utf8;
  iconv_t cd = ::iconv_open("CP1252", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv cannot convert to CP1252");
  std::string out(utf8.size() + 1, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* outAt = out.data();
  size_t outLeft = out.size();
  const size_t rc = ::iconv(cd, &in, &inLeft, &outAt, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

// A column of the table V: its character set for texts ("" for others).
struct Column {
  const char* name;
  const char* charset;
};
const Column kColumns[] = {{"T4", "UTF8"}, {"T30", "WIN1252"}, {"T40", "UTF8"}, {"O", ""},  {"M", "UTF8"},
                           {"BL", ""},     {"N", ""},          {"I", ""},       {"BI", ""}, {"DB", ""},
                           {"D", ""},      {"TS", ""},         {"TI", ""},      {"BO", ""}, {"NN", "UTF8"}};
const char* const kTable =
    "create table V (ID integer not null primary key, T4 varchar(4) character set UTF8, T30 varchar(30) "
    "character set WIN1252, T40 varchar(40) character set UTF8, O varchar(8) character set OCTETS, M blob sub_type "
    "1 character set UTF8, BL blob sub_type 0, N numeric(18,4), I integer, BI bigint, DB double precision, D date, "
    "TS timestamp, TI time, BO boolean, NN varchar(10) character set UTF8 default '' not null)";

const Column& ColumnOf(const std::string& name) {
  for (const Column& c : kColumns)
    if (name == c.name) return c;
  throw std::runtime_error("no column " + name);
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One value of one column, in UTF-8 for a text (the test gives it to the
// client in the bytes its connection takes).
struct ValueCase {
  std::string what;
  std::string column;
  std::string value;
  bool text() const { return *ColumnOf(column).charset != '\0'; }
};

std::vector<ValueCase> ValueCases() {
  return {
      {"4 two-byte characters in a varchar(4)", "T4", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"a two-byte character at the end of a varchar(4)", "T4", "aaa\xC3\xA9"},
      {"an empty text", "T4", ""},
      {"30 Latin-1 letters in a WIN1252 varchar(30)", "T30", Repeat("\xC3\x80\xC3\x89\xC3\x9C", 10)},
      {"an empty WIN1252 text", "T30", ""},
      {"the euro sign and quotes", "T30", "\xE2\x82\xAC '\"\\%:"},
      {"40 emoji in a varchar(40)", "T40", Repeat("\xF0\x9F\x98\x80", 40)},
      {"Greek, Cyrillic, a combining mark and a zero-width joiner", "T40",
       "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD \xD0\x9A\xD0\xB8\xD1\x80 e\xCC\x81 \xF0\x9F\x91\xA9\xE2\x80\x8D"
       "\xF0\x9F\x92\xBB"},
      {"blanks only", "T40", "   "},
      {"binary bytes with 0x00 in the middle", "O", std::string("\xFF\x00\xFE", 3)},
      {"binary bytes starting with 0x00", "O", std::string("\x00\x01", 2)},
      {"empty binary text", "O", ""},
      {"a text blob of 100,000 characters", "M", Repeat("\xC3\xA9", 100000)},
      {"an empty text blob", "M", ""},
      {"a binary blob with 0x00", "BL", std::string("\x00\xFF\x00", 3)},
      {"the largest numeric(18,4)", "N", "99999999999999.9999"},
      {"a numeric's last decimal", "N", "-0.0001"},
      {"the smallest integer", "I", "-2147483648"},
      {"the largest bigint", "BI", "9223372036854775807"},
      {"the largest double", "DB", "1.7976931348623157e+308"},
      {"negative zero", "DB", "-0"},
      {"the smallest double", "DB", "4.9406564584124654e-324"},
      {"the first date", "D", "0001-01-01"},
      {"the last date", "D", "9999-12-31"},
      {"a timestamp's fourth decimal", "TS", "2024-02-29 23:59:59.9999"},
      {"a time's fourth decimal", "TI", "12:34:56.7891"},
      {"the first tenth of a millisecond", "TI", "00:00:00.0001"},
      {"true", "BO", "TRUE"},
      {"false", "BO", "FALSE"},
      {"blanks in a NOT NULL text", "NN", "  "},
  };
}

// The text keys, each updated and deleted by itself.
std::vector<std::string> KeyCases() {
  return {
      "x",
      "",
      Repeat("\xE6\x97\xA5\xE6\x9C\xAC", 10),  // 20 Japanese characters, 60 bytes
      "\xC3\x9Cn\xC3\xAF",                     // Ünï
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
      "\xD0\x9A\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB",
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89",
      "e\xCC\x81",
      "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
      "O'Hara",
      "\"q\"",
      "a\\b",
      "100%",
      "a:b",
      "\xE2\x82\xAC",
  };
}

// A pair of databases of one default character set, the connection
// character set of the application's client and the --charset given to
// config init (none: the tool's default).
struct Pair {
  const char* name;
  const char* charset;
  const char* client;
  std::vector<std::string> initCharset;
  // The databases on a private server (the tool then writes in batches).
  bool server = false;
};

void PrintTo(const Pair& pair, std::ostream* os) { *os << pair.name; }

// The arguments of the wrapped procedure's calls, in the bytes of a client
// connection character set: what can change a quoting, and bytes of every
// kind the connection can carry.
std::vector<Cell> Arguments(const std::string& client) {
  const std::string marker = client == "UTF8" ? "\xC2\xB2'\xC2\xB2" : "\xB2'\xB2";
  const std::string sup = client == "UTF8" ? "\xC2\xB2" : "\xB2";
  std::vector<Cell> args = {"A" + marker + "B", marker, sup + "'", "'" + sup, marker + marker,
                            "O'Hara",           "'",    "''x''",   "",        std::nullopt};
  if (client != "WIN1252") args.push_back("\xF0\x9F\x98\x80 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB");
  if (client != "UTF8") {
    // Every byte but 0x00 (and, in Windows-1252, the five it leaves
    // undefined), 40 to a call.
    std::string bytes;
    for (int b = 1; b < 256; ++b) {
      const bool undefined = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
      if (client == "NONE" || !undefined) bytes += static_cast<char>(b);
    }
    for (size_t at = 0; at < bytes.size(); at += 40) args.push_back(bytes.substr(at, 40));
  }
  return args;
}

class ToolValues : public FbTest, public ::testing::WithParamInterface<Pair> {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    if (GetParam().server) {
      server_ = std::make_unique<FbServer>(Dir());
      try {
        for (const auto& [login, password] : kServerLogins) server_->AddUser(login, password);
        server_->Start();
      } catch (const SkipServer& e) {
        GTEST_SKIP() << "private Firebird server not available: " << e.what();
      }
      for (const char* name : {"local.fdb", "remote.fdb"}) {
        server_->CreateDatabase(Dir() + "/" + name, "RPLADMIN", 3, GetParam().charset);
        (*name == 'l' ? local_ : remote_) = server_->RemoteName(Dir() + "/" + name);
      }
      user_ = "RPLADMIN";
      password_ = "adminpw";
    } else {
      local_ = NewDatabaseFile("local.fdb", 3, GetParam().charset);
      remote_ = NewDatabaseFile("remote.fdb", 3, GetParam().charset);
    }
    for (const std::string& db : {local_, remote_}) {
      AppClient app(db, GetParam().client, user_, password_);
      app.Exec(kTable);
      app.Exec("create table K (CODE varchar(20) character set UTF8 not null primary key, NAME varchar(20))");
      app.Exec("create table KW (CODE varchar(20) character set WIN1252 not null primary key, NAME varchar(20))");
      app.Exec("create table NOTES (ID integer not null primary key, NOTE varchar(40))");
      app.Exec("create procedure ADD_NOTE (ID integer, NOTE varchar(40)) as begin "
               "insert into NOTES (ID, NOTE) values (:ID, :NOTE); end");
      app.Commit();
      app.Exec("grant insert on NOTES to procedure ADD_NOTE");
      app.Commit();
    }
    std::vector<std::string> init = {"config",    "init",  "--name",       "v",     "--local",       local_,
                                     "--remote",  remote_, "--local-user", "LREPL", "--remote-user", "RREPL",
                                     "--dialect", "3"};
    init.insert(init.end(), GetParam().initCharset.begin(), GetParam().initCharset.end());
    if (server_) init.insert(init.end(), {"--admin", user_});
    Run(init);
    if (server_)
      for (const auto& [which, password] :
           {std::pair<const char*, const char*>{"admin", "adminpw"}, {"local", "lreplpw"}, {"remote", "rreplpw"}})
        Run({"config", "set-password", "--which", which}, std::string(password) + "\n");
    Run({"script", "--tables", "V,K,KW", "--priority", "1", "--procedures", "ADD_NOTE", "--apply"});
    Run({"script", "--side", "remote", "--tables", "V,K,KW", "--procedures", "ADD_NOTE", "--apply"});
    Run({"users", "add", "--side", "local", "RREPL", "--grant"});
    Run({"users", "add", "--side", "remote", "LREPL", "--grant"});
    for (const ValueCase& c : ValueCases())
      if (Bytes(c.column, c.value)) cases_.push_back(c);
    // The log's key columns are varchar(50) in the database's character
    // set: in a NONE database 50 bytes, which the 20 Japanese characters
    // (60 bytes in UTF-8) exceed, and the capture refuses the application's
    // write.
    auto logs = [&](const std::string& k) { return std::string(GetParam().charset) != "NONE" || k.size() <= 50; };
    for (const std::string& k : KeyCases())
      if (Bytes("K", k) && logs(k)) keys_.push_back(k);
    for (const std::string& k : KeyCases())
      if (Convert(k, "WIN1252") && Bytes("KW", k)) latinKeys_.push_back(k);
  }

  ToolResult Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", Dir() + "/replidex.ini"});
    ToolResult r = RunTool(args, Dir() + "/config", input);
    EXPECT_EQ(r.status, 0) << args[2] << ":\n" << r.out << r.err;
    return r;
  }

  // Two syncs: the second finds nothing left.
  void Sync() {
    Run({"sync"});
    ToolResult again = Run({"sync"});
    EXPECT_EQ(again.out.find("FAILED"), std::string::npos) << again.out;
  }

  // The bytes the client sends for a value of a column (K and KW: their
  // keys), nullopt when its connection cannot carry it.
  std::optional<std::string> Bytes(const std::string& column, const std::string& value) const {
    std::string charset = column == "K" ? "UTF8" : column == "KW" ? "WIN1252" : ColumnOf(column).charset;
    if (charset.empty()) return value;
    const std::string client = GetParam().client;
    // A NONE connection takes each column's own bytes.
    return Convert(value, client == "NONE" ? charset : client);
  }
  Cell Value(const ValueCase& c) const { return Bytes(c.column, c.value); }

  // What each row of V must hold in its case's column, by ID.
  struct Expected {
    const ValueCase* c;
    Cell value;
  };

  void Check(const std::string& phase, const std::map<int, Expected>& expected,
             const std::map<std::string, std::vector<Cells>>& keyed) {
    SCOPED_TRACE(phase);
    for (const std::string& db : {local_, remote_}) {
      const std::string side = db == local_ ? "local" : "remote";
      AppClient app(db, GetParam().client, user_, password_);
      std::map<int, Cells> rows;
      for (const Cells& row : app.Query("select ID, " + ColumnList() + " from V order by ID"))
        rows[std::stoi(*row[0])] = row;
      EXPECT_EQ(rows.size(), expected.size()) << side;
      for (const auto& [id, e] : expected) {
        auto found = rows.find(id);
        if (found == rows.end()) {
          ADD_FAILURE() << side << ": no row " << id << " (" << e.c->what << ")";
          continue;
        }
        for (size_t i = 0; i < std::size(kColumns); ++i) {
          const std::string name = kColumns[i].name;
          Cell want = name == e.c->column ? e.value : name == "NN" ? Cell("") : Cell();
          EXPECT_EQ(HexText(found->second[i + 1]), HexText(want))
              << side << " row " << id << ", " << name << ": " << e.c->what;
        }
      }
      for (const auto& [table, want] : keyed)
        EXPECT_EQ(app.Query("select CODE, NAME from " + table + " order by CODE"), want) << side << " " << table;
    }
  }

  // The tool's own comparison finds every table the same on both sides.
  void Compare(const std::string& when) {
    ToolResult compare = Run({"compare", "--tables", "V,K,KW"});
    EXPECT_NE(compare.out.find("3 tables compared: 0 differ."), std::string::npos) << when << ":\n" << compare.out;
  }

  static std::string ColumnList() {
    std::string out;
    for (const Column& c : kColumns) out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
  }

  static inline const std::vector<std::pair<std::string, std::string>> kServerLogins = {
      {"RPLADMIN", "adminpw"}, {"LREPL", "lreplpw"}, {"RREPL", "rreplpw"}};
  std::unique_ptr<FbServer> server_;
  std::string user_ = "SYSDBA", password_;
  std::string local_, remote_;
  std::vector<ValueCase> cases_;
  std::vector<std::string> keys_, latinKeys_;
};

TEST_P(ToolValues, EveryValueAndEveryTextKeyArrivesExactlyBothWays) {
  ASSERT_GT(cases_.size(), 20u);
  std::map<int, Expected> expected;
  std::map<std::string, std::vector<Cells>> keyed;
  // K keys are written on the local side, KW keys on the remote side.
  // The keyed rows as their side holds them, in the engine's order.
  auto written = [&](const std::string& table) {
    std::vector<Cells> rows;
    AppClient app(table == "K" ? local_ : remote_, GetParam().client, user_, password_);
    for (const Cells& row : app.Query("select CODE from " + table + " order by CODE")) rows.push_back({row[0], "n"});
    return rows;
  };

  // Inserts: each value on both sides; rows that start NULL and rows that
  // start as '' for the updates.
  {
    AppClient l(local_, GetParam().client, user_, password_), r(remote_, GetParam().client, user_, password_);
    for (size_t i = 0; i < cases_.size(); ++i) {
      const ValueCase& c = cases_[i];
      const int id = static_cast<int>(i) + 1;
      const std::string insert = "insert into V (ID, " + c.column + ") values (?, ?)";
      l.Exec(insert, {std::to_string(id), Value(c)});
      r.Exec(insert, {std::to_string(1000 + id), Value(c)});
      l.Exec("insert into V (ID) values (?)", {std::to_string(2000 + id)});
      expected[id] = {&c, Value(c)};
      expected[1000 + id] = {&c, Value(c)};
      expected[2000 + id] = {&c, c.column == "NN" ? Cell("") : Cell()};
      if (c.text() && c.column != "O") {
        r.Exec(insert, {std::to_string(3000 + id), Cell("")});
        expected[3000 + id] = {&c, Cell("")};
      }
    }
    for (const std::string& k : keys_) l.Exec("insert into K (CODE, NAME) values (?, 'n')", {Bytes("K", k)});
    for (const std::string& k : latinKeys_) r.Exec("insert into KW (CODE, NAME) values (?, 'n')", {Bytes("KW", k)});
    l.Commit();
    r.Commit();
  }
  keyed["K"] = written("K");
  keyed["KW"] = written("KW");
  ASSERT_EQ(keyed["K"].size(), keys_.size());
  Sync();
  Check("inserts", expected, keyed);

  // Updates: value to NULL on the local side, NULL to value and '' to value
  // on the remote side; the keyed rows by their keys, each on the other side.
  {
    AppClient l(local_, GetParam().client, user_, password_), r(remote_, GetParam().client, user_, password_);
    for (size_t i = 0; i < cases_.size(); ++i) {
      const ValueCase& c = cases_[i];
      const int id = static_cast<int>(i) + 1;
      const std::string update = "update V set " + c.column + " = ? where ID = ?";
      if (c.column != "NN") {
        l.Exec(update, {std::nullopt, std::to_string(id)});
        expected[id].value = std::nullopt;
      }
      EXPECT_EQ(r.Exec(update, {Value(c), std::to_string(2000 + id)}), 1);
      expected[2000 + id].value = Value(c);
      if (expected.count(3000 + id)) {
        EXPECT_EQ(r.Exec(update, {Value(c), std::to_string(3000 + id)}), 1);
        expected[3000 + id].value = Value(c);
      }
    }
    for (const std::string& k : keys_)
      EXPECT_EQ(r.Exec("update K set NAME = 'u' where CODE = ?", {Bytes("K", k)}), 1) << HexText(Bytes("K", k));
    for (const std::string& k : latinKeys_)
      EXPECT_EQ(l.Exec("update KW set NAME = 'u' where CODE = ?", {Bytes("KW", k)}), 1);
    l.Commit();
    r.Commit();
  }
  for (auto& [table, rows] : keyed)
    for (Cells& row : rows) row[1] = "u";
  Sync();
  Check("updates", expected, keyed);
  Compare("after the updates");

  // Deletes by each text key, each on the other side than its insert.
  {
    AppClient l(local_, GetParam().client, user_, password_), r(remote_, GetParam().client, user_, password_);
    for (const std::string& k : keys_) EXPECT_EQ(r.Exec("delete from K where CODE = ?", {Bytes("K", k)}), 1);
    for (const std::string& k : latinKeys_) EXPECT_EQ(l.Exec("delete from KW where CODE = ?", {Bytes("KW", k)}), 1);
    l.Commit();
    r.Commit();
  }
  keyed["K"].clear();
  keyed["KW"].clear();
  Sync();
  Check("deletes", expected, keyed);

  // Calls of the wrapped procedure on both sides: each replays with its
  // argument byte for byte, marker bytes included.
  const std::vector<Cell> args = Arguments(GetParam().client);
  {
    AppClient l(local_, GetParam().client, user_, password_), r(remote_, GetParam().client, user_, password_);
    for (size_t i = 0; i < args.size(); ++i) {
      l.Exec("execute procedure RPL$ADD_NOTE(?, ?)", {std::to_string(i + 1), args[i]});
      r.Exec("execute procedure RPL$ADD_NOTE(?, ?)", {std::to_string(i + 101), args[i]});
    }
    l.Commit();
    r.Commit();
    ASSERT_EQ(l.Query("select ID from NOTES").size(), args.size());
  }
  Sync();
  {
    std::vector<Cells> want;
    for (size_t i = 0; i < args.size(); ++i) want.push_back({std::to_string(i + 1), args[i]});
    for (size_t i = 0; i < args.size(); ++i) want.push_back({std::to_string(i + 101), args[i]});
    for (const std::string& db : {local_, remote_}) {
      AppClient app(db, GetParam().client, user_, password_);
      const std::vector<Cells> got = app.Query("select ID, NOTE from NOTES order by ID");
      ASSERT_EQ(got.size(), want.size()) << db;
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(HexText(got[i][1]), HexText(want[i][1])) << db << " note " << *want[i][0];
    }
  }

  Compare("after the calls");
}

// UTF8 databases as `config init --charset UTF8` sets them up, and as the
// tool's default (the database's own character set) does.
INSTANTIATE_TEST_SUITE_P(Charsets, ToolValues,
                         ::testing::Values(Pair{"UTF8", "UTF8", "UTF8", {"--charset", "UTF8"}},
                                           Pair{"UTF8ByDefault", "UTF8", "UTF8", {}},
                                           Pair{"WIN1252", "WIN1252", "WIN1252", {"--charset", "WIN1252"}},
                                           Pair{"NONE", "NONE", "NONE", {}},
                                           Pair{"UTF8OnAServer", "UTF8", "UTF8", {}, true}),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace replidex::testing
