#include <replidex/NvConfStorage/NvComponent.h>

#include <replidex/NvConfStorage/NvConfStorage.h>
#include <replidex/Platform/Streaming.h>

namespace replidex {

TNvComponent::TNvComponent(TComponent* owner) : TComponent(owner) {}

TNvComponent::~TNvComponent() {
  if (config_storage_) {
    config_storage_->RemoveListener(this);
    RemoveFreeNotification(config_storage_);
    config_storage_ = nullptr;
  }
}

void TNvComponent::SetConfigStorage(TNvConfigStorage* storage) {
  // Binding the same storage again skips the unregistering; AddListener ignores duplicates, so the
  // component stays listed once.
  if (config_storage_ && config_storage_ != storage) {
    config_storage_->RemoveListener(this);
    RemoveFreeNotification(config_storage_);
  }
  config_storage_ = storage;
  if (storage) {
    storage->AddListener(this);
    FreeNotification(storage);
    // Bound to a storage that is already open: its current configuration
    // was loaded before this component listened, so load it now (the order
    // of binding and opening does not matter).
    if (!IsLoading() && !storage->IsLoading() && storage->Active() && !storage->LoadingConfig() &&
        storage->RecordCount() > 0)
      LoadConfig();
  }
}

void TNvComponent::SetDBProvider(TNvProvider* provider) {
  if (!provider) return;
  if (IsLoading()) {
    if (db_provider_ && db_provider_ != provider) RemoveFreeNotification(db_provider_);
    db_provider_ = provider;
    FreeNotification(provider);
    return;
  }
  // Assigning the provider already in use also comes here and rebuilds the queries; the old ones
  // go while their provider is still set.
  if (db_provider_) {
    DestroyQueries();
    if (db_provider_ != provider) RemoveFreeNotification(db_provider_);
  }
  db_provider_ = provider;
  FreeNotification(provider);
  InitQueries();
}

void TNvComponent::LoadConfig() {}

void TNvComponent::SaveConfig() {}

void TNvComponent::Loaded() {
  TComponent::Loaded();
  if (db_provider_) InitQueries();
}

void TNvComponent::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (component == config_storage_) config_storage_ = nullptr;  // it is going: nothing to leave
  if (component == db_provider_) {
    // Objects a provider made are not used without it.
    if (!IsDestroying()) DestroyQueries();
    db_provider_ = nullptr;
  }
}

void TNvComponent::DefineProperties(TFiler& filer) {
  TComponent::DefineProperties(filer);
  filer.ComponentProperty(
      "ConfigStorage", [this]() -> TComponent* { return config_storage_; },
      [this](TComponent* c) {
        auto* storage = dynamic_cast<TNvConfigStorage*>(c);
        if (!storage) throw Exception("ConfigStorage: " + c->GetName() + " is not a configuration storage");
        SetConfigStorage(storage);
      });
  filer.ComponentProperty(
      "DBProvider", [this]() -> TComponent* { return db_provider_; },
      [this](TComponent* c) {
        auto* provider = dynamic_cast<TNvProvider*>(c);
        if (!provider) throw Exception("DBProvider: " + c->GetName() + " is not a database provider");
        SetDBProvider(provider);
      });
}

}  // namespace replidex
