#include "internal/platform/common/chat_model.h"

#include <gtest/gtest.h>

#include <ctime>

namespace agentwin::ui {
namespace {

// What the bridge hands over is what the window shows, whatever the texts hold.
TEST(Chat, MessagesSurviveTheTripToTheWindow) {
  const std::vector<ChatEntry> entries = {
      {1700000000, false, "Иван", "Проверьте, пожалуйста, принтер"},
      {1700000005, true, "", "Готово: 2 × 3 = 6"},
      {1700000009, false, "", "a\tb\nc"},  // separators inside texts become spaces
  };
  const std::vector<ChatEntry> back = parseChat(encodeChat(entries));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], entries[0]);
  EXPECT_EQ(back[1], entries[1]);
  EXPECT_EQ(back[2].text, "a b c");
  EXPECT_TRUE(parseChat("").empty());
  // Malformed records are skipped, the good ones kept.
  EXPECT_EQ(parseChat("x\t0\ta\tb\n5\t2\ta\tb\n5\t1\ta\n7\t0\tИван\tok").size(), 1u);
}

TEST(Chat, LinesNameWhoSpokeAndWhen) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const int64_t at = std::mktime(&tm);  // local time, as the window shows it
  EXPECT_EQ(chatLine({at, false, "Иван", "Перезагрузите"}), "[09:05:07] Иван: Перезагрузите");
  EXPECT_EQ(chatLine({at, false, "", "Привет"}), "[09:05:07] Специалист: Привет");
  EXPECT_EQ(chatLine({at, true, "Иван", "Сделано"}), "[09:05:07] Вы: Сделано");
  // An operator named with ": " in it: the head still ends after the name.
  EXPECT_EQ(chatHead({at, false, "Иван: ИТ", "a: b"}), "[09:05:07] Иван: ИТ:");
  for (int kind : {0, 1, 3}) EXPECT_FALSE(chatEnabled(kind));
  EXPECT_TRUE(chatEnabled(2));
}

}  // namespace
}  // namespace agentwin::ui
