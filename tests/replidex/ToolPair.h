#pragma once
// Two databases prepared only with the tool's own commands, as a user does:
// config init, script --apply on each side and users add --grant both ways.
// A test makes the databases and their tables, then calls Prepare.

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {

class ToolPairTest : public FbTest {
 protected:
  // Runs the tool on this test's configuration file and store; the status
  // expected is checked.
  ToolResult Run(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), {"--config", Dir() + "/replidex.ini"});
    ToolResult r = RunTool(args, Dir() + "/config");
    EXPECT_EQ(r.status, status) << args[2] << ":\n" << r.out << r.err;
    return r;
  }

  // Configuration `name` over local_ and remote_ (logins LREPL and RREPL, and
  // `init` added to config init), `what` (--tables ..., --procedures ...)
  // scripted on both sides at priority 1, each side's login added with its
  // grants on the other.
  void Prepare(const std::string& name, const std::vector<std::string>& what,
               const std::vector<std::string>& init = {}) {
    std::vector<std::string> config = {"config",   "init",  "--name",       name,    "--local",       local_,
                                       "--remote", remote_, "--local-user", "LREPL", "--remote-user", "RREPL"};
    config.insert(config.end(), init.begin(), init.end());
    Run(config);
    std::vector<std::string> local = {"script"}, remote = {"script", "--side", "remote"};
    local.insert(local.end(), what.begin(), what.end());
    remote.insert(remote.end(), what.begin(), what.end());
    local.insert(local.end(), {"--priority", "1", "--apply"});
    remote.push_back("--apply");
    Run(local);
    Run(remote);
    Run({"users", "add", "--side", "local", "RREPL", "--grant"});
    Run({"users", "add", "--side", "remote", "LREPL", "--grant"});
  }

  std::string local_, remote_;
};

}  // namespace replidex::testing
