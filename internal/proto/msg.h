// The relay's JSON message record: one struct for every message in both directions. The
// JSON form keeps declaration order, omits empty fields (except `type` and `exitCode`) and
// writes three-state booleans only when present.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace proto {

struct ICEServer {
  std::vector<std::string> urls;  // always written
  std::string username;
  std::string credential;
  bool operator==(const ICEServer&) const = default;
};

struct PresignedPart {
  int64_t partNumber = 0;  // JSON "part_number", always written
  std::string url;         // always written
  bool operator==(const PresignedPart&) const = default;
};

struct Msg {
  std::string id;
  std::string peerId;
  std::string type;  // always written
  std::string code;
  int64_t ttl = 0;
  std::string reconnectSecret;
  std::string operatorName;
  std::string operatorAvatar;
  std::string title;
  std::string text;
  std::string action;
  double x = 0;
  double y = 0;
  std::string button;
  int64_t deltaX = 0;
  int64_t deltaY = 0;
  std::string key;
  std::vector<std::string> modifiers;
  std::optional<bool> down;
  std::string cmd;
  std::string shell;
  int64_t timeout = 0;
  std::string path;
  int64_t offset = 0;
  std::string data;  // raw bytes; standard Base64 with padding on the wire
  int64_t size = 0;
  bool final = false;
  std::optional<bool> streamActive;
  int64_t fps = 0;
  int64_t maxWidth = 0;
  int64_t quality = 0;
  bool supportPatch = false;
  uint32_t seq = 0;
  std::string sdp;
  std::string candidate;  // any JSON value, kept verbatim as its JSON text; empty = absent (see EncodeMsg)
  std::vector<ICEServer> iceServers;
  bool locked = false;
  uint64_t epoch = 0;
  std::vector<std::string> allowPeers;
  std::string holderName;
  std::string holderRole;
  int64_t priority = 0;
  std::string reason;
  std::string handover;
  std::string targetId;
  int64_t chatId = 0;
  std::string sourcePath;
  bool compress = false;
  std::string transferId;
  int64_t partSize = 0;
  std::vector<PresignedPart> presignedParts;
  std::string phase;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  double speedBps = 0;
  int64_t partsDone = 0;
  int64_t partsTotal = 0;
  bool ok = false;
  std::string error;
  std::string stdOut;    // JSON "stdout"
  std::string stdErr;    // JSON "stderr"
  int64_t exitCode = 0;  // always written
  boost::json::object info;
  std::string display;  // "stream_ctrl", "screenshot", "webrtc_offer": which display; empty = the main one
};

// Strict decoding: invalid JSON (cut off, trailing data, a top level that is not an object),
// a value of the wrong JSON type, an integer out of range or not written as an integer
// literal, a floating value beyond the double range, Base64 that is not strict standard
// Base64, nesting deeper than 64 levels, or a `candidate` that would not read back once
// encoded (see EncodeMsg) fails. Unknown keys are ignored; keys match exactly; a repeated
// key's last value wins (a repeated `info` adds its members). null leaves a field unset (it
// clears lists, `info`, `data`, `candidate` and three-state booleans). Invalid UTF-8
// inside strings reads as U+FFFD, one per bad byte.
base::Result<Msg> DecodeMsg(std::string_view json);

// Never fails, and the result decodes again (unless a caller nested `info` past the limit).
// Compact JSON as Go's encoding/json writes it ("<", ">", "&", U+2028, U+2029 escaped; shortest float digits;
// `info` keys sorted). Text that is not valid UTF-8 is written with \ufffd per bad byte. NaN and infinities
// count as 0, so top-level fields holding them are left out (inside `info` they are written as 0).
// `candidate` is written compacted; when it is not valid JSON or would not read back (a number beyond the
// double range or with an exponent strict readers refuse) it is left out.
std::string EncodeMsg(const Msg& m);

}  // namespace proto
