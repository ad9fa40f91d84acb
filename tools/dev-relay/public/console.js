// Operator console: joins a session through the relay and sends the agent's commands.
// Protocol: join → joined {peerId}; every request carries our own id, the relay adds and strips its prefix.

const $ = (id) => document.getElementById(id);
const MiB = 1024 * 1024;
const CHUNK = MiB; // the agent reads and writes files in 1 MiB pieces
const LOG_LIMIT = 500;

// ---- readable texts ------------------------------------------------------------------------------------

// Errors travel in their wire form (the agent's codes, the OS's own words); the operator reads them in
// Russian. Codes the agent sends, with or without a detail after the colon:
const WIRE_ERRORS = {
  CONTROL_LOCKED: (detail) => (detail ? 'управление перехвачено другим специалистом'
    : 'управление у другого специалиста: сначала возьмите управление'),
};
// The C library's texts, as the agent passes them on after "open /path: ".
const OS_ERRORS = {
  'No such file or directory': 'файл не найден',
  'Permission denied': 'нет доступа',
  'Operation not permitted': 'система не разрешает это действие',
  'Is a directory': 'это папка, а не файл',
  'Not a directory': 'в пути есть файл вместо папки',
  'File exists': 'файл уже существует',
  'No space left on device': 'на диске нет места',
  'Disk quota exceeded': 'превышена квота диска',
  'Read-only file system': 'диск доступен только для чтения',
  'Too many levels of symbolic links': 'символическая ссылка не допускается',
  'File name too long': 'слишком длинное имя файла',
  'Device or resource busy': 'файл занят',
  'Text file busy': 'файл занят',
  'Input/output error': 'ошибка чтения или записи диска',
  'Connection refused': 'соединение отклонено',
  'Connection reset by peer': 'соединение разорвано',
  'Broken pipe': 'соединение разорвано',
};
// "[op ]path: text", where it starts the message or follows an earlier "…: ".
const OS_ERROR_RE = new RegExp(String.raw`(?<=^|:\s*)(?:(?:open|read|write|stat|lstat|close|mkdir|rename|unlink|opendir|remove|create)\s+)?` +
  String.raw`([^:\s][^:]*?):\s+(${Object.keys(OS_ERRORS).map((t) => t.replace(/[/]/g, '\\/')).join('|')})`, 'g');
const CONTEXT_ERRORS = [[/context canceled/g, 'отменено'], [/context deadline exceeded/g, 'время ожидания истекло']];

function readableError(text) {
  if (text === undefined || text === null || text === '') return '';
  let s = String(text);
  const wire = /^([A-Z][A-Z0-9_]{2,})(?::\s*([\s\S]*))?$/.exec(s);
  if (wire) {
    const known = WIRE_ERRORS[wire[1]];
    if (known) return known(wire[2]);
    if (wire[2]) s = wire[2];
  }
  for (const [re, ru] of CONTEXT_ERRORS) s = s.replace(re, ru);
  return s.replace(OS_ERROR_RE, (all, where, err) => (where ? `${OS_ERRORS[err]}: ${where}` : OS_ERRORS[err]));
}

const fmtNumber = (v, digits = 1) => v.toLocaleString('ru-RU', { maximumFractionDigits: digits });

function formatBytes(n) {
  n = Number(n) || 0;
  if (n < 1024) return `${n} Б`;
  if (n < MiB) return `${fmtNumber(n / 1024)} КиБ`;
  if (n < 1024 * MiB) return `${fmtNumber(n / MiB)} МиБ`;
  return `${fmtNumber(n / 1024 / MiB, 2)} ГиБ`;
}

function formatSeconds(s) {
  if (s < 10) return `${fmtNumber(s)} с`;
  s = Math.round(s);
  if (s < 60) return `${s} с`;
  const m = Math.floor(s / 60);
  return m < 60 ? `${m} мин ${s % 60} с` : `${Math.floor(m / 60)} ч ${m % 60} мин`;
}

// Progress of one transfer: bytes, speed since the start and the time left at that speed.
class TransferMeter {
  constructor(total) {
    this.total = total;
    this.started = performance.now();
  }

  elapsed() {
    return (performance.now() - this.started) / 1000;
  }

