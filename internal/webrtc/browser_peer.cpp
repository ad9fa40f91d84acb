#include "internal/webrtc/browser_peer.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <cstring>

// Last: Xlib's macros (Status, None, ...) must not meet the headers above.
#include <X11/Xlib.h>

namespace webrtcstream::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

namespace {

std::string tempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Collects a child's output and waits for a pattern in it.
struct OutputWatch {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool ended = false;
  base::Process::Sink sink() {
    return [this](std::string_view s) {
      std::lock_guard g(mu);
      if (text.size() < (1 << 20)) text.append(s);
      cv.notify_all();
    };
  }
  // The last group of the first match of re (the whole match without groups).
  std::optional<std::string> waitFor(const std::regex& re, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    std::optional<std::string> found;
    cv.wait_for(lk, limit, [&] {
      std::smatch m;
      if (std::regex_search(text, m, re)) found = m[m.size() - 1].str();
      return found || ended;
    });
    return found;
  }
};

}  // namespace

// ---- Chromium

base::Result<std::unique_ptr<Chromium>> Chromium::launch() {
  const std::string bin = findOnPath("chromium");
  if (bin.empty()) return base::fail("chromium не найден");
  auto c = std::unique_ptr<Chromium>(new Chromium);
  c->profile_ = tempDir("webrtc-chromium-");
  std::vector<std::string> argv = {bin,
                                   "--headless=new",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + c->profile_,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-extensions",
                                   "--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "about:blank"};
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");  // the sandbox refuses root
  if (auto st = c->proc_.start(argv); !st) return base::fail(st.error());
  auto watch = std::make_shared<OutputWatch>();
  c->reader_ = std::thread([c = c.get(), watch] {
    c->proc_.run([](std::string_view) {}, watch->sink());
    std::lock_guard g(watch->mu);
    watch->ended = true;
    watch->cv.notify_all();
  });
  auto m = watch->waitFor(std::regex("DevTools listening on (ws://[^\\s]+)"), 20s);
  if (!m) return base::fail("chromium не открыл DevTools");
  auto conn = ws::Dial(base::Context::withTimeout(base::Context::background(), 10s).first, *m);
  if (!conn) return base::fail(conn.error());
  c->conn_ = *conn;
  c->conn_->SetReadLimit(256 << 20);
  auto target = c->call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target) return base::fail(target.error());
  auto attached = c->call("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}}, false);
  if (!attached) return base::fail(attached.error());
  c->session_ = std::string(attached->at("sessionId").as_string());
  // A page in front: hidden ones render no video frames.
  if (auto r = c->call("Page.bringToFront", {}, true); !r) return base::fail(r.error());
  if (auto r = c->eval(kPeerScript); !r) return base::fail(r.error());
  return c;
}

Chromium::~Chromium() {
  kill();
  if (reader_.joinable()) reader_.join();
  if (conn_) conn_->Close();
  if (!profile_.empty()) {
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }
}

void Chromium::kill() { proc_.killGroup(); }

base::Result<boost::json::value> Chromium::call(const std::string& method, boost::json::object params, bool inPage) {
  const int64_t id = ++seq_;
  boost::json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (inPage) msg["sessionId"] = session_;
  if (auto st = conn_->Write(boost::json::serialize(msg)); !st) return base::fail(st.error());
  for (;;) {
    auto text = conn_->Read();
    if (!text) return base::fail(text.error());
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) continue;
    auto& o = v.as_object();
    auto* got = o.if_contains("id");
    if (!got || !got->is_int64() || got->as_int64() != id) continue;  // an event, or an older answer
    if (auto* err = o.if_contains("error")) return base::fail(method + ": " + boost::json::serialize(*err));
    return o["result"];
  }
}

base::Result<boost::json::value> Chromium::eval(const std::string& expression) {
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, true);
  if (!r) return r;
  auto& o = r->as_object();
  if (auto* ex = o.if_contains("exceptionDetails")) return base::fail("page: " + boost::json::serialize(*ex));
  auto& result = o["result"].as_object();
  if (auto* v = result.if_contains("value")) return *v;
  return boost::json::value();
}

base::Result<boost::json::value> Chromium::waitFor(const std::string& expression, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = eval(expression);
    if (!v) return v;
    const bool truthy = !(v->is_null() || (v->is_bool() && !v->as_bool()) || (v->is_int64() && v->as_int64() == 0));
    if (truthy) return v;
    if (std::chrono::steady_clock::now() > end) return base::fail("timed out waiting for " + expression);
    std::this_thread::sleep_for(20ms);
  }
}

