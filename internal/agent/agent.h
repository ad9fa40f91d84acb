// The one Agent record of the process: access switch, relay loop, session state, the event
// feed and the audit log, and the registries the feature modules share.
//
// Lock order and rules: `mu_` guards the session state and the feed; every other
// lock guards its own fields (listed next to it) and is never taken while holding `mu_`. No
// lock is held while calling another module, a callback, the notify hook or doing I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "internal/agent/command_marks.h"
#include "internal/agent/commands.h"
#include "internal/agent/control.h"
#include "internal/agent/outcome.h"
#include "internal/agent/permissions.h"
#include "internal/capture/cursor_feed.h"
#include "internal/capture/screen.h"
#include "internal/capture/share_indicator.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/capture/screen.h"
#include "internal/input/held_input.h"
#include "internal/input/input.h"
#include "internal/input/local_input.h"
#include "internal/proto/msg.h"
#include "internal/proto/session_env.h"
#include "internal/transfer/upload.h"
#include "internal/watch/window_watch.h"
#include "internal/webrtc/registry.h"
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

// One message of the conversation between the operators and the user, apart from the feed.
struct ChatMessage {
  WallTime At;
  std::string From;  // the operator's name; empty for the user's own answer
  std::string Text;
  bool FromUser = false;
};
using ChatPtr = std::shared_ptr<const ChatMessage>;
inline constexpr size_t kChatLimit = 100;
// The longest answer the user can send, in characters.
inline constexpr size_t kChatTextLimit = 2000;
// The user's answer as it is sent: control characters removed, ends trimmed, at most
// kChatTextLimit characters.
std::string cleanChatText(std::string_view text);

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
  bool ScreenEnabled = false;  // access open and the user's switch on
  bool InputEnabled = false;
  agent::Permissions UserPermissions;
  std::vector<std::string> Operators;  // names of the connected operators, in joining order
  std::string ControlHolder;           // who holds the control lock; empty when nobody does
  std::vector<ChatPtr> Chat;           // the last kChatLimit messages, oldest first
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
  // One whole screenshot; empty = the agent's own capturer.
  std::function<base::Result<ScreenshotData>(const std::string& display)> captureScreen;
  // The platform side of the agent's capturer, which the relay stream and "screenshot" share.
  ScreenOps screen;
  std::function<base::Result<std::string>()> getClipboardText = getClipboardTextNative;
  std::function<base::Status(const std::string&)> setClipboardText = setClipboardTextNative;
  // "large_upload": the reply's info, or the error. `progress` sends a progress message on the
  // current relay connection (dropped when there is none); ctx ends on cancel, lock or close.
  using ProgressFunc = std::function<void(const proto::Msg&)>;
  using LargeUploadResult = base::Result<boost::json::object>;
  // Empty = the real upload to object storage (transfer::handleLargeUpload).
  std::function<LargeUploadResult(const base::Ctx&, const proto::Msg&, const ProgressFunc&)> largeUpload;
  // Whether WebRTC video works on this machine ("sysinfo", offers); one operator's stream.
  std::function<bool()> webrtcSupported = [] { return webrtcstream::Supported(); };
  webrtcstream::StartFunc webrtcStart = webrtcstream::Start;
  // Main display size in points; {0, 0} when unknown ("sysinfo").
  std::function<std::pair<double, double>()> mainDisplayLogicalSize = agent::mainDisplayLogicalSize;
  // The folder Desktop uploads go to; empty = the user's Desktop (transfer::desktopDir).
  transfer::DesktopDirFunc desktopDir;
  // Free bytes on a volume, for what uploads must leave free there; empty = statvfs.
  transfer::FreeSpaceFunc freeSpace;
  // What the foreground-application watch reads.
  watch::WindowWatchOps windowWatch = watch::nativeWindowWatchOps();
  // The user's own input and the support window, which remote input gives way to.
  RemoteInputGateOps localInput = RemoteInputGateOps::native();
  // The frame shown while the screen is watched.
  ShareIndicatorOps shareIndicator;
  // The pointer drawn over the picture (its displays are the screen's above).
  CursorOps cursor = CursorOps::native();
};

