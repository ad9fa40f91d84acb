// The conversation in the support window: the operators' messages and the user's answers, as
// the bridge hands them to the window (mm_ui_set_chat) and as the window shows them. Apart
// from the feed: the feed tells what happened, this is what was said.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agentwin::ui {

inline constexpr const char* kChatEmpty = "Здесь появятся сообщения специалиста";
inline constexpr const char* kChatPlaceholder = "Ответ специалисту…";
inline constexpr const char* kChatSend = "Отправить";
inline constexpr const char* kChatYou = "Вы";
inline constexpr int kChatMaxChars = 2000;

struct ChatEntry {
  int64_t at = 0;  // Unix seconds
  bool fromUser = false;
  std::string from;  // the operator's name (unused for the user's own)
  std::string text;
  bool operator==(const ChatEntry&) const = default;
};

// One record per line: "seconds<TAB>0|1<TAB>from<TAB>text". Tabs and line breaks inside the
// texts become spaces, so every record survives the trip whole.
std::string encodeChat(const std::vector<ChatEntry>& entries);
// The records back; a malformed line is skipped.
std::vector<ChatEntry> parseChat(std::string_view encoded);

// "[HH:MM:SS] Иван: текст" in local time; the user's own as "[HH:MM:SS] Вы: текст".
std::string chatLine(const ChatEntry& e);
// Its head, "[HH:MM:SS] Иван:", which the window sets apart from the text that follows.
std::string chatHead(const ChatEntry& e);
// The user can answer only while an operator is connected (kind 2).
bool chatEnabled(int connKind);

}  // namespace agentwin::ui
