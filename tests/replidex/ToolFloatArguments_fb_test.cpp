// Floating arguments of a wrapped procedure replay bit for bit: doubles and
// floats at their edges, and values whose 16-digit text does not read back
// as them, called by the application's own client on both sides, carried
// by `replidex sync` and read back by that client. A forged call line that
// spells a floating argument otherwise than a wrapper does is refused and
// never replayed. On databases of dialect 1 (which has no BIGINT) and 3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "ToolPair.h"
#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

std::string DoubleText(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string FloatText(float v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

std::vector<double> Doubles() {
  using L = std::numeric_limits<double>;
  return {L::max(),
          -L::max(),
          L::min(),
          std::nextafter(L::min(), 0.0),  // the largest double below the normal ones
          L::denorm_min(),
          -L::denorm_min(),
          0.1 + 0.2,  // 0.30000000000000004
          1.0 / 3,
          std::nextafter(1.0, 2.0),
          9007199254740994.0,
          -2.5e-310,
          1e22,
          0.1,
          123.45,
          0.0};
}

std::vector<float> Floats() {
  using L = std::numeric_limits<float>;
  return {L::max(), -L::max(), L::min(), L::denorm_min(), std::nextafter(1.0f, 2.0f), 0.1f, 16777215.0f, 0.0f};
}

class ToolFloatArguments : public ToolPairTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    local_ = NewDatabaseFile("local.fdb", GetParam(), "UTF8");
    remote_ = NewDatabaseFile("remote.fdb", GetParam(), "UTF8");
    for (const std::string& db : {local_, remote_}) {
      AppClient app(db, "UTF8");
      app.Exec("create table NUMS (ID integer not null primary key, D double precision, F float)");
      app.Exec("create procedure ADD_NUM (ID integer, D double precision, F float) as begin "
               "insert into NUMS (ID, D, F) values (:ID, :D, :F); end");
      app.Commit();
      app.Exec("grant insert on NUMS to procedure ADD_NUM");
      app.Commit();
    }
    Prepare("v", {"--procedures", "ADD_NUM"}, {"--dialect", std::to_string(GetParam())});
  }
};

TEST_P(ToolFloatArguments, EdgeDoublesAndFloatsReplayBitForBit) {
  const std::vector<double> doubles = Doubles();
  const std::vector<float> floats = Floats();
  // Row i of each side: the i-th double and a float; the last row NULLs.
  std::vector<Cells> expected;
  for (int side = 0; side < 2; ++side) {
    AppClient app(side == 0 ? local_ : remote_, "UTF8");
    for (size_t i = 0; i <= doubles.size(); ++i) {
      const std::string id = std::to_string(side * 100 + static_cast<int>(i) + 1);
      // A float is sent as its double (its 9-digit text can lie outside
      // the float range) and reads back as its 9-digit text.
      Cell d, f, fSent;
      if (i < doubles.size()) {
        const float v = floats[i % floats.size()];
        d = DoubleText(doubles[i]);
        f = FloatText(v);
        fSent = DoubleText(static_cast<double>(v));
      }
      app.Exec("execute procedure RPL$ADD_NUM(?, ?, ?)", {id, d, fSent});
      expected.push_back({id, d, f});
    }
    app.Commit();
  }
  Run({"sync"});
  ToolResult again = Run({"sync"});
  EXPECT_EQ(again.out.find("FAILED"), std::string::npos) << again.out;
  for (const std::string& db : {local_, remote_}) {
    AppClient app(db, "UTF8");
    EXPECT_EQ(app.Query("select ID, D, F from NUMS order by ID"), expected) << db;
    EXPECT_EQ(app.Row("select count(*) from RPL$LOG"), (Cells{"0"})) << db;
  }
}

TEST_P(ToolFloatArguments, AFloatingArgumentInAnotherSpellingIsRefused) {
  {
    AppClient app(local_, "UTF8");
    app.Exec("execute procedure RPL$ADD_NUM(1, ?, ?)", {DoubleText(0.1 + 0.2), DoubleText(double{0.1f})});
    app.Commit();
  }
  // Forged calls, each a copy of the genuine line with another statement
  // and call number.
  struct Forged {
    const char* what;
    const char* args;
    const char* type;  // of the argument refused
    int position;
  };
  const Forged forged[] = {
      {"a mantissa of 2^53", "901, 9007199254740992 * power(2e0, 0), null", "DOUBLE PRECISION", 2},
      {"a mantissa not normalised", "902, 1 * power(2e0, 0), null", "DOUBLE PRECISION", 2},
      {"a leading zero", "903, 04503599627370496 * power(2e0, 0), null", "DOUBLE PRECISION", 2},
      {"an exponent past the largest double", "904, 4503599627370496 * power(2e0, 972), null", "DOUBLE PRECISION", 2},
      {"a double that no float holds", "905, null, 4503599627370497 * power(2e0, -52)", "FLOAT", 3},
      {"another base", "906, 4503599627370496 * power(3e0, 0), null", "DOUBLE PRECISION", 2},
  };
  {
    AppClient app(local_, "UTF8");
    int number = 1000;
    for (const Forged& f : forged) {
      EXPECT_EQ(
          app.Exec("insert into RPL$LOG (CODE, LOGIN, OPERATION_DATE, TABLE_NAME, PK1_VALUE, PRIORITY, "
                   "PROCEDURE_STATEMENT) select first 1 gen_id(GEN_RPL$LOG, 1), LOGIN, OPERATION_DATE, TABLE_NAME, ?, "
                   "PRIORITY, ? from RPL$LOG where TABLE_NAME = 'ADD_NUM'",
                   {std::to_string(++number), "EXECUTE PROCEDURE RPL$ADD_NUM(" + std::string(f.args) + ")"}),
          1)
          << f.what;
    }
    app.Commit();
  }
  ToolResult sync = Run({"sync"}, 1);
  for (const Forged& f : forged) {
    const std::string why = "its argument " + std::to_string(f.position) +
                            " is not the text the wrapper writes for a value of type " + f.type;
    EXPECT_NE((sync.out + sync.err).find(why), std::string::npos) << f.what << ":\n" << sync.out << sync.err;
  }
  {
    AppClient remote(remote_, "UTF8");
    EXPECT_EQ(remote.Query("select ID, D, F from NUMS order by ID"),
              (std::vector<Cells>{{"1", DoubleText(0.1 + 0.2), FloatText(0.1f)}}));
  }
  AppClient local(local_, "UTF8");
  EXPECT_EQ(local.Row("select count(*) from RPL$LOG where TABLE_NAME = 'ADD_NUM'"),
            (Cells{std::to_string(std::size(forged))}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ToolFloatArguments, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Dialect" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace replidex::testing