// Timings of the relay loop; tests shorten or fake them.
struct AgentTimings {
  base::Duration dialTimeout = std::chrono::seconds(15);
  base::Duration redialAfterFailure = std::chrono::seconds(5);
  base::Duration redialAfterDrop = std::chrono::seconds(2);
  base::Duration keepalive = std::chrono::seconds(25);
  // Nothing read for this long ends the connection: a live relay answers every keepalive ping.
  base::Duration readSilence = std::chrono::seconds(60);
  // How often orphans handed to the agent are looked for and reaped.
  base::Duration reapOrphans = std::chrono::seconds(1);
  const base::Clock* clock = &base::Clock::system();
};

class InputSession;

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
  // The user's switches; a change takes effect at once and is told to the relay.
  void SetPermission(Permission p, bool allowed);
  Permissions permissions() const;
  // The user's answer to the operators: a "chat" message to the relay, and the audit log.
  base::Status SendChat(std::string_view text);
  // The relay loop; returns once Shutdown has been called.
  void Run();
  void Shutdown(std::string_view reason);

  // ---- audit log and feed (each answers whether its audit line reached the log)
  template <class... Args>
  bool Audit(fmt::format_string<Args...> format, Args&&... args) {
    return auditLine(fmt::format(format, std::forward<Args>(args)...));
  }
  bool AddFeedDetailed(std::string text, std::string detail) {
    return feedLine(std::move(text), std::move(detail), false);
  }
  bool AddFeed(std::string text) { return AddFeedDetailed(std::move(text), {}); }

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
  // "Передача файла на Рабочий стол прервана" for each upload a stop has deleted.
  void tellUploadsDropped(const std::vector<std::string>& names);

  // ---- relay writers (ws::Conn serialises writes itself)
  base::Status writeWSJSON(ws::Conn& conn, const proto::Msg& m);
  base::Status writeWSPing(ws::Conn& conn);

  // ---- session state used by the feature modules
  bool isClosing() const;
  bool isPaused() const;
  base::Ctx getSessionCtx() const;
  // What the feature modules get from the core (session_env.h).
  proto::SessionEnv sessionEnv();
  // Runs `change` under mu_, then the notify hook outside it.
  void set(const std::function<void()>& change) EXCLUDES(mu_);
  void setStatus(int kind, std::string status);

  // Entry of the input pipeline of the current connection; never blocks. `peer` is the
  // operator the message came from (checked again when it runs).
  void dispatchInput(proto::Msg m, std::string peer);
  // Lets go of the mouse buttons and keys remote input holds pressed.
  void releaseHeldInput();
  void releaseAllModifiers();

  // ---- seams to the feature modules built beside the core
  proto::Msg Handle(const proto::Msg& m);
  // The same under a context made and registered when the command was queued.
  proto::Msg Handle(const proto::Msg& m, const base::Ctx& cmdCtx);
  void stopStream();

  const AgentTimings& timings() const { return timings_; }
  // For tests: waits until no command task is running.
  void drainTasksForTest();

  friend struct AgentTestAccess;

 private:
  Agent(std::string relayURL, std::unique_ptr<AuditWriter> audit, AgentOps ops, AgentTimings timings);
  bool auditLine(std::string_view message);
  // The feed line and its audit line; with `onlyIfRecorded`, the user sees it only when the log
  // has it (for what is not done without its line).
  bool feedLine(std::string text, std::string detail, bool onlyIfRecorded);
  void signalWake();
  // Clears the operators, the current one and the screen-view notice; caller holds mu_.
  void forgetOperatorsLocked() REQUIRES(mu_);
  // The pause before a redial, cut short only by a change of access since the pass that began
  // with `period` (closed, opened again, shutdown): a wake-up from the opening that pass already
  // served arrives late under load and says nothing new.
  void pauseBeforeRedial(uint64_t period, base::Duration d);
  std::string dialURL();

  // Session loop (one connection) and its handlers.
  void serve(const std::shared_ptr<ws::Conn>& conn);
  void handleSessionMessage(const std::shared_ptr<ws::Conn>& conn, proto::Msg m, InputSession& input);
  // One session-level message and what it arrived on; `m` may be moved from.
  struct SessionCall {
    const std::shared_ptr<ws::Conn>& conn;
    proto::Msg& m;
    InputSession& input;
  };
  void okIfId(const std::shared_ptr<ws::Conn>& conn, const proto::Msg& m);
  void setViewedDisplay(const std::string& peer, const std::string& display) EXCLUDES(mu_);
  std::string viewedDisplay(const std::string& peer) EXCLUDES(mu_);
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
  void teardown(const std::shared_ptr<ws::Conn>& conn);
  // Queues an operator command of `conn`; it is answered exactly once, also when it never runs.
  void queueCommand(const std::shared_ptr<ws::Conn>& conn, proto::Msg m);
  // Stops every stream, input and watch, and deletes unfinished Desktop uploads: answers their
  // names, which the caller tells after its own line.
  std::vector<std::string> stopEverything();
  // The feed and audit lines for processes a stop ended beyond the commands themselves.
  void reportEndedProcesses(size_t n, CommandMarks::Cause cause);

  // ---- command dispatch (dispatch.cpp, sysinfo.cpp)
  // One handler per command type; `peer` is the operator the command came from.
  // The long ones (isLongCommand) run under the command's context.
  proto::Msg cmdExec(const base::Ctx& ctx, const proto::Msg& m, const std::string& peer);
  proto::Msg cmdStatus(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdSysinfo(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdDownload(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdUpload(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdLargeUpload(const base::Ctx& ctx, const proto::Msg& m, const std::string& peer);
  proto::Msg cmdScreenshot(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdClipboardGet(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdClipboardSet(const proto::Msg& m, const std::string& peer);
  proto::Msg cmdElevate(const proto::Msg& m, const std::string& peer);
  // The first time in this access period that `peer` touches `path` this way (download,
  // upload): such a chunk is announced whatever its offset.
  bool firstFileAccess(std::string_view kind, std::string_view peer, std::string_view path);
  // Undoes it when the announcement could not be recorded, so the next chunk tries again.
  void forgetFileAccess(std::string_view kind, std::string_view peer, std::string_view path);
  boost::json::object sysInfo() const;
  boost::json::object platformInfo() const;
  // The feed's second line of announced work (outcome.h); returns `r`.
  proto::Msg tellOutcome(Work work, std::string_view subject, proto::Msg r, OutcomeFacts facts = {});

  // ---- end of command dispatch

  // ---- the user's permissions (permissions_agent.cpp)
  // Stops the running work that `p` covers; the Desktop uploads it deletes are named in
  // `droppedUploads`.
  size_t stopWorkOf(Permission p, std::vector<std::string>& droppedUploads);
  // Sends the current set on `conn`, again until what was sent is still current.
  void sendPermissions(ws::Conn& conn);
  // Runs `work` under a child of ctx that switching `p` off cancels; the refusal when `p` is
  // off, or when switching it off stopped the work.
  proto::Msg underPermission(Permission p, const base::Ctx& ctx,
                             const std::function<proto::Msg(const base::Ctx&)>& work);
  // Who holds control, for the window: the lock's holder name, else the allowed operators'.
  void setControlHolder(const proto::Msg& lock);
  // A message of the conversation, for the window (chat.cpp).
  void addChat(std::string from, std::string text, bool fromUser);

  // ---- relay screen stream and capture (stream.cpp, internal/relaystream, internal/capture)
  // The feed line "Специалист просматривает экран", once an access period (until the notice is
  // cleared); whether it is recorded: nothing of the screen is shown until it is. Callers at the
  // same time wait for the one writing it.
  bool logScreenView(std::string detail);
  void forgetScreenViewLocked() REQUIRES(mu_);
  // Who watches the screen now, for the pointer's messages.
  std::vector<CursorViewer> cursorViewers();

  // ---- end of relay screen stream and capture

  // ---- remote input and clipboard (input*.cpp, clipboard*.cpp)
  // The input of the connection being served, registered for dispatchInput; and its end:
  // unregistered, typing stopped, waiting input dropped, the worker joined.
  std::shared_ptr<InputSession> openInputSession(const std::shared_ptr<ws::Conn>& conn);
  void closeInputSession(const std::shared_ptr<InputSession>& input);
  // What remote input holds pressed, across connections; let go of through ops_.handleInput.
  HeldInput heldInput_{[this](const proto::Msg& m) { return ops_.handleInput(m); }};
  // ---- end of remote input and clipboard


  const std::string relay_;
  AgentOps ops_;
  const AgentTimings timings_;
  const std::unique_ptr<AuditWriter> auditW_;  // serialises its own writes; no lock of ours is held
  std::atomic<bool> auditWorks_{true};  // the last audit write's outcome: its change is announced once

  mutable base::Mutex mu_;
  // ---- guarded by mu_
  // What the window shows, but for the feed (kept apart: snapshots share its entries).
  AgentSnapshot shown_ GUARDED_BY(mu_);
  Permissions permissions_ GUARDED_BY(mu_);  // for the whole run, whatever access does
  std::function<void()> notify_ GUARDED_BY(mu_);
  std::string reconnectSecret_ GUARDED_BY(mu_);  // only tested for non-emptiness; never shown or logged
  std::string elevateCode_ GUARDED_BY(mu_);
  std::string elevateSecret_ GUARDED_BY(mu_);
  std::map<std::string, OperatorPeerInfo> operators_ GUARDED_BY(mu_);
  std::vector<std::string> operatorOrder_ GUARDED_BY(mu_);
  std::deque<EventPtr> feed_ GUARDED_BY(mu_);
  std::shared_ptr<ws::Conn> conn_ GUARDED_BY(mu_);
  std::shared_ptr<InputSession> input_ GUARDED_BY(mu_);  // the input of the connection being served, if any
  bool closing_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = true;
  base::CancelFunc dialCancel_ GUARDED_BY(mu_);
  base::Ctx sessionCtx_ GUARDED_BY(mu_);
  base::CancelFunc sessionCancel_ GUARDED_BY(mu_);
  uint64_t accessPeriod_ GUARDED_BY(mu_) = 0;  // counts OpenAccess calls: tells work of an old period apart
  enum class ScreenNotice { kUnsaid, kSaying, kSaid };
  ScreenNotice screenNotice_ GUARDED_BY(mu_) = ScreenNotice::kUnsaid;  // "viewing the screen", this period
  uint64_t screenNoticeTurn_ GUARDED_BY(mu_) = 0;  // a write's result counts only in its own turn
  std::condition_variable screenNoticeCv_;         // the notice is no longer being written
  bool screenWatched_ GUARDED_BY(mu_) = false;  // an operator receives the screen now
  // Files announced this access period: kind, peer and path, NUL-separated.
  std::set<std::string> fileAccesses_ GUARDED_BY(mu_);
  // Peer key → the display it watches (empty: the main one): where its input's points go.
  std::map<std::string, std::string> viewedDisplay_ GUARDED_BY(mu_);
  // What every command of the connection being served derives from: its teardown ends the
  // commands still queued (also those without an id, which no cancel names).
  const ws::Conn* commandsConn_ GUARDED_BY(mu_) = nullptr;
  base::Ctx commandsCtx_ GUARDED_BY(mu_);
  base::CancelFunc commandsCancel_ GUARDED_BY(mu_);

  base::Signal wakeCh_;  // wakes Run from its waits
  ControlLock control_;
  CancelRegistry cancels_;  // queued and running commands by id
  PermissionWork permissionWork_;  // running commands and large uploads by the permission they need
  // ---- Desktop uploads in progress
  transfer::Uploads uploads_;

  // ---- foreground-application watch: its task feeds the agent, so it is stopped before the
  // feed's fields go
  watch::ForegroundWatch watch_;

  // The one capturer of the main display, lent to the stream and to "screenshot"; it takes
  // one capture at a time. Declared before the stream, which captures until it is joined; both
  // after the state the stream's task reads.
  ScreenCapturer capturer_;
  relaystream::RelayStream stream_;

  // One WebRTC stream per operator. Its streams' callbacks reach the state above: declared
  // after it, so no stream outlives it.
  webrtcstream::Registry webrtc_;

  // What each command left running, by operator; reports to the feed, so after it.
  CommandMarks marks_;
  // What the feed last told of remote input and of control (outcome.h).
  InputSpell inputSpell_;
  ControlNotice controlNotice_;
  // Remote input gives way to the user and keeps off the support window; the share frame
  // follows the two streams above. After everything they call.
  RemoteInputGate inputGate_;
  ShareIndicator shareIndicator_;
  // The pointer's messages to whoever watches, on the connection being served.
  CursorFeed cursor_;

  // Command threads: bounded, so a relay that floods and stops reading cannot exhaust them.
  // Declared last: destroyed (joined) first.
  CommandScheduler commands_{16, 64};
};

// Relay peer id, or "default" when empty: the key of every per-operator map.
inline std::string peerKey(std::string_view peer) { return peer.empty() ? "default" : std::string(peer); }

// The peer of a command: peerId when given, else the "p<digits>" prefix of the command id.
std::string extractPeerPrefix(std::string_view id, std::string_view peer);

}  // namespace agent
