#include "internal/webrtc/stream_logic.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace webrtcstream {

namespace {
// SDP and URI schemes are ASCII; <cctype> would be undefined for the negative chars of UTF-8.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

// ---- RTP time

uint64_t RtpClock::ticks(std::chrono::nanoseconds pts) {
  if (!first_) {
    first_ = pts;
    last_ = 0;
    return 0;
  }
  const int64_t since = (pts - *first_).count();
  // ns × 9 / 100 000 = ticks at 90 kHz; split so the product cannot overflow.
  uint64_t t = since <= 0 ? 0 : uint64_t(since / 100'000) * 9 + uint64_t(since % 100'000) * 9 / 100'000;
  if (t <= last_) t = last_ + 1;
  last_ = t;
  return t;
}

// ---- the sharing gate

FrameGate::Action FrameGate::admit(bool allowed, bool key) {
  if (!allowed) {
    blocked_ = true;
    return kDrop;
  }
  if (blocked_) {
    if (!key) return kDropAskKey;
    blocked_ = false;
  }
  return kSend;
}

// ---- input channels

std::optional<InputChannel::Kind> InputChannel::kindOf(std::string_view label) {
  if (label == "input-move") return kMove;
  if (label == "input-reliable") return kReliable;
  return std::nullopt;
}

std::optional<proto::Msg> InputChannel::accept(std::string_view text) {
  auto m = proto::DecodeMsg(text);
  if (!m) return std::nullopt;
  if (kind_ == kMove) {
    if (m->action != "mouse_move" && m->action != "mouse_drag") return std::nullopt;
    base::MutexLock g(mu_);
    if (m->seq != 0 && m->seq <= lastSeq_) return std::nullopt;  // stale: a later move went first
    lastSeq_ = m->seq;
  }
  m->type = "input";
  m->id.clear();
  m->peerId.clear();  // the receiver names the peer; what the browser wrote is not trusted
  return std::move(*m);
}

// ---- ICE servers

namespace {

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool validHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    return std::all_of(h.begin() + 1, h.end() - 1, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
  }
  return std::all_of(h.begin(), h.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; });
}

// "host[:port][?transport=udp|tcp]" of a stun:/turn:/turns: URI, checked, as "host:port[?...]".
std::optional<std::string> hostPort(std::string_view rest, bool allowTransport) {
  std::string query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view qs = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!allowTransport || (qs != "transport=udp" && qs != "transport=tcp")) return std::nullopt;
    query = "?" + std::string(qs);
  }
  std::string_view host = rest, port;
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (rest.front() != '[' || colon > rest.find(']'))) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0) {
      return std::nullopt;
    }
  }
  if (!validHost(host)) return std::nullopt;
  return std::string(host) + ":" + (port.empty() ? std::string("3478") : std::string(port)) + query;
}

}  // namespace

IceURIs iceURIs(const std::vector<proto::ICEServer>& servers) {
  IceURIs out;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      const size_t colon = url.find(':');
      if (colon == std::string::npos) continue;
      std::string scheme = url.substr(0, colon);
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), asciiLower);
      std::string_view rest = std::string_view(url).substr(colon + 1);
      if (scheme == "stun") {
        auto hp = hostPort(rest, false);
        if (hp && !out.stun) out.stun = "stun://" + *hp;
      } else if (scheme == "turn" || scheme == "turns") {
        auto hp = hostPort(rest, true);
        if (!hp || s.username.empty() || s.credential.empty()) continue;
        out.turn.push_back(scheme + "://" + percentEncode(s.username) + ":" + percentEncode(s.credential) + "@" + *hp);
      }
    }
  }
  return out;
}

// ---- candidates

std::string candidateJSON(std::string_view candidate, std::string_view mid, int mlineIndex, std::string_view ufrag) {
  boost::json::object o;
  o["candidate"] = candidate;
  o["sdpMid"] = mid;
  o["sdpMLineIndex"] = mlineIndex;
  if (!ufrag.empty()) o["usernameFragment"] = ufrag;
  return boost::json::serialize(o);
}

