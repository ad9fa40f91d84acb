#include "internal/agent/permissions.h"

#include <utility>
#include <vector>

namespace agent {

namespace {

struct Names {
  std::string_view key, refusal, what;  // `what`: the object of "запретил"/"разрешил"
};

const Names& names(Permission p) {
  static const Names kNames[] = {
      {"screen", "пользователь запретил просмотр экрана", "просмотр экрана"},
      {"control", "пользователь запретил управление", "управление мышью и клавиатурой"},
      {"files", "пользователь запретил передачу файлов", "передачу файлов"},
      {"exec", "пользователь запретил выполнение команд", "выполнение команд"},
      {"clipboard", "пользователь запретил доступ к буферу обмена", "доступ к буферу обмена"},
  };
  return kNames[static_cast<int>(p)];
}

// The switch of `p` in a Permissions, const or not.
template <class Perms>
auto& field(Perms& perms, Permission p) {
  switch (p) {
    case Permission::kControl:
      return perms.control;
    case Permission::kFiles:
      return perms.files;
    case Permission::kExec:
      return perms.exec;
    case Permission::kClipboard:
      return perms.clipboard;
    default:
      return perms.screen;
  }
}

bool isPaste(std::string_view action) { return action == "paste" || action == "fill"; }

}  // namespace

bool Permissions::allows(Permission p) const { return field(*this, p); }

void Permissions::set(Permission p, bool allowed) { field(*this, p) = allowed; }

boost::json::object Permissions::toJSON() const {
  boost::json::object o;
  for (Permission p : kAllPermissions) o[permissionKey(p)] = allows(p);
  return o;
}

std::string_view permissionKey(Permission p) { return names(p).key; }

std::string_view permissionRefusal(Permission p) { return names(p).refusal; }

std::string permissionChangeLine(Permission p, bool allowed) {
  return std::string(allowed ? "Пользователь разрешил " : "Пользователь запретил ") +
         std::string(names(p).what);
}

std::string permissionRefusalFor(const Permissions& perms, const proto::Msg& m) {
  std::vector<Permission> needs;
  const std::string_view t = m.type;
  if (t == "screenshot" || t == "webrtc_offer" || (t == "stream_ctrl" && m.streamActive == true)) {
    needs = {Permission::kScreen};
  } else if (t == "input") {
    needs = {Permission::kControl};
    if (isPaste(m.action)) needs.push_back(Permission::kClipboard);  // it replaces the user's clipboard
  } else if (t == "download" || t == "upload" || t == "large_upload") {
    needs = {Permission::kFiles};
  } else if (t == "exec") {
    needs = {Permission::kExec};
  } else if (t == "clipboard_get" || t == "clipboard_set") {
    needs = {Permission::kClipboard};
  }
  for (Permission p : needs) {
    if (!perms.allows(p)) return std::string(permissionRefusal(p));
  }
  return {};
}

proto::Msg refusalAnswer(std::string why) {
  proto::Msg r;
  r.error = std::move(why);
  return r;
}

proto::Msg permissionsMessage(const Permissions& perms) {
  proto::Msg m;
  m.type = "permissions";
  m.info = perms.toJSON();
  return m;
}

// ---- PermissionWork

uint64_t PermissionWork::add(Permission p, base::CancelFunc cancel) {
  base::MutexLock g(mu_);
  const uint64_t token = nextToken_++;
  entries_.emplace(token, Entry{p, std::move(cancel)});
  return token;
}

void PermissionWork::remove(uint64_t token) {
  base::CancelFunc dropped;  // destroyed outside the lock
  base::MutexLock g(mu_);
  if (auto it = entries_.find(token); it != entries_.end()) {
    dropped = std::move(it->second.cancel);
    entries_.erase(it);
  }
}

size_t PermissionWork::cancel(Permission p) {
  std::vector<base::CancelFunc> picked;
  {
    base::MutexLock g(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.permission == p) {
        picked.push_back(std::move(it->second.cancel));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : picked) c();
  return picked.size();
}

}  // namespace agent
