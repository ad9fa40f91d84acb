'use strict';
// A window on the agent's display for input to land in: a Chromium app window at the top-left corner showing
// a known picture (four flat quadrants). A press turns it magenta, typed text then turns it cyan, so both
// show on the streamed screen; the window's title tells exactly what arrived.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { tempDir, defer, waitUntil } = require('./util');
const { xdotool, grabRgb } = require('./window');

const WIDTH = 360;
const HEIGHT = 320;
const COLORS = { red: [255, 0, 0], green: [0, 255, 0], blue: [0, 0, 255], yellow: [255, 255, 0],
  magenta: [255, 0, 255], cyan: [0, 255, 255] };

const PAGE = `<!doctype html><meta charset="utf-8"><title>{}</title>
<style>html,body{margin:0;height:100%;overflow:hidden}
#q{position:fixed;inset:0;display:grid;grid:1fr 1fr/1fr 1fr}
#q div{width:100%;height:100%}input{position:fixed;left:-1000px}</style>
<div id="q"><div style="background:#f00"></div><div style="background:#0f0"></div>
<div style="background:#00f"></div><div style="background:#ff0"></div></div><input id="t" autofocus>
<script>
const state = { presses: [], text: '' };
const show = () => { document.title = encodeURIComponent(JSON.stringify(state)); };
const fill = (c) => {
  document.getElementById('q').style.display = 'none';
  document.body.style.background = c;
};
addEventListener('mousedown', (e) => {
  state.presses.push({ x: e.screenX, y: e.screenY, button: e.button });
  fill('#f0f');
  show();
  setTimeout(() => document.getElementById('t').focus(), 0);
});
// A context menu would take the keyboard away from the page.
addEventListener('contextmenu', (e) => e.preventDefault());
document.getElementById('t').addEventListener('input', (e) => {
  state.text = e.target.value;
  fill('#0ff');
  show();
});
show();
</script>`;

// Opens the window on `display` and waits until it shows its picture.
async function openTestWindow(t, display) {
  const dir = tempDir(t, 'e2e-testwindow-');
  const file = path.join(dir, 'page.html');
  fs.writeFileSync(file, PAGE);
  const args = ['--no-first-run', '--no-default-browser-check', '--disable-gpu', '--disable-extensions',
    '--test-type', `--user-data-dir=${path.join(dir, 'profile')}`, '--window-position=0,0',
    `--window-size=${WIDTH},${HEIGHT}`, `--app=file://${file}`];
  // Chromium's sandbox refuses to start as root, which is how CI runs.
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  // A process group of its own, so that its helper processes end with it before the profile is removed.
  const child = spawn(process.env.E2E_CHROMIUM || 'chromium', args, {
    env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'ignore'], detached: true,
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  defer(t, async () => {
    const group = (signal) => {
      try {
        process.kill(-child.pid, signal);
        return true;
      } catch {
        return false; // the group is gone
      }
    };
    group('SIGTERM');
    await exited;
    await waitUntil(() => !group(0), 5000, 'the test window\'s processes to end')
      .catch(() => group('SIGKILL'));
  });
  const win = new TestWindow(display, child);
  win.id = await waitUntil(async () => {
    const args = ['search', '--onlyvisible', '--pid', String(child.pid)];
    const out = await xdotool(display, args).catch(() => '');
    return out.split('\n').filter(Boolean)[0];
  }, 20000, 'the test window to appear');
  await waitUntil(async () => (await win.state()) !== null, 20000, 'the test page to load');
  // Loaded is not yet painted: wait until the X server itself shows every quadrant.
  await waitUntil(async () => {
    for (const [color, [x, y]] of Object.entries(QUADRANTS)) {
      const px = [...(await grabRgb(display, Math.round(x), Math.round(y), 1, 1))];
      if (!px.every((v, i) => Math.abs(v - COLORS[color][i]) <= 8)) return false;
    }
    return true;
  }, 20000, 'the test page to be painted');
  return win;
}

class TestWindow {
  constructor(display, child) {
    this.display = display;
    this.child = child;
  }

  // What the page has received: { presses: [{x, y, button}] in screen pixels, text }, or null before it ran.
  async state() {
    const title = (await xdotool(this.display, ['getwindowname', this.id]).catch(() => '')).trim();
    try {
      return JSON.parse(decodeURIComponent(title));
    } catch {
      return null;
    }
  }

  // Waits until the page's state satisfies `test` (the title reaches the window a moment after the page).
  async waitFor(test, ms, what) {
    let last = null;
    try {
      return await waitUntil(async () => {
        last = await this.state();
        return last && test(last) && last;
      }, ms, what);
    } catch (err) {
      err.message += `; the page has ${JSON.stringify(last)}`;
      throw err;
    }
  }
}

// Points of the display inside each quadrant of the test window, clear of any bar the browser may add on
// top (they sit in the quadrants' lower parts).
const QUADRANTS = {
  red: [WIDTH / 4, HEIGHT * 0.4], green: [(WIDTH * 3) / 4, HEIGHT * 0.4],
  blue: [WIDTH / 4, HEIGHT * 0.85], yellow: [(WIDTH * 3) / 4, HEIGHT * 0.85],
};

module.exports = { openTestWindow, COLORS, QUADRANTS, WIDTH, HEIGHT };