base::Result<std::optional<RemoteCandidate>> parseCandidate(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return base::fail("webrtcstream: неверный ICE-кандидат");
  const auto& o = v.as_object();
  RemoteCandidate c;
  if (auto* p = o.if_contains("candidate"); p && !p->is_null()) {
    if (!p->is_string()) return base::fail("webrtcstream: неверный ICE-кандидат");
    c.candidate = std::string(p->as_string());
  }
  if (auto* p = o.if_contains("sdpMid"); p && !p->is_null()) {
    if (!p->is_string()) return base::fail("webrtcstream: неверный ICE-кандидат");
    c.mid = std::string(p->as_string());
  }
  if (auto* p = o.if_contains("sdpMLineIndex"); p && !p->is_null()) {
    if (!p->is_int64() && !p->is_uint64()) return base::fail("webrtcstream: неверный ICE-кандидат");
    auto i = p->to_number<int64_t>(ec);
    if (ec || i < 0 || i > 64) return base::fail("webrtcstream: неверный ICE-кандидат");
    c.mlineIndex = int(i);
  }
  if (c.candidate.empty()) return std::optional<RemoteCandidate>{};
  // One SDP attribute line of sane length, nothing that could end it or start another.
  if (c.candidate.size() > 1024 ||
      std::any_of(c.candidate.begin(), c.candidate.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; })) {
    return base::fail("webrtcstream: неверный ICE-кандидат");
  }
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  if (!c.candidate.starts_with("candidate:")) return base::fail("webrtcstream: неверный ICE-кандидат");
  return std::optional<RemoteCandidate>{std::move(c)};
}

// ---- SDP

