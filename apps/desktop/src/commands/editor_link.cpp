#include "commands/editor_link.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/session_commands.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::commands::editor_link");
  return instance;
}

constexpr std::string_view kPreparePath = "/api/auth/desktop-bridge/prepare";
constexpr std::string_view kCompletePath = "/api/auth/desktop-bridge/complete";
constexpr std::size_t kHint503Chars = 280;
constexpr std::size_t kDetailChars = 320;

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// "404 Not Found"; a status without a standard phrase as its number.
std::string status_words(std::uint16_t status) {
  const auto phrase = platform::http::reason_phrase(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back("\"" + item + "\"");
  return "[" + fmt::format("{}", fmt::join(quoted, ", ")) + "]";
}

std::string desktop_body(std::string_view error, std::string_view detail) {
  Json body = Json::object();
  body["detail"] = std::string(detail);
  body["error"] = std::string(error);
  return platform::json::compact(body);
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(platform::unicode::truncate_code_points(text, count));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The additions of the generic failure text, from a JSON body.
std::string generic_additions(const std::string& body) {
  auto parsed = platform::json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  const Json& object = *parsed;
  std::string out;
  if (auto it = object.find("hint"); it != object.end() && it->is_string()) out += " " + it->get<std::string>();
  if (auto it = object.find("upstream_status"); it != object.end() && it->is_number_integer() &&
                                                (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
    out += fmt::format(" Nest respondeu HTTP {}.", it->dump());
  }
  if (auto it = object.find("prepare_error"); it != object.end() && it->is_string()) {
    out += " (" + it->get<std::string>() + ")";
  }
  if (auto it = object.find("detail"); it != object.end() && it->is_string() && !it->get<std::string>().empty()) {
    const std::string detail = it->get<std::string>();
    out += "\n Detalhe: " + first_chars(detail, kDetailChars);
    if (platform::unicode::count_code_points(detail) > kDetailChars) out += "…";
  }
  return out;
}

std::optional<std::string> wrong_api_url_hint(const std::string& body) {
  auto parsed = platform::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto error = parsed->find("error");
  const auto hint = parsed->find("hint");
  if (error == parsed->end() || !error->is_string() || error->get<std::string>() != "wrong_api_url") return std::nullopt;
  if (hint == parsed->end() || !hint->is_string()) return std::nullopt;
  return hint->get<std::string>();
}

}  // namespace

std::string normalize_origin(std::string_view text) {
  std::string_view trimmed = platform::unicode::trim(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::vector<std::string> derive_web_origin_candidates(std::string_view origin, std::string_view service_web_origin) {
  const std::string raw = normalize_origin(origin);
  std::vector<std::string> list;
  if (!raw.empty()) list.push_back(raw);

  const std::optional<platform::http::UrlParts> url =
      raw.empty() ? std::nullopt : platform::http::parse_url(raw);
  if (url) {
    const std::optional<std::string>& scheme = url->scheme;
    const std::string host = ascii_lower(url->host.value_or(""));
    // As the URL Standard has it: no port when none is written or the written one is the default.
    const std::optional<std::string>& port = url->written_port;
    if (scheme) {
      const std::string suffix = port ? ":" + *port : "";
      list.push_back(*scheme + "://" + host + suffix);
      if (host.size() >= 4 && host.starts_with("api.")) list.push_back(*scheme + "://www." + host.substr(4) + suffix);
      if (port && *port == "5173") {
        list.push_back(*scheme + "://" + host + ":3000");
        if (host == "localhost") list.push_back(*scheme + "://127.0.0.1:3000");
        if (host == "127.0.0.1") list.push_back(*scheme + "://localhost:3000");
      }
      if (is_loopback(host)) list.emplace_back(service_web_origin);
    }
  }

  std::vector<std::string> out;
  for (const auto& candidate : list) {
    std::string clean = normalize_origin(candidate);
    if (!clean.empty() && std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string prepare_failure_text(const PrepareAttempt& last, const std::vector<std::string>& tried,
                                 const BuildConstants& constants) {
  const std::string joined = fmt::format("{}", fmt::join(tried, ", "));
  const std::string& body = last.body;
  switch (last.status) {
    case 401:
      return "Token inválido ou revogado — volta a colar o " + constants.user_token_prefix + " nas definições.";
    case 404:
      return fmt::format(
          "A rota desktop-bridge não existe neste host (HTTP 404). Origens tentadas: [{}]. Confirma que "
          "VITE_WEB_APP_ORIGIN / build apontam para a app Next (porta do `{}`, tipicamente :3000), não para o Vite "
          "do desktop (:5173). Em produção usa {}.",
          joined, constants.web_dev_server_command, constants.service_web_origin);
    case 502:
      if (contains(body, "web_unreachable")) {
        return fmt::format(
            "Não foi possível contactar a app web em nenhuma das origens tentadas: [{}]. Confirma rede/VPN ou "
            "arranca o Next local (`{}` em apps/web, porta 3000). Para só API de produção, define "
            "VITE_WEB_APP_ORIGIN={} ao construir o desktop.",
            joined, constants.web_local_start_command, constants.service_web_origin);
      }
      if (contains(body, "bad_json")) {
        return fmt::format("Resposta inválida (não JSON) da app web. Origens tentadas: [{}].", joined);
      }
      break;
    case 503:
      if (contains(body, "nest_unreachable")) {
        return fmt::format("API Nest offline — na raiz do repo corre `{}` (porta em NEXT_PUBLIC_API_URL, ex. :3001).",
                           constants.api_local_start_command);
      }
      if (contains(body, "desktop_bridge_secret")) {
        return "App web (produção): falta HALVEX_DESKTOP_BRIDGE_SECRET ou SUPABASE_SERVICE_ROLE_KEY no servidor "
               "Next/Vercel — necessário para assinar a ponte do editor.";
      }
      return "App web respondeu 503 (configuração). Confirma no deploy: NEXT_PUBLIC_API_URL, "
             "HALVEX_DESKTOP_BRIDGE_SECRET ou SUPABASE_SERVICE_ROLE_KEY. Resposta: " +
             first_chars(body, kHint503Chars);
    default:
      break;
  }
  if (auto hint = wrong_api_url_hint(body)) return *hint;
  return fmt::format(
      "Não foi possível preparar a sessão web (Next HTTP {}).{} Origens tentadas: [{}]. Vê o terminal do Next "
      "(`desktop-bridge/prepare`) e `NEXT_PUBLIC_API_URL`.",
      status_words(last.status), generic_additions(body), joined);
}

Async<std::variant<std::string, PrepareAttempt>> desktop_bridge_prepare(std::shared_ptr<platform::http::Client> http,
                                                                        std::string origin, std::string user_token) {
  using Outcome = std::variant<std::string, PrepareAttempt>;
  auto bearer = sync_core::api::bearer_header(user_token);
  if (!bearer) {
    // The token never reaches a header (nor this line).
    logger()->warn("🔒 [desktop-bridge] falha de rede em {} (tenta próximo candidato se existir): {}", origin,
                   bearer.error());
    co_return Outcome(PrepareAttempt{origin, 502, desktop_body("web_unreachable", bearer.error().outermost())});
  }
  platform::http::Request request;
  request.method = "POST";
  request.url = origin + std::string(kPreparePath);
  request.headers = {*bearer, {"Content-Type", "application/json", false}};
  request.body = "{}";
  auto sending = http->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    const std::string detail = fmt::format("{}", sent.error());
    logger()->warn("🔒 [desktop-bridge] falha de rede em {} (tenta próximo candidato se existir): {}", origin, detail);
    co_return Outcome(PrepareAttempt{origin, 502, desktop_body("web_unreachable", detail)});
  }
  if (sent->status < 200 || sent->status > 299) {
    std::string text = sent->body_error ? std::string() : platform::unicode::decode_lossy(sent->body);
    co_return Outcome(PrepareAttempt{origin, sent->status, std::move(text)});
  }
  std::string detail;
  if (sent->body_error) {
    detail = fmt::format("{}", *sent->body_error);
  } else {
    auto parsed = platform::json::parse(sent->body);
    if (parsed && parsed->is_object()) {
      const auto bt = parsed->find("bt");
      if (bt != parsed->end() && bt->is_string()) co_return Outcome(bt->get<std::string>());
      detail = "missing field `bt`";
    } else {
      detail = parsed ? "expected a JSON object" : parsed.error().full();
    }
  }
  logger()->warn("🔒 [desktop-bridge] JSON inválido de {} (tenta próximo candidato): {}", origin, detail);
  co_return Outcome(PrepareAttempt{origin, 502, desktop_body("bad_json", detail)});
}

Async<Reply> web_space_editor_url(std::shared_ptr<const Services> services, std::string web_origin,
                                  std::string space_id, std::optional<std::string> space_name) {
  auto session = require_session(*services->state);
  if (!session) co_return std::unexpected(session.error());
  const std::string origin = normalize_origin(web_origin);
  if (origin.empty()) co_return std::unexpected(std::string("Origem da app web vazia."));
  const auto candidates = derive_web_origin_candidates(origin, services->constants.service_web_origin);
  logger()->info("🌐 [desktop-bridge] origem pedida={} | candidatos={}", origin, quoted_list(candidates));

  std::optional<std::string> chosen;
  std::string bridge_token;
  std::optional<PrepareAttempt> last;
  for (const auto& candidate : candidates) {
    auto preparing = desktop_bridge_prepare(services->state->http, candidate, session->usk_token);
    auto outcome = co_await std::move(preparing);
    if (auto* token = std::get_if<std::string>(&outcome)) {
      chosen = candidate;
      bridge_token = std::move(*token);
      if (candidate != origin) {
        logger()->info("✅ [desktop-bridge] fallback automático aplicado: {} -> {}", origin, candidate);
      }
      break;
    }
    auto& attempt = std::get<PrepareAttempt>(outcome);
    logger()->warn("🔒 [desktop-bridge] prepare HTTP {} em {}: {}", status_words(attempt.status), attempt.origin,
                   attempt.body);
    last = std::move(attempt);
  }
  if (!chosen) {
    co_return std::unexpected(prepare_failure_text(last.value_or(PrepareAttempt{origin, 502, ""}), candidates,
                                                   services->constants));
  }

  const std::string id(platform::unicode::trim(space_id));
  if (id.empty()) co_return std::unexpected(std::string("Space inválido."));
  std::string next = "/space?spaceId=" + percent_encode(id);
  if (space_name) {
    const std::string name(platform::unicode::trim(*space_name));
    if (!name.empty()) next += "&spaceName=" + percent_encode(name);
  }
  co_return Json(*chosen + std::string(kCompletePath) + "?bt=" + percent_encode(bridge_token) +
                 "&next=" + percent_encode(next));
}

}  // namespace halvex_desktop::commands