// ---- TURN

base::Result<std::unique_ptr<TurnServer>> TurnServer::start(const std::string& user, const std::string& password) {
  const std::string bin = findOnPath("turnserver");
  if (bin.empty()) return base::fail("turnserver не найден");
  auto t = std::unique_ptr<TurnServer>(new TurnServer);
  t->dir_ = tempDir("webrtc-turn-");
  // A free port: bound once by us, then handed to the server.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) close(s);
    return base::fail("нет свободного порта");
  }
  t->port_ = ntohs(a.sin_port);
  close(s);
  const std::string conf = t->dir_ + "/turnserver.conf";
  std::ofstream(conf) << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << t->port_
                      << "\nlt-cred-mech\nuser=" << user << ":" << password
                      << "\nrealm=test\nno-cli\nno-tls\nno-dtls\nallow-loopback-peers\nfingerprint\nrelay-threads=1\n"
                         "log-file=stdout\nsimple-log\nno-software-attribute\npidfile="
                      << t->dir_ << "/pid\nuserdb=" << t->dir_ << "/turndb\n";
  if (auto st = t->proc_.start({bin, "-c", conf}); !st) return base::fail(st.error());
  auto watch = std::make_shared<OutputWatch>();
  t->reader_ = std::thread([t = t.get(), watch] {
    t->proc_.run(watch->sink(), watch->sink());
    std::lock_guard g(watch->mu);
    watch->ended = true;
    watch->cv.notify_all();
  });
  if (!watch->waitFor(std::regex("Relay ports initialization done"), 10s)) return base::fail("turnserver не запустился");
  std::this_thread::sleep_for(300ms);  // its listeners open just after
  return t;
}

TurnServer::~TurnServer() {
  proc_.killGroup();
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// ---- the X screen

std::unique_ptr<ScreenPainter> ScreenPainter::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  auto p = std::unique_ptr<ScreenPainter>(new ScreenPainter);
  p->dpy_ = d;
  return p;
}

ScreenPainter::~ScreenPainter() {
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

void ScreenPainter::fill(uint32_t rgb) {
  Display* d = static_cast<Display*>(dpy_);
  fillRect(0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)), rgb);
}

void ScreenPainter::fillRect(int x, int y, int w, int h, uint32_t rgb) {
  Display* d = static_cast<Display*>(dpy_);
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

const char* const kPeerScript = R"JS(
(() => {
  const t = window.peer = { cands: [], state: 'new' };
  t.start = async (config) => {
    document.body.innerHTML = '<video id="v" autoplay muted playsinline></video>';
    const pc = t.pc = new RTCPeerConnection(config);
    pc.addTransceiver('video', { direction: 'recvonly' });
    t.move = pc.createDataChannel('input-move', { ordered: false, maxRetransmits: 0 });
    t.reliable = pc.createDataChannel('input-reliable');
    pc.onicecandidate = (e) => { if (e.candidate) t.cands.push(JSON.stringify(e.candidate.toJSON())); };
    pc.onconnectionstatechange = () => { t.state = pc.connectionState; };
    pc.ontrack = (e) => {
      t.trackId = e.track.id;
      t.streamIds = e.streams.map((s) => s.id);
      const v = document.getElementById('v');
      v.srcObject = e.streams[0] || new MediaStream([e.track]);
      v.play().catch(() => {});
    };
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.sdp;
  };
  t.answer = (sdp) => t.pc.setRemoteDescription({ type: 'answer', sdp });
  t.addCandidate = (json) => t.pc.addIceCandidate(JSON.parse(json));
  t.takeCandidates = () => t.cands.splice(0);
  t.video = async () => {
    const out = { framesDecoded: 0, keyFramesDecoded: 0, pliCount: 0, width: 0, height: 0 };
    if (!t.pc) return out;
    for (const s of (await t.pc.getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        Object.assign(out, { framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
          pliCount: s.pliCount || 0, width: s.frameWidth || 0, height: s.frameHeight || 0 });
      }
    }
    return out;
  };
  t.localCandidateType = async () => {
    const stats = await t.pc.getStats();
    for (const s of stats.values()) {
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const pair = stats.get(s.selectedCandidatePairId);
        return pair ? stats.get(pair.localCandidateId).candidateType : '';
      }
    }
    return '';
  };
  t.channelsOpen = () => t.move.readyState === 'open' && t.reliable.readyState === 'open';
  return true;
})()
)JS";

}  // namespace webrtcstream::testing
