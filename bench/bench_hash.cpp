// Throughput of the content hash on a small file and on a large one. Compare the bytes/second
// figures with `openssl speed -evp sha256 -bytes <size>` on the same machine.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync_core/hash.hpp"

namespace {

std::string make_input(std::size_t size) {
  std::string input(size, '\0');
  std::uint32_t state = 0x9e3779b9u;
  for (auto& byte : input) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return input;
}

void BM_HashContent(benchmark::State& state) {
  const std::string input = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string digest = sync_core::hash::hash_content(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashContent)->Arg(4 << 10)->Arg(4 << 20);

// The streamed form as the upload path uses it: 64 KiB pieces of a 4 MiB file.
void BM_ContentHasherPieces(benchmark::State& state) {
  constexpr std::size_t kPiece = 64 << 10;
  const std::string input = make_input(static_cast<std::size_t>(state.range(0)));
  const std::string_view all = input;
  sync_core::hash::ContentHasher hasher;
  for (auto _ : state) {
    for (std::size_t at = 0; at < all.size(); at += kPiece) hasher.update(all.substr(at, kPiece));
    std::string digest = hasher.finish();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ContentHasherPieces)->Arg(4 << 20);

}  // namespace
