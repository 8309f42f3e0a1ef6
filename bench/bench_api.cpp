// The API client against the fake service on loopback: requests per second for the manifest of a
// small space over one reused connection, and MB/s for a 50 MiB upload in the streaming form
// (as one streamed request, and in the service's default 256 KiB chunks); and for a feed page that
// carries a 135 MiB text inline (three large files changed at once), MB/s and how much the
// process's peak resident size grew while reading it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_service/fake_service.hpp"
#include "sync_core/api.hpp"

namespace {

namespace api = sync_core::api;

constexpr const char* kSpace = "bench";
constexpr const char* kToken = "tok-bench";
constexpr std::size_t kUploadBytes = 50u << 20;

class Loopback {
 public:
  explicit Loopback(fake_service::ServiceOptions options = {}) {
    auto started = fake_service::FakeService::start(std::move(options));
    if (!started) fail(started.error());
    service_ = std::move(*started);
    if (auto added = service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})); !added) fail(added.error());
    config_.api_url = service_->base_url();
    config_.space_id = kSpace;
  }

  template <class T>
  T run(api::Async<T> work) {
    return boost::asio::co_spawn(runtime_.make_strand(), std::move(work), boost::asio::use_future).get();
  }

  [[noreturn]] static void fail(const platform::Error& error) {
    fmt::print(stderr, "{:#}\n", error);
    std::abort();
  }

  platform::runtime::Runtime runtime_{2, 1};
  platform::http::Client client_;
  std::unique_ptr<fake_service::FakeService> service_;
  api::SyncConfig config_;
};

void BM_SmallManifestGet(benchmark::State& state) {
  Loopback loopback;
  for (int i = 0; i < 20; ++i) {
    if (auto put = loopback.service_->put_file(kSpace, fmt::format("notes/n{}.md", i), "a short note\n"); !put) {
      Loopback::fail(put.error());
    }
  }
  for (auto _ : state) {
    auto manifest = loopback.run(api::fetch_space_manifest(loopback.client_, loopback.config_, kToken));
    if (!manifest) Loopback::fail(manifest.error());
    benchmark::DoNotOptimize(manifest->entries.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallManifestGet)->UseRealTime();

// Each iteration uploads a different text (the first byte changes), so none is already known.
void upload_50mib(benchmark::State& state, fake_service::ServiceOptions options) {
  options.max_upload_bytes = 64u << 20;
  Loopback loopback(std::move(options));
  std::string content(kUploadBytes, 'x');
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    content[0] = static_cast<char>('a' + round % 26);
    std::string text = content;  // the caller hands its text over, as the engine does
    state.ResumeTiming();
    auto uploaded = loopback.run(api::upsert_file_chunked(
        loopback.client_, loopback.config_, kToken, fmt::format("big-{}.md", round++), std::move(text), std::nullopt,
        [](std::uint64_t, std::uint64_t) {}, [] { return false; },
        api::RouteOptions{.timeout = std::chrono::minutes(5)}));
    if (!uploaded) Loopback::fail(uploaded.error());
    // The fake keeps every version in memory; let it forget this one.
    state.PauseTiming();
    auto removed = loopback.service_->delete_file(kSpace, uploaded->path);
    if (!removed) Loopback::fail(removed.error());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}

void BM_Upload50MiBStreamedOneRequest(benchmark::State& state) {
  fake_service::ServiceOptions options;
  options.chunk_threshold = std::uint64_t{1} << 40;  // never chunked
  upload_50mib(state, std::move(options));
}
BENCHMARK(BM_Upload50MiBStreamedOneRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Upload50MiBChunked(benchmark::State& state) { upload_50mib(state, {}); }
BENCHMARK(BM_Upload50MiBChunked)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// The fake writes the page as it produces it and holds none of it, so the growth is the client's.
void BM_FeedPageWithA135MiBText(benchmark::State& state) {
  constexpr std::uint64_t kText = 135u << 20;
  Loopback loopback;
  loopback.config_.max_file_size_bytes = 50u << 20;
  std::uint64_t most_growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    loopback.service_->add_fault(
        fake_service::fault::oversized_body(
            R"({"changes":[{"path":"a.md","version":"2","content":"@@"},{"path":"b.md","version":"3"}],"next_cursor":"3"})",
            kText)
            .on_route("changes"));
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    auto page = loopback.run(api::fetch_changes(loopback.client_, loopback.config_, kToken, "0"));
    if (!page) Loopback::fail(page.error());
    state.PauseTiming();
    const std::uint64_t peak = status_kib("VmHWM");
    most_growth_kib = std::max(most_growth_kib, peak - std::min(peak, before));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText));
  state.counters["peak_growth_MiB"] = static_cast<double>(most_growth_kib) / 1024.0;
}
BENCHMARK(BM_FeedPageWithA135MiBText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