  text(done) {
    const parts = [`${formatBytes(done)} из ${formatBytes(this.total)}`];
    const t = this.elapsed();
    if (t > 0.2 && done > 0) {
      const speed = done / t;
      parts.push(`${formatBytes(Math.round(speed))}/с`);
      if (this.total > done) parts.push(`осталось ${formatSeconds((this.total - done) / speed)}`);
    }
    return parts.join(' · ');
  }
}

// ---- journal: one readable line per action ------------------------------------------------------------

const journal = {
  last: null, // the newest entry, which a repeat of the same line or a burst of input extends

  // A new line; the same text twice in a row becomes one line with a count.
  add(kind, text) {
    const last = this.last;
    if (last && last.li.isConnected && !last.burst && last.kind === kind && last.text === text) {
      last.count++;
      last.render();
      return last;
    }
    return this.append(new JournalEntry(kind, text));
  },

  append(entry) {
    const list = $('log');
    list.append(entry.li);
    while (list.childElementCount > LOG_LIMIT) list.firstElementChild.remove();
    list.scrollTop = list.scrollHeight;
    this.last = entry;
    return entry;
  },

  // A line that keeps growing while actions of one kind follow each other (keys typed, clicks).
  burst(key, prefix) {
    const last = this.last;
    if (last && last.li.isConnected && last.burst === key) return last;
    const entry = new JournalEntry('out', prefix);
    entry.burst = key;
    return this.append(entry);
  },

  clear() {
    $('log').replaceChildren();
    this.last = null;
  },
};

class JournalEntry {
  constructor(kind, text) {
    this.li = document.createElement('li');
    this.time = new Date().toLocaleTimeString('ru-RU');
    this.kind = kind;
    this.text = text;
    this.suffix = '';
    this.count = 1;
    this.burst = null;
    this.render();
  }

  render() {
    this.li.className = this.kind;
    const times = this.count > 1 ? ` (×${this.count})` : '';
    this.li.textContent = `${this.time} ${this.text}${this.suffix}${times}`;
  }

  set(kind, text) {
    this.kind = kind;
    this.text = text;
    this.render();
  }

  // How the action ended: "готово", or the error in readable words.
  finish(answer, done = 'готово') {
    if (answer.error) {
      this.kind = 'err';
      this.suffix = ` — ошибка: ${readableError(answer.error)}`;
    } else {
      this.suffix = done ? ` — ${done}` : '';
    }
    this.render();
  }
}

function logLine(kind, text) {
  return journal.add(kind, text);
}

const quote = (s, max = 80) => `«${String(s).length > max ? String(s).slice(0, max) + '…' : s}»`;

// What the operator asked for, in words; null for requests the journal leaves out (their panel writes the
// line, or they are too frequent to list).
function describeRequest(msg) {
  switch (msg.type) {
    case 'join': return `вход в сессию с кодом ${msg.code}`;
    case 'exec': return `команда ${quote(msg.cmd)}`;
    case 'sysinfo': return 'запрос сведений о системе';
    case 'status': return `сообщение пользователю ${quote(msg.text)}`;
    case 'screenshot': return 'снимок экрана';
    case 'clipboard_get': return 'чтение буфера обмена';
    case 'clipboard_set': return 'запись в буфер обмена';
    case 'cancel': return msg.targetId ? `отмена запроса ${msg.targetId}` : 'отмена всех запросов';
    case 'take_control': return 'запрос управления';
    case 'release_control': return 'управление отпущено';
    case 'stream_ctrl':
      if (!msg.streamActive) return 'просмотр экрана остановлен';
      return `просмотр экрана${msg.display ? ` ${msg.display}` : ''} (${msg.fps || '—'} к/с, до ${msg.maxWidth || '—'} px)`;
    case 'webrtc_offer': return 'видео WebRTC: предложение агенту';
    case 'elevate': return 'запрос прав администратора';
    case 'input': case 'frame_ack': case 'webrtc_ice': case 'download': case 'upload': case 'large_upload':
      return null;
    default: return `запрос ${msg.type}`;
  }
}

// Messages nobody asked for, in words; undefined leaves them to their handler (and out of the journal).
function describeEvent(msg) {
  switch (msg.type) {
    case 'error': return ['err', `ошибка сервера: ${readableError(msg.error)}`];
    case 'control_state':
      return ['info', msg.locked ? `управление у ${msg.holder === relay.peerId ? 'вас' : msg.holderName || msg.holder}`
        : 'управление свободно'];
    case 'agent_disconnected': return ['err', 'агент отключился'];
    case 'agent_connected': return ['info', 'агент снова подключён'];
    case 'session_ended': return ['err', 'сессия завершена'];
    default:
      if (msg.error) return ['err', `${msg.type}: ${readableError(msg.error)}`];
      return undefined;
  }
}

