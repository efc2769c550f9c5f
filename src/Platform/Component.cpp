#include <replidex/Platform/Component.h>

#include <algorithm>

#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/Streaming.h>

namespace replidex {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->InsertComponent(this);
}

TComponent::~TComponent() {
  // Set before the notifications, so a receiver that asks IsDestroying gets true.
  destroying_ = true;
  // Tell everyone holding a reference to us, then forget them.
  while (!free_notifies_.empty()) {
    TComponent* other = free_notifies_.back();
    // Both halves of the link are gone before the callback runs, so the callback may change the
    // lists, and the other component keeps no pointer to this one.
    free_notifies_.pop_back();
    auto& theirs = other->free_notifies_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    other->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return components_[static_cast<size_t>(index)];
}

void TComponent::Loaded() { loading_ = false; }

void TComponent::DefineProperties(TFiler& filer) {
  filer.IntegerProperty(
      "Tag", [this] { return static_cast<int64_t>(Tag); }, [this](int64_t v) { Tag = static_cast<intptr_t>(v); });
}

void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  // Checking one side is enough to prevent duplicates, because both lists are always changed
  // together.
  if (std::find(free_notifies_.begin(), free_notifies_.end(), other) == free_notifies_.end()) {
    free_notifies_.push_back(other);
    other->free_notifies_.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  free_notifies_.erase(std::remove(free_notifies_.begin(), free_notifies_.end(), other), free_notifies_.end());
  auto& theirs = other->free_notifies_;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::DestroyComponents() {
  // The list is read afresh each round, so a child may delete its siblings in its destructor.
  while (!components_.empty()) {
    TComponent* child = components_.back();
    components_.pop_back();
    // The child is already off the list; without an owner its destructor does not call back into
    // RemoveComponent.
    child->owner_ = nullptr;
    delete child;
  }
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::InsertComponent(TComponent* child) { components_.push_back(child); }

void TComponent::RemoveComponent(TComponent* child) {
  auto it = std::find(components_.begin(), components_.end(), child);
  if (it != components_.end()) components_.erase(it);
}

}  // namespace replidex
