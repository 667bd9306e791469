/*
 * Checks how the JSON download list is turned into a map of file entries and how it is fetched
 * over HTTP. The decoder tests pass text straight in and compare the whole map or the error,
 * including that a rejected document leaves the caller's map as it was. The fetch tests route the
 * manifest address to a canned reply and cover what comes on top of decoding: status, deadline,
 * error wrapping, the size limit and stopping at the end of the document. Member names, number
 * ranges and null handling are pinned row by row in tables, so a new rule belongs in a new row.
 */
#include <gtest/gtest.h>

#include "distribution/manifest.h"
#include "fakes.h"
#include "routes.h"

namespace talvorn {
namespace {

using testing::answer;
using testing::brokenAfter;
using testing::unreachable;
using testing::World;

struct Good {
  const char* name;
  std::string body;
  std::map<std::string, dlEntry> want;
};

// A field added to dlEntry has to be compared here too, or the accepted documents stop noticing
// it.
bool sameEntry(const dlEntry& a, const dlEntry& b) {
  return a.URL == b.URL && a.Sha256 == b.Sha256 && a.Size == b.Size &&
         a.VersionCode == b.VersionCode;
}

// Repeated names follow two rules. Members of one entry are merged, later non-null values winning,
// so url a, URL b, Url null gives b. A repeated files object or file key starts afresh: the second
// k has no size, so the earlier 5 becomes 0. Null never overwrites, yet a null entry still creates
// its key.
TEST(DecodeManifest, AcceptedDocuments) {
  // Member names ignore letter case, including the long s (bytes C5 BF), which folds onto s; file
  // keys are compared exactly. Numbers are converted only for members that are read, so 1e400 in
  // an ignored one does no harm, and text after the first complete value is not parsed.
  const Good cases[] = {
      {"empty object", "{}", {}},
      {"top-level null", "null", {}},
      {"files null", R"({"files":null})", {}},
      {"leading white space", " \r\n\t{}", {}},
      {"full entry",
       R"({"files":{"talvorn.apk":{"url":"https://h/a.apk","sha256":"AB12","size":12,"versionCode":34}}})",
       {{"talvorn.apk", {"https://h/a.apk", "AB12", 12, 34}}}},
      {"names in any letter case",
       R"({"FILES":{"k":{"URL":"u","Sha256":"s","SIZE":1,"VersionCODE":2}}})",
       {{"k", {"u", "s", 1, 2}}}},
      {"long s folds onto s", "{\"file\xC5\xBF\":{\"k\":{\"\xC5\xBFha256\":\"s\"}}}",
       {{"k", {"", "s", 0, 0}}}},
      {"file keys are exact", R"({"files":{"Talvorn.APK":{},"talvorn.apk":{"url":"x"}}})",
       {{"Talvorn.APK", {}}, {"talvorn.apk", {"x", "", 0, 0}}}},
      {"last non-null value wins", R"({"files":{"k":{"url":"a","URL":"b","Url":null,"size":1,"Size":2}}})",
       {{"k", {"b", "", 2, 0}}}},
      {"null member same as missing", R"({"files":{"k":{"url":null,"sha256":"s","versionCode":null}}})",
       {{"k", {"", "s", 0, 0}}}},
      {"null entry is present and empty", R"({"files":{"k":null}})", {{"k", {}}}},
      {"a later files replaces an earlier one", R"({"files":{"a":{}},"Files":{"b":{}}})", {{"b", {}}}},
      {"a later null files changes nothing", R"({"files":{"a":{}},"files":null})", {{"a", {}}}},
      {"a repeated file key takes the later entry", R"({"files":{"k":{"url":"a","size":5},"k":{"url":"b"}}})",
       {{"k", {"b", "", 0, 0}}}},
      {"unknown members ignored, nested too",
       R"({"v":[1,{"a":[true,null,1.5]}],"files":{"k":{"x":{"size":"no"},"url":"u","y":[[]]}},"z":"s"})",
       {{"k", {"u", "", 0, 0}}}},
      {"negative and extreme integers",
       R"({"files":{"k":{"size":-9223372036854775808,"versionCode":9223372036854775807}}})",
       {{"k", {"", "", INT64_MIN, INT64_MAX}}}},
      {"text after the first value", R"({"files":{"k":{}}} <html>)", {{"k", {}}}},
      {"a second value after the first", R"({} {"files":5})", {}},
      // Values nobody reads are skipped whatever they hold.
      {"huge exponent in an ignored member", R"({"meta":{"n":1e400},"files":{"k":{"size":1,"x":-1E+99999}}})",
       {{"k", {"", "", 1, 0}}}},
      {"ten thousand digits in an ignored member",
       R"({"n":)" + std::string(10000, '7') + R"(,"files":{"k":{"v":[)" + std::string(400, '9') + ".5]}}}",
       {{"k", {}}}},
      {"tiny and fractional numbers ignored", R"({"a":[1e-400,-0.0,0e0,12.5E-3],"files":{}})", {}},
      {"a huge number after the document", R"({"files":{"k":{}}} 1e400)", {{"k", {}}}},
  };
  for (const Good& c : cases) {
    dlManifest m;
    Status err = decodeManifest(c.body, m);
    // The streamed text is evaluated only when the assertion fails, and then err holds an error,
    // so the dereference never meets an empty Status.
    ASSERT_FALSE(err) << c.name << ": " << err->message();
    // The count catches surplus keys and the loop below catches missing ones; neither would be
    // enough alone.
    ASSERT_EQ(m.Files.size(), c.want.size()) << c.name;
    for (const auto& [key, entry] : c.want) {
      auto it = m.Files.find(key);
      ASSERT_NE(it, m.Files.end()) << c.name << ": " << key;
      EXPECT_TRUE(sameEntry(it->second, entry)) << c.name << ": " << key;
    }
  }
}

// Decoding is all or nothing: with a good entry a followed by a bad entry b, not even a reaches
// the caller.
TEST(DecodeManifest, RejectedDocumentsLeaveTheResultAlone) {
  // Sizes and version codes must be written as plain integers, so 1.0 and 1e3 are refused although
  // their values are whole. The range ends exactly at int64: 9223372036854775807 is accepted in
  // the table above, one more is refused here. A skipped huge number does not end the checking, so
  // the malformed 01 behind it is still found.
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"white space only", " \n\t "},
      {"truncated", R"({"files":{"k":{"url":"u")"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"html page", "<!DOCTYPE html><html>login</html>"},
      {"size as string", R"({"files":{"k":{"size":"12"}}})"},
      {"versionCode as string", R"({"files":{"k":{"versionCode":"1"}}})"},
      {"url as number", R"({"files":{"k":{"url":5}}})"},
      {"sha256 as boolean", R"({"files":{"k":{"sha256":true}}})"},
      {"url as object", R"({"files":{"k":{"url":{}}}})"},
      {"files as array", R"({"files":[]})"},
      {"files as string", R"({"files":"x"})"},
      {"entry as string", R"({"files":{"k":"x"}})"},
      {"entry as array", R"({"files":{"k":[]}})"},
      {"top-level array", "[]"},
      {"top-level string", R"("x")"},
      {"top-level number", "5"},
      {"top-level boolean", "true"},
      {"fraction", R"({"files":{"k":{"versionCode":1.0}}})"},
      {"exponent", R"({"files":{"k":{"size":1e3}}})"},
      {"above int64", R"({"files":{"k":{"size":9223372036854775808}}})"},
      {"below int64", R"({"files":{"k":{"versionCode":-9223372036854775809}}})"},
      {"bad entry after a good one", R"({"files":{"a":{"url":"u"},"b":{"size":"1"}}})"},
      {"same field, second wrongly typed", R"({"files":{"k":{"URL":"u","url":1}}})"},
      {"huge exponent for size", R"({"files":{"k":{"size":1e400}}})"},
      {"twenty digits for versionCode", R"({"files":{"k":{"versionCode":18446744073709551615}}})"},
      {"huge number at the top", "1e400"},
      {"huge number for url", R"({"files":{"k":{"url":-1e999}}})"},
      {"a bad number after a huge one", R"({"x":1e999,"files":{"k":{"size":01}}})"},
  };
  for (const auto& [name, body] : cases) {
    dlManifest m;
    // Stands for a result the caller already holds; it must survive with its key and its URL
    // unchanged.
    m.Files["sentinel"] = dlEntry{"keep", "", 0, 0};
    Status err = decodeManifest(body, m);
    ASSERT_TRUE(err) << name;
    EXPECT_FALSE(err->message().empty()) << name;
    ASSERT_EQ(m.Files.size(), 1u) << name;
    EXPECT_EQ(m.Files["sentinel"].URL, "keep") << name;
  }
}

