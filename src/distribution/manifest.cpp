#include "distribution/manifest.h"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text.h"

namespace talvorn {

const std::string& manifestURL() {
  static const std::string u = std::string("https://") + TALVORN_DIST_HOST + "/assets/manifest.json";
  return u;
}

const std::string& assetsBaseURL() {
  static const std::string u = std::string("https://") + TALVORN_DIST_HOST + "/assets";
  return u;
}

namespace {

// A real manifest is a few KB; past this much decoded body the document is refused.
constexpr size_t kMaxBody = 4 << 20;

// Member names match their field whatever their letter case. Besides ASCII, the only
// letters that fold onto the ones in our names are the long s (U+017F) and the Kelvin sign
// (U+212A).
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      out += 's';
      ++i;
    } else if (c == 0xE2 && name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
  }
  return out;
}

using Json = nlohmann::json;

// A number as the document wrote it (clipped for messages), for one the reader got as a zero.
struct WrittenNumber {
  std::string text;
  bool integer;  // digits only, without fraction or exponent
};

// Builds a dlManifest from the parser's events. Any value of the wrong type stops the parse.
class ManifestSax {
 public:
  // What the next value is for.
  enum class Slot { Top, Files, Entry, Url, Sha, Size, Version, Ignore };

  // `replaced`: the numbers handed to the reader as a zero (see wideNumbers), by their place
  // among all numbers of the document, with their text as written.
  explicit ManifestSax(const std::map<size_t, WrittenNumber>& replaced) : replaced_(replaced) {}

  dlManifest manifest;
  std::optional<std::string> error;

  bool null() {
    if (next_ == Slot::Entry) manifest.Files[entryKey_] = dlEntry{};  // present, all empty
    return true;  // anywhere else null is the same as a missing member
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(Json::number_integer_t v) {
    ++numbers_;
    return integer(v, "a number");
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    ++numbers_;
    if (v > static_cast<Json::number_unsigned_t>(std::numeric_limits<int64_t>::max()))
      return integer(std::nullopt, "a number");
    return integer(static_cast<int64_t>(v), "a number");
  }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    auto original = replaced_.find(numbers_++);
    if (next_ != Slot::Size && next_ != Slot::Version) return scalar("a number");
    bool digitsOnly = original == replaced_.end() ? text.find_first_of(".eE") == std::string::npos
                                                  : original->second.integer;
    if (digitsOnly) return integer(std::nullopt, "a number");  // an integer out of range
    return fail("number " + (original == replaced_.end() ? clipQuote(text) : original->second.text) +
                " for \"" + fieldName() + "\" is not a 64-bit integer");
  }
  bool string(Json::string_t& s) {
    if (next_ == Slot::Url) frames_.back().entry.URL = s;
    else if (next_ == Slot::Sha) frames_.back().entry.Sha256 = s;
    else return scalar("a string");
    return true;
  }
  bool binary(Json::binary_t&) { return scalar("binary data"); }

