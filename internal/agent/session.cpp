// One relay connection: adoption, keepalive, the read loop with the session-level messages,
// the ordered input pipeline and the teardown.
#include <algorithm>
#include <atomic>

#include "internal/agent/agent.h"
#include "internal/input/input_session.h"
#include "internal/base/secrets.h"
#include "internal/base/text.h"
#include "internal/proto/base64.h"
#include "internal/transfer/upload.h"

namespace agent {

namespace {
constexpr const char* kStatusWaiting = "Ожидание подключения";

std::string connectedStatus(const std::string& name) {
  return name.empty() ? "Специалист подключён" : "Подключён: " + name;
}

// Operator text from the relay is shown in the window and written to the feed: one clean line.
std::string relayText(std::string_view s) { return base::sanitizeLine(base::trimSpace(s)); }

// The avatar is kept only when it is a plausible JPEG: 1..32768 Base64 characters decoding to
// at least 4 bytes that start with the JPEG start marker.
std::string decodeAvatar(std::string_view b64) {
  b64 = base::trimSpace(b64);
  if (b64.empty() || b64.size() > 32768) return {};
  std::string bytes;
  if (!proto::decodeBase64(b64, bytes) || bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8) {
    return {};
  }
  return bytes;
}

struct StreamLimits {
  int fps, maxWidth, quality;
};

StreamLimits normalizeStreamConfig(int64_t fps, int64_t maxWidth, int64_t quality) {
  if (fps <= 0) fps = 15;
  if (maxWidth <= 0) maxWidth = 1920;
  if (quality <= 0) quality = 68;
  return {static_cast<int>(std::min<int64_t>(fps, 24)), static_cast<int>(std::clamp<int64_t>(maxWidth, 480, 1920)),
          static_cast<int>(std::clamp<int64_t>(quality, 30, 95))};
}

}  // namespace

// ---- writers (ws::Conn serialises its writes: replies, frames and pings never interleave)

base::Status Agent::writeWSJSON(ws::Conn& conn, const proto::Msg& m) {
  // An error text may quote what it failed on: a known secret never goes back in it.
  if (base::knownSecrets().appearsIn(m.error)) {
    proto::Msg masked = m;
    masked.error = base::maskKnownSecrets(m.error);
    return conn.Write(proto::EncodeMsg(masked));
  }
  return conn.Write(proto::EncodeMsg(m));
}

base::Status Agent::writeWSPing(ws::Conn& conn) { return conn.Ping(); }

void Agent::answer(const std::shared_ptr<ws::Conn>& conn, proto::Msg reply) {
  reply.type = "result";
  writeWSJSON(*conn, reply);  // a failed write shows up as a read error of the loop
}

// ---- the session loop

void Agent::serve(const std::shared_ptr<ws::Conn>& conn) {
  {
    base::MutexLock g(mu_);
    if (closing_ || paused_) {
      conn->Close();
      return;
    }
    conn_ = conn;
    // A new connection knows no operators yet: a peer id the relay reuses is announced again,
    // and watches the main display until it chooses another.
    operators_.clear();
    operatorOrder_.clear();
    viewedDisplay_.clear();
  }

  auto input = openInputSession(conn);
  cursor_.open([this, conn](const proto::Msg& m) { writeWSJSON(*conn, m); });

  // The keepalive ends with the connection: its context is cancelled when serve returns.
  // It also watches the relay's silence: one that has sent nothing for readSilence (it stopped
  // reading, or the path died without a reset) is closed, which ends the read below as any drop
  // does. Every frame counts, pongs to our pings included. One task: one wait on the clock
  // serves both.
  auto [pingCtx, stopPings] = base::Context::withCancel(base::Context::background());
  std::atomic<base::TimePoint> lastRead{timings_.clock->now()};
  base::TaskGroup keepalive;
  keepalive.spawn([this, conn, ctx = pingCtx, &lastRead] {
    const base::Clock& clock = *timings_.clock;
    base::TimePoint nextPing = clock.now() + timings_.keepalive;
    for (;;) {
      // A read during the wait moves the limit on; it is looked at again when the wait ends.
      const base::TimePoint silentUntil = lastRead.load() + timings_.readSilence;
      if (!base::sleepFor(ctx, clock, std::min(nextPing, silentUntil) - clock.now())) return;
      const base::TimePoint now = clock.now();
      if (now >= lastRead.load() + timings_.readSilence) {
        conn->Close();
        return;
      }
      if (now >= nextPing) {
        writeWSPing(*conn);
        nextPing = now + timings_.keepalive;
      }
    }
  });

  conn->SetFrameHook([this, &lastRead] { lastRead.store(timings_.clock->now()); });
  for (;;) {
    auto payload = conn->Read();
    if (!payload) break;
    lastRead.store(timings_.clock->now());
    auto m = proto::DecodeMsg(*payload);
    if (!m) continue;  // undecodable messages are ignored silently
    handleSessionMessage(conn, std::move(*m), *input);
  }

  conn->SetFrameHook(nullptr);
  closeInputSession(input);  // waiting input is discarded unexecuted and unanswered
  stopPings();
  keepalive.join();
  teardown(conn);
}

void Agent::teardown(const std::shared_ptr<ws::Conn>& conn) {
  base::CancelFunc endCommands;
  {
    base::MutexLock g(mu_);
    if (commandsConn_ == conn.get()) {
      endCommands = std::exchange(commandsCancel_, nullptr);
      commandsCtx_.reset();
      commandsConn_ = nullptr;
    }
  }
  if (endCommands) endCommands();
  watch_.stop();
  resetControlLock();
  cancelAllExecs();
  stopStream();
  webrtc_.stopAll();
  cursor_.close();
  releaseHeldInput();
  releaseAllModifiers();
  {
    base::MutexLock g(mu_);
    if (conn_ == conn) conn_.reset();
  }
  conn->Close();
}

// ---- session-level messages

void Agent::okIfId(const std::shared_ptr<ws::Conn>& conn, const proto::Msg& m) {
  if (m.id.empty()) return;
  proto::Msg r;
  r.id = m.id;
  r.ok = true;
  answer(conn, std::move(r));
}

void Agent::setViewedDisplay(const std::string& peer, const std::string& display) {
  base::MutexLock g(mu_);
  viewedDisplay_[peerKey(peer)] = display;
}

std::string Agent::viewedDisplay(const std::string& peer) {
  base::MutexLock g(mu_);
  auto it = viewedDisplay_.find(peerKey(peer));
  return it == viewedDisplay_.end() ? std::string() : it->second;
}

void Agent::onInputMessage(const SessionCall& c) {
  std::string peer = extractPeerPrefix(c.m.id, c.m.peerId);
  if (peerBlocked(peer)) {
    if (!c.m.id.empty()) {
      proto::Msg r;
      r.id = c.m.id;
      r.error = "CONTROL_LOCKED";
      answer(c.conn, std::move(r));
    }
    return;
  }
  // Points and fractions go to the display the operator is watching.
  c.m.display = viewedDisplay(c.m.peerId);
  c.input.enqueue(std::move(c.m), std::move(peer));
}

void Agent::onCancelMessage(const SessionCall& c) {
  handleCancel(c.m);
  okIfId(c.conn, c.m);
}

void Agent::onStreamCtrl(const SessionCall& c) {
  const proto::Msg& m = c.m;
  if (std::string why = permissionRefusalFor(permissions(), m); !why.empty()) {
    if (!m.id.empty()) {
      proto::Msg r = refusalAnswer(why);
      r.id = m.id;
      answer(c.conn, std::move(r));
    }
    return;
  }
  if (m.streamActive == true) {
    auto lim = normalizeStreamConfig(m.fps, m.maxWidth, m.quality);
    relaystream::FrameSink sink{[conn = c.conn](std::string_view frame) { return conn->WriteBinary(frame); },
                                [conn = c.conn] { conn->Close(); }};
    if (auto st = stream_.startOrUpdate(std::move(sink), peerKey(m.peerId), lim.fps, lim.maxWidth, lim.quality,
                                        m.supportPatch, m.display);
        !st) {
      if (!m.id.empty()) {
        proto::Msg r;
        r.id = m.id;
        r.error = st.error().text();
        answer(c.conn, std::move(r));
      }
      return;
    }
    setViewedDisplay(m.peerId, m.display);
    cursor_.watch();
  } else if (m.streamActive == false) {
    stream_.stopForPeer(peerKey(m.peerId));
  }
  okIfId(c.conn, m);
}

void Agent::onControlLockMessage(const SessionCall& c) {
  handleControlLock(c.m);
  okIfId(c.conn, c.m);
}

void Agent::onWebRTCOffer(const SessionCall& c) {
  proto::Msg r;
  r.id = c.m.id;
  r.peerId = c.m.peerId;
  r.type = "webrtc_answer";
  const std::string why = permissionRefusalFor(permissions(), c.m);
  auto sdp = why.empty() ? webrtc_.start(c.m) : base::Result<std::string>(base::fail(why));
  if (sdp) {
    r.sdp = std::move(*sdp);
    r.ok = true;
    setViewedDisplay(c.m.peerId, c.m.display);
    cursor_.watch();
  } else {
    r.error = sdp.error().text();
    Audit("webrtc: отказ: {}", r.error);
  }
  writeWSJSON(*c.conn, r);
}

void Agent::onWebRTCICE(const SessionCall& c) {
  if (!c.m.candidate.empty()) webrtc_.addCandidate(c.m.peerId, c.m.candidate);
}

void Agent::handleSessionMessage(const std::shared_ptr<ws::Conn>& conn, proto::Msg m, InputSession& input) {
  using Handler = void (Agent::*)(const SessionCall&);
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"hello", &Agent::onHello},
      {"input", &Agent::onInputMessage},
      {"cancel", &Agent::onCancelMessage},
      {"frame_ack", &Agent::onFrameAckMessage},
      {"webrtc_ice", &Agent::onWebRTCICE},
      {"stream_ctrl", &Agent::onStreamCtrl},
      {"control_lock", &Agent::onControlLockMessage},
      {"webrtc_offer", &Agent::onWebRTCOffer},
      {"operator_joined", &Agent::onOperatorJoined},
      {"operator_disconnected", &Agent::onOperatorDisconnected},
  };
  for (const auto& [type, handler] : kHandlers) {
    if (m.type == type) return (this->*handler)(SessionCall{conn, m, input});
  }
  queueCommand(conn, std::move(m));
}

