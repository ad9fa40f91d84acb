// The one Agent record of the process: access switch, relay loop, session state, the event
// feed and the audit log, and the registries the feature modules share.
//
// Lock order and rules: `mu_` guards the session state, the feed and audit writes; every other
// lock guards its own fields (listed next to it) and is never taken while holding `mu_`. No
// lock is held while calling another module, a callback, the notify hook or doing I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/audit.h"
#include "internal/agent/webrtc.h"
#include "internal/input/input.h"
#include "internal/agent/large_upload.h"
#include "internal/capture/screen.h"
#include "internal/agent/window_watch.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/proto/msg.h"
#include "internal/relaystream/relay_stream.h"
#include "internal/ws/ws.h"

namespace agent {

using WallTime = std::chrono::system_clock::time_point;

// One feed entry; immutable once added, so snapshots share it.
struct Event {
  WallTime At;
  std::string Text;
  std::string Detail;
};
using EventPtr = std::shared_ptr<const Event>;

inline constexpr size_t kFeedLimit = 200;

// Connection-state kinds shown by the window.
enum Kind : int { kConnecting = 0, kWaiting = 1, kOperatorConnected = 2, kClosed = 3 };

// What the window shows, copied under mu_; safe to keep and read without any lock.
struct AgentSnapshot {
  std::string Code;
  int Kind = kClosed;
  std::string Status;
  std::string OperatorName;
  std::string OperatorAvatar;  // JPEG bytes, empty when none
  WallTime OperatorConnectedAt{};
  std::vector<EventPtr> Feed;
  WallTime Started{};
  bool ScreenEnabled = false;
  bool InputEnabled = false;
};

struct OperatorPeerInfo {
  std::string name;
  std::string avatar;
};

// Platform and transport operations the core calls; tests replace them.
struct AgentOps {
  std::function<base::Result<std::shared_ptr<ws::Conn>>(const base::Ctx&, const std::string& url)> dial =
      [](const base::Ctx& ctx, const std::string& url) { return ws::Dial(ctx, url); };
  // Executes one input message (mouse, keyboard, text); an error text goes back to the operator.
  // The optional stop predicate ends typing and paste between characters and steps.
  InputHandler handleInput = handleInputNative;
  // Releases every modifier key held by injected input.
  std::function<void()> releaseAllModifiers = releaseAllModifiersNative;

