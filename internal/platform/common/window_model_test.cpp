#include "internal/platform/common/window_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentwin::ui {

// Frames read in failure messages as "x,y w×h".
void PrintTo(const Rect& r, std::ostream* os) { *os << r.x << "," << r.y << " " << r.w << "×" << r.h; }

namespace {

bool inside(const Rect& r, double w, double h) {
  return r.w > 0 && r.h > 0 && r.x >= 0 && r.y >= 0 && r.x + r.w <= w && r.y + r.h <= h;
}
bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}
void expectApart(const std::vector<std::pair<const char*, Rect>>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    for (size_t j = i + 1; j < frames.size(); ++j) {
      EXPECT_FALSE(overlap(frames[i].second, frames[j].second))
          << frames[i].first << " " << ::testing::PrintToString(frames[i].second) << " overlaps " << frames[j].first
          << " " << ::testing::PrintToString(frames[j].second);
    }
  }
}

// What any window size and state must give: every frame inside its parent, siblings apart,
// a readable feed, and the header's extras only when there is something to show.
TEST(Layout, FramesFitAndNeverOverlap) {
  const std::pair<double, double> sizes[] = {{kMinWidth, kMinHeight}, {500, 668}, {700, 800}, {1600, 1200}};
  for (auto [W, minH] : sizes) {
    for (int kind : {0, 1, 2, 3}) {
      for (bool avatar : {false, true}) {
        for (int64_t connectedAt : {int64_t{0}, int64_t{100}}) {
          for (double consent : {kConsentHeight, 58.0, 72.0}) {
            // The window never gets smaller than its minimum for that consent.
            const double H = std::max(minH, minimumContentHeight(consent));
            SCOPED_TRACE(::testing::Message() << W << "×" << H << " kind " << kind << " avatar " << avatar
                                              << " since " << connectedAt << " consent " << consent);
            const Frames f = layoutUI(W, H, kind, avatar, connectedAt, consent);
            const bool op = kind == 2;
            EXPECT_EQ(f.showAvatar, op && avatar);
            EXPECT_EQ(f.showTimer, op && connectedAt != 0);
            EXPECT_EQ(f.showStatusCaption, op);
            EXPECT_EQ(f.statusCaption.has_value(), op);

            std::vector<std::pair<const char*, Rect>> root = {
                {"header", f.header},          {"code card", f.codeCard},
                {"feed header", f.feedHeader}, {"feed mode", f.feedMode},
                {"feed", f.feedScroll},        {"update", f.updateButton},
                {"consent", f.consent},        {"access", f.accessButton},
                {"footer", f.footer},          {"permissions", f.permissionsHeader},
                {"chat", f.chatList},          {"chat input", f.chatInput},
                {"chat send", f.chatSend}};
            for (size_t i = 0; i < f.permissionSwitches.size(); ++i)
              root.push_back({kPermissionTitles[i], f.permissionSwitches[i]});
            for (const auto& [name, r] : root) EXPECT_TRUE(inside(r, W, H)) << name;
            expectApart(root);
            EXPECT_GE(f.feedScroll.h, 80);
            EXPECT_GE(f.chatList.h, 56);
            // The consent gets all it needs, whatever covers the rest of the window.
            EXPECT_EQ(f.consent.h, consent);

            std::vector<std::pair<const char*, Rect>> header = {
                {"logo", f.logo}, {"title", f.title}, {"version", f.version}, {"status", f.status}};
            if (f.showAvatar) header.push_back({"avatar", f.avatar});
            if (f.showTimer) header.push_back({"timer", f.timer});
            if (f.statusCaption) header.push_back({"caption", *f.statusCaption});
            for (const auto& [name, r] : header) EXPECT_TRUE(inside(r, f.header.w, f.header.h)) << name;
            expectApart(header);

            const std::vector<std::pair<const char*, Rect>> card = {{"code", f.codeLabel},
                                                                    {"copy", f.copyButton}};
            for (const auto& [name, r] : card) EXPECT_TRUE(inside(r, f.codeCard.w, f.codeCard.h)) << name;
            expectApart(card);
          }
        }
      }
    }
  }
}

