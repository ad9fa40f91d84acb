// What the support window shows, as functions of its stored values and its content size.
// Platform-neutral: the Qt window (platform/linux/window.cpp) and a native macOS one only realise these
// decisions, so they are tested here with tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agentwin::ui {

// ---- texts of the window
inline constexpr const char* kWindowTitle = "Вельмар — Поддержка";
inline constexpr const char* kDefaultVersion = "v1.4.2";
inline constexpr const char* kInitialStatus = "Доступ закрыт";
inline constexpr const char* kStatusCaption = "Активная сессия специалиста";
inline constexpr const char* kTimerCaption = "Активная сессия";
inline constexpr const char* kCodePlaceholder = "— — —";
inline constexpr const char* kCopyTitle = "Скопировать код";
inline constexpr const char* kCopiedTitle = "Скопировано ✓";
inline constexpr const char* kCodeCaption = "Сообщите этот код сотруднику техподдержки «Вельмар»";
inline constexpr const char* kFeedHeader = "Лента событий";
inline constexpr const char* kFeedNormal = "Обычный";
inline constexpr const char* kFeedDetailed = "Подробный";
inline constexpr const char* kCheckUpdates = "Проверить обновления";
inline constexpr const char* kConsent =
    "Нажимая «Предоставить доступ», вы разрешаете специалисту «Вельмар» видеть экран, управлять "
    "мышью/клавиатурой, выполнять команды настройки и передавать файлы. Закрытие окна сразу прекращает "
    "доступ.";
inline constexpr const char* kGrantAccess = "Предоставить доступ";
inline constexpr const char* kStopAccess = "Остановить доступ";
inline constexpr const char* kAppMenu = "Вельмар — Поддержка";
inline constexpr const char* kQuitItem = "Закрыть доступ и выйти";
inline constexpr const char* kEditMenu = "Правка";
inline constexpr const char* kCutItem = "Вырезать";
inline constexpr const char* kCopyItem = "Копировать";
inline constexpr const char* kPasteItem = "Вставить";
inline constexpr const char* kSelectAllItem = "Выбрать всё";

// The user's permission switches, in the order of their bits (bit i = kPermissionTitles[i]).
inline constexpr const char* kPermissionsHeader = "Разрешено специалисту";
inline constexpr int kPermissionCount = 5;
inline constexpr std::array<const char*, kPermissionCount> kPermissionTitles = {
    "Просмотр экрана", "Управление мышью и клавиатурой", "Передача файлов", "Выполнение команд",
    "Буфер обмена"};
inline constexpr uint32_t kAllPermissions = (1u << kPermissionCount) - 1;
// The status text of a relay that cannot be reached (kind 0, like connecting): told apart by its look.
inline constexpr const char* kStatusRetrying = "Нет связи с сервером поддержки, повторяем…";

inline constexpr int kContentWidth = 500, kContentHeight = 760;
// The smallest size that keeps the feed at 80 with the switches, the conversation and a consent
// of 44 points; minimumContentHeight raises the height for a consent that needs more.
inline constexpr int kMinWidth = 460, kMinHeight = 728;
inline constexpr double kConsentHeight = 44;  // the consent's least height: three lines of 10.5
inline constexpr int kCopyFeedbackMs = 1500;
inline constexpr int kTimerIntervalMs = 1000;

// ---- colours (sRGB, 8-bit components)
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  double a = 1.0;
  bool operator==(const Rgb&) const = default;
};
namespace color {
inline constexpr Rgb kBackground{248, 250, 252};  // window, root
inline constexpr Rgb kGreen{21, 128, 61};      // header, copy button, "Предоставить доступ"
inline constexpr Rgb kRed{220, 38, 38};        // "Остановить доступ"
inline constexpr Rgb kCopied{22, 101, 52};     // copy button while confirming
inline constexpr Rgb kVersion{187, 247, 208};  // version label, timer caption
inline constexpr Rgb kPaleGreen{220, 252, 231};  // initial status, update style 1 background
inline constexpr Rgb kStatusCaption{220, 252, 231, 0.9};
inline constexpr Rgb kAvatarRing{74, 222, 128};
inline constexpr Rgb kBorder{226, 232, 240};  // card, feed
inline constexpr Rgb kCode{15, 23, 42};
inline constexpr Rgb kPlaceholder{148, 163, 184};  // code placeholder, disabled copy button
inline constexpr Rgb kMuted{100, 116, 139};        // code caption, consent, footer
inline constexpr Rgb kFeedHeader{71, 85, 105};
inline constexpr Rgb kFeedText{30, 41, 59};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kLogoBacking{255, 255, 255, 0.96};
inline constexpr Rgb kStatusConnecting{253, 230, 138};
inline constexpr Rgb kStatusRetrying{253, 186, 116};  // orange: no relay, retrying
inline constexpr Rgb kStatusWaiting{186, 230, 253};   // light blue: code issued, waiting
inline constexpr Rgb kStatusClosed{254, 202, 202};
inline constexpr Rgb kUpdateBusyBg{241, 245, 249};
inline constexpr Rgb kUpdateNormalFg{51, 65, 85};
inline constexpr Rgb kUpdateNormalBorder{203, 213, 225};
inline constexpr Rgb kUpdateAvailableFg{22, 101, 52};
inline constexpr Rgb kUpdateAvailableBorder{134, 239, 172};
}  // namespace color

enum class Weight { kRegular, kMedium, kSemibold, kBold };

