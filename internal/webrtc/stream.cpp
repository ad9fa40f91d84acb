// The stream on GStreamer's webrtcbin:
//   appsrc (Annex B access units) ! h264parse ! rtph264pay ! capsfilter ! webrtcbin
// The source pushes frames into appsrc on its own thread; RTCP from the browser arrives on
// rtpbin's session and drives the adaptation; the data channels carry input.
#include "internal/webrtc/stream.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <strings.h>

#include "internal/base/mutex.h"
#include "internal/webrtc/adapt.h"
#include "internal/webrtc/gst.h"
#include "internal/webrtc/stream_logic.h"

namespace webrtcstream {

namespace {

struct Codec {
  const char* mime;
  const char* encodingName;
  const char* caps;       // of the access units the source writes
  const char* parser;     // null: none
  const char* payloader;  // RTP packetising: RFC 6184 for H.264, RFC 7741 for VP8
  const char* formatLine;
};
const Codec kCodecs[] = {
    {"video/H264", "H264", "video/x-h264,stream-format=byte-stream,alignment=au", "h264parse", "rtph264pay",
     kH264FormatLine},
    {"video/VP8", "VP8", "video/x-vp8", nullptr, "rtpvp8pay", ""},
};

constexpr int kMaxPacket = 1200;
constexpr auto kBurstGaps = {std::chrono::milliseconds(0), std::chrono::milliseconds(150), std::chrono::milliseconds(450)};
constexpr auto kLivenessCheck = std::chrono::milliseconds(500);

std::string promiseError(GstPromise* p, const char* what) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return std::string("webrtcstream: ") + what + ": нет ответа";
  const GstStructure* reply = gst_promise_get_reply(p);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    const ErrorRef err(raw);
    return std::string("webrtcstream: ") + what + ": " + (err ? err->message : "ошибка");
  }
  return {};
}

