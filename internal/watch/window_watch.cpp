// Tells the user which applications come to the front while an operator is connected.
#include "internal/watch/window_watch.h"

#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "internal/platform/api/window_watch.h"
#include "internal/base/text.h"

namespace watch {

namespace {

constexpr std::string_view kOwnTitle = "вельмар — поддержка";

constexpr std::array kSystemBases = {
    "dwm",         "dock",          "csrss",        "consent",           "lockapp",
    "userinit",    "searchapp",     "spotlight",    "pickerhost",        "searchhost",
    "loginwindow", "windowserver",  "controlcenter", "textinputhost",    "screensaverengine",
    "credentialuibroker", "notificationcenter", "shellexperiencehost", "applicationframehost",
    "startmenuexperiencehost"};
constexpr std::array kSystemNames = {"dock", "spotlight", "loginwindow", "control center", "notification center"};
constexpr std::array kExplorerShellClasses = {"progman", "workerw", "shell_traywnd", "shell_secondarytraywnd",
                                              "notifyiconoverflowwindow"};

struct ExactName {
  std::string_view base;
  std::string_view name;
};
constexpr ExactName kExactBases[] = {
    {"wt", "Терминал"},        {"cmd", "Терминал"},          {"pwsh", "Терминал"},
    {"iterm2", "Терминал"},    {"terminal", "Терминал"},     {"powershell", "Терминал"},
    {"windowsterminal", "Терминал"},
    {"1cv8", "1С:Предприятие"}, {"1cv8c", "1С:Предприятие"}, {"1cv8s", "1С:Предприятие"},
    {"chrome", "Google Chrome"}, {"msedge", "Microsoft Edge"}, {"firefox", "Firefox"},
    {"yandex", "Яндекс Браузер"}, {"browser", "Яндекс Браузер"},
    {"rk7man", "R-Keeper 7"},  {"dosbox", "R-Keeper 7"},
    {"iikofront", "iikoFront"}, {"iikooffice", "iikoOffice"},
    {"finder", "Finder"},      {"notepad", "Блокнот"},       {"systemsettings", "Параметры Windows"},
};

template <class Array>
bool contains(const Array& a, std::string_view s) {
  for (std::string_view x : a) {
    if (x == s) return true;
  }
  return false;
}

bool endsWithExe(std::string_view s) {
  if (s.size() < 4) return false;
  return base::lowerText(s.substr(s.size() - 4)) == ".exe";
}

// Rule 8: well-known applications by a part of their executable, name or bundle.
std::string bySubstring(const std::string& combined, const std::string& bundle) {
  auto has = [&](std::string_view s) { return combined.find(s) != std::string::npos; };
  if (has("google chrome") || bundle.find("com.google.chrome") != std::string::npos) return "Google Chrome";
  if (has("microsoft edge") || bundle.find("com.microsoft.edgemac") != std::string::npos) return "Microsoft Edge";
  if (has("firefox")) return "Firefox";
  if (has("yandex")) return "Яндекс Браузер";
  if (has("iikofront") || has("resto.front")) return "iikoFront";
  if (has("iikooffice") || has("backoffice")) return "iikoOffice";
  if (has("rkeeper") || has("rk7man")) return "R-Keeper 7";
  if (has("1cv8")) return "1С:Предприятие";
  if (has("velmar-app") || (has("velmar") && !has("support") && !has("console"))) return "Вельмар";
  return {};
}

}  // namespace

std::string truncateRunes(std::string_view text, int max) {
  text = base::trimSpace(text);
  if (max <= 0 || base::runeCount(text) <= static_cast<size_t>(max)) return std::string(text);
  size_t i = 0;
  for (int n = 0; n < max; ++n) base::decodeRune(text, i);
  std::string out(text.substr(0, i));
  // Trailing white space only: trimSpace of the prefix also trims nothing at its front now.
  out = std::string(base::trimSpace(out));
  return out + "…";
}

std::string baseExecutableName(std::string_view path) {
  path = base::trimSpace(path);
  auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string friendlyAppName(int64_t pid, std::string_view executable, std::string_view appName,
                            std::string_view bundleID, std::string_view title, std::string_view windowClass,
                            int64_t ownPid, std::string_view ownBundle) {
  std::string base = base::lowerText(baseExecutableName(executable));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  const std::string name = base::lowerText(base::trimSpace(appName));
  const std::string bundle = base::lowerText(base::trimSpace(bundleID));
  const std::string cls = base::lowerText(base::trimSpace(windowClass));
  const std::string_view rawTitle = base::trimSpace(title);
  const std::string lowTitle = base::lowerText(rawTitle);

  if (pid != 0 && ownPid != 0 && pid == ownPid) return {};
  if (base.empty() && name.empty() && lowTitle.empty()) return {};
  // Bundles are compared only when both exist: otherwise every application without one
  // (all of them on Linux) would count as the agent.
  const std::string own = base::lowerText(base::trimSpace(ownBundle));
  if (base.starts_with("velmar-support") || base.starts_with("velmarsupport") ||
      (!bundle.empty() && !own.empty() && bundle == own) || name.find(kOwnTitle) != std::string::npos ||
      lowTitle.find(kOwnTitle) != std::string::npos) {
    return {};
  }
  if (base == "explorer") {
    const bool shell = contains(kExplorerShellClasses, cls) || cls.find("overflowxaml") != std::string::npos;
    return !lowTitle.empty() && lowTitle != "program manager" && !shell ? "Проводник" : "";
  }
  if (contains(kSystemBases, base) || contains(kSystemNames, name)) return {};
  for (const auto& e : kExactBases) {
    if (base == e.base) return std::string(e.name);
  }
  if (auto n = bySubstring(base + " " + name + " " + bundle, bundle); !n.empty()) return n;
  if (name == "finder" || bundle == "com.apple.finder") return "Finder";
  if (name == "terminal" || name == "терминал" || bundle == "com.apple.terminal" ||
      bundle.find("iterm2") != std::string::npos) {
    return "Терминал";
  }

  if (!base::trimSpace(appName).empty()) return truncateRunes(appName, kFriendlyNameMax);
  std::string exe = baseExecutableName(executable);
  if (endsWithExe(exe)) exe.resize(exe.size() - 4);
  if (!exe.empty()) return truncateRunes(exe, kFriendlyNameMax);
  return truncateRunes(rawTitle, kFriendlyNameMax);
}

// ---- the watcher

WindowWatcher::WindowWatcher(WindowWatchOps ops, FeedSink feed)
    : ops_(std::move(ops)), feed_(std::move(feed)), ownPid_(ops_.ownPid ? ops_.ownPid() : 0) {}

void WindowWatcher::step() {
  std::vector<int64_t> ids;
  for (const auto& [pid, name] : open_) ids.push_back(pid);
  for (int64_t pid : ids) {
    if (ops_.isProcessAlive(pid)) continue;
    auto it = open_.find(pid);
    const std::string name = std::move(it->second);
    open_.erase(it);
    bool another = false;
    for (const auto& [other, otherName] : open_) {
      if (otherName == name && ops_.isProcessAlive(other)) {
        another = true;
        break;
      }
    }
    if (another) continue;
    if (lastName_ == name) lastName_.clear();
    feed_("Закрыл: " + name, "");
  }

  const ForegroundWindow fw = ops_.getForegroundWindow();
  if (!fw.found) return;
  std::string name =
      friendlyAppName(fw.pid, fw.executable, fw.appName, fw.bundleID, fw.title, fw.windowClass, ownPid_);
  if (name.empty()) return;
  if (fw.pid > 0) open_[fw.pid] = name;
  if (name == lastName_) return;
  lastName_ = name;
  std::string detail;
  const std::string_view title = base::trimSpace(fw.title);
  if (!title.empty() && base::lowerText(title) != base::lowerText(name)) {
    detail = "Открыл: " + name + " (" + truncateRunes(title, kTitleMax) + ")";
  }
  feed_("Открыл: " + name, std::move(detail));
}

// ---- native reader

ForegroundWindow getForegroundWindow() {
  ForegroundWindow fw;
  char name[256], bundle[256], exe[256];
  int64_t pid = 0;
  if (!mm_frontmost_app(&pid, name, sizeof name, bundle, sizeof bundle, exe, sizeof exe) || pid < 1) return fw;
  fw.pid = pid;
  fw.executable = exe;
  fw.appName = name;
  fw.bundleID = bundle;
  fw.found = true;
  return fw;
}

bool isProcessAlive(int64_t pid) { return pid > 0 && mm_is_pid_running(pid); }

std::string_view ownBundleIdentifier() {
  static const std::string id = [] {
    char buf[256];
    return mm_own_bundle_id(buf, sizeof buf) ? std::string(buf) : std::string{};
  }();
  return id;
}

WindowWatchOps nativeWindowWatchOps() {
  return {[] { return getForegroundWindow(); }, [](int64_t pid) { return isProcessAlive(pid); },
          [] { return static_cast<int64_t>(::getpid()); }};
}

// ---- the watch task

ForegroundWatch::ForegroundWatch(WindowWatchOps ops, FeedSink feed, const base::Clock& clock)
    : ops_(std::move(ops)), feed_(std::move(feed)), clock_(clock) {}

ForegroundWatch::~ForegroundWatch() { close(); }

void ForegroundWatch::start() {
  base::MutexLock g(mu_);
  if (cancel_ || closed_) return;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  // Spawned under mu_, so a close() that follows always finds this watch to cancel.
  tasks_.spawn([this, ctx = ctx] {
    run(ctx);
    {
      base::MutexLock g(mu_);
      ++ended_;
    }
    endedCv_.notify_all();
  });
  cancel_ = std::move(cancel);
  ++started_;
}

void ForegroundWatch::stop() {
  base::CancelFunc cancel;
  uint64_t started;
  {
    base::MutexLock g(mu_);
    cancel = std::exchange(cancel_, nullptr);
    started = started_;
  }
  if (cancel) cancel();
  base::MutexLock lk(mu_);
  lk.wait(endedCv_, [&]() REQUIRES(mu_) { return ended_ >= started; });
}

void ForegroundWatch::close() {
  base::CancelFunc cancel;
  {
    base::MutexLock g(mu_);
    closed_ = true;
    cancel = std::exchange(cancel_, nullptr);
  }
  if (cancel) cancel();
  tasks_.join();
}

void ForegroundWatch::run(const base::Ctx& ctx) {
  WindowWatcher watcher(ops_, feed_);
  base::TimePoint next = clock_.now();
  watcher.step();
  for (;;) {
    next += kWindowWatchEvery;
    if (!base::sleepFor(ctx, clock_, next - clock_.now())) return;
    watcher.step();
  }
}

}  // namespace watch
