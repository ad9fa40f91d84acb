'use strict';
// The agent's support window as a user meets it on the X display: found by the agent's process id, clicked
// with xdotool (XTEST: real pointer events), looked at through a grab of the screen.
const { run, waitUntil } = require('./util');

// Where things sit in the window's content (internal/platform/common/window_model). The access button: x 20, y H − 78, width
// W − 40, height 44; this point is inside it and clear of its centred title. The copy button, in the code
// card below a header of 76 (no operator yet): x W − 186, y 76 + 12 + 16, 150 × 36.
const ACCESS_BUTTON = { x: 40, fromBottom: 56 };
const COPY_BUTTON = { fromRight: 111, belowHeader: 122 };
const GRANT_GREEN = [21, 128, 61]; // "Предоставить доступ", and the header
const STOP_RED = [220, 38, 38]; // "Остановить доступ"

async function xdotool(display, args) {
  return run('xdotool', args, { env: { ...process.env, DISPLAY: display } });
}

// Raw RGB bytes of a rectangle of the screen.
async function grabRgb(display, x, y, w, h) {
  const crop = `${w}x${h}+${x}+${y}`;
  const args = ['-display', display, '-window', 'root', '-crop', crop, '-depth', '8', 'rgb:-'];
  return run('import', args, { encoding: 'buffer' });
}

class SupportWindow {
  // Waits for the agent's visible window to appear.
  static async find(display, pid, ms = 20000) {
    const id = await waitUntil(async () => {
      const out = await xdotool(display, ['search', '--onlyvisible', '--pid', String(pid)]).catch(() => '');
      return out.split('\n').filter(Boolean)[0];
    }, ms, 'the support window to appear');
    const win = new SupportWindow(display, id);
    await win.geometry();
    return win;
  }

  constructor(display, id) {
    this.display = display;
    this.id = id;
  }

  async geometry() {
    const out = await xdotool(this.display, ['getwindowgeometry', '--shell', this.id]);
    const pairs = out.trim().split('\n').map((l) => l.split('='));
    const g = Object.fromEntries(pairs.map(([k, v]) => [k, Number(v)]));
    this.x = g.X;
    this.y = g.Y;
    this.width = g.WIDTH;
    this.height = g.HEIGHT;
    return g;
  }

  // The content may sit below a menu bar: the green header's first row is the content's top.
  async contentTop() {
    const column = await grabRgb(this.display, this.x + 4, this.y, 1, Math.min(this.height, 120));
    for (let row = 0; row * 3 < column.length; row++) {
      if (sameColor([...column.subarray(row * 3, row * 3 + 3)], GRANT_GREEN)) return row;
    }
    throw new Error('no green header in the support window');
  }

  async click(x, y) {
    await xdotool(this.display, ['mousemove', String(this.x + x), String(this.y + y), 'click', '1']);
  }

  async pixel(x, y) {
    return [...(await grabRgb(this.display, this.x + x, this.y + y, 1, 1))];
  }

  async accessButtonColor() {
    return this.pixel(ACCESS_BUTTON.x, this.height - ACCESS_BUTTON.fromBottom);
  }

  // Waits until the access button shows the look of `open` (red "Остановить доступ") or closed (green
  // "Предоставить доступ").
  async waitForAccessButton(open, ms = 10000) {
    const want = open ? STOP_RED : GRANT_GREEN;
    await waitUntil(async () => sameColor(await this.accessButtonColor(), want), ms,
      `the access button to turn ${open ? 'red (Остановить доступ)' : 'green (Предоставить доступ)'}`);
  }

  // With an operator connected the green header grows from 76 to 124 (avatar, status caption, timer).
  async waitForOperatorHeader(shown, ms = 10000) {
    const top = await this.contentTop();
    await waitUntil(async () => sameColor(await this.pixel(4, top + 100), GRANT_GREEN) === shown, ms,
      `the header to ${shown ? 'grow for' : 'shrink back without'} a connected operator`);
  }

  // The code as the user passes it on: "Скопировать код", then what the clipboard holds. Codes in `except`
  // are earlier ones the clipboard may still hold while the button is disabled.
  async copyCode(except = []) {
    await this.geometry();
    const top = await this.contentTop();
    const env = { ...process.env, DISPLAY: this.display };
    // The code may reach the window a moment after the relay issued it: press again until it is there.
    return waitUntil(async () => {
      await this.click(this.width - COPY_BUTTON.fromRight, top + COPY_BUTTON.belowHeader);
      const text = await run('xclip', ['-o', '-selection', 'clipboard'], { env, timeout: 2000 })
        .catch(() => '');
      return /^\d{6}$/.test(text) && !except.includes(text) && text;
    }, 10000, 'the copy button to put the code on the clipboard');
  }

  // The user presses "Предоставить доступ" / "Остановить доступ".
  async clickAccessButton() {
    await this.geometry();
    await this.click(this.width / 2, this.height - ACCESS_BUTTON.fromBottom);
  }
}

function sameColor(a, b, tolerance = 8) {
  return a.length === 3 && a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}

module.exports = { SupportWindow, grabRgb, xdotool, sameColor };
