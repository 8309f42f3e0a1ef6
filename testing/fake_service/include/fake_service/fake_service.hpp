#pragma once
// The sync service on loopback, for tests and for the halvex-fake-service program.
//
//   auto service = fake_service::FakeService::start().value();
//   service->set_user(fake_service::UserAccount::with_token("usk-test"));
//   service->add_space(fake_service::SpaceSeed::named("notes", {"tok-1"}));
//   service->put_file("notes", "a.md", "hello\n");          // version "1", pushed as a change event
//   // ... point an engine at service->base_url() ...
//   service->add_fault(fake_service::fault::status(503).on_route("manifest").with_retry_after("2"));
//   EXPECT_EQ(service->files("notes")->size(), 1);
//
// Everything is thread-safe; the object must not be destroyed while another thread uses it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/event_hub.hpp"
#include "fake_service/faults.hpp"
#include "fake_service/http_server.hpp"
#include "fake_service/installer.hpp"
#include "fake_service/persistence.hpp"
#include "fake_service/request_log.hpp"
#include "fake_service/router.hpp"
#include "fake_service/state.hpp"
#include "fake_service/sync_routes.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace fake_service {

struct ServiceOptions {
  std::uint16_t port = 0;   // 0: an ephemeral port
  std::size_t threads = 2;  // io_context threads
  std::size_t page_size = 500;                 // rows per changes page
  std::size_t inline_content_limit = 65536;    // changes rows carry texts up to this size inline
  std::uint64_t chunk_threshold = 1u << 20;    // uploads above this size are asked for in chunks
  std::uint32_t chunk_size = 256u * 1024u;
  std::uint64_t max_upload_bytes = 64u << 20;  // prepare-put answers 413 above this
  std::chrono::milliseconds heartbeat_interval{15000};  // zero: no heartbeats
  std::size_t event_history = 1000;            // events kept per space for reconnects with ?since=
  UserAccount user;                            // a data directory's user.json replaces it
  std::optional<std::filesystem::path> data_dir;  // set: load from it at start, save to it on change
  std::optional<std::filesystem::path> installer_dir;  // set: its files are served under /installer
};

class FakeService {
 public:
  static platform::Result<std::unique_ptr<FakeService>> start(ServiceOptions options = {});
  // Stops the server (connections dropped, threads joined) before anything else goes.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", what clients take as api_url
  std::string api_url() const;   // base_url() + "/api"

  // --- accounts and spaces
  platform::Status add_space(SpaceSeed seed);
  platform::Status add_sync_token(std::string_view space_id, std::string token);
  std::vector<std::string> sync_tokens(std::string_view space_id) const;
  std::vector<SpaceInfo> spaces() const;
  void set_user(UserAccount user);
  UserAccount user() const;

  // --- edits on the server's side (another device, the web editor). Each is a commit: a new
  // version, a feed row and a "change" event. Answers the new version.
  platform::Result<std::string> put_file(std::string_view space_id, std::string path, std::string content);
  platform::Result<std::string> delete_file(std::string_view space_id, std::string_view path);
  // The feed row names the former path; an upload to it with a base version is answered 409
  // with `renamed_to`.
  platform::Result<std::string> rename_file(std::string_view space_id, std::string_view from, std::string to);

  // --- what the server holds
  platform::Result<std::vector<RemoteFile>> files(std::string_view space_id) const;  // live files, path order
  platform::Result<std::optional<RemoteFile>> file(std::string_view space_id, std::string_view path) const;
  platform::Result<std::vector<ChangeRecord>> feed(std::string_view space_id) const;
  platform::Result<std::string> commit_hash(std::string_view space_id) const;
  std::size_t upload_sessions() const;  // prepared and not yet committed

  // --- the installer host: GET /installer/desktop-latest.json and /installer/{file...} answer
  // these bytes (then the installer directory's files), 404 anything else. Faults name the routes
  // route::kInstallerManifest and route::kInstallerFile (a 404, a drop_mid for a truncated body).
  std::string installer_url() const;  // base_url() + "/installer"
  void set_installer_file(std::string name, std::string bytes);
  void remove_installer_file(std::string_view name);

  // --- scripted faults
  FaultId add_fault(Fault fault);
  void remove_fault(FaultId id);
  void clear_faults();
  std::size_t fault_fired(FaultId id) const;
  bool fault_pending(FaultId id) const;

  // --- event streams
  std::uint64_t push_event(std::string_view space_id, std::string_view type,
                           const platform::json::Json& fields = platform::json::Json::object());
  void push_event_text(std::string_view space_id, std::string text);  // raw bytes, e.g. half a line
  std::size_t close_event_streams(std::string_view space_id, EventHub::Close how = EventHub::Close::kAbrupt);
  std::size_t event_stream_count(std::string_view space_id) const;
  bool wait_for_event_streams(std::string_view space_id, std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- request log
  std::vector<RequestRecord> requests() const;
  void clear_requests();
  bool wait_for_requests(const std::function<bool(const std::vector<RequestRecord>&)>& ready,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  explicit FakeService(ServiceOptions options);

  const ServiceOptions options_;
  ServiceState state_;
  EventHub hub_;
  FaultBook faults_;
  RequestLog log_;
  InstallerFiles installer_;
  http::Router router_;
  std::optional<DataDir> data_dir_;
  std::unique_ptr<http::HttpServer> server_;  // last: it goes first, while the rest still stands
};

}  // namespace fake_service
