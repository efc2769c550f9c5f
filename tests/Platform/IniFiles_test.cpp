#include <replidex/Platform/IniFiles.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files.h"
#include "support/UserConfigScratch.h"

using namespace replidex;
using replidex::testing::UserConfigScratch;

namespace {

// Copies the names out of the TStringList so that a test can compare both the names and their
// order in one expectation.
std::vector<std::string> Sections(TCustomIniFile& ini) {
  TStringList l;
  ini.ReadSections(l);
  return l.Items();
}

// Looks at the direct entries of the folder and does not descend into subfolders. A count of 0
// after a failed save means the temporary file was removed.
int CountTempFiles(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(IniFile, MissingFileReadsEmptyAndWritesRoundTrip) {
  UserConfigScratch s;
  std::string path = s.Path("a.ini");
  {
    TIniFile ini(path);
    EXPECT_TRUE(Sections(ini).empty());
    EXPECT_EQ(ini.ReadString("X", "Y", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("X", "Y", 7), 7);
    EXPECT_FALSE(UserConfigScratch::Exists(path)) << "reading creates nothing";
    ini.WriteString("Second", "Name", "value with = sign");
    ini.WriteInteger("Second", "Count", -12);
    // A bare value loses its outer blanks on loading, as "spaced" does in the damaged file test.
    // Padded text, and text with quotes of its own, therefore needs a stored form that keeps them.
    ini.WriteString("First", "Text", "  padded  ");
    ini.WriteString("First", "Quoted", "\"q\"");
    ini.WriteString("First", "Empty", "");
    ini.WriteString("First", "Latin", "caf\xE9 \xB2\xA7");
    ini.UpdateFile();
  }
  // This second object has to parse the file, so the values below come from the disk and not from
  // the first object's memory.
  TIniFile ini(path);
  // Sections keep the order in which they were first written, which here is not alphabetical.
  EXPECT_EQ(Sections(ini), (std::vector<std::string>{"Second", "First"}));
  EXPECT_EQ(ini.ReadString("second", "NAME", ""), "value with = sign") << "names ignore case";
  EXPECT_EQ(ini.ReadInteger("Second", "Count", 0), -12);
  EXPECT_EQ(ini.ReadString("First", "Text", ""), "  padded  ");
  EXPECT_EQ(ini.ReadString("First", "Quoted", ""), "\"q\"");
  // ValueExists tells a stored empty value from an absent one. The default "x" below is not used,
  // because the name is there.
  EXPECT_TRUE(ini.ValueExists("First", "Empty"));
  EXPECT_EQ(ini.ReadString("First", "Empty", "x"), "");
  EXPECT_EQ(ini.ReadString("First", "Latin", ""), "caf\xE9 \xB2\xA7");
  EXPECT_EQ(UserConfigScratch::Read(path).substr(0, 8), "[Second]");
}

TEST(IniFile, EraseSectionAndUpdateWithoutChangesLeaveFileAlone) {
  UserConfigScratch s;
  std::string path = s.Path("b.ini");
  UserConfigScratch::Write(path, "[A]\nx=1\n[B]\ny=2\n");
  {
    TIniFile ini(path);
    ini.EraseSection("a");
    ini.EraseSection("missing");
    EXPECT_EQ(Sections(ini), (std::vector<std::string>{"B"}));
  }  // the destructor writes what is pending
  EXPECT_EQ(UserConfigScratch::Read(path), "[B]\ny=2\n");
  struct stat before, after;
  ::stat(path.c_str(), &before);
  {
    TIniFile ini(path);
    ini.UpdateFile();
  }
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing to write, no new file";
}

TEST(IniFile, DamagedFileLoadsWhatCanBeRead) {
  UserConfigScratch s;
  std::string path = s.Path("damaged.ini");
  UserConfigScratch::Write(path, "stray=before any section\r\n"
                                 "[Good]\r\n"
                                 "a=1\r\n"
                                 "line without equals\n"
                                 "=no name\n"
                                 "; comment=not an entry\n"
                                 "a=second a is not read\n"
                                 "num=12x\n"
                                 "  spaced  =  value  \n"
                                 "[Broken\n"
                                 "b=belongs to no section\n"
                                 "[Good]\n"
                                 "c=3\n"
                                 "[we[ir]d]\n"
                                 "hi=\xFF\xFE\x80\n"
                                 "[]\n"
                                 "e=empty section name\n"
                                 "[tail");
  TIniFile ini(path);
  EXPECT_EQ(Sections(ini), (std::vector<std::string>{"Good", "we[ir]d", ""}));
  EXPECT_EQ(ini.ReadString("Good", "a", ""), "1");
  EXPECT_EQ(ini.ReadInteger("Good", "num", 99), 99) << "an integer that is not a number gives the default";
  EXPECT_EQ(ini.ReadString("Good", "spaced", ""), "value");
  EXPECT_EQ(ini.ReadString("Good", "c", ""), "3") << "a repeated section continues the first";
  EXPECT_FALSE(ini.ValueExists("Good", "b"));
  EXPECT_FALSE(ini.ValueExists("Good", "line without equals"));
  EXPECT_FALSE(ini.ValueExists("Good", "stray"));
  EXPECT_EQ(ini.ReadString("we[ir]d", "hi", ""), "\xFF\xFE\x80");
  EXPECT_EQ(ini.ReadString("", "e", ""), "empty section name");
  TStringList names;
  ini.ReadSection("Good", names);
  EXPECT_EQ(names.Items(), (std::vector<std::string>{"a", "num", "spaced", "c"}));

  // Writing keeps the lines it does not understand and cleans up the
  // repeated name it replaces.
  ini.WriteString("Good", "a", "new");
  ini.UpdateFile();
  std::string text = UserConfigScratch::Read(path);
  EXPECT_NE(text.find("line without equals"), std::string::npos);
  EXPECT_NE(text.find("[Broken"), std::string::npos);
  EXPECT_EQ(text.find("second a"), std::string::npos);
  TIniFile again(path);
  EXPECT_EQ(again.ReadString("Good", "a", ""), "new");
  EXPECT_EQ(Sections(again), Sections(ini));
}

TEST(IniFile, IntegerText) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {{"42", 42},
               {" -7 ", -7},
               {"+3", 3},
               {"0x1F", 31},
               {"$ff", 255},
               {"abc", -1},
               {"", -1},
               {"12abc", -1},
               {"99999999999", -1},
               {"2147483647", 2147483647},
               {"-2147483648", INT32_MIN},
               {"2147483648", -1},
               {"0xFFFFFFFF", -1},
               {"1.5", -1}};
  for (const Case& c : cases) {
    int32_t v = -1;
    if (!TryIniStrToInt(c.text, v)) v = -1;
    EXPECT_EQ(v, c.expected) << c.text;
  }
}

TEST(IniFile, TextsThatWouldBreakTheFileAreRefused) {
  UserConfigScratch s;
  TIniFile ini(s.Path("c.ini"));
  // Each of these texts would read back as something else. A line break would start a new line, an
  // equals sign in a name would split it early, a name that begins with a bracket would look like
  // a header, and an entry without a name is ignored on loading.
  EXPECT_THROW(ini.WriteString("S", "k", "two\nlines"), EIniFileError);
  EXPECT_THROW(ini.WriteString("S\n[Other]", "k", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("S", "a=b", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("S", "[x", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteInteger("S", "", 1), EIniFileError);
  // A refused write leaves nothing pending, so neither UpdateFile nor the destructor has anything
  // of it to store.
  EXPECT_FALSE(ini.Modified());
  // Brackets and separators in section names pass through.
  ini.WriteString("a]b\\c/d", "k", "v");
  ini.UpdateFile();
  TIniFile back(s.Path("c.ini"));
  EXPECT_EQ(Sections(back), (std::vector<std::string>{"a]b\\c/d"}));
}

TEST(IniFile, EmptyFileNameReadsEmptyAndCannotBeWritten) {
  TIniFile ini("");
  EXPECT_TRUE(Sections(ini).empty());
  // This changes memory only, so it succeeds without a file name. The error comes when the change
  // has to go to disk.
  ini.WriteString("S", "k", "v");
  EXPECT_THROW(ini.UpdateFile(), EFileError);
}

TEST(IniFile, InterruptedSaveLeavesThePreviousFileWhole) {
  UserConfigScratch s;
  std::string path = s.Path("safe.ini");
  const std::string previous = "[Keep]\nall=of it\n";
  UserConfigScratch::Write(path, previous);

  // An error between writing and renaming.
  std::string seenTemp;
  // The hook gets the path of the temporary file once its content is written, so reading it here
  // sees what the rename would have put in place. The throw then leaves UpdateFile before that
  // rename.
  SetBeforeRenameHookForTesting([&](const std::string& temp) {
    seenTemp = temp;
    EXPECT_NE(UserConfigScratch::Read(temp).find("[New]"), std::string::npos) << "the new file is complete";
    throw EFileError("interrupted");
  });
  {
    // This object goes out of scope while the hook is still set, so another save attempted by its
    // destructor would be stopped in the same way.
    TIniFile ini(path);
    ini.WriteString("New", "x", std::string(100000, 'y'));
    EXPECT_THROW(ini.UpdateFile(), EFileError);
  }
  // The hook is set through a free function and outlives the object, so it is cleared here.
  // Otherwise it would interrupt later saves as well.
  SetBeforeRenameHookForTesting(nullptr);
  EXPECT_FALSE(seenTemp.empty());
  EXPECT_EQ(UserConfigScratch::Read(path), previous);
  EXPECT_EQ(CountTempFiles(s.Dir()), 0);

  // The process dies between writing and renaming.
  EXPECT_EXIT(
      {
        SetBeforeRenameHookForTesting([](const std::string&) { ::raise(SIGKILL); });
        TIniFile ini(path);
        ini.WriteString("New", "x", "y");
        ini.UpdateFile();
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // EXPECT_EXIT runs its block in a child process, so the kill and the hook set there do not reach
  // this one. SIGKILL cannot be caught and no destructor runs, so the child may leave its
  // temporary file behind, and no count of such files is checked here.
  EXPECT_EQ(UserConfigScratch::Read(path), previous);
  TIniFile ini(path);
  EXPECT_EQ(Sections(ini), (std::vector<std::string>{"Keep"}));
  EXPECT_EQ(ini.ReadString("Keep", "all", ""), "of it");
}

TEST(IniFile, ReadOnlyFileOrMissingFolderRaisesAndKeepsTheFile) {
  UserConfigScratch s;
  std::string path = s.Path("ro.ini");
  UserConfigScratch::Write(path, "[A]\nx=1\n");
  ::chmod(path.c_str(), 0444);
  {
    // Renaming over a file needs write permission on the folder, not on the file, so the rename
    // alone would replace a read-only file. The update has to look at the target itself to refuse
    // this.
    TIniFile ini(path);
    ini.WriteString("A", "x", "2");
    EXPECT_THROW(ini.UpdateFile(), EFileError);
  }
  EXPECT_EQ(UserConfigScratch::Read(path), "[A]\nx=1\n");
  ::chmod(path.c_str(), 0644);

  TIniFile nowhere(s.Path("no/such/folder/x.ini"));
  nowhere.WriteString("A", "x", "1");
  try {
    nowhere.UpdateFile();
    FAIL() << "no error";
  } catch (const EFileError& e) {
    EXPECT_NE(std::string(e.what()).find("no/such/folder/x.ini"), std::string::npos) << e.what();
  }

  if (::geteuid() != 0) {  // root writes into read-only folders anyway
    std::string dir = s.Path("rodir");
    std::filesystem::create_directory(dir);
    UserConfigScratch::Write(dir + "/x.ini", "[A]\nx=1\n");
    ::chmod(dir.c_str(), 0555);
    // With mode 0555 the folder accepts no new entries, so the temporary file cannot be created
    // and x.ini is not reached.
    TIniFile ini(dir + "/x.ini");
    ini.WriteString("A", "x", "2");
    EXPECT_THROW(ini.UpdateFile(), EFileError);
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(UserConfigScratch::Read(dir + "/x.ini"), "[A]\nx=1\n");
  }
}

TEST(IniFile, TwoWritersKeepEachOthersSections) {
  UserConfigScratch s;
  std::string path = s.Path("shared.ini");
  UserConfigScratch::Write(path, "[A]\nv=0\n[B]\nv=0\n");
  // Both objects load the file before either one saves, so "two" still holds v=0 for section A. If
  // it saved its whole copy it would undo the work of "one"; UpdateFile has to apply its own
  // changes to the file as it stands at that moment.
  TIniFile one(path), two(path);
  one.WriteString("A", "v", "one");
  two.WriteString("B", "v", "two");
  two.EraseSection("C");
  one.UpdateFile();
  two.UpdateFile();
  TIniFile back(path);
  EXPECT_EQ(back.ReadString("A", "v", ""), "one");
  EXPECT_EQ(back.ReadString("B", "v", ""), "two");
}

TEST(RegistryIniFile, PerUserStoreKeepsTypesAndAnySectionName) {
  UserConfigScratch s;
  const std::string names[] = {"plain", "with [brackets]", "back\\slash/and/slash", "line\nbreak", "", "caf\xE9"};
  {
    TRegistryIniFile reg("Software\\Replidex\\Configs");
    EXPECT_TRUE(Sections(reg).empty());
    for (const auto& n : names) {
      reg.WriteString(n, "Text",
                      "a \"quoted\" \\ text\twith\x01"
                      "ctl");
      reg.WriteInteger(n, "Number", -5);
    }
    reg.UpdateFile();
  }
  std::string file = TRegistryIniFile::StoreFileFor("Software\\Replidex\\Configs");
  EXPECT_EQ(file.rfind(s.ConfigDir() + "/replidex/registry/", 0), 0u) << file;
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ParentDir(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The key path ignores case and separator style.
  TRegistryIniFile reg("/software/REPLIDEX//configs/");
  EXPECT_EQ(reg.FileName(), file);
  EXPECT_EQ(Sections(reg), std::vector<std::string>(std::begin(names), std::end(names)));
  for (const auto& n : names) {
    EXPECT_EQ(reg.ReadString(n, "Text", ""), "a \"quoted\" \\ text\twith\x01"
                                             "ctl")
        << n;
    EXPECT_EQ(reg.ReadInteger(n, "Number", 0), -5);
    EXPECT_TRUE(reg.IsIntegerValue(n, "Number"));
    EXPECT_FALSE(reg.IsIntegerValue(n, "Text"));
  }
  // Across types: an integer reads as its text, a text as a number when it is one.
  EXPECT_EQ(reg.ReadString("plain", "Number", ""), "-5");
  EXPECT_EQ(reg.ReadInteger("plain", "Text", 9), 9);
  reg.WriteString("plain", "NumText", "17");
  EXPECT_EQ(reg.ReadInteger("plain", "NumText", 0), 17);
  reg.EraseSection("WITH [BRACKETS]");
  reg.UpdateFile();
  TRegistryIniFile other("Software\\Replidex\\Other");
  EXPECT_TRUE(Sections(other).empty()) << "one store per key path";
  TRegistryIniFile root("");
  EXPECT_EQ(root.FileName(), TRegistryIniFile::StoreFileFor("\\"));
  EXPECT_NE(root.FileName(), file);
  TRegistryIniFile back("Software\\Replidex\\Configs");
  EXPECT_EQ(Sections(back).size(), std::size(names) - 1);
}

// The file of a key path reads as the path; distinct paths never share one;
// a store written under the earlier percent-encoded name moves to the new
// one with its content, and one already there is never replaced.
TEST(RegistryIniFile, StoreFileNamesReadAsTheKeyPathAndEarlierNamesMove) {
  UserConfigScratch s;
  const std::string dir = s.ConfigDir() + "/replidex/registry/";
  struct Name {
    const char* key;
    const char* file;
  } names[] = {
      {"Software\\Replidex\\Configurations", "software.replidex.configurations.reg"},
      {"/software/REPLIDEX//configurations/", "software.replidex.configurations.reg"},
      {"Software.Replidex\\Configurations", "software%2Ereplidex.configurations.reg"},
      {"My Key\\50%", "my%20key.50%25.reg"},
      {"..", "%2E%2E.reg"},
      {"", "(root).reg"},
      {"\\", "(root).reg"},
      {"(ROOT)", "%28root%29.reg"},
      {"Caf\xE9", "caf%E9.reg"},
  };
  for (const auto& n : names) EXPECT_EQ(TRegistryIniFile::StoreFileFor(n.key), dir + n.file) << n.key;

  const std::string legacy = dir + "%5CSOFTWARE%5CREPLIDEX%5CCONFIGURATIONS.reg";
  replidex::ForceDirectories(dir, 0700);
  UserConfigScratch::Write(legacy, "[shop]\n\"LocalDBName\"=\"/data/branch.fdb\"\n");
  {
    TRegistryIniFile moved("Software\\Replidex\\Configurations");
    EXPECT_EQ(moved.FileName(), dir + "software.replidex.configurations.reg");
    EXPECT_EQ(moved.ReadString("shop", "LocalDBName", ""), "/data/branch.fdb");
  }
  EXPECT_FALSE(UserConfigScratch::Exists(legacy));
  // An earlier file next to a new one stays where it is, and is not read.
  UserConfigScratch::Write(legacy, "[old]\n");
  TRegistryIniFile kept("Software\\Replidex\\Configurations");
  EXPECT_EQ(Sections(kept), std::vector<std::string>{"shop"});
  EXPECT_TRUE(UserConfigScratch::Exists(legacy));
}

TEST(RegistryIniFile, DamagedStoreSkipsWhatItCannotRead) {
  UserConfigScratch s;
  std::string file = TRegistryIniFile::StoreFileFor("Damaged");
  ForceDirectories(ParentDir(file));
  UserConfigScratch::Write(file, "\"before\"=\"any key\"\n"
                                 "[K]\n"
                                 "\"a\"=\"1\"\n"
                                 "\"a\"=\"second\"\n"
                                 "\"n\"=dword:0000002a\n"
                                 "\"bad\"=dword:xyz\n"
                                 "\"open\"=\"no end\n"
                                 "junk\n"
                                 "[unclosed\n"
                                 "\"lost\"=\"x\"\n"
                                 "[K]\n"
                                 "\"b\"=\"2\"\n");
  TRegistryIniFile reg("damaged");
  EXPECT_EQ(Sections(reg), (std::vector<std::string>{"K"}));
  EXPECT_EQ(reg.ReadString("K", "a", ""), "1");
  EXPECT_EQ(reg.ReadInteger("K", "n", 0), 42);
  EXPECT_EQ(reg.ReadInteger("K", "bad", -1), -1);
  EXPECT_FALSE(reg.ValueExists("K", "open"));
  EXPECT_FALSE(reg.ValueExists("K", "lost"));
  EXPECT_EQ(reg.ReadString("K", "b", ""), "2");
  // What it could not read is never written over: the write is refused,
  // naming the file and the first line, and the file stays as it was.
  EXPECT_EQ(reg.Damage(), "line 1: a line outside any subkey");
  const std::string before = UserConfigScratch::Read(file);
  reg.WriteString("Other", "x", "1");
  try {
    reg.UpdateFile();
    FAIL() << "written over a damaged store";
  } catch (const EIniFileError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("line 1:"), std::string::npos) << e.what();
  }
  EXPECT_EQ(UserConfigScratch::Read(file), before);
}

// Each kind of damage is found and named by its line; a whole store with
// comments and blank lines is not damaged, and keeps them at a write.
TEST(RegistryIniFile, DamageIsNamedByLineAndCommentsSurviveAWrite) {
  UserConfigScratch s;
  const std::string file = TRegistryIniFile::StoreFileFor("Lines");
  ForceDirectories(ParentDir(file));
  struct Case {
    std::string text;
    std::string damage;
  } cases[] = {
      {"[K]\n\"a\"=\"1\"\n", ""},
      {"[K]\n[Broken\n\"a\"=\"1\"\n", "line 2: a subkey header that is not understood"},
      {"[K]\n\"a\"=\"no end\n", "line 2: a text value without its closing quote or with a broken escape"},
      {"[K]\n\"a\"=dword:12\n", "line 2: an integer value that is not 8 hexadecimal digits"},
      {"[K]\n\"a\"=\"1\"\n\"A\"=\"2\"\n", "line 3: the value \"A\" appears a second time"},
      {"[K]\n[k]\n", "line 2: the subkey [k] appears a second time"},
      {"[K]\njunk\n", "line 2: not a \"name\"=value line"},
      {std::string("\x00\x01\xff", 3), "line 1: a line outside any subkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UserConfigScratch::Write(file, c.text);
    EXPECT_EQ(TRegistryIniFile("Lines").Damage(), c.damage);
  }
  UserConfigScratch::Write(file, "; Replidex per-user store, key Lines\n; my note\n\n[K]\n; about a\n\"a\"=\"1\"\n\n"
                                 "\"b\"=\"2\"\n[L]\n\"c\"=dword:00000003\n");
  {
    TRegistryIniFile reg("Lines");
    EXPECT_EQ(reg.Damage(), "");
    TStringList names;
    reg.ReadSection("K", names);
    EXPECT_EQ(names.Items(), (std::vector<std::string>{"a", "b"}));
    reg.WriteString("K", "a", "new");
    reg.RenameSection("L", "M");
    reg.UpdateFile();
  }
  EXPECT_EQ(UserConfigScratch::Read(file),
            "; Replidex per-user store, key Lines\n; my note\n\n[K]\n; about a\n\"a\"=\"new\"\n\n"
            "\"b\"=\"2\"\n[M]\n\"c\"=dword:00000003\n");
}

// An INI file is written back byte for byte, but for the lines that change:
// line endings, a last line without one, repeated sections, broken headers
// and any bytes are kept.
TEST(IniFile, AWriteChangesOnlyItsLines) {
  UserConfigScratch s;
  const std::string path = s.Path("keep.ini");
  struct Case {
    std::string text;
    std::function<void(TIniFile&)> change;
    std::string expected;  // empty: the text itself
  } cases[] = {
      {std::string("\x9a\x01junk\x00\xff[\r\n\"x\x1b\rtail", 17), [](TIniFile&) {}, ""},
      {"[A]\r\na=1\r\n; note\r\n[B]\r\nb=2", [](TIniFile& i) { i.WriteString("B", "b", "3"); },
       "[A]\r\na=1\r\n; note\r\n[B]\r\nb=3"},
      {"[A]\na=1\n[B]\nb=2\n[a]\nc=3\n; end\n", [](TIniFile& i) { i.WriteString("A", "c", "4"); },
       "[A]\na=1\n[B]\nb=2\n[a]\nc=4\n; end\n"},
      {"[A]\na=1\n; after a\n[B]\n", [](TIniFile& i) { i.WriteString("A", "n", "new"); },
       "[A]\na=1\nn=new\n; after a\n[B]\n"},
      {"[A]\na=1\n[Broken\nz=9\n[B]\nb=2\n", [](TIniFile& i) { i.EraseSection("A"); }, "[Broken\nz=9\n[B]\nb=2\n"},
      {"[ A ] ; header note\na=1\n", [](TIniFile& i) { i.WriteString("A", "a", "2"); }, "[ A ] ; header note\na=2\n"},
      {"[A]\na=1\n[B]\nb=1\n[A]\nx=2\n", [](TIniFile& i) { i.RenameSection("A", "C"); },
       "[C]\na=1\n[B]\nb=1\n[C]\nx=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UserConfigScratch::Write(path, c.text);
    TIniFile ini(path);
    c.change(ini);
    EXPECT_EQ(ini.Text(), c.expected.empty() ? c.text : c.expected);
    if (ini.Modified()) ini.UpdateFile();
    EXPECT_EQ(UserConfigScratch::Read(path), c.expected.empty() ? c.text : c.expected);
  }
  UserConfigScratch::Write(path, "[A]\na=1\n[B]\nb=1\n[a]\nx=2\n");
  TIniFile ini(path);
  EXPECT_EQ(Sections(ini), (std::vector<std::string>{"A", "B"}));
  TStringList names;
  ini.ReadSection("A", names);
  EXPECT_EQ(names.Items(), (std::vector<std::string>{"a", "x"}));
}

// A FIFO or a device is never read: reading it would hang or never end.
TEST(IniFile, APathThatIsNotARegularFileIsRefused) {
  UserConfigScratch s;
  const std::string fifo = s.Path("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    try {
      // The file is read in the constructor, so the refusal has to come from there. A path that
      // does not exist is no error and reads as empty.
      TIniFile ini(path);
      FAIL() << "opened";
    } catch (const EFileError& e) {
      EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
  }
}
