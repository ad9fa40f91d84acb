#include "internal/platform/common/window_model.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"

namespace agentwin::ui {

namespace {
constexpr int kOperatorConnected = 2;
constexpr int kClosed = 3;
// The switches' block between the code card and the feed: heading, three rows of 20 + 2.
constexpr double kPermissionsBlock = 92;
// The conversation under the feed: a gap, its list (at least 56), a gap, the answer's row.
constexpr double kChatListMin = 56, kChatRow = 28;
constexpr double kChatBlock = 8 + kChatListMin + 6 + kChatRow;
// Room every kind needs beside the feed, the conversation and a consent of kConsentHeight.
constexpr double kFixedHeight = 334 + kPermissionsBlock;
}  // namespace

double minimumContentHeight(double consentHeight) {
  // Under the tallest header (124) the feed starts at 368; its 80 points and 8 more must end
  // above the update button, 170 (plus what the consent needs beyond 44) from the bottom.
  const double extra = std::max(0.0, consentHeight - kConsentHeight);
  return std::max<double>(kMinHeight, 124 + 152 + kPermissionsBlock + 80 + kChatBlock + 8 + 170 + extra);
}

Frames layoutUI(double W, double H, int kind, bool avatarShown, int64_t connectedAt, double consentHeight) {
  Frames f;
  const double d = W - 40;
  const double hh = kind == kOperatorConnected ? 124 : 76;
  f.headerHeight = hh;
  f.showAvatar = kind == kOperatorConnected && avatarShown;
  f.showTimer = timerShown(kind, connectedAt);
  const double tw = f.showTimer ? 114 : 0;

  f.header = {0, 0, W, hh};
  f.logo = {20, 12, 44, 44};
  f.title = {74, 14, W - 182, 24};
  f.version = {W - 106, 16, 86, 20};
  f.avatar = {20, 60, 58, 58};
  f.timer = {W - 130, 65, 110, 24};
  f.timerCaption = {W - 130, 91, 110, 18};

  f.codeCard = {20, hh + 12, d, 98};
  f.codeLabel = {16, 12, d - 188, 44};
  f.copyButton = {d - 166, 16, 150, 36};
  f.codeCaption = {16, 66, d - 32, 20};

  f.permissionsHeader = {20, hh + 122, d, 18};
  for (int i = 0; i < kPermissionCount; ++i) {
    const double half = d / 2;
    f.permissionSwitches[i] = {20 + (i % 2) * half, hh + 144 + (i / 2) * 22.0, half - 4, 20};
  }

  // A consent that needs more room pushes the update button up and takes it from the feed.
  const double extra = std::max(0.0, consentHeight - kConsentHeight);
  const double p = kPermissionsBlock;
  f.feedHeader = {20, hh + 127 + p, d - 176, 18};
  f.feedMode = {W - 188, hh + 124 + p, 168, 22};
  // The feed and the conversation share what is left: the conversation a third beyond their least.
  const double shared = std::max(80.0 + kChatBlock, H - hh - kFixedHeight - extra);
  const double chatList = kChatListMin + (shared - 80 - kChatBlock) / 3;
  f.feedScroll = {20, hh + 152 + p, d, shared - kChatBlock - (chatList - kChatListMin)};
  f.chatList = {20, f.feedScroll.y + f.feedScroll.h + 8, d, chatList};
  f.chatInput = {20, f.chatList.y + chatList + 6, d - 108, kChatRow};
  f.chatSend = {W - 120, f.chatInput.y, 100, kChatRow};
  f.updateButton = {20, H - 170 - extra, d, 34};
  f.consent = {20, H - 128 - extra, d, kConsentHeight + extra};
  f.accessButton = {20, H - 78, d, 44};
  f.footer = {20, H - 28, d, 18};

  if (f.showAvatar) {
    f.status = {90, 68, d - 70 - tw, 22};
    f.statusCaption = Rect{90, 91, d - 70 - tw, 18};
    f.showStatusCaption = true;
  } else if (kind == kOperatorConnected) {
    f.status = {20, 68, d - tw, 22};
    f.statusCaption = Rect{20, 91, d - tw, 18};
    f.showStatusCaption = true;
  } else {
    f.status = {74, 39, d - 54, 20};
  }
  return f;
}

ButtonLook copyButtonLook(CopyLook look) {
  return {kCopyTitle,
          look == CopyLook::kDisabled ? color::kPlaceholder : color::kGreen,
          color::kWhite,
          std::nullopt,
          13,
          Weight::kSemibold};
}

ButtonLook copiedButtonLook() {
  return {kCopiedTitle, color::kCopied, color::kWhite, std::nullopt, 13, Weight::kSemibold};
}

ButtonLook updateButtonLook(int style, std::string_view title) {
  ButtonLook b;
  switch (style) {
    case 1:
      b = {"Обновить", color::kPaleGreen, color::kUpdateAvailableFg, color::kUpdateAvailableBorder,
           13,         Weight::kSemibold};
      break;
    case 2:
      b = {"Проверка обновлений…", color::kUpdateBusyBg, color::kMuted, color::kBorder, 13, Weight::kMedium};
      break;
    default:
      b = {kCheckUpdates,  color::kUpdateBusyBg, color::kUpdateNormalFg, color::kUpdateNormalBorder, 13,
           Weight::kMedium};
      break;
  }
  if (!title.empty()) b.title = std::string(title);
  return b;
}

std::string statusCaptionText(const std::vector<std::string>& operators, const std::string& holder) {
  std::string out;
  if (operators.size() < 2) {
    out = kStatusCaption;
  } else {
    out = "Специалисты: ";
    for (size_t i = 0; i < operators.size(); ++i) {
      if (i > 0) out += ", ";
      out += operators[i].empty() ? "Специалист" : operators[i];
    }
  }
  if (!holder.empty()) out += " · управление: " + holder;
  return out;
}

std::vector<std::string> splitOperators(std::string_view lines) {
  std::vector<std::string> out;
  if (lines.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t nl = lines.find('\n', start);
    out.emplace_back(lines.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string codeText(std::string_view raw) {
  if (base::runeCount(raw) != 6) return std::string(raw);
  size_t i = 0;
  for (int n = 0; n < 3; ++n) base::decodeRune(raw, i);
  return std::string(raw.substr(0, i)) + " " + std::string(raw.substr(i));
}

bool timerShown(int kind, int64_t connectedAt) { return kind == kOperatorConnected && connectedAt > 0; }

std::string timerText(int64_t now, int64_t connectedAt) {
  const long long elapsed = std::max<int64_t>(0, now - connectedAt);
  return fmt::format("{:02}:{:02}:{:02}", elapsed / 3600, (elapsed % 3600) / 60, elapsed % 60);
}

StateLook lookFor(const State& s) {
  StateLook l;
  const int kind = s.connKind;
  l.headerHeight = kind == kOperatorConnected ? 124 : 76;
  switch (kind) {
    case 0:
      l.statusColor = color::kStatusConnecting;
      break;
    case 1:
      l.statusColor = color::kStatusWaiting;
      break;
    case kOperatorConnected:
      l.statusColor = color::kWhite;
      break;
    default:
      l.statusColor = color::kStatusClosed;
      break;
  }
  // No relay looks unlike waiting for an operator: another colour and a warning sign.
  const bool retrying = kind == 0 && s.connStatus == kStatusRetrying;
  if (retrying) l.statusColor = color::kStatusRetrying;
  l.avatarShown = kind == kOperatorConnected && s.hasAvatar;
  l.statusText = l.avatarShown ? s.connStatus : (retrying ? "⚠ " : "● ") + s.connStatus;
  l.statusCaption = statusCaptionText(s.operators, s.controlHolder);

  l.accessButton =
      kind != kClosed
          ? ButtonLook{kStopAccess, color::kRed, color::kWhite, std::nullopt, 14, Weight::kBold}
          : ButtonLook{kGrantAccess, color::kGreen, color::kWhite, std::nullopt, 14, Weight::kBold};

  const bool feedback = s.copiedFeedbackActive;
  if (kind != kClosed && !s.rawCode.empty()) {
    l.codeText = codeText(s.rawCode);
    l.codeColor = color::kCode;
    l.copyEnabled = true;
    // A code of another length is still copyable, so it gets the same enabled look.
    l.copyLook = feedback ? CopyLook::kUntouched : CopyLook::kNormal;
  } else {
    l.codeText = kCodePlaceholder;
    l.codeColor = color::kPlaceholder;
    l.copyEnabled = false;
    l.copyLook = feedback ? CopyLook::kUntouched : CopyLook::kDisabled;
  }
  return l;
}

const std::string& shownFeed(const State& s) { return s.detailedFeed ? s.feedDetailText : s.feedNormalText; }

std::string decodeText(std::string_view s) {
  if (base::validUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) base::appendRune(out, static_cast<unsigned char>(c));
  return out;
}

std::string decodeText(const char* s) { return s ? decodeText(std::string_view(s)) : std::string(); }

void requestMissingPermissions(const PermissionOps& ops) {
  bool screen = ops.screenCaptureGranted();
  const bool trusted = ops.accessibilityTrusted();
  if (screen && trusted) return;
  // A grant the check missed is confirmed by the request, which then shows nothing.
  if (!screen) screen = ops.requestScreenCapture();
  if (screen && trusted) return;
  if (!trusted) ops.promptAccessibility();
  ops.openSettings(screen ? kAccessibilityPane : kScreenCapturePane);
}

}  // namespace agentwin::ui
