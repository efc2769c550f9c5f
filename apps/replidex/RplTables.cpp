#include "RplTables.h"

#include <replidex/Platform/Variant.h>

namespace replidex::cli {

TConnectionTarget AdminConnection(const TSettings& settings, const TArgs& args, TSide side) {
  TConnectionTarget target = settings.Admin(side);
  if (args.Has("--login")) {
    target.user = NormalizeLogin(args.Get("--login"), "--login");
    target.password = ReadSecretLine("Password of " + target.user + " on the " + target.what + ": ");
    target.passwordWhich.clear();
  }
  return target;
}

bool RelationExists(TDbSession& db, const std::string& name) {
  TNvQuery* q = db.Query("select 1 from rdb$relations where rdb$relation_name = :name");
  q->GetParam("name")->SetAsString(name);
  q->Exec();
  bool found = !q->GetEof();
  q->Close();
  return found;
}

void RequireSchema(TDbSession& db, const char* table, TSide side) {
  if (!RelationExists(db, table)) NoSchema(db, table, side);
}

void NoSchema(const TDbSession& db, const char* table, TSide side) { NoSchema(db.Target(), table, side); }

void NoSchema(const TConnectionTarget& target, const char* table, TSide side) {
  throw ENoSchema(std::string("the ") + SideName(side) + " database " + target.dbName + " has no replication schema (" +
                  table + " is missing); prepare it with '" + target.command + " script --side " + SideName(side) +
                  " --tables TABLE,... --apply'");
}

TSide RequiredSide(const TArgs& args) {
  if (!args.Has("--side")) throw EUsage("'replidex " + args.Command() + "' needs --side local|remote");
  return ParseSide(args.Get("--side"), "--side");
}

void ExecOnSide(TNvQuery* q, const TDbSession& db) {
  try {
    q->Exec();
  } catch (const std::exception& e) {
    const TConnectionTarget& t = db.Target();
    throw ECliError("the " + t.what + " refused the statement: " + OneLine(e.what()) +
                    PrivilegeHint(e.what(), t.user, "the " + t.what + " " + t.dbName, ReplicationSide(t), t.command));
  }
}

const char* const kUnrecordedMarks =
    "l.CONFLICT = 'Y' and not exists (select 1 from RPL$CONFLICTS c where c.TABLE_NAME = l.TABLE_NAME and "
    "((coalesce(c.REF_VALUE, '') <> '' and c.REF_VALUE = l.REF_VALUE) or (coalesce(c.REF_VALUE, '') = '' and "
    "coalesce(c.PK1_VALUE, '') = coalesce(l.PK1_VALUE, '') and coalesce(c.PK2_VALUE, '') = coalesce(l.PK2_VALUE, "
    "'') and coalesce(c.PK3_VALUE, '') = coalesce(l.PK3_VALUE, ''))))";

}  // namespace replidex::cli
