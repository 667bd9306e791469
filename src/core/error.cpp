#include "core/error.h"

namespace talvorn {

Error Error::wrap(std::string_view prefix, Error cause, std::string_view suffix) {
  std::string msg;
  msg.reserve(prefix.size() + cause.message().size() + suffix.size());
  msg.append(prefix).append(cause.message()).append(suffix);
  Error e(std::move(msg));
  e.notes_ = cause.notes_;
  e.brief_ = cause.brief_;
  e.action_ = cause.action_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace talvorn
