'use strict';
// The whole stand of one test: the relay on the agent's port, an X server, the agent on it, and access
// granted the way a user grants it: by pressing the window's access button.
const { startRelay, startRelayProcess, waitForCode } = require('./relay');
const { startXvfb } = require('./xserver');
const { AgentProcess } = require('./agent');
const { SupportWindow } = require('./window');

// Presses the access button and reads the code the way the user passes it on, with the copy button; it
// must be the code the relay issued for the agent's connection.
// How long the agent holds remote input off after the user's last mouse or key event, and a margin.
const USER_SPELL_MS = 1300;

async function grantAccess(stand, except = []) {
  await stand.window.waitForAccessButton(false);
  await stand.window.clickAccessButton();
  const issued = stand.relay.sessions ? await waitForCode(stand.relay, { except }) : null;
  await stand.window.waitForAccessButton(true);
  const shown = await stand.window.copyCode(except);
  if (issued !== null && shown !== issued) {
    throw new Error(`the window gives the code ${shown}, the relay issued ${issued}`);
  }
  // The user's own clicks hold remote input off for a second after the last of them: the
  // operator's first input must not land in that spell.
  await new Promise((resolve) => setTimeout(resolve, USER_SPELL_MS));
  return shown;
}

// Starts everything and opens access; `code` is the access code the relay issued to the agent. With
// `relayProcess` the relay runs as a process of its own (and the code comes from the window alone).
async function openStand(t, { size, env, relayProcess = false } = {}) {
  const relay = relayProcess ? await startRelayProcess(t) : await startRelay(t);
  const x = await startXvfb(t, size);
  const agent = AgentProcess.start(t, { display: x.display, env });
  const window = await SupportWindow.find(x.display, agent.pid);
  const stand = { relay, x, agent, window };
  stand.code = await grantAccess(stand);
  return stand;
}

module.exports = { openStand, grantAccess };