// Every address of this machine (the ICE agent gathers on exactly these once any is given),
// loopback included, link-local IPv6 left out.
std::vector<std::string> localAddresses() {
  std::vector<std::string> out{"127.0.0.1"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char host[NI_MAXHOST];
    const socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string h = host;
    if (h.starts_with("fe80") || h.find('%') != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  freeifaddrs(list);
  return out;
}

class GstStream;

// What a signal handler holds: the stream, weakly (handlers may outlive it).
struct Ref {
  std::weak_ptr<GstStream> stream;
  static void destroy(gpointer p, GClosure*) { delete static_cast<Ref*>(p); }
};
struct ChannelRef {
  std::weak_ptr<GstStream> stream;
  std::shared_ptr<InputChannel> filter;  // one per channel, shared by its two message signals
  static void destroy(gpointer p, GClosure*) { delete static_cast<ChannelRef*>(p); }
};

class GstStream final : public Stream, public std::enable_shared_from_this<GstStream> {
 public:
  GstStream(Options o, Settings s, const Codec& codec, int pt)
      : o_(std::move(o)), settings_(s), codec_(codec), pt_(pt), adapt_(o_.Source.Bitrate) {}
  ~GstStream() override;

  base::Result<std::string> negotiate(const std::string& offerSDP);
  void startSource();

  base::Status AddICE(const std::string& candidateJSON) override;
  void Close() override;
  void ForceKeyframe() override { forceKeyframe(false); }
  bool isClosed() const override {
    base::MutexLock g(mu_);
    return closed_;
  }

 private:
  base::Status build();
  void teardown();
  void closeLater();
  void writeFrame(Frame f);
  bool forceKeyframe(bool force);
  void apply(std::optional<int> rate);
  void onConnectionState();
  void onICECandidate(guint mline, const char* candidate);
  void onDataChannel(GObject* channel);
  void onInput(ChannelRef& ch, std::string_view text);
  void onRTCP(GstBuffer* buffer);
  void onBus(GstMessage* msg);
  void connected();
  template <class F>
  void connect(gpointer obj, const char* signal, F handler);

  const Options o_;
  const Settings settings_;
  const Codec& codec_;
  const int pt_;
  const base::Clock& clock_ = base::Clock::system();

  // Set in build(), released in teardown() under wmu_ (pipeline_) after every writer is gone.
  // Not annotated: build() sets it without the lock, before any thread can reach the stream.
  GstRef<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  GstElement* appsrc_ = nullptr;  // owned by pipeline_
  GSource* busWatch_ = nullptr;

  mutable base::Mutex mu_;
  SourcePtr src_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool wasConnected_ GUARDED_BY(mu_) = false;
  Adaptation adapt_ GUARDED_BY(mu_);  // the adaptation state, lastKey included
  GSource* giveUp_ GUARDED_BY(mu_) = nullptr;
  GSource* liveness_ GUARDED_BY(mu_) = nullptr;
  std::string localSDP_ GUARDED_BY(mu_);
  std::vector<GObjectRef<GObject>> channels_ GUARDED_BY(mu_);  // the accepted data channels
  std::condition_variable closedCv_;

  // Time of the last RTCP from the peer (steady clock, ns): the peer is alive.
  std::atomic<int64_t> lastFeedback_{0};

  // Callbacks into the owner run under a shared hold; Close takes it exclusively once.
  base::SharedMutex cbMu_;
  bool cbClosed_ GUARDED_BY(cbMu_) = false;

  base::Mutex wmu_;
  FrameGate gate_ GUARDED_BY(wmu_);
  RtpClock rtpClock_ GUARDED_BY(wmu_);
  std::optional<uint64_t> baseTicks_ GUARDED_BY(wmu_);  // running time of the first frame, in 90 kHz ticks
  bool writable_ GUARDED_BY(wmu_) = true;               // false once the pipeline is being released
};

template <class F>
void GstStream::connect(gpointer obj, const char* signal, F handler) {
  g_signal_connect_data(obj, signal, G_CALLBACK(handler), new Ref{weak_from_this()}, Ref::destroy, GConnectFlags(0));
}

GstStream::~GstStream() {
  // Normally Close released all of this; never block here (this may run on any thread).
  SourcePtr src = std::move(src_);
  std::shared_ptr<GstElement> p = std::move(pipeline_);
  if (src || p) {
    Runtime::get().spawn([src, p]() mutable {
      if (src) src->Close();
      if (p) {
        gst_element_set_state(p.get(), GST_STATE_NULL);
        p.reset();
      }
    });
  }
  dropTimer(giveUp_);
  dropTimer(liveness_);
  dropTimer(busWatch_);
}

base::Status GstStream::build() {
  pipeline_.reset(gst_pipeline_new(nullptr));
  auto make = [&](const char* factory) -> GstElement* {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (e) gst_bin_add(GST_BIN(pipeline_.get()), e);
    return e;
  };
  appsrc_ = make("appsrc");
  GstElement* parser = codec_.parser ? make(codec_.parser) : nullptr;
  GstElement* pay = make(codec_.payloader);
  GstElement* filter = make("capsfilter");
  webrtc_ = make("webrtcbin");
  if (!appsrc_ || (codec_.parser && !parser) || !pay || !filter || !webrtc_) {
    return base::fail("webrtcstream: нет нужных модулей GStreamer (webrtcbin, rtp, videoparsers)");
  }

  const CapsRef unitCaps(gst_caps_from_string(codec_.caps));
  g_object_set(appsrc_, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", unitCaps.get(), "block",
               FALSE, "max-bytes", guint64(8 << 20), nullptr);
  g_object_set(pay, "mtu", guint(kMaxPacket), "pt", guint(pt_), nullptr);
  if (codec_.parser) {
    g_object_set(pay, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  }
  const std::string rtpCaps = "application/x-rtp,media=video,encoding-name=" + std::string(codec_.encodingName) +
                              ",payload=" + std::to_string(pt_) + ",clock-rate=90000";
  const CapsRef packetCaps(gst_caps_from_string(rtpCaps.c_str()));
  g_object_set(filter, "caps", packetCaps.get(), nullptr);

  // Picture-loss requests are handled from RTCP, under our own rate limit: the payloader's
  // key-unit requests towards the source are dropped.
  const GstRef<GstPad> srcPad(gst_element_get_static_pad(appsrc_, "src"));
  gst_pad_add_probe(
      srcPad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        const GstStructure* st = ev ? gst_event_get_structure(ev) : nullptr;
        return st && gst_structure_has_name(st, "GstForceKeyUnit") ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);

  const bool linked = parser ? gst_element_link_many(appsrc_, parser, pay, filter, nullptr)
                             : gst_element_link_many(appsrc_, pay, filter, nullptr);
  if (!linked) return base::fail("webrtcstream: не удалось собрать конвейер GStreamer");

  // ICE: servers, candidate types.
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  IceURIs ice = iceURIs(o_.ICEServers);  // holds credentials: never logged
  if (ice.stun) g_object_set(webrtc_, "stun-server", ice.stun->c_str(), nullptr);
  for (const auto& uri : ice.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &ok);
  }
  if (settings_.relayOnly) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
  if (settings_.includeLoopback) {
    GstWebRTCICE* raw = nullptr;
    g_object_get(webrtc_, "ice-agent", &raw, nullptr);
    if (const GstRef<GstWebRTCICE> agent(raw); agent) {
      for (const auto& addr : localAddresses()) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(agent.get(), "add-local-ip-address", addr.c_str(), &ok);
      }
    }
  }

  connect(webrtc_, "on-ice-candidate", +[](GstElement*, guint mline, gchar* cand, gpointer d) {
    if (auto s = static_cast<Ref*>(d)->stream.lock()) s->onICECandidate(mline, cand);
  });
  connect(webrtc_, "notify::connection-state", +[](GObject*, GParamSpec*, gpointer d) {
    if (auto s = static_cast<Ref*>(d)->stream.lock()) s->onConnectionState();
  });
  connect(webrtc_, "on-data-channel", +[](GstElement*, GObject* ch, gpointer d) {
    if (auto s = static_cast<Ref*>(d)->stream.lock()) s->onDataChannel(ch);
  });

  // The track: a send-only transceiver with the codec of the offer's payload type.
  const GstRef<GstPad> sink(gst_element_request_pad_simple(webrtc_, "sink_%u"));
  if (!sink) return base::fail("webrtcstream: не удалось создать видеодорожку");
  g_object_set(sink.get(), "msid", kStreamID, nullptr);
  GstWebRTCRTPTransceiver* rawTrans = nullptr;
  g_object_get(sink.get(), "transceiver", &rawTrans, nullptr);
  const GstRef<GstWebRTCRTPTransceiver> trans(rawTrans);
  std::string prefs = rtpCaps;
  if (codec_.parser) prefs += ",packetization-mode=(string)1,level-asymmetry-allowed=(string)1,profile-level-id=(string)42e028";
  const CapsRef prefCaps(gst_caps_from_string(prefs.c_str()));
  if (trans) {
    g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 prefCaps.get(), "do-nack", TRUE, nullptr);
  }
  const GstRef<GstPad> out(gst_element_get_static_pad(filter, "src"));
  if (gst_pad_link(out.get(), sink.get()) != GST_PAD_LINK_OK) {
    return base::fail("webrtcstream: не удалось подключить видеодорожку");
  }

  busWatch_ = gst_bus_create_watch(GstRef<GstBus>(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get()))).get());
  GstBusFunc onBus = [](GstBus*, GstMessage* m, gpointer d) -> gboolean {
    if (auto s = static_cast<Ref*>(d)->stream.lock()) s->onBus(m);
    return TRUE;
  };
  // A bus watch's callback is a GstBusFunc behind GSourceFunc's type, as GStreamer documents.
  g_source_set_callback(busWatch_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onBus)),
                        new Ref{weak_from_this()}, [](gpointer p) { delete static_cast<Ref*>(p); });
  g_source_attach(busWatch_, Runtime::get().context());

  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::fail("webrtcstream: конвейер GStreamer не запустился");
  }
  return {};
}

