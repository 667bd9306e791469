#pragma once

// Short ways to script the fake HTTPS client.

#include "fakes.h"

namespace talvorn::testing {

inline FakeRoute answer(int status, std::string body) {
  FakeRoute r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// No response at all: the transport fails with `err`.
inline FakeRoute unreachable(Error err) {
  FakeRoute r;
  r.failBefore = std::move(err);
  return r;
}

// Status 200, then the connection breaks after `body`.
inline FakeRoute brokenAfter(std::string body, Error err, size_t blockSize = 7) {
  FakeRoute r = answer(200, std::move(body));
  r.failAfterBody = std::move(err);
  r.blockSize = blockSize;
  return r;
}

}  // namespace talvorn::testing
