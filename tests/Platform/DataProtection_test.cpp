#include <replidex/Platform/DataProtection.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "support/UserConfigScratch.h"

using namespace replidex;
using replidex::testing::UserConfigScratch;

TEST(DataProtection, ProtectsWithAPerUserKeyCreatedOnFirstUse) {
  UserConfigScratch s;
  std::string keyFile = ProtectionKeyFile();
  EXPECT_EQ(keyFile, s.ConfigDir() + "/replidex/protection.key");
  EXPECT_FALSE(UserConfigScratch::Exists(keyFile));

  // The third secret holds a line break, quotes and a byte outside ASCII, which is what gives the
  // one-line check below something to catch.
  const std::string secrets[] = {"masterkey", "", "p\xE9 'quoted' \"x\"\n", std::string(1000, 'z')};
  for (const auto& secret : secrets) {
    std::string text = ProtectString(secret);
    EXPECT_TRUE(IsProtectedText(text));
    EXPECT_EQ(text.rfind(kProtectedMarker, 0), 0u);
    // Searching for an empty string succeeds at position 0 in any text, so this check would fail
    // for the empty secret.
    if (!secret.empty()) {
      EXPECT_EQ(text.find(secret), std::string::npos);
    }
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "fits on one line";
    EXPECT_NE(text, ProtectString(secret)) << "a fresh nonce each time";
    EXPECT_EQ(UnprotectString(text), secret);
    EXPECT_EQ(ReadSecretText(text), secret);
  }
  struct stat st;
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(UserConfigScratch::Read(keyFile).find("masterkey"), std::string::npos);
}

TEST(DataProtection, PlainTextIsTheSecretItself) {
  UserConfigScratch s;
  EXPECT_FALSE(IsProtectedText("masterkey"));
  EXPECT_EQ(ReadSecretText("masterkey"), "masterkey");
  EXPECT_EQ(ReadSecretText(""), "");
  EXPECT_THROW(UnprotectString("masterkey"), EDataProtectionError);
}

TEST(DataProtection, AValueThatDoesNotDecryptRaisesAndIsNeverThePassword) {
  UserConfigScratch s;
  std::string mine = ProtectString("secret");
  std::string damaged = mine;
  // The replacement has to differ from what was there: 'A' becomes 'B' and anything else becomes
  // 'A'. A fixed letter would sometimes leave the text undamaged.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  const std::string bad[] = {damaged, mine.substr(0, mine.size() - 8), std::string(kProtectedMarker) + "!!notbase64",
                             std::string(kProtectedMarker), std::string(kProtectedMarker) + "AAAA"};
  for (const auto& text : bad) {
    EXPECT_THROW(ReadSecretText(text), EDataProtectionError) << text;
  }
  // Another user: another configuration folder, another key.
  s.UseConfigDir(s.Path("other-user"));
  // Called for its side effect: it creates a key in the second folder. Without it the read below
  // would fail on a missing key, which gives a different message.
  ProtectString("theirs");
  try {
    ReadSecretText(mine);
    FAIL() << "decrypted with another user's key";
  } catch (const EDataProtectionError& e) {
    EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
  s.UseConfigDir(s.ConfigDir());
  EXPECT_EQ(ReadSecretText(mine), "secret");
}

// Reading a protected value without a key file says the key is missing
// (not that the value belongs to another user) and creates no key, which
// could never open it.
TEST(DataProtection, AMissingKeyFileIsNamedAndNotCreatedByReading) {
  UserConfigScratch s;
  std::string mine = ProtectString("secret");
  ASSERT_TRUE(std::filesystem::remove(ProtectionKeyFile()));
  // The second attempt shows that the first one left no key behind, since a key made by reading
  // would change the error from a missing key to another user's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ReadSecretText(mine);
      FAIL() << "read without a key";
    } catch (const EDataProtectionError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("missing"), std::string::npos) << m;
      EXPECT_NE(m.find(ProtectionKeyFile()), std::string::npos) << m;
      EXPECT_EQ(m.find("another user"), std::string::npos) << m;
    }
    EXPECT_FALSE(UserConfigScratch::Exists(ProtectionKeyFile()));
  }
  // Protecting again makes a new key, and values protected with it open.
  EXPECT_EQ(UnprotectString(ProtectString("fresh")), "fresh");
  EXPECT_TRUE(UserConfigScratch::Exists(ProtectionKeyFile()));
}

TEST(DataProtection, RefusesKeyFilesThatAreNotPrivateOrWhole) {
  UserConfigScratch s;
  // The two cases with a loose mode hold a whole 32-byte key, and the two with a wrong length have
  // mode 0600, so each refusal has one cause.
  struct Case {
    const char* folder;
    std::string content;
    mode_t mode;
    bool accepted;
  } cases[] = {
      {"loose", std::string(32, 'k'), 0644, false},
      {"group", std::string(32, 'k'), 0640, false},
      {"short", "short", 0600, false},
      {"long", std::string(33, 'k'), 0600, false},
      {"good", std::string(32, 'k'), 0600, true},
  };
  for (const Case& c : cases) {
    std::string dir = s.Path(c.folder);
    std::filesystem::create_directories(dir + "/replidex");
    std::string key = dir + "/replidex/protection.key";
    UserConfigScratch::Write(key, c.content);
    ::chmod(key.c_str(), c.mode);
    s.UseConfigDir(dir);
    if (c.accepted) {
      EXPECT_EQ(UnprotectString(ProtectString("x")), "x") << c.folder;
    } else {
      EXPECT_THROW(ProtectString("x"), EDataProtectionError) << c.folder;
    }
  }
}