base::Result<std::string> GstStream::negotiate(const std::string& offerSDP) {
  if (auto st = build(); !st) return base::fail(st.error());

  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(offerSDP.c_str(), &sdp);
  if (!sdp) return base::fail("webrtcstream: неверное предложение SDP");
  {
    const DescriptionRef offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
    const PromiseRef p(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer.get(), p.get());
    if (std::string err = promiseError(p.get(), "удалённое описание"); !err.empty()) return base::fail(err);
  }

  DescriptionRef created;
  {
    const PromiseRef p(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p.get());
    std::string err = promiseError(p.get(), "ответ");
    if (err.empty()) {
      GstWebRTCSessionDescription* raw = nullptr;
      gst_structure_get(gst_promise_get_reply(p.get()), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
      created.reset(raw);
      if (!created) err = "webrtcstream: ответ: не создан";
    }
    if (!err.empty()) return base::fail(err);
  }
  const std::string fixed = fixAnswer(GText(gst_sdp_message_as_text(created->sdp)).get(), pt_, codec_.formatLine);
  created.reset();

  GstSDPMessage* local = nullptr;
  gst_sdp_message_new_from_text(fixed.c_str(), &local);
  if (!local) return base::fail("webrtcstream: ответ: неверный SDP");
  {
    base::MutexLock g(mu_);
    localSDP_ = fixed;  // candidates may come as soon as the description is set
  }
  {
    const DescriptionRef answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, local));
    const PromiseRef p(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-local-description", answer.get(), p.get());
    if (std::string err = promiseError(p.get(), "локальное описание"); !err.empty()) return base::fail(err);
  }

  // RTCP of the bundled session.
  if (const GstRef<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")); rtpbin) {
    GObject* raw = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw);
    if (const GObjectRef<GObject> session(raw); session) {
      connect(session.get(), "on-receiving-rtcp", +[](GObject*, GstBuffer* b, gpointer d) {
        if (auto s = static_cast<Ref*>(d)->stream.lock()) s->onRTCP(b);
      });
    }
  }

  std::weak_ptr<GstStream> weak = weak_from_this();
  base::MutexLock g(mu_);
  if (!closed_) {
    giveUp_ = Runtime::get().timer(settings_.giveUp, [weak] {
      if (auto s = weak.lock()) s->closeLater();
      return false;
    });
  }
  return fixed;
}

