// Operator commands: every relay message the session loop does not handle itself. Each one is
// announced in the feed and the audit log, checked against the control lock and the user's
// consent, handed to the module that does the work, and answered exactly once.
#include <utility>

#include "internal/agent/agent.h"
#include "internal/exec/exec.h"
#include "internal/base/secrets.h"
#include "internal/base/text.h"
#include "internal/base/path.h"
#include "internal/transfer/download.h"
#include "internal/transfer/large_upload.h"
#include "internal/transfer/upload.h"

namespace agent {

using transfer::fail;
using transfer::okAnswer;

namespace {

constexpr const char* kNoScreen = "клиент не включил демонстрацию экрана";
constexpr const char* kNoInput = "клиент не разрешил управление мышью и клавиатурой";
constexpr const char* kDefaultExecTitle = "Выполнение настройки специалистом";
constexpr size_t kClipboardCap = 262144;
// Files remembered per access period as already announced; beyond this every chunk is
// announced (a flood of names costs feed lines, never silence).
constexpr size_t kMaxFileAccesses = 4096;

std::string fileAccessKey(std::string_view kind, std::string_view peer, std::string_view path) {
  std::string key;
  key.append(kind).append(1, '\0').append(peer).append(1, '\0').append(path);
  return key;
}

// This platform has no elevation: always the reason why not.
base::Error elevateSelf() {
  return base::Error("повышение прав администратора (UAC) поддерживается только на Windows");
}

}  // namespace

proto::Msg Agent::Handle(const proto::Msg& m) {
  if (!isLongCommand(m.type)) return Handle(m, nullptr);
  // Not queued: registered here, before the handler's lock test, so a lock that arrives in
  // between still reaches it.
  auto [ctx, cancel] = base::Context::withCancel(getSessionCtx());
  CommandScope scope(cancels_, m.id, std::move(cancel));
  return Handle(m, ctx);
}

proto::Msg Agent::Handle(const proto::Msg& m, const base::Ctx& cmdCtx) {
  using LongHandler = proto::Msg (Agent::*)(const base::Ctx&, const proto::Msg&, const std::string&);
  static constexpr std::pair<std::string_view, LongHandler> kLongHandlers[] = {
      {"exec", &Agent::cmdExec},
      {"large_upload", &Agent::cmdLargeUpload},
  };
  using Handler = proto::Msg (Agent::*)(const proto::Msg&, const std::string&);
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"status", &Agent::cmdStatus},
      {"sysinfo", &Agent::cmdSysinfo},
      {"download", &Agent::cmdDownload},
      {"upload", &Agent::cmdUpload},
      {"screenshot", &Agent::cmdScreenshot},
      {"clipboard_get", &Agent::cmdClipboardGet},
      {"clipboard_set", &Agent::cmdClipboardSet},
      {"elevate", &Agent::cmdElevate},
  };
  // Refused unannounced: what the user switched off is not presented as happening.
  if (std::string why = permissionRefusalFor(permissions(), m); !why.empty()) {
    Audit("{}: отказ: {}", base::boundText(m.type), why);
    return refusalAnswer(why);
  }
  const std::string peer = extractPeerPrefix(m.id, m.peerId);
  for (const auto& [type, handler] : kLongHandlers) {
    if (m.type == type) return (this->*handler)(cmdCtx, m, peer);
  }
  for (const auto& [type, handler] : kHandlers) {
    if (m.type == type) return (this->*handler)(m, peer);
  }
  return fail("неизвестная команда " + base::quote(m.type));
}

proto::Msg Agent::cmdExec(const base::Ctx& ctx, const proto::Msg& m, const std::string& peer) {
  // The title and the shell label are the operator's text as much as the command is.
  std::string title = base::boundRedacted(base::trimSpace(m.title));
  if (title.empty()) title = kDefaultExecTitle;
  const std::string shown = base::boundRedacted(base::trimSpace(m.cmd));
  const std::string shell = base::boundRedacted(m.shell);
  const std::string subject = base::shortText(title, 120);
  bool recorded = AddFeedDetailed(subject, shell.empty() ? shown : "[" + shell + "] " + shown);
  recorded = Audit("exec [{}] ({}): {}", shell, title, shown) && recorded;
  // Nothing runs that the log does not hold.
  if (!recorded) return fail(kAuditUnavailable);

  // The context was registered when the command was queued: a lock since then has ended it.
  if (peerBlocked(peer)) return tellOutcome(Work::kExec, subject, fail(kControlLocked));

  // Everything the command starts carries its mark; what it leaves running when it ends by
  // itself belongs to its operator until a stop.
  const std::string mark = marks_.begin(peer);
  proto::Msg r = underPermission(Permission::kExec, ctx, [&](const base::Ctx& c) {
    return runExec(c, getSessionCtx(), m,
                   {.mark = base::EnvVar{kCommandMarkVariable, mark},
                    .finished = [&](bool stopped, pid_t group) { marks_.finished(mark, stopped, group); }});
  });
  Audit("exec завершена: код {} {}", r.exitCode, r.error);
  return tellOutcome(Work::kExec, subject, std::move(r), {.lockedOut = peerBlocked(peer)});
}

