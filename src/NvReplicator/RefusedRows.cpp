// The rows of RPL$LOG that the checks refuse, reviewed and purged outside a
// run: every pending row of the replicator's logins in both databases (those
// marked refused too), checked as a load checks them.
#include <replidex/NvReplicator/NvReplicator.h>

#include <map>

#include "NvReplicator/LineAdmission.h"
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

// Codes per statement that deletes refused rows.
constexpr size_t kPurgeCodes = 100;

const char* const kColumns =
    "code, priority, table_name, pk1_name, pk1_value, pk1_gen, pk2_name, pk2_value, pk2_gen, pk3_name, pk3_value, "
    "pk3_gen, ref_field, ref_value, procedure_statement, gen1_name, gen1_value, gen2_name, gen2_value, gen3_name, "
    "gen3_value, operation_date";

TNvLogValue Value(TNvQuery* q, const char* name) {
  TNVField* f = q->GetField(name);
  TNvLogValue v;
  v.null = f->GetIsNull();
  if (!v.null) v.text = f->GetAsString();
  return v;
}

bool HoldsNul(const TNvLogRow& row) {
  auto nul = [](const TNvLogValue& v) { return v.text.find('\0') != std::string::npos; };
  if (nul(row.table) || nul(row.refField) || nul(row.refValue) || nul(row.statement)) return true;
  for (size_t n = 0; n < confsql::kKeyColumns; ++n)
    if (nul(row.pkName[n]) || nul(row.pkValue[n]) || nul(row.pkGen[n]) || nul(row.genName[n]) || nul(row.genValue[n]))
      return true;
  return false;
}

}  // namespace

std::vector<TNvRefusedRow> TNvReplicator::ReviewRefused() {
  Connect();
  TNvQuery* q = GetDBProvider()->NewQuery(this);
  std::vector<TNvRefusedRow> refused;
  try {
    admission_->Reset(LocalDB()->CharSet, RemoteDB()->CharSet);
    for (bool local : {true, false}) {
      TNvDBParams* side = local ? LocalDB() : RemoteDB();
      q->Close();
      q->SetDatabase(side->Database);
      q->SetTransaction(side->Transaction);
      q->SetSQL(std::string("select ") + kColumns + " from RPL$log where login = :login order by code");
      q->FreeMacros();
      q->GetParam("login")->SetAsString(side->UserName);
      q->Exec();
      // Calls by procedure and number: two statements under one number are
      // both refused.
      std::map<std::string, std::pair<std::string, std::vector<size_t>>> calls;
      std::vector<TNvRefusedRow> admittedCalls;
      for (; q->GetActive() && !q->GetEof(); q->Next()) {
        TNvLogRow row;
        row.table = Value(q, "TABLE_NAME");
        row.refField = Value(q, "REF_FIELD");
        row.refValue = Value(q, "REF_VALUE");
        row.statement = Value(q, "PROCEDURE_STATEMENT");
        row.priority = Value(q, "PRIORITY");
        for (size_t n = 0; n < confsql::kKeyColumns; ++n) {
          const std::string d = std::to_string(n + 1);
          row.pkName[n] = Value(q, ("PK" + d + "_NAME").c_str());
          row.pkValue[n] = Value(q, ("PK" + d + "_VALUE").c_str());
          row.pkGen[n] = Value(q, ("PK" + d + "_GEN").c_str());
          row.genName[n] = Value(q, ("GEN" + d + "_NAME").c_str());
          row.genValue[n] = Value(q, ("GEN" + d + "_VALUE").c_str());
        }
        // As a load reads it: a row with a reference value stands for the
        // rows of that value, one without for its key.
        const bool refRow = row.refValue.text.find_first_not_of(' ') != std::string::npos;
        if (refRow) {
          for (auto& v : row.pkValue) v = TNvLogValue{std::string(), false};
        } else {
          row.refValue = TNvLogValue{std::string(), false};
        }
        TNvRefusedRow r;
        r.Local = local;
        r.Code = q->GetField("CODE")->GetAsInteger();
        r.Table = row.table.text;
        r.Procedure = !row.statement.null;
        r.Logged = q->GetField("OPERATION_DATE")->GetAsString();
        std::string reason;
        if (HoldsNul(row)) reason = "it holds a NUL byte";
        else reason = admission_->Admit(row, local).refusal;
        if (reason.empty() && r.Procedure) {
          auto& call = calls[row.table.text + '\x01' + row.pkValue[0].text];
          if (call.second.empty()) call.first = row.statement.text;
          else if (call.first != row.statement.text) call.first = std::string("\x02");
          call.second.push_back(admittedCalls.size());
          admittedCalls.push_back(r);
          continue;
        }
        if (reason.empty()) continue;
        r.Reason = reason;
        r.Message = RefusalMessage(r.Table, r.Procedure, reason);
        refused.push_back(std::move(r));
      }
      q->Close();
      for (const auto& [key, call] : calls) {
        if (call.first != "\x02") continue;
        for (size_t i : call.second) {
          TNvRefusedRow r = admittedCalls[i];
          r.Reason = "its call number is logged for another statement as well";
          r.Message = RefusalMessage(r.Table, true, r.Reason);
          refused.push_back(std::move(r));
        }
      }
    }
  } catch (...) {
    FreeAndNil(q);
    throw;
  }
  FreeAndNil(q);
  return refused;
}

std::pair<int, int> TNvReplicator::PurgeRefused(const std::string& loggedBefore) {
  const std::vector<TNvRefusedRow> refused = ReviewRefused();
  TNvQuery* q = GetDBProvider()->NewQuery(this);
  int deleted[2] = {0, 0};
  try {
    for (bool local : {true, false}) {
      std::vector<int32_t> codes;
      for (const auto& r : refused)
        if (r.Local == local) codes.push_back(r.Code);
      TNvDBParams* side = local ? LocalDB() : RemoteDB();
      std::string sql = "delete from RPL$log where login = :login and code in (";
      for (size_t i = 1; i <= kPurgeCodes; ++i) sql += (i > 1 ? ", :c" : ":c") + std::to_string(i);
      sql += ")";
      // A date in dialect 3, a timestamp in dialect 1: compared as a timestamp.
      if (!loggedBefore.empty()) sql += " and cast(operation_date as timestamp) < cast(:before as timestamp)";
      for (size_t at = 0; at < codes.size(); at += kPurgeCodes) {
        q->Close();
        q->SetDatabase(side->Database);
        q->SetTransaction(side->Transaction);
        if (q->GetSQL() != sql) {
          q->SetSQL(sql);
          q->FreeMacros();
        }
        q->GetParam("login")->SetAsString(side->UserName);
        if (!loggedBefore.empty()) q->GetParam("before")->SetAsString(loggedBefore);
        for (size_t i = 0; i < kPurgeCodes; ++i) {
          TNVField* p = q->GetParam("c" + std::to_string(i + 1));
          if (at + i < codes.size()) p->SetAsInteger(codes[at + i]);
          else p->SetValue(Variant::Null());
        }
        q->Exec();
        deleted[local ? 0 : 1] += q->GetRowsAffected();
      }
    }
    q->Close();
  } catch (...) {
    FreeAndNil(q);
    for (TNvDBParams* side : {LocalDB(), RemoteDB()}) {
      try {
        side->Rollback();
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  FreeAndNil(q);
  CommitBothSides(false);
  return {deleted[0], deleted[1]};
}

}  // namespace replidex
