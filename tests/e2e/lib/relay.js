'use strict';
// The development relay, started in this process on the port the agent is built to dial, so that a test
// can see the sessions (and so the access codes) the relay hands out.
const path = require('node:path');
const { sourceRoot, waitUntil, defer } = require('./util');

const AGENT_PORT = 8765; // the agent's built-in relay URL is ws://127.0.0.1:8765/support-relay/agent

function loadRelay() {
  try {
    return require(path.join(sourceRoot(), 'tools/dev-relay/relay.js'));
  } catch (err) {
    throw new Error(`cannot load the dev relay (run npm ci in tools/dev-relay): ${err.message}`);
  }
}

async function startRelay(t, options = {}) {
  const { createRelay } = loadRelay();
  const lines = [];
  const relay = createRelay({ log: (line) => lines.push(line), ...options });
  try {
    await relay.listen(AGENT_PORT);
  } catch (err) {
    if (err.code === 'EADDRINUSE') {
      throw new Error(`port ${AGENT_PORT} is taken (another relay or a demo from scripts/run?); ` +
        'the agent dials only this port, so the end-to-end tests need it free and run one file at a time');
    }
    throw err;
  }
  relay.lines = lines;
  defer(t, () => relay.close());
  return relay;
}

// The relay as its own process (node tools/dev-relay/server.js), for measurements where it must not share
// a thread with the test's clients. It cannot be asked for codes: read them off the window.
async function startRelayProcess(t) {
  const { spawn } = require('node:child_process');
  const server = path.join(sourceRoot(), 'tools/dev-relay/server.js');
  const child = spawn(process.execPath, [server, '--port', String(AGENT_PORT)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes(`listening 127.0.0.1:${AGENT_PORT}`)) resolve();
    });
    child.stderr.on('data', (d) => { out += d; });
    exited.then((code) => reject(new Error(`the relay exited ${code}: ${out.slice(-500)}`)));
  });
  defer(t, async () => {
    child.kill('SIGTERM');
    await exited;
  });
  return { process: child };
}

// The code of the session whose agent is connected now, skipping codes in `except` (earlier periods).
function liveCode(relay, except = []) {
  for (const [code, s] of relay.sessions) {
    if (s.agent && !except.includes(code)) return code;
  }
  return null;
}

function waitForCode(relay, { except = [], ms = 20000 } = {}) {
  return waitUntil(() => liveCode(relay, except), ms, 'the agent to connect to the relay and get a code');
}

function waitForAgentGone(relay, code, ms = 10000) {
  return waitUntil(() => relay.sessions.get(code)?.agent === null, ms, `the agent of ${code} to disconnect`);
}

module.exports = { startRelay, startRelayProcess, waitForCode, waitForAgentGone, liveCode, AGENT_PORT };
