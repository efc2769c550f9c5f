// Connection parameters of one replication side, logins, periodic actions and
// the replicator base.
//
//   class TMyReplicator : public TNvCustomReplicator {
//     void ConnectionLost(TObject* sender) override { ... }
//   };
//   TMyReplicator r(nullptr);
//   r.LocalDB()->DBName = "/data/local.fdb";
//   r.SetDBProvider(&provider);          // LocalDB/RemoteDB get Database and Transaction
//   r.LocalDB()->Connect(user);          // name, charset, dialect, login, connect
//   r.LocalDB()->Commit();               // only when the transaction is active
//
//   TPeriodicity every(&r);              // a timer owned by r, on the current event loop
//   every.Frequency = 45;                // seconds
//   every.Enabled = true;
//   every.OnTimer = [](TObject*) { ... };
//   every.Start();                       // ticks every 45 s while the loop runs
//   every.Stop();
#pragma once

#include <string>

#include <replidex/Nvat/Nvat.h>
#include <replidex/NvConfStorage/NvComponent.h>
#include <replidex/NvProviders/NvProviders.h>
#include <replidex/Platform/Timer.h>

namespace replidex {

class TNvCustomReplicator;
class TNvUser;

// One side of a replication: its connection settings, its open database and
// transaction.
//
// The replicator owns its two sides: their destructor is not public, so that
// `delete r.LocalDB()` does not compile. Database and Transaction are
// components of the replicator; one that is destroyed by other code is
// replaced at once by a new, unconnected pair.
class TNvDBParams : public TPersistent {
 public:
  explicit TNvDBParams(TNvCustomReplicator* replicator);

  TNvCustomReplicator* const Replicator;
  std::string CharSet;
  std::string DBName;
  int SQLDialect = 1;
  // The login of the current connection; empty when disconnected.
  std::string UserName;
  // Made by InitQueries (owned by the replicator as component, freed here).
  TNVDatabase* Database = nullptr;
  TNVTransaction* Transaction = nullptr;

  void InitQueries();
  void DestroyQueries();
  // Raises when InitQueries has not run (no provider).
  void Connect(const TNvUser& user);
  void Disconnect();
  void Commit();
  void CommitRetaining();
  void Rollback();
  void RollbackRetaining();
  // The first phase of a two-phase commit, only on an active transaction.
  void PrepareCommit();
  void ConnectionLost(TObject* sender);

  void DefineProperties(TFiler& filer) override;

 protected:
  friend class TNvCustomReplicator;
  ~TNvDBParams() override;
  // Database or Transaction was destroyed by other code.
  void PartDestroyed(TComponent* part);
};

// Passes the side's settings to the database and routes its lost-connection
// notice to the side.
void LoadDBParams(TNvDBParams* params, TNVDatabase* database);

// A login. Password is streamed in protected form.
class TNvUser : public TPersistent {
 public:
  std::string Name;
  std::string Password;
  void DefineProperties(TFiler& filer) override;
};

class TNvUsers : public TPersistent {
 public:
  TNvUser LocalUser;
  TNvUser LocalSYSDBA;
  TNvUser RemoteUser;
  void DefineProperties(TFiler& filer) override;
};

// A periodic action: runs OnTimer every Frequency seconds between Start and
// Stop, on the owner's thread (see Platform/Timer.h).
class TPeriodicity : public TPersistent {
 public:
  explicit TPeriodicity(TComponent* owner);
  ~TPeriodicity() override;

  int Frequency = 30;
  bool Enabled = false;
  TNvNotifyEvent OnTimer;

  TComponent* Owner() const { return owner_; }
  // The platform timer (null once its owner has destroyed it).
  TTimer* Timer() const { return timer_; }

  // Only when Enabled and OnTimer is assigned: interval Frequency x 1000 ms,
  // handler OnTimer, timer enabled.
  void Start();
  void Stop();

  // Frequency; derived classes publish Enabled when they need it.
  void DefineProperties(TFiler& filer) override;

 private:
  class TOwnedTimer;
  TComponent* owner_;
  TTimer* timer_;
};

// The base of the replicator: owns the local and the remote side.
class TNvCustomReplicator : public TNvComponent {
 public:
  explicit TNvCustomReplicator(TComponent* owner);
  ~TNvCustomReplicator() override;

  TNvDBParams* LocalDB() const { return local_db_; }
  TNvDBParams* RemoteDB() const { return remote_db_; }

  void InitQueries() override;
  void DestroyQueries() override;
  // A side's database lost its connection (sender: that TNVDatabase).
  virtual void ConnectionLost(TObject* sender) = 0;

  void DefineProperties(TFiler& filer) override;

 protected:
  // A side's database or transaction destroyed by other code is replaced.
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TNvDBParams* remote_db_;
  TNvDBParams* local_db_;
};

}  // namespace replidex
