// The bridge between the agent and the support window: hands the main thread to the window's
// event loop, shows every change of the agent's state, answers the access and update buttons
// and runs the update flow.
//
// The window is refreshed from its own thread: the agent's notify hook only asks for a
// refresh (at most one pending), and the GUI thread then takes the snapshot itself, so an
// older state can never be applied over a newer one. The update button's state is kept here
// under updateMu_ and reaches the window the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/platform/api/window.h"
#include "internal/updater/updater.h"

namespace agentwin {

// The window's entry points (platform/api/window.h) as the bridge calls them; nativeUIOps() has the real
// ones, tests substitute recorders. Each must copy its arguments and return without blocking
// (run excepted).
struct UIOps {
  std::function<void(const char* version)> setVersion;
  std::function<void(const void* bytes, int32_t length)> setLogo;
  std::function<void(const void* bytes, int32_t length)> setAvatar;
  std::function<void(int64_t unixSeconds)> setConnectedAt;
  std::function<void(const char* code, int32_t kind, const char* status, const char* normal,
                     const char* detailed)>
      update;
  std::function<void(const char* title, int32_t style, int enabled)> setUpdateBtn;
  std::function<void(uint32_t mask)> setPermissions = [](uint32_t) {};
  std::function<void(const char* namesByLine, const char* controlHolder)> setOperators = [](const char*,
                                                                                             const char*) {};
  std::function<void(const char* records)> setChat = [](const char*) {};
  // Must make the GUI thread call Bridge::refresh (through the window's onRefresh) soon.
  std::function<void()> requestRefresh;
  std::function<void()> run;
  std::function<void()> stop;
};

// The updater as the update flow calls it; nativeUpdateOps() has the real one.
struct UpdateOps {
  std::function<base::Result<updater::CheckResult>(const base::Ctx&)> check;
  std::function<base::Status(const base::Ctx&, const updater::Manifest&)> apply;
};

UIOps nativeUIOps();
// The callbacks handed to the window at init: they reach the current Bridge, if any.
const mm_ui_callbacks& windowCallbacks();
UpdateOps nativeUpdateOps();
// Removes what an earlier installation left behind; once at start, errors ignored.
void cleanupAfterUpdate();
// The embedded logo (PNG).
std::span<const unsigned char> logoPng();

struct BridgeConfig {
  std::string version;                  // shown as is, e.g. "v1.0.0"
  std::span<const unsigned char> logo;  // PNG; empty: none sent
  bool watchSignals = false;            // SIGINT/SIGTERM stop the window (blocked beforehand)
  base::Duration startupDelay = std::chrono::seconds(2);
  base::Duration startupCheckLimit = std::chrono::seconds(15);
  base::Duration checkLimit = std::chrono::seconds(20);
  base::Duration applyLimit = std::chrono::seconds(180);
  base::Duration restartDelay = std::chrono::milliseconds(300);
  const base::Clock* clock = &base::Clock::system();
};

// Update-button states as the window gets them.
struct UpdateButton {
  std::string title;
  int style = 0;  // 0 normal, 1 update available, 2 busy
  bool enabled = true;
  bool operator==(const UpdateButton&) const = default;
};

// The two feed texts: one "[HH:MM:SS] text" line per event (local time), oldest first, no
// line feed after the last; the detailed one uses the detail where there is one.
std::pair<std::string, std::string> feedTexts(const std::vector<agent::EventPtr>& feed);
// The conversation as mm_ui_set_chat takes it.
std::string chatRecords(const std::vector<agent::ChatPtr>& chat);
// The permission switches as the window's mask (bit MM_UI_PERM_* set: allowed).
uint32_t permissionMask(const agent::Permissions& p);
// The operator's connection time in Unix seconds while one is connected; 0 otherwise.
int64_t connectedAtFor(const agent::AgentSnapshot& s);

class Bridge {
 public:
  Bridge(agent::Agent& a, UIOps ui, UpdateOps update, BridgeConfig config);
  // Uninstalls the hook and the callbacks, cancels the update work and joins every task.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Everything before the event loop: becomes the process's bridge (the window's callbacks
  // reach it), sends version and logo, installs the notify hook, starts the signal watch and
  // the start-up update check, and shows the current state. On the GUI thread.
  void start();
  // start(), then the window's event loop until it stops.
  void run();

