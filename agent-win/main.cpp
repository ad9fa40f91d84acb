// support-agent: the remote-support agent's entry point.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent-win/options.h"
#include "agent-win/ui_bridge.h"
#include "build_settings.h"
#include "internal/agent/agent.h"
#include "internal/base/text.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "support-agent";
  auto parsed = agentwin::parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == agentwin::ParseResult::kHelp) {
    std::fputs(agentwin::usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == agentwin::ParseResult::kBad) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), agentwin::usage(program).c_str());
    return 2;
  }

  // Before any thread exists, so that only runUI's wait receives the stop signals.
  agentwin::blockStopSignals();
  agentwin::cleanupAfterUpdate();
  // The window's application exists before any thread can push to it.
  if (auto ui = agentwin::initUI(); !ui) {
    std::fprintf(stderr, "%s\n", ui.error().text().c_str());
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
