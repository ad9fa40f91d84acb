#include "internal/platform/common/window_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentwin::ui {

// Frames read in failure messages as "x,y w×h".
void PrintTo(const Rect& r, std::ostream* os) { *os << r.x << "," << r.y << " " << r.w << "×" << r.h; }

namespace {

TEST(Layout, MainFramesPerKind) {
  // clang-format off
  struct Case {
    const char* name;
    double W, H;
    int kind;
    bool avatar;
    int64_t connectedAt;
    double hh;
    Rect status;
    std::optional<Rect> caption;
    bool showAvatar, showTimer;
    double feedHeight;
  } cases[] = {
      {"closed, default size", 500, 668, 3, true, 100, 76, {74, 39, 406, 20}, std::nullopt, false, false, 258},
      {"connecting", 500, 668, 0, false, 0, 76, {74, 39, 406, 20}, std::nullopt, false, false, 258},
      {"waiting, wider", 700, 800, 1, false, 0, 76, {74, 39, 606, 20}, std::nullopt, false, false, 390},
      {"operator, avatar and time", 500, 668, 2, true, 100, 124, {90, 68, 276, 22}, Rect{90, 91, 276, 18}, true,
       true, 210},
      {"operator, avatar, no time", 500, 668, 2, true, 0, 124, {90, 68, 390, 22}, Rect{90, 91, 390, 18}, true,
       false, 210},
      {"operator, time, no avatar", 500, 668, 2, false, 100, 124, {20, 68, 346, 22}, Rect{20, 91, 346, 18}, false,
       true, 210},
      {"operator, nothing", 500, 668, 2, false, 0, 124, {20, 68, 460, 22}, Rect{20, 91, 460, 18}, false, false, 210},
      // The feed never gets shorter than 80, even at the minimum size.
      {"operator at minimum size", 460, 530, 2, false, 0, 124, {20, 68, 420, 22}, Rect{20, 91, 420, 18}, false,
       false, 80},
      {"closed at minimum size", 460, 530, 3, false, 0, 76, {74, 39, 366, 20}, std::nullopt, false, false, 120},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frames f = layoutUI(c.W, c.H, c.kind, c.avatar, c.connectedAt);
    const double d = c.W - 40;
    EXPECT_EQ(f.headerHeight, c.hh);
    EXPECT_EQ(f.showAvatar, c.showAvatar);
    EXPECT_EQ(f.showTimer, c.showTimer);
    EXPECT_EQ(f.showStatusCaption, c.kind == 2);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.statusCaption, c.caption);
    EXPECT_EQ(f.header, (Rect{0, 0, c.W, c.hh}));
    EXPECT_EQ(f.version, (Rect{c.W - 106, 16, 86, 20}));
    EXPECT_EQ(f.title, (Rect{74, 14, c.W - 182, 24}));
    EXPECT_EQ(f.timer, (Rect{c.W - 130, 65, 110, 24}));
    EXPECT_EQ(f.codeCard, (Rect{20, c.hh + 12, d, 98}));
    EXPECT_EQ(f.copyButton, (Rect{d - 166, 16, 150, 36}));
    EXPECT_EQ(f.codeLabel, (Rect{16, 12, d - 188, 44}));
    EXPECT_EQ(f.feedHeader, (Rect{20, c.hh + 127, d - 176, 18}));
    EXPECT_EQ(f.feedMode, (Rect{c.W - 188, c.hh + 124, 168, 22}));
    EXPECT_EQ(f.feedScroll, (Rect{20, c.hh + 152, d, c.feedHeight}));
    EXPECT_EQ(f.updateButton, (Rect{20, c.H - 170, d, 34}));
    EXPECT_EQ(f.consent, (Rect{20, c.H - 128, d, 44}));
    EXPECT_EQ(f.accessButton, (Rect{20, c.H - 78, d, 44}));
    EXPECT_EQ(f.footer, (Rect{20, c.H - 28, d, 18}));
  }
}

TEST(Looks, ByKind) {
  // clang-format off
  struct Case {
    const char* name;
    int kind;
    std::string code;
    bool avatar;
    std::string status, codeText;
    Rgb statusColor, codeColor;
    const char* access;
    bool copyEnabled;
    CopyLook copy;
  } cases[] = {
      {"connecting, no code yet", 0, "", false, "● S", kCodePlaceholder, color::kStatusConnecting,
       color::kPlaceholder, kStopAccess, false, CopyLook::kDisabled},
      {"waiting with code", 1, "123456", false, "● S", "123 456", color::kStatusWaiting, color::kCode, kStopAccess,
       true, CopyLook::kNormal},
      {"operator with avatar: no bullet", 2, "123456", true, "S", "123 456", color::kWhite, color::kCode, kStopAccess,
       true, CopyLook::kNormal},
      {"operator without avatar", 2, "123456", false, "● S", "123 456", color::kWhite, color::kCode, kStopAccess,
       true, CopyLook::kNormal},
      {"code of another length shown as is", 1, "12345", false, "● S", "12345", color::kStatusWaiting, color::kCode,
       kStopAccess, true, CopyLook::kNormal},
      // Access closed hides a stored code and disables copying; an avatar shows nothing either.
      {"closed with a stored code", 3, "123456", true, "● S", kCodePlaceholder, color::kStatusClosed,
       color::kPlaceholder, kGrantAccess, false, CopyLook::kDisabled},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.connKind = c.kind;
    s.rawCode = c.code;
    s.hasAvatar = c.avatar;
    s.connStatus = "S";
    const StateLook l = lookFor(s);
    EXPECT_EQ(l.headerHeight, c.kind == 2 ? 124 : 76);
    EXPECT_EQ(l.statusText, c.status);
    EXPECT_EQ(l.statusColor, c.statusColor);
    EXPECT_EQ(l.avatarShown, c.kind == 2 && c.avatar);
    EXPECT_EQ(l.codeText, c.codeText);
    EXPECT_EQ(l.codeColor, c.codeColor);
    EXPECT_EQ(l.accessButton.title, c.access);
    EXPECT_EQ(l.accessButton.background, c.kind == 3 ? color::kGreen : color::kRed);
    EXPECT_EQ(l.accessButton.foreground, color::kWhite);
    EXPECT_EQ(l.accessButton.fontSize, 14);
    EXPECT_EQ(l.accessButton.weight, Weight::kBold);
    EXPECT_EQ(l.copyEnabled, c.copyEnabled);
    EXPECT_EQ(l.copyLook, c.copy);
    // While the copy confirmation shows, the state never restyles the button.
    s.copiedFeedbackActive = true;
    EXPECT_EQ(lookFor(s).copyLook, CopyLook::kUntouched);
    EXPECT_EQ(lookFor(s).copyEnabled, c.copyEnabled);
  }
}

