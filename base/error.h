#pragma once

#include <string>
#include <utility>

namespace geotrace {

/// A failure handed back as a value. A default-constructed Error means "no
/// error"; every real error carries the text that the caller prints unchanged.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

/// A result together with the error that may have prevented it. The caller
/// tests `error` first; `value` is meaningful on failure only where the
/// operation says so (the trace summary is returned on every path).
template <typename T>
struct Result {
  T value{};
  Error error;
};

}  // namespace geotrace
