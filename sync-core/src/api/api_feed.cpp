// The changes feed: one page read without holding it whole. Several large files changed at once
// make a page of hundreds of MiB; a large page is spooled to a file as it arrives and its
// rows are parsed from there one at a time, each row's inline text kept only within the limits of
// kInlineTextLimit and kPageTextBudget.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"

namespace sync_core::api {

namespace {

using platform::fail;
using platform::json::Json;
using platform::json::detail::parse_error_text;
using platform::json::detail::shown_key;

// Reads a ChangesResponse from the JSON reader's events. The page object's own small members and
// each row are built as values and read by the same strict record readers as every other answer;
// the `changes` list itself is never built, so a row is let go once it has been read.
class FeedReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(number_integer_t n) { return scalar(Json(n)); }
  bool number_unsigned(number_unsigned_t n) { return scalar(Json(n)); }
  bool number_float(number_float_t x, const string_t& /*raw*/) { return scalar(Json(x)); }
  bool binary(binary_t& b) { return scalar(Json::binary(std::move(b))); }

  bool string(string_t& s) {
    if (in_row_content() && !keeps_text(s.size())) {
      // Dropped: the row reads as one sent without its text.
      row_members().pop_back();
      return true;
    }
    return scalar(Json(std::move(s)));
  }

  bool start_object(std::size_t /*size*/) {
    if (frames_.empty()) {
      frames_.push_back(Frame{Role::kPage, &page_value_, {}});
      return true;
    }
    if (frames_.back().role == Role::kRows) {
      row_ = Json::object();
      frames_.push_back(Frame{Role::kRow, &row_, {}});
      return true;
    }
    return open(Json::object());
  }

  bool start_array(std::size_t /*size*/) {
    if (!frames_.empty() && frames_.back().role == Role::kPage && awaiting_changes_) {
      awaiting_changes_ = false;
      changes_seen_ = true;
      frames_.push_back(Frame{Role::kRows, nullptr, {}});
      return true;
    }
    return open(Json::array());
  }

