// Placeholder until the HTTPS client is built.
#include "sys/real.h"

namespace talvorn {

namespace {
class NoHttp : public Http {
 public:
  HttpOutcome get(const std::string&, TimePoint, HttpHandler&) override {
    return {Error("not built yet"), false};
  }
};
}  // namespace

std::unique_ptr<Http> makeHttp() { return std::make_unique<NoHttp>(); }

}  // namespace talvorn
