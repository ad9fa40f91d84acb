'use strict';
// The development relay. One agent connection is one session with a six-digit code; operators join it by
// code and get a peer id ("p1", "p2", ...). Everything an operator sends is stamped with its peer id and
// its command ids get the "pN:" prefix, so the agent can tell operators apart and answers find their way
// back. The relay never trusts a peer id, command id or control message coming from an operator.
const crypto = require('node:crypto');
const http = require('node:http');
const { WebSocketServer, WebSocket } = require('ws');
const { serveStatic } = require('./static');

const HOST = '127.0.0.1';
const AGENT_PATH = '/support-relay/agent';
const OPERATOR_PATH = '/support-relay/operator';
const MiB = 1024 * 1024;

const DEFAULTS = {
  pingIntervalMs: 20000,
  // How long a closed session's code stays reserved for an agent that comes back with its secret.
  reconnectGraceMs: 120000,
  // Agent answers carry 1 MiB download chunks and whole screenshots in base64.
  agentMaxPayload: 32 * MiB,
  // Operators send 1 MiB upload chunks in base64; the margin allows larger chunks from other consoles.
  operatorMaxPayload: 24 * MiB,
  // Above this much unsent data on an operator's socket, screen frames for it are dropped.
  binaryBufferLimit: 4 * MiB,
  // An address gets this many wrong codes, over any number of connections, before the relay hangs up and
  // refuses every join from it for the cool-down, so codes cannot be tried in bulk.
  maxJoinFailures: 5,
  joinCooldownMs: 60000,
  now: () => Date.now(), // the clock of the cool-down (tests move it)
  // Extra browser origins allowed to open WebSockets (the relay's own pages always are).
  allowedOrigins: [],
  log: () => {},
};

// Messages only the relay may send to the agent: forwarding them from an operator would let it forge
// operators or seize the control lock.
const RELAY_ONLY = new Set(['hello', 'operator_joined', 'operator_disconnected', 'control_lock']);

const NAME_LIMIT = 64;
const AVATAR_LIMIT = 32768;
const CHAT_LIMIT = 2000; // characters of one answer of the user, as the agent cuts it

function send(ws, msg) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

function sameSecret(a, b) {
  // Hashing first gives equal lengths for timingSafeEqual and hides the secret's length.
  const h = (s) => crypto.createHash('sha256').update(String(s)).digest();
  return crypto.timingSafeEqual(h(a), h(b));
}

function maskCode(code) {
  return code.length > 2 ? code.slice(0, 2) + '*'.repeat(code.length - 2) : '**';
}

// An id the agent can use: a non-empty text; numbers are accepted from consoles and turned into text.
function idText(v) {
  if (typeof v === 'string' && v !== '') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return null;
}

function cleanName(v) {
  if (typeof v !== 'string') return '';
  // Control characters would end up in the user's window and the agent's audit log.
  return Array.from(v.replace(/[\u0000-\u001f\u007f]/g, ' ').trim()).slice(0, NAME_LIMIT).join('');
}

// The user's answer as the operators get it: the agent cleans it already, but a console shows whatever
// arrives here, so controls (C0, DEL, C1) go and the length is bounded once more.
function cleanChat(v) {
  if (typeof v !== 'string') return '';
  return Array.from(v.replace(/[\u0000-\u001f\u007f-\u009f]/g, '')).slice(0, CHAT_LIMIT).join('').trim();
}