void GstStream::startSource() {
  std::weak_ptr<GstStream> weak = weak_from_this();
  auto made = o_.newSource(o_.Source, [weak](Frame f) {
    if (auto s = weak.lock()) s->writeFrame(std::move(f));
  });
  if (!made) {
    Close();  // the operator sees the video never start
    return;
  }
  SourcePtr late;
  std::optional<int> rate;
  {
    base::MutexLock g(mu_);
    if (closed_) {
      late = *made;
    } else {
      src_ = *made;
      if (adapt_.current() != o_.Source.Bitrate) rate = adapt_.current();
    }
  }
  if (late) late->Close();
  apply(rate);
}

void GstStream::closeLater() {
  std::weak_ptr<GstStream> weak = weak_from_this();
  Runtime::get().spawn([weak] {
    if (auto s = weak.lock()) s->Close();
  });
}

void GstStream::Close() {
  SourcePtr src;
  GSource *giveUp, *liveness;
  {
    base::MutexLock g(mu_);
    if (closed_) return;
    closed_ = true;
    src = std::move(src_);
    giveUp = std::exchange(giveUp_, nullptr);
    liveness = std::exchange(liveness_, nullptr);
  }
  closedCv_.notify_all();
  {
    base::WriterLock cb(cbMu_);  // waits for callbacks in progress
    cbClosed_ = true;
  }
  dropTimer(giveUp);
  dropTimer(liveness);
  if (src) src->Close();  // no frame is written after this
  auto self = shared_from_this();
  Runtime::get().spawn([self] { self->teardown(); });
}

