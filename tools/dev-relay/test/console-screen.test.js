'use strict';
// The console's screen area in Chromium: what stays shown after the live picture stops, which picture
// takes input and the keyboard, and saving what is shown. The agent's side is played by the test.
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
  await page.eval(`(() => {
    const c = document.createElement('canvas');
    c.width = 320; c.height = 200;
    c.getContext('2d').fillRect(0, 0, 320, 200);
    const v = document.getElementById('screen-video');
    v.srcObject = c.captureStream(5);
    window.consoleApp.webrtc.showVideo();
  })()`);
  await page.waitFor(`document.getElementById('screen-video').videoWidth === 320`);
  assert.deepEqual((await page.eval(SHOWN)).shown, ['video']);
  await pressOn('#screen-video');
  assert.equal(await page.eval(`document.activeElement.id`), 'screen-video');
  await page.eval(`document.getElementById('webrtc-stop').click()`);
  assert.deepEqual(await page.eval(SHOWN), { shown: [], empty: true, caption: '' });
  assert.equal(await page.eval(`document.getElementById('screen-video').srcObject`), null);
});