function isObject(v) {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

class Session {
  constructor(code) {
    this.code = code;
    this.secret = ''; // secret of the last "hello"; renewed on every agent connection
    this.agent = null; // the agent's socket; null while waiting for it to come back
    this.operators = new Map(); // peerId → Operator, in joining order
    this.epoch = 0; // epoch of the last control_lock sent; only grows for this code
    this.holder = null; // the Operator holding control, or null
    this.transfers = new Map(); // transferId of a forwarded large_upload → Operator that started it
    this.permissions = null; // the agent's last "permissions" message, for operators joining later
    this.graceTimer = null;
  }
}

class Relay {
  constructor(options = {}) {
    this.opts = { ...DEFAULTS, ...options };
    this.log = this.opts.log;
    this.sessions = new Map(); // code → Session, live or reserved for a returning agent
    this.nextPeer = 1;
    this.port = 0;
    this.s3 = this.opts.s3 || null; // optional object-storage helper for large uploads (s3.js)
    this.joinFailures = new Map(); // client address → { count, until }: wrong codes and the cool-down

    this.http = http.createServer(serveStatic);
    this.agentWss = new WebSocketServer({ noServer: true, maxPayload: this.opts.agentMaxPayload });
    this.operatorWss = new WebSocketServer({ noServer: true, maxPayload: this.opts.operatorMaxPayload });
    this.http.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    this.agentWss.on('connection', (ws, req) => this.onAgent(ws, req));
    this.operatorWss.on('connection', (ws, req) => this.onOperator(ws, req));
    this.heartbeat = null;
    this.closed = false;
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      const onError = (err) => reject(err);
      this.http.once('error', onError);
      this.http.listen(port, HOST, () => {
        this.http.off('error', onError);
        this.port = this.http.address().port;
        this.heartbeat = setInterval(() => this.pingAll(), this.opts.pingIntervalMs);
        resolve(this.port);
      });
    });
  }

  address() {
    return this.http.address();
  }

  close() {
    this.closed = true;
    clearInterval(this.heartbeat);
    for (const s of this.sessions.values()) clearTimeout(s.graceTimer);
    this.sessions.clear();
    for (const ws of [...this.agentWss.clients, ...this.operatorWss.clients]) ws.terminate();
    const done = new Promise((resolve) => this.http.close(() => resolve()));
    this.http.closeAllConnections(); // idle keep-alive page loads would hold close() for seconds
    return done;
  }

  // --- connections -------------------------------------------------------------------------------------

  originAllowed(origin) {
    // Browsers send Origin, other clients (the agent, tests) do not. A page from anywhere else must not
    // be able to join sessions or pose as an agent from the user's browser.
    if (origin === undefined) return true;
    const own = [`http://127.0.0.1:${this.port}`, `http://localhost:${this.port}`];
    return own.includes(origin) || this.opts.allowedOrigins.includes(origin);
  }

  upgrade(req, socket, head) {
    socket.on('error', () => {});
    const path = req.url.split('?')[0];
    const wss = path === AGENT_PATH ? this.agentWss : path === OPERATOR_PATH ? this.operatorWss : null;
    if (!wss || !this.originAllowed(req.headers.origin)) {
      const status = wss ? '403 Forbidden' : '404 Not Found';
      socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  }

  pingAll() {
    for (const ws of [...this.agentWss.clients, ...this.operatorWss.clients]) {
      if (ws.isAlive === false) {
        ws.terminate();
        continue;
      }
      ws.isAlive = false;
      ws.ping();
    }
  }

  watchLiveness(ws) {
    ws.isAlive = true;
    ws.on('pong', () => { ws.isAlive = true; });
    ws.on('error', (err) => this.log(`ошибка соединения: ${err.message}`));
  }

  // --- agent side --------------------------------------------------------------------------------------

  newCode() {
    for (let i = 0; i < 1000; i++) {
      const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
      if (!this.sessions.has(code)) return code;
    }
    return null;
  }

  // The session an agent may take back after an elevated restart: its code must be reserved (its agent
  // gone) and the secret from that session's "hello" must match.
  reclaim(query) {
    const code = query.get('elevate_code');
    const secret = query.get('elevate_secret');
    if (!code || !secret) return null;
    const s = this.sessions.get(code);
    if (!s || s.agent || !sameSecret(s.secret, secret)) return null;
    clearTimeout(s.graceTimer);
    s.graceTimer = null;
    return s;
  }

  onAgent(ws, req) {
    this.watchLiveness(ws);
    const query = new URL(req.url, 'http://relay').searchParams;
    let session = this.reclaim(query);
    const reclaimed = session !== null;
    if (!session) {
      const code = this.newCode();
      if (!code) {
        ws.close(1013, 'no free codes');
        return;
      }
      session = new Session(code);
      this.sessions.set(code, session);
    }
    // A fresh secret each time: one secret serves for one reconnect only.
    session.secret = crypto.randomBytes(24).toString('hex');
    session.agent = ws;
    this.log(`агент подключён, код ${maskCode(session.code)}${reclaimed ? ' (переподключение)' : ''}`);
    send(ws, { type: 'hello', code: session.code, reconnectSecret: session.secret });
    if (reclaimed) {
      for (const op of session.operators.values()) {
        send(ws, this.joinedNotice(op));
        send(op.ws, { type: 'agent_connected' });
      }
    }
    ws.on('message', (data, isBinary) => this.fromAgent(session, data, isBinary));
    ws.on('close', () => this.agentGone(session, ws));
  }

  agentGone(session, ws) {
    if (session.agent !== ws) return;
    session.agent = null;
    this.log(`агент отключился, код ${maskCode(session.code)}`);
    // The agent drops its lock and streams with the connection; the operators must start over.
    session.holder = null;
    session.transfers.clear();
    session.permissions = null; // the agent tells them again after its next hello
    for (const op of session.operators.values()) op.watching = false;
    this.broadcast(session, { type: 'agent_disconnected' });
    this.broadcastControl(session);
    if (this.closed) return;
    session.graceTimer = setTimeout(() => this.endSession(session), this.opts.reconnectGraceMs);
  }

  endSession(session) {
    if (this.sessions.get(session.code) !== session) return;
    this.sessions.delete(session.code);
    for (const op of session.operators.values()) {
      send(op.ws, { type: 'session_ended' });
      op.session = null;
      op.ws.close(1000, 'session ended');
    }
    session.operators.clear();
  }

  fromAgent(session, data, isBinary) {
    if (isBinary) {
      this.forwardFrame(session, data);
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data.toString('utf8'));
    } catch {
      this.log('агент прислал неверный JSON, пропущено');
      return;
    }
    if (!isObject(msg)) return;
    switch (msg.type) {
      case 'result':
        if (this.s3?.owns(msg.id)) {
          this.s3.finish(msg).then(() => this.routeAnswer(session, msg));
          break;
        }
        this.routeAnswer(session, msg);
        break;
      case 'webrtc_answer':
        this.routeAnswer(session, msg);
        break;
      case 'webrtc_ice':
        send(session.operators.get(msg.peerId)?.ws, msg);
        break;
      case 'cursor':
        // To the operator whose stream it follows, or to every one when the agent names none.
        if (msg.peerId) send(session.operators.get(msg.peerId)?.ws, msg);
        else this.broadcast(session, msg);
        break;
      case 'permissions':
        // What the user allows, passed on to every operator and kept for the next ones.
        session.permissions = msg;
        this.broadcast(session, msg);
        break;
      case 'chat': {
        // The user's answer, to every operator of the session; an empty one is nothing to show.
        const text = cleanChat(msg.text);
        if (text === '') {
          this.log('агент прислал пустой ответ пользователя, пропущено');
          break;
        }
        this.broadcast(session, { ...msg, text });
        break;
      }
      case 'large_upload_progress': {
        const op = session.transfers.get(msg.transferId);
        if (op) send(op.ws, msg);
        else this.broadcast(session, msg);
        break;
      }
      default:
        this.broadcast(session, msg);
    }
  }

  // Answers carry the "pN:" prefix the relay put on the request's id; the operator gets its own id back.
  routeAnswer(session, msg) {
    const m = typeof msg.id === 'string' ? /^(p\d+):/.exec(msg.id) : null;
    if (m) {
      msg.id = msg.id.slice(m[0].length);
      send(session.operators.get(m[1])?.ws, msg);
    } else if (msg.type === 'webrtc_answer') {
      send(session.operators.get(msg.peerId)?.ws, msg);
    } else if (msg.error) {
      // Answers to the relay's own control_lock messages land here; only failures are worth a line.
      this.log(`агент: ${msg.id || 'без id'}: ${msg.error}`);
    }
  }

  // Screen frames go to the operators watching through the relay, in order. A console that cannot keep up
  // loses frames instead of making the relay buffer without bound; the agent's pacing recovers from that.
  forwardFrame(session, data) {
    for (const op of session.operators.values()) {
      if (!op.watching || op.ws.readyState !== WebSocket.OPEN) continue;
      if (op.ws.bufferedAmount > this.opts.binaryBufferLimit) {
        op.droppedFrames++;
        continue;
      }
      op.ws.send(data, { binary: true });
    }
  }

  // --- operator side -----------------------------------------------------------------------------------

  onOperator(ws, req) {
    this.watchLiveness(ws);
    const op = {
      ws, peerId: null, name: '', avatar: '', session: null, watching: false, droppedFrames: 0,
      address: req.socket.remoteAddress || '',
    };
    ws.on('message', (data, isBinary) => this.fromOperator(op, data, isBinary));
    ws.on('close', () => this.operatorGone(op));
  }

  fail(op, error, id) {
    const msg = { type: 'error', error };
    const ident = idText(id);
    if (ident !== null) msg.id = ident;
    send(op.ws, msg);
  }

  fromOperator(op, data, isBinary) {
    if (isBinary) {
      // The agent would read a binary message as JSON: never pass one through.
      this.fail(op, 'двоичные сообщения не принимаются');
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data.toString('utf8'));
    } catch {
      this.fail(op, 'неверный JSON');
      return;
    }
    if (!isObject(msg) || typeof msg.type !== 'string' || msg.type === '') {
      this.fail(op, 'сообщение без типа', isObject(msg) ? msg.id : undefined);
      return;
    }
    if (!op.session) {
      if (msg.type === 'join') this.join(op, msg);
      else this.fail(op, 'сначала войдите в сессию', msg.id);
      return;
    }
    switch (msg.type) {
      case 'join':
        this.fail(op, 'вы уже в сессии', msg.id);
        break;
      case 'take_control':
        this.takeControl(op, msg);
        break;
      case 'release_control':
        this.releaseControl(op, msg);
        break;
      default:
        if (RELAY_ONLY.has(msg.type)) this.fail(op, `сообщение «${msg.type}» отправляет только сервер`, msg.id);
        else this.toAgent(op, msg);
    }
  }

  // The cool-down's record of an address, created on its first wrong code; an ended cool-down starts over.
  failuresOf(address, create) {
    let f = this.joinFailures.get(address);
    if (f && f.until && f.until <= this.opts.now()) {
      this.joinFailures.delete(address);
      f = undefined;
    }
    if (!f && create) {
      // Bounded: the oldest record goes first (Map keeps insertion order).
      if (this.joinFailures.size >= 10000) this.joinFailures.delete(this.joinFailures.keys().next().value);
      f = { count: 0, until: 0 };
      this.joinFailures.set(address, f);
    }
    return f;
  }

  refuseCoolingDown(op, f, id) {
    const seconds = Math.max(1, Math.ceil((f.until - this.opts.now()) / 1000));
    this.fail(op, `слишком много неверных кодов: вход с этого адреса закрыт ещё на ${seconds} с`, id);
    op.ws.close(1008, 'too many wrong codes');
  }

  join(op, msg) {
    const blocked = this.failuresOf(op.address, false);
    if (blocked?.until) {
      this.refuseCoolingDown(op, blocked, msg.id);
      return;
    }
    const code = typeof msg.code === 'string' ? msg.code.trim() : '';
    const session = /^\d{6}$/.test(code) ? this.sessions.get(code) : undefined;
    if (!session || !session.agent) {
      const f = this.failuresOf(op.address, true);
      f.count++;
      this.fail(op, 'неверный код', msg.id);
      if (f.count >= this.opts.maxJoinFailures) {
        f.until = this.opts.now() + this.opts.joinCooldownMs;
        this.log(`адрес ${op.address}: ${f.count} неверных кодов, вход закрыт`);
        this.refuseCoolingDown(op, f, msg.id);
      }
      return;
    }
    this.joinFailures.delete(op.address);
    op.peerId = `p${this.nextPeer++}`;
    op.name = cleanName(msg.name);
    const avatar = typeof msg.avatar === 'string' ? msg.avatar.trim() : '';
    op.avatar = avatar.length <= AVATAR_LIMIT ? avatar : '';
    op.session = session;
    session.operators.set(op.peerId, op);
    this.log(`специалист ${op.peerId} вошёл в сессию ${maskCode(code)}`);
    const joined = { type: 'joined', peerId: op.peerId, code, name: op.name };
    const ident = idText(msg.id);
    if (ident !== null) joined.id = ident;
    send(op.ws, joined);
    send(op.ws, this.controlState(session));
    if (session.permissions) send(op.ws, session.permissions);
    send(session.agent, this.joinedNotice(op));
    this.broadcastParticipants(session, { event: 'joined', peerId: op.peerId, name: op.name });
  }

  // Every operator's list of who is in the session and who holds control, sent on each arrival and departure;
  // `change` says what happened, so the others can be told in words.
  broadcastParticipants(session, change) {
    const operators = [...session.operators.values()].map((o) => ({ peerId: o.peerId, name: o.name }));
    const msg = { type: 'participants', operators, holder: session.holder?.peerId ?? null, change };
    this.broadcast(session, msg);
  }

  joinedNotice(op) {
    const msg = { type: 'operator_joined', peerId: op.peerId, operatorName: op.name };
    if (op.avatar) msg.operatorAvatar = op.avatar;
    return msg;
  }

  operatorGone(op) {
    const session = op.session;
    if (!session) return;
    op.session = null;
    session.operators.delete(op.peerId);
    for (const [transferId, starter] of session.transfers) {
      if (starter === op) session.transfers.delete(transferId);
    }
    this.log(`специалист ${op.peerId} вышел`);
    if (session.holder === op) this.release(session, 'holder_disconnected');
    this.broadcastParticipants(session, { event: 'left', peerId: op.peerId, name: op.name });
    if (!session.agent) return;
    // Without a peer id the notice means "nobody is left" to the agent, which then stops
    // everything at once; one notice per departure keeps the user's feed to one line.
    if (session.operators.size === 0) {
      send(session.agent, { type: 'operator_disconnected', operatorName: op.name });
    } else {
      send(session.agent, { type: 'operator_disconnected', peerId: op.peerId, operatorName: op.name });
    }
  }

  toAgent(op, msg) {
    const session = op.session;
    const ident = idText(msg.id);
    if (!session.agent) {
      this.fail(op, 'агент не подключён', ident);
      return;
    }
    msg.peerId = op.peerId;
    if (ident !== null) msg.id = `${op.peerId}:${ident}`;
    else delete msg.id;
    // A target id names one of this operator's own commands; with the prefix no other one can be hit.
    if ('targetId' in msg) {
      const target = idText(msg.targetId);
      if (target !== null) msg.targetId = `${op.peerId}:${target}`;
      else delete msg.targetId;
    }
    if (msg.type === 'stream_ctrl' && typeof msg.streamActive === 'boolean') op.watching = msg.streamActive;
    if (msg.type === 'large_upload' && typeof msg.transferId === 'string' && msg.transferId !== '') {
      session.transfers.set(msg.transferId, op);
    }
    // A large upload to the relay's storage: presigned here, then sent on.
    if (msg.type === 'large_upload' && msg.s3 !== undefined) {
      if (!this.s3) return this.fail(op, 'хранилище не настроено на сервере (S3_ENDPOINT)', ident);
      if (ident === null) return this.fail(op, 'для выгрузки в хранилище нужен id запроса');
      this.s3.prepare(msg, msg.id).then(() => send(session.agent, msg),
        (err) => this.fail(op, `хранилище: ${err.message}`, ident));
      return;
    }
    send(session.agent, msg);
  }

  // --- control lock ------------------------------------------------------------------------------------
  // One holder at a time: while someone holds control, others are refused until the holder releases it
  // or leaves. Taking over silently would cut off an operator in the middle of work.

  takeControl(op, msg) {
    const session = op.session;
    if (!session.agent) {
      this.fail(op, 'агент не подключён', msg.id);
      return;
    }
    if (session.holder && session.holder !== op) {
      const who = session.holder.name || session.holder.peerId;
      this.fail(op, `управление уже у специалиста ${who}`, msg.id);
      return;
    }
    if (session.holder !== op) {
      session.holder = op;
      this.sendLock(session, true, op, 'take_control');
      this.broadcastControl(session);
    } else {
      send(op.ws, this.controlState(session));
    }
  }

  releaseControl(op, msg) {
    const session = op.session;
    if (session.holder !== op) {
      this.fail(op, 'управление не у вас', msg.id);
      return;
    }
    this.release(session, 'release_control');
  }

  release(session, reason) {
    const holder = session.holder;
    session.holder = null;
    if (session.agent) this.sendLock(session, false, holder, reason);
    this.broadcastControl(session);
  }

  sendLock(session, locked, holder, reason) {
    session.epoch += 1;
    const msg = {
      type: 'control_lock', id: `relay:lock-${session.epoch}`, locked, epoch: session.epoch,
      holderName: holder.name, reason,
    };
    if (locked) msg.allowPeers = [holder.peerId];
    send(session.agent, msg);
  }

  controlState(session) {
    const h = session.holder;
    const msg = { type: 'control_state', locked: h !== null, epoch: session.epoch };
    if (h) Object.assign(msg, { holder: h.peerId, holderName: h.name });
    return msg;
  }

  broadcastControl(session) {
    this.broadcast(session, this.controlState(session));
  }

  broadcast(session, msg) {
    const text = JSON.stringify(msg);
    for (const op of session.operators.values()) {
      if (op.ws.readyState === WebSocket.OPEN) op.ws.send(text);
    }
  }
}

function createRelay(options) {
  return new Relay(options);
}

module.exports = { createRelay, Relay, AGENT_PATH, OPERATOR_PATH, HOST };
