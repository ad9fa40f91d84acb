// Download and verification of a 100 MiB package (one pass to disk and SHA-256, then the
// re-hash from disk) against the peer pipeline `curl -o` followed by `openssl dgst -sha256`
// (SHA extensions where the CPU has them, as our hashing; coreutils' sha256sum has none), both from
// the same loopback HTTPS server, alternating within each iteration. Counters: peer_s (the
// peer's time) and ratio (ours / peer's; the goal is at most 1.3).
//
// Needs SOURCE_ROOT (the test server's script), Debian's python3, openssl, curl.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "internal/updater/internal.h"
#include "internal/updater/test_support.h"

namespace {

using namespace updater;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Download100MiB(benchmark::State& state) {
  testing::TestKeys keys;
  testing::TempDir root, work;
  std::string payload(static_cast<size_t>(kMaxPackageBytes), '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= payload.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(payload.data() + i, &v, 8);
  }
  testing::writeFile(root / "pkg.zip", payload);
  testing::TestServer server(keys, root.path());
  const Settings s = testing::testSettings(keys);
  const HttpClient client = defaultHTTPClient(kDownloadTimeout, s);
  Manifest m;
  m.URL = server.url("files/pkg.zip");
  m.SHA256 = testing::sha256Hex(payload);
  m.Size = kMaxPackageBytes;
  payload.clear();
  payload.shrink_to_fit();
  const std::string ours = work / "ours.zip", theirs = work / "curl.zip";

  double peerTotal = 0, oursTotal = 0;
  for (auto _ : state) {
    ::unlink(ours.c_str());
    ::unlink(theirs.c_str());
    auto t0 = base::SteadyClock::now();
    auto st = downloadAndVerifyWithProgress(base::Context::background(), client, m, ours, {}, s);
    auto t1 = base::SteadyClock::now();
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    std::string sum;
    const bool peerOk =
        testing::run({"/usr/bin/curl", "-sS", "--cacert", s.testCAFile, "-o", theirs, m.URL}) == 0 &&
        testing::run({"/usr/bin/openssl", "dgst", "-sha256", "-r", theirs}, &sum) == 0 && sum.starts_with(m.SHA256);
    auto t2 = base::SteadyClock::now();
    if (!peerOk) {
      state.SkipWithError("curl or openssl dgst failed");
      break;
    }
    state.SetIterationTime(seconds(t1 - t0));
    oursTotal += seconds(t1 - t0);
    peerTotal += seconds(t2 - t1);
  }
  state.SetBytesProcessed(state.iterations() * kMaxPackageBytes);
  const double n = static_cast<double>(state.iterations());
  state.counters["peer_s"] = peerTotal / n;
  state.counters["ratio"] = oursTotal / peerTotal;
}
BENCHMARK(BM_Download100MiB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