namespace {

std::vector<std::string_view> sdpLines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<int> leadingInt(std::string_view s) {
  int v = 0;
  size_t i = 0;
  for (; i < s.size() && i < 4 && std::isdigit(static_cast<unsigned char>(s[i])); ++i) v = v * 10 + (s[i] - '0');
  if (i == 0 || v > 127) return std::nullopt;
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace

std::optional<int> pickPayloadType(std::string_view offerSDP, std::string_view encodingName) {
  struct Entry {
    int pt;
    std::string fmtp;
  };
  std::vector<Entry> entries;
  bool inVideo = false;
  auto lines = sdpLines(offerSDP);
  for (auto line : lines) {
    if (line.starts_with("m=")) inVideo = line.starts_with("m=video");
    if (!inVideo || !line.starts_with("a=rtpmap:")) continue;
    std::string_view rest = line.substr(9);
    auto pt = leadingInt(rest);
    size_t sp = rest.find(' ');
    if (!pt || sp == std::string_view::npos) continue;
    std::string_view enc = rest.substr(sp + 1);
    enc = enc.substr(0, enc.find('/'));
    if (iequals(enc, encodingName)) entries.push_back({*pt, ""});
  }
  inVideo = false;
  for (auto line : lines) {
    if (line.starts_with("m=")) inVideo = line.starts_with("m=video");
    if (!inVideo || !line.starts_with("a=fmtp:")) continue;
    auto pt = leadingInt(line.substr(7));
    for (auto& e : entries) {
      if (pt && e.pt == *pt) e.fmtp = std::string(line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1));
    }
  }
  if (entries.empty()) return std::nullopt;
  if (!iequals(encodingName, "H264")) return entries.front().pt;
  auto score = [](const std::string& f) {
    if (f.find("packetization-mode=1") == std::string::npos) return 0;
    std::string lower = f;
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    if (lower.find("profile-level-id=42e0") != std::string::npos) return 3;
    if (lower.find("profile-level-id=4200") != std::string::npos) return 2;
    return 1;
  };
  const Entry* best = nullptr;
  for (const auto& e : entries) {
    if (score(e.fmtp) > 0 && (!best || score(e.fmtp) > score(best->fmtp))) best = &e;
  }
  if (!best) return std::nullopt;
  return best->pt;
}

std::string fixAnswer(std::string_view answerSDP, int pt, std::string_view formatLine) {
  std::string out;
  const std::string fmtpPrefix = "a=fmtp:" + std::to_string(pt) + " ";
  const std::string rtpmapPrefix = "a=rtpmap:" + std::to_string(pt) + " ";
  const std::string msid = std::string("a=msid:") + kStreamID + " " + kTrackID;
  bool inVideo = false, sawMsid = false;
  auto finishVideo = [&] {
    if (inVideo && !sawMsid) out += msid + "\r\n";
  };
  for (auto line : sdpLines(answerSDP)) {
    if (line.empty()) continue;
    if (line.starts_with("m=")) {
      finishVideo();
      inVideo = line.starts_with("m=video");
      sawMsid = false;
    }
    if (inVideo) {
      if (line.starts_with(fmtpPrefix)) continue;  // written again right after its rtpmap
      if (line.starts_with("a=msid:")) {
        out += msid + "\r\n";
        sawMsid = true;
        continue;
      }
      // The stack names an SSRC here before it has picked the one it sends with; a browser
      // then files the real stream as unsignalled and never connects it to the track. Without
      // SSRC lines the section's one stream is bound by its payload type.
      if (line.starts_with("a=ssrc:") || line.starts_with("a=ssrc-group:")) continue;
    }
    out += line;
    out += "\r\n";
    if (inVideo && line.starts_with(rtpmapPrefix) && !formatLine.empty()) {
      out += fmtpPrefix + std::string(formatLine) + "\r\n";
    }
  }
  finishVideo();
  return out;
}

MediaIce mediaIce(std::string_view sdp, int mlineIndex) {
  MediaIce r;
  std::string sessionUfrag;
  int index = -1;
  for (auto line : sdpLines(sdp)) {
    if (line.starts_with("m=")) ++index;
    if (line.starts_with("a=ice-ufrag:")) {
      if (index < 0) sessionUfrag = line.substr(12);
      else if (index == mlineIndex) r.ufrag = line.substr(12);
    }
    if (index == mlineIndex && line.starts_with("a=mid:")) r.mid = line.substr(6);
  }
  if (r.ufrag.empty()) r.ufrag = sessionUfrag;
  return r;
}

std::string bundleIceCredentials(std::string_view offerSDP) {
  const auto lines = sdpLines(offerSDP);
  // The first BUNDLE group is the one a browser or aiortc offers; its first mid is the tagged one.
  std::vector<std::string_view> bundled;
  for (auto line : lines) {
    if (line.starts_with("m=")) break;
    if (line.starts_with("a=group:BUNDLE ") && bundled.empty()) {
      std::string_view rest = line.substr(15);
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        if (sp != 0) bundled.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
  }
  if (bundled.size() < 2) return std::string(offerSDP);

  // The credentials of each m-line (its own, else the session's), by section.
  struct Section {
    std::string_view mid, ufrag, pwd;
  };
  std::vector<Section> sections(1);
  for (auto line : lines) {
    if (line.starts_with("m=")) sections.emplace_back();
    Section& s = sections.back();
    if (line.starts_with("a=mid:")) s.mid = line.substr(6);
    if (line.starts_with("a=ice-ufrag:")) s.ufrag = line.substr(12);
    if (line.starts_with("a=ice-pwd:")) s.pwd = line.substr(10);
  }
  auto isBundled = [&](std::string_view mid) {
    return !mid.empty() && std::find(bundled.begin(), bundled.end(), mid) != bundled.end();
  };
  const Section* tagged = nullptr;
  for (size_t i = 1; i < sections.size() && !tagged; ++i) {
    if (sections[i].mid == bundled.front()) tagged = &sections[i];
  }
  if (!tagged) return std::string(offerSDP);
  const std::string_view ufrag = tagged->ufrag.empty() ? sections[0].ufrag : tagged->ufrag;
  const std::string_view pwd = tagged->pwd.empty() ? sections[0].pwd : tagged->pwd;

  std::string out;
  out.reserve(offerSDP.size());
  size_t index = 0;
  bool rewrite = false;
  for (auto line : lines) {
    if (line.empty()) continue;
    if (line.starts_with("m=")) {
      ++index;
      rewrite = &sections[index] != tagged && isBundled(sections[index].mid);
    }
    if (rewrite && line.starts_with("a=ice-ufrag:")) {
      out.append("a=ice-ufrag:").append(ufrag);
    } else if (rewrite && line.starts_with("a=ice-pwd:")) {
      out.append("a=ice-pwd:").append(pwd);
    } else {
      out.append(line);
    }
    out += "\r\n";
    // A bundled m-line without credentials of its own would take the session's.
    if (rewrite && line.starts_with("m=")) {
      if (sections[index].ufrag.empty() && ufrag != sections[0].ufrag) out.append("a=ice-ufrag:").append(ufrag) += "\r\n";
      if (sections[index].pwd.empty() && pwd != sections[0].pwd) out.append("a=ice-pwd:").append(pwd) += "\r\n";
    }
  }
  return out;
}

bool loopbackRequested(const char* value) { return value && std::strcmp(value, "1") == 0; }

}  // namespace webrtcstream
