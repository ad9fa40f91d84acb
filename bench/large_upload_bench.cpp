// Large uploads, against peers in the same run:
//  - Upload: 1 GiB in 64 parts of 16 MiB to the local S3-compatible server (tests/s3), against
//    `curl -T` of the same file in one request to the same server; the peak resident memory
//    during an upload with 16 MiB and with 128 MiB parts (it must not grow with the part size).
//  - Pack: a folder of 1 GiB of mixed files (text, random bytes, zeros; small and large files),
//    against `zip -3 -r` of the same folder.
// Data lives in a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/transfer/large_upload.h"
#include "internal/transfer/s3_fixture.h"

namespace {

namespace fs = std::filesystem;
using transfer::testing::S3Fixture;
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1024 * kMiB;

struct Data {
  fs::path dir;
  Data() {
    std::string tmpl = (fs::temp_directory_path() / "large-upload-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Data() { fs::remove_all(dir); }
};
Data& data() {
  static Data d;
  return d;
}

void writeRandom(const fs::path& p, int64_t size, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(kMiB / 8);
  std::ofstream out(p, std::ios::binary);
  for (int64_t done = 0; done < size;) {
    for (auto& v : buf) v = rng();
    const int64_t n = std::min<int64_t>(kMiB, size - done);
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
}

const std::string& bigFile() {
  static const std::string path = [] {
    fs::path p = data().dir / "big.bin";
    writeRandom(p, kGiB, 1);
    return p.string();
  }();
  return path;
}

S3Fixture& s3() {
  static S3Fixture f;
  return f;
}

// Peak resident memory since the last reset (Linux: /proc/self/clear_refs value 5 resets it).
int64_t peakRssKiB() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
int64_t rssKiB() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

void upload(benchmark::State& state, int64_t partSize) {
  if (!s3().available()) {
    state.SkipWithError(s3().why().c_str());
    return;
  }
  const std::string& file = bigFile();
  const int parts = static_cast<int>(kGiB / partSize);
  transfer::LargeUploadEnv env;
  int64_t peakGrowth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto v = s3().control("create", {{"key", "bench"}, {"parts", parts}, {"direct", true}});
    std::vector<proto::PresignedPart> pp;
    int64_t n = 1;
    for (const auto& url : v.at("urls").as_array()) pp.push_back({n++, boost::json::value_to<std::string>(url)});
    resetPeakRss();
    const int64_t base = rssKiB();
    state.ResumeTiming();
    auto r = transfer::uploadFilePartsToS3(base::Context::background(), "", file, partSize, pp, 0, env);
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().text().c_str());
    peakGrowth = std::max(peakGrowth, peakRssKiB() - base);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
  state.counters["parts"] = parts;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakGrowth) / 1024;
}

void BM_Upload1GiB_64Parts(benchmark::State& state) { upload(state, 16 * kMiB); }
void BM_Upload1GiB_8PartsOf128MiB(benchmark::State& state) { upload(state, 128 * kMiB); }

void BM_CurlSinglePut1GiB(benchmark::State& state) {
  const std::string curl = transfer::testing::findOnPath("curl");
  if (!s3().available() || curl.empty()) {
    state.SkipWithError("no local S3 server or no curl");
    return;
  }
  const std::string& file = bigFile();
  for (auto _ : state) {
    state.PauseTiming();
    auto v = s3().control("presign", {{"key", "curl-bench"}, {"direct", true}});
    const std::string url = boost::json::value_to<std::string>(v.at("url"));
    state.ResumeTiming();
    std::string err;
    if (!transfer::testing::runCapture({curl, "-sS", "-f", "--noproxy", "*", "-o", "/dev/null", "-T", file, url}, &err)) {
      state.SkipWithError(("curl: " + err).c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

// ---- packing

const fs::path& mixedFolder() {
  static const fs::path dir = [] {
    fs::path root = data().dir / "Mixed";
    std::mt19937 rng(7);
    const char* words[] = {"база ", "документ ", "invoice ", "2024-01-01 ", "сумма ", "1234.56 ", "итого ", "\n"};
    int64_t total = 0;
    int i = 0;
    // A third text, a third random bytes, a third zeros; many small files and a few large ones.
    while (total < kGiB) {
      fs::path sub = root / ("dir" + std::to_string(i % 16));
      fs::create_directories(sub);
      const int kind = i % 3;
      const int64_t size = (i % 50 == 0) ? 64 * kMiB : 4096 + static_cast<int64_t>(rng() % (512 * 1024));
      fs::path p = sub / ("f" + std::to_string(i) + (kind == 0 ? ".txt" : ".bin"));
      if (kind == 1) {
        writeRandom(p, size, static_cast<uint32_t>(i));
      } else {
        std::ofstream out(p, std::ios::binary);
        std::string chunk;
        while (static_cast<int64_t>(chunk.size()) < size) chunk += kind == 0 ? words[rng() % 8] : std::string(4096, '\0');
        out.write(chunk.data(), size);
      }
      total += size;
      ++i;
    }
    return root;
  }();
  return dir;
}

void BM_PackMixed1GiB(benchmark::State& state) {
  const fs::path& src = mixedFolder();
  transfer::LargeUploadEnv env;
  env.tmpDir = data().dir.string();
  env.desktopDir = [] { return base::Result<std::string>((data().dir / "Desktop").string()); };
  int64_t archive = 0;
  for (auto _ : state) {
    auto r = transfer::compressToTempZip(base::Context::background(), "", src.string(), env);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    archive = r->size;
    fs::remove(r->path);  // the benchmark's own copy; the agent itself never deletes one
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * transfer::computeSourceTotalBytes(src.string()).value_or(0));
  state.counters["archive_MiB"] = static_cast<double>(archive) / kMiB;
}

void BM_Zip3Mixed1GiB(benchmark::State& state) {
  const std::string zip = transfer::testing::findOnPath("zip");
  if (zip.empty()) {
    state.SkipWithError("zip is not installed");
    return;
  }
  const fs::path& src = mixedFolder();
  const std::string out = (data().dir / "zip-peer.zip").string();
  int64_t archive = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    // Same folder, same level, run from its parent so the names match ours.
    std::string err;
    auto r = transfer::testing::runCapture(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -3 -r -q \"$3\" Mixed", "sh", src.parent_path().string(), zip, out},
        &err);
    if (!r) state.SkipWithError(("zip: " + err).c_str());
    state.PauseTiming();
    archive = static_cast<int64_t>(fs::file_size(out));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * transfer::computeSourceTotalBytes(src.string()).value_or(0));
  state.counters["archive_MiB"] = static_cast<double>(archive) / kMiB;
}

BENCHMARK(BM_Upload1GiB_64Parts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Upload1GiB_8PartsOf128MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlSinglePut1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackMixed1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Zip3Mixed1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The fixture script is found from the source tree, as the tests find it.
  if (!std::getenv("SOURCE_ROOT")) ::setenv("SOURCE_ROOT", LU_SOURCE_ROOT, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
