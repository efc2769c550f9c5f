// TNvComponent: the base of every component that reads and writes databases.
//
//   class TMyComponent : public TNvComponent {
//     void InitQueries() override { q_ = DBProvider()->NewQuery(this); q_->SetSQL("..."); }
//     void DestroyQueries() override { delete q_; q_ = nullptr; }
//     void LoadConfig() override { TNvComponent::LoadConfig(); /* read ConfigStorage() fields */ }
//     void SaveConfig() override { TNvComponent::SaveConfig(); /* Edit, set fields, no Post */ }
//   };
//   c.SetConfigStorage(&storage);   // registers c as a listener of the storage
//   c.SetDBProvider(&provider);     // builds the queries (outside loading)
//
// While the component is being read from a stream (IsLoading), assigning the
// provider only stores it; Loaded then builds the queries once. The provider
// and the storage belong to the application; when either is destroyed first
// the component drops its reference (and, for the provider, its queries).
#pragma once

#include <replidex/NvProviders/NvProviders.h>
#include <replidex/Platform/Component.h>

namespace replidex {

class TNvConfigStorage;

class TNvComponent : public TComponent {
 public:
  explicit TNvComponent(TComponent* owner);
  ~TNvComponent() override;

  TNvConfigStorage* ConfigStorage() const { return config_storage_; }
  TNvProvider* DBProvider() const { return db_provider_; }
  TNvConfigStorage* GetConfigStorage() const { return config_storage_; }
  TNvProvider* GetDBProvider() const { return db_provider_; }

  // Stores the reference and registers with the storage (once); leaves the
  // previous storage's listeners. A storage already open with a current
  // configuration gives the component its settings at once (LoadConfig).
  virtual void SetConfigStorage(TNvConfigStorage* storage);
  // A null provider is ignored. While loading only stored; otherwise the
  // queries are torn down (when a provider was set) and built again.
  void SetDBProvider(TNvProvider* provider);

  // Called by the storage when its current configuration changes / before it
  // writes the current configuration. Nothing in the base.
  virtual void LoadConfig();
  virtual void SaveConfig();
  // Create / free the component's database objects and queries.
  virtual void InitQueries() = 0;
  virtual void DestroyQueries() = 0;

  void Loaded() override;
  // ConfigStorage and DBProvider, by component name.
  void DefineProperties(TFiler& filer) override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TNvConfigStorage* config_storage_ = nullptr;
  TNvProvider* db_provider_ = nullptr;
};

}  // namespace replidex
