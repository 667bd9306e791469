#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // Why it happened and what to do, when that is known: lines shown right after the
  // message (without indentation or line break), and a few words for a table cell. Both
  // empty when nothing is known; wrap keeps the cause's.
  // `action` is the notes' "what to do" on its own, for a record that must say it in one
  // line; empty when nothing is known.
  const std::vector<std::string>& notes() const { return notes_; }
  const std::string& brief() const { return brief_; }
  const std::string& action() const { return action_; }
  Error explained(std::vector<std::string> notes, std::string brief, std::string action = {}) && {
    notes_ = std::move(notes);
    brief_ = std::move(brief);
    action_ = std::move(action);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::vector<std::string> notes_;
  std::string brief_;
  std::string action_;
  std::shared_ptr<const Error> cause_;
};

// Empty on success.
using Status = std::optional<Error>;

}  // namespace talvorn