void Agent::queueCommand(const std::shared_ptr<ws::Conn>& conn, proto::Msg m) {
  base::Ctx parent, session;
  {
    base::MutexLock g(mu_);
    parent = commandsConn_ == conn.get() ? commandsCtx_ : nullptr;
    session = sessionCtx_;
  }
  if (!parent) {
    // The connection's first command; only its own read loop queues, so no other one races.
    auto [ctx, cancel] = base::Context::withCancel(session);
    base::CancelFunc previous;
    {
      base::MutexLock g(mu_);
      commandsConn_ = conn.get();
      commandsCtx_ = ctx;
      previous = std::exchange(commandsCancel_, std::move(cancel));
    }
    if (previous) previous();
    parent = std::move(ctx);
  }
  // Registered and derived now, not when a thread is free: a cancel, a lock, a drop or closing
  // access reaches a waiting command too, and it then never starts.
  // (Not a structured binding: older clang cannot capture those in the lambda below.)
  std::pair<base::Ctx, base::CancelFunc> command = base::Context::withCancel(parent);
  base::Ctx ctx = std::move(command.first);
  auto scope = std::make_shared<CommandScope>(cancels_, m.id, std::move(command.second));
  std::string peer = extractPeerPrefix(m.id, m.peerId);
  const auto lane = isLongCommand(m.type) ? CommandScheduler::Lane::kLong : CommandScheduler::Lane::kQuick;
  // Exactly one "result" (also without an id).
  commands_.post(lane, peer, [this, conn, m = std::move(m), peer, parent, ctx, session, scope]() mutable {
    // A context is marked done before its cancel reaches what derives from it: the session's
    // and the connection's are tested themselves, not only through the command's.
    const bool stopped = session->done() || parent->done() || ctx->done() || !scope->inForce();
    proto::Msg r = !stopped            ? Handle(m, ctx)
                   : session->done()   ? transfer::fail(kCommandAccessClosed)
                   : peerBlocked(peer) ? transfer::fail(kControlLocked)
                                       : transfer::fail(kCommandCancelled);
    scope.reset();
    r.id = m.id;
    answer(conn, std::move(r));
  });
}

