// The bridge between the agent and the support window.
#pragma once

#include "internal/agent/agent.h"

namespace agentwin {

// Runs on the main thread until the user quits or SIGINT/SIGTERM arrives. The caller must
// have blocked SIGINT and SIGTERM in every thread (blockStopSignals before any thread starts).
void runUI(agent::Agent& a);

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, so
// that one thread receives them with sigwait.
void blockStopSignals();

}  // namespace agentwin
