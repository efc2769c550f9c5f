// The tool against a private Firebird server on 127.0.0.1, its configuration
// in the test's folder. No password the tests give may ever appear in what
// the tool prints.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {

class ServerToolTest : public FbServerTest {
 protected:
  ToolResult Tool(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {"--config", Dir() + "/replidex.ini"};
    all.insert(all.end(), args.begin(), args.end());
    ToolResult r = RunTool(all, Dir() + "/config", input);
    for (const char* secret : {"adminpw", "localpw", "remotepw", "wrong-pw"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " on the output of " << args[0];
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in the error of " << args[0];
    }
    return r;
  }
};

}  // namespace replidex::testing
