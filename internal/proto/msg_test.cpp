#include "internal/proto/msg.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/proto/json.h"

namespace proto {
namespace {

using namespace std::literals;

Msg everything() {
  Msg m;
  m.id = "r1";
  m.peerId = "p7";
  m.type = "exec";
  m.code = "123456";
  m.ttl = 60;
  m.reconnectSecret = "s";
  m.operatorName = "Анна";
  m.operatorAvatar = "/9j/";
  m.title = "t";
  m.text = "txt";
  m.action = "move";
  m.x = 0.5;
  m.y = -12.25;
  m.button = "left";
  m.deltaX = -3;
  m.deltaY = 4;
  m.key = "a";
  m.modifiers = {"ctrl", "shift"};
  m.down = false;
  m.cmd = "ls";
  m.shell = "/bin/sh";
  m.timeout = 30;
  m.path = "/tmp/a";
  m.offset = int64_t(1) << 40;
  m.data = "hi\xFF";
  m.size = 9;
  m.final = true;
  m.streamActive = true;
  m.fps = 15;
  m.maxWidth = 1280;
  m.quality = 70;
  m.supportPatch = true;
  m.seq = std::numeric_limits<uint32_t>::max();
  m.sdp = "v=0\r\n";
  m.candidate = R"({"candidate":"c","sdpMLineIndex":0})";
  m.iceServers = {{{"stun:s"}, "", ""}, {{"turn:t", "turns:t"}, "u", "c"}};
  m.locked = true;
  m.epoch = std::numeric_limits<uint64_t>::max();
  m.allowPeers = {"p1"};
  m.holderName = "h";
  m.holderRole = "admin";
  m.priority = -1;
  m.reason = "r";
  m.handover = "x";
  m.targetId = "r0";
  m.chatId = std::numeric_limits<int64_t>::min();
  m.sourcePath = "/src";
  m.compress = true;
  m.transferId = "tr";
  m.partSize = 5242880;
  m.presignedParts = {{1, "https://s/1"}, {2, "https://s/2?a=1&b=2"}};
  m.phase = "uploading";
  m.bytesDone = 10;
  m.bytesTotal = 20;
  m.speedBps = 1048576.5;
  m.partsDone = 1;
  m.partsTotal = 2;
  m.ok = true;
  m.error = "e";
  m.stdOut = "out\n";
  m.stdErr = "err";
  m.exitCode = 2;
  m.info = {{"os", "linux"}, {"cpus", 8}};
  m.display = "DP-1";
  return m;
}

// Declaration order, every field present.
constexpr std::string_view kEverything =
    R"({"id":"r1","peerId":"p7","type":"exec","code":"123456","ttl":60,"reconnectSecret":"s",)"
    R"("operatorName":"Анна","operatorAvatar":"/9j/","title":"t","text":"txt","action":"move","x":0.5,)"
    R"("y":-12.25,"button":"left","deltaX":-3,"deltaY":4,"key":"a","modifiers":["ctrl","shift"],)"
    R"("down":false,"cmd":"ls","shell":"/bin/sh","timeout":30,"path":"/tmp/a","offset":1099511627776,)"
    R"("data":"aGn/","size":9,"final":true,"streamActive":true,"fps":15,"maxWidth":1280,"quality":70,)"
    R"("supportPatch":true,"seq":4294967295,"sdp":"v=0\r\n",)"
    R"("candidate":{"candidate":"c","sdpMLineIndex":0},)"
    R"("iceServers":[{"urls":["stun:s"]},{"urls":["turn:t","turns:t"],"username":"u","credential":"c"}],)"
    R"("locked":true,"epoch":18446744073709551615,"allowPeers":["p1"],"holderName":"h",)"
    R"("holderRole":"admin","priority":-1,"reason":"r","handover":"x","targetId":"r0",)"
    R"("chatId":-9223372036854775808,"sourcePath":"/src","compress":true,"transferId":"tr",)"
    R"("partSize":5242880,"presignedParts":[{"part_number":1,"url":"https://s/1"},)"
    R"({"part_number":2,"url":"https://s/2?a=1\u0026b=2"}],"phase":"uploading","bytesDone":10,)"
    R"("bytesTotal":20,"speedBps":1048576.5,"partsDone":1,"partsTotal":2,"ok":true,"error":"e",)"
    R"("stdout":"out\n","stderr":"err","exitCode":2,"info":{"cpus":8,"os":"linux"},"display":"DP-1"})";

TEST(EncodeMsg, EveryFieldInDeclarationOrder) { EXPECT_EQ(EncodeMsg(everything()), kEverything); }

TEST(DecodeMsg, EveryFieldRoundTrips) {
  auto m = DecodeMsg(kEverything);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(EncodeMsg(*m), kEverything);
  // Spot checks that the values, not only their re-encoding, came back.
  EXPECT_EQ(m->data, "hi\xFF");
  EXPECT_EQ(m->down, false);
  EXPECT_EQ(m->epoch, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(m->chatId, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m->presignedParts[1].url, "https://s/2?a=1&b=2");
  EXPECT_EQ(m->iceServers[1], (ICEServer{{"turn:t", "turns:t"}, "u", "c"}));
  EXPECT_EQ(m->info, (boost::json::object{{"os", "linux"}, {"cpus", 8}}));
}

TEST(EncodeMsg, ExactForms) {
  struct Case {
    const char* name;
    std::function<void(Msg&)> fill;
    std::string_view json;
  } cases[] = {
      {"empty message keeps type and exitCode", [](Msg&) {}, R"({"type":"","exitCode":0})"},
      {"success result", [](Msg& m) { m.id = "r1", m.type = "result", m.ok = true; },
       R"({"id":"r1","type":"result","ok":true,"exitCode":0})"},
      {"failure result",
       [](Msg& m) { m.id = "r2", m.type = "result", m.error = "нет файла", m.exitCode = -1; },
       R"({"id":"r2","type":"result","error":"нет файла","exitCode":-1})"},
      {"ice candidate from the agent",
       [](Msg& m) {
         m.peerId = "p1", m.type = "webrtc_ice";
         m.candidate = R"({"candidate":"candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host","sdpMid":"0"})";
       },
       R"({"peerId":"p1","type":"webrtc_ice",)"
       R"("candidate":{"candidate":"candidate:1 1 udp 2122260223 10.0.0.2 )"
       R"(50000 typ host","sdpMid":"0"},"exitCode":0})"},
      {"present false three-state booleans are written",
       [](Msg& m) { m.type = "t", m.down = false, m.streamActive = false; },
       R"({"type":"t","down":false,"streamActive":false,"exitCode":0})"},
      {"zero and empty values are left out",
       [](Msg& m) { m.x = -0.0, m.modifiers = {}, m.info = {}, m.final = false, m.seq = 0; },
       R"({"type":"","exitCode":0})"},
      {"empty entries of lists keep their always-written keys",
       [](Msg& m) { m.iceServers = {ICEServer{}}, m.presignedParts = {PresignedPart{}}; },
       R"({"type":"","iceServers":[{"urls":[]}],)"
       R"("presignedParts":[{"part_number":0,"url":""}],"exitCode":0})"},
      {"escapes as Go writes them",
       [](Msg& m) { m.text = "<a href=\"x\">&amp;</a>\u2028\u2029\\\b\f\n\r\t\x01\x1f\x7f"; },
       R"({"type":"","text":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"
       R"(\u2028\u2029\\\b\f\n\r\t\u0001\u001f)"
       "\x7f\""
       R"(,"exitCode":0})"},
      {"raw candidate compacted and escaped",
       [](Msg& m) { m.candidate = " {\"a\" : [1, 2] ,\n \"b\":\"<\\u0041 \xE2\x80\xA8\xFF\"} "; },
       R"({"type":"","candidate":{"a":[1,2],"b":"\u003c\u0041 \u2028\ufffd"},"exitCode":0})"},
      {"raw candidate of other kinds", [](Msg& m) { m.candidate = R"("c")"; },
       R"({"type":"","candidate":"c","exitCode":0})"},
      {"lone surrogate escapes in a raw candidate become U+FFFD",
       [](Msg& m) { m.candidate = R"(["\udB73x","\ud83d\ude00","\udc00\ud800"])"; },
       R"({"type":"","candidate":["\ufffdx","\ud83d\ude00","\ufffd\ufffd"],"exitCode":0})"},
      {"invalid raw candidate is left out", [](Msg& m) { m.candidate = R"({"a":)"; },
       R"({"type":"","exitCode":0})"},
      {"raw candidate with trailing data is left out", [](Msg& m) { m.candidate = "1 2"; },
       R"({"type":"","exitCode":0})"},
      {"raw candidate with a number beyond the double range is left out",
       [](Msg& m) { m.candidate = R"({"n":[1e400]})"; }, R"({"type":"","exitCode":0})"},
      {"raw candidate with an exponent strict readers refuse is left out",
       [](Msg& m) { m.candidate = "2.5e-75555555555555"; }, R"({"type":"","exitCode":0})"},
      {"info keys sorted at every level, non-finite numbers as 0",
       [](Msg& m) {
         m.info = {{"b", boost::json::array{1, -2.5, "s", nullptr, false}},
                   {"a", boost::json::object{{"z", NAN}, {"y", INFINITY}, {"x<", uint64_t(1) << 63}}}};
       },
       R"({"type":"","exitCode":0,"info":{"a":{"x\u003c":9223372036854775808,"y":0,"z":0},)"
       R"("b":[1,-2.5,"s",null,false]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m;
    c.fill(m);
    std::string json = EncodeMsg(m);
    EXPECT_EQ(json, c.json);
    EXPECT_TRUE(DecodeMsg(json)) << "the output must read back";
  }
}

TEST(EncodeMsg, InvalidUTF8BecomesReplacementCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok\xFF", R"(ok\ufffd)"},
      {"\xC3", R"(\ufffd)"},                                // cut-off two-byte sequence at the end
      {"\xF0\x9F\x98!", R"(\ufffd\ufffd\ufffd!)"},          // cut-off four-byte sequence, one per byte
      {"\xC0\xAF", R"(\ufffd\ufffd)"},                      // overlong "/"
      {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},            // overlong, three bytes
      {"\xF0\x80\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong, four bytes
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"привет 😀 \xEF\xBF\xBD", "привет 😀 \xEF\xBF\xBD"},   // valid text, a real U+FFFD included
      {"\0x"sv, R"(\u0000x)"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    Msg m;
    m.stdOut = std::string(in);
    std::string json = EncodeMsg(m);
    EXPECT_EQ(json, R"({"type":"","stdout":")" + std::string(out) + R"(","exitCode":0})");
    auto back = DecodeMsg(json);
    ASSERT_TRUE(back);
  }
}

TEST(EncodeMsg, FloatsAsGoWritesThem) {
  const std::pair<double, std::string_view> cases[] = {
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},  // shortest digits, not the exact value
      {1e17, "100000000000000000"},  // positional although {fmt} writes it as 1e+17
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e25, "1.2345e+25"},
      {-0.000001234, "-0.000001234"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.3333333333333333, "0.3333333333333333"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    Msg m;
    m.x = v;
    EXPECT_EQ(EncodeMsg(m), R"({"type":"","x":)" + std::string(text) + R"(,"exitCode":0})");
    auto back = DecodeMsg(EncodeMsg(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->x, v);
  }
  // Zero keeps its sign where a zero is written at all (a JSON value).
  for (const auto& [v, text] : {std::pair{0.0, "0"}, std::pair{-0.0, "-0"}}) {
    std::string out;
    json::appendFloat(out, v);
    EXPECT_EQ(out, text);
  }
  // Non-finite values are never written: they count as 0 and are left out.
  for (double v : {NAN, INFINITY, -INFINITY}) {
    Msg m;
    m.x = v, m.speedBps = v;
    EXPECT_EQ(EncodeMsg(m), R"({"type":"","exitCode":0})");
  }
}

TEST(DecodeMsg, Accepts) {
  struct Case {
    const char* name;
    std::string_view json;
    std::function<void(const Msg&)> check;
  } cases[] = {
      {"three-state booleans present as false", R"({"type":"input","down":false,"streamActive":false})",
       [](const Msg& m) {
         EXPECT_EQ(m.down, std::optional(false));
         EXPECT_EQ(m.streamActive, std::optional(false));
       }},
      {"three-state booleans absent", R"({"type":"input"})",
       [](const Msg& m) {
         EXPECT_FALSE(m.down.has_value());
         EXPECT_FALSE(m.streamActive.has_value());
       }},
      {"null leaves fields unset",
       R"({"type":"exec","cmd":null,"timeout":null,"down":null,"x":null,)"
       R"("modifiers":null,"info":null,"candidate":null,"data":null,"ok":null})",
       [](const Msg& m) { EXPECT_EQ(EncodeMsg(m), R"({"type":"exec","exitCode":0})"); }},
      {"unknown keys are skipped whatever they hold",
       R"({"future":{"a":[1,{"b":null}],"c":"\u00e9"},"type":"ping","zz":-1.5e300})",
       [](const Msg& m) { EXPECT_EQ(m.type, "ping"); }},
      {"white space everywhere", " \r\n\t{ \"type\" :\n\"a\" , \"seq\" : 3 } \n",
       [](const Msg& m) {
         EXPECT_EQ(m.type, "a");
         EXPECT_EQ(m.seq, 3u);
       }},
      {"duplicate keys: the last wins",
       R"({"type":"a","type":"b","modifiers":["x"],"modifiers":["y"],"down":true,"down":null})",
       [](const Msg& m) {
         EXPECT_EQ(m.type, "b");
         EXPECT_EQ(m.modifiers, std::vector<std::string>{"y"});
         EXPECT_FALSE(m.down.has_value());
       }},
      {"duplicate info objects merge", R"({"info":{"a":1,"b":1},"info":{"b":2}})",
       [](const Msg& m) {
         EXPECT_EQ(m.info, (boost::json::object{{"a", 1}, {"b", 2}}));
       }},
      {"floating fields take any number", R"({"x":7,"y":-0.5e1,"speedBps":1e-400})",
       [](const Msg& m) {
         EXPECT_EQ(m.x, 7);
         EXPECT_EQ(m.y, -5);
         EXPECT_EQ(m.speedBps, 0);
       }},
      {"integer limits",
       R"({"seq":4294967295,"epoch":18446744073709551615,"offset":-9223372036854775808,"ttl":-0})",
       [](const Msg& m) {
         EXPECT_EQ(m.seq, 4294967295u);
         EXPECT_EQ(m.epoch, 18446744073709551615u);
         EXPECT_EQ(m.offset, std::numeric_limits<int64_t>::min());
         EXPECT_EQ(m.ttl, 0);
       }},
      {"candidate keeps its exact text", R"({"candidate": { "candidate" : "a\u0041" , "n" : 1.50 } })",
       [](const Msg& m) { EXPECT_EQ(m.candidate, R"({ "candidate" : "a\u0041" , "n" : 1.50 })"); }},
      {"candidate of other kinds", R"({"candidate":"text"})",
       [](const Msg& m) { EXPECT_EQ(m.candidate, R"("text")"); }},
      {"escapes", R"({"text":"\"\\\/\b\f\n\r\t\u00e9\u0000\ud83d\ude00"})",
       [](const Msg& m) { EXPECT_EQ(m.text, "\"\\/\b\f\n\r\t\xC3\xA9\0\xF0\x9F\x98\x80"sv); }},
      {"lone surrogates read as U+FFFD", R"({"text":"\ud800x\udc00\ud800\u0041"})",
       [](const Msg& m) { EXPECT_EQ(m.text, "\uFFFDx\uFFFD\uFFFDA"); }},
      {"invalid UTF-8 reads as U+FFFD per byte", "{\"text\":\"a\xFF\xC0\xAF\xED\xA0\x80z\xC3\"}",
       [](const Msg& m) { EXPECT_EQ(m.text, "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz\uFFFD"); }},
      {"Base64 with escaped slashes", R"({"data":"\/\/8="})",
       [](const Msg& m) { EXPECT_EQ(m.data, "\xFF\xFF"); }},
      {"nested records",
       R"({"iceServers":[null,{"urls":["a",null],"x":1}],"presignedParts":[{"url":"u","part_number":3}]})",
       [](const Msg& m) {
         ASSERT_EQ(m.iceServers.size(), 2u);
         EXPECT_EQ(m.iceServers[0], ICEServer{});
         EXPECT_EQ(m.iceServers[1].urls, (std::vector<std::string>{"a", ""}));
         EXPECT_EQ(m.presignedParts, (std::vector<PresignedPart>{{3, "u"}}));
       }},
      {"info keeps every JSON kind",
       R"({"info":{"i":-1,"u":18446744073709551615,"big":123456789012345678901234567890,)"
       R"("d":0.5,"s":"x","n":null,"a":[true],"z":-0,"ze":-0e23}})",
       [](const Msg& m) {
         // Negative zero keeps its sign however it is written, so it encodes back the same.
         for (const char* k : {"z", "ze"}) {
           ASSERT_TRUE(m.info.at(k).is_double()) << k;
           EXPECT_TRUE(std::signbit(m.info.at(k).get_double())) << k;
         }
         EXPECT_EQ(EncodeMsg(*DecodeMsg(EncodeMsg(m))), EncodeMsg(m));
         EXPECT_EQ(m.info.at("i"), -1);
         EXPECT_EQ(m.info.at("u"), std::numeric_limits<uint64_t>::max());
         EXPECT_EQ(m.info.at("big").as_double(), 123456789012345678901234567890.0);
         EXPECT_EQ(m.info.at("d"), 0.5);
         EXPECT_TRUE(m.info.at("n").is_null());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMsg(c.json);
    ASSERT_TRUE(m) << m.error().text();
    c.check(*m);
  }
}

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 1; i < depth; ++i) s += R"({"a":)";
  return s + "{}" + std::string(depth - 1, '}');
}

