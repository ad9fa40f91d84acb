// Remote input: the pointer, the wheel and the keyboard over the screen picture become "input" messages
// for the agent; a small panel types text, pastes it, and presses key combinations. Coordinates are
// fractions of the picture (0…1, both edges included), which the agent maps onto its main display.
// Scroll deltas follow the agent's convention: positive deltaY scrolls up, positive deltaX to the left,
// in pixels (the opposite sign of the browser's wheel events).
//
// window.consoleApp.remoteInput: toMessage(ev, el) (also used over WebRTC), attach(el), pictureRect(el), and the calls
// click, dblclick, move, drag, scroll, key, type, paste, clipboardGet, clipboardSet for scripts and tests.

const app = window.consoleApp;
const { relay } = app;
const input = app.remoteInput;
const $ = (id) => document.getElementById(id);

const BUTTONS = ['left', 'middle', 'right'];
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'CapsLock', 'Dead',
  'Unidentified', 'NumLock', 'ScrollLock', 'Fn']);
const LINE_PX = 16; // a wheel "line" in pixels, for browsers that report lines

// The picture inside an element: canvas and images keep their own aspect inside the box only with
// object-fit: contain, so the letterbox is taken off in that case.
function pictureRect(el) {
  const r = el.getBoundingClientRect();
  const w0 = el.videoWidth || el.naturalWidth || el.width || r.width;
  const h0 = el.videoHeight || el.naturalHeight || el.height || r.height;
  const fit = getComputedStyle(el).objectFit;
  if (el.tagName !== 'VIDEO' && fit !== 'contain') return { left: r.left, top: r.top, width: r.width, height: r.height };
  const scale = Math.min(r.width / w0, r.height / h0) || 1;
  const width = w0 * scale;
  const height = h0 * scale;
  return { left: r.left + (r.width - width) / 2, top: r.top + (r.height - height) / 2, width, height };
}

function fraction(ev, el) {
  const p = pictureRect(el);
  const clamp = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
  return { x: clamp((ev.clientX - p.left) / p.width), y: clamp((ev.clientY - p.top) / p.height) };
}

function modifiersOf(ev) {
  const mods = [];
  if (ev.ctrlKey) mods.push('ctrl');
  if (ev.altKey) mods.push('alt');
  if (ev.shiftKey) mods.push('shift');
  if (ev.metaKey) mods.push('cmd');
  return mods;
}

