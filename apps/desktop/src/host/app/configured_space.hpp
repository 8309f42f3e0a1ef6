#pragma once
// A configured space put to work: started under the SyncManager (the auto-start, space_sync_start
// and the start after a save all come here), or opened as an engine that a command uses once and
// never runs. Both read the space's stored configuration and sync token; the reads and the
// engine's construction touch files and the state database, so they run on the blocking pool.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app/app_state.hpp"
#include "host/sync/events.hpp"
#include "host/sync/sync_state.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "sync_core/engine.hpp"

namespace halvex_desktop::configured_space {

// Why a configured space was not started; each caller puts it in its own words.
struct NotStarted {
  enum class Step {
    kSettingsUnreadable,  // error: the settings read's
    kNotConfigured,       // no settings file
    kTokenUnreadable,     // error: the token read's
    kNoToken,             // no token file
    kStoppedBeforeBuild,  // error: the reason given by StartSteps::must_stop
    kStoppedAfterBuild,   // likewise; the engine was built and stopped again
    kStartFailed,         // error: SyncManager::start's
  };
  Step step;
  platform::Error error;
};

struct StartSteps {
  // The daemon's unit stopped (prepare_desktop_sync_takeover) once the space has been read and
  // before its engine is built.
  bool take_over = false;
  // Asked before the engine is built and again once it is: a reason means the start must not
  // stand, and an engine built meanwhile is stopped again.
  std::function<std::optional<std::string>()> must_stop;
};

// Reads the space's configuration and token, then SyncManager::start: the state of its run (also
// of one that was already going), or why it was not started.
platform::runtime::Async<std::expected<sync_manager::SpaceSyncState, NotStarted>> start_configured_space(
    std::shared_ptr<AppState> state, std::shared_ptr<events::HostSink> sink, std::string space_id,
    StartSteps steps = {});

// Whether a command's engine may do without a sync token (then an empty one).
enum class TokenNeed { kMayBeMissing, kRequired };

// An engine for one command, never run and never recovering the state database (a running engine
// or the daemon may hold it open). Errors are the texts the commands answer: "ler config: ...",
// "Configuração de space não encontrada", "ler token: ...", "Token de sync ausente — reconfigura o
// space" (a token required and missing) and "abrir engine: ...", causes in full.
std::expected<sync_core::engine::SyncEngine, std::string> open_engine_for(std::string_view space_id,
                                                                         TokenNeed token = TokenNeed::kMayBeMissing);

}  // namespace halvex_desktop::configured_space
