// replidex_test_client: a client of its own on the Firebird OO API, for the
// tests that write and read values the way an application does, without
// the library. It uses nothing of Replidex.
//
//   replidex_test_client DATABASE CHARSET USER      (password in ISC_PASSWORD)
//
// One request per line on standard input, one answer on standard output:
//   exec HEXSQL [PARAM...]    ok ROWS             (rows changed)
//   query HEXSQL [PARAM...]   row CELL... (per row), then end
//   commit | rollback         ok 0                (a new transaction starts)
// or, for any of them, "error HEXMESSAGE". The statement text is in hex
// (the bytes as sent, in the connection character set); a PARAM or CELL is
// "-" for NULL or "=" followed by the hex of the value's bytes. Every
// request runs in the one open transaction.
//
// Values: a text or blob parameter takes the bytes as they are (text in the
// connection character set, OCTETS and binary blobs as raw bytes); a DOUBLE
// or FLOAT parameter is read with strtod and sent as a double; any other
// type is sent as text for the engine to convert. Cells: texts and blobs
// give their bytes, numbers their exact decimal text (doubles "%.17g"),
// DATE "YYYY-MM-DD", TIME "HH:MM:SS.FFFF", TIMESTAMP both, BOOLEAN
// "TRUE"/"FALSE".
#include <ibase.h>
#include <firebird/Interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Firebird;

namespace {

IMaster* master = fb_get_master_interface();

struct Failure {
  std::string message;
};

class Status {
 public:
  Status() : raw_(master->getStatus()), wrapper_(raw_) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  CheckStatusWrapper* operator&() { return &wrapper_; }
  void Check() {
    if (!(wrapper_.getState() & IStatus::STATE_ERRORS)) return;
    char buf[2048];
    master->getUtilInterface()->formatStatus(buf, sizeof buf, &wrapper_);
    wrapper_.init();
    throw Failure{buf};
  }

 private:
  IStatus* raw_;
  CheckStatusWrapper wrapper_;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw Failure{"bad hex digit in the request"};
  };
  if (hex.size() % 2) throw Failure{"odd hex text in the request"};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  return out;
}

struct Param {
  bool null = true;
  std::string bytes;
};

template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(unsigned char* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

std::string Scaled(int64_t value, int scale) {
  if (scale >= 0) {
    std::string s = std::to_string(value);
    if (value != 0) s.append(static_cast<size_t>(scale), '0');
    return s;
  }
  const bool negative = value < 0;
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  const size_t decimals = static_cast<size_t>(-scale);
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - decimals, 1, '.');
  return negative ? "-" + digits : digits;
}