void GstStream::teardown() {
  GstRef<GstElement> p;
  {
    base::MutexLock g(wmu_);
    writable_ = false;
    p = std::move(pipeline_);
  }
  if (!p) return;
  gst_element_set_state(p.get(), GST_STATE_NULL);
  dropTimer(busWatch_);
  std::vector<GObjectRef<GObject>> channels;
  {
    base::MutexLock g(mu_);
    channels.swap(channels_);
  }
  channels.clear();  // before the pipeline they belong to
}

base::Status GstStream::AddICE(const std::string& candidateJSON) {
  auto c = parseCandidate(candidateJSON);
  if (!c) return base::fail(c.error());
  if (!*c) return {};
  GstRef<GstElement> webrtc;
  int mline = 0;
  {
    base::MutexLock g(mu_);
    if (closed_) return base::fail("webrtcstream: поток закрыт");
    webrtc.reset(GST_ELEMENT(gst_object_ref(webrtc_)));
    if ((*c)->mlineIndex) {
      mline = *(*c)->mlineIndex;
    } else {
      for (int i = 0; i < 8; ++i) {
        if (mediaIce(localSDP_, i).mid == (*c)->mid) {
          mline = i;
          break;
        }
      }
    }
  }
  g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", guint(mline), (*c)->candidate.c_str());
  return {};
}

// ---- frames

void GstStream::writeFrame(Frame f) {
  if (f.Closed) {
    closeLater();
    return;
  }
  // The owner's check runs before wmu_ is taken: no callout under our lock. The pipeline turns
  // unwritable only after Close has shut the callbacks, so the order asks about no other frames.
  bool allowed = true;
  if (o_.Allow) {
    base::ReaderLock cb(cbMu_);
    if (cbClosed_) return;
    allowed = o_.Allow();
  }
  base::MutexLock w(wmu_);
  if (!writable_) return;
  switch (gate_.admit(allowed, f.Key)) {
    case FrameGate::kDrop:
      return;
    case FrameGate::kDropAskKey: {
      std::weak_ptr<GstStream> weak = weak_from_this();
      Runtime::get().spawn([weak] {
        if (auto s = weak.lock()) s->forceKeyframe(false);
      });
      return;
    }
    case FrameGate::kSend:
      break;
  }
  // RTP time follows the encoder's presentation times. The buffer time is chosen so that the
  // payloader's conversion (running time × 90 kHz, truncated) gives exactly our ticks.
  const uint64_t t = rtpClock_.ticks(f.PTS);
  if (!baseTicks_) {
    GstClockTime running = 0;
    if (const GstRef<GstClock> clock(gst_element_get_clock(pipeline_.get())); clock) {
      const GstClockTime now = gst_clock_get_time(clock.get());
      const GstClockTime base = gst_element_get_base_time(pipeline_.get());
      running = now > base ? now - base : 0;
    }
    baseTicks_ = (uint64_t(running) * 9 + 99'999) / 100'000;
  }
  const uint64_t ticks = *baseTicks_ + t;
  const GstClockTime pts = (ticks / 9) * 100'000 + ((ticks % 9) * 100'000 + 8) / 9;
  const size_t bytes = f.Data.size();
  auto* holder = new std::string(std::move(f.Data));
  GstBuffer* buf = gst_buffer_new_wrapped_full(GstMemoryFlags(GST_MEMORY_FLAG_READONLY), holder->data(), holder->size(), 0,
                                               holder->size(), holder, [](gpointer p) { delete static_cast<std::string*>(p); });
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DTS(buf) = pts;
  if (!f.Key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf) != GST_FLOW_OK) return;  // the rest is dropped
  base::MutexLock g(mu_);
  if (bytes > 0) adapt_.recordSent(int64_t(bytes), clock_.now());
}

