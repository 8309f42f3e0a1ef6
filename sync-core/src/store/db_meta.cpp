// Meta keys: the changes-feed cursor, the event-stream anchor, the device id and the mass-delete
// pause.

#include <openssl/rand.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "db_internal.hpp"

namespace sync_core::db {

using detail::execute;
using detail::logger;
using detail::read_or;
using detail::Session;
using detail::write;

namespace {

Result<std::optional<std::string>> read_meta(Session& session, std::string_view key) {
  HX_TRY(auto stmt, session.conn().prepare("SELECT value FROM sync_meta WHERE key = ?1"));
  HX_TRY_VOID(stmt.bind_all(key));
  HX_TRY(const bool row, stmt.step());
  if (!row || stmt.is_null(0)) return std::optional<std::string>();
  auto value = stmt.text(0);
  if (!value) return platform::fail(fmt::format("sync_meta value of {:?} is not text", key));
  return value;
}

Status write_meta(Session& session, std::string_view key, std::string_view value) {
  HX_TRY_VOID(execute(session.conn(),
                      "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
                      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                      key, value));
  return {};
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Not expected on any working system; the id only names conflict copies, so a non-secret
    // source is acceptable.
    logger()->warn("RAND_bytes falhou; device_id gerado com std::random_device");
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

std::string meta_or(const StateDb& db, std::string_view key, std::string_view fallback) {
  auto value = get_meta(db, key);
  return value ? *std::move(value) : std::string(fallback);
}

}  // namespace

std::optional<std::string> get_meta(const StateDb& db, std::string_view key) {
  return read_or(db, "get_meta", std::optional<std::string>(),
                 [&](Session& session) { return read_meta(session, key); });
}

Result<std::optional<std::string>> try_get_meta(const StateDb& db, std::string_view key) {
  Session session(db);
  return read_meta(session, key);
}

void set_meta(const StateDb& db, std::string_view key, std::string_view value) {
  write(db, "set_meta", [&](Session& session) { return write_meta(session, key, value); });
}

std::string get_remote_cursor(const StateDb& db) { return meta_or(db, kRemoteCursorKey, "0"); }

bool advance_remote_cursor(const StateDb& db, std::string_view from, std::string_view to) {
  return detail::write_or(db, "advance_remote_cursor", false, [&](Session& session) -> Result<bool> {
    HX_TRY(const std::optional<std::string> stored, read_meta(session, kRemoteCursorKey));
    if (stored.value_or("0") != from) return false;
    HX_TRY_VOID(write_meta(session, kRemoteCursorKey, to));
    return true;
  });
}

std::string get_sse_anchor(const StateDb& db) { return meta_or(db, kSseAnchorKey, "0"); }

void set_sse_anchor(const StateDb& db, std::string_view value) { set_meta(db, kSseAnchorKey, value); }

std::string ensure_device_id(const StateDb& db) {
  auto stored = try_get_meta(db, kDeviceIdKey);
  if (!stored) {
    // Never replace an id we merely failed to read: conflict copies already carry it.
    logger()->warn("[halvex] não foi possível ler device_id ({:#}); a usar um identificador temporário",
                   stored.error());
    return new_uuid_v4();
  }
  if (*stored) return **stored;

  std::string fresh = new_uuid_v4();
  Session session(db);
  // Insert only where no id is stored, then answer whatever is stored: of two callers racing on a
  // fresh database, both answer the id that won.
  auto stored_now = detail::write_transaction<std::optional<std::string>>(
      session, [&](Session& s) -> Result<std::optional<std::string>> {
        HX_TRY_VOID(execute(s.conn(),
                            "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
                            "ON CONFLICT (key) DO UPDATE SET value = excluded.value WHERE sync_meta.value IS NULL",
                            kDeviceIdKey, fresh));
        return read_meta(s, kDeviceIdKey);
      });
  if (!stored_now) {
    logger()->warn("[halvex] não foi possível guardar device_id ({:#})", stored_now.error());
    return fresh;
  }
  return stored_now->value_or(fresh);
}

Result<bool> try_is_mass_delete_paused(const StateDb& db) {
  HX_TRY(auto value, try_get_meta(db, kMassDeletePausedKey));
  return value == "1";
}

bool is_mass_delete_paused(const StateDb& db) {
  auto paused = try_is_mass_delete_paused(db);
  if (paused) return *paused;
  // Answering "not paused" here would let a mass delete through because of a failed read.
  logger()->warn("[halvex] não foi possível ler {} ({:#}); a considerar as remoções em pausa",
                 kMassDeletePausedKey, paused.error());
  return true;
}

void set_mass_delete_paused(const StateDb& db, bool paused) {
  write(db, "set_mass_delete_paused", [&](Session& session) -> Status {
    const std::string at = paused ? session.now() : std::string();
    HX_TRY_VOID(write_meta(session, kMassDeletePausedKey, paused ? "1" : "0"));
    return write_meta(session, kMassDeletePausedAtKey, at);
  });
}

}  // namespace sync_core::db
