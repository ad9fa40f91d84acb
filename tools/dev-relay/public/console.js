// Operator console: joins a session through the relay and sends the agent's commands.
// Protocol: join → joined {peerId}; every request carries our own id, the relay adds and strips its prefix.

const $ = (id) => document.getElementById(id);
const CHUNK = 1024 * 1024; // the agent reads and writes files in 1 MiB pieces
const LOG_LIMIT = 500;

// ---- journal -------------------------------------------------------------------------------------------

function logLine(kind, text) {
  const li = document.createElement('li');
  li.className = kind;
  li.textContent = `${new Date().toLocaleTimeString('ru-RU')} ${text}`;
  const list = $('log');
  list.append(li);
  while (list.childElementCount > LOG_LIMIT) list.firstElementChild.remove();
  list.scrollTop = list.scrollHeight;
}

// Big payloads (file chunks, screenshots, avatars, SDP) are shown by size only.
function summarize(msg) {
  const copy = { ...msg };
  for (const key of ['data', 'operatorAvatar', 'avatar', 'sdp']) {
    if (typeof copy[key] === 'string' && copy[key].length > 120) copy[key] = `<${copy[key].length} симв.>`;
  }
  for (const key of ['stdout', 'stderr', 'text']) {
    if (typeof copy[key] === 'string' && copy[key].length > 300) copy[key] = copy[key].slice(0, 300) + '…';
  }
  return JSON.stringify(copy);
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
    this.pending = new Map(); // our request id → resolve of its answer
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
      for (const resolve of this.pending.values()) resolve({ error: 'соединение закрыто' });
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

  send(msg) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
      logLine('err', 'нет соединения с сервером');
      return false;
    }
    logLine('out', '→ ' + summarize(msg));
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  // Sends a request with a fresh id; `result` resolves with the answer ("result", "joined", "webrtc_answer"
  // or the relay's "error"). Failures come back as an answer with `error`, never as a rejection.
  request(msg) {
    const id = String(++this.seq);
    const result = new Promise((resolve) => {
      if (!this.send({ ...msg, id })) resolve({ error: 'нет соединения с сервером' });
      else this.pending.set(id, resolve);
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
    logLine(msg.type === 'error' || msg.error ? 'err' : 'in', '← ' + summarize(msg));
    const resolve = msg.id !== undefined ? this.pending.get(msg.id) : undefined;
    if (resolve && ['result', 'joined', 'error', 'webrtc_answer'].includes(msg.type)) {
      this.pending.delete(msg.id);
      resolve(msg);
      return;
    }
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
function showPermissions(info) {
  const el = $('permissions');
  if (!info) {
    el.dataset.state = 'off';
    el.textContent = 'разрешения: нет сведений';
    return;
  }
  const denied = PERMISSION_NAMES.filter(([key]) => info[key] === false);
  el.dataset.state = denied.length === 0 ? 'on' : 'wait';
  el.textContent = 'разрешения: ' + PERMISSION_NAMES.map(([key, name]) => `${name} ${info[key] === false ? '✗' : '✓'}`).join(', ');
  el.title = denied.length === 0 ? 'пользователь разрешил всё' : 'пользователь запретил: ' + denied.map(([, name]) => name).join(', ');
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
relay.on('large_upload_progress', (msg) => {
  logLine('info', `передача ${msg.transferId}: ${msg.phase} ${msg.bytesDone || 0}/${msg.bytesTotal || 0}`);
});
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
    setConn('bad', answer.error || 'вход не удался');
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

let runningExec = null; // our id of the command in flight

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
  $('exec-status').textContent = 'выполняется…';
  $('exec-stdout').textContent = '';
  $('exec-stderr').textContent = '';
  const r = await result;
  if (runningExec === id) runningExec = null;
  $('exec-run').disabled = false;
  $('exec-cancel').disabled = true;
  $('exec-stdout').textContent = r.stdout || '';
  $('exec-stderr').textContent = r.stderr || '';
  const code = r.exitCode === undefined ? '—' : r.exitCode;
  $('exec-status').textContent = `код завершения: ${code}` + (r.error ? ` — ${r.error}` : '');
  $('exec-status').className = r.error || r.exitCode ? 'bad' : 'ok';
});

$('exec-cancel').addEventListener('click', () => {
  if (runningExec) relay.request({ type: 'cancel', targetId: runningExec });
});

// ---- system information --------------------------------------------------------------------------------

$('sysinfo').addEventListener('click', async () => {
  const r = await relay.request({ type: 'sysinfo' }).result;
  const table = $('sysinfo-table');
  table.replaceChildren();
  if (r.error) {
    table.insertRow().insertCell().textContent = r.error;
    return;
  }
  for (const key of Object.keys(r.info || {}).sort()) {
    const row = table.insertRow();
    row.insertCell().textContent = key;
    const v = r.info[key];
    row.insertCell().textContent = typeof v === 'string' ? v : JSON.stringify(v);
  }
});

// ---- download: chunk by chunk until we hold `size` bytes -----------------------------------------------

let downloadStopped = false;

function saveBlob(parts, name) {
  const url = URL.createObjectURL(new Blob(parts));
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
  const parts = [];
  let offset = 0;
  let size = 0;
  downloadStopped = false;
  $('download-stop').disabled = false;
  bar.value = 0;
  status.textContent = 'скачивание…';
  try {
    for (;;) {
      if (downloadStopped) throw new Error('остановлено');
      const r = await relay.request({ type: 'download', path, offset }).result;
      if (r.error) throw new Error(r.error);
      const bytes = base64ToBytes(r.data || '');
      size = r.size || 0;
      parts.push(bytes);
      offset += bytes.length;
      bar.value = size ? offset / size : 1;
      status.textContent = `${offset} из ${size} байт`;
      // An empty chunk before the end means the file shrank meanwhile: keep what we have.
      if (offset >= size || bytes.length === 0) break;
    }
    saveBlob(parts, baseName(path));
    status.textContent = `получено ${offset} байт`;
    status.className = 'ok';
  } catch (err) {
    status.textContent = `ошибка: ${err.message}`;
    status.className = 'bad';
  } finally {
    $('download-stop').disabled = true;
  }
});

$('download-stop').addEventListener('click', () => { downloadStopped = true; });

// ---- upload to the user's Desktop: 1 MiB chunks in order, the last one final ---------------------------

$('upload-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const file = $('upload-file').files[0];
  if (!file) return;
  const status = $('upload-status');
  const bar = $('upload-progress');
  bar.value = 0;
  status.className = '';
  try {
    let offset = 0;
    do {
      const piece = new Uint8Array(await file.slice(offset, offset + CHUNK).arrayBuffer());
      const final = offset + piece.length >= file.size;
      // The agent writes chunks as they come, so each waits for the previous answer.
      const r = await relay.request({
        type: 'upload', path: `@desktop/${file.name}`, offset, data: bytesToBase64(piece), final,
      }).result;
      if (r.error) throw new Error(r.error);
      offset += piece.length;
      bar.value = file.size ? offset / file.size : 1;
      status.textContent = final ? `сохранено: ${r.info?.savedPath || file.name}` : `${offset} из ${file.size} байт`;
      if (final) break;
    } while (offset < file.size);
    status.className = 'ok';
  } catch (err) {
    status.textContent = `ошибка: ${err.message}`;
    status.className = 'bad';
  }
});