// ---- base64 --------------------------------------------------------------------------------------------

function bytesToBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function base64ToBytes(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function baseName(path) {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : 'file';
}

// ---- relay connection ----------------------------------------------------------------------------------

class RelayConnection {
  constructor() {
    this.ws = null;
    this.seq = 0;
    this.pending = new Map(); // our request id → {resolve, entry} of its answer
    this.handlers = new Map(); // message type → function(msg), for messages that answer nothing
    this.peerId = null;
  }

  on(type, fn) {
    this.handlers.set(type, fn);
  }

  open() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${scheme}://${location.host}/support-relay/operator`);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onmessage = (ev) => this.receive(ev.data);
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.peerId = null;
      for (const { resolve } of this.pending.values()) resolve({ error: 'соединение закрыто' });
      this.pending.clear();
      this.handlers.get('closed')?.(ev);
    };
    return new Promise((resolve, reject) => {
      ws.onopen = () => resolve();
      ws.onerror = () => reject(new Error('сервер недоступен'));
    });
  }

  close() {
    this.ws?.close();
  }

  // Sends one message; the journal gets its line (`journal`: the text, or false for none; by default the
  // request described in words). Returns the journal entry, true when there is none, false when not sent.
  send(msg, journalText = describeRequest(msg)) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
      logLine('err', 'нет соединения с сервером');
      return false;
    }
    this.ws.send(JSON.stringify(msg));
    return journalText ? logLine('out', journalText) : true;
  }

  // Sends a request with a fresh id; `result` resolves with the answer ("result", "joined", "webrtc_answer"
  // or the relay's "error"), and the request's journal line says how it ended. Failures come back as an
  // answer with `error`, never as a rejection. options.journal: the line's text, or false for no line.
  request(msg, options = {}) {
    const id = String(++this.seq);
    const result = new Promise((resolve) => {
      const sent = this.send({ ...msg, id }, options.journal ?? describeRequest(msg));
      if (!sent) resolve({ error: 'нет соединения с сервером' });
      else this.pending.set(id, { resolve, type: msg.type, entry: sent === true ? null : sent });
    });
    return { id, result };
  }

  receive(data) {
    if (data instanceof ArrayBuffer) {
      screenView.onFrame(data);
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      logLine('err', 'сервер прислал неверный JSON');
      return;
    }
    const waiting = msg.id !== undefined ? this.pending.get(msg.id) : undefined;
    if (waiting && ['result', 'joined', 'error', 'webrtc_answer'].includes(msg.type)) {
      this.pending.delete(msg.id);
      waiting.entry?.finish(msg, waiting.type === 'exec' ? `код завершения ${msg.exitCode ?? '—'}` : 'готово');
      waiting.resolve(msg);
      return;
    }
    const line = describeEvent(msg);
    if (line) logLine(...line);
    this.handlers.get(msg.type)?.(msg);
  }
}

const relay = new RelayConnection();

// ---- state shown in the header -------------------------------------------------------------------------

function setConn(state, text) {
  const el = $('conn-state');
  el.dataset.state = state;
  el.textContent = text;
}

function setJoined(joined) {
  $('session').disabled = !joined;
  $('leave').disabled = !joined;
  for (const el of $('join-form').querySelectorAll('input, button[type="submit"]')) el.disabled = joined;
  document.body.classList.toggle('joined', joined);
}

function showControl(state) {
  const el = $('lock-state');
  const mine = state.holder === relay.peerId;
  // The badge starts in lower case; a holder's name keeps its own capitals.
  let badge = 'управление свободно';
  if (state.locked) badge = mine ? 'управление у вас' : `управление у: ${state.holderName || state.holder}`;
  el.dataset.state = state.locked ? (mine ? 'on' : 'wait') : 'off';
  el.textContent = badge;
  $('lock-text').textContent = badge[0].toUpperCase() + badge.slice(1);
  participants.holder = state.locked ? state.holder : null;
  renderParticipants();
  $('take-control').disabled = state.locked;
  $('release-control').disabled = !state.locked || state.holder !== relay.peerId;
}

