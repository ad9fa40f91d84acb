// The cost of one "exec" answer against the bare cost of starting the shell, and of masking
// secrets in a command line.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "internal/base/secrets.h"
#include "internal/exec/exec.h"

extern char** environ;

namespace {

// The floor: posix_spawn of /bin/sh -c true and waitpid, no pipes, no group, no contexts.
void BM_SpawnShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn");
      break;
    }
    int st;
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_SpawnShTrue)->UseRealTime();

void BM_RunExecTrue(benchmark::State& state) {
  proto::Msg m;
  m.cmd = "true";
  for (auto _ : state) {
    auto a = agent::runExec(nullptr, nullptr, m);
    if (!a.ok) {
      state.SkipWithError(a.error.c_str());
      break;
    }
  }
}
BENCHMARK(BM_RunExecTrue)->UseRealTime();

void BM_RedactCmdSecrets(benchmark::State& state) {
  const std::string cmd =
      "curl -sS -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc' "
      "'https://example.invalid/api?token=abc123&page=2' && mysql --user=admin --password=hunter2 db "
      "-e 'select 1' | tee /tmp/out.txt";
  for (auto _ : state) benchmark::DoNotOptimize(base::redactCmdSecrets(cmd));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cmd.size()));
}
BENCHMARK(BM_RedactCmdSecrets);

}  // namespace

BENCHMARK_MAIN();
