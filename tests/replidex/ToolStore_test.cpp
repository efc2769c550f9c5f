// Damaged and unusual configuration stores, in both formats (the per-user
// store and an INI file given with --config): each command gives its exit
// status and one line, and the file stays byte for byte as it was unless
// the command was meant to change it (then only the line it changes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "ToolRunner.h"
#include "support/UserConfigScratch.h"

namespace replidex::testing {
namespace {

namespace fs = std::filesystem;

// Splits at '\n' alone, so with CRLF text each piece keeps its '\r' and a changed line ending
// shows up as a changed line. A final line break adds no empty piece: "a\nb\n" and "a\nb" both
// give two lines, which is why Check compares the last byte separately.
std::vector<std::string> SplitKeepingCr(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The text with the first line that starts with `prefix` replaced by
// `line`; fails the test when there is none.
std::string ReplaceLine(const std::string& text, const std::string& prefix, const std::string& line) {
  // The rfind only tells whether there is a match; the find then takes the first one, and the + 1
  // steps over the line break to the prefix itself. Without the test, npos + 1 would wrap to 0 and
  // pass for a match at the start of the text.
  size_t at = text.rfind("\n" + prefix) != std::string::npos ? text.find("\n" + prefix) + 1 : std::string::npos;
  // A match on the very first line has no line break before it, so the search above cannot see it;
  // it comes first and therefore wins.
  if (text.rfind(prefix, 0) == 0) at = 0;
  EXPECT_NE(at, std::string::npos) << prefix;
  // EXPECT_NE records the failure but goes on, and substr(0, at) with the later find needs a real
  // position.
  if (at == std::string::npos) return text;
  size_t end = text.find('\n', at);
  // The tail starts at the old line's '\n', so `line` is passed without a line break, and a last
  // line that had none still has none.
  return text.substr(0, at) + line + (end == std::string::npos ? "" : text.substr(end));
}

// The text with `lines` put right after the first line starting with `prefix`.
std::string InsertAfter(const std::string& text, const std::string& prefix, const std::string& lines) {
  // The prefix has to occur in the text: nothing here reports a missing one, as ReplaceLine does.
  size_t at = text.rfind(prefix, 0) == 0 ? 0 : text.find("\n" + prefix) + 1;
  size_t end = text.find('\n', at);
  // The cut comes after the header's line break, so `lines` must bring its own final '\n' or its
  // last line would join the one that follows.
  return text.substr(0, end + 1) + lines + text.substr(end + 1);
}

// Expects text with plain '\n' endings; an existing "\r\n" would come out as "\r\r\n".
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

struct StoreCase {
  const char* what;
  bool perUser;                                           // else an INI file given with --config
  std::function<std::string(const std::string&)> damage;  // from the good file
  std::vector<std::string> args;                          // --config is added for INI files
  std::string input;
  int status;
  std::string part;     // of the one error line, or of the output when status is 0
  std::string changed;  // prefix of the one line the command changes; empty: none
  std::string becomes;  // that line afterwards; empty: any new text
  bool removeKey = false;
};

// The fixture holds no state: Check makes a new scratch folder and store for each case, so damage
// done in one row cannot reach the next.
class ToolStore : public ::testing::Test {
 protected:
  // A store holding two configurations, one with a protected password.
  std::string MakeGoodStore(UserConfigScratch& s, bool perUser, std::string& file) {
    // Stays empty for the per-user store, whose commands find it through the configuration folder
    // that RunTool is given.
    std::vector<std::string> where;
    if (!perUser) where = {"--config", s.Path("replidex.ini")};
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
      args.insert(args.end(), where.begin(), where.end());
      ToolResult r = RunTool(args, s.ConfigDir(), input);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    // The damage functions search for these exact values, such as /data/hq.fdb and
    // /data/branch.fdb; changing one here means changing it there too.
    run({"config", "init", "--name", "Office", "--local", "/data/branch.fdb", "--remote", "/data/hq.fdb",
         "--local-user", "branch", "--remote-user", "hq", "--tables-file", "/lists/t.ini"});
    // The password goes in on standard input. Check later looks for this same text in both output
    // streams, so the two must stay equal.
    run({"config", "set-password", "--name", "Office", "--which", "remote"}, "pw-of-hq\n");
    // A second configuration lets a case damage Office and write to Other, which shows whether
    // damage in one part affects a command on another.
    run({"config", "init", "--name", "Other", "--local", "/o/l.fdb", "--remote", "/o/r.fdb", "--local-user", "l2",
         "--remote-user", "r2", "--tables-file", "/lists/o.ini"});
    if (perUser) {
      // The file name is taken from the folder instead of being assumed. The folder should hold a
      // single file, since the last entry visited wins; if it is empty, `file` stays empty and
      // Check stops at its first assertion.
      for (auto& e : fs::directory_iterator(s.ConfigDir() + "/replidex/registry")) file = e.path().string();
    } else {
      file = s.Path("replidex.ini");
    }
    return UserConfigScratch::Read(file);
  }

  void Check(const StoreCase& c) {
    // The same `what` appears in both formats, so the trace needs the format to tell the rows
    // apart.
    SCOPED_TRACE(std::string(c.perUser ? "per-user store: " : "INI file: ") + c.what);
    UserConfigScratch s;
    std::string file;
    const std::string good = MakeGoodStore(s, c.perUser, file);
    ASSERT_FALSE(file.empty());
    const std::string before = c.damage ? c.damage(good) : good;
    UserConfigScratch::Write(file, before);
    const std::string key = s.ConfigDir() + "/replidex/protection.key";
    if (c.removeKey) {
      // remove returns false when there was no file, so this also proves that making the store had
      // created the key. Otherwise the check at the end, that no key file exists, could look at
      // the wrong path and still pass.
      ASSERT_TRUE(fs::remove(key));
    }
    std::vector<std::string> args = c.args;
    if (!c.perUser) args.insert(args.end(), {"--config", file});
    ToolResult r = RunTool(args, s.ConfigDir(), c.input);

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      std::vector<std::string> lines = Lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      // rfind with position 0 can match only at the start, so this is a test for the prefix.
      EXPECT_EQ(lines[0].rfind("replidex: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.part), std::string::npos) << lines[0];
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(c.part), std::string::npos) << r.out;
    }
    // Checked whatever the status: neither a success nor an error message may show the stored
    // password in plain text.
    EXPECT_EQ(r.out.find("pw-of-hq"), std::string::npos);
    EXPECT_EQ(r.err.find("pw-of-hq"), std::string::npos);

    const std::string after = UserConfigScratch::Read(file);
    if (c.changed.empty()) {
      EXPECT_EQ(after, before) << "the file changed";
    } else {
      std::vector<std::string> a = SplitKeepingCr(before), b = SplitKeepingCr(after);
      // The loop below indexes both lists by the size of the first, so a difference has to stop
      // here. It also means a command may replace a line but not add or remove one.
      ASSERT_EQ(a.size(), b.size()) << after;
      int changedLines = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        ++changedLines;
        EXPECT_EQ(a[i].rfind(c.changed, 0), 0u) << "changed: " << a[i] << " -> " << b[i];
        // Left empty by the set-password rows, whose new protected text is not known beforehand;
        // for them it is enough that the right line changed.
        if (!c.becomes.empty()) {
          EXPECT_EQ(b[i], c.becomes);
        }
      }
      // Zero would mean that the command reported success without writing anything.
      EXPECT_EQ(changedLines, 1) << after;
      // Catches a final line break that was added or lost, which the split lines cannot show. An
      // empty result counts as 0 here, so back() is not called on an empty string.
      EXPECT_EQ(after.size() >= 1 ? after.back() : 0, before.back()) << "the file ends as it did";
    }
    if (c.removeKey) {
      EXPECT_FALSE(fs::exists(key)) << "a read-only command created a key file";
    }
  }
};

TEST_F(ToolStore, DamagedFilesKeepEverythingAndSayWhere) {
  const std::string longText(300, 'x');
  const std::string longPassword(120, 'p');
  auto brokenHeaderReg = [](const std::string& g) { return ReplaceLine(g, "[Office]", "[Office"); };
  auto lostQuoteReg = [](const std::string& g) {
    return ReplaceLine(g, "\"RemoteDBName\"=\"/data/hq.fdb\"", "\"RemoteDBName\"=\"/data/hq.fdb");
  };
  auto randomBytes = [](const std::string&) { return std::string("\x9a\x01garbage\x00\xff[\n\"x\x1b", 16); };
  auto duplicateReg = [](const std::string& g) { return g + "[office]\n\"LocalDBName\"=\"/dup.fdb\"\n"; };
  auto commentsReg = [](const std::string& g) {
    return InsertAfter(g, "[Office]", "; kept: a note of the administrator\n\"Custom\"=\"mine\"\n\n");
  };
  auto damagedSecretReg = [](const std::string& g) {
    return ReplaceLine(g, "\"RemotePassword\"=", "\"RemotePassword\"=\"rdxp1:AAAAbroken\"");
  };
  auto longReg = [&](const std::string& g) {
    return ReplaceLine(g, "\"LocalDBName\"=\"/data/branch.fdb\"", "\"LocalDBName\"=\"" + longText + "\"");
  };
  auto orphanIni = [](const std::string& g) { return "; written by hand\n[Broken\nx=1\n" + g; };
  auto richIni = [](const std::string& g) {
    return WithCrLf(InsertAfter(g, "[Office]", "; kept: a note\nCustom=mine\n\n") +
                    "# the end\n[office]\nExtra=1\nnot an entry\n");
  };
  auto damagedSecretIni = [](const std::string& g) {
    return ReplaceLine(g, "RemotePassword=", "RemotePassword=rdxp1:AAAAbroken");
  };
  auto longIni = [&](const std::string& g) {
    return ReplaceLine(g, "LocalDBName=/data/branch.fdb", "LocalDBName=" + longText);
  };
  auto noTrailingNewlineIni = [](const std::string& g) { return g.substr(0, g.size() - 1); };
  const std::vector<std::string> initOther = {"config", "init", "--name", "Other", "--remote", "/o/new.fdb"};
  const std::vector<std::string> initOffice = {"config", "init", "--name", "Office", "--remote", "/data/new.fdb"};
  const std::vector<std::string> show = {"config", "show", "--name", "Office"};
  const std::vector<std::string> setRemote = {"config", "set-password", "--name", "Office", "--which", "remote"};

  const StoreCase cases[] = {
      // The per-user store refuses to write over what it could not read,
      // and no command works on a part of it.
      {"broken subkey header: show", true, brokenHeaderReg, show, "", 5, "line 2: a subkey header", "", ""},
      {"broken subkey header: write to another configuration", true, brokenHeaderReg, initOther, "", 5,
       "cannot be read whole (line 2", "", ""},
      {"value without its closing quote", true, lostQuoteReg, initOffice, "", 5, "closing quote", "", ""},
      {"random bytes", true, randomBytes, initOther, "", 5, "line 1:", "", ""},
      {"random bytes: list", true, randomBytes, {"config", "list"}, "", 5, "repair or remove it", "", ""},
      {"a subkey twice", true, duplicateReg, initOffice, "", 5, "appears a second time", "", ""},
      {"comments and unknown values survive a write", true, commentsReg, initOffice, "", 0, "Updated",
       "\"RemoteDBName\"=", "\"RemoteDBName\"=\"/data/new.fdb\""},
      {"a damaged password: show", true, damagedSecretReg, show, "", 0, "unreadable remote password", "", ""},
      {"a damaged password: set-password replaces it", true, damagedSecretReg, setRemote, "new-pw\n", 0,
       "Stored the password", "\"RemotePassword\"=", ""},
      {"a damaged password: another command", true, damagedSecretReg, initOffice, "", 0, "Updated",
       "\"RemoteDBName\"=", "\"RemoteDBName\"=\"/data/new.fdb\""},
      {"a value too long for its field", true, longReg, show, "", 5, "more than the 200", "", ""},
      {"a password too long for its field", true, nullptr, setRemote, longPassword + "\n", 3, "more than the 100", "",
       ""},
      {"a value too long on the command line",
       true,
       nullptr,
       {"config", "init", "--name", "Office", "--local", "/" + longText},
       "",
       2,
       "more than the 200",
       "",
       ""},
      {"the key file is missing: show", true, nullptr, show, "", 0, "missing", "", "", true},
      {"the key file is missing: list", true, nullptr, {"config", "list"}, "", 0, "Office", "", "", true},

      // INI files keep every line they do not understand, and write only
      // the line that changes.
      {"broken header", false, orphanIni, initOffice, "", 0, "Updated", "RemoteDBName=", "RemoteDBName=/data/new.fdb"},
      {"comments, unknown keys, a repeated section, CRLF", false, richIni, initOther, "", 0, "Updated",
       "RemoteDBName=/o/r.fdb", "RemoteDBName=/o/new.fdb\r"},
      {"no line break at the end", false, noTrailingNewlineIni, initOffice, "", 0, "Updated",
       "RemoteDBName=", "RemoteDBName=/data/new.fdb"},
      {"random bytes", false, randomBytes, show, "", 5, "no configuration", "", ""},
      {"a damaged password: show", false, damagedSecretIni, show, "", 0, "unreadable remote password", "", ""},
      {"a damaged password: set-password replaces it", false, damagedSecretIni, setRemote, "new-pw\n", 0,
       "Stored the password", "RemotePassword=", ""},
      {"a value too long for its field", false, longIni, initOther, "", 5, "entry LocalDBName", "", ""},
      {"a password too long for its field", false, nullptr, setRemote, longPassword + "\n", 3, "more than the 100", "",
       ""},
      {"the key file is missing: show", false, nullptr, show, "", 0, "Protection key \"", "", "", true},
  };
  for (const auto& c : cases) Check(c);
}

// After a damaged password was replaced, it reads back; and a command that
// needs a password it cannot read names it instead of connecting without.
TEST_F(ToolStore, AReplacedPasswordReadsBackAndAnUnreadableOneIsNamed) {
  UserConfigScratch s;
  std::string file;
  const std::string good = MakeGoodStore(s, false, file);
  UserConfigScratch::Write(file, ReplaceLine(good, "RemotePassword=", "RemotePassword=rdxp1:AAAAbroken"));
  ToolResult status = RunTool({"status", "--config", file, "--name", "Office"}, s.ConfigDir());
  EXPECT_EQ(status.status, 5);
  EXPECT_NE(status.err.find("RemotePassword of configuration Office"), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("set-password --which remote"), std::string::npos) << status.err;
  ASSERT_EQ(RunTool({"config", "set-password", "--config", file, "--name", "Office", "--which", "remote"},
                    s.ConfigDir(), "new-pw\n")
                .status,
            0);
  ToolResult show = RunTool({"config", "show", "--config", file, "--name", "Office"}, s.ConfigDir());
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out.find("unreadable"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("UNREADABLE"), std::string::npos) << show.out;
}

// A configuration path that is not a regular file is refused at once: a
// FIFO would hang the tool, /dev/zero never ends.
TEST_F(ToolStore, AConfigurationPathThatIsNotARegularFileIsRefused) {
  UserConfigScratch s;
  const std::string fifo = s.Path("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(s.Path("folder.ini"));
  struct Case {
    std::string path;
    std::string part;
  } cases[] = {
      {fifo, "is not a regular file"}, {"/dev/zero", "is not a regular file"}, {s.Path("folder.ini"), "is a folder"}};
  for (const auto& c : cases) {
    for (const char* action : {"show", "init"}) {
      SCOPED_TRACE(c.path + " " + action);
      std::vector<std::string> args = {"config", action, "--config", c.path, "--name", "X"};
      if (std::string(action) == "init")
        args.insert(args.end(), {"--local", "/a", "--remote", "/b", "--local-user", "a", "--remote-user", "b"});
      ToolProcess p(args, s.ConfigDir());
      ToolResult r = p.Wait(20000);
      EXPECT_EQ(r.status, 5) << r.out << r.err;
      ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find(c.part), std::string::npos) << r.err;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

}  // namespace
}  // namespace replidex::testing
