#include "internal/proto/msg.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <variant>

#include "internal/proto/base64.h"
#include "internal/proto/json.h"

namespace proto {
namespace {

using json::Reader;

// One table describes every field of Msg in declaration order: the writer walks it, the
// reader looks keys up in it. The slot type decides the JSON form.
template <class T>
struct Plain {
  T Msg::*m;
};
struct Bytes {  // Base64 on the wire
  std::string Msg::*m;
};
struct RawJSON {  // any JSON value, kept as its text
  std::string Msg::*m;
};
using Slot = std::variant<Plain<std::string>, Bytes, RawJSON, Plain<int64_t>, Plain<uint32_t>,
                          Plain<uint64_t>, Plain<double>, Plain<bool>, Plain<std::optional<bool>>,
                          Plain<std::vector<std::string>>, Plain<std::vector<ICEServer>>,
                          Plain<std::vector<PresignedPart>>, Plain<boost::json::object>>;

struct Field {
  std::string_view key;
  Slot slot;
  bool always = false;  // written even when empty
};

template <class T>
constexpr Field f(std::string_view key, T Msg::*m, bool always = false) {
  return {key, Plain<T>{m}, always};
}

const Field kFields[] = {
    f("id", &Msg::id),
    f("peerId", &Msg::peerId),
    f("type", &Msg::type, true),
    f("code", &Msg::code),
    f("ttl", &Msg::ttl),
    f("reconnectSecret", &Msg::reconnectSecret),
    f("operatorName", &Msg::operatorName),
    f("operatorAvatar", &Msg::operatorAvatar),
    f("title", &Msg::title),
    f("text", &Msg::text),
    f("action", &Msg::action),
    f("x", &Msg::x),
    f("y", &Msg::y),
    f("button", &Msg::button),
    f("deltaX", &Msg::deltaX),
    f("deltaY", &Msg::deltaY),
    f("key", &Msg::key),
    f("modifiers", &Msg::modifiers),
    f("down", &Msg::down),
    f("cmd", &Msg::cmd),
    f("shell", &Msg::shell),
    f("timeout", &Msg::timeout),
    f("path", &Msg::path),
    f("offset", &Msg::offset),
    {"data", Bytes{&Msg::data}},
    f("size", &Msg::size),
    f("final", &Msg::final),
    f("streamActive", &Msg::streamActive),
    f("fps", &Msg::fps),
    f("maxWidth", &Msg::maxWidth),
    f("quality", &Msg::quality),
    f("supportPatch", &Msg::supportPatch),
    f("seq", &Msg::seq),
    f("sdp", &Msg::sdp),
    {"candidate", RawJSON{&Msg::candidate}},
    f("iceServers", &Msg::iceServers),
    f("locked", &Msg::locked),
    f("epoch", &Msg::epoch),
    f("allowPeers", &Msg::allowPeers),
    f("holderName", &Msg::holderName),
    f("holderRole", &Msg::holderRole),
    f("priority", &Msg::priority),
    f("reason", &Msg::reason),
    f("handover", &Msg::handover),
    f("targetId", &Msg::targetId),
    f("chatId", &Msg::chatId),
    f("sourcePath", &Msg::sourcePath),
    f("compress", &Msg::compress),
    f("transferId", &Msg::transferId),
    f("partSize", &Msg::partSize),
    f("presignedParts", &Msg::presignedParts),
    f("phase", &Msg::phase),
    f("bytesDone", &Msg::bytesDone),
    f("bytesTotal", &Msg::bytesTotal),
    f("speedBps", &Msg::speedBps),
    f("partsDone", &Msg::partsDone),
    f("partsTotal", &Msg::partsTotal),
    f("ok", &Msg::ok),
    f("error", &Msg::error),
    f("stdout", &Msg::stdOut),
    f("stderr", &Msg::stdErr),
    f("exitCode", &Msg::exitCode, true),
    f("info", &Msg::info),
    f("display", &Msg::display),
};

const Field* findField(std::string_view key) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const Field*>;
    for (const Field& fd : kFields) m->emplace(fd.key, &fd);
    return m;
  }();
  auto it = index->find(key);
  return it == index->end() ? nullptr : it->second;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// ---- reading ----
//
// null follows Go: it clears arrays, objects, bytes, the raw value and three-state booleans
// and leaves text, numbers and booleans as they were.

template <class T>
bool readUnsigned(Reader& r, T& out, std::string_view key) {
  json::Number n;
  if (!r.number(n)) return false;
  uint64_t v;
  auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (!n.integer || n.negative || res.ec != std::errc() || v > std::numeric_limits<T>::max())
    return r.fail(std::string(key) + ": ожидалось целое без знака");
  out = T(v);
  return true;
}

bool read(Reader& r, std::string& out) { return r.null() || r.string(out); }

bool read(Reader& r, int64_t& out, std::string_view key) {
  if (r.null()) return true;
  json::Number n;
  if (!r.number(n)) return false;
  auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
  return (n.integer && res.ec == std::errc()) || r.fail(std::string(key) + ": ожидалось целое");
}

bool read(Reader& r, bool& out) { return r.null() || r.boolean(out); }

bool read(Reader& r, std::vector<std::string>& out, int depth) {
  out.clear();
  if (r.null()) return true;
  return r.array(depth, [&] { return read(r, out.emplace_back()); });
}

bool read(Reader& r, ICEServer& s, int depth) {
  if (r.null()) return true;
  return r.object(depth, [&](std::string_view k) {
    if (k == "urls") return read(r, s.urls, depth + 1);
    if (k == "username") return read(r, s.username);
    if (k == "credential") return read(r, s.credential);
    return r.skipValue(depth + 1);
  });
}

bool read(Reader& r, PresignedPart& p, int depth) {
  if (r.null()) return true;
  return r.object(depth, [&](std::string_view k) {
    if (k == "part_number") return read(r, p.partNumber, k);
    if (k == "url") return read(r, p.url);
    return r.skipValue(depth + 1);
  });
}

template <class T>
bool readList(Reader& r, std::vector<T>& out, int depth) {
  out.clear();
  if (r.null()) return true;
  return r.array(depth, [&] { return read(r, out.emplace_back(), depth + 1); });
}

bool readField(Reader& r, const Field& fd, Msg& m) {
  constexpr int kDepth = 2;  // values of the message object
  const std::string_view key = fd.key;
  return std::visit(Overload{
                        [&](Plain<std::string> s) { return read(r, m.*s.m); },
                        [&](Bytes s) {
                          std::string& out = m.*s.m;
                          if (r.null()) return out.clear(), true;
                          return r.base64String(out);
                        },
                        [&](RawJSON s) {
                          std::string& out = m.*s.m;
                          out.clear();
                          if (r.null()) return true;
                          const char* start = (r.peek(), r.position());
                          if (!r.skipValue(kDepth)) return false;
                          out.assign(start, r.position());
                          // Kept verbatim to be passed on, so it must survive being passed on.
                          std::string encoded;
                          return json::appendCompact(encoded, out, kDepth) ||
                                 r.fail(std::string(key) + ": значение JSON не читается после перекодирования");
                        },
                        [&](Plain<int64_t> s) { return read(r, m.*s.m, key); },
                        [&](Plain<uint32_t> s) { return r.null() || readUnsigned(r, m.*s.m, key); },
                        [&](Plain<uint64_t> s) { return r.null() || readUnsigned(r, m.*s.m, key); },
                        [&](Plain<double> s) {
                          if (r.null()) return true;
                          json::Number n;
                          return r.number(n) && (json::parseDouble(n.text, m.*s.m) ||
                                                 r.fail(std::string(key) + ": число вне диапазона"));
                        },
                        [&](Plain<bool> s) { return read(r, m.*s.m); },
                        [&](Plain<std::optional<bool>> s) {
                          auto& out = m.*s.m;
                          out.reset();
                          if (r.null()) return true;
                          bool v;
                          if (!r.boolean(v)) return false;
                          out = v;
                          return true;
                        },
                        [&](Plain<std::vector<std::string>> s) { return read(r, m.*s.m, kDepth); },
                        [&](Plain<std::vector<ICEServer>> s) { return readList(r, m.*s.m, kDepth); },
                        [&](Plain<std::vector<PresignedPart>> s) { return readList(r, m.*s.m, kDepth); },
                        [&](Plain<boost::json::object> s) {
                          auto& out = m.*s.m;
                          if (r.null()) return out.clear(), true;
                          if (r.peek() != '{') return r.fail(std::string(key) + ": ожидался объект");
                          boost::json::value v;
                          if (!r.value(v, kDepth)) return false;
                          // A repeated key adds to the object, as Go fills an existing map.
                          for (auto& kv : v.get_object())
                            out.insert_or_assign(kv.key(), std::move(kv.value()));
                          return true;
                        },
                    },
                    fd.slot);
}

// ---- writing ----

void writeKey(std::string& out, std::string_view key) {
  out.push_back(',');
  out.push_back('"');
  out.append(key);  // our own keys need no escaping
  out += "\":";
}

void writeTextList(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    json::appendString(out, v[i]);
  }
  out.push_back(']');
}

