// The stream against a second independent viewer, Python's aiortc, whose initial offer gives each
// bundled m-line ICE credentials of its own: answered, connected and decoded.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/process.h"
#include "internal/webrtc/browser_peer.h"
#include "internal/webrtc/stream.h"
#include "internal/webrtc/stream_logic.h"

namespace webrtcstream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Not in a private network: aiortc gathers no loopback candidates, so the peers meet on the
// machine's own addresses (the traffic stays on this host).
const bool kLoopback = [] { return setenv("MM_WEBRTC_LOOPBACK", "1", 1) == 0; }();

constexpr const char* kPython = "/usr/bin/python3";

bool haveAiortc() {
  base::Process p;
  if (!p.start({kPython, "-c", "import aiortc"}, base::Context::background())) return false;
  auto st = p.run([](std::string_view) {}, [](std::string_view) {});
  return st && st->code == 0 && st->signal == 0;
}

std::optional<boost::json::value> readJson(const fs::path& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(text.str(), ec);
  if (ec) return std::nullopt;
  return v;
}

// Waits for a file the peer writes (it renames it into place whole).
std::optional<boost::json::value> waitJson(const fs::path& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto v = readJson(path)) return v;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(Aiortc, PerMediaCredentialsInABundleAreAnsweredAndConnect) {
  if (!fs::exists(kPython) || !haveAiortc()) GTEST_SKIP() << "no python3-aiortc";
  if (!Supported()) GTEST_SKIP() << "no display or encoder";

  const fs::path dir = fs::temp_directory_path() / ("aiortc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  base::Process peer;
  ASSERT_TRUE(peer.start({kPython, AIORTC_PEER, dir.string()}, ctx));
  std::string peerOutput;
  std::thread waiter([&] { (void)peer.run([&](std::string_view b) { peerOutput += b; }, [&](std::string_view b) { peerOutput += b; }); });

  auto offer = waitJson(dir / "offer.json", 20s);
  ASSERT_TRUE(offer);
  const std::string sdp(offer->at("sdp").as_string());
  // What this test is about: the bundled m-lines differ in their credentials.
  EXPECT_NE(mediaIce(sdp, 0).ufrag, mediaIce(sdp, 1).ufrag) << sdp;

  std::mutex mu;
  boost::json::array candidates;
  Options o;
  o.OnICE = [&](const std::string& c) {
    std::lock_guard g(mu);
    candidates.emplace_back(c);
  };
  auto started = Start(sdp, std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  // The peer takes our candidates with the answer: gathering on loopback is quick.
  for (size_t seen = 0;;) {
    std::this_thread::sleep_for(500ms);
    std::lock_guard g(mu);
    if (!candidates.empty() && candidates.size() == seen) break;
    seen = candidates.size();
  }
  {
    std::lock_guard g(mu);
    boost::json::object answer{{"sdp", started->answer}, {"candidates", candidates}};
    std::ofstream(dir / "answer.tmp") << boost::json::serialize(answer);
  }
  fs::rename(dir / "answer.tmp", dir / "answer.json");

  auto result = waitJson(dir / "result.json", 45s);
  started->stream->Close();
  if (!result) cancel();
  waiter.join();
  fs::remove_all(dir);
  ASSERT_TRUE(result) << peerOutput;
  EXPECT_EQ(result->at("state").as_string(), "connected") << peerOutput;
  EXPECT_GE(result->at("frames").as_int64(), 1) << peerOutput;
}

}  // namespace
}  // namespace webrtcstream