void Agent::onHello(const SessionCall& c) {
  const proto::Msg& m = c.m;
  bool accepted = false;
  const std::string code = relayText(m.code);
  set([&]() REQUIRES(mu_) {
    if (paused_ || closing_ || !shown_.Code.empty()) return;
    shown_.Code = code;
    reconnectSecret_ = m.reconnectSecret;
    shown_.Kind = kWaiting;
    shown_.Status = kStatusWaiting;
    accepted = true;
  });
  if (accepted) {
    base::knownSecrets().add(code);
    base::knownSecrets().add(m.reconnectSecret);
    Audit("выдан код доступа {}", base::maskSessionCode(code));
    sendPermissions(*c.conn);
  }
}

void Agent::onOperatorJoined(const SessionCall& c) {
  const proto::Msg& m = c.m;
  const std::string name = relayText(m.operatorName);
  const std::string peer = std::string(base::trimSpace(m.peerId));
  std::string avatar = decodeAvatar(m.operatorAvatar);
  bool known = false, applied = false;
  set([&]() REQUIRES(mu_) {
    if (paused_ || closing_) return;
    applied = true;
    if (!peer.empty()) {
      known = operators_.count(peer) > 0;
      if (!known) operatorOrder_.push_back(peer);
      operators_[peer] = OperatorPeerInfo{name, avatar};
    }
    shown_.Kind = kOperatorConnected;
    shown_.OperatorName = name;
    shown_.OperatorAvatar = std::move(avatar);
    if (shown_.OperatorConnectedAt == WallTime{}) shown_.OperatorConnectedAt = std::chrono::system_clock::now();
    shown_.Status = connectedStatus(name);
  });
  if (!known) AddFeed(name.empty() ? "Специалист подключился" : "Подключился специалист: " + name);
  if (applied && !isPaused() && !isClosing()) watch_.start();
}