// What the user allows, as the agent reports it after its hello and on every change.
const PERMISSION_NAMES = [
  ['screen', 'экран'], ['control', 'управление'], ['files', 'файлы'], ['exec', 'команды'], ['clipboard', 'буфер'],
];
let shownPermissions = '';
function showPermissions(info) {
  const el = $('permissions');
  if (!info) {
    el.dataset.state = 'off';
    el.textContent = 'разрешения: нет сведений';
    shownPermissions = '';
    return;
  }
  const denied = PERMISSION_NAMES.filter(([key]) => info[key] === false);
  el.dataset.state = denied.length === 0 ? 'on' : 'wait';
  el.textContent = 'разрешения: ' + PERMISSION_NAMES.map(([key, name]) => `${name} ${info[key] === false ? '✗' : '✓'}`).join(', ');
  el.title = denied.length === 0 ? 'пользователь разрешил всё' : 'пользователь запретил: ' + denied.map(([, name]) => name).join(', ');
  // The journal notes changes, not the repeats every reconnect brings.
  if (el.title !== shownPermissions) logLine('info', el.title);
  shownPermissions = el.title;
}

relay.on('permissions', (msg) => showPermissions(msg.info));
relay.on('control_state', showControl);

// Who is in the session: the header lists everyone (the control holder marked), the journal says who came
// and went. The holder also changes with each control_state.
let participants = { operators: [], holder: null };

function renderParticipants() {
  const el = $('participants');
  const names = participants.operators.map((o) => {
    const who = o.peerId === relay.peerId ? 'вы' : o.name || o.peerId;
    return o.peerId === participants.holder ? `${who} (управление)` : who;
  });
  el.hidden = names.length === 0;
  el.dataset.state = names.length > 1 ? 'wait' : 'off';
  el.textContent = `участники: ${names.join(', ')}`;
}

function showParticipants(msg) {
  participants = { operators: msg.operators || [], holder: msg.holder ?? null };
  renderParticipants();
  const c = msg.change;
  if (c && c.peerId !== relay.peerId) {
    logLine('info', `специалист ${c.name || c.peerId} ${c.event === 'joined' ? 'подключился к сессии' : 'вышел из сессии'}`);
  }
}
relay.on('participants', showParticipants);
relay.on('agent_disconnected', () => {
  setConn('bad', 'агент отключился');
  showPermissions(null);
});
relay.on('agent_connected', () => setConn('on', `в сессии (${relay.peerId})`));
relay.on('session_ended', () => setConn('bad', 'сессия завершена'));
relay.on('webrtc_ice', (msg) => webrtc.onIce(msg));
relay.on('closed', () => {
  setJoined(false);
  setConn('off', 'не подключено');
  showControl({ locked: false });
  showParticipants({ operators: [] });
  showPermissions(null);
  screenView.reset();
});

// ---- join ----------------------------------------------------------------------------------------------

$('join-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  setConn('wait', 'подключение…');
  try {
    if (!relay.ws) await relay.open();
  } catch (err) {
    setConn('bad', err.message);
    return;
  }
  // The code as the user reads it aloud: "532 957" or "532-957" work as well as "532957".
  const code = $('join-code').value.replace(/[\s\-]/g, '');
  const answer = await relay.request({ type: 'join', code, name: $('join-name').value.trim() }).result;
  if (answer.type !== 'joined') {
    setConn('bad', readableError(answer.error) || 'вход не удался');
    return;
  }
  relay.peerId = answer.peerId;
  setJoined(true);
  setConn('on', `в сессии (${answer.peerId})`);
});

$('leave').addEventListener('click', () => relay.close());

// ---- control -------------------------------------------------------------------------------------------

$('take-control').addEventListener('click', () => relay.send({ type: 'take_control' }));
$('release-control').addEventListener('click', () => relay.send({ type: 'release_control' }));

// ---- shell command -------------------------------------------------------------------------------------

// The agent keeps this many bytes of each stream and drops the rest without a word.
const EXEC_OUTPUT_CAP = 4 * MiB;
const encoder = new TextEncoder();

// Whether `text` is what is left of a longer output. A character cut in two at the cap arrives as one
// replacement character (3 bytes) or not at all, so the last few bytes below the cap count too.
function atCap(text) {
  if (!text || text.length * 3 < EXEC_OUTPUT_CAP - 3) return false;
  return encoder.encode(text).length >= EXEC_OUTPUT_CAP - 3;
}

