// The conversation with the operators: what an operator says ("status") is shown as their
// message, and the user's answer goes back to the relay as "chat".
#include "internal/agent/agent.h"
#include "internal/base/text.h"

namespace agent {

std::string cleanChatText(std::string_view text) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < kChatTextLimit;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = text.size() - i;
    const std::string_view ch = text.substr(i, len);
    i += len;
    // C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes from 0xC2).
    if (c < 0x20 || c == 0x7F) continue;
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) continue;
    out.append(ch);
    ++chars;
  }
  // Invisible format characters become visible escapes, as in every other line we show.
  return base::sanitizeLine(base::trimSpace(out));
}

void Agent::addChat(std::string from, std::string text, bool fromUser) {
  auto m = std::make_shared<const ChatMessage>(
      ChatMessage{std::chrono::system_clock::now(), std::move(from), std::move(text), fromUser});
  set([&]() REQUIRES(mu_) {
    auto& chat = shown_.Chat;
    chat.push_back(std::move(m));
    if (chat.size() > kChatLimit) chat.erase(chat.begin(), chat.end() - kChatLimit);
  });
}

base::Status Agent::SendChat(std::string_view text) {
  std::string clean = cleanChatText(text);
  if (clean.empty()) return base::fail("пустое сообщение");
  std::shared_ptr<ws::Conn> conn;
  {
    base::MutexLock g(mu_);
    if (shown_.Kind == kOperatorConnected) conn = conn_;
  }
  if (!conn) return base::fail("специалист не подключён");
  // Logged before it leaves, as every other action is.
  if (!Audit("chat: пользователь: {}", base::quote(clean))) return base::fail(kAuditUnavailable);
  proto::Msg m;
  m.type = "chat";
  m.text = clean;
  if (auto st = writeWSJSON(*conn, m); !st) return st;
  addChat({}, std::move(clean), true);
  return {};
}

}  // namespace agent