  bool start_object(std::size_t) {
    switch (next_) {
      case Slot::Top: frames_.push_back({Frame::Root, {}, {}}); return true;
      case Slot::Files:
        manifest.Files.clear();  // a later "files" replaces an earlier one
        frames_.push_back({Frame::Files, {}, {}});
        return true;
      case Slot::Entry: frames_.push_back({Frame::Entry, entryKey_, {}}); return true;
      case Slot::Ignore: frames_.push_back({Frame::Skip, {}, {}}); return true;
      default: return fail(std::string("cannot put an object into \"") + fieldName() + "\"");
    }
  }
  bool key(Json::string_t& k) {
    Level& f = frames_.back();
    switch (f.kind) {
      case Frame::Root: next_ = foldName(k) == "files" ? Slot::Files : Slot::Ignore; break;
      case Frame::Files:
        entryKey_ = k;
        next_ = Slot::Entry;
        break;
      case Frame::Entry: {
        std::string n = foldName(k);
        next_ = n == "url"           ? Slot::Url
                : n == "sha256"      ? Slot::Sha
                : n == "size"        ? Slot::Size
                : n == "versioncode" ? Slot::Version
                                     : Slot::Ignore;
        break;
      }
      case Frame::Skip: next_ = Slot::Ignore; break;
    }
    return true;
  }
  bool end_object() {
    Level f = std::move(frames_.back());
    frames_.pop_back();
    if (f.kind == Frame::Entry) manifest.Files[f.key] = std::move(f.entry);
    afterContainer();
    return true;
  }
  bool start_array(std::size_t) {
    if (next_ != Slot::Ignore)
      return fail(std::string("cannot put an array into \"") + fieldName() + "\"");
    frames_.push_back({Frame::Skip, {}, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    afterContainer();
    return true;
  }
  // The reader quotes the token it stopped at, an unterminated string whole; only a clipped
  // copy of it goes into the message.
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    std::string clipped = clipQuote(token);
    const std::string lead = "last read: '";
    size_t at = what.find(lead);
    if (clipped.size() < token.size() && at != std::string::npos &&
        what.compare(at + lead.size(), token.size(), token) == 0)
      what.replace(at + lead.size(), token.size(), clipped);
    else if (clipped.size() < token.size())
      what = clipQuote(what);
    error = std::move(what);
    return false;
  }

 private:
  enum class Frame { Root, Files, Entry, Skip };
  struct Level {
    Frame kind;
    std::string key;  // Entry: its file key
    dlEntry entry;    // Entry: the fields read so far
  };

  // Inside an ignored array the next value needs no key to be ignored as well.
  void afterContainer() {
    if (!frames_.empty() && frames_.back().kind == Frame::Skip) next_ = Slot::Ignore;
  }

  bool integer(std::optional<int64_t> v, const char* what) {
    if (next_ != Slot::Size && next_ != Slot::Version) return scalar(what);
    if (!v) return fail(std::string("number for \"") + fieldName() + "\" is out of the 64-bit range");
    (next_ == Slot::Size ? frames_.back().entry.Size : frames_.back().entry.VersionCode) = *v;
    return true;
  }

  bool scalar(const char* what) {
    if (next_ == Slot::Ignore) return true;
    return fail(std::string("cannot put ") + what + " into \"" + fieldName() + "\"");
  }

  const char* fieldName() const {
    switch (next_) {
      case Slot::Top: return "the document";
      case Slot::Files: return "files";
      case Slot::Entry: return "a file entry";
      case Slot::Url: return "url";
      case Slot::Sha: return "sha256";
      case Slot::Size: return "size";
      case Slot::Version: return "versionCode";
      case Slot::Ignore: break;
    }
    return "";
  }

  bool fail(std::string why) {
    error = "json: " + why;
    return false;
  }

  std::vector<Level> frames_;
  Slot next_ = Slot::Top;
  std::string entryKey_;
  const std::map<size_t, WrittenNumber>& replaced_;
  size_t numbers_ = 0;  // numbers seen so far
};

// Length of the JSON number that starts at s[i], 0 when none does; `plain` tells an integer
// without fraction or exponent.
size_t numberAt(std::string_view s, size_t i, bool& plain) {
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (!digit(k)) return 0;
  if (s[k] == '0') ++k;
  else while (digit(k)) ++k;
  plain = true;
  if (k < s.size() && s[k] == '.') {
    if (!digit(++k)) return 0;
    while (digit(k)) ++k;
    plain = false;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digit(k)) return 0;
    while (digit(k)) ++k;
    plain = false;
  }
  return k - i;
}

