// Addresses, the answer check and the error classes, without a network.
#include "sync_core/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sync_core/user_api.hpp"

namespace sync_core::api {
namespace {

using platform::http::Header;
using platform::http::Response;
using ::testing::HasSubstr;
using ::testing::Not;

// The value a delay saturates at when its milliseconds no longer fit in 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

SyncConfig config_for(std::string api_url, std::string space_id = "notes") {
  SyncConfig config;
  config.api_url = std::move(api_url);
  config.space_id = std::move(space_id);
  return config;
}

// Builds the answer by hand, so ok_text can be tested without a client. `body_error` stays unset,
// which means the body arrived whole; tests for a broken body set it afterwards.
Response response(std::uint16_t status, std::string body, std::vector<Header> headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

Error http_error(std::uint16_t status, std::string body = "", std::optional<std::uint64_t> retry = std::nullopt) {
  return make_http_error(HttpError{status, std::move(body), retry});
}

TEST(ApiAddressTest, ApiBaseRuleForSpacesAndUserSessions) {
  // Trailing slashes are cut first, then "/api" is added unless the rest already ends in exactly
  // that. "/API" and "/myapi" do not count as such an ending. "///" shrinks to nothing and becomes
  // "/api". Blanks are left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.test/api", "https://h.test/api"},
      {"https://h.test/api///", "https://h.test/api"},
      {"https://h.test", "https://h.test/api"},
      {"https://h.test/", "https://h.test/api"},
      {"https://h.test/API", "https://h.test/API/api"},
      {"https://h.test/myapi", "https://h.test/myapi/api"},
      {"https://h.test/api/v2", "https://h.test/api/v2/api"},
      {" https://h.test ", " https://h.test /api"},
      {"", "/api"},
      {"///", "/api"},
  };
  for (const auto& [url, base] : cases) {
    EXPECT_EQ(config::api_base(config_for(url)), base) << url;
    // The two functions build addresses for different callers from the same setting, so they have
    // to agree on each form of it.
    EXPECT_EQ(user_api::user_api_base(url), base) << url;
  }
}

TEST(ApiAddressTest, PercentEncodingKeepsOnlyUnreservedCharacters) {
  // Encoding works byte by byte, so é gives two escapes and 日 three, and bytes that are not valid
  // UTF-8 pass through as well. The explicit length of 3 keeps the leading zero byte, at which a
  // plain literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"k&v=1+2?#%", "k%26v%3D1%2B2%3F%23%25"},
      {"é日", "%C3%A9%E6%97%A5"},
      {std::string("\x00\xff\x7f", 3), "%00%FF%7F"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode(text), encoded) << text;
}

TEST(ApiAddressTest, SpaceAddressesEncodeTheSpaceIdUntrimmed) {
  // The blank in front of the id is part of it and becomes %20. Trimming it would address another
  // space.
  const auto config = config_for("https://h.test/api/", " a b/c");
  EXPECT_EQ(space_url(config), "https://h.test/api/device/spaces/%20a%20b%2Fc");
  EXPECT_EQ(space_files_url(config), "https://h.test/api/device/spaces/%20a%20b%2Fc/files");
  EXPECT_EQ(space_url(config_for("https://h.test", "Team-1.x_~")), "https://h.test/api/device/spaces/Team-1.x_~");
}

TEST(ApiAddressTest, EventStreamAddressAddsSinceOnlyForARealAnchor) {
  const auto config = config_for("https://h.test", "s");
  const std::string events = "https://h.test/api/device/spaces/s/events";
  // The value is trimmed first, and then an empty text or exactly "0" means no anchor. The
  // comparison is on text, not on the number, so "00" is sent. What remains is percent-encoded: "
  // 17 " goes out as 17.
  const std::pair<std::string, std::string> cases[] = {
      {"", events},
      {" \t ", events},
      {"0", events},
      {" 0 ", events},
      {"\u00a00\u3000", events},  // Unicode blanks are trimmed too
      {"00", events + "?since=00"},
      {" 17 ", events + "?since=17"},
      {"a/b c&d", events + "?since=a%2Fb%20c%26d"},
  };
  for (const auto& [since, url] : cases) EXPECT_EQ(sse_url_with_since(config, since), url) << since;
}

TEST(ApiRetryAfterTest, WholeSecondsOnly) {
  // 18446744073709551 seconds times 1000 still fits in 64 bits. One second more would give
  // 18446744073709552000, above the maximum of 18446744073709551615, so it saturates. Seconds that
  // do not fit themselves give no delay at all. Spaces and tabs around the number and one leading
  // plus are accepted; a carriage return is not, nor is the date form.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"120", 120000},
      {" \t120\t ", 120000},
      {"+5", 5000},
      {"0", 0},
      {"007", 7000},
      {"18446744073709551", 18446744073709551000u},
      {"18446744073709552", kMax},     // seconds fit, milliseconds saturate
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // above the 64-bit maximum
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12\x80", std::nullopt},
      {"\x01" "5", std::nullopt},
      {"5\r", std::nullopt},
  };
  for (const auto& [value, delay] : cases) {
    EXPECT_EQ(parse_retry_after_ms({{"Retry-After", value}}), delay) << value;
  }
}

TEST(ApiRetryAfterTest, FirstHeaderOfAnyCaseCounts) {
  EXPECT_EQ(parse_retry_after_ms({}), std::nullopt);
  EXPECT_EQ(parse_retry_after_ms({{"Content-Type", "text/plain"}, {"retry-after", "3"}}), 3000);
  EXPECT_EQ(parse_retry_after_ms({{"RETRY-AFTER", "3"}, {"Retry-After", "9"}}), 3000);
  // The first matching header decides even when it cannot be read. The valid 9 after it is not
  // tried.
  EXPECT_EQ(parse_retry_after_ms({{"Retry-After", "soon"}, {"Retry-After", "9"}}), std::nullopt);
}

TEST(ApiOkTextTest, TwoHundredsPassEverythingElseIsAnHttpError) {
  // 200 and 299 are the two ends of the accepted range; 199 and 300 in the loop below lie just
  // outside it. Redirects and 304 are therefore errors too.
  for (const std::uint16_t status : {200, 201, 204, 299}) {
    auto text = ok_text(response(status, "body"));
    ASSERT_TRUE(text) << status;
    EXPECT_EQ(*text, "body");
  }
  for (const std::uint16_t status : {100, 199, 300, 304, 404, 503}) {
    auto text = ok_text(response(status, "nope"));
    ASSERT_FALSE(text) << status;
    const HttpError* cause = text.error().root_as<HttpError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(*cause, (HttpError{status, "nope", std::nullopt}));
  }
}

TEST(ApiOkTextTest, HttpErrorCarriesBodyRetryDelayAndReadsAsItsText) {
  auto text = ok_text(response(503, "{\"error\":\"down\"}", {{"Retry-After", "2"}}));
  ASSERT_FALSE(text);
  EXPECT_EQ(*text.error().root_as<HttpError>(), (HttpError{503, "{\"error\":\"down\"}", 2000}));
  // No context is added: the outermost message and the whole chain are the error's own text.
  EXPECT_EQ(fmt::format("{}", text.error()), "HTTP 503: {\"error\":\"down\"}");
  EXPECT_EQ(fmt::format("{:#}", text.error()), "HTTP 503: {\"error\":\"down\"}");
  // The debug form quotes the body and escapes the quotation marks inside it, unlike the plain
  // text above, which shows the body as it came.
  EXPECT_EQ(debug_string(*text.error().root_as<HttpError>()),
            "HttpError { status: 503, body: \"{\\\"error\\\":\\\"down\\\"}\", retry_after_ms: 2000 }");
  EXPECT_EQ(debug_string(HttpError{404, "", std::nullopt}),
            "HttpError { status: 404, body: \"\", retry_after_ms: none }");
}

TEST(ApiOkTextTest, BodyIsLossyUtf8AndAnUnfinishedBodyIsEmpty) {
  // 0xff can never occur in UTF-8, and the final 0xc3 opens a two-byte letter that does not
  // follow, so each becomes U+FFFD. The charset in the header is not consulted. The literal is
  // split because `b` would otherwise be read as part of the hex escape.
  auto lossy = ok_text(response(200, "a\xff" "b\xc3", {{"Content-Type", "text/plain; charset=latin1"}}));
  ASSERT_TRUE(lossy);
  EXPECT_EQ(*lossy, "a\uFFFD" "b\uFFFD");

  // A success whose body broke off still counts as a success, with an empty text instead of the
  // partial one. It is the record reader after it that fails, since empty text is no valid JSON.
  Response cut_ok = response(200, "{\"commitHash\":");
  cut_ok.body_error = Error("connection reset");
  auto empty = ok_text(std::move(cut_ok));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // For an error status, the partial body is dropped as well, but the status and the delay from
  // the headers survive.
  Response cut_failure = response(503, "partial", {{"Retry-After", "1"}});
  cut_failure.body_error = Error("timed out");
  auto failed = ok_text(std::move(cut_failure));
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().root_as<HttpError>(), (HttpError{503, "", 1000}));
}

