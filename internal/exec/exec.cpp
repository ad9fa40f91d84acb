#include "internal/exec/exec.h"

#include <fmt/format.h>

#include <algorithm>

namespace agent {

int64_t execTimeLimit(int64_t timeout) {
  if (timeout <= 0) return kExecDefaultTimeout;
  return std::min(timeout, kExecMaxTimeout);
}

std::vector<std::string> shellCommand(std::string_view cmd) { return {"/bin/sh", "-c", std::string(cmd)}; }

base::Result<base::ExitStatus> runCmdWithKill(const base::Ctx& ctx, const std::vector<std::string>& argv,
                                              capBuf& out, capBuf& err, base::Duration grace,
                                              const base::Environment& env, pid_t* group) {
  base::Process p;
  // An ended context starts nothing; from the start on, its end kills the group.
  if (auto st = p.start(argv, {.env = env}, ctx); !st) return base::fail(st.error());
  if (group) *group = p.pid();
  return p.run([&out](std::string_view b) { out.Write(b); }, [&err](std::string_view b) { err.Write(b); },
               grace);
}

proto::Msg runExec(const base::Ctx& cmdCtx, const base::Ctx& sessionCtx, const proto::Msg& m,
                   const ExecOptions& opts) {
  const int64_t limit = execTimeLimit(m.timeout);
  auto [ctx, release] =
      base::Context::withTimeout(cmdCtx ? cmdCtx : base::Context::background(), limit * opts.second);
  // Normally cmdCtx derives from the session already; this keeps closing access fatal to the
  // command whatever context the caller passed.
  base::CancelCallback sessionLink;
  if (sessionCtx) sessionLink = sessionCtx->onDone(release);

  capBuf out, err;
  pid_t group = 0;
  base::Result<base::ExitStatus> res =
      m.cmd.find('\0') != std::string::npos
          // The shell would run only the text before the NUL: not what the operator sent.
          ? base::fail("команда содержит нулевой байт")
          : runCmdWithKill(ctx, shellCommand(m.cmd), out, err, opts.grace,
                           opts.mark ? base::Environment::inheritWith({*opts.mark}) : base::Environment{}, &group);
  if (opts.finished) opts.finished(ctx->done(), group);

  proto::Msg a;
  a.stdOut = std::move(out).String();
  a.stdErr = std::move(err).String();
  a.exitCode = -1;
  if (sessionCtx && sessionCtx->done()) {
    a.error = "выполнение прервано: доступ закрыт пользователем";
  } else if (cmdCtx && cmdCtx->done()) {
    a.error = "выполнение прервано: управление перехвачено или команда отменена";
  } else if (ctx->done()) {
    a.error = fmt::format("превышено время выполнения ({} с)", limit);
  } else if (!res) {
    a.error = res.error().text();
  } else if (res->signal != 0) {
    // ended by a signal from elsewhere: -1 without an error text
  } else if (res->code != 0) {
    a.exitCode = res->code;
  } else {
    a.ok = true;
    a.exitCode = 0;
  }
  sessionLink.reset();
  release();
  return a;
}

}  // namespace agent