// The JSON reader refuses a number it cannot hold as a double (1e400, ten thousand digits)
// wherever it stands, even in a member nobody reads. Every number that cannot be a 64-bit
// integer (a fraction, an exponent, more than 19 digits) is handed to it as a zero of the
// same length ("0e000"), so positions in its messages stay right; the SAX gets the original
// text back by the number's place in the document. Returns the body to parse: `body` itself
// or `rewritten`.
std::string_view wideNumbers(std::string_view body, std::string& rewritten,
                             std::map<size_t, WrittenNumber>& replaced) {
  bool inString = false, escaped = false;
  size_t count = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // A number value follows a separator, white space or the start; anything else is a
    // syntax error the reader reports before it gets here.
    bool afterSeparator = i == 0 || contains("[,: \t\r\n", body.substr(i - 1, 1));
    bool plain = false;
    size_t len = afterSeparator ? numberAt(body, i, plain) : 0;
    if (len == 0) {
      while (i + 1 < body.size() && contains("+-.eE0123456789", body.substr(i + 1, 1))) ++i;
      continue;
    }
    size_t digits = len - (c == '-' ? 1 : 0);
    if (!plain || digits > 19) {
      if (rewritten.empty()) rewritten.assign(body);
      replaced.emplace(count, WrittenNumber{clipQuote(body.substr(i, len)), plain});
      rewritten.replace(i, len, "0e" + std::string(len - 2, '0'));
    }
    ++count;
    i += len - 1;
  }
  return rewritten.empty() ? body : std::string_view(rewritten);
}

// Finds where the first JSON value of a streamed body ends, for an object or an array, so
// that whatever follows it (more text, a broken connection) is never read.
class ValueEnd {
 public:
  // Feeds the next block; the length of the block's part that completes the value, or npos.
  size_t feed(std::string_view block) {
    for (size_t i = 0; i < block.size(); ++i) {
      char c = block[i];
      if (!started_) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        started_ = true;
        container_ = c == '{' || c == '[';
      }
      if (!container_) return std::string_view::npos;
      if (inString_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') inString_ = false;
        continue;
      }
      if (c == '"') inString_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if ((c == '}' || c == ']') && --depth_ == 0) return i + 1;
    }
    return std::string_view::npos;
  }

 private:
  bool started_ = false;
  bool container_ = false;
  bool inString_ = false;
  bool escaped_ = false;
  long depth_ = 0;
};

class ManifestReader : public HttpHandler {
 public:
  bool onResponse(int status) override {
    status_ = status;
    return status == 200;
  }
  BodyResult onBody(std::string_view block) override {
    size_t n = end_.feed(block);
    size_t take = n == std::string_view::npos ? block.size() : n;
    if (body_.size() + take > kMaxBody)
      return {Error("json: document longer than " + std::to_string(kMaxBody >> 20) + " MiB")};
    body_.append(block.substr(0, take));
    return {std::nullopt, /*done=*/n != std::string_view::npos};
  }

  // The final response's status; 0 before one came.
  int status() const { return status_; }
  // The body up to the end of its first value (all of it when that never ended).
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
  ValueEnd end_;
};

}  // namespace

Status decodeManifest(std::string_view body, dlManifest& out) {
  // The JSON reader would skip a byte-order mark by itself; the document must not have one.
  if (body.substr(0, 3) == "\xEF\xBB\xBF")
    return Error("json: invalid character U+FEFF (byte-order mark) looking for beginning of value");
  std::string rewritten;
  std::map<size_t, WrittenNumber> replaced;
  std::string_view text = wideNumbers(body, rewritten, replaced);
  ManifestSax sax(replaced);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (!ok || sax.error) return Error(sax.error.value_or("json: parse failed"));
  out = std::move(sax.manifest);
  return std::nullopt;
}

Status fetchManifest(Context& ctx, TimePoint deadline, dlManifest& out) {
  ManifestReader reader;
  HttpOutcome got = ctx.sys.http.get(manifestURL(), deadline, reader);
  if (!got.responded) return got.error.value_or(Error("GET " + manifestURL() + ": no response"));
  if (reader.status() != 200)
    return Error("下载清单 HTTP " + std::to_string(reader.status()) +
                 "（请确认运行的是最新版助手，且网络可访问 " + assetsBaseURL() + "）");
  Status err = got.error ? got.error : decodeManifest(reader.body(), out);
  if (err) return Error::wrap("下载清单格式异常: ", std::move(*err), "（可能是代理/热点登录页拦截，请检查网络）");
  return std::nullopt;
}

}  // namespace talvorn
