// Small helpers for the engine tests of the configuration component: fresh
// databases in a per-process temporary folder (on the shared private root of
// tests/support), and connections under any embedded login.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "firebird/FbProvider.h"
#include "firebird/ScriptRunner.h"
#include "support/FbTestSupport.h"
#include "NvConf/NvConfSql.h"

namespace replidex::testkit {

// The process-wide temporary folder (removed at exit) with the private root.
inline const std::string& WorkDir() {
  static const std::string dir = [] {
    char templ[] = "/tmp/replidex-conf-XXXXXX";
    const char* d = mkdtemp(templ);
    if (!d) throw std::runtime_error("mkdtemp failed");
    std::string s = d;
    replidex::testing::EnsureFirebirdRoot();
    static struct Cleanup {
      std::string path;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } cleanup{s};
    return s;
  }();
  return dir;
}

// A fresh database file (dialect and character set of the options).
inline std::string NewDatabase(const std::string& name, int dialect = 1, const std::string& charset = "NONE") {
  const std::string path = WorkDir() + "/" + name + ".fdb";
  std::filesystem::remove(path);
  TFbCreateOptions o;
  o.Dialect = dialect;
  o.CharSet = charset;
  CreateFbDatabase(path, o);
  return path;
}

// One connection and transaction under an embedded login.
class Conn {
 public:
  Conn(const std::string& path, const std::string& user, int dialect = 1, const std::string& charset = "NONE")
      : provider_(nullptr) {
    db_.reset(provider_.NewDatabase(nullptr));
    db_->SetCharSet(charset);
    tr_.reset(provider_.NewTransaction(nullptr));
    tr_->SetDatabase(db_.get());
    db_->SetTransaction(tr_.get());
    db_->SetUserName(user);
    db_->SetDBName(path);
    db_->SetSQLDialect(dialect);
    db_->SetConnected(true);
    tr_->StartTransaction();
  }
  ~Conn() {
    if (tr_->GetActive()) tr_->Rollback();
    db_->SetConnected(false);
    tr_.reset();
    db_.reset();
  }
  TNVDatabase* Db() const { return db_.get(); }
  TNVTransaction* Tr() const { return tr_.get(); }

  // Runs one statement unchanged and commits.
  void Exec(const std::string& sql) {
    Active();
    static_cast<TNvFbDatabase*>(db_.get())->ExecuteImmediate(tr_.get(), sql);
    tr_->Commit();
  }
  // Runs statements (one entry each) and commits once.
  void Script(const TNvStatements& statements) {
    TStringList s;
    for (const auto& st : statements) {
      std::string text;
      for (const auto& l : st) text += l + "\r\n";
      s.Add(text);
      s.Add(confsql::kSection);
    }
    Active();
    RunScript(s, confsql::kSection, db_.get(), tr_.get());
  }
  // All rows of a select, every value as a variant.
  std::vector<std::vector<Variant>> Rows(const std::string& sql) {
    Active();
    std::unique_ptr<TNvQuery> q(provider_.NewQuery(nullptr));
    q->SetDatabase(db_.get());
    q->SetTransaction(tr_.get());
    static_cast<TNvFbQuery*>(q.get())->SetParamCheck(false);
    q->SetSQL(sql);
    q->Exec();
    std::vector<std::vector<Variant>> rows;
    while (!q->GetEof()) {
      std::vector<Variant> row;
      for (int i = 0; i < q->GetFieldCount(); ++i) row.push_back(q->GetFieldByIndex(i)->GetValue());
      rows.push_back(std::move(row));
      q->Next();
    }
    q->Close();
    tr_->Commit();
    return rows;
  }
  Variant Value(const std::string& sql) {
    auto rows = Rows(sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw Exception("not one value: " + sql);
    return rows[0][0];
  }

 private:
  void Active() {
    if (!tr_->GetActive()) tr_->StartTransaction();
  }
  TNvFbProvider provider_;
  std::unique_ptr<TNVDatabase> db_;
  std::unique_ptr<TNVTransaction> tr_;
};

// Text of a variant for comparisons; null reads "<null>".
inline std::string Str(const Variant& v) { return v.IsNull() ? std::string("<null>") : Trim(v.AsString()); }

}  // namespace replidex::testkit
