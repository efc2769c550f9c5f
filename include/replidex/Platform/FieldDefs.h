// The field definitions of a dataset: the name, type code, size and
// required flag of each column (ADT columns with their children), from which
// the dataset creates its field objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <replidex/Platform/Component.h>
#include <replidex/Platform/FieldTypes.h>

namespace replidex {

class TADTField;
class TDataSet;
class TField;
class TFieldDefs;

class TFieldDef : public TPersistent {
 public:
  TFieldDef(TFieldDefs* owner, std::string name, TFieldType type, int size, bool required);
  ~TFieldDef() override;

  std::string Name;
  TFieldType DataType;
  int Size;
  bool Required;
  int FieldNo = 0;  // 1-based position in the flattened definition list

  TFieldDefs* Collection() const { return collection_; }
  TFieldDef* ParentDef() const;
  TFieldDefs& ChildDefs();
  bool HasChildDefs() const;
  // A field object of the class for this code, owned by `owner`, attached to
  // the dataset; children of an ftADT definition get child fields.
  TField* CreateField(TComponent* owner, TADTField* parentField = nullptr);

 private:
  TFieldDefs* collection_;
  std::unique_ptr<TFieldDefs> children_;
};

class TFieldDefs : public TPersistent {
 public:
  explicit TFieldDefs(TDataSet* dataSet, TFieldDef* parentDef = nullptr);
  ~TFieldDefs() override;

  TDataSet* DataSet() const { return dataset_; }
  TFieldDef* ParentDef() const { return parent_; }
  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef* Items(int index) const;
  TFieldDef* operator[](int index) const { return Items(index); }
  TFieldDef* Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  // Case-insensitive; -1 / null when absent; Find raises the field-not-found error.
  int IndexOf(const std::string& name) const;
  TFieldDef* FindDef(const std::string& name) const;
  TFieldDef* Find(const std::string& name) const;
  void Delete(int index);
  void Clear();
  void Assign(const TFieldDefs& source);
  // Brings the definitions up to date with the dataset's structure.
  void Update();

 private:
  TDataSet* dataset_;
  TFieldDef* parent_;
  std::vector<std::unique_ptr<TFieldDef>> items_;
};

}  // namespace replidex