// Messages quote at most 200 characters of what was read and then an ellipsis, so a huge reply
// cannot flood the console. For the unterminated string that is the opening quote plus 199
// letters. A line break is spelled out as <U+000A>, which keeps the message on one line.
TEST(DecodeManifest, ErrorsQuoteTheDocumentClippedAndNameTheNumberAsWritten) {
  const std::string longText(3 << 20, 'a');
  const std::string digits(10000, '8');
  struct Case {
    const char* name;
    std::string body;
    // For the bad literal, columns count from 1: the colon after "files" is column 19 and the x is
    // column 20. The huge number before it must not shift that position.
    std::string want;  // part of the message
  } cases[] = {
      {"unterminated string", R"({"files":{"k":{"url":")" + longText, "last read: '\"" + std::string(199, 'a') + "…'"},
      {"unterminated string with a line break", "{\"a\":\"x\n" + longText, "last read: '\"x<U+000A>"},
      {"exponent for size", R"({"files":{"k":{"size":1e400}}})", "number 1e400 for \"size\" is not a 64-bit integer"},
      {"digits for size", R"({"files":{"k":{"size":)" + digits + "}}}", "number for \"size\" is out of the 64-bit range"},
      {"long fraction for size", R"({"files":{"k":{"size":)" + digits + ".5}}}",
       "number " + std::string(200, '8') + "… for \"size\""},
      {"bad literal after a huge number", R"({"x":1e999,"files":x})", "column 20"},
  };
  for (const Case& c : cases) {
    dlManifest m;
    Status err = decodeManifest(c.body, m);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err->message().find(c.want), std::string::npos) << c.name << ": " << err->message();
    // Counted in bytes, so the bound leaves room for the fixed wording around the 200 quoted
    // characters and for the three-byte ellipsis.
    EXPECT_LT(err->message().size(), 600u) << c.name;
  }
}

