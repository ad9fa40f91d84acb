// "sysinfo": facts about the machine the agent runs on, reported as they are.
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>


#include "internal/agent/agent.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/platform/api/executable.h"

namespace agent {

namespace {

// The operating system and architecture in the names the operators' tools use
// ("darwin"/"arm64", "linux"/"amd64").
std::pair<std::string, std::string> osArch() {
  struct utsname u;
  if (::uname(&u) != 0) return {"", ""};
  std::string os(u.sysname), arch(u.machine);
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return {os, arch};
}

// RFC 3339 local time to the second: 2024-05-01T12:30:00+03:00, or ...Z at offset zero.
std::string rfc3339Now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off / 60 % 60);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Absolute path of the running executable; empty when it cannot be told.
std::string executablePath() {
  char raw[PATH_MAX];
  if (!mm_executable_path(raw, sizeof raw)) return {};
  char real[PATH_MAX];
  return ::realpath(raw, real) ? std::string(real) : std::string();
}

// `sw_vers -productVersion`, trimmed; empty where the tool does not answer within 2 s.
std::string macOSVersion() {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(2));
  base::Process p;
  std::string out;
  if (!p.start({"/usr/bin/sw_vers", "-productVersion"}, ctx)) return {};
  auto st = p.run(
      [&](std::string_view b) {
        if (out.size() < 256) out.append(b.substr(0, 256 - out.size()));
      },
      [](std::string_view) {}, std::chrono::milliseconds(100));
  cancel();
  if (!st || st->code != 0 || st->signal != 0) return {};
  return std::string(base::trimSpace(out));
}

}  // namespace

boost::json::object Agent::sysInfo() const {
  boost::json::object info;
  auto [os, arch] = osArch();
  info["os"] = os;
  info["arch"] = arch;
  info["time"] = rfc3339Now();
  info["hostname"] = hostName();
  if (auto path = executablePath(); !path.empty()) info["agentPath"] = path;
  info["webrtc"] = ops_.webrtcSupported();
  for (auto& [key, value] : platformInfo()) info[key] = value;
  info["displays"] = displaysJSON(ops_.screen.displays());
  return info;
}

boost::json::object Agent::platformInfo() const {
  boost::json::object info;
  auto [os, arch] = osArch();
  info["os"] = os;
  info["arch"] = arch;
  const char* user = std::getenv("USER");
  info["user"] = user ? user : "";
  if (auto v = macOSVersion(); !v.empty()) info["macos_version"] = v;
  auto [w, h] = ops_.mainDisplayLogicalSize();
  if (w >= 1 && h >= 1 && w < 1e9 && h < 1e9) {  // whole points, both positive
    info["logicalW"] = static_cast<int64_t>(w);
    info["logicalH"] = static_cast<int64_t>(h);
  }
  return info;
}

}  // namespace agent