// A <pre> that shows any amount of text without stalling the page: short text as it is, long text as
// rows of fixed height of which only those in view are in the document.
const PLAIN_LIMIT = 64 * 1024; // characters shown directly
const ROW_CHARS = 400; // a longer line is shown as several rows
const ROW_PX = 16;
const MAX_SPACER_PX = 4000000; // below every browser's limit on an element's height

class OutputView {
  constructor(el) {
    this.el = el;
    this.text = '';
    this.rows = null;
    this.spacer = document.createElement('div');
    this.body = document.createElement('div');
    this.body.className = 'rows';
    el.addEventListener('scroll', () => {
      if (this.rows && !this.frame) this.frame = requestAnimationFrame(() => this.paint());
    });
  }

  set(text) {
    this.text = text;
    this.el.scrollTop = 0;
    if (text.length <= PLAIN_LIMIT) {
      this.rows = null;
      this.el.classList.remove('virtual');
      this.el.textContent = text;
      return;
    }
    this.rows = splitRows(text);
    this.el.classList.add('virtual');
    this.spacer.style.height = `${Math.min(this.rows.length * ROW_PX, MAX_SPACER_PX)}px`;
    this.el.replaceChildren(this.spacer, this.body);
    this.paint();
  }

  paint() {
    this.frame = 0;
    const rows = this.rows;
    const visible = Math.ceil((this.el.clientHeight || 240) / ROW_PX) + 1;
    const room = this.el.scrollHeight - this.el.clientHeight;
    // The scroll position as a share of the whole, so any number of rows fits the spacer.
    const share = room > 0 ? Math.min(1, this.el.scrollTop / room) : 0;
    const first = Math.round(share * Math.max(0, rows.length - visible));
    this.body.style.top = `${this.el.scrollTop}px`;
    this.body.textContent = rows.slice(first, first + visible).join('\n');
  }
}

function splitRows(text) {
  const rows = [];
  let at = 0;
  while (at <= text.length) {
    let end = text.indexOf('\n', at);
    if (end < 0) end = text.length;
    for (let i = at; i < end; i += ROW_CHARS) rows.push(text.slice(i, Math.min(end, i + ROW_CHARS)));
    if (end === at) rows.push('');
    at = end + 1;
  }
  return rows;
}

const execOutput = { stdout: new OutputView($('exec-stdout')), stderr: new OutputView($('exec-stderr')) };
let runningExec = null; // our id of the command in flight

function showOutput(name, text) {
  execOutput[name].set(text);
  const cut = atCap(text);
  $(`exec-${name}-cut`).hidden = !cut;
  return cut;
}

$('exec-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const msg = { type: 'exec', cmd: $('exec-cmd').value };
  const title = $('exec-title').value.trim();
  if (title) msg.title = title;
  const timeout = Number($('exec-timeout').value);
  if (timeout > 0) msg.timeout = Math.floor(timeout);
  const { id, result } = relay.request(msg);
  runningExec = id;
  $('exec-run').disabled = true;
  $('exec-cancel').disabled = false;
  const status = $('exec-status');
  status.className = '';
  showOutput('stdout', '');
  showOutput('stderr', '');
  const started = performance.now();
  const seconds = () => (performance.now() - started) / 1000;
  const tick = () => { status.textContent = `выполняется… ${formatSeconds(Math.floor(seconds()))}`; };
  tick();
  $('exec-elapsed').textContent = '';
  const timer = setInterval(tick, 1000);
  const r = await result;
  clearInterval(timer);
  if (runningExec === id) runningExec = null;
  $('exec-run').disabled = false;
  $('exec-cancel').disabled = true;
  const cut = [showOutput('stdout', r.stdout || ''), showOutput('stderr', r.stderr || '')].some(Boolean);
  const code = r.exitCode === undefined ? '—' : r.exitCode;
  status.textContent = `код завершения: ${code}` + (r.error ? ` — ${readableError(r.error)}` : '');
  status.className = r.error || r.exitCode ? 'bad' : 'ok';
  $('exec-elapsed').textContent = `за ${formatSeconds(seconds())}${cut ? ', вывод обрезан' : ''}`;
});

