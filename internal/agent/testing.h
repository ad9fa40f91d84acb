// Test doubles for the agent core: an in-memory relay connection and a recording audit sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/proto/msg.h"
#include "internal/ws/ws.h"

namespace agent::testing {

// Audit lines kept in memory (without their time stamps).
class MemoryAudit final : public AuditWriter {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
    bool failing = false;  // set: nothing is written, as on a full disk
  };
  explicit MemoryAudit(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool write(std::string_view line) override {
    std::lock_guard g(s_->mu);
    if (s_->failing) return false;
    auto bar = line.find(" | ");
    std::string_view msg = bar == std::string_view::npos ? line : line.substr(bar + 3);
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    s_->lines.emplace_back(msg);
    return true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The relay side of one connection, in memory. The agent reads what the test sends and the
// test reads what the agent writes.
class FakeConn final : public ws::Conn {
 public:
  base::Result<ws::Message> ReadMessage() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !inbox_.empty(); });
    if (inbox_.empty()) return base::fail("EOF");
    ws::Message m{false, std::move(inbox_.front())};
    inbox_.pop_front();
    return m;
  }
  base::Status WriteMessage(bool binary, std::string_view payload) override {
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      if (closed_) return base::fail("use of closed connection");
      if (binary) {
        binaries_.emplace_back(payload);
      } else {
        auto m = proto::DecodeMsg(payload);
        if (m) written_.push_back(std::move(*m));
      }
      hook = onWrite_;
    }
    cv_.notify_all();
    if (hook) hook();
    return {};
  }
  base::Status Ping() override {
    std::lock_guard g(mu_);
    if (closed_) return base::fail("use of closed connection");
    ++pings_;
    cv_.notify_all();
    return {};
  }
  base::Status Close() override {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }

  // ---- the relay's side
  void send(const proto::Msg& m) { sendRaw(proto::EncodeMsg(m)); }
  void sendRaw(std::string payload) {
    {
      std::lock_guard g(mu_);
      inbox_.push_back(std::move(payload));
    }
    cv_.notify_all();
  }
  // The peer goes away: the agent's read fails.
  void drop() { Close(); }
  bool closed() {
    std::lock_guard g(mu_);
    return closed_;
  }
  int pings() {
    std::lock_guard g(mu_);
    return pings_;
  }
  std::vector<proto::Msg> written() {
    std::lock_guard g(mu_);
    return written_;
  }
  // Waits (real time) until pred holds for the written messages.
  bool waitFor(const std::function<bool(const std::vector<proto::Msg>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(written_); });
  }
  // The first written message with this id, waiting for it.
  std::optional<proto::Msg> reply(const std::string& id, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::optional<proto::Msg> found;
    waitFor(
        [&](const std::vector<proto::Msg>& w) {
          for (const auto& m : w) {
            if (m.id == id) {
              found = m;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<proto::Msg> written_;
  std::vector<std::string> binaries_;
  std::function<void()> onWrite_;
  int pings_ = 0;
  bool closed_ = false;
};

// Waits (real time, polling) until cond() holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return cond();
}

}  // namespace agent::testing
