'use strict';
// The screen as WebRTC video in the operator console (headless Chromium): the console offers, the agent
// answers through the relay, ICE connects over loopback, H.264 frames of the display's size are decoded and
// the video element shows the picture on the agent's display; a click sent over the console's input data
// channel lands in a window there and the video shows the change it makes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openStand } = require('./lib/session');
const { AGENT_PORT } = require('./lib/relay');
const { openConsole, findChromium, WEBRTC_ARGS } = require('./lib/browser');
const { openTestWindow, COLORS, QUADRANTS } = require('./lib/testwindow');
const { near } = require('./lib/screen');
const { waitUntil } = require('./lib/util');

const chromium = findChromium();
const SIZE = { width: 1280, height: 800 };

// The agent with a test window on its display, and the console joined and connected over WebRTC.
async function connect(t) {
  const size = `${SIZE.width}x${SIZE.height}x24`;
  const stand = await openStand(t, { size, env: { MM_WEBRTC_LOOPBACK: '1' } });
  const target = await openTestWindow(t, stand.x.display);
  const page = await openConsole(t, chromium, `http://127.0.0.1:${AGENT_PORT}/`, { args: WEBRTC_ARGS });
  await page.eval(`document.getElementById('join-code').value = ${JSON.stringify(stand.code)}`);
  await page.eval(`document.getElementById('join-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('conn-state').textContent.startsWith('в сессии')`, 10000);
  await page.eval(`window.consoleApp.webrtc.start({ fps: 15, maxWidth: ${SIZE.width} })`);
  await page.waitFor(`window.consoleApp.webrtc.state === 'connected'`, 20000);
  return { stand, target, page };
}

// The colour of a display point in the video element's current frame.
const sampleAt = (x, y) => `(() => {
  const v = document.getElementById('screen-video');
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const d = g.getImageData(Math.floor(${x} * v.videoWidth / ${SIZE.width}),
    Math.floor(${y} * v.videoHeight / ${SIZE.height}), 1, 1).data;
  return [d[0], d[1], d[2]];
})()`;

const stats = (page) => page.eval('window.consoleApp.webrtc.stats()');

test('the console plays the screen over WebRTC and its data-channel input lands', {
  skip: !chromium && 'no chromium on PATH', timeout: 90000,
}, async (t) => {
  const { stand, target, page } = await connect(t);
  const sdp = await page.eval('window.consoleApp.webrtc.pc.remoteDescription.sdp');
  assert.match(sdp, /a=rtpmap:\d+ H264\/90000/);
  assert.match(sdp, /a=msid:mm-screen screen/);
  const video = await waitUntil(async () => {
    const v = await stats(page);
    return v.framesDecoded >= 3 && v.keyFramesDecoded >= 1 && v;
  }, 20000, 'frames to be decoded');
  assert.deepEqual([video.width, video.height], [SIZE.width, SIZE.height]);
  const element = `document.getElementById('screen-video')`;
  await page.waitFor(`${element}.readyState >= 2 && ${element}.videoWidth === ${SIZE.width}`, 10000);
  for (const [color, [px, py]] of Object.entries(QUADRANTS)) {
    const got = await page.eval(sampleAt(px, py));
    assert.ok(near(got, COLORS[color], 60), `the video shows the ${color} quadrant as ${got}`);
  }

  await page.waitFor('window.consoleApp.webrtc.channelsOpen()', 10000);
  const before = (await stats(page)).framesDecoded;
  const [x, y] = QUADRANTS.yellow;
  assert.equal(await page.eval(`window.consoleApp.webrtc.sendInput({ action: 'click', x: ${x / SIZE.width},
    y: ${y / SIZE.height}, button: 'left' })`), true);
  const state = await target.waitFor((s) => s.presses.length === 1, 5000,
    'the data-channel click to reach the page');
  assert.deepEqual(state.presses[0], { x: Math.round(x), y: Math.round(y), button: 0 });
  // A still screen sends no frames; the change the click made does, and the video shows it.
  await waitUntil(async () => (await stats(page)).framesDecoded > before, 10000,
    'frames of the changed screen');
  await waitUntil(async () => near(await page.eval(sampleAt(x, y)), COLORS.magenta, 60), 10000,
    'the video to show the click\'s change');
  assert.match(stand.agent.audit(), /webrtc: согласован видеопоток экрана \(peer=p1\)/);
});
