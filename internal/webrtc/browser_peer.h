// Test peers for the stream: Debian's headless Chromium driven over the DevTools protocol (with
// our own WebSocket client), a local TURN server, and a private network with only loopback.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/result.h"
#include "internal/ws/ws.h"

namespace webrtcstream::testing {

// Moves this process (before it starts any thread) into a network namespace of its own with
// only loopback up, so no test traffic can reach another machine. False where not permitted.
bool enterPrivateNetwork();

// The absolute path of an executable on PATH, or empty.
std::string findOnPath(const std::string& name);

class Chromium {
 public:
  // Starts headless Chromium with one blank page.
  static base::Result<std::unique_ptr<Chromium>> launch();
  ~Chromium();

  // Evaluates a JavaScript expression in the page (a promise is awaited) and returns its value.
  base::Result<boost::json::value> eval(const std::string& expression);
  // Evaluates until the value is truthy, for at most `limit`.
  base::Result<boost::json::value> waitFor(const std::string& expression,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The browser goes away at once, as a crash or a pulled cable would look.
  void kill();

 private:
  Chromium() = default;
  base::Result<boost::json::value> call(const std::string& method, boost::json::object params, bool inPage);

  base::Process proc_;
  std::thread reader_;
  std::string profile_;
  std::shared_ptr<ws::Conn> conn_;
  std::string session_;
  int64_t seq_ = 0;
};

// coturn on a free loopback port with one long-term user; stopped when destroyed.
class TurnServer {
 public:
  static base::Result<std::unique_ptr<TurnServer>> start(const std::string& user, const std::string& password);
  ~TurnServer();
  int port() const { return port_; }

 private:
  TurnServer() = default;
  base::Process proc_;
  std::thread reader_;
  std::string dir_;
  int port_ = 0;
};

// Paints the root window of $DISPLAY, for a screen that changes when a test says so.
class ScreenPainter {
 public:
  static std::unique_ptr<ScreenPainter> open();
  ~ScreenPainter();
  void fill(uint32_t rgb);  // the whole screen, flushed to the server
  void fillRect(int x, int y, int w, int h, uint32_t rgb);

 private:
  ScreenPainter() = default;
  void* dpy_ = nullptr;
};

// The page's side of a peer connection (window.peer): offer, candidates, stats, channels.
extern const char* const kPeerScript;

}  // namespace webrtcstream::testing
