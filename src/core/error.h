#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvorn {

// An error value: the operator-facing message and, when it wraps a lower error, that cause.
// The message of a wrapping error already contains the cause's text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // prefix + cause's message + suffix, keeping `cause` attached.
  static Error wrap(std::string_view prefix, Error cause, std::string_view suffix = {});

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Empty on success.
using Status = std::optional<Error>;

}  // namespace talvorn
