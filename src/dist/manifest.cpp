#include "dist/manifest.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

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

// Builds a dlManifest from the parser's events. Any value of the wrong type stops the parse.
class ManifestSax {
 public:
  // What the next value is for.
  enum class Slot { Top, Files, Entry, Url, Sha, Size, Version, Ignore };

  dlManifest manifest;
  std::optional<std::string> error;

  bool null() {
    if (next_ == Slot::Entry) manifest.Files[entryKey_] = dlEntry{};  // present, all empty
    return true;  // anywhere else null is the same as a missing member
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(Json::number_integer_t v) { return integer(v, "a number"); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v > static_cast<Json::number_unsigned_t>(std::numeric_limits<int64_t>::max()))
      return integer(std::nullopt, "a number");
    return integer(static_cast<int64_t>(v), "a number");
  }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    if (next_ == Slot::Size || next_ == Slot::Version)
      return fail("number " + text + " for \"" + fieldName() + "\" is not a 64-bit integer");
    return scalar("a number");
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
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
};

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
  Status onBody(std::string_view block) override {
    size_t n = end_.feed(block);
    if (n == std::string_view::npos) {
      body_.append(block);
      return std::nullopt;
    }
    body_.append(block.substr(0, n));
    complete_ = true;
    return Error("the document is complete");  // stops the transfer; not a failure
  }

  int status_ = 0;
  std::string body_;
  bool complete_ = false;

 private:
  ValueEnd end_;
};

}  // namespace

Status decodeManifest(std::string_view body, dlManifest& out) {
  // The JSON reader would skip a byte-order mark by itself; the document must not have one.
  if (body.substr(0, 3) == "\xEF\xBB\xBF")
    return Error("json: invalid character U+FEFF (byte-order mark) looking for beginning of value");
  ManifestSax sax;
  bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (!ok || sax.error) return Error(sax.error.value_or("json: parse failed"));
  out = std::move(sax.manifest);
  return std::nullopt;
}

Status fetchManifest(Context& ctx, TimePoint deadline, dlManifest& out) {
  ManifestReader reader;
  HttpOutcome got = ctx.sys.http.get(manifestURL(), deadline, reader);
  if (!got.responded) return got.error.value_or(Error("GET " + manifestURL() + ": no response"));
  if (reader.status_ != 200)
    return Error("下载清单 HTTP " + std::to_string(reader.status_) +
                 "（请确认运行的是最新版助手，且网络可访问 " + assetsBaseURL() + "）");
  Status err = got.error && !reader.complete_ ? got.error : decodeManifest(reader.body_, out);
  if (err) return Error::wrap("下载清单格式异常: ", std::move(*err), "（可能是代理/热点登录页拦截，请检查网络）");
  return std::nullopt;
}

}  // namespace talvorn
