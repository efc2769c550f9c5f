/*
 * Translates between the Firebird client's raw data and the provider's own types. ReadColumns
 * turns message metadata into column descriptions, which DecodeValue then uses to find and convert
 * each value in a row buffer, while FieldTypeOf and FieldSizeOf derive the dataset field from the
 * same description. The three switches over the column type therefore have to agree: a type added
 * to one needs its case in the others. Failures end in Raise, which marks a lost connection on the
 * database object before it throws.
 */
#include "firebird/FbClient.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace replidex::fbclient {

using namespace Firebird;

// Looks at every error code in the vector, not just the first, since the network error may follow
// a more general one. A null vector counts as not lost.
bool IsConnectionLost(const intptr_t* v) {
  // Walks the status vector: (isc_arg_gds code), (isc_arg_string ptr), ...
  while (v && *v != isc_arg_end) {
    intptr_t kind = v[0];
    if (kind == isc_arg_gds) {
      switch (v[1]) {
        case isc_network_error:
        case isc_net_read_err:
        case isc_net_write_err:
        case isc_lost_db_connection:
        case isc_conn_lost:
        case isc_shutdown:
        case isc_shutinprog:
        case isc_att_shutdown:
        case isc_net_server_shutdown:
        case isc_bad_db_handle:
          return true;
        default: break;
      }
      v += 2;
    } else if (kind == isc_arg_cstring) {
      // This kind takes three slots: kind, length and address. Stepping by two would read the
      // address as the next kind and lose the place in the vector.
      v += 3;
    } else {
      v += 2;
    }
  }
  return false;
}

// Never returns: it throws EFbError with the formatted text, the first error code and the SQL
// code. `db` may be null, and then no connection is marked. The code is 0 if the vector does not
// start with an error entry.
void Raise(Status& st, TNvFbDatabase* db) {
  const intptr_t* errors = st.Errors();
  intptr_t gds = (errors && errors[0] == isc_arg_gds) ? errors[1] : 0;
  // Marked before the throw, so that whoever catches the exception already sees the connection as
  // lost.
  if (db && IsConnectionLost(errors)) db->MarkLost();
  std::vector<char> buf(4096);
  Master()->getUtilInterface()->formatStatus(buf.data(), static_cast<unsigned>(buf.size()), &st);
  std::string message(buf.data());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "Firebird error " + std::to_string(gds);
  int sqlcode = static_cast<int>(isc_sqlcode(reinterpret_cast<const ISC_STATUS*>(errors)));
  throw EFbError(message, gds, sqlcode);
}

namespace {
// 1899-12-30 is day 15018 of the engine's calendar (1858-11-17 = 0).
constexpr int kEpochShift = 15018;
// 24 * 60 * 60 * 10000 = 864,000,000.
constexpr double kTimeUnits = 864000000.0;  // 1/10000 s per day
}  // namespace

double FromIscDate(ISC_DATE date) { return static_cast<double>(date - kEpochShift); }

double FromIscTime(ISC_TIME time) { return time / kTimeUnits; }

// Joins date and time into one number whose whole part is the day. Day 15017 at 06:00 gives day -1
// and fraction 0.25, hence -1.25 and not -0.75.
double FromIscTimestamp(const ISC_TIMESTAMP& ts) {
  double day = FromIscDate(ts.timestamp_date);
  double frac = FromIscTime(ts.timestamp_time);
  // Day numbers before day 0 carry the time as a positive fraction below the day.
  return day >= 0 ? day + frac : day - frac;
}

ISC_TIMESTAMP ToIscTimestamp(double value) {
  // Truncation towards zero splits -1.25 into day -1 and time 0.25, the reverse of
  // FromIscTimestamp; rounding down would give day -2.
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  int64_t units = std::llround(frac * kTimeUnits);
  int64_t day = static_cast<int64_t>(whole);
  // Rounding can reach a full day, which is no valid time: 2.99999999999 gives 864,000,000 units
  // and has to become day 3 with 0 units.
  if (units >= static_cast<int64_t>(kTimeUnits)) {
    units -= static_cast<int64_t>(kTimeUnits);
    day += value >= 0 ? 1 : -1;
  }
  ISC_TIMESTAMP ts;
  ts.timestamp_date = static_cast<ISC_DATE>(day + kEpochShift);
  ts.timestamp_time = static_cast<ISC_TIME>(units);
  return ts;
}

namespace {
template <typename T>
T Load(const unsigned char* p) {
  // Copied byte by byte because a value inside the message buffer need not be aligned for T, and
  // reading it through a cast pointer would be undefined.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Exact decimal text of an integer with `scale` (< 0) decimals.
std::string ScaledText(int64_t value, int scale) {
  bool negative = value < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating it
  // as signed would overflow.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  size_t decimals = static_cast<size_t>(-scale);
  // Zeros are added until one digit stands before the point. Value 5 with scale -2 becomes "005"
  // and then "0.05".
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - decimals, 1, '.');
  return negative ? "-" + digits : digits;
}
}  // namespace