proto::Msg Agent::tellOutcome(Work work, std::string_view subject, proto::Msg r, OutcomeFacts facts) {
  OutcomeLine line = outcomeLine(work, subject, r, facts);
  AddFeedDetailed(std::move(line.text), std::move(line.detail));
  return r;
}

proto::Msg Agent::cmdStatus(const proto::Msg& m, const std::string& peer) {
  if (!AddFeed(base::shortText(m.text, 200))) return fail(kAuditUnavailable);
  // Also a message from the named operator, whole, in the conversation the user can answer.
  std::string from;
  {
    base::MutexLock g(mu_);
    if (auto it = operators_.find(peer); it != operators_.end()) from = it->second.name;
  }
  addChat(from.empty() ? "Специалист" : from, base::sanitizeLine(base::trimSpace(base::boundText(m.text))), false);
  return okAnswer();
}

proto::Msg Agent::cmdSysinfo(const proto::Msg&, const std::string&) {
  if (!AddFeedDetailed("Проверка сведений о компьютере", "sysinfo: запрос сведений о системе")) {
    return fail(kAuditUnavailable);
  }
  proto::Msg r = okAnswer();
  r.info = sysInfo();
  r.info["screenEnabled"] = ScreenShareEnabled();
  r.info["inputEnabled"] = InputEnabled();
  r.info["permissions"] = permissions().toJSON();
  return tellOutcome(Work::kSysinfo, {}, std::move(r));
}

bool Agent::firstFileAccess(std::string_view kind, std::string_view peer, std::string_view path) {
  std::string key = fileAccessKey(kind, peer, path);
  base::MutexLock g(mu_);
  if (fileAccesses_.size() >= kMaxFileAccesses) return !fileAccesses_.contains(key);
  return fileAccesses_.insert(std::move(key)).second;
}

void Agent::forgetFileAccess(std::string_view kind, std::string_view peer, std::string_view path) {
  std::string key = fileAccessKey(kind, peer, path);
  base::MutexLock g(mu_);
  fileAccesses_.erase(key);
}

proto::Msg Agent::cmdDownload(const proto::Msg& m, const std::string& peer) {
  if (peerBlocked(peer)) return fail(kControlLocked);
  // Announced after the read and before the answer goes out, so it names the file actually
  // read: through a symbolic link, its target ("link → target").
  std::string target;
  proto::Msg r = transfer::readChunk(m, &target);
  const std::string& read = target.empty() ? m.path : target;
  const std::string name = base::boundText(base::baseName(read));
  // Every file read is announced: its first chunk, and any chunk at offset 0.
  if (firstFileAccess("download", peer, read) || m.offset == 0) {
    const std::string path = base::boundText(m.path);
    const std::string shown = target.empty() ? path : path + " → " + base::boundText(target);
    bool recorded = AddFeedDetailed("Передача файла специалисту: " + name, "Скачивание файла: " + shown);
    recorded = Audit("download: {}", shown) && recorded;
    // Read already (to name the target), but not sent.
    if (!recorded) {
      forgetFileAccess("download", peer, read);
      return fail(kAuditUnavailable);
    }
  }
  // Told when it fails, and when the chunk that reaches the end goes out.
  if (!r.ok || m.offset + static_cast<int64_t>(r.data.size()) >= r.size) {
    const int64_t size = r.size;
    return tellOutcome(Work::kDownload, name, std::move(r), {.size = size});
  }
  return r;
}

proto::Msg Agent::cmdUpload(const proto::Msg& m, const std::string& peer) {
  if (peerBlocked(peer)) return fail(kControlLocked);
  // A Desktop upload always begins at offset 0 (later chunks without a beginning are
  // refused); a direct one is announced on its first chunk whatever the offset.
  const bool desktop = m.path.starts_with(transfer::kDesktopPrefix);
  const bool first = !desktop && firstFileAccess("upload", peer, m.path);
  std::string_view rest = m.path;
  if (desktop) rest.remove_prefix(transfer::kDesktopPrefix.size());
  const std::string name = base::boundText(base::baseName(rest));
  if (first || m.offset == 0) {
    const std::string path = base::boundText(m.path);
    bool recorded = AddFeedDetailed((desktop ? "Передача файла на Рабочий стол: " : "Получение файла: ") + name,
                                    "Загрузка файла: " + path);
    recorded = Audit("upload: {}", path) && recorded;
    if (!recorded) {
      if (first) forgetFileAccess("upload", peer, m.path);
      return fail(kAuditUnavailable);
    }
  }
  proto::Msg r = uploads_.handle(m);
  // Told when it fails and when the file is whole: a Desktop one names where it was saved.
  const bool finished = desktop ? r.info.contains("savedPath") : m.final || m.data.size() < transfer::kUploadChunk;
  if (!r.ok || finished) return tellOutcome(desktop ? Work::kDesktopUpload : Work::kUpload, name, std::move(r));
  return r;
}

