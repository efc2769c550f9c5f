#include "support/AppClient.h"

#include <chrono>

#include "support/FbTestSupport.h"

namespace replidex::testing {

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw AppClientError("the test client answered a bad hex digit");
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  return out;
}

std::string Encode(const Cell& value) { return value ? "=" + Hex(*value) : "-"; }

Cells DecodeRow(const std::string& line) {
  Cells cells;
  size_t i = 3;  // after "row"
  while (i < line.size()) {
    ++i;  // the blank
    size_t end = line.find(' ', i);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(i, end - i);
    if (word == "-") cells.push_back(std::nullopt);
    else cells.push_back(Unhex(word.substr(1)));
    i = end;
  }
  return cells;
}

constexpr int kAnswerTimeoutMs = 120000;

}  // namespace

AppClient::AppClient(const std::string& database, const std::string& charset, const std::string& user,
                     const std::string& password)
    : what_("the test client on " + database) {
  EnsureFirebirdRoot();
  std::vector<std::string> env;
  if (!password.empty()) env.push_back("ISC_PASSWORD=" + password);
  process_ = std::make_unique<Process>(std::vector<std::string>{REPLIDEX_TEST_CLIENT, database, charset, user}, env,
                                       std::vector<std::string>{"ISC_PASSWORD", "ISC_USER"});
  // The connection is made before the first answer: a request that cannot be
  // served tells why.
  Ask("rollback");
}

AppClient::~AppClient() {
  if (process_) process_->Finish(10000);
}

std::string AppClient::NextLine() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  for (;;) {
    const std::string& out = process_->Sofar().out;
    const size_t nl = out.find('\n', read_);
    if (nl != std::string::npos) {
      std::string line = out.substr(read_, nl - read_);
      read_ = nl + 1;
      return line;
    }
    if (std::chrono::steady_clock::now() > end) throw AppClientError(what_ + " gave no answer in time");
    if (process_->Pump(50) && !process_->Running()) {
      process_->Pump(10);
      if (process_->Sofar().out.find('\n', read_) != std::string::npos) continue;
      throw AppClientError(what_ + " ended: " + process_->Sofar().err);
    }
  }
}

std::vector<std::string> AppClient::Ask(const std::string& request) {
  if (!process_->Write(request + "\n"))
    throw AppClientError(what_ + " does not take requests: " + process_->Sofar().err);
  std::vector<std::string> lines;
  for (;;) {
    std::string line = NextLine();
    if (line.rfind("error ", 0) == 0) throw AppClientError(Unhex(line.substr(6)));
    const bool last = line.rfind("ok ", 0) == 0 || line == "end";
    lines.push_back(std::move(line));
    if (last) return lines;
  }
}

int AppClient::Exec(const std::string& sql, const Cells& params) {
  std::string request = "exec " + Hex(sql);
  for (const Cell& p : params) request += " " + Encode(p);
  return std::stoi(Ask(request).back().substr(3));
}

std::vector<Cells> AppClient::Query(const std::string& sql, const Cells& params) {
  std::string request = "query " + Hex(sql);
  for (const Cell& p : params) request += " " + Encode(p);
  std::vector<Cells> rows;
  for (const std::string& line : Ask(request))
    if (line.rfind("row", 0) == 0) rows.push_back(DecodeRow(line));
  return rows;
}

Cells AppClient::Row(const std::string& sql, const Cells& params) {
  std::vector<Cells> rows = Query(sql, params);
  if (rows.size() != 1) throw AppClientError(std::to_string(rows.size()) + " rows, not one, from: " + sql);
  return rows.front();
}

void AppClient::Commit() { Ask("commit"); }
void AppClient::Rollback() { Ask("rollback"); }

std::string HexText(const Cell& value) { return value ? "x'" + Hex(*value) + "'" : std::string("NULL"); }

}  // namespace replidex::testing
