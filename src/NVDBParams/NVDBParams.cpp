#include <replidex/NVDBParams/NVDBParams.h>

#include <algorithm>
#include <climits>

#include <replidex/Platform/Streaming.h>

namespace replidex {

// ------------------------------------------------------------ TNvDBParams

TNvDBParams::TNvDBParams(TNvCustomReplicator* replicator) : Replicator(replicator) {}

TNvDBParams::~TNvDBParams() { DestroyQueries(); }

void TNvDBParams::InitQueries() {
  TNvProvider* provider = Replicator ? Replicator->DBProvider() : nullptr;
  if (!provider) throw Exception("Cannot create the database objects without a database provider!");
  // The old pair goes only after the provider check, so a call without a provider raises and
  // leaves the existing objects alone.
  DestroyQueries();
  TNVDatabase* database = provider->NewDatabase(Replicator);
  TNVTransaction* transaction = provider->NewTransaction(Replicator);
  if (!database || !transaction) {
    // One of the two may have been made. Deleting null does nothing, so this frees whichever
    // exists, while the members stay null from DestroyQueries.
    delete transaction;
    delete database;
    throw Exception("The database provider " + provider->GetName() + " did not create a database and a transaction!");
  }
  Database = database;
  Transaction = transaction;
  Transaction->SetDatabase(Database);
  Database->SetTransaction(Transaction);
  // Both belong to the replicator, which hands them out: it is told when
  // other code destroys one (PartDestroyed).
  Replicator->FreeNotification(Database);
  Replicator->FreeNotification(Transaction);
}

void TNvDBParams::PartDestroyed(TComponent* part) {
  // The lost object is forgotten first, so that DestroyQueries, called from InitQueries, deletes
  // the survivor alone and not the lost object a second time.
  if (part == Database) Database = nullptr;
  if (part == Transaction) Transaction = nullptr;
  // The survivor is bound to the one that went: a new pair replaces both,
  // so that no operation of the side ever meets a missing object. Its
  // connection is gone with the object that held it.
  if (!Replicator || Replicator->IsDestroying() || !Replicator->DBProvider()) return;
  try {
    InitQueries();
  } catch (const std::exception&) {
    // Left without objects: Connect reports the missing provider objects.
  }
}

void TNvDBParams::DestroyQueries() {
  TNVTransaction* transaction = Transaction;
  TNVDatabase* database = Database;
  // Cleared before the deletes: a removal notice that reaches the replicator meanwhile matches
  // neither member, so no replacement pair is made for objects dropped on purpose.
  Transaction = nullptr;
  Database = nullptr;
  delete transaction;
  delete database;
}

void LoadDBParams(TNvDBParams* params, TNVDatabase* database) {
  database->SetDBName(params->DBName);
  database->SetCharSet(params->CharSet);
  database->SetSQLDialect(params->SQLDialect);
  // The handler holds the side as a plain pointer, so the side has to outlive the database. Its
  // destructor keeps to this by deleting the database.
  database->OnConnectLost = [params](TObject* sender) { params->ConnectionLost(sender); };
}

void TNvDBParams::Connect(const TNvUser& user) {
  if (!Database) throw Exception("Cannot connect: no database provider is set!");
  LoadDBParams(this, Database);
  UserName = user.Name;
  Database->SetUserName(UserName);
  Database->SetPassword(user.Password);
  Database->SetConnected(true);
}

void TNvDBParams::Disconnect() {
  // The transaction ends first, because it runs on the connection that the next line closes.
  if (Transaction) Transaction->SetActive(false);
  if (Database) Database->SetConnected(false);
  UserName.clear();
}

void TNvDBParams::Commit() {
  // Without an active transaction the call does nothing and raises nothing. The four methods below
  // follow the same rule.
  if (Transaction && Transaction->GetActive()) Transaction->Commit();
}

void TNvDBParams::PrepareCommit() {
  if (Transaction && Transaction->GetActive()) Transaction->PrepareCommit();
}

void TNvDBParams::CommitRetaining() {
  if (Transaction && Transaction->GetActive()) Transaction->CommitRetaining();
}

void TNvDBParams::Rollback() {
  if (Transaction && Transaction->GetActive()) Transaction->Rollback();
}

void TNvDBParams::RollbackRetaining() {
  if (Transaction && Transaction->GetActive()) Transaction->RollbackRetaining();
}

void TNvDBParams::ConnectionLost(TObject* sender) {
  if (Replicator) Replicator->ConnectionLost(sender);
}

void TNvDBParams::DefineProperties(TFiler& filer) {
  TPersistent::DefineProperties(filer);
  filer.Property("CharSet", CharSet);
  filer.Property("DBName", DBName);
  filer.Property("SQLDialect", SQLDialect);
}

// -------------------------------------------------------- TNvUser(s)

void TNvUser::DefineProperties(TFiler& filer) {
  TPersistent::DefineProperties(filer);
  filer.Property("Name", Name);
  filer.Secret("Password", Password);
}

void TNvUsers::DefineProperties(TFiler& filer) {
  TPersistent::DefineProperties(filer);
  filer.ObjectProperty("LocalUser", &LocalUser);
  filer.ObjectProperty("LocalSYSDBA", &LocalSYSDBA);
  filer.ObjectProperty("RemoteUser", &RemoteUser);
}

// ------------------------------------------------------------ TPeriodicity

// The timer belongs to the owner component, which may free it first; it then
// tells the periodicity so that nothing refers to it any more.
class TPeriodicity::TOwnedTimer : public TTimer {
 public:
  TOwnedTimer(TComponent* owner, TPeriodicity* periodicity) : TTimer(owner), periodicity_(periodicity) {}
  ~TOwnedTimer() override {
    if (periodicity_) periodicity_->timer_ = nullptr;
  }
  TPeriodicity* periodicity_;
};

TPeriodicity::TPeriodicity(TComponent* owner) : owner_(owner), timer_(new TOwnedTimer(owner, this)) {}

TPeriodicity::~TPeriodicity() {
  if (timer_) {
    // Cutting the link back keeps the timer's destructor from writing to timer_ of an object that
    // is itself being destroyed.
    static_cast<TOwnedTimer*>(timer_)->periodicity_ = nullptr;
    delete timer_;
  }
}

void TPeriodicity::Start() {
  if (!Enabled || !OnTimer || !timer_) return;
  // Widened before the multiplication: a Frequency of 3000000 gives 3000000000 ms, which is above
  // INT_MAX and is clamped to 2147483647 instead of overflowing an int.
  int64_t ms = static_cast<int64_t>(Frequency) * 1000;
  timer_->SetInterval(static_cast<int>(std::clamp<int64_t>(ms, INT_MIN, INT_MAX)));
  timer_->OnTimer = OnTimer;
  timer_->SetEnabled(true);
}

void TPeriodicity::Stop() {
  if (timer_) timer_->SetEnabled(false);
}

void TPeriodicity::DefineProperties(TFiler& filer) {
  TPersistent::DefineProperties(filer);
  filer.Property("Frequency", Frequency);
}

// ---------------------------------------------------- TNvCustomReplicator

TNvCustomReplicator::TNvCustomReplicator(TComponent* owner)
    : TNvComponent(owner), remote_db_(new TNvDBParams(this)), local_db_(new TNvDBParams(this)) {}

TNvCustomReplicator::~TNvCustomReplicator() {
  TNvDBParams* local = local_db_;
  TNvDBParams* remote = remote_db_;
  // Both members are null before either side is deleted. Each side destroys its pair on the way
  // out, and Notification then finds no side that would ask for a new one.
  local_db_ = remote_db_ = nullptr;
  delete local;
  delete remote;
}

void TNvCustomReplicator::Notification(TComponent* component, TOperation operation) {
  TNvComponent::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  for (TNvDBParams* side : {local_db_, remote_db_})
    if (side && (component == side->Database || component == side->Transaction)) side->PartDestroyed(component);
}

void TNvCustomReplicator::InitQueries() {
  local_db_->InitQueries();
  remote_db_->InitQueries();
}

void TNvCustomReplicator::DestroyQueries() {
  local_db_->DestroyQueries();
  remote_db_->DestroyQueries();
}

void TNvCustomReplicator::DefineProperties(TFiler& filer) {
  TNvComponent::DefineProperties(filer);
  filer.ObjectProperty("LocalDB", local_db_);
  filer.ObjectProperty("RemoteDB", remote_db_);
}

}  // namespace replidex