  bool end_object() {
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role != Role::kRow) return true;
    auto row = detail::read_change_row(row_);
    if (!row) {
      return refuse(std::move(row.error()).add_context(fmt::format("changes[{}]", page_rows_.size())));
    }
    if (row->content) kept_text_ += row->content->size();
    page_rows_.push_back(std::move(*row));
    return true;
  }

  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool key(string_t& k) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(k).second) {
      error_ = Error(fmt::format("duplicate field `{}`", shown_key(k)));
      return false;
    }
    if (frame.role == Role::kPage && k == "changes") {
      awaiting_changes_ = true;
      return true;
    }
    content_key_ = frame.role == Role::kRow && k == "content";
    pending_ = platform::json::detail::append_new_member(*frame.value, std::move(k));
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = Error(parse_error_text(ex.what()));
    return false;
  }

  // After the reader went through the whole text.
  Result<ChangesResponse> finish() && {
    if (!changes_seen_) return fail(Error("missing field `changes`").add_context("struct ChangesResponse"));
    auto fields = platform::json::ObjectReader::of(page_value_);
    auto cursor = fields->required<std::string>("next_cursor");
    if (!cursor) return fail(std::move(cursor.error()).add_context("struct ChangesResponse"));
    return ChangesResponse{std::move(page_rows_), std::move(*cursor)};
  }

  // After the reader stopped early.
  Error error() && { return error_ ? std::move(*error_) : Error("invalid JSON"); }

 private:
  enum class Role {
    kPage,   // the answer's object; its members other than `changes` are built in page_value_
    kRows,   // the `changes` list, never built
    kRow,    // one row, built in row_
    kValue,  // anything inside a built value
  };
  struct Frame {
    Role role;
    Json* value;
    std::unordered_set<std::string> keys;  // objects only
  };

  bool in_row_content() const { return content_key_ && !frames_.empty() && frames_.back().role == Role::kRow; }

  bool keeps_text(std::size_t size) const {
    return size <= kInlineTextLimit && size <= kPageTextBudget - std::min<std::uint64_t>(kept_text_, kPageTextBudget);
  }

  Json::object_t::Container& row_members() {
    return static_cast<Json::object_t::Container&>(row_.get_ref<Json::object_t&>());
  }

  bool refuse(Error error) {
    error_ = std::move(error).add_context("struct ChangesResponse");
    return false;
  }

  // A value where the answer's shape wants a record or the list of rows is refused in the words
  // of the record readers; anywhere else it is placed in the value being built.
  bool misplaced(const Json& found) {
    if (frames_.empty()) {
      error_ = Error(fmt::format("invalid type: expected struct ChangesResponse, found {}",
                                 platform::json::detail::describe(found)));
      return false;
    }
    const Frame& frame = frames_.back();
    if (frame.role == Role::kRows) {
      return refuse(Error(fmt::format("invalid type: expected struct ChangeRow, found {}",
                                      platform::json::detail::describe(found)))
                        .add_context(fmt::format("changes[{}]", page_rows_.size())));
    }
    if (frame.role == Role::kPage && awaiting_changes_) {
      return refuse(Error(fmt::format("invalid type for `changes`: expected a list, found {}",
                                      platform::json::detail::describe(found))));
    }
    return true;
  }

  bool scalar(Json&& value) {
    if (frames_.empty() || frames_.back().role == Role::kRows ||
        (frames_.back().role == Role::kPage && awaiting_changes_)) {
      return misplaced(value);
    }
    place(std::move(value));
    return true;
  }

  bool open(Json&& empty) {
    if (frames_.empty() || frames_.back().role == Role::kRows ||
        (frames_.back().role == Role::kPage && awaiting_changes_)) {
      return misplaced(empty);
    }
    if (frames_.size() >= platform::json::kMaxDepth) {
      error_ = Error(fmt::format("JSON nested deeper than {} levels", platform::json::kMaxDepth));
      return false;
    }
    Json* slot = place(std::move(empty));
    frames_.push_back(Frame{Role::kValue, slot, {}});
    return true;
  }

  // Puts a value where the document expects one. Pointers into the parent stay valid: the parent
  // is not touched again until this value and its children are done.
  Json* place(Json&& value) {
    Json& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  std::vector<ChangeRow> page_rows_;
  Json page_value_ = Json::object();
  Json row_;
  std::vector<Frame> frames_;
  Json* pending_ = nullptr;
  bool awaiting_changes_ = false;  // the `changes` key was read, its value not yet
  bool changes_seen_ = false;
  bool content_key_ = false;       // the row's member being read is `content`
  std::uint64_t kept_text_ = 0;
  std::optional<Error> error_;
};

template <class Input>
Result<ChangesResponse> read_changes(Input&& input) {
  FeedReader reader;
  const bool ok = Json::sax_parse(std::forward<Input>(input), &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(std::move(reader).error());
  return std::move(reader).finish();
}

// The bytes of a page as they arrive, decoded as lossy UTF-8 as every answer is (a character cut
// by the end of one piece is completed by the next). A page of a few rows stays in memory; a larger
// one goes to an unnamed file in the folder the caller named (the engine's own data folder, whose
// disk it already needs): the system's temporary folder may be small, full or missing, and a
// failure there would stop every remote change while the folders that matter have room.
class PageSpool {
 public:
  PageSpool(std::filesystem::path dir, std::size_t in_memory) : dir_(std::move(dir)), in_memory_(in_memory) {
    if (dir_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      dir_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
  }

  Status write(std::string_view piece) {
    std::string bytes = std::move(carry_);
    bytes.append(piece);
    const std::size_t whole = bytes.size() - incomplete_tail(bytes);
    carry_ = bytes.substr(whole);
    bytes.resize(whole);
    return put(platform::unicode::decode_lossy(bytes));
  }

  // The page read from the start, from memory or from its file.
  Result<ChangesResponse> parse() {
    if (!carry_.empty()) HX_TRY_VOID(put(platform::unicode::decode_lossy(std::exchange(carry_, {}))));
    if (!file_) return read_changes(memory_);
    if (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0) return failed_write(errno);
    // The file's own descriptor, read through a stream buffer: much faster than a read per byte.
    const int fd = ::dup(::fileno(file_.get()));
    if (fd < 0) return failed_write(errno);
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);
    std::istream stream(&buffer);
    return read_changes(stream);
  }

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  // The bytes at the end that begin a character without completing it.
  static std::size_t incomplete_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (c < 0xC0) return 0;
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return length > back ? back : 0;
    }
    return 0;
  }

  std::unexpected<Error> failed_write(int error) const {
    return platform::fail_errno(error, fmt::format("guardar a página do feed em {}", platform::files::display(dir_)));
  }

  // An unnamed file where the filesystem has them, so that nothing is left behind whatever ends
  // the process; elsewhere one removed from the directory as soon as it is open.
  Status open_file() {
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::string path = (dir_ / "halvex-feed-XXXXXX").native();
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(path.c_str());
    }
    if (fd < 0) return failed_write(errno);
    file_.reset(::fdopen(fd, "w+b"));
    if (!file_) {
      const int error = errno;
      ::close(fd);
      return failed_write(error);
    }
    return {};
  }

  Status put(const std::string& text) {
    if (!file_ && memory_.size() + text.size() <= in_memory_) {
      memory_.append(text);
      return {};
    }
    if (!file_) {
      HX_TRY_VOID(open_file());
      HX_TRY_VOID(put_in_file(std::exchange(memory_, {})));
    }
    return put_in_file(text);
  }

  Status put_in_file(const std::string& text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) {
      return failed_write(errno);
    }
    return {};
  }

  std::filesystem::path dir_;
  std::size_t in_memory_;
  std::string memory_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::string carry_;
};

