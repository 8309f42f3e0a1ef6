#include "host/app/app_state.hpp"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "halvex_desktop/build_info.hpp"
#include "platform/log.hpp"

namespace halvex_desktop {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::app_state");
  return instance;
}

std::optional<session::AuthSession> restore_session() {
  auto stored = session::load_auth_session();
  if (!stored) {
    logger()->warn("⚠️  sessão em disco inválida ou ilegível: {}", stored.error());
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  logger()->info("🔐 Sessão restaurada a partir do disco");
  return session::session_from_stored(**stored);
}

std::shared_ptr<platform::http::Client> build_http_client() {
  try {
    platform::http::ClientOptions options;
    options.user_agent = std::string(build::kUserAgent);
    return std::make_shared<platform::http::Client>(std::move(options));
  } catch (const std::exception&) {
    return std::make_shared<platform::http::Client>();
  }
}

}  // namespace

void HostTasks::spawn(platform::runtime::Async<void> work) {
  platform::runtime::Task task =
      platform::runtime::spawn(platform::runtime::Runtime::shared().executor(), std::move(work));
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const platform::runtime::Task& held) { return held.is_finished(); });
  tasks_.push_back(std::move(task));
}

void HostTasks::abort_all() {
  std::vector<platform::runtime::Task> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(tasks_);
  }
  for (auto& task : ending) task.abort();
}

AppState::AppState(std::shared_ptr<platform::http::Client> http_client, AppParts parts,
                   std::optional<session::AuthSession> restored)
    : http(std::move(http_client)),
      daemon_unit(std::make_shared<const daemon::DaemonUnit>(std::move(parts.daemon_unit))),
      timings(parts.timings),
      sync(SyncManager::create({std::move(parts.engine_factory), daemon_unit, parts.timings})),
      session(std::move(restored)) {}

std::shared_ptr<AppState> AppState::create(AppParts parts) {
  auto restored = restore_session();
  auto http = build_http_client();
  return std::shared_ptr<AppState>(new AppState(std::move(http), std::move(parts), std::move(restored)));
}

}  // namespace halvex_desktop
