// The help text of the replidex tool.
#include "Commands.h"

namespace replidex::cli {

const char* UsageText() {
  return R"(replidex - two-way replication between two Firebird databases

Usage: replidex [--config FILE] [--name NAME] SUBCOMMAND [OPTIONS]

  demo [--dir DIR]          builds two embedded databases, replicates changes made
                            on both sides and checks that they end in sync
  config init --name NAME --local DB --remote DB --local-user LOGIN --remote-user LOGIN
              [--admin LOGIN] [--charset CS] [--dialect 1|3] [--frequency SECONDS]
              [--tables-file FILE] [--procedures-file FILE]
                            creates (or updates) a configuration
  config set-password --which local|remote|admin
                            reads a password from standard input (no echo) and
                            stores it protected for this user
  config show               the configuration, never a password
  config list               the names of the configurations
  users list|add|remove --side local|remote [LOGIN] [--label TEXT] [--login ADMIN]
                            the rows of RPL$USERS of one database
  status                    pending log rows per side and table, open conflicts
  conflicts [list]          the open conflicts of the local database
  conflicts choose CODE local|remote
                            chooses the version that wins at the next sync

Common options:
  --config FILE   an INI configuration file; without it the per-user store is used
  --name NAME     the configuration to use (default: the first one)

Exit status: 0 done, 1 some lines failed or are in conflict (sync),
2 wrong command line, 3 the operation failed.
)";
}

}  // namespace replidex::cli
