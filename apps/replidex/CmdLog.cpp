// replidex log refused | purge --refused [--older-than D]: the rows of
// RPL$LOG that the replicator refuses (no capture writes them), listed or
// deleted, in both databases.
#include <cstdio>
#include <ctime>

#include "Commands.h"
#include "Monitor.h"
#include "RunLock.h"
#include "Settings.h"
#include "Sync.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

const char* SideName(bool local) { return local ? "local" : "remote"; }

// "30d", "12h", "45m", "90s" or a number of days, in seconds.
long long Duration(const std::string& text) {
  if (text.empty()) throw EUsage("--older-than needs a duration (30d, 12h, 45m, 90s, or a number of days)");
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string unit = text.substr(digits);
  if (digits == 0 || digits > 9 || (unit != "" && unit != "d" && unit != "h" && unit != "m" && unit != "s"))
    throw EUsage("--older-than takes a duration such as 30d, 12h, 45m or 90s (a number alone is days), not '" + text +
                 "'");
  const long long n = std::stoll(text.substr(0, digits));
  const long long per = unit == "h" ? 3600 : unit == "m" ? 60 : unit == "s" ? 1 : 86400;
  return n * per;
}

// The time `seconds` ago as the databases write times ('now' is local time).
std::string LocalTimeAgo(long long seconds) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

int RunLog(TCommandContext& ctx) {
  const std::string action = TakeAction(ctx.words, {"--config", "--name", "--older-than"});
  if (action != "refused" && action != "purge")
    throw EUsage(action.empty() ? "log needs an action: refused, or purge --refused"
                                : "unknown action 'log " + action + "' (refused, or purge --refused)");
  std::vector<TOptionDef> options = kConfigOptions;
  if (action == "purge") {
    options.push_back({"--refused", false});
    options.push_back({"--older-than", true});
  }
  TArgs args(ctx.words, options, "log " + action);
  args.ExpectPositional(0, 0, "");
  if (action == "purge" && !args.Has("--refused"))
    throw EUsage("log purge deletes the refused rows only: give --refused");
  const std::string before = args.Has("--older-than") ? LocalTimeAgo(Duration(args.Get("--older-than"))) : "";
  TSettings settings(args);
  settings.Open();
  // No run of the configuration changes the log meanwhile.
  TRunLock lock(settings);
  TSyncSession session(settings, *ctx.firebird, TSyncOutput::Quiet);
  TNvReplicator* repl = session.Replicator();
  if (action == "refused") {
    const std::vector<TNvRefusedRow> rows = repl->ReviewRefused();
    repl->Disconnect();
    int count[2] = {0, 0};
    for (const TNvRefusedRow& r : rows) {
      ++count[r.Local ? 0 : 1];
      std::printf("%s  %d  %s  %s\n", SideName(r.Local), r.Code, Printable(r.Logged).c_str(),
                  Printable(r.Message).c_str());
    }
    std::printf("%d refused log row%s: %d in the local database, %d in the remote database%s\n", count[0] + count[1],
                count[0] + count[1] == 1 ? "" : "s", count[0], count[1],
                count[0] + count[1] > 0
                    ? ("; '" + Printable(settings.Command("log purge --refused")) + "' deletes them").c_str()
                    : "");
    return kExitOk;
  }
  const auto [local, remote] = repl->PurgeRefused(before);
  repl->Disconnect();
  std::printf("Deleted %d refused log row%s%s: %d in the local database, %d in the remote database\n", local + remote,
              local + remote == 1 ? "" : "s", before.empty() ? "" : (" logged before " + before).c_str(), local,
              remote);
  try {
    RecordPurge(settings, local + remote, IsoTime(std::time(nullptr)));
  } catch (const std::exception& e) {
    WarningLine("the purge was not recorded: " + OneLine(e.what()));
  }
  return kExitOk;
}

}  // namespace replidex::cli
