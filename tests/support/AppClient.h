// The application's client in a test: a program of its own on the Firebird
// OO API (replidex_test_client, built with the tests from
// support/client/TestClient.cpp), which uses nothing of the library, with
// the connection character set it is given. Tests write values with it the
// way an application does and read them back the same way, so that what
// they check never rests on the library reading its own writes.
//
//   AppClient app(path, "UTF8");                       // SYSDBA, embedded
//   AppClient app(server.RemoteName(path), "WIN1252", "APP", "apppw");
//   app.Exec("insert into T (ID, NAME) values (?, ?)", {"1", "\xC3\xA9"});
//   app.Exec("update T set NAME = ? where ID = 1", {std::nullopt});   // NULL
//   app.Commit();                                      // or Rollback()
//   Cells row = app.Row("select NAME from T where ID = ?", {"1"});  // one row
//   std::vector<Cells> rows = app.Query("select ID, NAME from T order by ID");
//
// A value (parameter or cell) is std::nullopt for NULL or the bytes of the
// value: text in the connection character set (OCTETS and binary blobs raw),
// numbers as exact decimal text (doubles as "%.17g", which reads back as the
// same double), DATE "YYYY-MM-DD", TIME "HH:MM:SS.FFFF", TIMESTAMP
// "YYYY-MM-DD HH:MM:SS.FFFF", BOOLEAN "TRUE"/"FALSE". Parameters are the
// statement's "?" markers. Everything runs in one open transaction; Commit
// and Rollback start the next. A statement the engine refuses throws
// AppClientError with the engine's message (the transaction stays open).
// The program runs while the object lives; its waits are bounded.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Process.h"

namespace replidex::testing {

using Cell = std::optional<std::string>;
using Cells = std::vector<Cell>;

struct AppClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class AppClient {
 public:
  AppClient(const std::string& database, const std::string& charset, const std::string& user = "SYSDBA",
            const std::string& password = "");
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  // Returns the number of rows the statement changed.
  int Exec(const std::string& sql, const Cells& params = {});
  std::vector<Cells> Query(const std::string& sql, const Cells& params = {});
  // The one row of a select that gives exactly one (AppClientError otherwise).
  Cells Row(const std::string& sql, const Cells& params = {});
  void Commit();
  void Rollback();

 private:
  // Sends one request; the answer's lines, the last one "ok N" or "end".
  std::vector<std::string> Ask(const std::string& request);
  std::string NextLine();

  std::string what_;
  std::unique_ptr<Process> process_;
  size_t read_ = 0;
};

// The bytes of `text` as "x'..'" hex, for messages of failed comparisons.
std::string HexText(const Cell& value);

}  // namespace replidex::testing