TEST(ManifestURL, BuiltFromTheHost) {
  EXPECT_EQ(manifestURL().rfind("https://", 0), 0u);
  EXPECT_EQ(manifestURL(), assetsBaseURL() + "/manifest.json");
  EXPECT_EQ(assetsBaseURL().find('/', 8), assetsBaseURL().size() - 7);  // only "/assets"
}

// Put around complaints about the body, whether reading or parsing failed. Wrong statuses have
// their own text and transport errors get none.
const char kBadBody[] = "下载清单格式异常: ";
const char kBadBodyEnd[] = "（可能是代理/热点登录页拦截，请检查网络）";

TEST(FetchManifest, DecodesTheBodyUnderTheCallersDeadline) {
  World w;
  w.http.routes[manifestURL()] = answer(200, R"({"files":{"talvorn.apk":{"url":"u","versionCode":7}}})");
  // Differs from the clock's present time, so a fetch that passed on now() instead of the caller's
  // deadline would be noticed.
  TimePoint deadline = w.clock.now() + std::chrono::seconds(600);
  dlManifest m;
  ASSERT_FALSE(fetchManifest(w.ctx, deadline, m));
  EXPECT_EQ(m.Files.at("talvorn.apk").VersionCode, 7);
  EXPECT_EQ(w.http.requests, std::vector<std::string>{manifestURL()});
  EXPECT_EQ(w.http.deadlines, std::vector<TimePoint>{deadline});
  EXPECT_EQ(w.console.out, "");
}

// Only 200 is accepted, so 204 and 206 fail as well. The body is a valid empty manifest, which
// proves that the status alone decides.
TEST(FetchManifest, StatusOtherThan200) {
  for (int status : {404, 500, 204, 206, 304}) {
    World w;
    w.http.routes[manifestURL()] = answer(status, "{}");
    dlManifest m;
    Status err = fetchManifest(w.ctx, w.clock.now(), m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "下载清单 HTTP " + std::to_string(status) +
                                  "（请确认运行的是最新版助手，且网络可访问 " + assetsBaseURL() + "）");
    EXPECT_EQ(err->cause(), nullptr);
  }
}

