// The rows of a log line as the replicator read them from the line's origin,
// the copy every value it writes is taken from.
//
// An in-memory dataset whose text fields read an empty text as null and keep
// at most their size would change values on the way. Here every column is an
// ftVariant field, which holds the value exactly as the database gave it: an
// empty text stays an empty text and NULL stays NULL, binary text keeps every
// byte (0x00 included), a text its whole length, a time all its decimals.
// ColumnType gives the column's own type code, which the fields no longer
// carry. Handlers see it as a plain dataset (TNvReplicator::SourceRows()).
#pragma once

#include <vector>

#include <replidex/NvMemDS/NvMemDS.h>

namespace replidex {

class TNvSourceRows : public TNvMemoryData {
 public:
  explicit TNvSourceRows(TComponent* owner) : TNvMemoryData(owner) {}

  // The query's rows from its current one on, each column an ftVariant field
  // named as the query's (a column whose type the dataset cannot hold is left
  // out, as LoadFromDataSet does). An inactive query loads nothing and leaves
  // the rows as they are. Returns the number of rows.
  int LoadRows(TNvQuery* source);
  // The type code of the column `field` was loaded from; for a field this
  // dataset did not load, the field's own.
  TFieldType ColumnType(const TField* field);

 private:
  std::vector<TFieldType> types_;  // by field position
};

}  // namespace replidex
