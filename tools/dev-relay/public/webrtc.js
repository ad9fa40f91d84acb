// The screen as real video: a peer connection whose offer goes to the agent as "webrtc_offer", with a
// receive-only H.264 video transceiver and the input data channels "input-move" (unordered, no
// retransmits: moves and drags, numbered) and "input-reliable" (everything else). Candidates travel through
// the relay as JSON objects in both directions ("webrtc_ice").

const app = window.consoleApp;
const { relay, logLine } = app;
const rtc = app.webrtc;
const $ = (id) => document.getElementById(id);

// Pointer and keyboard events over the video → input messages. The relay path's mapping
// (window.consoleApp.remoteInput.toMessage) is used when present, else this minimal one.
function pointerFraction(ev, el) {
  const r = el.getBoundingClientRect();
  const v = el.videoWidth && el.videoHeight ? { w: el.videoWidth, h: el.videoHeight } : { w: r.width, h: r.height };
  // The picture is letterboxed inside the element: map onto the picture itself.
  const scale = Math.min(r.width / v.w, r.height / v.h) || 1;
  const w = v.w * scale;
  const h = v.h * scale;
  const x = (ev.clientX - r.left - (r.width - w) / 2) / w;
  const y = (ev.clientY - r.top - (r.height - h) / 2) / h;
  return { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
}

const BUTTONS = ['left', 'middle', 'right'];
const MODIFIERS = [['shiftKey', 'shift'], ['ctrlKey', 'ctrl'], ['altKey', 'alt'], ['metaKey', 'cmd']];

function minimalMessage(ev, el, held) {
  switch (ev.type) {
    case 'pointermove':
      return { action: held ? 'mouse_drag' : 'mouse_move', ...pointerFraction(ev, el), ...(held ? { button: held } : {}) };
    case 'pointerdown':
      return { action: 'mouse_down', button: BUTTONS[ev.button] || 'left', ...pointerFraction(ev, el) };
    case 'pointerup':
      return { action: 'mouse_up', button: BUTTONS[ev.button] || 'left', ...pointerFraction(ev, el) };
    case 'wheel':
      return { action: 'scroll', deltaX: Math.round(ev.deltaX), deltaY: Math.round(ev.deltaY) };
    case 'keydown':
      return { action: 'key', key: ev.key.length === 1 ? ev.key.toLowerCase() : ev.key.toLowerCase(),
        modifiers: MODIFIERS.filter(([k]) => ev[k]).map(([, name]) => name) };
    default:
      return null;
  }
}

Object.assign(rtc, {
  pc: null,
  move: null,
  reliable: null,
  seq: 0,
  held: null, // button held down over the video, for drags
  pending: [], // agent candidates that came before the answer
  state: 'off',
  listeners: null,

  // Negotiates a stream; resolves once the answer is applied (the video follows when connected).
  // options: { fps, maxWidth, iceServers }
  async start(options = {}) {
    this.stop();
    const iceServers = options.iceServers || [];
    const pc = new RTCPeerConnection({ iceServers });
    this.pc = pc;
    this.state = 'connecting';
    pc.addTransceiver('video', { direction: 'recvonly' });
    this.move = pc.createDataChannel('input-move', { ordered: false, maxRetransmits: 0 });
    this.reliable = pc.createDataChannel('input-reliable');
    this.seq = 0;
    pc.onicecandidate = (ev) => {
      if (ev.candidate && this.pc === pc) relay.send({ type: 'webrtc_ice', candidate: ev.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      this.state = pc.connectionState;
      logLine(pc.connectionState === 'failed' ? 'err' : 'info', `видео WebRTC: ${STATES[pc.connectionState] || pc.connectionState}`);
      // The video replaces the picture only once it really flows: until then the live view stays.
      if (pc.connectionState === 'connected') this.showVideo();
      this.onState?.(pc.connectionState, pc.iceConnectionState);
    };
    pc.ontrack = (ev) => {
      const video = $('screen-video');
      video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
      if (pc.connectionState === 'connected') this.showVideo();
    };
    await pc.setLocalDescription(await pc.createOffer());
    const msg = { type: 'webrtc_offer', sdp: pc.localDescription.sdp, fps: options.fps || 30, maxWidth: options.maxWidth || 1920 };
    const display = app.screenView?.display?.();
    if (display) msg.display = display;
    if (iceServers.length) msg.iceServers = iceServers;
    const answer = await relay.request(msg).result;
    if (this.pc !== pc) throw new Error('остановлено');
    if (answer.error || !answer.sdp) {
      this.stop();
      throw new Error(answer.error || 'агент не ответил');
    }
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    for (const c of this.pending.splice(0)) await pc.addIceCandidate(c).catch(() => {});
    this.attachInput();
  },

  showVideo() {
    const video = $('screen-video');
    if (!video.srcObject || !video.hidden) return;
    app.screenView.showPicture(video);
    video.play().catch(() => {});
  },

  stop() {
    this.detachInput();
    if (this.pc) this.pc.close();
    this.pc = this.move = this.reliable = null;
    this.pending = [];
    this.held = null;
    this.state = 'off';
    const video = $('screen-video');
    const shown = !video.hidden;
    if (video.srcObject) video.srcObject = null;
    // Back to the relay's live picture if it runs; never to an old screenshot that looks live.
    if (shown) app.screenView.showAfterVideo();
    else video.hidden = true;
  },

  onIce(msg) {
    if (!this.pc || !msg.candidate) return;
    if (!this.pc.remoteDescription) this.pending.push(msg.candidate);
    else this.pc.addIceCandidate(msg.candidate).catch((err) => logLine('err', `ICE: ${err.message}`));
  },

  // Sends one input message: moves and drags numbered on "input-move", the rest on "input-reliable".
  // False when the channel is not open.
  sendInput(fields) {
    const msg = { type: 'input', ...fields };
    const fast = msg.action === 'mouse_move' || msg.action === 'mouse_drag';
    const ch = fast ? this.move : this.reliable;
    if (!ch || ch.readyState !== 'open') return false;
    if (fast) msg.seq = ++this.seq;
    ch.send(JSON.stringify(msg));
    return true;
  },

  async stats() {
    const out = { framesDecoded: 0, keyFramesDecoded: 0, width: 0, height: 0 };
    if (!this.pc) return out;
    for (const s of (await this.pc.getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        Object.assign(out, { framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
          width: s.frameWidth || 0, height: s.frameHeight || 0 });
      }
    }
    return out;
  },

  channelsOpen() {
    return this.move?.readyState === 'open' && this.reliable?.readyState === 'open';
  },

  attachInput() {
    const video = $('screen-video');
    const map = app.remoteInput?.toMessage?.bind(app.remoteInput);
    const handler = (ev) => {
      if (!this.pc) return;
      if (ev.type === 'pointerdown') this.held = BUTTONS[ev.button] || 'left';
      const msg = map ? map(ev, video) : minimalMessage(ev, video, this.held);
      if (ev.type === 'pointerup') this.held = null;
      if (!msg) return;
      ev.preventDefault();
      this.sendInput(msg);
    };
    const types = ['pointermove', 'pointerdown', 'pointerup', 'wheel', 'keydown'];
    for (const t of types) video.addEventListener(t, handler, { passive: false });
    video.addEventListener('contextmenu', (ev) => ev.preventDefault());
    this.listeners = { video, handler, types };
  },

  detachInput() {
    if (!this.listeners) return;
    const { video, handler, types } = this.listeners;
    for (const t of types) video.removeEventListener(t, handler);
    this.listeners = null;
  },
});

// Controls in the screen panel.
const bar = document.createElement('p');
bar.id = 'webrtc-controls';
const startButton = document.createElement('button');
startButton.id = 'webrtc-start';
startButton.textContent = 'Видео WebRTC';
const stopButton = document.createElement('button');
stopButton.id = 'webrtc-stop';
stopButton.textContent = 'Остановить видео';
const status = document.createElement('span');
status.id = 'webrtc-status';
bar.append(startButton, ' ', stopButton, ' ', status);
$('screen-view').before(bar);

// How long the video may take to connect before the console gives up and shows the screen through the relay.
const CONNECT_LIMIT_MS = 15000;
const STATES = { new: 'ожидание', connecting: 'соединение…', connected: 'видео идёт', disconnected: 'связь прервалась…',
  failed: 'соединение не удалось', closed: 'закрыто' };
let giveUp = null;

function fallBack(reason) {
  clearTimeout(giveUp);
  rtc.stop();
  const view = app.screenView;
  const viaRelay = view && typeof view.start === 'function';
  status.textContent = `видео WebRTC не работает: ${app.readableError(reason)}${viaRelay ? '; экран показывается через сервер' : ''}`;
  status.className = 'bad';
  if (viaRelay && !view.watching) view.start();
}

rtc.onState = (state, ice) => {
  if (state === 'connected') clearTimeout(giveUp);
  if (state === 'failed') {
    fallBack(`соединение не удалось (ICE: ${ice})`);
    return;
  }
  status.textContent = STATES[state] || state;
  status.className = state === 'connected' ? 'ok' : '';
};

startButton.addEventListener('click', async () => {
  clearTimeout(giveUp);
  status.textContent = 'согласование…';
  status.className = '';
  try {
    await rtc.start();
    if (rtc.state !== 'connected') status.textContent = STATES.connecting;
    giveUp = setTimeout(() => {
      if (rtc.pc && rtc.state !== 'connected') {
        fallBack(`нет соединения за ${CONNECT_LIMIT_MS / 1000} с (ICE: ${rtc.pc.iceConnectionState})`);
      }
    }, CONNECT_LIMIT_MS);
  } catch (err) {
    fallBack(err.message);
  }
});
// Another display chosen while the video runs: a new offer for it.
if (app.screenView) app.screenView.onDisplayChange = () => { if (rtc.pc) startButton.click(); };
stopButton.addEventListener('click', () => {
  clearTimeout(giveUp);
  rtc.stop();
  status.textContent = '';
  status.className = '';
});
relay.on('closed', ((previous) => (ev) => {
  rtc.stop();
  previous?.(ev);
})(relay.handlers.get('closed')));