Variant DecodeValue(const TFbColumn& col, const unsigned char* buf, TNvFbQuery* blobReader) {
  // The null flag is tested first, as the value bytes mean nothing when it is set.
  if (Load<int16_t>(buf + col.nullOffset) != 0) return Variant::Null();
  const unsigned char* p = buf + col.offset;
  switch (col.type) {
    case SQL_TEXT: return Variant(std::string(reinterpret_cast<const char*>(p), col.length));
    case SQL_VARYING: {
      // A varying string starts with a two-byte length; its text follows, and only `len` bytes of
      // the column's full width are valid.
      uint16_t len = Load<uint16_t>(p);
      return Variant(std::string(reinterpret_cast<const char*>(p + 2), len));
    }
    case SQL_SHORT:
      // Scaled integers become text and not a double, so that decimals such as 0.10 stay exact.
      if (col.scale < 0) return Variant(ScaledText(Load<int16_t>(p), col.scale));
      return Variant(static_cast<int32_t>(Load<int16_t>(p)));
    case SQL_LONG:
      if (col.scale < 0) return Variant(ScaledText(Load<int32_t>(p), col.scale));
      return Variant(Load<int32_t>(p));
    case SQL_INT64:
      if (col.scale < 0) return Variant(ScaledText(Load<int64_t>(p), col.scale));
      return Variant(Load<int64_t>(p));
    case SQL_FLOAT: return Variant(static_cast<double>(Load<float>(p)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double d = Load<double>(p);
      // A double with a scale is a decimal column, so it is printed with its declared decimals:
      // 12.3 with scale -2 becomes "12.30". Infinity and NaN have no such form and stay doubles.
      if (col.scale < 0 && std::isfinite(d)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", -col.scale, d);
        return Variant(std::string(text));
      }
      return Variant(d);
    }
    case SQL_TIMESTAMP: return Variant::FromDateTime(FromIscTimestamp(Load<ISC_TIMESTAMP>(p)));
    case SQL_TYPE_DATE: return Variant::FromDateTime(FromIscDate(Load<ISC_DATE>(p)));
    case SQL_TYPE_TIME: return Variant::FromDateTime(FromIscTime(Load<ISC_TIME>(p)));
    case SQL_BOOLEAN: return Variant(Load<FB_BOOLEAN>(p) != 0);
    case SQL_BLOB:
      // Without a reader the contents cannot be fetched, so the blob looks the same as a null to
      // the caller.
      if (!blobReader) return Variant::Null();
      return blobReader->ReadBlob(p);
    default: return Variant::Null();
  }
}

std::vector<TFbColumn> ReadColumns(IMessageMetadata* meta, TNvFbDatabase* db) {
  Status st;
  std::vector<TFbColumn> cols;
  unsigned count = meta->getCount(&st);
  Check(st, db);
  for (unsigned i = 0; i < count; ++i) {
    TFbColumn c;
    const char* alias = meta->getAlias(&st, i);
    const char* field = meta->getField(&st, i);
    // The alias wins, so "select A as B" is found as B; an expression with neither name gets an
    // empty one.
    c.name = (alias && *alias) ? alias : (field ? field : "");
    // The lowest bit only says that the column is nullable. It is cleared so that the type matches
    // the SQL_ constants in the switches.
    c.type = meta->getType(&st, i) & ~1u;
    c.subType = meta->getSubType(&st, i);
    c.scale = meta->getScale(&st, i);
    c.length = meta->getLength(&st, i);
    c.charSet = meta->getCharSet(&st, i);
    c.offset = meta->getOffset(&st, i);
    c.nullOffset = meta->getNullOffset(&st, i);
    Check(st, db);
    cols.push_back(std::move(c));
  }
  return cols;
}

// Scaled numbers are ftBCD here because DecodeValue delivers them as decimal text.
TFieldType FieldTypeOf(const TFbColumn& col) {
  switch (col.type) {
    case SQL_TEXT: return ftFixedChar;
    case SQL_VARYING: return ftString;
    case SQL_SHORT: return col.scale < 0 ? ftBCD : ftSmallint;
    case SQL_LONG: return col.scale < 0 ? ftBCD : ftInteger;
    case SQL_INT64: return col.scale < 0 ? ftBCD : ftLargeint;
    case SQL_FLOAT: return ftFloat;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return col.scale < 0 ? ftBCD : ftFloat;
    case SQL_TIMESTAMP: return ftDateTime;
    case SQL_TYPE_DATE: return ftDate;  // dialect 1 DATE columns arrive as SQL_TIMESTAMP
    case SQL_TYPE_TIME: return ftTime;
    case SQL_BLOB: return col.subType == 1 ? ftMemo : ftBlob;
    case SQL_BOOLEAN: return ftBoolean;
    default: return ftUnknown;
  }
}

// Gives the size in characters for strings, the number of decimals for scaled numbers and 0 for
// the rest.
int FieldSizeOf(const TFbColumn& col) {
  switch (col.type) {
    case SQL_TEXT:
    case SQL_VARYING: {
      unsigned perChar = 1;
      // The low byte holds the character set, the high byte the collation. `length` counts bytes,
      // so a UTF8 varchar(40) arrives as 160 and gives 160 / 4 = 40.
      switch (col.charSet & 0xFF) {
        case 3: perChar = 3; break;  // UNICODE_FSS
        case 4: perChar = 4; break;  // UTF8
        default: break;
      }
      return static_cast<int>(col.length / perChar);
    }
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return col.scale < 0 ? -col.scale : 0;
    default: return 0;
  }
}

}  // namespace replidex::fbclient
