// The processes below us on macOS. There is no subreaper: an orphan of a command is handed to
// launchd, leaves our tree and is found only by its mark, so the portable code looks through
// every process of this user (sysctl KERN_PROC) and reads each one's starting environment
// (sysctl KERN_PROCARGS2). What cannot be reached here: an orphan that started over with an
// environment of its own (env -i, a program that execs without ours) once its parent is gone,
// and a process that changed its user (setuid programs), whose arguments we may not read.
#include "internal/platform/api/process_tree.h"

#include <sys/proc.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" bool mm_proc_become_subreaper(char* err, size_t err_size) {
  std::snprintf(err, err_size, "на macOS нет приёмника осиротевших процессов");
  return false;
}

extern "C" long mm_proc_list(int parent, mm_proc_entry* out, size_t cap, char* err, size_t err_size) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_UID, static_cast<int>(::getuid())};
  std::vector<kinfo_proc> procs;
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t len = 0;
    if (::sysctl(mib, 4, nullptr, &len, nullptr, 0) != 0) break;
    procs.resize(len / sizeof(kinfo_proc) + 16);
    len = procs.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 4, procs.data(), &len, nullptr, 0) == 0) {
      procs.resize(len / sizeof(kinfo_proc));
      long n = 0;
      for (const kinfo_proc& k : procs) {
        if (parent > 0 && k.kp_eproc.e_ppid != parent) continue;
        if (static_cast<size_t>(n) < cap) {
          mm_proc_entry& e = out[n];
          e.pid = k.kp_proc.p_pid;
          e.ppid = k.kp_eproc.e_ppid;
          e.pgid = k.kp_eproc.e_pgid;
          e.sid = ::getsid(k.kp_proc.p_pid);
          e.zombie = k.kp_proc.p_stat == SZOMB;
          e.start = static_cast<uint64_t>(k.kp_proc.p_starttime.tv_sec) * 1000000u +
                    static_cast<uint64_t>(k.kp_proc.p_starttime.tv_usec);
        }
        ++n;
      }
      return n;
    }
    if (errno != ENOMEM) break;  // grew meanwhile: ask again
  }
  std::snprintf(err, err_size, "sysctl(KERN_PROC): %s", std::strerror(errno));
  return -1;
}

extern "C" int mm_proc_env_value(int pid, const char* name, char* value, size_t size) {
  // KERN_PROCARGS2: argc, the executable path, argv and then the environment, each terminated.
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  int maxArg = 0;
  size_t len = sizeof maxArg;
  int argMaxMib[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argMaxMib, 2, &maxArg, &len, nullptr, 0) != 0) return -1;
  std::vector<char> buf(static_cast<size_t>(maxArg));
  len = buf.size();
  if (::sysctl(mib, 3, buf.data(), &len, nullptr, 0) != 0 || len < sizeof(int)) return -1;
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  size_t at = sizeof argc;
  auto skipString = [&] {
    while (at < len && buf[at] != '\0') ++at;
    while (at < len && buf[at] == '\0') ++at;  // the path is padded
  };
  skipString();  // the executable path
  for (int i = 0; i < argc && at < len; ++i) skipString();
  const size_t nameLen = std::strlen(name);
  while (at < len && buf[at] != '\0') {
    const char* entry = buf.data() + at;
    const size_t entryLen = ::strnlen(entry, len - at);
    if (entryLen > nameLen && std::memcmp(entry, name, nameLen) == 0 && entry[nameLen] == '=') {
      const size_t valueLen = entryLen - nameLen - 1;
      if (valueLen + 1 > size) return -1;
      std::memcpy(value, entry + nameLen + 1, valueLen);
      value[valueLen] = '\0';
      return 1;
    }
    at += entryLen + 1;
  }
  return 0;
}
