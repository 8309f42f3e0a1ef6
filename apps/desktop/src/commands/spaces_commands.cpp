#include "commands/spaces_commands.hpp"

#include <fmt/format.h>

#include "commands/session_commands.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json ui_space_json(const sync_core::user_api::UserSpace& space) {
  Json out = Json::object();
  out["id"] = space.id;
  out["name"] = space.name;
  out["description"] = optional_text(space.description);
  out["workspace_name"] = space.workspace_name;
  out["created_at"] = optional_text(space.created_at);
  return out;
}

Async<Reply> spaces_list(std::shared_ptr<const Services> services) {
  auto session = require_session(*services->state);
  if (!session) co_return std::unexpected(session.error());
  auto listing = sync_core::user_api::list_user_spaces(*services->state->http, session->api_url, session->usk_token);
  auto spaces = co_await std::move(listing);
  if (!spaces) {
    co_return std::unexpected(fmt::format("Falha ao listar spaces: {}", sync_core::api::user_message(spaces.error())));
  }
  Json out = Json::array();
  for (const auto& space : *spaces) out.push_back(ui_space_json(space));
  co_return out;
}

Async<Reply> spaces_create(std::shared_ptr<const Services> services, std::string name) {
  auto session = require_session(*services->state);
  if (!session) co_return std::unexpected(session.error());
  const std::string trimmed(platform::unicode::trim(name));
  if (trimmed.empty()) co_return std::unexpected(std::string("Nome do space vazio"));
  auto creating =
      sync_core::user_api::create_user_space(*services->state->http, session->api_url, session->usk_token, trimmed);
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(fmt::format("Falha ao criar space: {}", sync_core::api::user_message(created.error())));
  }
  co_return ui_space_json(*created);
}

}  // namespace halvex_desktop::commands
