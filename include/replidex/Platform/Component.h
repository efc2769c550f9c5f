// Object, persistent and component bases: ownership, names, the loading
// state and free notifications.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace replidex {

// The plain object base.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// Deletes the object a member or list slot holds, clearing the slot first:
// the notifications its destruction sends never reach it through that slot.
template <class T>
void FreeAndNil(T*& slot) {
  T* gone = slot;
  slot = nullptr;
  delete gone;
}

class TFiler;

// Base of objects whose published properties are streamed with their owner
// (Platform/Streaming.h): DefineProperties lists them.
class TPersistent : public TObject {
 public:
  virtual void DefineProperties(TFiler&) {}
};

enum class TOperation { opInsert, opRemove };

// A component owns the components created with it as owner and frees them,
// the last created first, when it is destroyed. Destroying an owned
// component removes it from its owner. Components that hold a plain
// reference to another call FreeNotification on it and drop the reference in
// Notification(…, opRemove).
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* GetOwner() const { return owner_; }
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  intptr_t Tag = 0;

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const;

  // The loading state: set while the component's properties are read from a
  // stream; Loaded ends it.
  bool IsLoading() const { return loading_; }
  bool IsDestroying() const { return destroying_; }
  void BeginLoading() { loading_ = true; }
  virtual void Loaded();
  // Leaves the loading state without Loaded (a failed read).
  void EndLoading() { loading_ = false; }
  // Tag; derived classes add theirs after calling this.
  void DefineProperties(TFiler& filer) override;

  // Asks to be told (through Notification) when `other` is destroyed.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

  // Frees every owned component, the last created first. Derived classes whose
  // owned components refer back to derived state call it in their destructor.
  void DestroyComponents();

 protected:
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  void InsertComponent(TComponent* child);
  void RemoveComponent(TComponent* child);

  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> free_notifies_;
  bool loading_ = false;
  bool destroying_ = false;
};

}  // namespace replidex
