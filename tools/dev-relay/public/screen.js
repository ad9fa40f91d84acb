// The live screen through the relay: "stream_ctrl" starts, changes and stops the agent's stream; each binary
// frame is drawn on #screen-canvas ("MMF1": a whole frame, which sets the canvas size; "MMF2": a patch drawn
// onto the frame held) and acknowledged with "frame_ack" once drawn, which paces the agent. Frame layouts
// (big-endian): MMF1 = magic, logicalW, logicalH, w, h (16 bits each), seq (32), JPEG; MMF2 = magic, logicalW,
// logicalH, frameW, frameH, x, y, w, h, seq, JPEG of the patch.
//
// What is shown is always one of: the live canvas (while watching), the WebRTC video (webrtc.js), a
// screenshot captioned with its time (never taking input), or a line saying nothing is shown — so a
// stopped stream never leaves a picture behind that looks live.
//
// The display watched is chosen in #stream-display among sysinfo's displays ('' = the main one): the relay
// stream, screenshots and the WebRTC offer name it, and the agent maps this operator's input onto it.
//
// Drivable from tests through window.consoleApp.screenView: start(options), update(options), stop(),
// screenshot(), save(), live(), pixel(x, y), setDisplays(list), display(), and the counters below.

const app = window.consoleApp;
const view = app.screenView; // console.js routes binary frames and resets to this object
const $ = (id) => document.getElementById(id);

const DEFAULTS = { fps: 15, maxWidth: 1920, quality: 68 };

function parseFrame(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 16) return null;
  const v = new DataView(buffer);
  const magic = String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
  const f = { logicalW: v.getUint16(4), logicalH: v.getUint16(6) };
  if (magic === 'MMF1') {
    Object.assign(f, { patch: false, w: v.getUint16(8), h: v.getUint16(10), seq: v.getUint32(12), x: 0, y: 0 });
    Object.assign(f, { frameW: f.w, frameH: f.h, jpeg: new Uint8Array(buffer, 16) });
    return f;
  }
  if (magic === 'MMF2' && buffer.byteLength >= 24) {
    Object.assign(f, {
      patch: true, frameW: v.getUint16(8), frameH: v.getUint16(10), x: v.getUint16(12), y: v.getUint16(14),
      w: v.getUint16(16), h: v.getUint16(18), seq: v.getUint32(20), jpeg: new Uint8Array(buffer, 24),
    });
    return f;
  }
  return null;
}