proto::Msg Agent::cmdLargeUpload(const base::Ctx& ctx, const proto::Msg& m, const std::string& peer) {
  if (peerBlocked(peer)) return fail(kControlLocked);
  if (m.sourcePath.find('\0') != std::string::npos || m.path.find('\0') != std::string::npos) {
    return fail(transfer::kPathHasNul);
  }
  return underPermission(Permission::kFiles, ctx, [&](const base::Ctx& run) {
    // Progress goes on the current relay connection; without one it is dropped.
    proto::SessionEnv env = sessionEnv();
    // The module writes its own lines before it starts: one that is not recorded ends the work
    // through its context, and the answer says why.
    // Named apart (not a structured binding): the lambda below captures the cancel.
    const std::pair<base::Ctx, base::CancelFunc> scope = base::Context::withCancel(run);
    const base::Ctx& work = scope.first;
    const base::CancelFunc stop = scope.second;
    auto unrecorded = std::make_shared<std::atomic<bool>>(false);
    auto announced = std::make_shared<std::atomic<bool>>(false);
    auto record = [stop, unrecorded](bool written) {
      if (written) return;
      unrecorded->store(true);
      stop();
    };
    env.feed = [this, record, announced](std::string text, std::string detail) {
      announced->store(true);
      record(AddFeedDetailed(std::move(text), std::move(detail)));
    };
    env.audit = [this, record](std::string line) {
      const bool written = auditLine(line);
      record(written);
      return written;
    };
    base::Result<boost::json::object> info =
        ops_.largeUpload ? ops_.largeUpload(work, m, env.send)
                         : transfer::handleLargeUpload(work, m,
                                                       transfer::LargeUploadEnv{std::move(env), ops_.desktopDir, {}});
    stop();
    if (unrecorded->load()) return fail(kAuditUnavailable);
    proto::Msg r = info ? okAnswer() : fail(info.error().text());
    if (info) r.info = std::move(*info);
    // Only work the module announced has an end to tell.
    if (!announced->load()) return r;
    return tellOutcome(Work::kLargeUpload, base::boundText(base::baseName(m.sourcePath)), std::move(r),
                       {.lockedOut = peerBlocked(peer)});
  });
}

proto::Msg Agent::cmdScreenshot(const proto::Msg& m, const std::string& peer) {
  if (peerBlocked(peer)) return fail(kControlLocked);
  if (!ScreenShareEnabled()) return fail(kNoScreen);
  if (!logScreenView("screenshot: захват экрана")) return fail(kAuditUnavailable);
  base::Result<ScreenshotData> shot = ops_.captureScreen(m.display);  // waits for a stream capture under way
  if (!shot) return tellOutcome(Work::kScreenshot, {}, fail(shot.error().text()));
  proto::Msg r = okAnswer();
  r.data = std::move(shot->jpeg);
  r.info = std::move(shot->info);
  return tellOutcome(Work::kScreenshot, {}, std::move(r));
}

proto::Msg Agent::cmdClipboardGet(const proto::Msg&, const std::string& peer) {
  if (peerBlocked(peer)) return fail(kControlLocked);
  if (!InputEnabled()) return fail(kNoInput);
  if (!AddFeedDetailed("Специалист запросил буфер обмена", "clipboard_get: чтение буфера обмена")) {
    return fail(kAuditUnavailable);
  }
  auto text = ops_.getClipboardText();
  if (!text) return tellOutcome(Work::kClipboardGet, {}, fail(text.error().text()));
  proto::Msg r = okAnswer();
  r.text = std::string(base::cutUTF8(*text, kClipboardCap));
  return tellOutcome(Work::kClipboardGet, {}, std::move(r));
}

proto::Msg Agent::cmdClipboardSet(const proto::Msg& m, const std::string& peer) {
  if (peerBlocked(peer)) return fail(kControlLocked);
  if (!InputEnabled()) return fail(kNoInput);
  // The user's clipboard is replaced: the log holds it first, the feed's one line tells how it
  // went.
  std::string text(base::cutUTF8(m.text, kClipboardCap));
  if (!Audit("clipboard_set: {} байт", text.size())) return fail(kAuditUnavailable);
  if (auto st = ops_.setClipboardText(std::move(text)); !st) {
    return tellOutcome(Work::kClipboardSet, {}, fail(st.error().text()));
  }
  return tellOutcome(Work::kClipboardSet, {}, okAnswer());
}

proto::Msg Agent::cmdElevate(const proto::Msg&, const std::string& peer) {
  if (peerBlocked(peer)) return fail(kControlLocked);
  std::string code;
  bool ready;
  {
    base::MutexLock g(mu_);
    code = shown_.Code;
    ready = !shown_.Code.empty() && !reconnectSecret_.empty();  // the secret itself is never copied out
  }
  if (!ready) return fail("сессия не готова для повышения прав");
  AddFeed("Специалист запросил права администратора (UAC)");
  Audit("elevate: запрос UAC для кода {}", base::maskSessionCode(code));
  const base::Error why = elevateSelf();
  AddFeed("Запрос прав администратора отклонён");
  Audit("elevate отклонён: {}", why.text());
  return fail(why.text());
}

}  // namespace agent
