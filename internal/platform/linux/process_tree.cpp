// The processes below us on Linux: /proc, and the agent as a child subreaper (prctl), so that
// orphans of a command are handed to us rather than to init.
#include "internal/platform/api/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A whole small /proc file, or false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& out, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    if (out.size() > limit) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..." with the start time as field 22.
// The name may hold spaces and parentheses: the fields start after the last ")".
bool readEntry(int pid, mm_proc_entry& e) {
  std::string s;
  if (!readFile("/proc/" + std::to_string(pid) + "/stat", s, 4096)) return false;
  const size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  const char* p = s.c_str() + close + 2;
  const char state = *p;
  std::vector<unsigned long long> fields;  // from field 4 (ppid) on
  ++p;
  while (*p != '\0' && fields.size() < 19) {
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p) return false;
    fields.push_back(static_cast<unsigned long long>(v));
    p = end;
  }
  if (fields.size() < 19) return false;
  e.pid = pid;
  e.ppid = static_cast<int>(fields[0]);
  e.pgid = static_cast<int>(fields[1]);
  e.sid = static_cast<int>(fields[2]);
  e.zombie = state == 'Z' || state == 'X';
  e.start = fields[18];
  return true;
}

bool isNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

std::vector<int> numberedEntries(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* de = ::readdir(d)) {
    if (isNumber(de->d_name)) out.push_back(std::atoi(de->d_name));
  }
  ::closedir(d);
  return out;
}

// The children of `parent` from /proc/<parent>/task/<tid>/children (each thread's own); false
// when the kernel does not offer those files.
bool childrenOf(int parent, std::vector<int>& out) {
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  const std::vector<int> tids = numberedEntries(tasks);
  if (tids.empty()) return false;
  for (int tid : tids) {
    std::string s;
    if (!readFile(tasks + "/" + std::to_string(tid) + "/children", s, 1 << 20)) {
      if (errno == ENOENT && ::access((tasks + "/" + std::to_string(tid)).c_str(), F_OK) == 0) return false;
      continue;  // the thread has ended
    }
    const char* p = s.c_str();
    while (*p != '\0') {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p) break;
      out.push_back(static_cast<int>(v));
      p = end;
    }
  }
  return true;
}

}  // namespace

extern "C" bool mm_proc_become_subreaper(char* err, size_t err_size) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return true;
  std::snprintf(err, err_size, "prctl(PR_SET_CHILD_SUBREAPER): %s", std::strerror(errno));
  return false;
}

extern "C" long mm_proc_list(int parent, mm_proc_entry* out, size_t cap, char* err, size_t err_size) {
  std::vector<int> pids;
  bool filter = false;
  if (parent > 0 && !childrenOf(parent, pids)) {
    pids.clear();
    filter = true;
  }
  if (parent <= 0 || filter) {
    pids = numberedEntries("/proc");
    if (pids.empty()) {
      std::snprintf(err, err_size, "/proc: %s", std::strerror(errno));
      return -1;
    }
  }
  long n = 0;
  for (int pid : pids) {
    mm_proc_entry e{};
    if (!readEntry(pid, e)) continue;  // gone meanwhile
    if (filter && e.ppid != parent) continue;
    if (static_cast<size_t>(n) < cap) out[n] = e;
    ++n;
  }
  return n;
}

extern "C" int mm_proc_env_value(int pid, const char* name, char* value, size_t size) {
  std::string env;
  // Environments are small; a huge one is not ours to look through.
  if (!readFile("/proc/" + std::to_string(pid) + "/environ", env, 8 << 20)) return -1;
  if (env.empty()) return -1;  // a zombie, or a process that has no environment left to show
  const size_t nameLen = std::strlen(name);
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (end - at > nameLen && env.compare(at, nameLen, name) == 0 && env[at + nameLen] == '=') {
      const size_t len = end - at - nameLen - 1;
      if (len + 1 > size) return -1;
      std::memcpy(value, env.data() + at + nameLen + 1, len);
      value[len] = '\0';
      return 1;
    }
    at = end + 1;
  }
  return 0;
}
