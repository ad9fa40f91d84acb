'use strict';
// Test clients for the relay: real WebSocket clients against a relay started in-process on a free port.
const { WebSocket } = require('ws');
const { createRelay } = require('../relay');

const WAIT_MS = 3000;

async function startRelay(t, options = {}) {
  const relay = createRelay(options);
  const port = await relay.listen(0);
  t.after(() => relay.close());
  return { relay, port };
}

// A connected client that queues what it receives; next() takes the first queued message matching a
// predicate (or waits for one), so tests can ignore messages they do not care about.
class Peer {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    ws.on('message', (data, isBinary) => {
      this.queue.push(isBinary ? { binary: data } : JSON.parse(data.toString('utf8')));
      this.wake();
    });
  }

  wake() {
    for (const w of [...this.waiters]) {
      const i = this.queue.findIndex(w.match);
      if (i < 0) continue;
      this.waiters.splice(this.waiters.indexOf(w), 1);
      clearTimeout(w.timer);
      w.resolve(this.queue.splice(i, 1)[0]);
    }
  }

  next(match = () => true) {
    if (typeof match === 'string') {
      const type = match;
      match = (m) => m.type === type;
    }
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no matching message; queued: ${JSON.stringify(this.queue).slice(0, 500)}`));
      }, WAIT_MS);
      this.waiters.push(w);
      this.wake();
    });
  }

  // Messages queued so far that match, without taking them.
  peek(match) {
    return this.queue.filter(match);
  }

  send(msg) {
    this.ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

function connect(port, path, headers) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, { headers });
  const peer = new Peer(ws);
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(peer));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
}

async function agent(port, query = '') {
  const peer = await connect(port, `/support-relay/agent${query}`);
  peer.hello = await peer.next('hello');
  return peer;
}

async function operator(port, code, name = 'Иван') {
  const peer = await connect(port, '/support-relay/operator');
  if (code !== undefined) {
    peer.send({ type: 'join', code, name });
    peer.joined = await peer.next('joined');
  }
  return peer;
}

module.exports = { startRelay, connect, agent, operator };