class Client {
 public:
  Client(const std::string& database, const std::string& charset, const std::string& user) {
    Status st;
    IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    st.Check();
    dpb->insertString(&st, isc_dpb_lc_ctype, charset.c_str());
    if (!user.empty()) dpb->insertString(&st, isc_dpb_user_name, user.c_str());
    if (const char* password = std::getenv("ISC_PASSWORD")) dpb->insertString(&st, isc_dpb_password, password);
    st.Check();
    IProvider* provider = master->getDispatcher();
    att_ = provider->attachDatabase(&st, database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    provider->release();
    dpb->dispose();
    st.Check();
    const unsigned char items[] = {isc_info_db_sql_dialect, isc_info_end};
    unsigned char info[32] = {};
    att_->getInfo(&st, sizeof items, items, sizeof info, info);
    st.Check();
    if (info[0] == isc_info_db_sql_dialect) dialect_ = info[3];
    Start();
  }

  ~Client() {
    Status st;
    if (tra_) tra_->rollback(&st);
    if (att_) att_->detach(&st);
  }

  void Start() {
    Status st;
    tra_ = att_->startTransaction(&st, 0, nullptr);
    st.Check();
  }

  void End(bool commit) {
    Status st;
    if (commit) tra_->commit(&st);
    else tra_->rollback(&st);
    st.Check();
    tra_ = nullptr;
    Start();
  }

  // Runs the statement; a select's rows go to `rows` (a cell is null or bytes).
  unsigned Run(const std::string& sql, const std::vector<Param>& params, std::vector<std::vector<Param>>* rows) {
    Status st;
    IStatement* stmt = att_->prepare(&st, tra_, static_cast<unsigned>(sql.size()), sql.c_str(), dialect_,
                                     IStatement::PREPARE_PREFETCH_METADATA);
    st.Check();
    struct Free {
      IStatement* s;
      ~Free() {
        Status st2;
        s->free(&st2);
      }
    } freeStmt{stmt};
    std::vector<unsigned char> in;
    IMessageMetadata* inMeta = BindInput(stmt, params, in);
    struct Release {
      IMessageMetadata* m;
      ~Release() {
        if (m) m->release();
      }
    } releaseIn{inMeta};
    IMessageMetadata* outMeta = stmt->getOutputMetadata(&st);
    st.Check();
    Release releaseOut{outMeta};
    std::vector<unsigned char> out(outMeta->getMessageLength(&st));
    st.Check();
    const unsigned type = stmt->getType(&st);
    st.Check();
    if (type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd) {
      IResultSet* rs = stmt->openCursor(&st, tra_, inMeta, in.empty() ? nullptr : in.data(), outMeta, 0);
      st.Check();
      while (rs->fetchNext(&st, out.data()) == IStatus::RESULT_OK) {
        if (rows) rows->push_back(Decode(outMeta, out.data()));
      }
      st.Check();
      rs->close(&st);
      st.Check();
      return 0;
    }
    const unsigned outputs = outMeta->getCount(&st);
    stmt->execute(&st, tra_, inMeta, in.empty() ? nullptr : in.data(), outputs ? outMeta : nullptr,
                  outputs ? out.data() : nullptr);
    st.Check();
    if (outputs && rows) rows->push_back(Decode(outMeta, out.data()));
    const unsigned changed = static_cast<unsigned>(stmt->getAffectedRecords(&st));
    st.Check();
    return changed;
  }

 private:
  IMessageMetadata* BindInput(IStatement* stmt, const std::vector<Param>& params, std::vector<unsigned char>& buf) {
    Status st;
    IMessageMetadata* described = stmt->getInputMetadata(&st);
    st.Check();
    const unsigned count = described->getCount(&st);
    st.Check();
    if (count != params.size()) {
      described->release();
      throw Failure{"the statement takes " + std::to_string(count) + " parameters, " + std::to_string(params.size()) +
                    " were given"};
    }
    if (count == 0) {
      described->release();
      return nullptr;
    }
    IMetadataBuilder* builder = described->getBuilder(&st);
    st.Check();
    enum Kind { Text, Blob, Double, Other };
    std::vector<Kind> kinds(count);
    for (unsigned i = 0; i < count; ++i) {
      const unsigned t = described->getType(&st, i) & ~1u;
      const int scale = described->getScale(&st, i);
      st.Check();
      const std::string& v = params[i].bytes;
      const unsigned length = static_cast<unsigned>(v.empty() ? 1 : v.size());
      if (t == SQL_TEXT || t == SQL_VARYING) {
        kinds[i] = Text;
        builder->setType(&st, i, SQL_VARYING | 1);
        builder->setLength(&st, i, length);
      } else if (t == SQL_BLOB) {
        kinds[i] = Blob;
        builder->setType(&st, i, SQL_BLOB | 1);
      } else if ((t == SQL_DOUBLE || t == SQL_FLOAT) && scale == 0) {
        kinds[i] = Double;
        builder->setType(&st, i, SQL_DOUBLE | 1);
        builder->setLength(&st, i, sizeof(double));
      } else {
        kinds[i] = Other;
        builder->setType(&st, i, SQL_VARYING | 1);
        builder->setSubType(&st, i, 0);
        builder->setScale(&st, i, 0);
        builder->setCharSet(&st, i, 0);
        builder->setLength(&st, i, length);
      }
      st.Check();
    }
    described->release();
    IMessageMetadata* meta = builder->getMetadata(&st);
    builder->release();
    st.Check();
    buf.assign(meta->getMessageLength(&st), 0);
    st.Check();
    for (unsigned i = 0; i < count; ++i) {
      unsigned char* at = buf.data() + meta->getOffset(&st, i);
      Store<int16_t>(buf.data() + meta->getNullOffset(&st, i), params[i].null ? -1 : 0);
      st.Check();
      if (params[i].null) continue;
      const std::string& v = params[i].bytes;
      switch (kinds[i]) {
        case Text:
        case Other:
          Store<uint16_t>(at, static_cast<uint16_t>(v.size()));
          std::memcpy(at + 2, v.data(), v.size());
          break;
        case Double: {
          char* end = nullptr;
          const double d = std::strtod(v.c_str(), &end);
          if (end == v.c_str() || *end) throw Failure{"not a number: " + v};
          Store<double>(at, d);
          break;
        }
        case Blob: {
          ISC_QUAD id{};
          IBlob* blob = att_->createBlob(&st, tra_, &id, 0, nullptr);
          st.Check();
          for (size_t pos = 0; pos < v.size(); pos += 32768) {
            const size_t n = std::min<size_t>(32768, v.size() - pos);
            blob->putSegment(&st, static_cast<unsigned>(n), v.data() + pos);
            st.Check();
          }
          blob->close(&st);
          st.Check();
          Store<ISC_QUAD>(at, id);
          break;
        }
      }
    }
    return meta;
  }

  std::vector<Param> Decode(IMessageMetadata* meta, const unsigned char* buf) {
    Status st;
    IUtil* util = master->getUtilInterface();
    std::vector<Param> cells;
    const unsigned count = meta->getCount(&st);
    st.Check();
    for (unsigned i = 0; i < count; ++i) {
      const unsigned t = meta->getType(&st, i) & ~1u;
      const int scale = meta->getScale(&st, i);
      const unsigned length = meta->getLength(&st, i);
      const unsigned char* p = buf + meta->getOffset(&st, i);
      const bool null = Load<int16_t>(buf + meta->getNullOffset(&st, i)) != 0;
      st.Check();
      Param cell;
      cell.null = null;
      if (!null) {
        char text[96];
        unsigned y, mo, d, h, mi, s, f;
        switch (t) {
          case SQL_TEXT: cell.bytes.assign(reinterpret_cast<const char*>(p), length); break;
          case SQL_VARYING: cell.bytes.assign(reinterpret_cast<const char*>(p + 2), Load<uint16_t>(p)); break;
          case SQL_SHORT: cell.bytes = Scaled(Load<int16_t>(p), scale); break;
          case SQL_LONG: cell.bytes = Scaled(Load<int32_t>(p), scale); break;
          case SQL_INT64: cell.bytes = Scaled(Load<int64_t>(p), scale); break;
          case SQL_FLOAT:
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(Load<float>(p)));
            cell.bytes = text;
            break;
          case SQL_DOUBLE:
          case SQL_D_FLOAT:
            std::snprintf(text, sizeof text, "%.17g", Load<double>(p));
            cell.bytes = text;
            break;
          case SQL_BOOLEAN: cell.bytes = Load<FB_BOOLEAN>(p) ? "TRUE" : "FALSE"; break;
          case SQL_TYPE_DATE:
            util->decodeDate(Load<ISC_DATE>(p), &y, &mo, &d);
            std::snprintf(text, sizeof text, "%04u-%02u-%02u", y, mo, d);
            cell.bytes = text;
            break;
          case SQL_TYPE_TIME:
            util->decodeTime(Load<ISC_TIME>(p), &h, &mi, &s, &f);
            std::snprintf(text, sizeof text, "%02u:%02u:%02u.%04u", h, mi, s, f);
            cell.bytes = text;
            break;
          case SQL_TIMESTAMP: {
            const ISC_TIMESTAMP ts = Load<ISC_TIMESTAMP>(p);
            util->decodeDate(ts.timestamp_date, &y, &mo, &d);
            util->decodeTime(ts.timestamp_time, &h, &mi, &s, &f);
            std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%04u", y, mo, d, h, mi, s, f);
            cell.bytes = text;
            break;
          }
          case SQL_BLOB: cell.bytes = ReadBlob(Load<ISC_QUAD>(p)); break;
          default: throw Failure{"a column of type " + std::to_string(t) + " cannot be shown"};
        }
      }
      cells.push_back(std::move(cell));
    }
    return cells;
  }

