#include "internal/exec/exec.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/text.h"

namespace agent {

int64_t execTimeLimit(int64_t timeout) {
  if (timeout <= 0) return kExecDefaultTimeout;
  return std::min(timeout, kExecMaxTimeout);
}

std::vector<std::string> shellCommand(std::string_view cmd) { return {"/bin/sh", "-c", std::string(cmd)}; }

base::Result<base::ExitStatus> runCmdWithKill(const base::Ctx& ctx, const std::vector<std::string>& argv,
                                              capBuf& out, capBuf& err, base::Duration grace,
                                              const base::Environment& env) {
  base::Process p;
  // An ended context starts nothing; from the start on, its end kills the group.
  if (auto st = p.start(argv, {.env = env}, ctx); !st) return base::fail(st.error());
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
  base::Result<base::ExitStatus> res =
      m.cmd.find('\0') != std::string::npos
          // The shell would run only the text before the NUL: not what the operator sent.
          ? base::fail("команда содержит нулевой байт")
          : runCmdWithKill(ctx, shellCommand(m.cmd), out, err, opts.grace,
                           opts.mark ? base::Environment::inheritWith({*opts.mark}) : base::Environment{});
  if (opts.finished) opts.finished(ctx->done());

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

std::string redactCmdSecrets(std::string_view cmd) {
  // Group 1 is the key with its separator; the value is a quoted text or a run up to white
  // space, "&", a quote or ";". Leftmost-first alternation, as RE2 does by default.
  static const re2::RE2 kSecret(
      R"re((?i)((?:authorization\s*:\s*bearer\s+|bearer\s+|(?:password|passwd|pwd|token|secret|api[_-]?key|servicepin)\s*(?:[:=]|\s+)\s*))(?:"[^"]*"|'[^']*'|[^\s&"';]+))re");

  // RE2 stops a value at a byte that is not valid UTF-8, which would show the rest of the
  // secret. Match on a copy where every such byte is a one-byte stand-in that counts as an
  // ordinary character, then cut the original at the same offsets.
  std::string probe(cmd);
  for (size_t i = 0; i < cmd.size();) {
    size_t at = i;
    char32_t c = base::decodeRune(cmd, i);
    if (c == 0xFFFD && i == at + 1) probe[at] = '\x01';
  }

  std::string out;
  re2::StringPiece text(probe), m[2];
  size_t pos = 0;
  while (pos < probe.size() && kSecret.Match(text, pos, probe.size(), re2::RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - probe.data());
    size_t keyEnd = start + m[1].size();
    out.append(cmd.substr(pos, keyEnd - pos));
    out += "***";
    pos = start + m[0].size();
  }
  out.append(cmd.substr(pos));
  return out;
}

}  // namespace agent