// Acknowledgements go out many times a second: sent without the journal line relay.send writes.
function sendQuiet(msg) {
  const ws = app.relay.ws;
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

Object.assign(view, {
  watching: false,
  options: { ...DEFAULTS },
  frames: 0, // frames drawn (whole frames and patches)
  patches: 0,
  acks: 0,
  lastSeq: 0,
  frameSize: null, // {w, h} of the frame held
  logicalSize: null,
  chain: Promise.resolve(), // frames are decoded asynchronously but drawn in order

  canvas: $('screen-canvas'),

  // Starts watching, or changes what is watched. Resolves with the agent's answer.
  start(options = {}) {
    this.options = { ...this.options, ...options };
    if (!this.watching) clearCanvas();
    this.watching = true;
    showPicture(this.canvas);
    showState();
    const { fps, maxWidth, quality } = this.options;
    return app.relay.request({
      type: 'stream_ctrl', streamActive: true, fps, maxWidth, quality, supportPatch: true, ...displayField(),
    }).result;
  },
  update(options) {
    return this.watching ? this.start(options) : Promise.resolve({ ok: true });
  },
  stop() {
    this.watching = false;
    clearCanvas();
    if (!this.canvas.hidden) showPicture(null);
    showState();
    return app.relay.request({ type: 'stream_ctrl', streamActive: false }).result;
  },

  // Whether input over `el` may go to the user's screen: only over the picture that is live now.
  live(el) {
    if (el.hidden || !el.isConnected) return false;
    if (el === this.canvas) return this.watching;
    if (el.tagName === 'VIDEO') return !!el.srcObject && app.webrtc?.state === 'connected';
    return false;
  },

  // A single picture of the screen, shown with its time while nothing live is shown.
  async screenshot() {
    const r = await app.relay.request({ type: 'screenshot', ...displayField() }).result;
    if (!r.error && r.data) {
      const img = $('screen-image');
      img.src = `data:image/jpeg;base64,${r.data}`;
      shotTime = new Date();
      if (!this.watching && $('screen-video').hidden) showPicture(img);
    }
    showState();
    return r;
  },

  // Saves what is shown (the live picture, the video's current frame or the screenshot) as a file.
  // Resolves with the file name, or '' when nothing is shown.
  async save() {
    const shown = shownPicture();
    if (!shown) return '';
    const stamp = (shown.tagName === 'IMG' && shotTime ? shotTime : new Date()).toLocaleString('sv-SE')
      .replace(' ', '_').replaceAll(':', '-');
    let blob;
    if (shown.tagName === 'IMG') {
      // The agent's own JPEG, byte for byte (the page may not fetch data: URLs).
      const text = atob(shown.src.slice(shown.src.indexOf(',') + 1));
      blob = new Blob([Uint8Array.from(text, (ch) => ch.charCodeAt(0))], { type: 'image/jpeg' });
    } else {
      const c = document.createElement('canvas');
      c.width = shown.videoWidth || shown.width;
      c.height = shown.videoHeight || shown.height;
      c.getContext('2d').drawImage(shown, 0, 0);
      blob = await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
    }
    const name = `экран_${stamp}.${blob.type === 'image/png' ? 'png' : 'jpg'}`;
    app.saveBlob(blob, name);
    app.logLine('info', `снимок экрана сохранён: ${name}`);
    return name;
  },

  onFrame(buffer) {
    const f = parseFrame(buffer);
    if (!f) {
      app.logLine('err', `непонятный кадр экрана: ${buffer.byteLength} байт`);
      return;
    }
    this.chain = this.chain.then(() => this.draw(f));
  },

  async draw(f) {
    // A frame still on its way when watching stopped is acknowledged but not drawn.
    if (!this.watching) {
      sendQuiet({ type: 'frame_ack', seq: f.seq });
      return;
    }
    try {
      const bitmap = await createImageBitmap(new Blob([f.jpeg], { type: 'image/jpeg' }));
      const ctx = this.canvas.getContext('2d');
      if (!f.patch) {
        if (this.canvas.width !== f.w || this.canvas.height !== f.h) {
          this.canvas.width = f.w;
          this.canvas.height = f.h;
        }
        ctx.drawImage(bitmap, 0, 0, f.w, f.h);
        this.frameSize = { w: f.w, h: f.h };
      } else if (this.frameSize) {
        // A patch of a frame of another size than the one held (it should not happen) is scaled onto it.
        const sx = this.canvas.width / (f.frameW || this.canvas.width);
        const sy = this.canvas.height / (f.frameH || this.canvas.height);
        ctx.drawImage(bitmap, f.x * sx, f.y * sy, f.w * sx, f.h * sy);
        this.patches++;
      }
      bitmap.close();
      this.logicalSize = { w: f.logicalW, h: f.logicalH };
      this.frames++;
      if (this.frames === 1) app.logLine('info', `экран: кадр ${f.w}×${f.h}`);
    } catch (err) {
      app.logLine('err', `кадр экрана ${f.seq} не показан: ${err.message || err}`);
    }
    // Acknowledged whether or not it could be drawn: the agent must not stall on one bad frame.
    this.lastSeq = f.seq;
    this.acks++;
    sendQuiet({ type: 'frame_ack', seq: f.seq });
    showState();
  },

  // [r, g, b, a] of the canvas at frame pixel (x, y).
  pixel(x, y) {
    return Array.from(this.canvas.getContext('2d').getImageData(x, y, 1, 1).data);
  },

  // The displays of a sysinfo answer become the choices; the one chosen stays if it is still there.
  setDisplays(list) {
    const keep = displaySelect.value;
    const all = (Array.isArray(list) ? list : []).filter((d) => d && typeof d.id === 'string' && d.id);
    const size = (d) => `${d.name || d.id} (${d.width}×${d.height})`;
    const main = all.find((d) => d.main);
    displaySelect.replaceChildren(new Option(main ? `основной: ${size(main)}` : 'основной', ''));
    for (const d of all) if (!d.main) displaySelect.add(new Option(size(d), d.id));
    displaySelect.value = [...displaySelect.options].some((o) => o.value === keep) ? keep : '';
  },
  display() {
    return displaySelect.value;
  },

  reset() {
    this.watching = false;
    this.frames = this.patches = this.acks = this.lastSeq = 0;
    this.frameSize = this.logicalSize = null;
    this.chain = Promise.resolve();
    clearCanvas();
    $('screen-image').removeAttribute('src');
    shotTime = null;
    this.setDisplays([]);
    showPicture(null);
    showState();
  },
});

function displayField() {
  return displaySelect.value ? { display: displaySelect.value } : {};
}

let shotTime = null; // when the screenshot held in #screen-image was taken

function clearCanvas() {
  view.canvas.width = 0; // also drops what the canvas held
  view.canvas.height = 0;
  view.frameSize = null;
}

// Shows one of the pictures in #screen-view (null: none) and hides the others. Exported for webrtc.js.
function showPicture(el) {
  for (const p of [view.canvas, $('screen-image'), $('screen-video')]) {
    if (p !== el) p.hidden = true;
  }
  if (el) el.hidden = false;
  const caption = $('screen-caption');
  caption.hidden = !(el && el.tagName === 'IMG');
  if (!caption.hidden) {
    caption.textContent = `снимок экрана от ${shotTime ? shotTime.toLocaleTimeString('ru-RU') : '—'} — не обновляется, ввод не передаётся`;
  }
  $('screen-empty').hidden = !!el;
  $('screen-save').disabled = !el;
}

// After the video stops: back to the live canvas if the relay stream runs, else to nothing.
function showAfterVideo() {
  showPicture(view.watching ? view.canvas : null);
}

function shownPicture() {
  return [view.canvas, $('screen-image'), $('screen-video')].find((p) => !p.hidden) || null;
}
view.showPicture = showPicture;
view.showAfterVideo = showAfterVideo;

// ---- controls, added to the screen panel ----------------------------------------------------------------

function select(id, label, values, chosen, unit = '') {
  const l = document.createElement('label');
  l.textContent = label;
  const s = document.createElement('select');
  s.id = id;
  for (const v of values) s.add(new Option(`${v}${unit}`, String(v), v === chosen, v === chosen));
  l.append(s);
  return l;
}

const controls = document.createElement('form');
controls.id = 'stream-form';
const displayLabel = document.createElement('label');
displayLabel.textContent = 'Дисплей';
const displaySelect = Object.assign(document.createElement('select'), { id: 'stream-display' });
displayLabel.append(displaySelect);
const quality = document.createElement('label');
quality.textContent = 'Качество';
const qualityInput = Object.assign(document.createElement('input'), {
  id: 'stream-quality', type: 'number', min: 30, max: 95, value: DEFAULTS.quality,
});
quality.append(qualityInput);
const watchButton = Object.assign(document.createElement('button'), { id: 'stream-start', type: 'submit' });
const status = Object.assign(document.createElement('span'), { id: 'stream-status' });
controls.append(
  displayLabel,
  select('stream-fps', 'Кадров в секунду', [1, 5, 10, 15, 24], DEFAULTS.fps),
  select('stream-width', 'Ширина', [480, 960, 1280, 1600, 1920], DEFAULTS.maxWidth, ' px'),
  quality, watchButton, status,
);
$('screenshot').before(controls);

function chosen() {
  return {
    fps: Number($('stream-fps').value),
    maxWidth: Number($('stream-width').value),
    quality: Math.min(95, Math.max(30, Number(qualityInput.value) || DEFAULTS.quality)),
  };
}

function showState() {
  watchButton.textContent = view.watching ? 'Остановить просмотр' : 'Смотреть экран';
  const size = view.frameSize ? `${view.frameSize.w}×${view.frameSize.h}` : '—';
  status.textContent = view.watching ? `кадров: ${view.frames}, размер ${size}` : '';
}

controls.addEventListener('submit', (ev) => {
  ev.preventDefault();
  if (view.watching) view.stop();
  else view.start(chosen());
});
for (const el of [$('stream-fps'), $('stream-width'), qualityInput]) {
  el.addEventListener('change', () => view.update(chosen()));
}
// Another display: the relay stream goes on with it (its next frame is whole), the video is negotiated again.
displaySelect.addEventListener('change', () => {
  view.update(chosen());
  view.onDisplayChange?.();
});
// The choices come with sysinfo's answer: asked for when the operator opens a list that has none yet.
displaySelect.addEventListener('pointerdown', () => {
  if (displaySelect.options.length > 1) return;
  app.relay.request({ type: 'sysinfo' }).result.then((r) => {
    if (!r.error) view.setDisplays(r.info?.displays);
  });
});

// The screenshot button, saving, fit-to-window and full screen.
$('screenshot').addEventListener('click', () => view.screenshot());
$('screen-save').addEventListener('click', () => view.save());
$('screen-fit').addEventListener('change', (ev) => $('screen-view').classList.toggle('fit', ev.target.checked));
$('screen-fullscreen').addEventListener('click', () => {
  if (document.fullscreenElement) document.exitFullscreen();
  else $('screen-view').requestFullscreen().catch((err) => app.logLine('err', `во весь экран нельзя: ${err.message}`));
});
document.addEventListener('fullscreenchange', () => {
  $('screen-fullscreen').textContent = document.fullscreenElement ? 'Выйти из полноэкранного режима' : 'Во весь экран';
});
// Clicking the picture gives it the keyboard, whichever picture it is (the video too).
for (const el of [view.canvas, $('screen-video')]) {
  el.tabIndex = 0;
  el.addEventListener('pointerdown', () => el.focus());
}
view.setDisplays([]);
showPicture(null);
showState();
