#include "agent-win/ui_bridge.h"

#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <ctime>

#include "internal/platform/api/window.h"
#include "internal/platform/common/chat_model.h"
#include "build_settings.h"

namespace agentwin {

namespace {
// The bridge the window's callbacks reach. Set and cleared on the GUI thread; atomic because
// tests create bridges on other threads too.
std::atomic<Bridge*> gBridge{nullptr};

constexpr const char* kCheckUpdates = "Проверить обновления";

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void appendLine(std::string& out, const char* stamp, const std::string& text) {
  if (!out.empty()) out += '\n';
  out += stamp;
  out += text;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::pair<std::string, std::string> feedTexts(const std::vector<agent::EventPtr>& feed) {
  std::string normal, detailed;
  for (const auto& e : feed) {
    const std::time_t t = std::chrono::system_clock::to_time_t(e->At);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    appendLine(normal, stamp, e->Text);
    appendLine(detailed, stamp, e->Detail.empty() ? e->Text : e->Detail);
  }
  return {std::move(normal), std::move(detailed)};
}

namespace {
// The window's switch bits, by the agent's permissions.
constexpr std::pair<int32_t, agent::Permission> kSwitchBits[] = {
    {MM_UI_PERM_SCREEN, agent::Permission::kScreen},   {MM_UI_PERM_CONTROL, agent::Permission::kControl},
    {MM_UI_PERM_FILES, agent::Permission::kFiles},     {MM_UI_PERM_EXEC, agent::Permission::kExec},
    {MM_UI_PERM_CLIPBOARD, agent::Permission::kClipboard},
};
}  // namespace

uint32_t permissionMask(const agent::Permissions& p) {
  uint32_t mask = 0;
  for (auto [bit, permission] : kSwitchBits) {
    if (p.allows(permission)) mask |= 1u << bit;
  }
  return mask;
}

void Bridge::setPermission(int32_t permission, bool allowed) {
  for (auto [bit, p] : kSwitchBits) {
    if (bit == permission) agent_.SetPermission(p, allowed);
  }
}

std::string chatRecords(const std::vector<agent::ChatPtr>& chat) {
  std::vector<ui::ChatEntry> entries;
  entries.reserve(chat.size());
  for (const auto& m : chat) {
    entries.push_back({std::chrono::duration_cast<std::chrono::seconds>(m->At.time_since_epoch()).count(),
                       m->FromUser, m->From, m->Text});
  }
  return ui::encodeChat(entries);
}

bool Bridge::sendChat(std::string text) {
  if (agent::cleanChatText(text).empty() || agent_.Snapshot().Kind != agent::kOperatorConnected) return false;
  return tasks_.spawn([this, text = std::move(text)] {
    if (auto st = agent_.SendChat(text); !st) agent_.AddFeed("Сообщение специалисту не отправлено: " + st.error().text());
  });
}

int64_t connectedAtFor(const agent::AgentSnapshot& s) {
  if (s.Kind != agent::kOperatorConnected || s.OperatorConnectedAt == agent::WallTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(s.OperatorConnectedAt.time_since_epoch()).count();
}

namespace {
// An updater operation that is not there fails like an unreachable server.
UpdateOps completed(UpdateOps u) {
  if (!u.check) {
    u.check = [](const base::Ctx&) -> base::Result<updater::CheckResult> {
      return base::fail("обновление недоступно");
    };
  }
  if (!u.apply) {
    u.apply = [](const base::Ctx&, const updater::Manifest&) -> base::Status {
      return base::fail("обновление недоступно");
    };
  }
  return u;
}
}  // namespace

Bridge::Bridge(agent::Agent& a, UIOps ui, UpdateOps update, BridgeConfig config)
    : agent_(a),
      ui_(std::move(ui)),
      update_(completed(std::move(update))),
      config_(std::move(config)),
      hub_(std::make_shared<Hub>()) {
  hub_->requestRefresh = ui_.requestRefresh;
  std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context::background());
}

Bridge::~Bridge() {
  if (started_) agent_.SetNotify(nullptr);
  Bridge* self = this;
  gBridge.compare_exchange_strong(self, nullptr);
  {
    base::MutexLock g(waitMu_);
    stopping_ = true;
  }
  waitCv_.notify_all();
  cancel_();
  if (signalThread_.joinable()) {
    // The watch waits in sigwait; a signal aimed at its thread ends the wait.
    pthread_kill(signalThread_.native_handle(), SIGTERM);
    signalThread_.join();
  }
  tasks_.join();
}

std::string Bridge::offeredVersion() {
  base::MutexLock g(updateMu_);
  return offeredVersion_;
}

Bridge* Bridge::current() { return gBridge.load(); }

void Bridge::start() {
  started_ = true;
  gBridge.store(this);
  ui_.setVersion(config_.version.c_str());
  if (!config_.logo.empty()) ui_.setLogo(config_.logo.data(), static_cast<int32_t>(config_.logo.size()));
  // The hook holds the hub, not the bridge: a notification already under way when the bridge
  // goes only asks for a refresh that nobody answers.
  agent_.SetNotify([hub = hub_] { hub->request(); });
  if (config_.watchSignals) {
    // The watch thread must never take the default action of the signals it waits for,
    // whatever the caller's mask is: it starts with them blocked.
    sigset_t set = stopSignals(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    signalThread_ = std::thread([this] { watchSignals(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  tasks_.spawn([this] { startupCheck(); });
  refresh();
}

void Bridge::run() {
  start();
  ui_.run();
}

void Bridge::watchSignals() {
  const sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  {
    base::MutexLock g(waitMu_);
    if (stopping_) return;
  }
  ui_.stop();
}

void Bridge::refresh() {
  hub_->pending.store(false);  // before the snapshot: a change after it asks again
  const agent::AgentSnapshot s = agent_.Snapshot();

  // Feed entries are immutable and shared, so the same pointers mean the same texts.
  if (s.Feed != shownFeed_) {
    std::tie(normalText_, detailedText_) = feedTexts(s.Feed);
    shownFeed_ = s.Feed;
  }
  if (!avatarSent_ || s.OperatorAvatar != shownAvatar_) {
    shownAvatar_ = s.OperatorAvatar;
    avatarSent_ = true;
    ui_.setAvatar(shownAvatar_.empty() ? nullptr : shownAvatar_.data(),
                  static_cast<int32_t>(shownAvatar_.size()));
  }
  ui_.setConnectedAt(connectedAtFor(s));
  // Before the update: the window applies switches and header with the state that follows.
  if (const uint32_t mask = permissionMask(s.UserPermissions); shownPermissions_ != mask) {
    shownPermissions_ = mask;
    ui_.setPermissions(mask);
  }
  std::string names;
  for (size_t i = 0; i < s.Operators.size(); ++i) {
    if (i > 0) names += '\n';
    names += s.Operators[i];
  }
  if (!shownOperators_ || shownOperators_->first != names || shownOperators_->second != s.ControlHolder) {
    shownOperators_.emplace(names, s.ControlHolder);
    ui_.setOperators(names.c_str(), s.ControlHolder.c_str());
  }
  // Messages are immutable and shared, like feed entries.
  if (shownChat_ != s.Chat) {
    shownChat_ = s.Chat;
    ui_.setChat(chatRecords(s.Chat).c_str());
  }
  ui_.update(s.Code.c_str(), s.Kind, s.Status.c_str(), normalText_.c_str(), detailedText_.c_str());

  UpdateButton button;
  bool changed = false;
  {
    base::MutexLock g(updateMu_);
    if (buttonSeq_ != shownButtonSeq_) {
      button = button_;
      shownButtonSeq_ = buttonSeq_;
      changed = true;
    }
  }
  if (changed) ui_.setUpdateBtn(button.title.c_str(), button.style, button.enabled ? 1 : 0);
}

int Bridge::toggleAccess() {
  if (agent_.isPaused()) {
    agent_.OpenAccess();
    // Not opened when the agent is already shutting down.
    return agent_.isPaused() ? 0 : 1;
  }
  agent_.CloseAccess();
  return 0;
}

void Bridge::checkUpdate() {
  {
    base::MutexLock g(updateMu_);
    if (updateBusy_) return;
    updateBusy_ = true;
  }
  if (!tasks_.spawn([this] { updateFlow(); })) {
    base::MutexLock g(updateMu_);
    updateBusy_ = false;
  }
}

void Bridge::setUpdateButtonLocked(std::string title, int style, bool enabled) {
  button_ = {std::move(title), style, enabled};
  ++buttonSeq_;
}

void Bridge::setUpdateButton(std::string title, int style, bool enabled) {
  {
    base::MutexLock g(updateMu_);
    setUpdateButtonLocked(std::move(title), style, enabled);
  }
  hub_->request();
}

bool Bridge::sleepFor(base::Duration d) {
  base::MutexLock lk(waitMu_);
  return !config_.clock->waitFor(lk.native(), waitCv_, d, [&]() REQUIRES(waitMu_) { return stopping_; });
}

void Bridge::startupCheck() {
  if (!sleepFor(config_.startupDelay)) return;
  {
    base::MutexLock g(updateMu_);
    if (updateBusy_) return;
  }
  auto [ctx, cancel] = base::Context::withTimeout(ctx_, config_.startupCheckLimit);
  auto r = update_.check(ctx);
  cancel();
  if (!r || !r->newer) return;
  const std::string version = r->manifest.Version;
  {
    // The flag and the button change together: a flow started meanwhile keeps its button.
    base::MutexLock g(updateMu_);
    offeredVersion_ = version;
    if (updateBusy_) return;
    setUpdateButtonLocked("Обновить до " + version, 1, true);
  }
  hub_->request();
  agent_.AddFeed(fmt::format("Доступно обновление {} — нажмите «Обновить»", version));
}

void Bridge::updateFlow() {
  // Every way out clears updateBusy_. Where the flow ends on an enabled button, both change
  // under one lock, so a click on that button is never ignored as "still busy".
  bool finished = false;
  struct ClearBusy {
    Bridge* b;
    bool& finished;
    ~ClearBusy() {
      if (finished) return;
      base::MutexLock g(b->updateMu_);
      b->updateBusy_ = false;
    }
  } clearBusy{this, finished};
  auto finish = [&](const std::function<void()>& changeLocked) EXCLUDES(updateMu_) {
    {
      base::MutexLock g(updateMu_);
      changeLocked();
      updateBusy_ = false;
    }
    finished = true;
    hub_->request();
  };

  setUpdateButton("Проверка обновлений…", 2, false);
  agent_.AddFeed("Проверка обновлений…");
  auto [ctx, cancel] = base::Context::withTimeout(ctx_, config_.checkLimit);
  auto r = update_.check(ctx);
  cancel();
  if (!r) {
    agent_.AddFeed("Не удалось проверить обновления: " + r.error().text());
    finish([&]() REQUIRES(updateMu_) {
      if (offeredVersion_.empty()) {
        setUpdateButtonLocked(kCheckUpdates, 0, true);
      } else {
        setUpdateButtonLocked("Обновить до " + offeredVersion_, 1, true);
      }
    });
    return;
  }
  if (!r->newer) {
    agent_.AddFeed(fmt::format("Установлена последняя версия ({})", build::kCurrentVersion));
    finish([&]() REQUIRES(updateMu_) {
      offeredVersion_.clear();
      setUpdateButtonLocked(kCheckUpdates, 0, true);
    });
    return;
  }

  const std::string version = r->manifest.Version;
  {
    base::MutexLock g(updateMu_);
    offeredVersion_ = version;
  }
  agent_.AddFeed(fmt::format("Найдена версия {} — скачиваю и обновляю…", version));
  setUpdateButton("Обновляю до " + version + "…", 2, false);
  auto [applyCtx, applyCancel] = base::Context::withTimeout(ctx_, config_.applyLimit);
  auto applied = update_.apply(applyCtx, r->manifest);
  applyCancel();
  if (!applied) {
    agent_.AddFeed("Ошибка обновления: " + applied.error().text());
    finish([&]() REQUIRES(updateMu_) { setUpdateButtonLocked("Обновить до " + version, 1, true); });
    return;
  }
  agent_.AddFeed("Обновление установлено — перезапускаю приложение…");
  if (sleepFor(config_.restartDelay)) ui_.stop();
}

}  // namespace agentwin

// ---- the window's callbacks

namespace agentwin {
namespace {

int onToggleAccess(void) {
  auto* b = Bridge::current();
  return b ? b->toggleAccess() : 0;
}

void onCheckUpdate(void) {
  if (auto* b = Bridge::current()) b->checkUpdate();
}

void onRefresh(void) {
  if (auto* b = Bridge::current()) b->refresh();
}

void onSetPermission(int32_t permission, int allowed) {
  if (auto* b = Bridge::current()) b->setPermission(permission, allowed != 0);
}

int onSendChat(const char* text) {
  auto* b = Bridge::current();
  return b && text && b->sendChat(text) ? 1 : 0;
}

}  // namespace

const mm_ui_callbacks& windowCallbacks() {
  static constexpr mm_ui_callbacks kCallbacks{onToggleAccess, onCheckUpdate, onRefresh, onSetPermission,
                                              onSendChat};
  return kCallbacks;
}

}  // namespace agentwin
