// The help text of the replidex tool.
#include "Commands.h"

namespace replidex::cli {

const char* UsageText() {
  // In a raw literal each line break, space and backslash is printed as typed, so the column
  // layout below is the layout on the terminal. The text starts right after the opening
  // parenthesis, which avoids a blank first line, and ends with a line break, so callers add none.
  // The first closing parenthesis directly followed by a double quote ends the literal; help text
  // containing that pair would need a custom delimiter. The exit statuses at the end restate what
  // the code returns: TSyncResult::ExitCode gives 0, 1 or 3 for a sync run, and main has separate
  // returns for usage errors and other failures.
  return R"(replidex - two-way replication between two Firebird databases

Usage: replidex [--config FILE] [--name NAME] SUBCOMMAND [OPTIONS]

  demo [--dir DIR]          builds two embedded databases, replicates changes made
                            on both sides and checks that they end in sync
  config init --name NAME --local DB --remote DB --local-user LOGIN --remote-user LOGIN
              [--admin LOGIN] [--charset CS] [--dialect 1|3] [--frequency SECONDS]
              [--time-limit SECONDS] [--tables-file FILE] [--procedures-file FILE]
                            creates (or updates) a configuration
  config set-password --which local|remote|admin [--no-check]
                            reads a password from standard input (no echo) and
                            stores it protected for this user, once the server
                            of the database(s) that login opens accepted it
                            (--no-check: stored unchecked)
  config show               the configuration, never a password
  config list               the names of the configurations
  users list --side local|remote [--login ADMIN]
                            the rows of RPL$USERS of one database; every users
                            action connects as the configured administrator, or
                            with --login ADMIN as ADMIN, whose password is read
                            from standard input
  users add --side local|remote LOGIN [--label TEXT] [--grant] [--force] [--login ADMIN]
                            adds LOGIN to RPL$USERS and grants it the log (RPL$LOG,
                            RPL$CONFLICTS); refuses a login that neither the
                            server, the database nor the store's configurations
                            know (--force: one created later); --grant: also what
                            users grant gives
  users grant --side local|remote LOGIN [--print] [--login ADMIN]
                            grants LOGIN what it needs to replicate there: the
                            log, SELECT, INSERT, UPDATE, DELETE on every table
                            with capture triggers, EXECUTE on the wrappers, the
                            key generators and procedures of the tables list, and
                            what the triggers of those tables and the wrapped
                            procedures use, down to what they call (procedures,
                            exceptions, generators, other tables); --print writes
                            these GRANTs (';' ended, for isql) instead of running
                            them
  users remove --side local|remote LOGIN [--keep-grants] [--drop-pending] [--login ADMIN]
                            takes LOGIN out of RPL$USERS and revokes what add and
                            grant gave (--keep-grants: the log's only); refuses
                            while LOGIN has log rows waiting (--drop-pending:
                            deletes them)
  script [--side local|remote] [--tables T1,T2 | --all-tables] [--procedures P1,P2]
         [--priority N] [--ref-field COLUMN] [--key-generator GENERATOR]
         [--conflict-policy manual|local|remote|newer]
         [--remove] [--apply] [--isql] [--quote-builtin] [-o FILE] [--login ADMIN]
                            the statements that prepare one database (the missing
                            replication schema, triggers, wrappers), each followed
                            by its terminator line; --apply runs them, each part
                            in its own transaction; --isql writes them as isql-fb
                            runs them (SET TERM, ';'). What the database already
                            has is left out ("already prepared"), so a second run
                            completes a database prepared in part. A table needs
                            a primary key. The triggers add the column RPL$LOCAL
                            to each table: an INSERT without a column list then
                            fails. --priority N: the order in which a run carries
                            the changes: lower numbers first (a master table
                            before its details, e.g. CUSTOMERS 1, ORDERS 2), the
                            remote database's changes before the local ones at
                            the same number; 0 when not given. It is written into
                            the triggers and wrappers: script the tables again
                            (both sides) after changing it; changes already
                            logged keep the number they were logged with.
                            --quote-builtin: writes RPL$QUOTE_STR again with the
                            engine's own string functions, for a database whose
                            form calls UDFs that its server does not run;
                            --login ADMIN: as for users
  sync [--watch] [--all [--jobs N]] [--quiet] [--verbose] [--json] [--timeout SECONDS]
                            replicates once (or every AutoReplicateFrequency seconds
                            until Ctrl-C/SIGTERM; SIGHUP reads the configuration
                            again), with progress and a summary; a run with nothing
                            to do prints nothing unless --verbose; --json: one JSON
                            document per run instead; --all: every configuration
                            of the store, up to N (8) at once, each run in a
                            process of its own and stopped after its time limit
                            (config init --time-limit); --jobs 1: one after the
                            other in this process; --timeout: the longest a
                            connect or one request may wait for a database
                            (default 30 s, 0: no limit)
  compare [--tables T1,T2 | --all] [--limit N] [--json] [--chunk ROWS]
          [--repair local|remote [--delete-extra]]
                            compares replicated tables row by row on both sides
                            (status 0 equal, 1 some differ); --repair then loads
                            the differing rows from the side given
  load --tables T1,T2 --from local|remote [--delete-extra] [--chunk ROWS]
       [--limit N]          makes the other side's rows of the tables equal to
                            the source's, in ranges committed one by one
  serve [--listen ADDRESS:PORT] [--interval SECONDS]
                            a read-only HTTP endpoint (default 127.0.0.1:9471) with
                            the health of every configuration of the store (or
                            the one of --name), collected every --interval (15)
                            seconds: / a page that refreshes itself, /metrics in
                            the Prometheus text format, /health (200 healthy, 503
                            attention), /status.json; SIGHUP collects at once
  keys [list] [--login ADMIN]
                            the key columns of replicated tables that a trigger
                            of the application fills from a generator, with each
                            database's generator value and key range; status 1
                            when the two databases can make the same keys
  keys set --generator GENERATOR --local FROM-TO --remote FROM-TO [--login ADMIN]
                            gives each database a range of its own for the keys
                            of GENERATOR: moves each generator into its range,
                            after checking that no row has a key it would make
                            again, and keeps the ranges in the tables list
  status [--json] [--max-age SECONDS]
                            pending log rows per side and table, open conflicts,
                            the last run; status 0 healthy, 1 needs attention
  conflicts [list] [--all-columns] [--json]
                            the conflicts of the local database, each with the
                            columns that differ, local against remote, and the
                            lines held back by another configuration's conflict
  conflicts list --all [--json]
                            the open conflicts of every configuration, in one table
  conflicts show CODE [--json]
                            one conflict with every column of both versions
  conflicts choose --all local|remote [--table T]
                            chooses the winner of every open conflict (of one table)
  conflicts release         clear the conflict marks of log rows without a conflict record
  conflicts choose CODE local|remote
                            chooses the version that wins at the next sync
  log refused               the rows of RPL$LOG of both databases that the replicator
                            refuses (no capture trigger or wrapper writes them,
                            they are left in the log): side, CODE, when logged, why
  log purge --refused [--older-than D]
                            deletes those rows (only those logged more than D ago:
                            30d, 12h, 45m, 90s, or a number of days), recorded in
                            the last-run record

Common options:
  --config FILE   an INI configuration file; without it the per-user store is used
  --name NAME     the configuration to use (default: the first one)
                  (not for demo, which makes its own configuration)
  -q, --quiet     the result and errors only: no progress, hints, notes or warnings
  -v, --verbose   also what is usually left out (runs with nothing to do, progress)
  -h, --help      this help (replidex SUBCOMMAND --help: that of one subcommand)

Exit status: 0 done, 1 some lines failed, were refused or are in conflict
(sync), attention (status) or some tables differ (compare), 2 wrong command
line, 3 cannot start (nothing was done), 4 stopped during a run (the rest is
left for the next run), 5 the configuration is missing or cannot be used.
Failures are one line on standard error.
)";
}

}  // namespace replidex::cli
