// support-agent: the remote-support agent's entry point.
#include <cstdio>
#include <string>
#include <thread>

#include "agent-win/options.h"
#include "agent-win/ui_bridge.h"
#include "build_settings.h"
#include "internal/agent/agent.h"
#include "internal/base/secrets.h"
#include "internal/base/text.h"

namespace {

// Everything the program writes to stderr goes through here: no known secret in it.
void printError(const std::string& text) { std::fputs(base::maskKnownSecrets(text).c_str(), stderr); }

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "support-agent";
  // First: the elevation values leave the visible command line before anything else runs.
  auto parsed = agentwin::readCommandLine(argc, argv);
  if (parsed.outcome == agentwin::ParseResult::kHelp) {
    printError(agentwin::usage(program));
    return 0;
  }
  if (parsed.outcome == agentwin::ParseResult::kBad) {
    printError(parsed.error + "\n" + agentwin::usage(program));
    return 2;
  }

  // Before any thread exists, so that only runUI's wait receives the stop signals.
  agentwin::blockStopSignals();
  agentwin::cleanupAfterUpdate();
  // The window's application exists before any thread can push to it.
  if (auto ui = agentwin::initUI(); !ui) {
    printError(ui.error().text() + "\n");
    return 1;
  }

  auto a = agent::Agent::New(build::kRelayURL, agent::OpenAuditLog());
  a->Audit("==== Запуск «Вельмар — Поддержка» v{}, сервер {}", build::kCurrentVersion, build::kRelayURL);
  a->AddFeed(std::string("Программа запущена (v") + build::kCurrentVersion + ")");

  const auto code = base::trimSpace(parsed.options.elevateCode);
  const auto secret = base::trimSpace(parsed.options.elevateSecret);
  if (!code.empty() && !secret.empty()) a->StartElevated(code, secret);

  std::thread run([&] { a->Run(); });
  agentwin::runUI(*a);
  a->Shutdown("клиент закрыл программу");
  run.join();
  agentwin::shutdownUI();
  return 0;
}
