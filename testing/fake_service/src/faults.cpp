/*
 * Turns JSON descriptions of scripted faults into Fault values and hands them out to the requests
 * they match. The JSON functions validate the input and fill in defaults; a parsed Fault can then
 * be given to a FaultBook, whose take() returns a copy of the fault to apply to one request, or
 * nothing. The book keeps live rules in the order they were added and moves the count of a used-up
 * rule to a second list, so fired() can still answer for it. Its methods hold one mutex from start
 * to end, which lets several server threads share a book.
 */
#include "fake_service/faults.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fake_service/url.hpp"

namespace fake_service {

namespace json = platform::json;

std::string_view to_string(FaultKind kind) {
  switch (kind) {
    case FaultKind::kDelay: return "delay";
    case FaultKind::kStatus: return "status";
    case FaultKind::kReplaceBody: return "body";
    case FaultKind::kPatchJson: return "patch";
    case FaultKind::kDropBeforeResponse: return "drop_before";
    case FaultKind::kDropMidResponse: return "drop_mid";
    case FaultKind::kStallMidResponse: return "stall_mid";
    case FaultKind::kStatusAfterRoute: return "status_after";
    case FaultKind::kOversizedBody: return "oversized";
    case FaultKind::kTrickle: return "trickle";
  }
  return "unknown";
}

// Finds the kind by comparing `text` with to_string() of each listed kind, so the spellings live
// in one place. A new kind must be added to this list as well as to the switch, or its name won't
// parse.
std::optional<FaultKind> fault_kind_from_string(std::string_view text) {
  for (const FaultKind kind : {FaultKind::kDelay, FaultKind::kStatus, FaultKind::kReplaceBody, FaultKind::kPatchJson,
                               FaultKind::kDropBeforeResponse, FaultKind::kDropMidResponse, FaultKind::kStallMidResponse,
                               FaultKind::kStatusAfterRoute, FaultKind::kOversizedBody,
                               FaultKind::kTrickle}) {
    if (to_string(kind) == text) return kind;
  }
  return std::nullopt;
}

platform::Result<Fault> fault_from_json(const json::Json& value) {
  // Keys outside this list are refused, so a misspelt field such as "time" gives an error instead
  // of a fault that quietly runs with the default. A new field has to be listed here before it can
  // be read below.
  static constexpr std::string_view kKnownKeys[] = {"method", "route", "path", "kind", "status", "retry_after", "body",
                                                    "content_type", "times", "skip", "delay_ms", "pointer", "value",
                                                    "padding", "trickle_bytes", "trickle_ms"};
  HX_TRY(const auto reader, json::ObjectReader::of(value));
  for (const auto& item : value.items()) {
    if (std::ranges::find(kKnownKeys, item.key()) == std::end(kKnownKeys)) {
      return platform::fail(fmt::format("unknown fault field `{}`", item.key()));
    }
  }
  Fault fault;
  HX_TRY(fault.match.method, reader.value_or<std::string>("method", ""));
  HX_TRY(fault.match.route, reader.value_or<std::string>("route", ""));
  HX_TRY(fault.match.path_glob, reader.value_or<std::string>("path", ""));
  // `{}` is a usable fault: it matches any request and answers 503 once, since the match fields
  // default to empty and `times` to 1.
  HX_TRY(const std::string kind, reader.value_or<std::string>("kind", "status"));
  const auto parsed_kind = fault_kind_from_string(kind);
  if (!parsed_kind) return platform::fail(fmt::format("unknown fault kind `{}`", kind));
  fault.kind = *parsed_kind;
  HX_TRY(fault.status, reader.value_or<std::uint16_t>("status", 503));
  // The field is 16 bits wide, so values up to 65535 reach this check; only three-digit codes
  // pass.
  if (fault.status < 100 || fault.status > 999) return platform::fail(fmt::format("status {} is not an HTTP status", fault.status));
  HX_TRY(fault.retry_after, reader.optional<std::string>("retry_after"));
  HX_TRY(fault.body, reader.value_or<std::string>("body", ""));
  HX_TRY(fault.content_type, reader.value_or<std::string>("content_type", "application/json"));
  HX_TRY(fault.times, reader.value_or<std::uint64_t>("times", 1));
  HX_TRY(fault.skip, reader.value_or<std::uint64_t>("skip", 0));
  HX_TRY(const std::uint32_t delay_ms, reader.value_or<std::uint32_t>("delay_ms", 0));
  fault.delay = std::chrono::milliseconds(delay_ms);
  HX_TRY(fault.json_pointer, reader.value_or<std::string>("pointer", ""));
  // Presence of the key matters, not just its content: a patch fault without `value` deletes what
  // the pointer names instead of setting it.
  if (reader.has("value")) fault.patch_value = value.at("value");
  HX_TRY(fault.padding_bytes, reader.value_or<std::uint64_t>("padding", 0));
  HX_TRY(fault.trickle_bytes, reader.value_or<std::uint64_t>("trickle_bytes", 0));
  HX_TRY(const std::uint32_t trickle_ms, reader.value_or<std::uint32_t>("trickle_ms", 0));
  fault.trickle_interval = std::chrono::milliseconds(trickle_ms);
  // The pointer is parsed here only to reject bad syntax while the fault is being set up, rather
  // than when a request hits it.
  if (fault.kind == FaultKind::kPatchJson) {
    try {
      [[maybe_unused]] const json::Json::json_pointer pointer(fault.json_pointer);
    } catch (const json::Json::exception&) {
      return platform::fail(fmt::format("bad JSON pointer `{}`", fault.json_pointer));
    }
    // An empty pointer is valid syntax and names the whole document, so the parse above lets it
    // through. It has no last token, which a deleting patch needs.
    if (fault.json_pointer.empty()) return platform::fail("a patch fault needs a non-empty `pointer`");
  }
  return fault;
}

// Accepts one fault object or an array of them. The first bad element fails the whole call, with
// its zero-based index in the error; an empty array gives an empty list.
platform::Result<std::vector<Fault>> faults_from_json(const json::Json& value) {
  std::vector<Fault> faults;
  if (!value.is_array()) {
    HX_TRY(Fault fault, fault_from_json(value));
    faults.push_back(std::move(fault));
    return faults;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    HX_TRY(Fault fault, context(fault_from_json(value[i]), fmt::format("fault {}", i)));
    faults.push_back(std::move(fault));
  }
  return faults;
}

FaultId FaultBook::add(Fault fault) {
  std::lock_guard lock(mutex_);
  // Ids keep counting up even after clear(), so an old id can't come to mean a newer rule.
  const FaultId id = next_id_++;
  rules_.push_back({id, std::move(fault)});
  return id;
}

void FaultBook::remove(FaultId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(rules_, [id](const Rule& rule) { return rule.id == id; });
  // The recorded count goes too, so fired() gives 0 for a removed id.
  std::erase_if(finished_, [id](const auto& entry) { return entry.first == id; });
}

void FaultBook::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  finished_.clear();
}

