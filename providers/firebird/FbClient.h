// Helpers over the Firebird OO API shared by the provider's sources.
#pragma once

#include <ibase.h>
#include <firebird/Interface.h>

#include <string>
#include <vector>

#include "firebird/FbProvider.h"

namespace replidex::fbclient {

inline Firebird::IMaster* Master() { return Firebird::fb_get_master_interface(); }

// A status object for one call sequence; errors are checked with Check.
class Status {
 public:
  Status() : raw_(Master()->getStatus()), wrapper_(raw_) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  Firebird::CheckStatusWrapper* operator&() { return &wrapper_; }
  bool Failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
  void Reset() { wrapper_.init(); }
  const intptr_t* Errors() const { return wrapper_.getErrors(); }

 private:
  Firebird::IStatus* raw_;
  Firebird::CheckStatusWrapper wrapper_;
};

// Whether the status vector tells that the connection is gone.
bool IsConnectionLost(const intptr_t* errors);

// Raises EFbError for a failed status; marks `db` lost on network and
// shutdown errors.
[[noreturn]] void Raise(Status& st, TNvFbDatabase* db);
inline void Check(Status& st, TNvFbDatabase* db) {
  if (st.Failed()) Raise(st, db);
}

// Day numbers (day 0 = 1899-12-30) to and from the engine's date and time.
double FromIscDate(ISC_DATE date);
double FromIscTime(ISC_TIME time);
double FromIscTimestamp(const ISC_TIMESTAMP& ts);
ISC_TIMESTAMP ToIscTimestamp(double value);

// The value of one column in a message buffer.
Variant DecodeValue(const TFbColumn& col, const unsigned char* buf, TNvFbQuery* blobReader);

// Column layouts of a message.
std::vector<TFbColumn> ReadColumns(Firebird::IMessageMetadata* meta, TNvFbDatabase* db);

// Field-type code and size for a column.
TFieldType FieldTypeOf(const TFbColumn& col);
int FieldSizeOf(const TFbColumn& col);

}  // namespace replidex::fbclient
