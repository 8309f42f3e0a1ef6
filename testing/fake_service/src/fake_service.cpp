#include "fake_service/fake_service.hpp"

#include <fmt/format.h>

#include "fake_service/bridge_routes.hpp"
#include "platform/log.hpp"

namespace fake_service {

namespace json = platform::json;

FakeService::FakeService(ServiceOptions options)
    : options_(std::move(options)),
      state_(StateOptions{.page_size = options_.page_size,
                          .chunk_threshold = options_.chunk_threshold,
                          .chunk_size = options_.chunk_size,
                          .max_upload_bytes = options_.max_upload_bytes},
             options_.user),
      hub_(EventHubOptions{.heartbeat_interval = options_.heartbeat_interval, .history = options_.event_history}),
      installer_(options_.installer_dir) {}

platform::Result<std::unique_ptr<FakeService>> FakeService::start(ServiceOptions options) {
  std::unique_ptr<FakeService> service(new FakeService(std::move(options)));
  const ServiceOptions& o = service->options_;

  if (o.data_dir) {
    HX_TRY(DataDir dir, DataDir::open(*o.data_dir));
    HX_TRY_VOID(platform::context(dir.load_into(service->state_), "load the data directory"));
    service->data_dir_.emplace(std::move(dir));
    const DataDir* data_dir = &*service->data_dir_;
    service->state_.set_persistence(
        [data_dir](const std::string& space_id, const json::Json& snapshot) {
          if (auto saved = data_dir->save_space(space_id, snapshot); !saved) {
            platform::log::get("fake_service")->error("{:#}", saved.error());
          }
        },
        [data_dir](const json::Json& snapshot) {
          if (auto saved = data_dir->save_user(snapshot); !saved) {
            platform::log::get("fake_service")->error("{:#}", saved.error());
          }
        });
    // The user may have come from the options rather than the directory: keep it from now on.
    service->state_.set_user(service->state_.user());
  }

  EventHub* hub = &service->hub_;
  service->state_.set_commit_listener([hub](const std::string& space_id, const ChangeRecord& change) {
    json::Json fields = json::Json::object();
    fields["path"] = change.path;
    fields["version"] = change.version;
    fields["deleted"] = change.deleted;
    if (change.rename_from) fields["rename_from"] = *change.rename_from;
    hub->publish(space_id, "change", fields);
  });

  add_space_routes(service->router_, service->state_, service->hub_,
                   SpaceRouteOptions{.inline_content_limit = o.inline_content_limit});
  add_user_routes(service->router_, service->state_);
  add_bridge_routes(service->router_, service->state_);
  add_installer_routes(service->router_, service->installer_);

  HX_TRY(service->server_, http::HttpServer::start(http::ServerOptions{.port = o.port,
                                                                       .threads = o.threads,
                                                                       .max_body_bytes = o.max_upload_bytes + (1u << 20)},
                                                   service->router_, service->faults_, service->log_));
  return service;
}

FakeService::~FakeService() { server_.reset(); }

std::uint16_t FakeService::port() const { return server_->port(); }
std::string FakeService::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }
std::string FakeService::api_url() const { return base_url() + "/api"; }
std::string FakeService::installer_url() const { return base_url() + "/installer"; }

void FakeService::set_installer_file(std::string name, std::string bytes) {
  installer_.set(std::move(name), std::move(bytes));
}
void FakeService::remove_installer_file(std::string_view name) { installer_.remove(name); }

platform::Status FakeService::add_space(SpaceSeed seed) { return state_.add_space(std::move(seed)); }
platform::Status FakeService::add_sync_token(std::string_view space_id, std::string token) {
  return state_.add_sync_token(space_id, std::move(token));
}
std::vector<std::string> FakeService::sync_tokens(std::string_view space_id) const { return state_.sync_tokens(space_id); }
std::vector<SpaceInfo> FakeService::spaces() const { return state_.spaces(); }
void FakeService::set_user(UserAccount user) { state_.set_user(std::move(user)); }
UserAccount FakeService::user() const { return state_.user(); }

platform::Result<std::string> FakeService::put_file(std::string_view space_id, std::string path, std::string content) {
  return state_.put_file(space_id, std::move(path), std::move(content));
}
platform::Result<std::string> FakeService::delete_file(std::string_view space_id, std::string_view path) {
  return state_.remove_file(space_id, path);
}
platform::Result<std::string> FakeService::rename_file(std::string_view space_id, std::string_view from, std::string to) {
  return state_.rename_file(space_id, from, std::move(to));
}

platform::Result<std::vector<RemoteFile>> FakeService::files(std::string_view space_id) const { return state_.files(space_id); }
platform::Result<std::optional<RemoteFile>> FakeService::file(std::string_view space_id, std::string_view path) const {
  return state_.file(space_id, path);
}
platform::Result<std::vector<ChangeRecord>> FakeService::feed(std::string_view space_id) const { return state_.feed(space_id); }
platform::Result<std::string> FakeService::commit_hash(std::string_view space_id) const {
  HX_TRY(const std::uint64_t head, state_.head(space_id));
  return std::to_string(head);
}
std::size_t FakeService::upload_sessions() const { return state_.upload_sessions(); }

FaultId FakeService::add_fault(Fault fault) { return faults_.add(std::move(fault)); }
void FakeService::remove_fault(FaultId id) { faults_.remove(id); }
void FakeService::clear_faults() { faults_.clear(); }
std::size_t FakeService::fault_fired(FaultId id) const { return faults_.fired(id); }
bool FakeService::fault_pending(FaultId id) const { return faults_.pending(id); }

std::uint64_t FakeService::push_event(std::string_view space_id, std::string_view type, const json::Json& fields) {
  return hub_.publish(std::string(space_id), type, fields);
}
void FakeService::push_event_text(std::string_view space_id, std::string text) {
  hub_.publish_raw(std::string(space_id), std::move(text));
}
std::size_t FakeService::close_event_streams(std::string_view space_id, EventHub::Close how) {
  return hub_.close_streams(std::string(space_id), how);
}
std::size_t FakeService::event_stream_count(std::string_view space_id) const { return hub_.stream_count(std::string(space_id)); }
bool FakeService::wait_for_event_streams(std::string_view space_id, std::size_t count, std::chrono::milliseconds timeout) const {
  return hub_.wait_for_streams(std::string(space_id), count, timeout);
}

std::vector<RequestRecord> FakeService::requests() const { return log_.snapshot(); }
void FakeService::clear_requests() { log_.clear(); }
bool FakeService::wait_for_requests(const std::function<bool(const std::vector<RequestRecord>&)>& ready,
                                    std::chrono::milliseconds timeout) const {
  return log_.wait_until(ready, timeout);
}

}  // namespace fake_service
