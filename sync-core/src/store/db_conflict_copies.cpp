// The engine's records of the conflict copies it wrote: one meta key per copy, "conflict_copy:"
// and the copy's relative path, whose value is a small JSON object. Meta keys need no new table,
// so an older build (or the daemon of one) opens the database as it is and ignores them.

#include <fmt/format.h>

#include "db_internal.hpp"
#include "platform/json.hpp"
#include "sync_core/conflicts.hpp"

namespace sync_core::conflicts {

using db::detail::execute;
using db::detail::query_rows;
using db::detail::read_or;
using db::detail::Session;
using db::detail::write;
using platform::Result;
using platform::json::Json;

namespace {

constexpr std::string_view kKeyPrefix = "conflict_copy:";
// The smallest key above every key with the prefix: ":" + 1.
constexpr std::string_view kKeyEnd = "conflict_copy;";

std::string key_of(std::string_view copy) { return fmt::format("{}{}", kKeyPrefix, copy); }

std::string value_of(const CopyRecord& record) {
  Json value = Json::object();
  value["original"] = record.original;
  value["holds"] = json_name(record.holds);
  value["reason"] = json_name(record.reason);
  value["service_version"] = record.service_version ? Json(*record.service_version) : Json(nullptr);
  value["service_hash"] = record.service_hash;
  value["local_hash"] = record.local_hash;
  return platform::json::compact(value);
}

std::optional<std::string> text_member(const Json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A value this build cannot read (damaged, or written by a later one in another form) counts as
// no record: the copy is then listed as its name says.
std::optional<CopyRecord> record_of(std::string copy, std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& value = *parsed;
  auto original = text_member(value, "original");
  const auto holds = text_member(value, "holds");
  const auto reason = text_member(value, "reason");
  if (!original || original->empty() || !holds || !reason) return std::nullopt;
  if (*holds != "local" && *holds != "remote") return std::nullopt;
  if (*reason != "both_edited" && *reason != "regression") return std::nullopt;
  CopyRecord record;
  record.copy = std::move(copy);
  record.original = std::move(*original);
  record.holds = *holds == "remote" ? CopyHolds::kRemote : CopyHolds::kLocal;
  record.reason = *reason == "regression" ? CopyReason::kRegression : CopyReason::kBothEdited;
  record.service_version = text_member(value, "service_version");
  record.service_hash = text_member(value, "service_hash").value_or("");
  record.local_hash = text_member(value, "local_hash").value_or("");
  record.recorded = true;
  return record;
}

}  // namespace

void record_copy(const db::StateDb& db, const CopyRecord& record) {
  write(db, "record_copy", [&](Session& session) -> platform::Status {
    HX_TRY_VOID(execute(session.conn(),
                        "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
                        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                        key_of(record.copy), value_of(record)));
    return {};
  });
}

std::optional<CopyRecord> copy_record(const db::StateDb& db, std::string_view copy) {
  const auto text = db::get_meta(db, key_of(copy));
  if (!text) return std::nullopt;
  return record_of(std::string(copy), *text);
}

std::vector<CopyRecord> list_copy_records(const db::StateDb& db) {
  struct Row {
    std::string key;
    std::string value;
  };
  const auto rows = read_or(db, "list_copy_records", std::vector<Row>(), [&](Session& session) {
    return query_rows<Row>(
        session.conn(), "SELECT key, value FROM sync_meta WHERE key >= ?1 AND key < ?2 ORDER BY key",
        [](const sqlite::Statement& stmt) -> std::optional<Row> {
          auto key = stmt.text(0);
          auto value = stmt.text(1);
          if (!key || !value) return std::nullopt;
          return Row{std::move(*key), std::move(*value)};
        },
        kKeyPrefix, kKeyEnd);
  });
  std::vector<CopyRecord> out;
  for (const Row& row : rows) {
    if (auto record = record_of(row.key.substr(kKeyPrefix.size()), row.value)) out.push_back(std::move(*record));
  }
  return out;
}

void forget_copy(const db::StateDb& db, std::string_view copy) {
  write(db, "forget_copy", [&](Session& session) -> platform::Status {
    HX_TRY_VOID(execute(session.conn(), "DELETE FROM sync_meta WHERE key = ?1", key_of(copy)));
    return {};
  });
}

}  // namespace sync_core::conflicts
