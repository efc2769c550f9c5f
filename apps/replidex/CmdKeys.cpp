// replidex keys: the keys that the applications' own triggers take from
// generators, and a range of its own for each database.
#include <cstdio>

#include "Commands.h"
#include "KeyRanges.h"
#include "ReplayGrants.h"
#include <replidex/NvConfStorage/NvConfStorage.h>
#include <replidex/Platform/Variant.h>
#include "Settings.h"

namespace replidex::cli {

namespace {

const char* const kSideNames[2] = {"local", "remote"};

TConnectionTarget AdminTarget(const TSettings& settings, const TArgs& args, TSide side, std::string& password) {
  TConnectionTarget target = settings.Admin(side);
  if (args.Has("--login")) {
    target.user = NormalizeLogin(args.Get("--login"), "--login");
    // One password for both sides, read once.
    if (password.empty()) password = ReadSecretLine("Password of " + target.user + ": ");
    target.password = password;
    target.passwordWhich.clear();
  }
  return target;
}

std::string ValueText(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "unknown"; }

int KeysList(const TSettings& settings, const std::vector<TKeySource>& sources) {
  int problems = 0;
  if (sources.empty()) std::printf("No trigger of a replicated table takes its key from a generator.\n");
  for (const auto& s : sources) {
    std::printf("%s.%s from the generator %s\n", Printable(s.table).c_str(), Printable(s.column).c_str(),
                Printable(s.generator).c_str());
    for (int side = 0; side < 2; ++side) {
      if (s.trigger[side].empty()) {
        std::printf("  %-7s no key trigger\n", kSideNames[side]);
        continue;
      }
      std::printf("  %-7s trigger %s, generator at %s, largest key %s, range %s\n", kSideNames[side],
                  Printable(s.trigger[side]).c_str(), ValueText(s.value[side]).c_str(),
                  ValueText(s.largestKey[side]).c_str(), s.range[side] ? s.range[side]->Text().c_str() : "none");
    }
    if (auto problem = CheckKeySource(s, settings.Command(""))) {
      ++problems;
      std::printf("  attention: %s\n", Printable(problem->message).c_str());
    } else if (!s.OnBothSides()) {
      std::printf("  ok: only one database makes these keys\n");
    } else {
      std::printf("  ok: each database makes keys in a range of its own\n");
    }
  }
  return problems ? kExitPartial : kExitOk;
}

int KeysSet(TSettings& settings, TDbSession* sessions[2], std::vector<TKeySource> sources, const TArgs& args) {
  const std::string generator = UpperCase(Trim(args.Get("--generator")));
  if (generator.empty()) throw EUsage("'replidex keys set' needs --generator GENERATOR");
  std::optional<TKeyRange> ranges[2];
  for (int side = 0; side < 2; ++side) {
    const std::string option = side == 0 ? "--local" : "--remote";
    if (!args.Has(option)) throw EUsage("'replidex keys set' needs " + option + " FROM-TO");
    ranges[side] = ParseKeyRange(args.Get(option));
    if (!ranges[side]) throw EUsage(option + " must be FROM-TO, two whole numbers of 0 or more, FROM not above TO");
  }
  if (ranges[0]->Overlaps(*ranges[1]))
    throw EUsage("the ranges " + ranges[0]->Text() + " and " + ranges[1]->Text() + " overlap");
  std::vector<TKeySource> used;
  for (auto& s : sources)
    if (SameText(s.generator, generator)) used.push_back(s);
  if (used.empty())
    throw ECliError("no trigger of a replicated table takes its key from the generator " + generator + " (see '" +
                    settings.Command("keys") + "')");
  // Everything is checked before anything changes.
  for (const auto& s : used) {
    for (int side = 0; side < 2; ++side) {
      const TKeyRange& r = *ranges[side];
      if (r.hi > s.typeMax)
        throw ECliError("the " + std::string(kSideNames[side]) + " range " + r.Text() + " goes beyond the largest " +
                        s.table + "." + s.column + " (" + std::to_string(s.typeMax) + ")");
      if (!sessions[side]) continue;
      const int64_t value = s.value[side].value_or(0);
      if (value > r.hi)
        throw ECliError("the generator " + generator + " of the " + kSideNames[side] + " database is at " +
                        std::to_string(value) + ", past the end of the range " + r.Text() +
                        ": give that database a range above it");
      // The keys this side's generator makes from here on must be free on
      // both sides.
      const int64_t next = std::max(value + 1, r.lo);
      for (int other = 0; other < 2; ++other) {
        if (!sessions[other]) continue;
        TNvQuery* q = sessions[other]->Query("select count(*) from " + SqlName(s.table) + " where " +
                                             SqlName(s.column) + " between " + std::to_string(next) + " and " +
                                             std::to_string(r.hi));
        q->Exec();
        const int64_t n = q->GetFieldByIndex(0)->GetValue().AsInt64();
        q->Close();
        if (n > 0)
          throw ECliError("the " + std::string(kSideNames[other]) + " database has " + std::to_string(n) + " row" +
                          (n == 1 ? "" : "s") + " of " + s.table + " with " + s.column + " from " +
                          std::to_string(next) + " to " + std::to_string(r.hi) + ", keys the " + kSideNames[side] +
                          " generator would make again: choose a " + kSideNames[side] + " range above them");
      }
    }
  }
  for (int side = 0; side < 2; ++side) {
    if (!sessions[side]) continue;
    const TKeyRange& r = *ranges[side];
    const int64_t value = used.front().value[side].value_or(0);
    if (value >= r.lo - 1) {
      std::printf("The generator %s of the %s database is at %lld, in its range %s: left as it is.\n",
                  Printable(generator).c_str(), kSideNames[side], static_cast<long long>(value), r.Text().c_str());
      continue;
    }
    TNvQuery* q = sessions[side]->Query("SET GENERATOR " + SqlName(generator) + " TO " + std::to_string(r.lo - 1));
    try {
      q->Exec();
      sessions[side]->Commit();
    } catch (const std::exception& e) {
      throw ECliError("the " + std::string(kSideNames[side]) + " database refused to set the generator " + generator +
                      ": " + OneLine(e.what()));
    }
    std::printf("The generator %s of the %s database now makes its keys from %lld (range %s).\n",
                Printable(generator).c_str(), kSideNames[side], static_cast<long long>(r.lo), r.Text().c_str());
  }
  // The ranges go into the tables list, which both sides share.
  TNvTables* list = settings.Tables();
  for (const auto& s : used) {
    bool found = false;
    for (list->First(); !list->Eof(); list->Next())
      if (SameText(Trim(list->FieldByName("TABLE_NAME")->AsString()), s.table)) {
        found = true;
        break;
      }
    if (found) {
      list->Edit();
    } else {
      list->Append();
      list->FieldByName("TABLE_NAME")->SetAsString(s.table);
    }
    list->FieldByName("KEY_GENERATOR")->SetAsString(generator);
    list->FieldByName("LOCAL_KEYS")->SetAsString(ranges[0]->Text());
    list->FieldByName("REMOTE_KEYS")->SetAsString(ranges[1]->Text());
    list->Post();
    std::printf("%s.%s: local keys %s, remote keys %s (kept in the tables list; '%s' checks them).\n",
                Printable(s.table).c_str(), Printable(s.column).c_str(), ranges[0]->Text().c_str(),
                ranges[1]->Text().c_str(), Printable(settings.Command("status")).c_str());
  }
  return kExitOk;
}

}  // namespace

int RunKeys(TCommandContext& ctx) {
  std::string action = TakeAction(ctx.words, {"--config", "--name", "--generator", "--local", "--remote", "--login"});
  if (action.empty()) action = "list";
  if (action != "list" && action != "set") throw EUsage("unknown action 'keys " + action + "' (list or set)");
  std::vector<TOptionDef> options = WithConfigOptions({{"--login", true}});
  if (action == "set") {
    options.push_back({"--generator", true});
    options.push_back({"--local", true});
    options.push_back({"--remote", true});
  }
  TArgs args(ctx.words, options, "keys " + action);
  args.ExpectPositional(0, 0, "");
  TSettings settings(args);
  settings.Open(/*create*/ false, /*withLists*/ true);
  ctx.firebird->Ensure();
  std::string password;
  TDbSession local, remote;
  local.Open(AdminTarget(settings, args, TSide::Local, password));
  remote.Open(AdminTarget(settings, args, TSide::Remote, password));
  TDbSession* sessions[2] = {&local, &remote};
  std::vector<TKeySource> sources = FindKeySources(&local, &remote, settings.Tables());
  if (action == "list") return KeysList(settings, sources);
  return KeysSet(settings, sessions, std::move(sources), args);
}

}  // namespace replidex::cli