Error too_large_page(std::uint64_t limit) {
  return Error::with_cause(platform::http::TransportError{platform::http::TransportError::Kind::kTooLarge},
                           fmt::format("a resposta do serviço excede o limite de {} bytes", limit))
      .add_context("fetch_changes");
}

// The refusal of a feed read, its body read as far as an error's body is (kSmallReplyLimit).
Async<Error> refusal(platform::http::StreamingResponse response) {
  std::string body;
  bool complete = true;
  while (body.size() < kSmallReplyLimit) {
    auto reading = response.next_chunk();
    Result<std::optional<std::string>> piece = co_await std::move(reading);
    if (!piece) {
      // As for every answer: a body cut short reads as empty, one over the limit as far as it came.
      complete = is_too_large(piece.error());
      break;
    }
    if (!*piece) break;
    body.append(**piece, 0, kSmallReplyLimit - body.size());
  }
  const auto retry_after = parse_retry_after_ms(response.headers());
  co_return make_http_error(
      HttpError{response.status(), complete ? platform::unicode::decode_lossy(body) : std::string(), retry_after});
}

}  // namespace

Result<ChangesResponse> read_changes_response(std::string_view text) {
  return read_changes(platform::unicode::decode_lossy(text));
}

Async<Result<ChangesResponse>> fetch_changes(platform::http::Client& client, SyncConfig config, std::string token,
                                             std::string cursor, RouteOptions options) {
  platform::http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/changes?cursor={}", space_url(config), percent_encode(cursor));
  request.low_speed = detail::stall_limit(options);
  const std::uint64_t limit = changes_reply_limit(config.max_file_size_bytes);
  request.max_response_bytes = limit;
  auto authorization = bearer_header(token);
  if (!authorization) co_return fail(std::move(authorization.error()).add_context("fetch_changes"));
  request.headers.push_back(std::move(*authorization));

  auto opening = client.open(std::move(request));
  Result<platform::http::StreamingResponse> opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened.error()).add_context("fetch_changes"));
  platform::http::StreamingResponse response = std::move(*opened);
  if (response.status() < 200 || response.status() > 299) {
    auto refusing = refusal(std::move(response));
    co_return fail(co_await std::move(refusing));
  }

  PageSpool spool(options.spool_dir, kFeedPageInMemory);
  for (;;) {
    auto reading = response.next_chunk();
    Result<std::optional<std::string>> piece = co_await std::move(reading);
    if (!piece && is_too_large(piece.error())) co_return fail(too_large_page(limit));
    // A page cut short is no answer at all.
    if (!piece) co_return fail(std::move(piece.error()).add_context("parse changes"));
    if (!*piece) break;
    if (auto written = spool.write(**piece); !written) {
      co_return fail(std::move(written.error()).add_context("fetch_changes"));
    }
  }
  Result<ChangesResponse> page = spool.parse();
  // The spool's own failure is no unreadable answer.
  if (!page && page.error().os_errno() != 0) {
    co_return fail(std::move(page.error()).add_context("fetch_changes"));
  }
  co_return platform::context(std::move(page), "parse changes");
}

}  // namespace sync_core::api
