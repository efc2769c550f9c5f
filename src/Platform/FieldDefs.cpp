#include <replidex/Platform/FieldDefs.h>

#include "Platform/AnsiStrings.h"
#include <replidex/Platform/DataSet.h>
#include <replidex/Platform/Exceptions.h>

namespace replidex {

// ---------------------------------------------------------------------------
// Field definitions

TFieldDef::TFieldDef(TFieldDefs* owner, std::string name, TFieldType type, int size, bool required)
    : Name(std::move(name)), DataType(type), Size(size), Required(required), collection_(owner) {}

TFieldDef::~TFieldDef() = default;

TFieldDef* TFieldDef::ParentDef() const { return collection_ ? collection_->ParentDef() : nullptr; }

TFieldDefs& TFieldDef::ChildDefs() {
  if (!children_) children_ = std::make_unique<TFieldDefs>(collection_ ? collection_->DataSet() : nullptr, this);
  return *children_;
}

bool TFieldDef::HasChildDefs() const { return children_ && children_->Count() > 0; }

TField* TFieldDef::CreateField(TComponent* owner, TADTField* parentField) {
  TField* field = CreateFieldOfType(DataType, owner, Size);
  if (!field) UnknownFieldTypeError(parentField ? parentField->FullName() + "." + Name : Name);
  try {
    field->SetFieldName(Name);
    field->SetName(Name);
    field->SetRequired(Required);
    if (parentField) field->SetParentField(parentField);
    field->SetDataSet(collection_->DataSet());
    if (DataType == ftADT && children_) {
      auto* adt = static_cast<TADTField*>(field);
      for (int i = 0; i < children_->Count(); ++i) children_->Items(i)->CreateField(owner, adt);
    }
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

TFieldDefs::TFieldDefs(TDataSet* dataSet, TFieldDef* parentDef) : dataset_(dataSet), parent_(parentDef) {}
TFieldDefs::~TFieldDefs() = default;

TFieldDef* TFieldDefs::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)].get();
}

TFieldDef* TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  items_.push_back(std::make_unique<TFieldDef>(this, name, type, size, required));
  return items_.back().get();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

TFieldDef* TFieldDefs::FindDef(const std::string& name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)].get();
}

TFieldDef* TFieldDefs::Find(const std::string& name) const {
  TFieldDef* d = FindDef(name);
  if (!d) FieldNotFoundError(name);
  return d;
}

void TFieldDefs::Delete(int index) {
  Items(index);
  items_.erase(items_.begin() + index);
}

void TFieldDefs::Clear() { items_.clear(); }

void TFieldDefs::Assign(const TFieldDefs& source) {
  if (&source == this) return;
  Clear();
  for (const auto& d : source.items_) {
    TFieldDef* n = Add(d->Name, d->DataType, d->Size, d->Required);
    if (d->HasChildDefs()) n->ChildDefs().Assign(d->ChildDefs());
  }
}

void TFieldDefs::Update() {
  if (dataset_ && !parent_) dataset_->UpdateFieldDefs();
}

}  // namespace replidex
