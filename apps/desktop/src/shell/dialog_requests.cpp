#include "shell/dialog_requests.hpp"

#include <filesystem>
#include <system_error>

#include <glib.h>

namespace halvex_desktop::shell {

namespace {

const platform::json::Json* member(const platform::json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool is_true(const platform::json::Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

platform::Result<std::string> web_address(const platform::json::Json& args) {
  const platform::json::Json* url = member(args, "url");
  if (url == nullptr || !url->is_string()) return platform::fail("open_url precisa de um url em texto");
  const std::string text = url->get<std::string>();
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (parsed == nullptr) {
    const std::string why = error != nullptr ? error->message : "invalid";
    if (error != nullptr) g_error_free(error);
    return platform::fail("endereço inválido: " + why);
  }
  const std::string scheme = g_uri_get_scheme(parsed) != nullptr ? g_uri_get_scheme(parsed) : "";
  const char* host = g_uri_get_host(parsed);
  const bool has_host = host != nullptr && *host != '\0';
  g_uri_unref(parsed);
  if (scheme != "http" && scheme != "https") return platform::fail("só se abrem endereços http(s), não " + text);
  if (!has_host) return platform::fail("endereço sem servidor: " + text);
  return text;
}

platform::Result<std::string> directory_address(const platform::json::Json& args) {
  const platform::json::Json* path = member(args, "path");
  if (path == nullptr || !path->is_string()) return platform::fail("open_path precisa de um caminho em texto");
  const std::filesystem::path target(path->get<std::string>());
  if (!target.is_absolute()) return platform::fail("o caminho tem de ser absoluto: " + target.string());
  std::error_code error;
  if (!std::filesystem::is_directory(target, error)) return platform::fail("não é uma pasta existente: " + target.string());
  char* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri == nullptr) return platform::fail("caminho que não se pode abrir: " + target.string());
  std::string address = uri;
  g_free(uri);
  return address;
}

}  // namespace

platform::Result<FolderPickerRequest> folder_picker_request(const platform::json::Json& args) {
  const platform::json::Json* options = member(args, "options");
  const platform::json::Json& asked = options != nullptr ? *options : args;
  if (!asked.is_object()) return platform::fail("o diálogo precisa de opções num objecto");
  if (!is_true(member(asked, "directory"))) return platform::fail("só se pode escolher uma pasta");
  if (is_true(member(asked, "multiple"))) return platform::fail("só se pode escolher uma pasta");
  FolderPickerRequest request;
  if (const platform::json::Json* title = member(asked, "title"); title != nullptr && title->is_string()) {
    request.title = title->get<std::string>();
  }
  const std::string home = g_get_home_dir();
  request.start_in = home;
  if (const platform::json::Json* start = member(asked, "defaultPath"); start != nullptr && start->is_string()) {
    std::string asked_path = start->get<std::string>();
    if (asked_path == "~" || asked_path.starts_with("~/")) asked_path = home + asked_path.substr(1);
    std::error_code error;
    const std::filesystem::path path(asked_path);
    if (path.is_absolute() && std::filesystem::is_directory(path, error)) request.start_in = path.string();
  }
  return request;
}

platform::Result<std::string> address_to_open(std::string_view command, const platform::json::Json& args) {
  if (command == "plugin:opener|open_url") return web_address(args);
  if (command == "plugin:opener|open_path") return directory_address(args);
  return platform::fail(std::string(command) + " não abre nada");
}

}  // namespace halvex_desktop::shell
