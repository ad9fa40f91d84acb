'use strict';
// Remote input from an operator reaching a real window on the agent's display: clicks at the right point
// with the right button, typed text (Cyrillic included) and key combinations; the changes show on the
// streamed screen; an operator without control is refused and injects nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openStand } = require('./lib/session');
const { Operator } = require('./lib/operator');
const { openTestWindow, COLORS, QUADRANTS } = require('./lib/testwindow');
const { ScreenMirror, near } = require('./lib/screen');
const { sleep } = require('./lib/util');
const { findChromium } = require('./lib/browser');

const NO_WINDOW = !findChromium() && 'no chromium on PATH for the test window';

const SIZE = { width: 1280, height: 800 };

test('clicks and typing reach a window on the agent\'s display and show on the stream', { skip: NO_WINDOW,
  timeout: 60000 }, async (t) => {
    const stand = await openStand(t, { size: `${SIZE.width}x${SIZE.height}x24` });
    const page = await openTestWindow(t, stand.x.display);
    const ivan = await Operator.join(t, stand.code, 'Иван');
    const maria = await Operator.join(t, stand.code, 'Мария');
    const mirror = await ScreenMirror.start(ivan);
    await mirror.waitFor((p) => near(p.at(...QUADRANTS.red), COLORS.red), 10000,
      'the stream to show the page');
    const input = async (op, fields) => {
      const r = await op.request({ type: 'input', ...fields });
      assert.deepEqual([r.error, r.ok], [undefined, true], JSON.stringify(fields));
    };

    // A fraction of the display and an absolute point; DOM buttons: 0 left, 2 right.
    const [rx, ry] = QUADRANTS.red;
    await input(ivan, { action: 'click', x: rx / SIZE.width, y: ry / SIZE.height, button: 'left' });
    const [gx, gy] = QUADRANTS.green;
    await input(ivan, { action: 'rightclick', x: gx, y: gy });
    const pressed = await page.waitFor((s) => s.presses.length === 2, 5000, 'both presses to reach the page');
    assert.deepEqual(pressed.presses, [{ x: Math.round(rx), y: Math.round(ry), button: 0 },
      { x: Math.round(gx), y: Math.round(gy), button: 2 }]);
    await mirror.waitFor((p) => near(p.at(rx, ry), COLORS.magenta), 10000, 'the stream to show the press');

    await input(ivan, { action: 'type', text: 'Привет, мир 42' });
    await page.waitFor((s) => s.text === 'Привет, мир 42', 5000, 'the typed text to reach the page');
    await mirror.waitFor((p) => near(p.at(rx, ry), COLORS.cyan), 10000, 'the stream to show the typing');
    await input(ivan, { action: 'key', key: 'backspace' });
    await page.waitFor((s) => s.text === 'Привет, мир 4', 5000, 'backspace to reach the page');
    // Named keys are fixed key codes: select all, then "x" replaces the text.
    await input(ivan, { action: 'key', key: 'ctrl+a' });
    await input(ivan, { action: 'key', key: 'x' });
    await page.waitFor((s) => s.text === 'x', 5000, 'ctrl+a and x to replace the text');

    ivan.send({ type: 'take_control' });
    await maria.next((m) => m.type === 'control_state' && m.locked);
    const refused = await maria.request({ type: 'input', action: 'type', text: 'чужое' });
    // Session-level refusals carry exitCode 0 (they are not commands).
    assert.deepEqual([refused.error, refused.exitCode, refused.ok], ['CONTROL_LOCKED', 0, undefined]);
    await input(ivan, { action: 'key', key: 'y' });
    await page.waitFor((s) => s.text === 'xy', 5000, 'the holder\'s key to reach the page');
    assert.equal((await page.state()).text, 'xy', 'the refused operator\'s text reached the page');
  });

// Typed characters borrow spare key codes and rebind them; a pause between bursts lets those bindings lapse
// and be reused for other characters, and single characters come one message each (as a console sends
// keys). The receiving window must still get exactly what was typed.
test('text typed in bursts with pauses, and key by key, arrives exactly', {
  skip: NO_WINDOW, timeout: 60000,
}, async (t) => {
  const stand = await openStand(t, { size: `${SIZE.width}x${SIZE.height}x24` });
  const page = await openTestWindow(t, stand.x.display);
  const op = await Operator.join(t, stand.code);
  const [x, y] = QUADRANTS.red;
  assert.equal((await op.request({ type: 'input', action: 'click', x, y })).ok, true);
  await page.waitFor((s) => s.presses.length === 1, 5000, 'the click that focuses the page');
  // Pauses around the time the agent keeps a spare key code bound, and none at all.
  const bursts = [['Привет', 400], ['ok', 400], ['мир', 50], ['xy', 0], ['Ёж', 400], ['ab', 0],
    ...[...'Да!'].map((c) => [c, 0])];
  for (const [text, pause] of bursts) {
    assert.equal((await op.request({ type: 'input', action: 'type', text })).ok, true);
    await sleep(pause);
  }
  const want = bursts.map(([text]) => text).join('');
  await page.waitFor((s) => s.text === want, 5000, 'all the bursts to arrive as typed');
});
