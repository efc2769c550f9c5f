#include <replidex/NvReplicator/SourceRows.h>

namespace replidex {

int TNvSourceRows::LoadRows(TNvQuery* source) {
  if (!source || !source->GetActive()) return 0;
  int count = 0;
  DisableControls();
  try {
    SetFiltered(false);
    Close();
    DestroyFields();
    FieldDefs().Clear();
    types_.clear();
    std::vector<TNVField*> columns;
    for (int i = 0; i < source->GetFieldCount(); ++i) {
      TNVField* f = source->GetFieldByIndex(i);
      const TFieldType type = f->GetDataType();
      if (StorageClassOf(type) == TStorageClass::Unsupported) continue;
      FieldDefs().Add(f->FieldName, ftVariant, 0);
      types_.push_back(type);
      columns.push_back(f);
    }
    CreateFields();
    Open();
    while (!source->GetEof()) {
      Append();
      for (size_t c = 0; c < columns.size(); ++c) Fields(static_cast<int>(c))->SetValue(columns[c]->GetValue());
      Post();
      ++count;
      source->Next();
    }
    First();
  } catch (...) {
    try {
      if (State() == dsEdit || State() == dsInsert) Cancel();
      if (Active()) First();
    } catch (...) {
    }
    EnableControls();
    throw;
  }
  EnableControls();
  return count;
}

TFieldType TNvSourceRows::ColumnType(const TField* field) {
  for (int i = 0; i < FieldCount() && static_cast<size_t>(i) < types_.size(); ++i)
    if (Fields(i) == field) return types_[static_cast<size_t>(i)];
  return field->DataType();
}

}  // namespace replidex