struct ClassCase {
  std::uint16_t status;
  bool conflict;
  bool auth;
  bool terminal;
  bool transient;
};

TEST(ApiClassifierTest, EveryStatusFallsInAtMostOneClass) {
  // At most one flag is set per row. The last five statuses, 402, 405, 412, 302 and 499, have
  // none, so "not terminal" does not imply "transient", and callers must allow for an error in no
  // class.
  const ClassCase cases[] = {
      {409, true, false, false, false},  {401, false, true, false, false},  {403, false, true, false, false},
      {400, false, false, true, false},  {404, false, false, true, false},  {410, false, false, true, false},
      {413, false, false, true, false},  {422, false, false, true, false},  {408, false, false, false, true},
      {429, false, false, false, true},  {500, false, false, false, true},  {503, false, false, false, true},
      {599, false, false, false, true},  {402, false, false, false, false}, {405, false, false, false, false},
      {412, false, false, false, false}, {302, false, false, false, false}, {499, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Context added by a caller must not hide the status.
    Error error = http_error(c.status, "x", 1000);
    error.add_context("upsert a.md").add_context("sync");
    EXPECT_EQ(is_conflict(error), c.conflict) << c.status;
    EXPECT_EQ(is_auth_error(error), c.auth) << c.status;
    EXPECT_EQ(is_terminal_client_error(error), c.terminal) << c.status;
    EXPECT_EQ(is_transient(error), c.transient) << c.status;
    // The delay is read from the error whatever its class, so its presence does not mean that a
    // retry makes sense.
    EXPECT_EQ(retry_after_ms(error), 1000u) << c.status;
  }
}

TEST(ApiClassifierTest, AnErrorWithoutStatusIsTransientOnly) {
  // A cancelled upload counts as transient here like a lost connection, so is_transient alone
  // cannot tell a caller that the user stopped the work.
  const Error errors[] = {
      Error("connection refused"),
      Error("missing field `path`").add_context("parse manifest"),
      Error::with_cause(UploadCancelled{}, "cancelled by user"),
      Error::with_cause(platform::http::TransportError{platform::http::TransportError::Kind::kTimeout}, "timed out"),
  };
  for (const auto& error : errors) {
    EXPECT_TRUE(is_transient(error)) << error.full();
    EXPECT_FALSE(is_conflict(error) || is_auth_error(error) || is_terminal_client_error(error)) << error.full();
    EXPECT_EQ(retry_after_ms(error), std::nullopt);
    EXPECT_EQ(parse_conflict_info(error), std::nullopt);
  }
}

// What a person reads of a failure: the cause in Portuguese words, the service's own message out
// of its JSON, never the raw body, a route's name or the HTTP client's English.
TEST(ApiUserMessageTest, SaysWhoFailedAndWhyInWords) {
  using platform::http::TransportError;
  using Kind = TransportError::Kind;
  // A body that is not JSON, or whose `message` is not a string, leaves only the status in the
  // sentence. Line breaks in the message become blanks. The flag set on the second kConnect error
  // turns "ligação recusada" into "endereço não encontrado". An error with neither a status nor a
  // transport cause reads as an unexpected answer.
  const std::pair<Error, std::string> cases[] = {
      {make_http_error(HttpError{401, R"({"error":"unauthorized","message":"não autorizado"})", std::nullopt}),
       "o serviço recusou o token (401): não autorizado"},
      {make_http_error(HttpError{403, "<html>forbidden</html>", std::nullopt}), "o serviço recusou o token (403)"},
      {make_http_error(HttpError{503, R"({"message":"em manutenção\nvolte já"})", 5000}),
       "o serviço respondeu com o erro 503: em manutenção volte já"},
      {make_http_error(HttpError{500, R"({"message":5})", std::nullopt}), "o serviço respondeu com o erro 500"},
      {Error::with_cause(TransportError{Kind::kConnect}, "GET http://x/api/user/me: could not connect (...)")
           .add_context("user/me send"),
       "o serviço não respondeu: ligação recusada"},
      {Error::with_cause(TransportError{Kind::kConnect, true}, "could not connect").add_context("user/me send"),
       "o serviço não respondeu: endereço não encontrado"},
      {Error::with_cause(TransportError{Kind::kTimeout}, "timed out"), "o serviço não respondeu: o tempo de espera esgotou"},
      {Error("missing field `userId`").add_context("struct Me").add_context("parse user/me"),
       "o serviço deu uma resposta inesperada"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(user_message(error), text) << error.full();
  const Error long_message = make_http_error(HttpError{401, fmt::format(R"({{"message":"{}"}})", std::string(400, 'a')), {}});
  // Of the 400 letters 300 are kept and an ellipsis follows. The limit covers the service's
  // message only, not the words in front of it.
  EXPECT_EQ(user_message(long_message), "o serviço recusou o token (401): " + std::string(300, 'a') + "…");
}

TEST(ApiConflictInfoTest, ReadsTheBodyOfA409Only) {
  const std::string full =
      R"({"message":"stale","path":"a/b.md","currentVersion":"7","server_hash":"ab","server_size":12,)"
      R"("server_deleted":false,"server_content":"hi\n","renamed_to":"c.md","extra":[1,2]})";
  Error conflict = http_error(409, full);
  conflict.add_context("upsert");
  EXPECT_EQ(parse_conflict_info(conflict),
            (ConflictInfo{"stale", "a/b.md", "7", "ab", 12, false, "hi\n", "c.md"}));
  // An empty object is readable and gives a record with nothing filled in, just as null values do.
  // Having the info therefore does not mean that any one field is present.
  EXPECT_EQ(parse_conflict_info(http_error(409, " {} \n")), ConflictInfo{});
  EXPECT_EQ(parse_conflict_info(http_error(409, R"({"message":null,"renamed_to":null})")), ConflictInfo{});
  EXPECT_EQ(parse_conflict_info(http_error(412, full)), std::nullopt);

  // One field of the wrong type, a repeated key or text after the object discards the whole info.
  // No partly filled record is returned.
  const std::string unreadable[] = {
      "", "conflict", "[]", R"({"server_size":"12"})", R"({"server_deleted":1})", R"({"currentVersion":7})",
      R"({"path":"a","path":"b"})", R"({} {})", R"({"server_size":-1})",
  };
  for (const auto& body : unreadable) EXPECT_EQ(parse_conflict_info(http_error(409, body)), std::nullopt) << body;
}

TEST(ApiBearerHeaderTest, SensitiveAndRefusesControlCharacters) {
  auto header = bearer_header("tok-1.abc");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, "Authorization");
  EXPECT_EQ(header->value, "Bearer tok-1.abc");
  // The flag marks the value as one that must not be shown, for whoever prints or logs headers
  // later.
  EXPECT_TRUE(header->sensitive);

  // The length of 7 keeps the zero byte and the letters behind it in the string. Tab and 0x7f are
  // refused as well, not only line breaks.
  const std::string bad[] = {"sec\r\nX-Injected: 1", "secret\n", std::string("sec\0ret", 7), "sec\tret", "sec\x7fret",
                             "\x1b[31m"};
  for (const auto& token : bad) {
    auto refused = bearer_header(token);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().full(), HasSubstr("control character"));
    // The common start of nearly all these tokens, so even a shortened quotation of one in the
    // error would be noticed.
    EXPECT_THAT(refused.error().full(), Not(HasSubstr("sec")));
    const auto* cause = refused.error().root_as<platform::http::TransportError>();
    ASSERT_NE(cause, nullptr);
    // The cause is of the same type as the client's own transport failures, and its kind sets a
    // malformed request apart from a timeout or a refused connection.
    EXPECT_EQ(cause->kind, platform::http::TransportError::Kind::kInvalidRequest);
  }
}

}  // namespace
}  // namespace sync_core::api
