'use strict';
// The console's screen area in Chromium: what stays shown after the live picture stops, which picture
// takes input and the keyboard, saving what is shown, and the user's pointer over the picture. The agent's side is played by
// the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay, agent } = require('../testing/peers');
const { Browser, findChromium } = require('../testing/browser');

const chromium = findChromium();

function mmf1(seq, w, h, jpeg) {
  const head = Buffer.alloc(16);
  head.write('MMF1', 0, 'latin1');
  [w, h, w, h].forEach((v, i) => head.writeUInt16BE(v, 4 + 2 * i));
  head.writeUInt32BE(seq, 12);
  return Buffer.concat([head, jpeg]);
}

// A canvas's stream in the video element, shown as webrtc.js shows the agent's video; `connected`: as if its
// connection said so, which makes it the live picture.
const showFakeVideo = (connected) => `(() => {
  const c = document.createElement('canvas');
  c.width = 320; c.height = 200;
  c.getContext('2d').fillRect(0, 0, 320, 200);
  const v = document.getElementById('screen-video');
  v.srcObject = c.captureStream(5);
  ${connected ? "window.consoleApp.webrtc.state = 'connected';" : ''}
  window.consoleApp.webrtc.showVideo();
})()`;

// Which of the pictures in #screen-view is shown, and the caption over it.
const SHOWN = `(() => {
  const shown = [...document.querySelectorAll('#screen-view img, #screen-view canvas, #screen-view video')]
    .filter((el) => !el.hidden).map((el) => el.tagName.toLowerCase());
  const caption = document.getElementById('screen-caption');
  return { shown, empty: !document.getElementById('screen-empty').hidden, caption: caption.hidden ? '' : caption.textContent };
})()`;