bool GstStream::forceKeyframe(bool force) {
  SourcePtr src;
  {
    base::MutexLock g(mu_);
    if (!src_ || !adapt_.keyframeAllowed(force, clock_.now())) return false;
    src = src_;
  }
  src->ForceKeyframe();
  return true;
}

void GstStream::apply(std::optional<int> rate) {
  if (!rate) return;
  SourcePtr src;
  {
    base::MutexLock g(mu_);
    src = src_;
  }
  if (auto* setter = dynamic_cast<BitrateSetter*>(src.get())) setter->SetBitrate(*rate);
}

// ---- events from the stack

void GstStream::onConnectionState() {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    connected();
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    closeLater();
  }
}

void GstStream::connected() {
  std::weak_ptr<GstStream> weak = weak_from_this();
  GSource* giveUp;
  {
    base::MutexLock g(mu_);
    if (closed_ || wasConnected_) return;
    wasConnected_ = true;
    giveUp = std::exchange(giveUp_, nullptr);
    lastFeedback_ = clock_.now().time_since_epoch().count();
    const int64_t limit = std::chrono::nanoseconds(settings_.iceFailedTimeout).count();
    liveness_ = Runtime::get().timer(kLivenessCheck, [weak, limit] {
      auto s = weak.lock();
      if (!s || s->isClosed()) return false;
      if (s->clock_.now().time_since_epoch().count() - s->lastFeedback_ <= limit) return true;
      s->closeLater();  // the peer went silent
      return false;
    });
  }
  dropTimer(giveUp);
  // Three key frames, so the picture starts even if the first one is lost.
  Runtime::get().spawn([weak] {
    for (auto gap : kBurstGaps) {
      auto s = weak.lock();
      if (!s) return;
      {
        base::MutexLock lk(s->mu_);
        if (s->closedCv_.wait_for(lk.native(), gap, [&]() REQUIRES(s->mu_) { return s->closed_; })) return;
      }
      s->forceKeyframe(true);
    }
  });
}

void GstStream::onICECandidate(guint mline, const char* candidate) {
  if (!candidate || !*candidate) return;  // end of candidates
  MediaIce ice;
  {
    base::MutexLock g(mu_);
    ice = mediaIce(localSDP_, int(mline));
  }
  std::string json = candidateJSON(candidate, ice.mid, int(mline), ice.ufrag);
  base::ReaderLock cb(cbMu_);
  if (!cbClosed_ && o_.OnICE) o_.OnICE(json);
}

void GstStream::onDataChannel(GObject* channel) {
  gchar* raw = nullptr;
  g_object_get(channel, "label", &raw, nullptr);
  const GText label(raw);
  auto kind = InputChannel::kindOf(label ? label.get() : "");
  if (!kind) return;
  {
    base::MutexLock g(mu_);
    if (closed_) return;
    channels_.emplace_back(G_OBJECT(g_object_ref(channel)));
  }
  auto filter = std::make_shared<InputChannel>(*kind);
  auto connectChannel = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(channel, signal, cb, new ChannelRef{weak_from_this(), filter}, ChannelRef::destroy,
                          GConnectFlags(0));
  };
  connectChannel("on-message-string", G_CALLBACK(+[](GObject*, gchar* s, gpointer d) {
                   auto* ch = static_cast<ChannelRef*>(d);
                   if (auto st = ch->stream.lock(); st && s) st->onInput(*ch, s);
                 }));
  connectChannel("on-message-data", G_CALLBACK(+[](GObject*, GBytes* b, gpointer d) {
                   auto* ch = static_cast<ChannelRef*>(d);
                   gsize n = 0;
                   const char* p = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                   if (auto st = ch->stream.lock(); st && p) st->onInput(*ch, std::string_view(p, n));
                 }));
}

void GstStream::onInput(ChannelRef& ch, std::string_view text) {
  if (!o_.OnInput) return;
  auto m = ch.filter->accept(text);
  if (!m) return;
  base::ReaderLock cb(cbMu_);
  if (!cbClosed_) o_.OnInput(std::move(*m));
}