// ---- status text and clipboard -------------------------------------------------------------------------

$('status-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  relay.request({ type: 'status', text: $('status-text').value });
  $('status-text').value = '';
});

$('clipboard-get').addEventListener('click', async () => {
  const r = await relay.request({ type: 'clipboard_get' }).result;
  if (!r.error) $('clipboard-text').value = r.text || '';
});

$('clipboard-set').addEventListener('click', () => {
  relay.request({ type: 'clipboard_set', text: $('clipboard-text').value });
});

// ---- screen --------------------------------------------------------------------------------------------

$('screenshot').addEventListener('click', async () => {
  const r = await relay.request({ type: 'screenshot' }).result;
  if (!r.error && r.data) $('screen-image').src = `data:image/jpeg;base64,${r.data}`;
});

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
const remoteInput = {
  send(action, fields = {}) {
    return relay.request({ type: 'input', action, ...fields });
  },
};

// WebRTC: the offer goes out as "webrtc_offer", the answer comes back through relay.request, candidates
// arrive here; the video is shown in #screen-video.
const webrtc = {
  onIce(msg) {
    logLine('info', `ICE-кандидат от агента для ${msg.peerId || '—'}`);
  },
};

// For the browser's devtools and for end-to-end tests that drive the page.
window.consoleApp = { relay, screenView, remoteInput, webrtc, logLine };