  // ---- command dispatch and Desktop uploads: what the commands reach in the modules that do
  // the work (native defaults; tests substitute recorders).
  using Screenshot = ScreenshotData;
  // One whole screenshot; empty = the agent's own capturer.
  std::function<base::Result<Screenshot>()> captureScreen;
  // The platform side of the agent's capturer, which the relay stream and "screenshot" share.
  ScreenOps screen;
  std::function<base::Result<std::string>()> getClipboardText = getClipboardTextNative;
  std::function<base::Status(const std::string&)> setClipboardText = setClipboardTextNative;
  // "large_upload": the reply's info, or the error. `progress` sends a progress message on the
  // current relay connection (dropped when there is none); ctx ends on cancel, lock or close.
  using ProgressFunc = std::function<void(const proto::Msg&)>;
  using LargeUploadResult = base::Result<boost::json::object>;
  // Empty = the real upload to object storage (agent::runLargeUpload).
  std::function<LargeUploadResult(const base::Ctx&, const proto::Msg&, const ProgressFunc&)> largeUpload;
  // Whether WebRTC video works on this machine ("sysinfo").
  std::function<bool()> webrtcSupported = agent::webrtcSupportedNative;
  // Main display size in points; {0, 0} when unknown ("sysinfo").
  std::function<std::pair<double, double>()> mainDisplayLogicalSize = agent::mainDisplayLogicalSize;
  // The folder Desktop uploads go to; empty = the user's Desktop (agent::desktopDir).
  std::function<base::Result<std::string>()> desktopDir;
};

// Timings of the relay loop; tests shorten or fake them.
struct AgentTimings {
  base::Duration dialTimeout = std::chrono::seconds(15);
  base::Duration redialAfterFailure = std::chrono::seconds(5);
  base::Duration redialAfterDrop = std::chrono::seconds(2);
  base::Duration keepalive = std::chrono::seconds(25);
  const base::Clock* clock = &base::Clock::system();
};

class InputPipeline;
struct ActiveUpload;

class Agent {
 public:
  // Creates the record with access closed; nothing is started.
  static std::unique_ptr<Agent> New(std::string relayURL, std::unique_ptr<AuditWriter> audit,
                                    AgentOps ops = {}, AgentTimings timings = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- the window's side
  void SetNotify(std::function<void()> hook);
  AgentSnapshot Snapshot() const;
  bool ScreenShareEnabled() const;
  bool InputEnabled() const;
  void OpenAccess();
  void CloseAccess();
  void StartElevated(std::string_view code, std::string_view secret);
  // The relay loop; returns once Shutdown has been called.
  void Run();
  void Shutdown(std::string_view reason);

  // ---- audit log and feed
  template <class... Args>
  void Audit(fmt::format_string<Args...> format, Args&&... args) {
    auditLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void AddFeedDetailed(std::string text, std::string detail);
  void AddFeed(std::string text) { AddFeedDetailed(std::move(text), {}); }

  // ---- control lock and cancellation
  bool peerBlocked(std::string_view peer) const;
  void handleControlLock(const proto::Msg& m);
  void resetControlLock();
  // Registers a cancel function under a command id; the token tells this registration apart
  // from a later one under the same id, so only its owner can remove it.
  uint64_t registerExecCancel(const std::string& id, base::CancelFunc cancel);
  void unregisterExecCancel(const std::string& id, uint64_t token);
  void cancelAllExecs();
  void handleCancel(const proto::Msg& m);

  // ---- relay writers (every write to the relay goes through writeMu_; the relay stream's
  // binary frames go straight to ws::Conn, which serialises writes itself)
  base::Status writeWSJSON(ws::Conn& conn, const proto::Msg& m);
  base::Status writeWSPing(ws::Conn& conn);

  // ---- session state used by the feature modules
  bool isClosing() const;
  bool isPaused() const;
  base::Ctx getSessionCtx() const;
  // Runs `change` under mu_, then the notify hook outside it.
  void set(const std::function<void()>& change);
  void setStatus(int kind, std::string status);

  // Entry of the input pipeline of the current connection; never blocks. `peer` is the
  // operator the message came from (checked again when it runs).
  void dispatchInput(proto::Msg m, std::string peer);
  void releaseHeldMouseButtons();
  void releaseAllModifiers();

  // ---- seams to the feature modules built beside the core
  proto::Msg Handle(const proto::Msg& m);
  void stopWindowWatch();
  void startWindowWatch();
  void stopStream();
  void stopAllWebRTC();
  void stopWebRTCPeer(const std::string& peer);
  base::Result<std::string> startWebRTC(const std::shared_ptr<ws::Conn>& conn, const proto::Msg& offer);
  void addWebRTCCandidate(const std::string& peer, const std::string& candidate);
  void cleanupPendingUploads();
  void abortAllUploads();

  const AgentTimings& timings() const { return timings_; }
  // For tests: waits until no command or answer task is running.
  void drainTasksForTest();

  friend struct AgentTestAccess;

 private:
  Agent(std::string relayURL, std::unique_ptr<AuditWriter> audit, AgentOps ops, AgentTimings timings);
  void auditLine(std::string_view message);
  void signalWake();
  // Clears the operators, the current one and the screen-view notice; caller holds mu_.
  void forgetOperatorsLocked();
  bool waitOrWake(base::Duration d);
  std::string dialURL();

  // Session loop (one connection) and its handlers.
  void serve(const std::shared_ptr<ws::Conn>& conn);
  void handleSessionMessage(const std::shared_ptr<ws::Conn>& conn, proto::Msg m, InputPipeline& input);
  // One session-level message and what it arrived on; `m` may be moved from.
  struct SessionCall {
    const std::shared_ptr<ws::Conn>& conn;
    proto::Msg& m;
    InputPipeline& input;
  };
  void okIfId(const std::shared_ptr<ws::Conn>& conn, const proto::Msg& m);
  void onHello(const SessionCall& c);
  void onInputMessage(const SessionCall& c);
  void onCancelMessage(const SessionCall& c);
  void onFrameAckMessage(const SessionCall& c) { stream_.onFrameAck(c.m.seq); }
  void onWebRTCICE(const SessionCall& c);
  void onStreamCtrl(const SessionCall& c);
  void onControlLockMessage(const SessionCall& c);
  void onWebRTCOffer(const SessionCall& c);
  void onOperatorJoined(const SessionCall& c);
  void onOperatorDisconnected(const SessionCall& c);
  void answer(const std::shared_ptr<ws::Conn>& conn, proto::Msg reply);
  void enqueueInput(const std::shared_ptr<ws::Conn>& conn, InputPipeline& input, proto::Msg m, std::string peer);
  void runInput(const std::shared_ptr<ws::Conn>& conn, const proto::Msg& m, const std::string& peer);
  void teardown(const std::shared_ptr<ws::Conn>& conn);
  void stopEverything();

  // ---- command dispatch and Desktop uploads (dispatch.cpp, sysinfo.cpp, upload.cpp)
  // One handler per command type; `peer` is the operator the command came from.
  proto::Msg cmdExec(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdStatus(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdSysinfo(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdDownload(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdUpload(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdLargeUpload(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdScreenshot(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdClipboardGet(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdClipboardSet(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdElevate(const proto::Msg& m, const std::string& peer);
  // The first time in this access period that `peer` touches `path` this way (download,
  // upload): such a chunk is announced whatever its offset.
  bool firstFileAccess(std::string_view kind, std::string_view peer, std::string_view path);
  void sendProgress(const proto::Msg& m);
  proto::Msg handleUpload(const proto::Msg& m);
  proto::Msg desktopUpload(const proto::Msg& m, const base::Ctx& session);
  void dropAllUploads();
  boost::json::object sysInfo() const;
  boost::json::object platformInfo() const;

  std::mutex fileAccessMu_;
  uint64_t fileAccessPeriod_ = 0;       // guarded by fileAccessMu_: the period fileAccesses_ is of
  std::set<std::string> fileAccesses_;  // guarded by fileAccessMu_: kind, peer and path, NUL-separated
  // ---- end of command dispatch and Desktop uploads

  // ---- relay screen stream and capture (stream.cpp, internal/relaystream, internal/capture)
  // What the stream gets from the core: the audit log, the user's consent and the clock.
  proto::SessionEnv relayStreamEnv(const base::Clock* clock);
  // The feed line "Специалист просматривает экран", once until lastScreenFeed_ is cleared.
  void logScreenView(std::string detail);

  // The one capturer of the main display, lent to the stream and to "screenshot"; it takes
  // one capture at a time. Declared before the stream, which captures until it is joined.
  ScreenCapturer capturer_;
  relaystream::RelayStream stream_;
  // ---- end of relay screen stream and capture

  // ---- remote input and clipboard (input*.cpp, clipboard*.cpp)
  // Typing or pasting for `peer` must stop: access closed, the lock excludes the peer, or the
  // connection being served has ended. Asked between characters, on the injecting thread.
  bool inputInterrupted(const std::string& peer);
  std::mutex heldKeysMu_;
  std::set<uint16_t> heldKeys_;  // guarded by heldKeysMu_: keys pressed with `down` true, not released
  // ---- end of remote input and clipboard

  // ---- large uploads and foreground watch (large_upload*.cpp, window_watch*.cpp)
  friend base::Result<boost::json::object> runLargeUpload(Agent&, const base::Ctx&, const proto::Msg&,
                                                          const std::function<void(const proto::Msg&)>&);
  friend struct WindowWatchTestAccess;
  // The watch task's body: one step at once, then one every 1.2 s until ctx ends.
  void windowWatchLoop(const base::Ctx& ctx);
  WindowWatchOps watchOps_ = nativeWindowWatchOps();  // fixed before the first watch starts
  std::thread watchThread_;  // guarded by watchMu_: the running watch, joined by stopWindowWatch
  std::mutex watchJoinMu_;   // held by stopWindowWatch while it joins: every stop waits for the end
  // ---- end of large uploads and foreground watch

  // ---- WebRTC (webrtc.cpp)
  // Starts one operator's stream; tests substitute the stream module.
  WebRTCStartFunc webrtcStart_ = webrtcstream::Start;
  // ---- end of WebRTC

  const std::string relay_;
  AgentOps ops_;
  const AgentTimings timings_;

  mutable std::mutex mu_;
  // ---- guarded by mu_
  WallTime started_;
  std::unique_ptr<AuditWriter> auditW_;  // writes serialised by mu_
  std::function<void()> notify_;
  std::string code_;
  std::string reconnectSecret_;  // only tested for non-emptiness; never shown or logged
  std::string elevateCode_;
  std::string elevateSecret_;
  int kind_ = kClosed;
  std::string status_;
  std::string operatorName_;
  std::string operatorAvatar_;
  WallTime operatorConnectedAt_{};
  std::map<std::string, OperatorPeerInfo> operators_;
  std::vector<std::string> operatorOrder_;
  std::deque<EventPtr> feed_;
  std::shared_ptr<ws::Conn> conn_;
  bool closing_ = false;
  bool paused_ = true;
  base::CancelFunc dialCancel_;
  base::Ctx sessionCtx_;
  base::CancelFunc sessionCancel_;
  bool screenEnabled_ = false;
  bool inputEnabled_ = false;
  uint64_t accessPeriod_ = 0;  // counts OpenAccess calls: tells work of an old period apart
  WallTime lastScreenFeed_{};  // zero = "viewing the screen" not announced yet this session

  base::Signal wakeCh_;  // wakes Run from its waits
  std::mutex writeMu_;    // serialises every write to the relay connection

  // ---- WebRTC registry, guarded by streamMu_
  std::mutex streamMu_;
  std::map<std::string, std::shared_ptr<WebRTCStream>> rtcs_;

  // ---- mouse buttons pressed by remote input and not released yet, guarded by heldButtonsMu_
  std::mutex heldButtonsMu_;
  std::set<std::string> heldButtons_;

  // ---- Desktop uploads, guarded by uploadMu_
  std::mutex uploadMu_;
  std::map<std::string, std::shared_ptr<ActiveUpload>> uploads_;

  // ---- control lock, guarded by lockMu_
  mutable std::shared_mutex lockMu_;
  bool controlLocked_ = false;
  std::set<std::string> allowedPeers_;
  uint64_t lockEpoch_ = 0;

  // ---- cancellable commands by id, guarded by execMu_
  struct ExecEntry {
    uint64_t token;
    base::CancelFunc cancel;
  };
  std::mutex execMu_;
  std::map<std::string, ExecEntry> execCancels_;
  uint64_t nextExecToken_ = 1;

  // ---- foreground-application watch, guarded by watchMu_
  std::mutex watchMu_;
  base::CancelFunc watchCancel_;

  // The input pipeline of the connection being served, if any, guarded by inputMu_.
  std::mutex inputMu_;
  std::shared_ptr<InputPipeline> input_;

  // Command tasks and short answer tasks (superseded moves): bounded, so a relay that floods
  // and stops reading cannot exhaust threads. Declared last: destroyed (joined) first.
  base::TaskGroup tasks_{64};
  base::TaskGroup answers_{4};
};

// Relay peer id, or "default" when empty: the key of every per-operator map.
inline std::string peerKey(std::string_view peer) { return peer.empty() ? "default" : std::string(peer); }

// The peer of a command: peerId when given, else the "p<digits>" prefix of the command id.
std::string extractPeerPrefix(std::string_view id, std::string_view peer);

}  // namespace agent
