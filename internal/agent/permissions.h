// What the user lets the operators do, switch by switch: view the screen, control the mouse
// and keyboard, move files, run commands, use the clipboard. Every switch is on when the program
// starts and stays as the user sets it for the rest of the run. Switching one off refuses new
// work of its kind and stops what runs.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/proto/msg.h"

namespace agent {

enum class Permission : int { kScreen = 0, kControl, kFiles, kExec, kClipboard };
inline constexpr std::array<Permission, 5> kAllPermissions = {
    Permission::kScreen, Permission::kControl, Permission::kFiles, Permission::kExec, Permission::kClipboard};

struct Permissions {
  bool screen = true, control = true, files = true, exec = true, clipboard = true;

  bool allows(Permission p) const;
  void set(Permission p, bool allowed);
  // {"screen":…, "control":…, "files":…, "exec":…, "clipboard":…}: the relay's and sysinfo's form.
  boost::json::object toJSON() const;
  bool operator==(const Permissions&) const = default;
};

// The key of a permission in toJSON ("screen", …).
std::string_view permissionKey(Permission p);
// The answer's error when the user has switched the permission off: "пользователь запретил …".
std::string_view permissionRefusal(Permission p);
// The feed line of a change: "Пользователь запретил выполнение команд" / "Пользователь разрешил …".
std::string permissionChangeLine(Permission p, bool allowed);

// Why `perms` refuse this relay message now; empty when they allow it (or it needs none).
// Commands, "stream_ctrl" that starts a stream, "webrtc_offer" and input (paste needs the
// clipboard as well as control).
std::string permissionRefusalFor(const Permissions& perms, const proto::Msg& m);

// The answer to what the user refused: the reason, exitCode 0 (nothing ran), ok false.
proto::Msg refusalAnswer(std::string why);

// The "permissions" message the agent sends the relay.
proto::Msg permissionsMessage(const Permissions& perms);

// Running work by the permission it needs, so switching one off stops exactly that work.
class PermissionWork {
 public:
  // Registers `cancel` under `p`; the token removes exactly this registration.
  uint64_t add(Permission p, base::CancelFunc cancel) EXCLUDES(mu_);
  void remove(uint64_t token) EXCLUDES(mu_);
  // Forgets all work under `p`, then cancels it outside the lock; how many.
  size_t cancel(Permission p) EXCLUDES(mu_);

 private:
  struct Entry {
    Permission permission;
    base::CancelFunc cancel;
  };
  base::Mutex mu_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t nextToken_ GUARDED_BY(mu_) = 1;
};

}  // namespace agent