TEST(DecodeMsg, NestingLimit) {
  // The message object is level 1, so a value inside it may nest 63 more levels.
  for (const std::string& ok :
       {R"({"zz":)" + nestedArrays(63) + "}", R"({"candidate":)" + nestedObjects(63) + "}",
        R"({"info":)" + nestedObjects(63) + "}"}) {
    SCOPED_TRACE(ok.substr(0, 40));
    EXPECT_TRUE(DecodeMsg(ok));
  }
  for (const std::string& deep :
       {R"({"zz":)" + nestedArrays(64) + "}", R"({"candidate":)" + nestedObjects(64) + "}",
        R"({"info":)" + nestedObjects(64) + "}", R"({"info":{"a":)" + nestedArrays(63) + "}}",
        R"({"zz":)" + nestedArrays(200000) + "}"}) {
    SCOPED_TRACE(deep.substr(0, 40));
    EXPECT_FALSE(DecodeMsg(deep));
  }
}

TEST(DecodeMsg, DropsHostileAndMistypedInput) {
  const std::string_view cases[] = {
      // not one JSON object
      "",
      "   ",
      "null",
      "[]",
      R"("exec")",
      "\xEF\xBB\xBF{}",
      "{}{}",
      "{} x",
      R"({"type":"exec"})"
      "\0"sv,
      // cut off or malformed
      "{",
      R"({"type":"exec")",
      R"({"type":"exec",})",
      R"({"type":"ex)",
      R"({"type")",
      R"({"type":})",
      R"({type:"exec"})",
      R"({'type':'exec'})",
      R"({"type":"exec" /* c */})",
      R"({"ok":tru})",
      R"({"ok":nul})",
      R"({"text":"a)"
      "\x01"
      R"("})",
      R"({"text":"\x"})",
      R"({"text":"\u12"})",
      R"({"text":"\u12g4"})",
      R"({"text":"a\)",
      R"({"a":1 "b":2})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      // numbers JSON does not allow
      R"({"x":NaN})",
      R"({"x":Infinity})",
      R"({"x":-})",
      R"({"x":01})",
      R"({"x":.5})",
      R"({"x":1.})",
      R"({"x":+1})",
      R"({"x":1e})",
      R"({"x":0x10})",
      // wrong JSON type
      R"({"x":"text"})",
      R"({"type":5})",
      R"({"down":"true"})",
      R"({"down":1})",
      R"({"ok":"false"})",
      R"({"modifiers":"a"})",
      R"({"modifiers":[1]})",
      R"({"iceServers":{}})",
      R"({"iceServers":[{"urls":"x"}]})",
      R"({"iceServers":["x"]})",
      R"({"presignedParts":[{"part_number":"1"}]})",
      R"({"info":[]})",
      R"({"info":"x"})",
      R"({"data":5})",
      R"({"seq":true})",
      R"({"seq":1,"seq":"x"})",
      // integers out of range or not written as integers
      R"({"seq":-1})",
      R"({"seq":4294967296})",
      R"({"seq":1e2})",
      R"({"seq":15.0})",
      R"({"seq":-0})",
      R"({"timeout":15.0})",
      R"({"timeout":1e2})",
      R"({"offset":9223372036854775808})",
      R"({"offset":-9223372036854775809})",
      R"({"epoch":-1})",
      R"({"epoch":18446744073709551616})",
      R"({"epoch":99999999999999999999999999})",
      R"({"x":1e400})",
      R"({"speedBps":-1e309})",
      R"({"info":{"a":1e999}})",
      R"({"presignedParts":[{"part_number":1.5}]})",
      // Base64 that is not strict standard Base64
      R"({"data":"abc"})",
      R"({"data":"@@@@"})",
      R"({"data":"Zg"})",
      R"({"data":"Zh=="})",
      R"({"data":"Zm9v\n"})",
      R"({"data":"Zm-_"})",
      R"({"data":"Zm9v)",
  };
  for (std::string_view json : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(json)));
    auto m = DecodeMsg(json);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().text().empty());
  }
}