$('exec-cancel').addEventListener('click', () => {
  if (runningExec) relay.request({ type: 'cancel', targetId: runningExec });
});

// ---- system information --------------------------------------------------------------------------------

const yesNo = (v) => (v ? 'да' : 'нет');
const SYSINFO = [
  ['hostname', 'Имя компьютера'],
  ['user', 'Пользователь'],
  ['os', 'Система'],
  ['macos_version', 'Версия macOS'],
  ['arch', 'Процессор'],
  ['time', 'Время на компьютере', (v) => {
    const d = new Date(v);
    return Number.isNaN(d.getTime()) ? v : d.toLocaleString('ru-RU');
  }],
  ['logicalSize', 'Экран, точек'],
  ['displays', 'Дисплеи', (v) => (Array.isArray(v) ? v.map((d) => `${d.name || d.id}: ${d.width}×${d.height}` +
    (d.scale && d.scale !== 1 ? ` ×${d.scale}` : '') + (d.main ? ' (основной)' : '')).join('; ') : JSON.stringify(v))],
  ['agentPath', 'Программа агента'],
  ['webrtc', 'Видео WebRTC', (v) => (v ? 'поддерживается' : 'не поддерживается')],
  ['screenEnabled', 'Показ экрана включён', yesNo],
  ['inputEnabled', 'Управление включено', yesNo],
  ['permissions', 'Разрешения пользователя', (v) => PERMISSION_NAMES.map(([key, name]) =>
    `${name} ${v && v[key] === false ? '✗' : '✓'}`).join(', ')],
];

// Rows of label and value; each row keeps the agent's key in data-key for scripts.
function sysinfoRows(info) {
  const data = { ...info };
  if (data.logicalW && data.logicalH) data.logicalSize = `${data.logicalW}×${data.logicalH}`;
  delete data.logicalW;
  delete data.logicalH;
  const rows = [];
  for (const [key, label, format] of SYSINFO) {
    if (data[key] === undefined) continue;
    rows.push([key, label, format ? format(data[key]) : String(data[key])]);
    delete data[key];
  }
  for (const key of Object.keys(data).sort()) {
    const v = data[key];
    rows.push([key, key, typeof v === 'string' ? v : typeof v === 'boolean' ? yesNo(v) : JSON.stringify(v)]);
  }
  return rows;
}

$('sysinfo').addEventListener('click', async () => {
  const r = await relay.request({ type: 'sysinfo' }).result;
  const table = $('sysinfo-table');
  table.replaceChildren();
  if (r.error) {
    const cell = table.insertRow().insertCell();
    cell.textContent = readableError(r.error);
    cell.className = 'bad';
    return;
  }
  screenView.setDisplays?.(r.info?.displays);
  for (const [key, label, value] of sysinfoRows(r.info || {})) {
    const row = table.insertRow();
    row.dataset.key = key;
    row.insertCell().textContent = label;
    row.insertCell().textContent = value;
  }
});

// ---- download: chunk by chunk until we hold `size` bytes -----------------------------------------------

let downloadStopped = false;