// Picks the first live rule whose non-empty match fields all fit, so rules added earlier win. An
// empty field matches anything.
std::optional<Fault> FaultBook::take(std::string_view method, std::string_view route, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const FaultMatch& m = it->fault.match;
    if (!m.method.empty() && m.method != method) continue;
    if (!m.route.empty() && m.route != route) continue;
    if (!m.path_glob.empty() && !url::glob_match(m.path_glob, path)) continue;
    // A skipped match still ends the search, so later rules don't see this request. With skip 2
    // and times 1, the first two matches return nothing and the third fires.
    if (it->seen++ < it->fault.skip) return std::nullopt;
    ++it->fired;
    // Copied before the erase below, which destroys the rule and leaves both `it` and `m`
    // dangling.
    Fault fault = it->fault;
    // `times` of 0 means no limit: the rule stays live until it is removed.
    if (fault.times != 0 && it->fired >= fault.times) {
      finished_.emplace_back(it->id, it->fired);
      rules_.erase(it);
    }
    return fault;
  }
  return std::nullopt;
}

// Looks among the live rules first, then the finished ones. An id found in neither gives 0, the
// same as a rule that hasn't fired yet.
std::size_t FaultBook::fired(FaultId id) const {
  std::lock_guard lock(mutex_);
  for (const auto& rule : rules_) {
    if (rule.id == id) return rule.fired;
  }
  for (const auto& [finished_id, count] : finished_) {
    if (finished_id == id) return count;
  }
  return 0;
}

// True while the rule is still live, which includes one that is still skipping; a rule without a
// limit stays pending until removed.
bool FaultBook::pending(FaultId id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(rules_, [id](const Rule& rule) { return rule.id == id; });
}

}  // namespace fake_service