// A raw value is passed on as written, so one that would not read back after encoding is
// refused where it comes in, with the reason, rather than sent on broken.
TEST(DecodeMsg, RawValueThatWouldNotReadBackIsRefused) {
  for (std::string_view json : {R"({"type":"webrtc_ice","candidate":1e73709551615})",
                                R"({"type":"webrtc_ice","candidate":{"c":[1,2.5e-75555555555555]}})",
                                R"({"type":"webrtc_ice","candidate":{"n":-1e309}})"}) {
    SCOPED_TRACE(json);
    auto m = DecodeMsg(json);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "сообщение не разобрано: candidate: значение JSON не читается после перекодирования");
  }
  // Underflow reads back as 0, and a long but modest exponent is fine.
  auto m = DecodeMsg(R"({"type":"webrtc_ice","candidate":{"a":1e-400,"b":1e-0000000000000000000001}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(EncodeMsg(*m), R"({"type":"webrtc_ice","candidate":{"a":1e-400,"b":1e-0000000000000000000001},"exitCode":0})");
}

TEST(DecodeMsg, LargeUploadChunk) {
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131 + (i >> 9));
  Msg m;
  m.id = "u1", m.type = "upload", m.path = "a.bin", m.data = chunk, m.final = true;
  std::string json = EncodeMsg(m);
  EXPECT_EQ(json, boost::json::serialize(boost::json::parse(json)));  // plain compact JSON
  auto back = DecodeMsg(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, chunk);
}

}  // namespace
}  // namespace proto
