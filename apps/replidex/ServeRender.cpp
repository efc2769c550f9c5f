// The metrics, health, documents and page of `replidex serve`.
#include "ServeRender.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "Json.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

// The text as UTF-8: well-formed sequences as they are, every other byte
// (Windows-1252 text) as the code point of its value, as in the documents.
std::string Utf8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
    ++i;
  }
  return out;
}

std::string Html(const std::string& text) {
  std::string out;
  for (char c : Utf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += "&#xFFFD;";
        else out += c;
    }
  }
  return out;
}

std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : Utf8(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// The metric families, each with its HELP and TYPE once, then its samples.
class TMetrics {
 public:
  void Family(const std::string& name, const std::string& help, const char* type = "gauge") {
    current_ = name;
    order_.push_back(name);
    head_[name] = "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels, double value) {
    std::string line = name;
    if (!labels.empty()) {
      line += "{";
      for (size_t i = 0; i < labels.size(); ++i)
        line += (i ? "," : "") + labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
      line += "}";
    }
    body_[name] += line + " " + Number(value) + "\n";
  }
  std::string Text() const {
    std::string out;
    for (const auto& n : order_) {
      auto b = body_.find(n);
      if (b == body_.end()) continue;  // a family without samples is left out
      out += head_.at(n) + b->second;
    }
    return out;
  }

 private:
  std::string current_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> head_, body_;
};

int Total(const std::map<std::string, int>& counts) {
  int n = 0;
  for (const auto& [t, c] : counts) n += c;
  return n;
}

const TSideHealth* SideOf(const THealth& h, const char* side) {
  for (const auto& s : h.sides)
    if (s.side == side) return &s;
  return nullptr;
}

const TServedConfiguration* Find(const TServeSnapshot& s, const std::string& name) {
  for (const auto& c : s.configurations)
    if (SameText(c.name, name)) return &c;
  return nullptr;
}

std::string Chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string MetricsText(const TServeSnapshot& s) {
  TMetrics m;
  m.Family("replidex_up", "1 when the configuration could be read, 0 when it could not.");
  m.Family("replidex_healthy", "1 when replidex status would say healthy, 0 when it needs attention.");
  m.Family("replidex_health_reasons", "Causes for attention of replidex status, by reason code.");
  m.Family("replidex_side_reachable", "1 when the side was opened and read with its replication login.");
  m.Family("replidex_pending_lines", "RPL$LOG lines waiting for the replicator in the side's database.");
  m.Family("replidex_lines_in_conflict", "Of the pending lines, those marked in conflict.");
  m.Family("replidex_oldest_pending_age_seconds", "Age of the oldest pending line of the side.");
  m.Family("replidex_open_conflicts", "Open conflicts in RPL$CONFLICTS of the local database.");
  m.Family("replidex_tables_differing", "Replicated tables whose sides differ although nothing of them is pending.");
  m.Family("replidex_last_run_start_timestamp_seconds", "Start of the last replidex sync run, seconds since 1970.");
  m.Family("replidex_last_run_end_timestamp_seconds", "End of the last replidex sync run, seconds since 1970.");
  m.Family("replidex_last_run_duration_seconds", "Duration of the last replidex sync run.");
  m.Family("replidex_last_run_result",
           "1 for the result of the last run (ok, partial, stopped, error), 0 for the others.");
  m.Family("replidex_last_run_exit_status", "Exit status of the last run.");
  m.Family("replidex_last_run_lines", "Log lines of the last run, by what became of them.");
  m.Family("replidex_failed_lines", "Lines that failed in the last run.");
  m.Family("replidex_last_run_recovered_transactions",
           "Transactions an earlier run's commit left prepared that the last run settled, by action.");
  m.Family("replidex_collect_timestamp_seconds", "When this collection of every configuration was made.");
  m.Family("replidex_collect_duration_seconds", "How long the collection of every configuration took.");
  m.Family("replidex_configurations", "Configurations of the store served.");
  for (const auto& c : s.configurations) {
    const std::pair<std::string, std::string> cfg = {"configuration", c.name};
    m.Sample("replidex_up", {cfg}, c.error.empty() ? 1 : 0);
    if (!c.error.empty()) continue;
    const THealth& h = c.health;
    m.Sample("replidex_healthy", {cfg}, h.reasons.empty() ? 1 : 0);
    std::map<std::string, int> reasons;
    for (const auto& r : h.reasons) ++reasons[r.code];
    for (const auto& [code, n] : reasons) m.Sample("replidex_health_reasons", {cfg, {"code", code}}, n);
    for (const auto& side : h.sides) {
      const std::vector<std::pair<std::string, std::string>> l = {cfg, {"side", side.side}};
      m.Sample("replidex_side_reachable", l, side.Read() ? 1 : 0);
      if (!side.Read()) continue;
      m.Sample("replidex_pending_lines", l, Total(side.pending));
      m.Sample("replidex_lines_in_conflict", l, Total(side.inConflict));
      if (side.oldestPendingSeconds)
        m.Sample("replidex_oldest_pending_age_seconds", l, static_cast<double>(*side.oldestPendingSeconds));
    }
    if (h.openConflicts) m.Sample("replidex_open_conflicts", {cfg}, *h.openConflicts);
    if (h.data) m.Sample("replidex_tables_differing", {cfg}, static_cast<double>(h.data->differences.size()));
    if (h.lastRun) {
      const TRunRecord& r = *h.lastRun;
      const auto start = ParseIsoTime(r.start), end = ParseIsoTime(r.end);
      if (start) m.Sample("replidex_last_run_start_timestamp_seconds", {cfg}, static_cast<double>(*start));
      if (end) m.Sample("replidex_last_run_end_timestamp_seconds", {cfg}, static_cast<double>(*end));
      if (start && end) m.Sample("replidex_last_run_duration_seconds", {cfg}, static_cast<double>(*end - *start));
      for (const char* result : {"ok", "partial", "stopped", "error"})
        m.Sample("replidex_last_run_result", {cfg, {"result", result}}, r.result == result ? 1 : 0);
      m.Sample("replidex_last_run_exit_status", {cfg}, r.exitStatus);
      const std::pair<const char*, int> lines[] = {{"loaded", r.lines},
                                                   {"replicated", r.replicated},
                                                   {"rolled_back", r.rolledBack},
                                                   {"failed", r.failed},
                                                   {"in_conflict", r.conflict},
                                                   {"not_reached", r.notReached},
                                                   {"settled_by_policy", r.settled},
                                                   {"same_on_both_sides", r.same}};
      for (const auto& [outcome, n] : lines) m.Sample("replidex_last_run_lines", {cfg, {"outcome", outcome}}, n);
      m.Sample("replidex_failed_lines", {cfg}, r.failed);
      m.Sample("replidex_last_run_recovered_transactions", {cfg, {"action", "committed"}}, r.recoveryCommitted);
      m.Sample("replidex_last_run_recovered_transactions", {cfg, {"action", "rolled_back"}}, r.recoveryRolledBack);
    }
  }
  m.Sample("replidex_collect_timestamp_seconds", {}, static_cast<double>(s.generated));
  m.Sample("replidex_collect_duration_seconds", {}, s.seconds);
  m.Sample("replidex_configurations", {}, static_cast<double>(s.configurations.size()));
  return m.Text();
}

bool HealthText(const TServeSnapshot& s, const std::string& only, std::string& text, int& status) {
  text.clear();
  status = 200;
  if (!s.storeError.empty()) {
    text = "the store cannot be read: " + s.storeError + "\n";
    status = 500;
    return true;
  }
  bool found = false;
  for (const auto& c : s.configurations) {
    if (!only.empty() && !SameText(c.name, only)) continue;
    found = true;
    if (!c.error.empty()) {
      text += c.name + ": cannot be read: " + c.error + "\n";
      status = 500;
      continue;
    }
    text += c.name + ": " + (c.health.reasons.empty() ? "healthy" : "attention") + "\n";
    for (const auto& r : c.health.reasons) text += "  - " + r.message + "\n";
    if (!c.health.reasons.empty() && status == 200) status = 503;
  }
  if (!only.empty() && !found) return false;
  if (s.configurations.empty()) text = "no configuration in " + s.store + "\n";
  text = Utf8(text);
  return true;
}

bool StatusJsonOf(const TServeSnapshot& s, const std::string& only, std::string& json) {
  if (!only.empty()) {
    const TServedConfiguration* c = Find(s, only);
    if (!c || !c->error.empty()) return false;
    json = c->statusJson;
    return true;
  }
  json = "{\"schema\": \"replidex-serve-status\", \"version\": 1, \"store\": " + JsonString(s.store) +
         ", \"generated\": " + JsonString(IsoTime(s.generated)) +
         ", \"store_error\": " + JsonStringOrNull(s.storeError, !s.storeError.empty()) + ", \"configurations\": [";
  bool first = true;
  for (const auto& c : s.configurations) {
    if (!c.error.empty()) continue;
    json += std::string(first ? "" : ", ") + Chomp(c.statusJson);
    first = false;
  }
  json += "], \"errors\": [";
  first = true;
  for (const auto& c : s.configurations) {
    if (c.error.empty()) continue;
    json += std::string(first ? "" : ", ") + "{\"configuration\": " + JsonString(c.name) +
            ", \"exit_status\": " + std::to_string(c.exitStatus) + ", \"error\": " + JsonString(c.error) + "}";
    first = false;
  }
  json += "]}\n";
  return true;
}

std::string PageHtml(const TServeSnapshot& s) {
  std::string rows;
  for (const auto& c : s.configurations) {
    if (!c.error.empty()) {
      rows += "<tr class=\"unreadable\"><td>" + Html(c.name) + "</td><td class=\"health\">cannot be read</td>" +
              "<td colspan=\"4\">" + Html(c.error) + "</td></tr>\n";
      continue;
    }
    const THealth& h = c.health;
    const bool healthy = h.reasons.empty();
    auto pending = [&](const char* side) {
      const TSideHealth* sh = SideOf(h, side);
      if (!sh || !sh->Read()) return std::string("&ndash;");
      std::string cell = std::to_string(Total(sh->pending));
      if (sh->oldestPendingSeconds && Total(sh->pending) > 0)
        cell += " <span class=\"note\">(oldest " + std::to_string(*sh->oldestPendingSeconds) + " s)</span>";
      return cell;
    };
    std::string last = "no run recorded";
    if (h.lastRun) {
      const TRunRecord& r = *h.lastRun;
      last = Html(r.start) + " " + Html(r.result) + ", " + std::to_string(r.replicated) + " replicated, " +
             std::to_string(r.failed) + " failed, " + std::to_string(r.conflict) + " in conflict";
    }
    std::string health = healthy ? "healthy" : "attention";
    if (!healthy) {
      health += "<ul>";
      for (const auto& r : h.reasons) health += "<li>" + Html(r.message) + "</li>";
      health += "</ul>";
    }
    rows += std::string("<tr class=\"") + (healthy ? "healthy" : "attention") + "\"><td>" + Html(c.name) +
            "</td><td class=\"health\">" + health + "</td><td>" + pending("local") + "</td><td>" + pending("remote") +
            "</td><td>" + (h.openConflicts ? std::to_string(*h.openConflicts) : std::string("&ndash;")) + "</td><td>" +
            last + "</td></tr>\n";
  }
  if (s.configurations.empty())
    rows = "<tr><td colspan=\"6\">" +
           Html(s.storeError.empty() ? "No configuration in " + s.store + "."
                                     : "The store cannot be read: " + s.storeError) +
           "</td></tr>\n";
  const std::string interval = std::to_string(std::max(1, s.interval));
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"" +
         interval +
         "\">\n<title>Replidex</title>\n<style>\n"
         "body { font-family: sans-serif; margin: 1.5em; color: #222; }\n"
         "table { border-collapse: collapse; width: 100%; }\n"
         "th, td { border: 1px solid #ccc; padding: 0.4em 0.6em; text-align: left; vertical-align: top; }\n"
         "th { background: #f0f0f0; }\n"
         "tr.healthy td.health { color: #1a7f37; font-weight: bold; }\n"
         "tr.attention td.health { color: #9a6700; font-weight: bold; }\n"
         "tr.unreadable td.health { color: #cf222e; font-weight: bold; }\n"
         "td.health ul { font-weight: normal; color: #222; margin: 0.3em 0 0 1em; padding: 0; }\n"
         ".note, p { color: #666; font-size: 0.9em; }\n"
         "</style>\n</head>\n<body>\n<h1>Replidex</h1>\n<p>" +
         Html(s.store) + " &middot; collected " + Html(IsoTime(s.generated)) + " &middot; refreshed every " + interval +
         " s &middot; <a href=\"/metrics\">metrics</a> &middot; <a href=\"/status.json\">status.json</a> &middot; "
         "<a href=\"/health\">health</a></p>\n"
         "<table>\n<thead><tr><th>Configuration</th><th>Health</th><th>Pending in the local database</th>"
         "<th>Pending in the remote database</th><th>Open conflicts</th><th>Last run</th></tr></thead>\n<tbody>\n" +
         rows + "</tbody>\n</table>\n</body>\n</html>\n";
}

}  // namespace replidex::cli