void GstStream::onRTCP(GstBuffer* buffer) {
  lastFeedback_ = clock_.now().time_since_epoch().count();
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  bool pli = false;
  std::optional<int> loss;
  std::optional<double> remb;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    switch (gst_rtcp_packet_get_type(&packet)) {
      case GST_RTCP_TYPE_RR:
      case GST_RTCP_TYPE_SR: {
        const guint n = gst_rtcp_packet_get_rb_count(&packet);
        for (guint i = 0; i < n; ++i) {
          guint32 ssrc, jitter, lsr, dlsr, highest;
          guint8 fraction;
          gint32 lost;
          gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
          loss = std::max(loss.value_or(0), int(fraction));
        }
        break;
      }
      case GST_RTCP_TYPE_PSFB: {
        const auto fmt = gst_rtcp_packet_fb_get_type(&packet);
        if (fmt == GST_RTCP_PSFB_TYPE_PLI || fmt == GST_RTCP_PSFB_TYPE_FIR) {
          pli = true;
        } else if (fmt == GST_RTCP_PSFB_TYPE_AFB) {
          // REMB (draft-alvestrand-rmcat-remb): "REMB", SSRC count, 6-bit exponent, 18-bit mantissa.
          const guint words = gst_rtcp_packet_fb_get_fci_length(&packet);
          const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
          if (fci && words >= 2 && std::memcmp(fci, "REMB", 4) == 0) {
            const int exp = fci[5] >> 2;
            const uint32_t mantissa = (uint32_t(fci[5] & 3) << 16) | (uint32_t(fci[6]) << 8) | fci[7];
            if (mantissa > 0) remb = std::ldexp(double(mantissa), exp);
          }
        }
        break;
      }
      default:
        break;
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);

  if (pli && forceKeyframe(false)) {
    std::optional<int> rate;
    {
      base::MutexLock g(mu_);
      rate = adapt_.onPLI(clock_.now());
    }
    apply(rate);
  }
  if (loss) {
    std::optional<int> rate;
    {
      base::MutexLock g(mu_);
      rate = adapt_.onReceiverReport(*loss, clock_.now());
    }
    apply(rate);
  }
  if (remb) {
    std::optional<int> rate;
    {
      base::MutexLock g(mu_);
      rate = adapt_.onREMB(*remb, clock_.now());
    }
    apply(rate);
  }
}

void GstStream::onBus(GstMessage* msg) {
  // An error anywhere (a closed browser shows as the SCTP association failing) or the end of
  // the stream ends the stream.
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) closeLater();
}

}  // namespace

base::Result<Started> Start(const std::string& offerSDP, Options o) {
  if (o.MimeType.empty()) o.MimeType = "video/H264";
  if (!o.newSource) o.newSource = [](const SourceConfig& c, FrameSink s) { return NewSource(c, std::move(s)); };
  o.Source = o.Source.withDefaults();
  const Codec* codec = nullptr;
  for (const auto& c : kCodecs) {
    if (strcasecmp(c.mime, o.MimeType.c_str()) == 0) codec = &c;
  }
  if (!codec) return base::fail("webrtcstream: неподдерживаемый кодек " + o.MimeType);

  Settings s;
  s.includeLoopback = loopbackRequested(std::getenv("MM_WEBRTC_LOOPBACK"));
  if (o.tune) o.tune(s);

  auto pt = pickPayloadType(offerSDP, codec->encodingName);
  if (!pt) return base::fail(std::string("webrtcstream: в предложении нет видео ") + codec->encodingName);

  Runtime::get();  // gst_init
  auto stream = std::make_shared<GstStream>(std::move(o), s, *codec, *pt);
  auto answer = stream->negotiate(bundleIceCredentials(offerSDP));
  if (!answer) {
    stream->Close();
    return base::fail(answer.error());
  }
  Runtime::get().spawn([stream] { stream->startSource(); });
  return Started{stream, std::move(*answer)};
}

}  // namespace webrtcstream
