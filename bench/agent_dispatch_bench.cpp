// Throughput of "download": a 64 MiB file fetched in 1 MiB chunks through Handle (open, fstat,
// pread, the answer record; and with the JSON encoding the relay gets), against the floor of
// reading it with read(2) into one reused buffer. The file stays in the page cache, so this
// measures our overhead, not the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/proto/msg.h"

namespace {

constexpr size_t kChunk = 1048576;
constexpr size_t kFileSize = 64 * kChunk;

// One file for the whole run, removed at exit.
const std::string& testFile() {
  static const std::string path = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dispatch-bench-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    std::string block(kChunk, 'x');
    for (size_t i = 0; i < kFileSize / kChunk; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
    std::atexit([] { std::filesystem::remove(testFile()); });
    return tmpl;
  }();
  return path;
}

void BM_ReadSyscall(benchmark::State& state) {
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    int fd = ::open(testFile().c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadSyscall)->UseRealTime();

void downloadAll(benchmark::State& state, bool encode) {
  auto agent = agent::Agent::New("ws://127.0.0.1:1/", nullptr);
  proto::Msg m;
  m.type = "download";
  m.id = "p1:d";
  m.path = testFile();
  for (auto _ : state) {
    for (m.offset = 0;;) {
      proto::Msg r = agent->Handle(m);
      if (!r.ok) {
        state.SkipWithError(r.error.c_str());
        return;
      }
      if (r.data.empty()) break;
      m.offset += static_cast<int64_t>(r.data.size());
      if (encode) benchmark::DoNotOptimize(proto::EncodeMsg(r));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_HandleDownload(benchmark::State& state) { downloadAll(state, false); }
BENCHMARK(BM_HandleDownload)->UseRealTime();

void BM_HandleDownloadEncoded(benchmark::State& state) { downloadAll(state, true); }
BENCHMARK(BM_HandleDownloadEncoded)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
