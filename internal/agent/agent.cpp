#include "internal/agent/agent.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "internal/input/input_session.h"
#include "internal/agent/url_query.h"
#include "internal/base/secrets.h"
#include "internal/base/text.h"

namespace agent {

namespace {
constexpr const char* kStatusClosed = "Доступ закрыт";
constexpr const char* kStatusConnecting = "Подключение к серверу поддержки…";
constexpr const char* kStatusRetrying = "Нет связи с сервером поддержки, повторяем…";
constexpr const char* kStatusScreenWatched = "Экран виден специалисту";
}  // namespace

std::unique_ptr<Agent> Agent::New(std::string relayURL, std::unique_ptr<AuditWriter> audit, AgentOps ops,
                                  AgentTimings timings) {
  return std::unique_ptr<Agent>(new Agent(std::move(relayURL), std::move(audit), std::move(ops), timings));
}

Agent::Agent(std::string relayURL, std::unique_ptr<AuditWriter> audit, AgentOps ops, AgentTimings timings)
    : relay_(std::move(relayURL)),
      ops_(std::move(ops)),
      timings_(timings),
      auditW_(audit ? std::move(audit) : std::make_unique<DiscardWriter>()),
      // Uploads leave room for the log on its volume.
      uploads_(sessionEnv(), ops_.desktopDir,
               {.dir = std::filesystem::path(auditW_->path()).parent_path().string(), .freeSpace = ops_.freeSpace}),
      watch_(ops_.windowWatch,
             [this](std::string text, std::string detail) { AddFeedDetailed(std::move(text), std::move(detail)); },
             *timings_.clock),
      capturer_(ops_.screen),
      stream_(sessionEnv(), [this](std::string detail) { return logScreenView(std::move(detail)); },
              relaystream::Captures::of(capturer_)),
      webrtc_(sessionEnv(),
              {.screenViewed = [this](std::string detail) { return logScreenView(std::move(detail)); },
               .dispatchInput = [this](proto::Msg m, std::string peer) { dispatchInput(std::move(m), std::move(peer)); },
               .openAccessPeriod = [this]() -> std::optional<uint64_t> {
                 base::MutexLock g(mu_);
                 if (paused_ || closing_) return std::nullopt;
                 return accessPeriod_;
               },
               .checkDisplay = [this](const std::string& display) -> base::Status {
                 if (display.empty()) return {};
                 auto found = findDisplay(ops_.screen.displays(), display);
                 if (!found) return base::fail(found.error());
                 return {};
               }},
              // Through ops_ when called: tests replace them on a running agent.
              {.start = [this](const std::string& sdp,
                               webrtcstream::Options o) { return ops_.webrtcStart(sdp, std::move(o)); },
               .supported = [this] { return ops_.webrtcSupported(); }}),
      marks_(nativeProcessTreeOps(), [this](size_t n, CommandMarks::Cause c) { reportEndedProcesses(n, c); },
             timings_.reapOrphans),
      inputGate_(ops_.localInput, [this] { releaseHeldInput(); }),
      shareIndicator_([this] { return ScreenShareEnabled() && (stream_.watched() || webrtc_.streaming()); },
                      [this](bool watched) { set([&]() REQUIRES(mu_) { screenWatched_ = watched; }); },
                      ops_.shareIndicator),
      cursor_(ops_.cursor, [this] { return ops_.screen.displays(); }, [this] { return cursorViewers(); },
              *timings_.clock) {
  if (!ops_.captureScreen) {
    ops_.captureScreen = [this](const std::string& display) { return capturer_.captureScreen(display); };
  }
  shown_.Started = std::chrono::system_clock::now();
  notify_ = [] {};
  shown_.Status = kStatusClosed;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  sessionCtx_ = std::move(ctx);
  sessionCancel_ = std::move(cancel);
}

Agent::~Agent() {
  // Tasks may still hold the agent: stop what can be stopped, then join them.
  Shutdown("агент удалён");
  commands_.join();
}

// ---- state

void Agent::SetNotify(std::function<void()> hook) {
  base::MutexLock g(mu_);
  notify_ = hook ? std::move(hook) : [] {};
}

void Agent::set(const std::function<void()>& change) {
  std::function<void()> hook;
  {
    base::MutexLock g(mu_);
    change();
    hook = notify_;
  }
  hook();
}

void Agent::setStatus(int kind, std::string status) {
  set([&]() REQUIRES(mu_) {
    shown_.Kind = kind;
    shown_.Status = std::move(status);
  });
}

AgentSnapshot Agent::Snapshot() const {
  base::MutexLock g(mu_);
  AgentSnapshot s = shown_;
  if (screenWatched_) s.Status = kStatusScreenWatched;
  s.Feed.assign(feed_.begin(), feed_.end());
  s.ScreenEnabled = s.ScreenEnabled && permissions_.screen;
  s.InputEnabled = s.InputEnabled && permissions_.control;
  s.UserPermissions = permissions_;
  for (const auto& peer : operatorOrder_) {
    if (auto it = operators_.find(peer); it != operators_.end()) s.Operators.push_back(it->second.name);
  }
  return s;
}

bool Agent::ScreenShareEnabled() const {
  base::MutexLock g(mu_);
  return shown_.ScreenEnabled && permissions_.screen;
}

bool Agent::InputEnabled() const {
  base::MutexLock g(mu_);
  return shown_.InputEnabled && permissions_.control;
}

bool Agent::isClosing() const {
  base::MutexLock g(mu_);
  return closing_;
}

bool Agent::isPaused() const {
  base::MutexLock g(mu_);
  return paused_;
}

base::Ctx Agent::getSessionCtx() const {
  base::MutexLock g(mu_);
  return sessionCtx_ ? sessionCtx_ : base::Context::background();
}

proto::SessionEnv Agent::sessionEnv() {
  proto::SessionEnv env;
  env.feed = [this](std::string text, std::string detail) { AddFeedDetailed(std::move(text), std::move(detail)); };
  env.audit = [this](std::string line) { return auditLine(line); };
  env.peerBlocked = [this](std::string_view peer) { return peerBlocked(peer); };
  env.screenEnabled = [this] { return ScreenShareEnabled(); };
  env.inputEnabled = [this] { return InputEnabled(); };
  env.refusal = [this](const proto::Msg& m) { return permissionRefusalFor(permissions(), m); };
  env.sessionCtx = [this] { return getSessionCtx(); };
  env.send = [this](const proto::Msg& m) {
    std::shared_ptr<ws::Conn> conn;
    {
      base::MutexLock g(mu_);
      conn = conn_;
    }
    if (conn) (void)writeWSJSON(*conn, m);  // a dead connection ends the session loop anyway
  };
  env.clock = timings_.clock;
  return env;
}

void Agent::forgetOperatorsLocked() {
  shown_.OperatorName.clear();
  shown_.OperatorAvatar.clear();
  shown_.OperatorConnectedAt = {};
  operators_.clear();
  operatorOrder_.clear();
  viewedDisplay_.clear();
  forgetScreenViewLocked();
}

void Agent::signalWake() { wakeCh_.notify(); }

void Agent::pauseBeforeRedial(uint64_t period, base::Duration d) {
  const base::TimePoint end = timings_.clock->now() + d;
  while (wakeCh_.waitUntil(end, *timings_.clock)) {
    base::MutexLock g(mu_);
    if (closing_ || paused_ || accessPeriod_ != period) return;
  }
}

// ---- audit log and feed

bool Agent::auditLine(std::string_view message) {
  // Set while this thread announces a change: the notice's own line changes nothing, so the
  // feed never shows the notices out of order.
  static thread_local bool announcing = false;
  const bool written = auditW_->write(formatAuditLine(base::maskKnownSecrets(message)));
  // Once per spell of failures, not once per refused action.
  if (!announcing && auditWorks_.exchange(written) != written) {
    announcing = true;
    AddFeed(written ? kAuditBackFeed : kAuditDownFeed);
    announcing = false;
  }
  return written;
}

bool Agent::feedLine(std::string text, std::string detail, bool onlyIfRecorded) {
  text = base::sanitizeLine(base::maskKnownSecrets(text));
  detail = base::sanitizeLine(base::maskKnownSecrets(detail));
  bool written;
  if (detail.empty() || detail == text) {
    written = Audit("ЛЕНТА: {}", text);
  } else {
    written = Audit("ЛЕНТА: {} | {}", text, detail);
  }
  if (!written && onlyIfRecorded) return false;
  auto event = std::make_shared<const Event>(Event{std::chrono::system_clock::now(), std::move(text), std::move(detail)});
  set([&]() REQUIRES(mu_) {
    feed_.push_back(std::move(event));
    while (feed_.size() > kFeedLimit) feed_.pop_front();
  });
  return written;
}

// ---- access switch

void Agent::OpenAccess() {
  base::CancelFunc previous;
  {
    base::MutexLock g(mu_);
    if (closing_ || !paused_) return;
    previous = std::exchange(sessionCancel_, nullptr);
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    sessionCtx_ = std::move(ctx);
    sessionCancel_ = std::move(cancel);
    ++accessPeriod_;
    fileAccesses_.clear();
    paused_ = false;
    shown_.Code.clear();
    shown_.Kind = kConnecting;
    shown_.Status = kStatusConnecting;
    shown_.OperatorName.clear();
    shown_.ScreenEnabled = shown_.InputEnabled = true;
    forgetScreenViewLocked();
    shown_.Started = std::chrono::system_clock::now();
  }
  if (previous) previous();
  signalWake();
  AddFeed("Доступ открыт — получение нового кода…");
}

std::vector<std::string> Agent::stopEverything() {
  // Shutdown sets closing_ first and then closes the watch for good: a start that raced with
  // it (it tests isClosing before starting) finds the watch closed.
  if (isClosing()) {
    watch_.close();
  } else {
    watch_.stop();
  }
  stopStream();
  webrtc_.stopAll();
  releaseHeldInput();
  releaseAllModifiers();
  // Also marks the records, so a chunk in flight answers "interrupted" instead of failing on a
  // vanished file (or, worse, finishing after access was closed).
  return uploads_.dropAll();
}

void Agent::reportEndedProcesses(size_t n, CommandMarks::Cause cause) {
  const bool one = cause == CommandMarks::Cause::commandStopped;
  AddFeed(fmt::format("Остановлено процессов, оставленных {}: {}", one ? "командой" : "командами специалиста", n));
  const char* why = one                                              ? "команда остановлена"
                    : cause == CommandMarks::Cause::operatorLeft ? "специалист отключился"
                    : cause == CommandMarks::Cause::accessClosed ? "доступ закрыт"
                                                                 : "агент завершает работу";
  Audit("процессы команд остановлены: {} ({})", n, why);
}

void Agent::CloseAccess() {
  std::shared_ptr<ws::Conn> conn;
  base::CancelFunc dialCancel, sessionCancel;
  {
    base::MutexLock g(mu_);
    if (closing_ || paused_) return;
    paused_ = true;
    shown_.Code.clear();
    shown_.Kind = kClosed;
    shown_.Status = kStatusClosed;
    shown_.OperatorName.clear();
    shown_.OperatorAvatar.clear();
    shown_.OperatorConnectedAt = {};
    shown_.ScreenEnabled = shown_.InputEnabled = false;
    forgetScreenViewLocked();
    conn = std::exchange(conn_, nullptr);
    dialCancel = std::exchange(dialCancel_, nullptr);
    sessionCancel = std::exchange(sessionCancel_, nullptr);
  }
  if (dialCancel) dialCancel();
  if (sessionCancel) sessionCancel();
  const std::vector<std::string> dropped = stopEverything();
  marks_.closeAll(CommandMarks::Cause::accessClosed);
  if (conn) conn->Close();
  signalWake();
  AddFeed("Доступ закрыт пользователем");
  tellUploadsDropped(dropped);
}

void Agent::StartElevated(std::string_view code, std::string_view secret) {
  base::knownSecrets().add(base::trimSpace(code));
  base::knownSecrets().add(base::trimSpace(secret));
  {
    base::MutexLock g(mu_);
    elevateCode_ = std::string(base::trimSpace(code));
    elevateSecret_ = std::string(base::trimSpace(secret));
  }
  OpenAccess();
}

void Agent::Shutdown(std::string_view reason) {
  std::shared_ptr<ws::Conn> conn;
  base::CancelFunc dialCancel, sessionCancel;
  {
    base::MutexLock g(mu_);
    if (closing_) return;
    closing_ = true;
    shown_.ScreenEnabled = shown_.InputEnabled = false;
    conn = std::exchange(conn_, nullptr);
    dialCancel = std::exchange(dialCancel_, nullptr);
    sessionCancel = std::exchange(sessionCancel_, nullptr);
  }
  if (dialCancel) dialCancel();
  if (sessionCancel) sessionCancel();
  tellUploadsDropped(stopEverything());
  marks_.endAll();
  if (conn) conn->Close();
  signalWake();
  Audit("==== Сессия завершена: {}", reason);
}

// ---- relay loop

// The URL of the next dial: the elevation pair goes on the first dial after StartElevated only.
std::string Agent::dialURL() {
  std::string code, secret;
  {
    base::MutexLock g(mu_);
    code = std::exchange(elevateCode_, {});
    secret = std::exchange(elevateSecret_, {});
  }
  if (code.empty() || secret.empty()) return relay_;
  auto url = setQueryParams(relay_, {{"elevate_code", code}, {"elevate_secret", secret}});
  return url ? *url : relay_;
}

void Agent::Run() {
  for (;;) {
    {
      base::MutexLock g(mu_);
      if (closing_) return;
    }
    if (isPaused()) {
      wakeCh_.wait();
      continue;
    }
    // A wake-up left from before this pass says nothing new: the state is read fresh below,
    // and it must not cut the next redial pause short.
    wakeCh_.tryTake();
    setStatus(kConnecting, kStatusConnecting);

    auto [dialCtx, cancelDial] = base::Context::withTimeout(base::Context::background(), timings_.dialTimeout);
    uint64_t period;
    {
      base::MutexLock g(mu_);
      if (closing_ || paused_) {
        cancelDial();
        continue;
      }
      dialCancel_ = cancelDial;
      period = accessPeriod_;
    }
    const std::string url = dialURL();
    auto conn = ops_.dial(dialCtx, url);
    cancelDial();
    {
      base::MutexLock g(mu_);
      dialCancel_ = nullptr;
    }

    if (!conn) {
      if (isClosing() || isPaused()) continue;
      setStatus(kConnecting, kStatusRetrying);
      // The dial error may quote the URL; never let a query (elevation secret) reach the log.
      Audit("ошибка подключения к relay: {}", base::redactURLs(conn.error().text()));
      pauseBeforeRedial(period, timings_.redialAfterFailure);
      continue;
    }

    serve(*conn);

    if (isClosing()) return;
    if (isPaused()) continue;

    tellUploadsDropped(uploads_.dropAll());
    // The window stops showing a connected operator at once, not only when the redial starts.
    set([&]() REQUIRES(mu_) {
      shown_.Code.clear();
      forgetOperatorsLocked();
      shown_.Kind = kConnecting;
      shown_.Status = kStatusRetrying;
    });
    releaseAllModifiers();
    AddFeed("Связь с сервером прервалась, переподключаемся");
    pauseBeforeRedial(period, timings_.redialAfterDrop);
  }
}

void Agent::drainTasksForTest() {
  commands_.waitIdle();
}

}  // namespace agent