// The stored values the window is a function of (all texts UTF-8).
struct State {
  std::string appVersion = kDefaultVersion;
  std::string rawCode;
  int connKind = 3;
  std::string connStatus = kInitialStatus;
  std::string feedNormalText;
  std::string feedDetailText;
  bool detailedFeed = false;
  bool copiedFeedbackActive = false;
  std::string updateBtnTitle = kCheckUpdates;
  int updateBtnStyle = 0;
  bool updateBtnEnabled = true;
  bool hasAvatar = false;                  // avatar bytes stored and decoded into an image
  int64_t connectedAt = 0;                 // Unix seconds, 0 = none
  uint32_t permissions = kAllPermissions;  // bit i: kPermissionTitles[i] is on
  std::vector<std::string> operators;      // connected operators' names, in joining order
  std::string controlHolder;               // who holds control; empty when nobody does
};

// ---- frames (x, y from the top-left corner of the parent, y growing downwards)
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Frames {
  double headerHeight = 76;
  bool showAvatar = false, showTimer = false;
  // In the root view.
  Rect header, codeCard, feedHeader, feedMode, feedScroll, updateButton, consent, accessButton, footer;
  // In the header.
  Rect logo, title, version, avatar, timer, timerCaption, status;
  std::optional<Rect> statusCaption;  // none: keep its frame (it is hidden then)
  bool showStatusCaption = false;
  // In the code card.
  Rect codeLabel, copyButton, codeCaption;
  // In the root view: the switches' heading and the switches (two columns, in bit order).
  Rect permissionsHeader;
  std::array<Rect, kPermissionCount> permissionSwitches;
  // In the root view, under the feed: the conversation, the answer's field and its button.
  Rect chatList, chatInput, chatSend;
};

// `avatarShown`: avatar bytes are stored and the avatar view holds the decoded image.
// `consentHeight`: what the consent text needs at the content's width (its word-wrapped height
// in the window's font); the consent gets it, never less than kConsentHeight, and the feed
// gives up the difference.
Frames layoutUI(double width, double height, int connKind, bool avatarShown, int64_t connectedAt,
                double consentHeight = kConsentHeight);
// The window's least content height when the consent needs `consentHeightAtMinWidth` at the
// least width (where it wraps most): the feed keeps its 80 points in every kind.
double minimumContentHeight(double consentHeightAtMinWidth);

// ---- looks
struct ButtonLook {
  std::string title;
  Rgb background, foreground;
  std::optional<Rgb> border;
  double fontSize = 13;
  Weight weight = Weight::kSemibold;
  bool operator==(const ButtonLook&) const = default;
};

enum class CopyLook { kNormal, kDisabled, kUntouched };

struct StateLook {
  double headerHeight = 76;
  std::string statusText;
  Rgb statusColor;
  bool avatarShown = false;   // status without the bullet, avatar view shows the image
  std::string statusCaption;  // under the status while an operator is connected
  ButtonLook accessButton;
  std::string codeText;
  Rgb codeColor;
  bool copyEnabled = false;
  CopyLook copyLook = CopyLook::kNormal;
};

StateLook lookFor(const State& s);

// "Скопировать код" on green, on grey when disabled; "Скопировано ✓" while confirming.
ButtonLook copyButtonLook(CopyLook look);
ButtonLook copiedButtonLook();
// Styles 0 normal, 1 update available, 2 busy (anything else reads as 0). An empty title
// takes the style's own.
ButtonLook updateButtonLook(int style, std::string_view title);

// The caption under the status: "Активная сессия специалиста", or, with several operators or
// a control holder, who is connected and who controls ("Специалисты: А, Б · управление: А").
std::string statusCaptionText(const std::vector<std::string>& operators, const std::string& controlHolder);
// Whether the switch of bit i is on.
inline bool permissionOn(uint32_t permissions, int i) { return (permissions >> i) & 1u; }
// Operator names as mm_ui_set_operators carries them: one per line.
std::vector<std::string> splitOperators(std::string_view lines);

// "123456" → "123 456"; other non-empty codes unchanged (code points, not bytes).
std::string codeText(std::string_view rawCode);
// Elapsed time since connectedAt as "HH:MM:SS" (hours never cut, never negative).
std::string timerText(int64_t nowUnix, int64_t connectedAt);
bool timerShown(int connKind, int64_t connectedAt);
// The feed text the current mode shows.
const std::string& shownFeed(const State& s);

// Texts reaching the window's entry points: null is empty, valid UTF-8 stays, anything else
// is read as ISO-8859-1.
std::string decodeText(const char* s);
std::string decodeText(std::string_view s);

// ---- the permission step after access has been opened
// Platform operations; on Linux both permissions are reported granted and nothing opens.
struct PermissionOps {
  std::function<bool()> screenCaptureGranted = [] { return true; };
  // Shows the system's request where it has not been answered; true when access is granted.
  // It also answers for a grant the check above missed (macOS 15 and later can say "no" there).
  std::function<bool()> requestScreenCapture = [] { return true; };
  std::function<bool()> accessibilityTrusted = [] { return true; };
  std::function<void()> promptAccessibility = [] {};
  std::function<void(const std::string& url)> openSettings = [](const std::string&) {};
};

inline constexpr const char* kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr const char* kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// Asks for what is missing and opens the matching settings pane (screen recording first).
// Only ever run on the user's own action (opening access), never from a background check, so
// the system's prompts and panes appear only when the user has just asked for something.
void requestMissingPermissions(const PermissionOps& ops);

}  // namespace agentwin::ui
