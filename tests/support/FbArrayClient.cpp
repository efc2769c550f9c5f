#include "support/FbArrayClient.h"

#include <ibase.h>
#include <firebird/Interface.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/FbTestSupport.h"

namespace replidex::testing {

namespace {

using namespace Firebird;

IMaster* Master() { return fb_get_master_interface(); }

struct Client {
  Client(const std::string& db, const std::string& user, const std::string& charset)
      : status(Master()->getStatus()), st(status) {
    EnsureFirebirdRoot();
    IXpbBuilder* dpb = Master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, user.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, charset.c_str());
    Check();
    att = Master()->getDispatcher()->attachDatabase(&st, db.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    dpb->dispose();
    Check();
    tra = att->startTransaction(&st, 0, nullptr);
    Check();
  }
  ~Client() {
    CheckStatusWrapper s(Master()->getStatus());
    if (tra) tra->rollback(&s);
    if (att) att->detach(&s);
    s.dispose();
    status->dispose();
  }
  void Check() {
    if (!(st.getState() & IStatus::STATE_ERRORS)) return;
    char buf[2048];
    Master()->getUtilInterface()->formatStatus(buf, sizeof buf, &st);
    st.init();
    throw std::runtime_error(buf);
  }
  IStatus* status;
  CheckStatusWrapper st;
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;
};

unsigned ElementSize(const TArrayColumn& c) {
  switch (c.kind) {
    case 'V': return c.length + 2;
    case 'C': return c.length;
    case 'S': return 2;
    case 'I':
    case 'A': return 4;
    case 'L': return 1;
    default: return 8;
  }
}

size_t Count(const TArrayColumn& c) {
  size_t n = 1;
  for (const auto& [lo, hi] : c.bounds) n *= static_cast<size_t>(hi - lo + 1);
  return n;
}

void Literal(std::vector<unsigned char>& sdl, int v) {
  sdl.push_back(isc_sdl_long_integer);
  for (int i = 0; i < 4; ++i) sdl.push_back(static_cast<unsigned char>((static_cast<unsigned>(v) >> (8 * i)) & 0xFF));
}

std::vector<unsigned char> Sdl(const TArrayColumn& c) {
  std::vector<unsigned char> sdl = {isc_sdl_version1, isc_sdl_struct, 1};
  const auto lo = static_cast<unsigned char>(c.length & 0xFF), hi = static_cast<unsigned char>(c.length >> 8);
  switch (c.kind) {
    case 'V': sdl.insert(sdl.end(), {blr_varying, lo, hi}); break;
    case 'C': sdl.insert(sdl.end(), {blr_text, lo, hi}); break;
    case 'S': sdl.insert(sdl.end(), {blr_short, static_cast<unsigned char>(c.scale)}); break;
    case 'I': sdl.insert(sdl.end(), {blr_long, static_cast<unsigned char>(c.scale)}); break;
    case 'B': sdl.insert(sdl.end(), {blr_int64, static_cast<unsigned char>(c.scale)}); break;
    case 'D': sdl.push_back(blr_double); break;
    case 'A': sdl.push_back(blr_sql_date); break;
    case 'T': sdl.push_back(blr_timestamp); break;
    case 'L': sdl.push_back(blr_bool); break;
    default: throw std::runtime_error("unknown element kind");
  }
  sdl.push_back(isc_sdl_relation);
  sdl.push_back(static_cast<unsigned char>(c.relation.size()));
  sdl.insert(sdl.end(), c.relation.begin(), c.relation.end());
  sdl.push_back(isc_sdl_field);
  sdl.push_back(static_cast<unsigned char>(c.field.size()));
  sdl.insert(sdl.end(), c.field.begin(), c.field.end());
  for (size_t i = 0; i < c.bounds.size(); ++i) {
    sdl.push_back(isc_sdl_do2);
    sdl.push_back(static_cast<unsigned char>(i));
    Literal(sdl, c.bounds[i].first);
    Literal(sdl, c.bounds[i].second);
  }
  sdl.insert(sdl.end(), {isc_sdl_element, 1, isc_sdl_scalar, 0, static_cast<unsigned char>(c.bounds.size())});
  for (size_t i = 0; i < c.bounds.size(); ++i) sdl.insert(sdl.end(), {isc_sdl_variable, static_cast<unsigned char>(i)});
  sdl.push_back(isc_sdl_eoc);
  return sdl;
}

void Put(const TArrayColumn& c, const std::string& text, unsigned char* p) {
  IUtil* util = Master()->getUtilInterface();
  switch (c.kind) {
    case 'V': std::memcpy(p, text.data(), text.size()); break;  // ended by the NUL of the zeroed slice
    case 'C':
      std::memset(p, ' ', c.length);
      std::memcpy(p, text.data(), text.size());
      break;
    case 'S': {
      const auto v = static_cast<int16_t>(std::stol(text));
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case 'I': {
      const auto v = static_cast<int32_t>(std::stol(text));
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case 'B': {
      const int64_t v = std::stoll(text);
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case 'D': {
      const double v = std::stod(text);
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case 'L': *p = text == "1" ? 1 : 0; break;
    case 'A':
    case 'T': {
      unsigned y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
      std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &y, &m, &d, &h, &mi, &s);
      ISC_TIMESTAMP ts{util->encodeDate(y, m, d), util->encodeTime(h, mi, s, 0)};
      std::memcpy(p, &ts, c.kind == 'A' ? 4 : 8);
      break;
    }
  }
}

std::string Get(const TArrayColumn& c, const unsigned char* p) {
  IUtil* util = Master()->getUtilInterface();
  char buf[64];
  switch (c.kind) {
    case 'V':
      return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), c.length + 2));
    case 'C': return std::string(reinterpret_cast<const char*>(p), c.length);
    case 'S': {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      return std::to_string(v);
    }
    case 'I': {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return std::to_string(v);
    }
    case 'B': {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      return std::to_string(v);
    }
    case 'D': {
      double v;
      std::memcpy(&v, p, sizeof v);
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    case 'L': return *p ? "1" : "0";
    default: {
      ISC_TIMESTAMP ts{};
      std::memcpy(&ts, p, c.kind == 'A' ? 4 : 8);
      unsigned y, m, d, h = 0, mi = 0, s = 0, f = 0;
      util->decodeDate(ts.timestamp_date, &y, &m, &d);
      if (c.kind == 'A') {
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
      } else {
        util->decodeTime(ts.timestamp_time, &h, &mi, &s, &f);
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", y, m, d, h, mi, s);
      }
      return buf;
    }
  }
}

}  // namespace

void WriteArray(const std::string& db, const std::string& user, const std::string& sql, const TArrayColumn& column,
                const std::vector<std::string>& elements, const std::string& charset) {
  Client c(db, user, charset);
  ISC_QUAD id{};
  bool null = elements.empty();
  if (!null) {
    if (elements.size() != Count(column)) throw std::runtime_error("WriteArray: wrong number of elements");
    const unsigned size = ElementSize(column);
    std::vector<unsigned char> slice(elements.size() * size, 0);
    for (size_t i = 0; i < elements.size(); ++i) Put(column, elements[i], slice.data() + i * size);
    const std::vector<unsigned char> sdl = Sdl(column);
    c.att->putSlice(&c.st, c.tra, &id, static_cast<unsigned>(sdl.size()), sdl.data(), 0, nullptr,
                    static_cast<int>(slice.size()), slice.data());
    c.Check();
  }
  IStatement* stmt = c.att->prepare(&c.st, c.tra, static_cast<unsigned>(sql.size()), sql.c_str(), 3, 0);
  c.Check();
  IMessageMetadata* in = stmt->getInputMetadata(&c.st);
  c.Check();
  std::vector<unsigned char> msg(in->getMessageLength(&c.st), 0);
  std::memcpy(&msg[in->getOffset(&c.st, 0)], &id, sizeof id);
  const int16_t flag = null ? -1 : 0;
  std::memcpy(&msg[in->getNullOffset(&c.st, 0)], &flag, sizeof flag);
  stmt->execute(&c.st, c.tra, in, msg.data(), nullptr, nullptr);
  in->release();
  stmt->free(&c.st);
  c.Check();
  c.tra->commit(&c.st);
  c.Check();
  c.tra = nullptr;
}

std::optional<std::vector<std::string>> ReadArray(const std::string& db, const std::string& user,
                                                  const std::string& sql, const TArrayColumn& column,
                                                  const std::string& charset) {
  Client c(db, user, charset);
  IStatement* stmt = c.att->prepare(&c.st, c.tra, static_cast<unsigned>(sql.size()), sql.c_str(), 3,
                                    IStatement::PREPARE_PREFETCH_METADATA);
  c.Check();
  IMessageMetadata* out = stmt->getOutputMetadata(&c.st);
  c.Check();
  std::vector<unsigned char> buf(out->getMessageLength(&c.st));
  IResultSet* rs = stmt->openCursor(&c.st, c.tra, nullptr, nullptr, out, 0);
  c.Check();
  const int rc = rs->fetchNext(&c.st, buf.data());
  c.Check();
  std::optional<std::vector<std::string>> result;
  int16_t flag = 0;
  std::memcpy(&flag, &buf[out->getNullOffset(&c.st, 0)], sizeof flag);
  if (rc == IStatus::RESULT_OK && flag == 0) {
    ISC_QUAD id;
    std::memcpy(&id, &buf[out->getOffset(&c.st, 0)], sizeof id);
    const unsigned size = ElementSize(column);
    std::vector<unsigned char> slice(Count(column) * size);
    const std::vector<unsigned char> sdl = Sdl(column);
    c.att->getSlice(&c.st, c.tra, &id, static_cast<unsigned>(sdl.size()), sdl.data(), 0, nullptr,
                    static_cast<int>(slice.size()), slice.data());
    c.Check();
    std::vector<std::string> elements;
    for (size_t i = 0; i < Count(column); ++i) elements.push_back(Get(column, slice.data() + i * size));
    result = std::move(elements);
  }
  rs->close(&c.st);
  out->release();
  stmt->free(&c.st);
  c.Check();
  return result;
}

}  // namespace replidex::testing