void Agent::onOperatorDisconnected(const SessionCall& c) {
  const proto::Msg& m = c.m;
  const std::string name = relayText(m.operatorName);
  if (!m.peerId.empty()) {
    const std::string prefix = m.peerId + ":";
    cancels_.cancelIf([&](const std::string& id) { return id.starts_with(prefix); });
    marks_.endPeer(m.peerId);
    webrtc_.stopPeer(m.peerId);
    stream_.stopForPeer(peerKey(m.peerId));
    releaseHeldInput();
    set([&]() REQUIRES(mu_) {
      operators_.erase(m.peerId);
      std::erase(operatorOrder_, m.peerId);
      viewedDisplay_.erase(peerKey(m.peerId));
      if (operatorOrder_.empty() || paused_ || closing_) return;
      const auto& current = operators_[operatorOrder_.back()];
      shown_.OperatorName = current.name;
      shown_.OperatorAvatar = current.avatar;
      shown_.Status = connectedStatus(current.name);
    });
  } else {
    watch_.stop();
    resetControlLock();
    cancelAllExecs();
    marks_.closeAll(CommandMarks::Cause::operatorLeft);
    stopStream();
    webrtc_.stopAll();
    tellUploadsDropped(uploads_.dropAll());
    set([&]() REQUIRES(mu_) {
      if (paused_ || closing_) return;
      shown_.Kind = kWaiting;
      shown_.Status = kStatusWaiting;
      forgetOperatorsLocked();
    });
    releaseHeldInput();
    releaseAllModifiers();
  }
  AddFeed(name.empty() ? "Специалист отключился" : "Специалист отключился: " + name);
}

}  // namespace agent