// Room the window gains goes to the feed (two thirds) and the conversation; the controls keep
// their size.
TEST(Layout, ExtraRoomGoesToTheFeed) {
  for (int kind : {1, 2}) {
    const Frames small = layoutUI(kMinWidth, 800, kind, false, 0);
    const Frames tall = layoutUI(kMinWidth, 800 + 300, kind, false, 0);
    EXPECT_EQ(tall.feedScroll.h - small.feedScroll.h, 200) << kind;
    EXPECT_EQ(tall.chatList.h - small.chatList.h, 100) << kind;
    EXPECT_EQ(tall.chatInput.h, small.chatInput.h);
    EXPECT_EQ(tall.accessButton.h, small.accessButton.h);
    EXPECT_EQ(tall.codeCard, small.codeCard);
    const Frames wide = layoutUI(kMinWidth + 200, 800, kind, false, 0);
    EXPECT_EQ(wide.feedScroll.w - small.feedScroll.w, 200) << kind;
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
      // No relay is told apart from waiting for an operator by a sign and a colour too.
      {"no relay, retrying", 0, "", false, std::string("⚠ ") + kStatusRetrying, kCodePlaceholder,
       color::kStatusRetrying, color::kPlaceholder, kStopAccess, false, CopyLook::kDisabled},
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
    s.connStatus = c.status.starts_with("⚠") ? kStatusRetrying : "S";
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
    bool requestGrants = false;  // the check said no for a grant (macOS 15): the request says yes
  } cases[] = {
      {true, true, {}},
      {true, false, {"prompt", std::string("open ") + kAccessibilityPane}},
      {false, true, {"request", std::string("open ") + kScreenCapturePane}},
      {false, false, {"request", "prompt", std::string("open ") + kScreenCapturePane}},
      {false, true, {"request"}, true},
      {false, false, {"request", "prompt", std::string("open ") + kAccessibilityPane}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen << c.trusted << c.requestGrants);
    std::vector<std::string> got;
    PermissionOps ops;
    ops.screenCaptureGranted = [&] { return c.screen; };
    ops.accessibilityTrusted = [&] { return c.trusted; };
    ops.requestScreenCapture = [&] { return got.push_back("request"), c.requestGrants; };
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

// Who is connected and who controls reads under the status.
TEST(Texts, OperatorsAndControlHolder) {
  struct Case {
    std::vector<std::string> operators;
    std::string holder, want;
  } cases[] = {
      {{}, "", kStatusCaption},
      {{"Анна"}, "", kStatusCaption},
      {{"Анна"}, "Анна", std::string(kStatusCaption) + " · управление: Анна"},
      {{"Анна", ""}, "", "Специалисты: Анна, Специалист"},
      {{"Анна", "Иван"}, "Иван", "Специалисты: Анна, Иван · управление: Иван"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusCaptionText(c.operators, c.holder), c.want);
    State s;
    s.connKind = 2;
    s.operators = c.operators;
    s.controlHolder = c.holder;
    EXPECT_EQ(lookFor(s).statusCaption, c.want);
  }
  EXPECT_EQ(splitOperators(""), std::vector<std::string>{});
  EXPECT_EQ(splitOperators("Анна\n\nИван"), (std::vector<std::string>{"Анна", "", "Иван"}));
}

// Under the switches there is room for the consent at its full height down to the least size,
// and a taller consent raises that least size instead of being cut.
TEST(Layout, TheConsentIsNeverCovered) {
  EXPECT_EQ(minimumContentHeight(kConsentHeight), kMinHeight);
  EXPECT_EQ(minimumContentHeight(kConsentHeight + 30), 724 + 30);
  for (double consent : {kConsentHeight, 60.0, 90.0}) {
    const Frames f = layoutUI(kMinWidth, minimumContentHeight(consent), 2, true, 1, consent);
    EXPECT_EQ(f.consent.h, consent);
    EXPECT_LE(f.consent.y + f.consent.h, f.accessButton.y);
    EXPECT_LE(f.updateButton.y + f.updateButton.h, f.consent.y);
    EXPECT_LE(f.feedScroll.y + f.feedScroll.h, f.chatList.y);
    EXPECT_LE(f.chatInput.y + f.chatInput.h, f.updateButton.y);
    EXPECT_EQ(f.feedScroll.h, 80);
  }
}

}  // namespace
}  // namespace agentwin::ui