// The caller adds its own context to this error, so the text has to arrive without the hint about
// login pages and without a cause.
TEST(FetchManifest, TransportErrorComesBackUnwrapped) {
  World w;
  w.http.routes[manifestURL()] = unreachable(Error("tls: certificate signed by unknown authority"));
  dlManifest m;
  Status err = fetchManifest(w.ctx, w.clock.now(), m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "tls: certificate signed by unknown authority");
  EXPECT_EQ(err->cause(), nullptr);
}

TEST(FetchManifest, BadBodyWrapsTheReadersComplaint) {
  World w;
  w.http.routes[manifestURL()] = answer(200, "<html>portal login</html>");
  dlManifest m;
  Status err = fetchManifest(w.ctx, w.clock.now(), m);
  ASSERT_TRUE(err);
  // Has to stop the test when there is no cause, because the next line dereferences it.
  ASSERT_NE(err->cause(), nullptr);
  EXPECT_EQ(err->message(), kBadBody + err->cause()->message() + kBadBodyEnd);
}

// The body breaks off inside a string. The connection's error is reported rather than a complaint
// about truncated JSON, and it is kept as the cause.
TEST(FetchManifest, BrokenBodyWrapsTheReadError) {
  World w;
  w.http.routes[manifestURL()] =
      brokenAfter(R"({"files":{"k":{"url":"htt)", Error("unexpected EOF"));
  dlManifest m;
  Status err = fetchManifest(w.ctx, w.clock.now(), m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), std::string(kBadBody) + "unexpected EOF" + kBadBodyEnd);
  ASSERT_NE(err->cause(), nullptr);
  EXPECT_EQ(err->cause()->message(), "unexpected EOF");
}

TEST(FetchManifest, BodyIsCutAfterFourMiB) {
  const size_t kLimit = 4 << 20;
  // The opening takes 6 characters and the ending 13, so 19 less than the limit in letters makes a
  // document of exactly 4194304 bytes.
  const std::string exact = R"({"x":")" + std::string(kLimit - 19, 'a') + R"(","files":{}})";
  ASSERT_EQ(exact.size(), kLimit);
  // The first document is complete on the last permitted byte, so the text behind it does not
  // matter. The second has one more letter inside its string and would need byte 4194305 to
  // finish. The third shows that an unclosed string ends at the limit instead of being read on.
  const std::pair<std::string, bool> cases[] = {  // body, accepted
      {exact + " and more", true},
      {R"({"x":"a)" + exact.substr(6), false},  // one byte too long
      {R"({"files":{"k":{"url":")" + std::string(6 << 20, 'a'), false},  // never ends
  };
  for (const auto& [body, accepted] : cases) {
    World w;
    testing::FakeRoute r = answer(200, body);
    r.blockSize = 65536;
    w.http.routes[manifestURL()] = r;
    dlManifest m;
    Status err = fetchManifest(w.ctx, w.clock.now(), m);
    ASSERT_EQ(!err, accepted) << body.size();
    if (err) {
      EXPECT_EQ(err->message(), std::string(kBadBody) + "json: document longer than 4 MiB" + kBadBodyEnd);
    }
  }
}

TEST(FetchManifest, StopsReadingAfterTheDocument) {
  // Whatever follows the manifest, a broken connection included, is never looked at.
  World w;
  // The URL holds braces and an escaped quote, so the end of the document cannot be found by
  // counting braces without following strings. Reading on past the real end would meet the
  // connection error.
  w.http.routes[manifestURL()] = brokenAfter(R"({"files":{"k":{"url":"a}\"{"}}} trailing)",
                                                Error("connection reset"), 3);
  dlManifest m;
  ASSERT_FALSE(fetchManifest(w.ctx, w.clock.now(), m));
  EXPECT_EQ(m.Files.at("k").URL, "a}\"{");
}

}  // namespace
}  // namespace talvorn