void writeField(std::string& out, const Field& fd, const Msg& m) {
  const bool always = fd.always;
  std::visit(Overload{
                 [&](Plain<std::string> s) {
                   if (always || !(m.*s.m).empty()) writeKey(out, fd.key), json::appendString(out, m.*s.m);
                 },
                 [&](Bytes s) {
                   if ((m.*s.m).empty()) return;
                   writeKey(out, fd.key);
                   out.push_back('"');
                   appendBase64(out, m.*s.m);
                   out.push_back('"');
                 },
                 [&](RawJSON s) {
                   if ((m.*s.m).empty()) return;
                   // Invalid JSON put here by a caller is left out rather than sent broken.
                   const size_t mark = out.size();
                   writeKey(out, fd.key);
                   if (!json::appendCompact(out, m.*s.m, 2)) out.resize(mark);
                 },
                 [&](Plain<int64_t> s) {
                   if (always || m.*s.m != 0) writeKey(out, fd.key), json::appendInt(out, m.*s.m);
                 },
                 [&](Plain<uint32_t> s) {
                   if (m.*s.m != 0) writeKey(out, fd.key), json::appendUint(out, m.*s.m);
                 },
                 [&](Plain<uint64_t> s) {
                   if (m.*s.m != 0) writeKey(out, fd.key), json::appendUint(out, m.*s.m);
                 },
                 [&](Plain<double> s) {
                   // NaN and infinities count as 0, so they are left out.
                   const double v = m.*s.m;
                   if (v != 0 && std::isfinite(v)) writeKey(out, fd.key), json::appendFloat(out, v);
                 },
                 [&](Plain<bool> s) {
                   if (m.*s.m) writeKey(out, fd.key), out += "true";
                 },
                 [&](Plain<std::optional<bool>> s) {
                   if (auto v = m.*s.m) writeKey(out, fd.key), out += *v ? "true" : "false";
                 },
                 [&](Plain<std::vector<std::string>> s) {
                   if (!(m.*s.m).empty()) writeKey(out, fd.key), writeTextList(out, m.*s.m);
                 },
                 [&](Plain<std::vector<ICEServer>> s) {
                   const auto& v = m.*s.m;
                   if (v.empty()) return;
                   writeKey(out, fd.key);
                   out.push_back('[');
                   for (size_t i = 0; i < v.size(); ++i) {
                     if (i) out.push_back(',');
                     out += "{\"urls\":";
                     writeTextList(out, v[i].urls);
                     if (!v[i].username.empty())
                       out += ",\"username\":", json::appendString(out, v[i].username);
                     if (!v[i].credential.empty())
                       out += ",\"credential\":", json::appendString(out, v[i].credential);
                     out.push_back('}');
                   }
                   out.push_back(']');
                 },
                 [&](Plain<std::vector<PresignedPart>> s) {
                   const auto& v = m.*s.m;
                   if (v.empty()) return;
                   writeKey(out, fd.key);
                   out.push_back('[');
                   for (size_t i = 0; i < v.size(); ++i) {
                     if (i) out.push_back(',');
                     out += "{\"part_number\":";
                     json::appendInt(out, v[i].partNumber);
                     out += ",\"url\":";
                     json::appendString(out, v[i].url);
                     out.push_back('}');
                   }
                   out.push_back(']');
                 },
                 [&](Plain<boost::json::object> s) {
                   if (!(m.*s.m).empty()) writeKey(out, fd.key), json::appendValue(out, m.*s.m);
                 },
             },
             fd.slot);
}