  std::string ReadBlob(ISC_QUAD id) {
    Status st;
    IBlob* blob = att_->openBlob(&st, tra_, &id, 0, nullptr);
    st.Check();
    std::string data;
    char chunk[32768];
    for (;;) {
      unsigned got = 0;
      const int rc = blob->getSegment(&st, sizeof chunk, chunk, &got);
      st.Check();
      if (rc != IStatus::RESULT_OK && rc != IStatus::RESULT_SEGMENT) break;
      data.append(chunk, got);
    }
    blob->close(&st);
    st.Check();
    return data;
  }

  IAttachment* att_ = nullptr;
  ITransaction* tra_ = nullptr;
  unsigned dialect_ = 3;
};

std::string Cell(const Param& p) { return p.null ? "-" : "=" + Hex(p.bytes); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: replidex_test_client DATABASE CHARSET USER (password in ISC_PASSWORD)\n");
    return 2;
  }
  try {
    Client client(argv[1], argv[2], argv[3]);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb, sql, word;
      words >> verb;
      try {
        if (verb == "commit" || verb == "rollback") {
          client.End(verb == "commit");
          std::cout << "ok 0" << std::endl;
          continue;
        }
        if (verb != "exec" && verb != "query") throw Failure{"unknown request " + verb};
        words >> sql;
        std::vector<Param> params;
        while (words >> word) {
          Param p;
          if (word != "-") {
            if (word[0] != '=') throw Failure{"a parameter is - or =HEX"};
            p.null = false;
            p.bytes = Unhex(word.substr(1));
          }
          params.push_back(std::move(p));
        }
        std::vector<std::vector<Param>> rows;
        const unsigned changed = client.Run(Unhex(sql), params, verb == "query" ? &rows : nullptr);
        if (verb == "exec") {
          std::cout << "ok " << changed << std::endl;
          continue;
        }
        for (const auto& row : rows) {
          std::cout << "row";
          for (const auto& c : row) std::cout << ' ' << Cell(c);
          std::cout << '\n';
        }
        std::cout << "end" << std::endl;
      } catch (const Failure& f) {
        std::cout << "error " << Hex(f.message) << std::endl;
      }
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.message.c_str());
    return 1;
  }
  return 0;
}
