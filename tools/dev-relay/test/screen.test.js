'use strict';
// The console's live screen in a real Chromium against the real relay; the test plays the agent and sends
// binary frames the way it does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startRelay, agent } = require('../testing/peers');
const { Browser, findChromium } = require('../testing/browser');

const chromium = findChromium();

function mmf1(seq, logicalW, logicalH, w, h, jpeg) {
  const head = Buffer.alloc(16);
  head.write('MMF1', 0, 'latin1');
  [logicalW, logicalH, w, h].forEach((v, i) => head.writeUInt16BE(v, 4 + 2 * i));
  head.writeUInt32BE(seq, 12);
  return Buffer.concat([head, jpeg]);
}

function mmf2(seq, logicalW, logicalH, frameW, frameH, x, y, w, h, jpeg) {
  const head = Buffer.alloc(24);
  head.write('MMF2', 0, 'latin1');
  [logicalW, logicalH, frameW, frameH, x, y, w, h].forEach((v, i) => head.writeUInt16BE(v, 4 + 2 * i));
  head.writeUInt32BE(seq, 20);
  return Buffer.concat([head, jpeg]);
}

const near = (got, want) => want.every((v, i) => Math.abs(got[i] - v) <= 12);

test('the console draws whole frames and patches, acknowledges them and changes the stream', {
  skip: !chromium && 'no chromium', timeout: 60000,
}, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  const page = await browser.open(`http://127.0.0.1:${port}/`);

  // JPEGs of one colour, made by the page's own encoder.
  const jpeg = async (w, h, color) => Buffer.from(await page.eval(`(async () => {
    const c = new OffscreenCanvas(${w}, ${h});
    const g = c.getContext('2d');
    g.fillStyle = ${JSON.stringify(color)};
    g.fillRect(0, 0, ${w}, ${h});
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg', quality: 0.95 })).arrayBuffer());
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  })()`), 'base64');

  await page.eval(`document.getElementById('join-code').value = ${JSON.stringify(a.hello.code)}`);
  await page.eval(`document.getElementById('join-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('conn-state').textContent === 'в сессии (p1)'`);

  // The operator picks 10 fps, 1280 px and quality 50, then starts watching.
  await page.eval(`(() => {
    document.getElementById('stream-fps').value = '10';
    document.getElementById('stream-width').value = '1280';
    document.getElementById('stream-quality').value = '50';
    document.getElementById('stream-form').requestSubmit();
  })()`);
  const ctrl = await a.next((m) => m.type === 'stream_ctrl');
  assert.deepEqual([ctrl.streamActive, ctrl.fps, ctrl.maxWidth, ctrl.quality, ctrl.supportPatch, ctrl.peerId],
    [true, 10, 1280, 50, true, 'p1']);
  a.send({ type: 'result', id: ctrl.id, ok: true, exitCode: 0 });

  a.ws.send(mmf1(1, 1440, 900, 64, 48, await jpeg(64, 48, '#ff0000')));
  assert.equal((await a.next((m) => m.type === 'frame_ack')).seq, 1);
  await page.waitFor(`window.consoleApp.screenView.frames === 1`);
  assert.deepEqual(await page.eval(`[document.getElementById('screen-canvas').width,
    document.getElementById('screen-canvas').height]`), [64, 48]);
  assert.ok(near(await page.eval(`window.consoleApp.screenView.pixel(40, 40)`), [255, 0, 0, 255]));

  a.ws.send(mmf2(2, 1440, 900, 64, 48, 16, 16, 16, 16, await jpeg(16, 16, '#0000ff')));
  assert.equal((await a.next((m) => m.type === 'frame_ack')).seq, 2);
  await page.waitFor(`window.consoleApp.screenView.frames === 2`);
  assert.ok(near(await page.eval(`window.consoleApp.screenView.pixel(24, 24)`), [0, 0, 255, 255]));
  assert.ok(near(await page.eval(`window.consoleApp.screenView.pixel(40, 40)`), [255, 0, 0, 255]));

  // A motion frame of another size replaces the picture; a broken frame is still acknowledged.
  a.ws.send(mmf1(3, 1440, 900, 32, 24, await jpeg(32, 24, '#00ff00')));
  a.ws.send(mmf1(4, 1440, 900, 32, 24, Buffer.from('not a jpeg')));
  assert.equal((await a.next((m) => m.type === 'frame_ack')).seq, 3);
  assert.equal((await a.next((m) => m.type === 'frame_ack')).seq, 4);
  assert.deepEqual(await page.eval(`window.consoleApp.screenView.frameSize`), { w: 32, h: 24 });
  assert.ok(near(await page.eval(`window.consoleApp.screenView.pixel(5, 5)`), [0, 255, 0, 255]));

  // A changed setting goes out at once while watching; stopping says streamActive false.
  await page.eval(`(() => {
    const s = document.getElementById('stream-fps');
    s.value = '24';
    s.dispatchEvent(new Event('change'));
  })()`);
  const again = await a.next((m) => m.type === 'stream_ctrl');
  assert.deepEqual([again.streamActive, again.fps, again.maxWidth], [true, 24, 1280]);
  a.send({ type: 'result', id: again.id, ok: true, exitCode: 0 });
  await page.eval(`document.getElementById('stream-form').requestSubmit()`);
  const stop = await a.next((m) => m.type === 'stream_ctrl');
  assert.equal(stop.streamActive, false);
});

test('a WebRTC video that cannot start says why and shows the screen through the relay', {
  skip: !chromium && 'no chromium', timeout: 60000,
}, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  const page = await browser.joinConsole(port, a.hello.code);

  await page.eval(`document.getElementById('webrtc-start').click()`);
  const offer = await a.next('webrtc_offer');
  a.send({ type: 'webrtc_answer', id: offer.id, peerId: 'p1', error: 'webrtcstream: нет видео H264' });
  const ctrl = await a.next('stream_ctrl');
  assert.equal(ctrl.streamActive, true);
  await page.waitFor(`document.getElementById('webrtc-status').textContent ===
    'видео WebRTC не работает: webrtcstream: нет видео H264; экран показывается через сервер'`);
  assert.equal(await page.eval(`document.getElementById('webrtc-status').className`), 'bad');
  assert.equal(await page.eval(`document.getElementById('screen-video').hidden`), true);
});
