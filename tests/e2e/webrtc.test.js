'use strict';
// The screen as WebRTC video in a real browser: the console page offers, the agent answers through the
// relay, ICE connects and H.264 frames of the display's size are decoded; a click sent over the
// "input-reliable" data channel lands in a window there and the change it makes arrives as new frames.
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

// Runs in the page: a receive-only video transceiver and the two input channels; the offer goes out once
// ICE gathering is complete (no trickle from this side), the agent's candidates trickle in.
const CONNECT = `(async () => {
  const app = window.consoleApp;
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', { direction: 'recvonly' });
  const move = pc.createDataChannel('input-move', { ordered: false, maxRetransmits: 0 });
  const reliable = pc.createDataChannel('input-reliable');
  const early = [];
  let answered = false;
  app.webrtc.onIce = (msg) => (answered ? pc.addIceCandidate(msg.candidate) : early.push(msg.candidate));
  const video = document.getElementById('screen-video');
  video.muted = true;
  pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); video.play(); };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
  });
  const answer = await app.relay.request({ type: 'webrtc_offer', sdp: pc.localDescription.sdp, fps: 15,
    maxWidth: ${SIZE.width} }).result;
  if (answer.type !== 'webrtc_answer' || !answer.ok) throw new Error('offer refused: ' + JSON.stringify(answer));
  await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  answered = true;
  for (const c of early) await pc.addIceCandidate(c);
  window.e2e = { pc, video, move, reliable, answer };
  return answer.sdp;
})()`;

// The receiver's view of the video: decoder statistics of the one inbound video stream.
const VIDEO_STATS = `(async () => {
  const stats = await window.e2e.pc.getStats();
  for (const s of stats.values()) {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      return { framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0, width: s.frameWidth,
        height: s.frameHeight, codec: stats.get(s.codecId)?.mimeType };
    }
  }
  return { framesDecoded: 0 };
})()`;

// Waits until the decoder statistics satisfy `test`.
function waitForVideo(page, test, what) {
  return waitUntil(async () => test(await page.eval(VIDEO_STATS)), 20000, what);
}

// The agent with a test window on its display, and the console joined and connected over WebRTC.
async function connect(t) {
  const stand = await openStand(t, { size: `${SIZE.width}x${SIZE.height}x24`, env: { MM_WEBRTC_LOOPBACK: '1' } });
  const target = await openTestWindow(t, stand.x.display);
  const page = await openConsole(t, chromium, `http://127.0.0.1:${AGENT_PORT}/`, { args: WEBRTC_ARGS });
  await page.eval(`document.getElementById('join-code').value = ${JSON.stringify(stand.code)}`);
  await page.eval(`document.getElementById('join-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('conn-state').textContent.startsWith('в сессии')`, 10000);
  const sdp = await page.eval(CONNECT);
  await page.waitFor(`window.e2e.pc.connectionState === 'connected'`, 20000);
  return { stand, target, page, sdp };
}

test('WebRTC video of the screen is decoded in the browser and input over its data channel lands', {
  skip: !chromium && 'no chromium on PATH', timeout: 90000,
}, async (t) => {
  const { stand, target, page, sdp } = await connect(t);
  assert.match(sdp, /a=rtpmap:\d+ H264\/90000/);
  assert.match(sdp, /a=msid:mm-screen screen/);
  await waitForVideo(page, (v) => v.framesDecoded >= 3 && v.keyFramesDecoded >= 1, 'frames to be decoded');
  const video = await page.eval(VIDEO_STATS);
  assert.deepEqual([video.codec, video.width, video.height], ['video/H264', SIZE.width, SIZE.height]);

  const [x, y] = QUADRANTS.yellow;
  await page.eval(`window.e2e.reliable.readyState === 'open' || new Promise((r) => window.e2e.reliable.onopen = r)`);
  const before = (await page.eval(VIDEO_STATS)).framesDecoded;
  await page.eval(`window.e2e.reliable.send(JSON.stringify({ action: 'click', x: ${x / SIZE.width}, y: ${y / SIZE.height},
    button: 'left' }))`);
  const state = await target.waitFor((s) => s.presses.length === 1, 5000, 'the data-channel click to reach the page');
  assert.deepEqual(state.presses[0], { x: Math.round(x), y: Math.round(y), button: 0 });
  // A still screen sends no frames; the change the click made does.
  await waitForVideo(page, (v) => v.framesDecoded > before, 'frames of the changed screen');
  assert.match(stand.agent.audit(), /webrtc: согласован видеопоток экрана \(peer=p1\)/);
});

// The colour of a display point in the video element's current frame.
const sampleAt = (x, y) => `(() => {
  const v = window.e2e.video;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const d = g.getImageData(Math.floor(${x} * v.videoWidth / ${SIZE.width}), Math.floor(${y} * v.videoHeight / ${SIZE.height}),
    1, 1).data;
  return [d[0], d[1], d[2]];
})()`;

test('the WebRTC video element shows the picture on the agent\'s display', {
  skip: !chromium && 'no chromium on PATH', timeout: 90000,
  // The answer's a=ssrc-group:FID names SSRC 0 as the primary and the media arrives on an SSRC the SDP
  // never names, so the browser decodes it on an unsignalled stream that feeds no track.
  todo: 'webrtcstream: the SDP answer does not signal the SSRC the video is sent on',
}, async (t) => {
  const { page } = await connect(t);
  await page.waitFor(`window.e2e.video.readyState >= 2 && window.e2e.video.videoWidth > 0`, 10000);
  for (const [color, [x, y]] of Object.entries(QUADRANTS)) {
    const got = await page.eval(sampleAt(x, y));
    assert.ok(near(got, COLORS[color], 60), `the ${color} quadrant shows as ${got}`);
  }
});