// Room for everything but unusual escaping, so the common message is written without
// reallocating.
size_t estimateSize(const Msg& m) {
  size_t n = 64;
  for (const Field& fd : kFields) {
    n += fd.key.size() + 24;
    if (auto* s = std::get_if<Plain<std::string>>(&fd.slot)) n += (m.*s->m).size();
    if (auto* s = std::get_if<RawJSON>(&fd.slot)) n += (m.*s->m).size();
    if (auto* s = std::get_if<Bytes>(&fd.slot)) n += base64Size((m.*s->m).size());
  }
  return n;
}

}  // namespace

base::Result<Msg> DecodeMsg(std::string_view text) {
  Msg m;
  Reader r(text);
  bool ok = r.peek() == '{' ? r.object(1,
                                       [&](std::string_view key) {
                                         const Field* fd = findField(key);
                                         return fd ? readField(r, *fd, m) : r.skipValue(2);
                                       })
                            : r.fail("сообщение не является объектом JSON");
  if (ok && !r.atEnd()) ok = r.fail("лишние данные после JSON");
  if (!ok) return base::fail("сообщение не разобрано: " + r.error());
  return m;
}

std::string EncodeMsg(const Msg& m) {
  std::string out;
  out.reserve(estimateSize(m));
  for (const Field& fd : kFields) writeField(out, fd, m);
  out[0] = '{';  // every field starts with a comma, and `type` is always there
  out.push_back('}');
  return out;
}

}  // namespace proto
