#include "internal/platform/common/chat_model.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace agentwin::ui {

namespace {
void appendField(std::string& out, std::string_view s) {
  for (char c : s) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
}
}  // namespace

std::string encodeChat(const std::vector<ChatEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{}\t{}\t", e.at, e.fromUser ? 1 : 0);
    appendField(out, e.from);
    out += '\t';
    appendField(out, e.text);
  }
  return out;
}

std::vector<ChatEntry> parseChat(std::string_view encoded) {
  std::vector<ChatEntry> out;
  while (!encoded.empty()) {
    const size_t nl = encoded.find('\n');
    std::string_view line = encoded.substr(0, nl);
    encoded = nl == std::string_view::npos ? std::string_view() : encoded.substr(nl + 1);
    std::string_view f[4];
    size_t n = 0;
    for (; n < 3; ++n) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f[n] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (n != 3 || (f[1] != "0" && f[1] != "1")) continue;
    f[3] = line;
    ChatEntry e;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.at);
    if (ec != std::errc() || end != f[0].data() + f[0].size()) continue;
    e.fromUser = f[1] == "1";
    e.from = std::string(f[2]);
    e.text = std::string(f[3]);
    out.push_back(std::move(e));
  }
  return out;
}

std::string chatHead(const ChatEntry& e) {
  const std::time_t t = static_cast<std::time_t>(e.at);
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::string& who = e.fromUser ? std::string(kChatYou) : (e.from.empty() ? std::string("Специалист") : e.from);
  return fmt::format("[{:02}:{:02}:{:02}] {}:", tm.tm_hour, tm.tm_min, tm.tm_sec, who);
}

std::string chatLine(const ChatEntry& e) { return chatHead(e) + " " + e.text; }

bool chatEnabled(int connKind) { return connKind == 2; }

}  // namespace agentwin::ui
