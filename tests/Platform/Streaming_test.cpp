#include <replidex/Platform/Streaming.h>

#include <gtest/gtest.h>

#include <replidex/Platform/DataProtection.h>
#include "support/UserConfigScratch.h"

using namespace replidex;
using replidex::testing::UserConfigScratch;

namespace {

class Login : public TPersistent {
 public:
  std::string Name, Password;
  void DefineProperties(TFiler& f) override {
    f.Property("Name", Name);
    // Secret writes the value as protected text. On reading it also accepts plain text, but raises
    // if marked text does not decrypt.
    f.Secret("Password", Password);
  }
};

enum Mode { mdOff, mdSlow, mdFast };

class Widget : public TComponent {
 public:
  explicit Widget(TComponent* owner) : TComponent(owner) {}
  std::string Text;
  int Count = 0;
  bool Flag = false;
  Mode Speed = mdOff;
  Login User;
  TComponent* Peer = nullptr;
  std::vector<std::string> calls;  // what happened, in order

  void DefineProperties(TFiler& f) override {
    TComponent::DefineProperties(f);
    f.StringProperty(
        "Text", [this] { return Text; },
        [this](const std::string& v) {
          calls.push_back(std::string("Text:") + (IsLoading() ? "loading" : "live"));
          Text = v;
        });
    f.Property("Count", Count);
    f.Property("Flag", Flag);
    f.EnumProperty(
        "Speed", {"mdOff", "mdSlow", "mdFast"}, [this] { return int(Speed); }, [this](int v) { Speed = Mode(v); });
    f.ObjectProperty("User", &User);
    f.ComponentProperty(
        "Peer", [this] { return Peer; },
        [this](TComponent* c) {
          calls.push_back(std::string("Peer:") + (IsLoading() ? "loading" : "live"));
          Peer = c;
        });
  }
  void Loaded() override {
    TComponent::Loaded();
    calls.push_back("Loaded");
  }
};

}  // namespace

TEST(Streaming, RoundTripWithLoadingStateAroundTheReadAndLoadedAfter) {
  UserConfigScratch s;
  TComponent form(nullptr);
  Widget a(&form), b(&form);
  a.SetName("A");
  b.SetName("B");
  a.Tag = 5;
  a.Text = "it's\nmulti\x01line \xE9";
  a.Count = -3;
  a.Flag = true;
  a.Speed = mdFast;
  a.User.Name = "SYSDBA";
  a.User.Password = "masterkey";
  a.Peer = &b;
  std::string text = WriteComponentSettings(a);
  EXPECT_EQ(text.find("masterkey"), std::string::npos) << "a password is never written in the clear";
  EXPECT_NE(text.find("User.Password = '" + std::string(kProtectedMarker)), std::string::npos) << text;
  EXPECT_NE(text.find("Peer = B"), std::string::npos);
  EXPECT_NE(text.find("Speed = mdFast"), std::string::npos);

  // The new widget has the same owner as b, which is how the name B in the text can be turned back
  // into a pointer.
  Widget c(&form);
  ReadComponentSettings(c, text);
  EXPECT_EQ(c.GetName(), "A");
  EXPECT_EQ(c.Tag, 5);
  EXPECT_EQ(c.Text, a.Text);
  EXPECT_EQ(c.Count, -3);
  EXPECT_TRUE(c.Flag);
  EXPECT_EQ(c.Speed, mdFast);
  EXPECT_EQ(c.User.Name, "SYSDBA");
  EXPECT_EQ(c.User.Password, "masterkey");
  EXPECT_EQ(c.Peer, &b) << "references resolve among the owner's components";
  EXPECT_FALSE(c.IsLoading());
  EXPECT_EQ(c.calls, (std::vector<std::string>{"Text:loading", "Peer:loading", "Loaded"}));
}

TEST(Streaming, APlainPasswordIsTakenAsItIsAndABadOneRaises) {
  UserConfigScratch s;
  Widget w(nullptr);
  ReadComponentSettings(w, "object W\n  User.Password = 'plain pw'\nend\n");
  EXPECT_EQ(w.User.Password, "plain pw");

  Widget v(nullptr);
  EXPECT_THROW(ReadComponentSettings(v, "object W\n  User.Password = '" + std::string(kProtectedMarker) +
                                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'\nend\n"),
               EDataProtectionError);
  EXPECT_EQ(v.User.Password, "");
  EXPECT_FALSE(v.IsLoading());
  EXPECT_TRUE(v.calls.empty() || v.calls.back() != "Loaded");
}

TEST(Streaming, AGroupResolvesReferencesBeforeAnyLoaded) {
  Widget a(nullptr), b(nullptr);
  a.SetName("A");
  b.SetName("B");
  std::string text = "object A\n  Peer = B\n  Text = 'x'\nend\n"
                     "object B\n  Peer = A\n  Count = 2\nend\n";
  ReadComponentsSettings({&a, &b}, text);
  EXPECT_EQ(a.Peer, &b);
  EXPECT_EQ(b.Peer, &a);
  EXPECT_EQ(b.Count, 2);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"Text:loading", "Peer:loading", "Loaded"}));
}

TEST(Streaming, BadTextRaisesAClearErrorAndEndsLoading) {
  struct Case {
    const char* text;
    const char* mentions;
  } cases[] = {
      {"object W\n  Nope = 1\nend\n", "Unknown property Nope"},
      {"object W\n  Count = abc\nend\n", "Count"},
      {"object W\n  Flag = maybe\nend\n", "Flag"},
      {"object W\n  Speed = mdWarp\nend\n", "Speed"},
      {"object W\n  Text = 'unterminated\nend\n", "Text"},
      {"object W\n  Peer = Ghost\nend\n", "Ghost"},
      {"object W\n  Count = 1\n", "end"},
      {"Count = 1\n", "object"},
  };
  for (const Case& c : cases) {
    Widget w(nullptr);
    w.SetName("W");
    try {
      ReadComponentSettings(w, c.text);
      // ADD_FAILURE records the error and goes on, whereas FAIL would leave the test and skip the
      // remaining cases.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
    EXPECT_FALSE(w.IsLoading());
    EXPECT_TRUE(w.calls.empty() || w.calls.back() != "Loaded") << c.text;
  }
}
