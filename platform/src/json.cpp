#include "platform/json.hpp"

#include <unordered_set>

namespace platform::json {

namespace detail {

constexpr std::size_t kMaxKeyShown = 64;

std::string shown_key(std::string_view key) {
  if (key.size() <= kMaxKeyShown) return std::string(key);
  std::size_t cut = kMaxKeyShown;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...", key.substr(0, cut));
}

std::string parse_error_text(const std::string& what) {
  std::string text = what;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  const auto last_read = text.find("; last read: '");
  if (last_read != std::string::npos) {
    const auto expected = text.rfind("'; expected ");
    if (expected != std::string::npos && expected > last_read) {
      text.erase(last_read, expected + 1 - last_read);
    } else {
      text.erase(last_read);
    }
  }
  return text;
}

Json* append_new_member(Json& object, std::string key) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), nullptr);
  return &members.back().second;
}

}  // namespace detail

namespace {

using detail::parse_error_text;
using detail::shown_key;

// Builds the value from nlohmann's SAX events so that duplicate keys and excessive nesting can be
// refused while parsing, before anything is overwritten or recursed into.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool b) { return place(Json(b)) != nullptr; }
  bool number_integer(number_integer_t n) { return place(Json(n)) != nullptr; }
  bool number_unsigned(number_unsigned_t n) { return place(Json(n)) != nullptr; }
  bool number_float(number_float_t x, const string_t& /*raw*/) { return place(Json(x)) != nullptr; }
  bool string(string_t& s) { return place(Json(std::move(s))) != nullptr; }
  bool binary(binary_t& b) { return place(Json::binary(std::move(b))) != nullptr; }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", shown_key(k));
      return false;
    }
    pending_ = detail::append_new_member(*frame.value, std::move(k));
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = parse_error_text(ex.what());
    return false;
  }

  Json take() && { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;  // only used by objects
  };

  // Puts a finished value where the document currently expects one. Pointers into the parent stay
  // valid because the parent is not touched again until this value (and its children) are done.
  Json* place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool open(Json&& empty) {
    if (frames_.size() >= kMaxDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
      return false;
    }
    Json* slot = place(std::move(empty));
    frames_.push_back(Frame{slot, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
  Json* pending_ = nullptr;
  std::string error_;
};

std::string subject(std::string_view what) {
  return what.empty() ? std::string() : fmt::format(" for `{}`", what);
}

std::unexpected<Error> out_of_range(std::string_view what, std::string_view type_name, const Json& found) {
  return fail(fmt::format("out of range{}: expected {}, found {}", subject(what), type_name,
                          detail::describe(found)));
}

}  // namespace

Result<Json> parse(std::string_view text) {
  StrictBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    if (builder.error().empty()) return fail("invalid JSON");
    return fail(builder.error());
  }
  return std::move(builder).take();
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace detail {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.dump();
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      break;
  }
  return "nothing";
}

std::unexpected<Error> invalid_type(std::string_view what, std::string_view expected, const Json& found) {
  return fail(fmt::format("invalid type{}: expected {}, found {}", subject(what), expected, describe(found)));
}

Result<std::string> decode_string(const Json& value, std::string_view what) {
  if (!value.is_string()) return invalid_type(what, "a string", value);
  return value.get_ref<const std::string&>();
}

Result<bool> decode_bool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) return invalid_type(what, "a boolean", value);
  return value.get<bool>();
}

Result<std::uint64_t> decode_unsigned(const Json& value, std::string_view what, std::uint64_t max,
                                      std::string_view type_name) {
  std::uint64_t n = 0;
  if (value.type() == Json::value_t::number_unsigned) {
    n = value.get<std::uint64_t>();
  } else if (value.type() == Json::value_t::number_integer) {
    const auto i = value.get<std::int64_t>();
    if (i < 0) return invalid_type(what, type_name, value);
    n = static_cast<std::uint64_t>(i);
  } else {
    return invalid_type(what, type_name, value);
  }
  if (n > max) return out_of_range(what, type_name, value);
  return n;
}

Result<std::int64_t> decode_signed(const Json& value, std::string_view what, std::int64_t min, std::int64_t max,
                                   std::string_view type_name) {
  if (value.type() == Json::value_t::number_unsigned) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return out_of_range(what, type_name, value);
    return static_cast<std::int64_t>(n);
  }
  if (value.type() == Json::value_t::number_integer) {
    const auto i = value.get<std::int64_t>();
    if (i < min || i > max) return out_of_range(what, type_name, value);
    return i;
  }
  return invalid_type(what, type_name, value);
}

Result<double> decode_double(const Json& value, std::string_view what) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    default:
      return invalid_type(what, "a number", value);
  }
}

}  // namespace detail

Result<ObjectReader> ObjectReader::of(const Json& value) {
  if (!value.is_object()) return fail(fmt::format("expected a JSON object, found {}", detail::describe(value)));
  return ObjectReader(value);
}

const Json* ObjectReader::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::unexpected<Error> ObjectReader::missing(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key));
}

}  // namespace platform::json
