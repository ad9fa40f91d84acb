'use strict';
// The agent's screen as operators see it: a screenshot and the relay stream both show a known picture on the
// agent's display (and the support window itself), and the stream follows when the picture changes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openStand } = require('./lib/session');
const { Operator } = require('./lib/operator');
const { openTestWindow, COLORS, QUADRANTS } = require('./lib/testwindow');
const { decodeJpeg, Picture, ScreenMirror, near } = require('./lib/screen');
const { xdotool } = require('./lib/window');
const { AGENT_PORT } = require('./lib/relay');
const { openConsole, findChromium } = require('./lib/browser');
const { waitUntil } = require('./lib/util');

const chromium = findChromium();
const SIZE = { width: 1280, height: 800 };

function showsQuadrants(picture) {
  return Object.entries(QUADRANTS).every(([color, [x, y]]) => near(picture.at(x, y), COLORS[color]));
}

function describe(picture) {
  const seen = Object.entries(QUADRANTS).map(([c, [x, y]]) => [c, picture.at(x, y)]);
  return JSON.stringify(Object.fromEntries(seen));
}

test('a screenshot and the relay stream show what is on the agent\'s display', {
  skip: !chromium && 'no chromium on PATH for the test window', timeout: 60000,
}, async (t) => {
  const stand = await openStand(t, { size: `${SIZE.width}x${SIZE.height}x24` });
  const page = await openTestWindow(t, stand.x.display);
  const op = await Operator.join(t, stand.code);

  const shot = await op.request({ type: 'screenshot' });
  assert.equal(shot.error, undefined);
  assert.deepEqual({ w: shot.info.logicalW, h: shot.info.logicalH }, { w: SIZE.width, h: SIZE.height });
  const jpeg = Buffer.from(shot.data, 'base64');
  const picture = new Picture(shot.info.width, shot.info.height, await decodeJpeg(jpeg), shot.info.logicalW,
    shot.info.logicalH);
  assert.ok(showsQuadrants(picture), `the screenshot misses the test picture: ${describe(picture)}`);
  // The support window is on the screen too, with its red "Остановить доступ".
  const w = stand.window;
  const button = [w.x + 40, w.y + w.height - 56];
  assert.ok(near(picture.at(...button), [220, 38, 38]), 'the screenshot misses the window');

  const mirror = await ScreenMirror.start(op, { maxWidth: 960, quality: 80 });
  await mirror.waitFor(showsQuadrants, 10000, 'the stream to show the test picture');
  const first = mirror.frames[0];
  assert.deepEqual([first.patch, first.seq, first.logicalW, first.logicalH, first.imageW <= 960],
    [false, 1, SIZE.width, SIZE.height, true]);

  // The picture changes under the stream: the page turns magenta on a press (given here by the X server
  // itself, not by the agent).
  const [x, y] = QUADRANTS.green;
  await xdotool(stand.x.display, ['mousemove', String(x), String(y), 'click', '1']);
  const changed = (p) => near(p.at(x, y), COLORS.magenta) && near(p.at(...QUADRANTS.blue), COLORS.magenta);
  await mirror.waitFor(changed, 10000, 'the stream to show the changed picture');
  assert.ok(mirror.frames.every((f, i) => f.seq === i + 1), 'frames arrived out of order or with gaps');
  assert.ok(near(mirror.picture.at(...button), [220, 38, 38]), 'the window left the stream');
  await page.waitFor((s) => s.presses.length === 1, 5000, 'the page to count the press');
  await mirror.stop();
});

test('the console draws the streamed screen, and pressing and typing on it reach the agent\'s window', {
  skip: !chromium && 'no chromium on PATH', timeout: 90000,
}, async (t) => {
  const stand = await openStand(t, { size: `${SIZE.width}x${SIZE.height}x24` });
  const target = await openTestWindow(t, stand.x.display);
  const page = await openConsole(t, chromium, `http://127.0.0.1:${AGENT_PORT}/`);
  await page.eval(`document.getElementById('join-code').value = ${JSON.stringify(stand.code)}`);
  await page.eval(`document.getElementById('join-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('conn-state').textContent.startsWith('в сессии')`, 10000);
  const started = await page.eval(`window.consoleApp.screenView.start({ maxWidth: ${SIZE.width},
    quality: 80 })`);
  assert.equal(started.ok, true);

  // The canvas holds the frame in its own pixels; a display point maps by the frame's scale.
  const canvasAt = (x, y) => page.eval(`(() => {
    const v = window.consoleApp.screenView;
    if (!v.frameSize || !v.logicalSize) return null;
    return v.pixel(Math.floor(${x} * v.frameSize.w / v.logicalSize.w),
      Math.floor(${y} * v.frameSize.h / v.logicalSize.h)).slice(0, 3);
  })()`);
  const showing = (color, [x, y]) => async () => {
    const got = await canvasAt(x, y);
    return got && near(got, COLORS[color]);
  };
  for (const [color, point] of Object.entries(QUADRANTS)) {
    await waitUntil(showing(color, point), 10000, `the canvas to show the ${color} quadrant`);
  }
  assert.deepEqual(await page.eval('window.consoleApp.screenView.logicalSize'),
    { w: SIZE.width, h: SIZE.height });

  // A press on the picture, where the red quadrant is, as the browser delivers a user's mouse.
  const [x, y] = QUADRANTS.red;
  const at = await page.eval(`(() => {
    const canvas = document.getElementById('screen-canvas');
    canvas.scrollIntoView({ block: 'center' });
    const r = canvas.getBoundingClientRect();
    return { x: r.left + ${x / SIZE.width} * r.width, y: r.top + ${y / SIZE.height} * r.height };
  })()`);
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
    const button = type === 'mouseMoved' ? 'none' : 'left';
    const buttons = type === 'mousePressed' ? 1 : 0;
    await page.call('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button, buttons, clickCount: 1 });
  }
  const pressed = await target.waitFor((s) => s.presses.length === 1, 5000,
    'the press to reach the agent\'s window');
  assert.ok(Math.abs(pressed.presses[0].x - x) <= 2 && Math.abs(pressed.presses[0].y - y) <= 2,
    `the press landed at ${JSON.stringify(pressed.presses[0])}, not near ${x},${y}`);
  await waitUntil(showing('magenta', [x, y]), 10000, 'the canvas to show the press');

  // Keys typed while the picture has the focus: one "type" message per key.
  await t.test('keys typed on the picture reach the window', async () => {
    for (const ch of 'Да!') {
      await page.call('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch });
      await page.call('Input.dispatchKeyEvent', { type: 'keyUp', key: ch });
    }
    await target.waitFor((s) => s.text === 'Да!', 5000, 'the typed keys to reach the agent\'s window');
    await waitUntil(showing('cyan', [x, y]), 10000, 'the canvas to show the typing');
  });
});
