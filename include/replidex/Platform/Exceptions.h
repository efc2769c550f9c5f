// Exception classes of the platform layer.
#pragma once

#include <exception>
#include <string>

namespace replidex {

// Base of every error the library raises: a message text.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The silent abort: ends an operation without an error to report.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  explicit EAbort(std::string message) : Exception(std::move(message)) {}
};

// A value could not be converted to the requested type.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Errors of datasets and fields (not found, not in edit mode, required, ...).
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// An index outside a list.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// Raises the silent abort.
[[noreturn]] void Abort();

}  // namespace replidex
