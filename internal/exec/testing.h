// What the tests of this folder share.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/process.h"

#include "internal/proto/msg.h"

namespace agent {

// A scratch directory, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "exec_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline proto::Msg execMsg(std::string cmd, int64_t timeout = 0) {
  proto::Msg m;
  m.type = "exec";
  m.cmd = std::move(cmd);
  m.timeout = timeout;
  return m;
}

// Real processes, looked at through /proc.
namespace proctest {

// Gone for good: not even a zombie is left of it.
inline bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
// There and not a zombie.
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z' && s[close + 2] != 'X';
}

// Waits (real time, polling) until cond() holds.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// The pid a command wrote to the file, waiting for it; 0 when none came.
inline pid_t pidIn(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// A process of ours that is no command's, handed to us as an orphan the way the clipboard's
// selection owner is: a tool forks it and exits.
inline pid_t startHelperOrphan() {
  base::Process p;
  EXPECT_TRUE(p.start({"/bin/sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"}, {.wait = base::WaitFor::exit}));
  std::string out;
  EXPECT_TRUE(p.run([&](std::string_view b) { out += b; }, [](std::string_view) {}));
  return static_cast<pid_t>(std::stoi(out));
}

}  // namespace proctest
}  // namespace agent
