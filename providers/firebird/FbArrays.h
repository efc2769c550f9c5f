// Array columns. Firebird keeps an array apart from its row, as a slice read
// and written through the attachment; a row holds only its id. The provider
// carries a whole array as one text of its own (its bounds and every
// element), so that an array goes wherever a text goes:
//
//   ARRAY[1:5]('English', 'Japanese', '', '', '')
//   ARRAY[1:2, 0:1](1, 2, 3, 4)          (row-major: the last subscript first)
//
// Elements are written as SQL literals of their type: integers and scaled
// numbers in decimal (as many decimals as the scale), floats with every
// digit they hold, 'YYYY-MM-DD', 'HH:MM:SS.FFFF', 'YYYY-MM-DD HH:MM:SS.FFFF',
// TRUE/FALSE, texts between quotes (inner quotes doubled) with the bytes of
// the column's character set. The engine keeps no null per element: an
// element never written reads as an empty text or zero, and is carried as
// such; an array column that is null is a null value.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FbClient.h"

namespace replidex::fbclient {

// The layout of one array column, from the catalogue of its database.
struct TArrayDesc {
  std::string relation, field;
  int elementType = 0;  // rdb$field_type of the element
  int scale = 0;
  unsigned length = 0;                      // bytes of a text element
  std::vector<std::pair<int, int>> bounds;  // lower and upper of each dimension

  size_t ElementCount() const;
  // Bytes of one element in a slice.
  unsigned ElementSize() const;
  // The element's SQL type, for messages.
  std::string ElementTypeName() const;
};

// Descriptors of the array columns a query met, by relation and field.
class TArrayDescCache {
 public:
  // The descriptor of `relation`.`field`, read from the catalogue in `tra`
  // the first time. Raises EFbError (or Exception) when it cannot be read.
  const TArrayDesc& Get(Connection* conn, Firebird::ITransaction* tra, const std::string& relation,
                        const std::string& field);
  void Clear() { cache_.clear(); }

 private:
  std::map<std::pair<std::string, std::string>, std::unique_ptr<TArrayDesc>> cache_;
};

// The text of the array with the id at `arrayId`.
std::string ReadArrayText(Connection* conn, Firebird::ITransaction* tra, const TArrayDesc& desc,
                          const unsigned char* arrayId);
// A new array in `tra` holding the value of `text`; its id. Raises Exception
// when the text is not an array of the column's bounds whose elements the
// column can hold.
ISC_QUAD WriteArrayText(Connection* conn, Firebird::ITransaction* tra, const TArrayDesc& desc, const std::string& text);

// The slice of an array text, and the text of a slice (the pure halves of the
// two above).
std::vector<unsigned char> ArraySliceOf(const TArrayDesc& desc, const std::string& text);
std::string ArrayTextOf(const TArrayDesc& desc, const unsigned char* slice, size_t length);

}  // namespace replidex::fbclient
