// Tells the user which applications come to the front while an operator is connected.
#include "internal/agent/agent.h"

namespace agent {

void Agent::stopWindowWatch() {}
void Agent::startWindowWatch() {}

}  // namespace agent