// A shortcut names the key by its place, so Ctrl+C is "c" whatever the operator's layout.
function positionalKey(ev) {
  const code = ev.code || '';
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  const punctuation = { Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
    Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', Backquote: '`', Space: 'space' };
  if (punctuation[code]) return punctuation[code];
  return ev.key === ' ' ? 'space' : ev.key.toLowerCase();
}

function keyMessage(ev) {
  if (ev.type !== 'keydown' || MODIFIER_KEYS.has(ev.key)) return null;
  const mods = modifiersOf(ev);
  const shortcut = ev.ctrlKey || ev.altKey || ev.metaKey;
  // A character is typed as itself (any layout, any case); keys with names and shortcuts are pressed.
  if ([...ev.key].length === 1 && !shortcut) return { action: 'type', text: ev.key };
  return { action: 'key', key: shortcut ? positionalKey(ev) : ev.key.toLowerCase(), modifiers: mods };
}

function pixels(delta, mode, el) {
  if (mode === 1) return delta * LINE_PX;
  if (mode === 2) return delta * (el?.clientHeight || 800);
  return delta;
}

Object.assign(input, {
  held: null, // button pressed over the picture, for drags
  wheel: { x: 0, y: 0 }, // fractions of a pixel not sent yet
  attached: new Set(),
  pictureRect, // where the picture sits in `el` (cursor.js draws the pointer over it)

  // Maps one DOM event over `el` to an input message, or null for events that send nothing.
  toMessage(ev, el) {
    switch (ev.type) {
      case 'pointermove':
        return this.held ? { action: 'mouse_drag', button: this.held, ...fraction(ev, el) }
          : { action: 'mouse_move', ...fraction(ev, el) };
      case 'pointerdown':
        this.held = BUTTONS[ev.button] || 'left';
        return { action: 'mouse_down', button: this.held, ...fraction(ev, el) };
      case 'pointerup': {
        const button = BUTTONS[ev.button] || this.held || 'left';
        this.held = null;
        return { action: 'mouse_up', button, ...fraction(ev, el) };
      }
      case 'wheel': {
        this.wheel.x -= pixels(ev.deltaX, ev.deltaMode, el);
        this.wheel.y -= pixels(ev.deltaY, ev.deltaMode, el);
        const dx = Math.trunc(this.wheel.x);
        const dy = Math.trunc(this.wheel.y);
        this.wheel.x -= dx;
        this.wheel.y -= dy;
        return dx || dy ? { action: 'scroll', deltaX: dx, deltaY: dy } : null;
      }
      case 'keydown':
        return keyMessage(ev);
      default:
        return null;
    }
  },

  // Moves are sent without an id (no answer wanted; the agent keeps only the newest one waiting);
  // everything else is a request whose failure is logged.
  post(msg) {
    if (msg.action === 'mouse_move' || msg.action === 'mouse_drag') {
      relay.send({ type: 'input', ...msg }, false);
      return Promise.resolve({ ok: true });
    }
    const line = journalInput(msg);
    return this.send(msg.action, msg).result.then((r) => {
      if (r.error) {
        line.kind = 'err';
        line.suffix = ` — ошибка: ${app.readableError(r.error)}`;
        line.render();
      }
      return r;
    });
  },

  attach(el) {
    if (!el || this.attached.has(el)) return;
    this.attached.add(el);
    el.tabIndex = 0;
    let frame = 0;
    let pendingMove = null; // at most one move per animation frame
    const flush = () => {
      frame = 0;
      if (pendingMove) this.post(pendingMove);
      pendingMove = null;
    };
    const handler = (ev) => {
      // A picture that is not live (stopped, or not yet started) sends nothing to the user's screen.
      if (!app.screenView.live(el)) return;
      if (ev.type === 'pointerdown') {
        el.focus();
        el.setPointerCapture?.(ev.pointerId);
      }
      const msg = this.toMessage(ev, el);
      if (!msg) return;
      ev.preventDefault();
      if (msg.action === 'mouse_move' || msg.action === 'mouse_drag') {
        pendingMove = msg;
        if (!frame) frame = requestAnimationFrame(flush);
        return;
      }
      if (pendingMove) flush(); // the pointer reaches its place before the button changes
      this.post(msg);
    };
    for (const t of ['pointermove', 'pointerdown', 'pointerup', 'wheel', 'keydown']) {
      el.addEventListener(t, handler, { passive: false });
    }
    el.addEventListener('contextmenu', (ev) => ev.preventDefault());
  },

  // ---- calls for scripts and tests; each resolves with the agent's answer
  click(x, y, button = 'left') { return this.post({ action: 'click', x, y, button }); },
  dblclick(x, y, button = 'left') { return this.post({ action: 'dblclick', x, y, button }); },
  move(x, y) { return this.send('mouse_move', { x, y }).result; },
  async drag(from, to, button = 'left') {
    await this.post({ action: 'mouse_down', x: from.x, y: from.y, button });
    await this.send('mouse_drag', { x: to.x, y: to.y, button }).result;
    return this.post({ action: 'mouse_up', x: to.x, y: to.y, button });
  },
  scroll(deltaX, deltaY) { return this.post({ action: 'scroll', deltaX, deltaY }); },
  // A key or a combination ("ctrl+alt+delete", "enter"); down: true/false for one half of a press.
  key(key, modifiers = [], down) {
    return this.post({ action: 'key', key, modifiers, ...(down === undefined ? {} : { down }) });
  },
  type(text) { return this.post({ action: 'type', text }); },
  paste(text) { return this.post({ action: 'paste', text }); },
  async clipboardGet() {
    const r = await relay.request({ type: 'clipboard_get' }).result;
    if (!r.error) $('clipboard-text').value = r.text || '';
    return r;
  },
  clipboardSet(text) { return relay.request({ type: 'clipboard_set', text }).result; },
});

// The journal: one line for a run of input, growing with each action ("ввод: Да! [enter] [щелчок]").
const BUTTON_NAMES = { left: 'левой', middle: 'средней', right: 'правой' };
function journalInput(msg) {
  const line = app.journal.burst('input', 'ввод:');
  let token;
  switch (msg.action) {
    case 'type': token = msg.text; break;
    case 'paste': token = ` [вставка ${[...(msg.text || '')].length} симв.]`; break;
    case 'key': token = ` [${[...(msg.modifiers || []), msg.key].join('+')}${msg.down === false ? ' отпущена' : ''}]`; break;
    case 'mouse_down': case 'click': token = ` [щелчок ${BUTTON_NAMES[msg.button] || ''}]`; break;
    case 'dblclick': token = ` [двойной щелчок ${BUTTON_NAMES[msg.button] || ''}]`; break;
    case 'scroll': token = ' [прокрутка]'; break;
    default: token = '';
  }
  // Typed text runs on; a repeated marker (scrolling) is not written again.
  if (msg.action === 'type') token = (line.text.endsWith(']') || line.text === 'ввод:' ? ' ' : '') + token;
  if (token && !(msg.action === 'scroll' && line.text.endsWith(token))) {
    line.text = (line.text + token).slice(-300);
    line.render();
  }
  return line;
}

// The relay stream's picture (the WebRTC video has its own listeners; a screenshot takes no input).
input.attach(document.getElementById('screen-canvas'));
relay.on('closed', ((previous) => (ev) => {
  input.held = null;
  previous?.(ev);
})(relay.handlers.get('closed')));

// ---- the panel: text, paste and key combinations

const panel = document.createElement('section');
panel.className = 'panel';
panel.id = 'input-panel';
panel.innerHTML = `
  <h2>Ввод</h2>
  <form id="input-text-form">
    <label class="wide">Текст <input id="input-text" autocomplete="off" placeholder="Привет!"></label>
    <button type="submit" id="input-type">Напечатать</button>
    <button type="button" id="input-paste">Вставить</button>
  </form>
  <form id="input-key-form">
    <label>Клавиши <input id="input-key" autocomplete="off" placeholder="ctrl+c, enter, f5"></label>
    <button type="submit">Нажать</button>
  </form>
  <p id="input-status"></p>`;
$('screen-panel').after(panel);

function showResult(r, what) {
  const status = $('input-status');
  status.textContent = r.error ? `${what}: ${app.readableError(r.error)}` : `${what}: готово`;
  status.className = r.error ? 'bad' : 'ok';
}

$('input-text-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  showResult(await input.type($('input-text').value), 'набор');
});
$('input-paste').addEventListener('click', async () => {
  showResult(await input.paste($('input-text').value), 'вставка');
});
$('input-key-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const key = $('input-key').value.trim();
  if (key) showResult(await input.key(key), key);
});