function saveBlob(parts, name) {
  // As bytes, not text: the browser then keeps the file's own name and adds no extension of its choosing.
  const url = URL.createObjectURL(parts instanceof Blob ? parts : new Blob(parts, { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

$('download-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const path = $('download-path').value.trim();
  const status = $('download-status');
  const bar = $('download-progress');
  const line = logLine('out', `скачивание ${quote(path)}`);
  const parts = [];
  let offset = 0;
  let meter = null;
  downloadStopped = false;
  $('download-stop').disabled = false;
  bar.value = 0;
  status.className = '';
  status.textContent = 'скачивание…';
  try {
    for (;;) {
      if (downloadStopped) throw new Error('остановлено');
      const r = await relay.request({ type: 'download', path, offset }, { journal: false }).result;
      if (r.error) throw new Error(readableError(r.error));
      const bytes = base64ToBytes(r.data || '');
      meter ??= new TransferMeter(r.size || 0);
      meter.total = r.size || 0;
      parts.push(bytes);
      offset += bytes.length;
      bar.value = meter.total ? offset / meter.total : 1;
      status.textContent = meter.text(offset);
      // An empty chunk before the end means the file shrank meanwhile: keep what we have.
      if (offset >= meter.total || bytes.length === 0) break;
    }
    saveBlob(parts, baseName(path));
    status.textContent = `получено ${formatBytes(offset)} за ${formatSeconds(meter.elapsed())}, файл ${quote(baseName(path))}`;
    status.className = 'ok';
    line.finish({}, `получено ${formatBytes(offset)}`);
  } catch (err) {
    status.textContent = `ошибка: ${err.message}`;
    status.className = 'bad';
    line.finish({ error: err.message });
  } finally {
    $('download-stop').disabled = true;
  }
});

$('download-stop').addEventListener('click', () => { downloadStopped = true; });

// ---- upload to the user's Desktop: 1 MiB chunks in order, the last one final ---------------------------

let uploadCancelled = false;

$('upload-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const file = $('upload-file').files[0];
  if (!file) return;
  const status = $('upload-status');
  const bar = $('upload-progress');
  const line = logLine('out', `отправка ${quote(file.name)} (${formatBytes(file.size)}) на Рабочий стол`);
  const meter = new TransferMeter(file.size);
  bar.value = 0;
  status.className = '';
  status.textContent = 'отправка…';
  uploadCancelled = false;
  $('upload-cancel').disabled = false;
  let offset = 0;
  const path = `@desktop/${file.name}`;
  try {
    do {
      const piece = new Uint8Array(await file.slice(offset, offset + CHUNK).arrayBuffer());
      const final = offset + piece.length >= file.size;
      // The agent writes chunks as they come, so each waits for the previous answer.
      const r = await relay.request({
        type: 'upload', path, offset, data: bytesToBase64(piece), final,
      }, { journal: false }).result;
      if (r.error) throw new Error(readableError(r.error));
      offset += piece.length;
      bar.value = file.size ? offset / file.size : 1;
      status.textContent = final ? `сохранено: ${r.info?.savedPath || file.name}` : meter.text(offset);
      if (final) break;
      // Stopped between chunks: the final one never goes, and the agent deletes what it has
      // collected of the file.
      if (uploadCancelled) {
        await relay.request({ type: 'cancel', path }).result;
        throw new Error(`отменена, передано ${formatBytes(offset)} из ${formatBytes(file.size)}`);
      }
    } while (offset < file.size);
    status.className = 'ok';
    line.finish({}, `сохранено за ${formatSeconds(meter.elapsed())}`);
  } catch (err) {
    status.textContent = uploadCancelled ? `отправка ${err.message}` : `ошибка: ${err.message}`;
    status.className = 'bad';
    line.finish({ error: err.message });
  } finally {
    $('upload-cancel').disabled = true;
  }
});

$('upload-cancel').addEventListener('click', () => { uploadCancelled = true; });

// ---- clipboard (messages to the user: chat.js) ---------------------------------------------------------

$('clipboard-get').addEventListener('click', async () => {
  const r = await relay.request({ type: 'clipboard_get' }).result;
  if (!r.error) $('clipboard-text').value = r.text || '';
});

$('clipboard-set').addEventListener('click', () => {
  relay.request({ type: 'clipboard_set', text: $('clipboard-text').value });
});

$('log-clear').addEventListener('click', () => journal.clear());

// ---- screen --------------------------------------------------------------------------------------------

// The live view through the relay: start with {type: "stream_ctrl", streamActive: true, supportPatch},
// draw each MMF1/MMF2 frame into #screen-canvas and answer it with {type: "frame_ack", seq}.
const screenView = {
  frames: 0,
  onFrame(buffer) {
    this.frames++;
    if (this.frames === 1) logLine('info', `кадр экрана: ${buffer.byteLength} байт`);
  },
  reset() {
    this.frames = 0;
  },
};

// Remote input: {type: "input", action, x, y, button, ...} from pointer and key events over #screen-view.
// Its lines in the journal are written by the input code, one per burst of actions.
const remoteInput = {
  send(action, fields = {}) {
    return relay.request({ type: 'input', action, ...fields }, { journal: false });
  },
};

// WebRTC: the offer goes out as "webrtc_offer", the answer comes back through relay.request, candidates
// arrive here; the video is shown in #screen-video.
const webrtc = {
  onIce() {},
};

// For the browser's devtools and for end-to-end tests that drive the page.
window.consoleApp = {
  relay, screenView, remoteInput, webrtc, logLine, journal, readableError, formatBytes, formatSeconds,
  TransferMeter, execOutput, saveBlob,
};
