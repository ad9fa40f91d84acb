// What the tests of this folder share.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace agent