TEST(Looks, Buttons) {
  // clang-format off
  struct Case {
    int style;
    std::string title;
    ButtonLook want;
  } cases[] = {
      {0, "", {kCheckUpdates, {241, 245, 249}, {51, 65, 85}, Rgb{203, 213, 225}, 13, Weight::kMedium}},
      {1, "", {"Обновить", {220, 252, 231}, {22, 101, 52}, Rgb{134, 239, 172}, 13, Weight::kSemibold}},
      {1, "Обновить до 2.0", {"Обновить до 2.0", {220, 252, 231}, {22, 101, 52}, Rgb{134, 239, 172}, 13,
                              Weight::kSemibold}},
      {2, "", {"Проверка обновлений…", {241, 245, 249}, {100, 116, 139}, Rgb{226, 232, 240}, 13, Weight::kMedium}},
      {7, "X", {"X", {241, 245, 249}, {51, 65, 85}, Rgb{203, 213, 225}, 13, Weight::kMedium}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    EXPECT_EQ(updateButtonLook(c.style, c.title), c.want);
  }
  EXPECT_EQ(copyButtonLook(CopyLook::kNormal),
            (ButtonLook{kCopyTitle, color::kGreen, color::kWhite, std::nullopt, 13, Weight::kSemibold}));
  EXPECT_EQ(copyButtonLook(CopyLook::kDisabled).background, color::kPlaceholder);
  EXPECT_EQ(copiedButtonLook(),
            (ButtonLook{"Скопировано ✓", {22, 101, 52}, color::kWhite, std::nullopt, 13, Weight::kSemibold}));
}

TEST(Texts, CodeAndTimer) {
  EXPECT_EQ(codeText("123456"), "123 456");
  EXPECT_EQ(codeText("1234567"), "1234567");
  EXPECT_EQ(codeText("12"), "12");
  EXPECT_EQ(codeText("абвгде"), "абв где");  // characters, not bytes

  // clang-format off
  struct Case {
    int64_t now, at;
    const char* want;
  } timers[] = {
      {1000, 1000, "00:00:00"},
      {1000 + 3661, 1000, "01:01:01"},
      {1000 + 59, 1000, "00:00:59"},
      {1000 + 100 * 3600 + 5, 1000, "100:00:05"},  // hours padded, never cut
      {1000, 2000, "00:00:00"},                    // a time in the future
  };
  // clang-format on
  for (const auto& c : timers) EXPECT_EQ(timerText(c.now, c.at), c.want);
  EXPECT_TRUE(timerShown(2, 1));
  EXPECT_FALSE(timerShown(2, 0));
  EXPECT_FALSE(timerShown(1, 100));
}

TEST(Texts, FeedModesAndDecoding) {
  State s;
  s.feedNormalText = "n";
  s.feedDetailText = "d";
  EXPECT_EQ(shownFeed(s), "n");
  s.detailedFeed = true;
  EXPECT_EQ(shownFeed(s), "d");

  EXPECT_EQ(decodeText(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(decodeText("Доступ ✓"), "Доступ ✓");
  EXPECT_EQ(decodeText("caf\xe9"), "café");             // not UTF-8: ISO-8859-1
  EXPECT_EQ(decodeText("\xd0\x94\xff"), "Ð\xc2\x94ÿ");  // one bad byte makes the whole text Latin-1
}

TEST(Permissions, TableRows) {
  // clang-format off
  struct Case {
    bool screen, trusted;
    std::vector<std::string> want;
  } cases[] = {
      {true, true, {}},
      {true, false, {"prompt", std::string("open ") + kAccessibilityPane}},
      {false, true, {"request", std::string("open ") + kScreenCapturePane}},
      {false, false, {"request", "prompt", std::string("open ") + kScreenCapturePane}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen << c.trusted);
    std::vector<std::string> got;
    PermissionOps ops;
    ops.screenCaptureGranted = [&] { return c.screen; };
    ops.accessibilityTrusted = [&] { return c.trusted; };
    ops.requestScreenCapture = [&] { got.push_back("request"); };
    ops.promptAccessibility = [&] { got.push_back("prompt"); };
    ops.openSettings = [&](const std::string& url) { got.push_back("open " + url); };
    requestMissingPermissions(ops);
    EXPECT_EQ(got, c.want);
  }
  // The platform defaults here report both granted: nothing is asked, nothing opens.
  std::vector<std::string> opened;
  PermissionOps defaults;
  defaults.openSettings = [&](const std::string& url) { opened.push_back(url); };
  requestMissingPermissions(defaults);
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace agentwin::ui
