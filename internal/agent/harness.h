// A running agent against in-memory relay connections, for the core's tests.
#pragma once

#include <deque>
#include <thread>

#include "internal/agent/testing.h"

namespace agent::testing {

class Harness {
 public:
  using DialResult = base::Result<std::shared_ptr<ws::Conn>>;

  explicit Harness(std::string relay = "ws://relay.test/support-relay/agent?x=1") {
    AgentOps ops;
    ops.dial = [this](const base::Ctx& ctx, const std::string& url) { return dial(ctx, url); };
    ops.handleInput = [this](const proto::Msg& m) -> base::Status {
      if (fastInput_) return fastInput_(m);
      std::function<base::Status(const proto::Msg&)> f;
      {
        std::lock_guard g(mu_);
        injected_.push_back(m);
        f = input_;
      }
      cv_.notify_all();
      return f ? f(m) : base::Status{};
    };
    // The core's tests never start real video, whatever the machine has.
    ops.webrtcSupported = [] { return false; };
    ops.releaseAllModifiers = [this] {
      std::lock_guard g(mu_);
      ++modifierReleases_;
    };
    AgentTimings t;
    t.clock = &clock;
    agent = Agent::New(std::move(relay), std::make_unique<MemoryAudit>(audit_), std::move(ops), t);
    runner_ = std::thread([this] {
      agent->Run();
      std::lock_guard g(mu_);
      runEnded_ = true;
      cv_.notify_all();
    });
  }
  ~Harness() {
    agent->Shutdown("конец теста");
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    runner_.join();
  }

  // Waits (real time) for Run to return; false when it is still running after `limit`.
  bool runEnds(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return runEnded_; });
  }

  // The next dial gets this result; connect() makes a fresh in-memory connection for it.
  void nextDial(DialResult r) {
    {
      std::lock_guard g(mu_);
      results_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::shared_ptr<FakeConn> connect() {
    auto c = std::make_shared<FakeConn>();
    nextDial(std::shared_ptr<ws::Conn>(c));
    return c;
  }
  // Opens access and serves one connection that has received "hello".
  std::shared_ptr<FakeConn> openWithCode(const std::string& code = "123456") {
    auto c = connect();
    agent->OpenAccess();
    proto::Msg hello;
    hello.type = "hello";
    hello.code = code;
    hello.reconnectSecret = "s3cr3t";
    c->send(hello);
    eventually([&] { return agent->Snapshot().Code == code; });
    return c;
  }

  void setInput(std::function<base::Status(const proto::Msg&)> f) {
    std::lock_guard g(mu_);
    input_ = std::move(f);
  }
  // For benchmarks: an injector that is not recorded; set before any input is sent.
  void setUnrecordedInput(std::function<base::Status(const proto::Msg&)> f) { fastInput_ = std::move(f); }
  std::vector<proto::Msg> injected() {
    std::lock_guard g(mu_);
    return injected_;
  }
  bool waitInjected(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return injected_.size() >= n; });
  }
  int modifierReleases() {
    std::lock_guard g(mu_);
    return modifierReleases_;
  }
  // Dials made while access was closed (the relay loop must park instead).
  int dialsWhileClosed() {
    std::lock_guard g(mu_);
    return dialsWhileClosed_;
  }
  std::vector<std::string> dialedURLs() {
    std::lock_guard g(mu_);
    return urls_;
  }
  void failAudit(bool failing) {
    std::lock_guard g(audit_->mu);
    audit_->failing = failing;
  }
  std::vector<std::string> auditLines() {
    std::lock_guard g(audit_->mu);
    return audit_->lines;
  }
  bool audited(const std::string& line) {
    return eventually([&] {
      auto l = auditLines();
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }
  std::vector<std::string> feedTexts() {
    std::vector<std::string> out;
    for (const auto& e : agent->Snapshot().Feed) out.push_back(e->Text);
    return out;
  }

  base::FakeClock clock;
  std::unique_ptr<Agent> agent;

 private:
  DialResult dial(const base::Ctx& ctx, const std::string& url) {
    const bool paused = agent->isPaused();
    std::unique_lock lk(mu_);
    if (paused) ++dialsWhileClosed_;
    urls_.push_back(url);
    cv_.notify_all();
    while (results_.empty()) {
      if (auto e = ctx->err()) return base::fail(*e);
      if (stopping_) return base::fail("stopped");
      cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
    auto r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

  std::shared_ptr<MemoryAudit::Shared> audit_ = std::make_shared<MemoryAudit::Shared>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DialResult> results_;
  std::vector<std::string> urls_;
  std::vector<proto::Msg> injected_;
  std::function<base::Status(const proto::Msg&)> input_;
  std::function<base::Status(const proto::Msg&)> fastInput_;
  int modifierReleases_ = 0;
  int dialsWhileClosed_ = 0;
  bool stopping_ = false;
  bool runEnded_ = false;
  std::thread runner_;
};

inline proto::Msg msg(std::string type, std::string id = {}) {
  proto::Msg m;
  m.type = std::move(type);
  m.id = std::move(id);
  return m;
}

inline proto::Msg inputMsg(std::string action, std::string id = {}, std::string peer = {}) {
  proto::Msg m = msg("input", std::move(id));
  m.action = std::move(action);
  m.peerId = std::move(peer);
  return m;
}

}  // namespace agent::testing
