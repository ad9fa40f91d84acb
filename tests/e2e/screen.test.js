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

const SIZE = { width: 1280, height: 800 };

function showsQuadrants(picture) {
  return Object.entries(QUADRANTS).every(([color, [x, y]]) => near(picture.at(x, y), COLORS[color]));
}

function describe(picture) {
  return JSON.stringify(Object.fromEntries(Object.entries(QUADRANTS).map(([c, [x, y]]) => [c, picture.at(x, y)])));
}

test('a screenshot and the relay stream show what is on the agent\'s display', { timeout: 60000 }, async (t) => {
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
  assert.ok(near(picture.at(w.x + 40, w.y + w.height - 56), [220, 38, 38]), 'the screenshot misses the window');

  const mirror = await ScreenMirror.start(op, { maxWidth: 960, quality: 80 });
  await mirror.waitFor(showsQuadrants, 10000, 'the stream to show the test picture');
  const first = mirror.frames[0];
  assert.deepEqual([first.patch, first.seq, first.logicalW, first.logicalH, first.imageW <= 960],
    [false, 1, SIZE.width, SIZE.height, true]);

  // The picture changes under the stream: the page turns magenta on a press (given here by the X server
  // itself, not by the agent).
  const [x, y] = QUADRANTS.green;
  await xdotool(stand.x.display, ['mousemove', String(x), String(y), 'click', '1']);
  await mirror.waitFor((p) => near(p.at(x, y), COLORS.magenta) && near(p.at(...QUADRANTS.blue), COLORS.magenta),
    10000, 'the stream to show the changed picture');
  assert.ok(mirror.frames.every((f, i) => f.seq === i + 1), 'frames arrived out of order or with gaps');
  assert.ok(near(mirror.picture.at(w.x + 40, w.y + w.height - 56), [220, 38, 38]), 'the window left the stream');
  await page.waitFor((s) => s.presses.length === 1, 5000, 'the page to count the press');
  await mirror.stop();
});