  // The window's callbacks, on the GUI thread.
  int toggleAccess();
  // A permission switch (its MM_UI_PERM_* bit) turned on or off by the user.
  void setPermission(int32_t permission, bool allowed);
  // The user's answer: sent off the GUI thread (a slow relay must not freeze the window);
  // false when there is nothing to send or nobody to send it to.
  bool sendChat(std::string text);
  void checkUpdate() EXCLUDES(updateMu_);
  // Takes a snapshot and pushes it (and a changed update button) to the window.
  void refresh() EXCLUDES(updateMu_);

  // The version the last successful check offered ("" when none).
  std::string offeredVersion() EXCLUDES(updateMu_);

  // The bridge the window's callbacks reach; null when none has started.
  static Bridge* current();

 private:
  struct Hub {
    std::atomic<bool> pending{false};
    std::function<void()> requestRefresh;
    void request() {
      if (!pending.exchange(true)) requestRefresh();
    }
  };

  void watchSignals() EXCLUDES(waitMu_);
  void startupCheck() EXCLUDES(updateMu_, waitMu_);
  void updateFlow() EXCLUDES(updateMu_, waitMu_);
  void setUpdateButtonLocked(std::string title, int style, bool enabled) REQUIRES(updateMu_);
  void setUpdateButton(std::string title, int style, bool enabled) EXCLUDES(updateMu_);
  // Waits on the bridge's clock; false when the bridge is being destroyed.
  bool sleepFor(base::Duration d) EXCLUDES(waitMu_);

  agent::Agent& agent_;
  const UIOps ui_;
  const UpdateOps update_;
  const BridgeConfig config_;
  const std::shared_ptr<Hub> hub_;  // shared with the notify hook, which may outlive us
  base::Ctx ctx_;                   // cancelled on destruction: ends update work
  base::CancelFunc cancel_;
  bool started_ = false;

  base::Mutex updateMu_;
  bool updateBusy_ GUARDED_BY(updateMu_) = false;
  std::string offeredVersion_ GUARDED_BY(updateMu_);
  UpdateButton button_ GUARDED_BY(updateMu_){"Проверить обновления", 0, true};
  // Counts changes of button_; 0 is the window's own initial state.
  uint64_t buttonSeq_ GUARDED_BY(updateMu_) = 0;

  // ---- GUI thread only
  uint64_t shownButtonSeq_ = 0;
  std::vector<agent::EventPtr> shownFeed_;
  std::string normalText_, detailedText_;
  std::string shownAvatar_;
  bool avatarSent_ = false;
  std::optional<uint32_t> shownPermissions_;
  std::optional<std::pair<std::string, std::string>> shownOperators_;
  std::optional<std::vector<agent::ChatPtr>> shownChat_;

  base::Mutex waitMu_;
  std::condition_variable waitCv_;
  bool stopping_ GUARDED_BY(waitMu_) = false;

  std::thread signalThread_;
  base::TaskGroup tasks_;  // start-up check and update flows; last member: joined first
};

// Runs on the main thread until the user quits, SIGINT/SIGTERM arrives or an update has been
// installed. The caller must have blocked SIGINT and SIGTERM in every thread
// (blockStopSignals before any thread starts) and called initUI.
void runUI(agent::Agent& a);

// Creates the window's application; on the main thread, before the agent's threads start.
base::Status initUI();
// Releases the window's application once runUI has returned (main thread).
void shutdownUI();

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, so
// that one thread receives them with sigwait.
void blockStopSignals();

}  // namespace agentwin
