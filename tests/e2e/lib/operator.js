'use strict';
// An operator as the relay's protocol describes it: a WebSocket client that joins by code, sends requests
// with ids of its own and gets answers back by id. Everything else it receives is queued for next().
const { WebSocket } = require('ws');
const { AGENT_PORT } = require('./relay');
const { defer } = require('./util');

const WAIT_MS = 15000;

class Operator {
  // Connects and joins the session with `code`; closed when the test ends.
  static async join(t, code, name = 'Иван') {
    const url = `ws://127.0.0.1:${AGENT_PORT}/support-relay/operator`;
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const op = new Operator(ws);
    defer(t, () => op.close());
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    const joined = await op.request({ type: 'join', code, name });
    if (joined.type !== 'joined') throw new Error(`join refused: ${JSON.stringify(joined)}`);
    op.peerId = joined.peerId;
    return op;
  }

  constructor(ws) {
    this.ws = ws;
    this.seq = 0;
    this.pending = new Map(); // our id → { resolve, reject, timer }
    this.queue = []; // messages that answer nothing, oldest first
    this.waiters = [];
    this.onBinary = () => {}; // binary screen frames, in order
    this.closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        this.onBinary(data);
        return;
      }
      const msg = JSON.parse(data.toString('utf8'));
      const p = msg.id !== undefined && this.pending.get(msg.id);
      if (p && ['result', 'joined', 'error', 'webrtc_answer'].includes(msg.type)) {
        this.pending.delete(msg.id);
        clearTimeout(p.timer);
        p.resolve(msg);
        return;
      }
      this.queue.push(msg);
      this.wake();
    });
  }

  send(msg) {
    this.ws.send(JSON.stringify(msg));
  }

  // Sends `msg` with a fresh id; resolves with its answer (a "result" or the relay's "error").
  request(msg, ms = WAIT_MS) {
    return this.requestById(String(++this.seq), msg, ms);
  }

  // Like request, with the id chosen by the caller (to cancel it by that id).
  requestById(id, msg, ms = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer to ${msg.type} ${id} within ${ms} ms`));
      }, ms);
      this.pending.set(id, { resolve, reject, timer });
      this.send({ ...msg, id });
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

  // The first queued message of `type` (or matching a predicate), waiting for one if need be.
  next(match, ms = WAIT_MS) {
    const pred = typeof match === 'string' ? (m) => m.type === match : match;
    return new Promise((resolve, reject) => {
      const w = { match: pred };
      w.resolve = resolve;
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        const queued = JSON.stringify(this.queue).slice(0, 500);
        reject(new Error(`no matching message within ${ms} ms; queued: ${queued}`));
      }, ms);
      this.waiters.push(w);
      this.wake();
    });
  }

  // Requests still waiting fail at once.
  async close() {
    for (const [id, p] of this.pending) {
      clearTimeout(p.timer);
      p.reject(new Error(`request ${id}: connection closed`));
    }
    this.pending.clear();
    if (this.ws.readyState === WebSocket.CLOSED) return;
    this.ws.close();
    await this.closed;
  }
}

module.exports = { Operator };