test('a stopped picture is not left behind, only the live one takes input, the clicked one the keyboard', {
  skip: !chromium && 'no chromium', timeout: 60000,
}, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const inputs = [];
  let shot = '';
  a.ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data);
    if (m.type === 'input') inputs.push(m.action);
    if (!m.id || m.type === 'control_lock') return;
    a.send({ type: 'result', id: m.id, ok: true, exitCode: 0, ...(m.type === 'screenshot' ? { data: shot } : {}) });
  });
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'console-screen-'));
  t.after(() => fs.rmSync(downloads, { recursive: true, force: true }));
  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  await browser.call('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  const page = await browser.open(`http://127.0.0.1:${port}/`);
  await page.eval(`document.getElementById('join-code').value = ${JSON.stringify(a.hello.code)}`);
  await page.eval(`document.getElementById('join-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('conn-state').textContent === 'в сессии (p1)'`);
  shot = await page.eval(`(async () => {
    const c = new OffscreenCanvas(320, 200);
    const g = c.getContext('2d');
    g.fillStyle = '#00ff00';
    g.fillRect(0, 0, 320, 200);
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg' })).arrayBuffer());
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  })()`);
  assert.deepEqual(await page.eval(SHOWN), { shown: [], empty: true, caption: '' });

  // Presses at the middle of whatever picture is shown, as the browser delivers a user's mouse.
  const pressOn = async (selector) => {
    const at = await page.eval(`(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      el.scrollIntoView({ block: 'center' });
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await page.call('Input.dispatchMouseEvent', { type, ...at, button: 'left', buttons: type === 'mousePressed' ? 1 : 0,
        clickCount: 1 });
    }
    await page.call('Input.dispatchKeyEvent', { type: 'keyDown', key: 'x', text: 'x' });
    // A round trip to the agent and back orders what the page sent before it.
    await page.eval(`window.consoleApp.relay.request({ type: 'status', text: 'метка' }).result`);
    return inputs.splice(0);
  };

  // A screenshot says what it is and sends nothing to the user's screen.
  await page.eval(`document.getElementById('screenshot').click()`);
  await page.waitFor(`!document.getElementById('screen-image').hidden && document.getElementById('screen-image').complete`);
  const still = await page.eval(SHOWN);
  assert.deepEqual(still.shown, ['img']);
  assert.match(still.caption, /^снимок экрана от \d\d:\d\d:\d\d — не обновляется, ввод не передаётся$/);
  assert.deepEqual(await pressOn('#screen-image'), []);

  // Saved under a name with its time; the bytes are the screenshot's.
  const name = await page.eval(`window.consoleApp.screenView.save()`);
  assert.match(name, /^экран_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.jpg$/);
  const saved = path.join(downloads, name);
  for (let i = 0; i < 100 && !fs.existsSync(saved); i++) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(fs.readFileSync(saved).equals(Buffer.from(shot, 'base64')));

  // The live picture replaces it, takes input, and the press gives it the keyboard.
  await page.eval(`window.consoleApp.screenView.start()`);
  a.ws.send(mmf1(1, 320, 200, Buffer.from(shot, 'base64')));
  await page.waitFor(`window.consoleApp.screenView.frames === 1`);
  assert.deepEqual(await page.eval(SHOWN), { shown: ['canvas'], empty: false, caption: '' });
  assert.deepEqual(await pressOn('#screen-canvas'), ['mouse_down', 'mouse_up', 'type']);
  assert.equal(await page.eval(`document.activeElement.id`), 'screen-canvas');

  // Stopped: nothing that looks live stays (not the frame, not the old screenshot).
  await page.eval(`window.consoleApp.screenView.stop()`);
  assert.deepEqual(await page.eval(SHOWN), { shown: [], empty: true, caption: '' });
  assert.equal(await page.eval(`document.getElementById('screen-canvas').width`), 0);
  assert.equal(await page.eval(`document.getElementById('screen-save').disabled`), true);

  // The video takes the keyboard when clicked too; "Остановить видео" leaves no picture behind.
  await page.eval(showFakeVideo(false));
  await page.waitFor(`document.getElementById('screen-video').videoWidth === 320`);
  assert.deepEqual((await page.eval(SHOWN)).shown, ['video']);
  await pressOn('#screen-video');
  assert.equal(await page.eval(`document.activeElement.id`), 'screen-video');
  await page.eval(`document.getElementById('webrtc-stop').click()`);
  assert.deepEqual(await page.eval(SHOWN), { shown: [], empty: true, caption: '' });
  assert.equal(await page.eval(`document.getElementById('screen-video').srcObject`), null);
});

// A 4 × 3 shape: opaque colours, one half-transparent pixel and a transparent corner.
const SHAPE = [
  [[255, 0, 0, 255], [0, 255, 0, 255], [0, 0, 255, 255], [0, 0, 0, 0]],
  [[255, 255, 255, 255], [0, 0, 0, 255], [255, 255, 0, 255], [255, 0, 255, 255]],
  [[0, 255, 255, 255], [128, 128, 128, 255], [10, 20, 30, 255], [255, 255, 255, 128]],
];

// Where the pointer's image is, the picture it is drawn over, and the image's own pixels.
const OVERLAY = `(() => {
  const img = document.getElementById('screen-cursor');
  if (img.hidden) return null;
  const r = img.getBoundingClientRect();
  const c = document.createElement('canvas');
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  const rows = [];
  for (let y = 0; y < c.height; y++) {
    const row = [];
    for (let x = 0; x < c.width; x++) row.push([...d.slice((y * c.width + x) * 4, (y * c.width + x) * 4 + 4)]);
    rows.push(row);
  }
  return { left: r.left, top: r.top, width: r.width, height: r.height, rows };
})()`;

const rectOf = (selector) => `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height }; })()`;

// The user's pointer, the test playing the agent: "cursor" messages place an image with the sent pixels over
// the live canvas and over the video, at the sent fractions less the hot spot; nothing is drawn off the
// display or without a live picture.
test('the pointer is drawn where the agent says, with its shape, over the live picture only', {
  skip: !chromium && 'no chromium', timeout: 60000,
}, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  a.ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data);
    if (m.id && m.type !== 'control_lock') a.send({ type: 'result', id: m.id, ok: true, exitCode: 0 });
  });
  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  const page = await browser.joinConsole(port, a.hello.code);

  // The picture (a JPEG) and the shape (a PNG with alpha) made by the page's own encoders.
  const encode = (w, h, type, pixels) => page.eval(`(async () => {
    const c = new OffscreenCanvas(${w}, ${h});
    const g = c.getContext('2d');
    const px = ${JSON.stringify(pixels)};
    if (px) {
      const d = new ImageData(${w}, ${h});
      px.flat(2).forEach((v, i) => { d.data[i] = v; });
      g.putImageData(d, 0, 0);
    } else {
      g.fillStyle = '#204080';
      g.fillRect(0, 0, ${w}, ${h});
    }
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: '${type}' })).arrayBuffer());
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  })()`);
  const jpeg = await encode(320, 200, 'image/jpeg', null);
  const png = await encode(4, 3, 'image/png', SHAPE);

  // Before any live picture a message is kept but not drawn.
  a.send({ type: 'cursor', peerId: 'p1', x: 0.5, y: 0.25, data: png, info: { display: 'd1', hotX: 1, hotY: 2 } });
  await page.waitFor(`window.consoleApp.cursor.messages === 1 && document.getElementById('screen-cursor').naturalWidth === 4`);
  assert.equal(await page.eval(OVERLAY), null);

  // Over the relay's canvas: the hot spot lands on the sent fractions of the picture, the pixels are the sent ones.
  await page.eval(`window.consoleApp.screenView.start()`);
  a.ws.send(mmf1(1, 320, 200, Buffer.from(jpeg, 'base64')));
  await page.waitFor(`window.consoleApp.screenView.frames === 1 && !document.getElementById('screen-cursor').hidden`);
  const near = (got, want, what) => assert.ok(Math.abs(got - want) < 0.6, `${what}: ${got} ≠ ${want}`);
  const check = async (selector, fx, fy, hotX, hotY) => {
    const pic = await page.eval(rectOf(selector));
    const o = await page.eval(OVERLAY);
    assert.ok(o, 'the pointer is drawn');
    const scale = pic.width / 320;
    near(o.left + hotX * scale, pic.left + fx * pic.width, 'x');
    near(o.top + hotY * scale, pic.top + fy * pic.height, 'y');
    near(o.width, 4 * scale, 'width');
    return o;
  };
  const first = await check('#screen-canvas', 0.5, 0.25, 1, 2);
  assert.deepEqual(first.rows.map((row) => row.slice(0, 3)), SHAPE.map((row) => row.slice(0, 3)));
  assert.equal(first.rows[0][3][3], 0);
  assert.ok(Math.abs(first.rows[2][3][3] - 128) <= 1, `alpha ${first.rows[2][3][3]}`);

  // A move without a shape keeps the image; a zero coordinate comes as a missing field.
  a.send({ type: 'cursor', peerId: 'p1', y: 1, info: { display: 'd1' } });
  await page.waitFor(`window.consoleApp.cursor.messages === 2`);
  await check('#screen-canvas', 0, 1, 1, 2);
  // On another display: not drawn; back: drawn again.
  a.send({ type: 'cursor', peerId: 'p1', x: 1.5, y: 0.5, info: { display: 'd1' } });
  await page.waitFor(`document.getElementById('screen-cursor').hidden`);
  a.send({ type: 'cursor', peerId: 'p1', x: 0.75, y: 0.5, info: { display: 'd1' } });
  await page.waitFor(`!document.getElementById('screen-cursor').hidden`);
  await check('#screen-canvas', 0.75, 0.5, 1, 2);
  // The stream stopped: no live picture, no pointer.
  await page.eval(`window.consoleApp.screenView.stop()`);
  await page.waitFor(`document.getElementById('screen-cursor').hidden`);

  // Over the WebRTC video once it is connected (a canvas's stream stands in for the agent's).
  await page.eval(showFakeVideo(true));
  await page.waitFor(`document.getElementById('screen-video').videoWidth === 320`);
  a.send({ type: 'cursor', peerId: 'p1', x: 0.25, y: 0.75, info: { display: 'd1' } });
  await page.waitFor(`window.consoleApp.cursor.messages === 5 && !document.getElementById('screen-cursor').hidden`);
  const overVideo = await check('#screen-video', 0.25, 0.75, 1, 2);
  assert.deepEqual(overVideo.rows, first.rows);
  await page.eval(`document.getElementById('webrtc-stop').click()`);
  await page.waitFor(`document.getElementById('screen-cursor').hidden`);
});

// The display choice, the test playing an agent with two displays: sysinfo's answer fills the list, and the
// display chosen is named by the running stream (asked again at once), the screenshot and the video's offer.
test('the display chosen is the one streamed, captured and offered', {
  skip: !chromium && 'no chromium', timeout: 60000,
}, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const asked = [];
  const displays = [
    { id: 'DUMMY0', name: 'DUMMY0', x: 0, y: 0, width: 1024, height: 768, main: true },
    { id: 'DUMMY1', name: 'DUMMY1', x: 1024, y: 0, width: 800, height: 600, main: false },
  ];
  a.ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data);
    if (!m.id || m.type === 'control_lock') return;
    asked.push(m);
    if (m.type === 'webrtc_offer') {
      a.send({ type: 'result', id: m.id, ok: false, exitCode: 0, error: 'видео здесь не поддерживается' });
      return;
    }
    a.send({ type: 'result', id: m.id, ok: true, exitCode: 0, ...(m.type === 'sysinfo' ? { info: { displays } } : {}) });
  });
  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  const page = await browser.joinConsole(port, a.hello.code);
  const last = (type) => asked.filter((m) => m.type === type).at(-1);
  const until = async (cond) => {
    for (let i = 0; i < 200 && !cond(); i++) await new Promise((resolve) => setTimeout(resolve, 25));
    assert.ok(cond());
  };

  await page.eval(`document.getElementById('sysinfo').click()`);
  await page.waitFor(`document.getElementById('stream-display').options.length === 2`);
  assert.deepEqual(await page.eval(`[...document.getElementById('stream-display').options].map((o) => [o.value, o.text])`),
    [['', 'основной: DUMMY0 (1024×768)'], ['DUMMY1', 'DUMMY1 (800×600)']]);

  // The main display is not named: an agent without displays understands the request as before.
  await page.eval(`window.consoleApp.screenView.start()`);
  await until(() => last('stream_ctrl'));
  assert.equal(last('stream_ctrl').display, undefined);

  const choose = (id) => page.eval(`(() => {
    const s = document.getElementById('stream-display');
    s.value = ${JSON.stringify(id)};
    s.dispatchEvent(new Event('change'));
  })()`);
  await choose('DUMMY1');
  await until(() => last('stream_ctrl').display === 'DUMMY1');
  assert.equal(last('stream_ctrl').streamActive, true);
  await page.eval(`document.getElementById('screenshot').click()`);
  await until(() => last('screenshot'));
  assert.equal(last('screenshot').display, 'DUMMY1');
  await page.eval(`document.getElementById('webrtc-start').click()`);
  await until(() => last('webrtc_offer'));
  assert.equal(last('webrtc_offer').display, 'DUMMY1');

  // Back to the main one: named by nobody again.
  await choose('');
  await until(() => asked.filter((m) => m.type === 'stream_ctrl').length === 3);
  assert.equal(last('stream_ctrl').display, undefined);
});
