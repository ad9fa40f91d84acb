'use strict';
// The console's remote input in Chromium: real pointer, wheel and key events (through the DevTools
// protocol) over the screen picture, and the panel's calls; the agent's side is played by the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startRelay, agent } = require('../testing/peers');
const { Browser, findChromium } = require('../testing/browser');

const chromium = findChromium();

test('pointer, wheel and keys over the screen become input messages', { skip: !chromium && 'no chromium',
  timeout: 60000 }, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const inputs = [];
  let clipboard = '';
  a.ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data);
    if (m.type === 'input') inputs.push(m);
    if (!m.id || m.type === 'control_lock') return;
    const answer = { type: 'result', id: m.id, ok: true, exitCode: 0 };
    if (m.type === 'clipboard_set') clipboard = m.text;
    if (m.type === 'clipboard_get') answer.text = clipboard;
    if (m.action === 'paste' && m.text === '') Object.assign(answer, { ok: false, error: 'пусто', exitCode: -1 });
    a.send(answer);
  });
  const waitInputs = async (n) => {
    for (let i = 0; i < 250 && inputs.length < n; i++) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.ok(inputs.length >= n, `expected ${n} input messages, got ${JSON.stringify(inputs)}`);
    return inputs.splice(0, n).map(({ type, id, peerId, ...rest }) => rest);
  };

  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  const page = await browser.joinConsole(port, a.hello.code);

  // The relay stream's canvas while watching, 400 × 300 in the page's top-left corner.
  await page.eval(`window.consoleApp.screenView.start()`);
  await page.eval(`(() => {
    const c = document.querySelector('#screen-view canvas');
    c.width = 800; c.height = 600;
    c.style.cssText = 'position: fixed; left: 0; top: 0; width: 400px; height: 300px; z-index: 10';
  })()`);
  const mouse = (type, x, y, extra = {}) => page.call('Input.dispatchMouseEvent', { type, x, y, ...extra });

  await mouse('mouseMoved', 100, 75);
  assert.deepEqual(await waitInputs(1), [{ action: 'mouse_move', x: 0.25, y: 0.25 }]);

  await mouse('mousePressed', 200, 150, { button: 'left', buttons: 1, clickCount: 1 });
  await mouse('mouseMoved', 300, 225, { button: 'left', buttons: 1 });
  await page.eval('new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))');
  await mouse('mouseReleased', 300, 225, { button: 'left', buttons: 0, clickCount: 1 });
  assert.deepEqual(await waitInputs(3), [
    { action: 'mouse_down', button: 'left', x: 0.5, y: 0.5 },
    { action: 'mouse_drag', button: 'left', x: 0.75, y: 0.75 },
    { action: 'mouse_up', button: 'left', x: 0.75, y: 0.75 },
  ]);

  await mouse('mousePressed', 380, 270, { button: 'right', buttons: 2, clickCount: 1 });
  await mouse('mouseReleased', 380, 270, { button: 'right', buttons: 0, clickCount: 1 });
  assert.deepEqual(await waitInputs(2), [
    { action: 'mouse_down', button: 'right', x: 0.95, y: 0.9 },
    { action: 'mouse_up', button: 'right', x: 0.95, y: 0.9 },
  ]);

  // The browser's "down" is the agent's negative deltaY.
  await mouse('mouseWheel', 50, 50, { deltaX: 0, deltaY: 120 });
  await mouse('mouseWheel', 50, 50, { deltaX: -30, deltaY: 0 });
  assert.deepEqual(await waitInputs(2), [
    { action: 'scroll', deltaX: 0, deltaY: -120 },
    { action: 'scroll', deltaX: 30, deltaY: 0 },
  ]);

  // Keys go to the picture that has the focus (the click above gave it).
  const key = (params) => page.call('Input.dispatchKeyEvent', { type: 'keyDown', ...params });
  await key({ key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
  await key({ key: 'ж', code: 'Semicolon', text: 'ж' });
  // Ctrl+C on a Russian layout: the key says "с", its place says "c".
  await key({ key: 'с', code: 'KeyC', modifiers: 2, windowsVirtualKeyCode: 67 });
  await key({ key: 'ArrowLeft', code: 'ArrowLeft', modifiers: 8, windowsVirtualKeyCode: 37 });
  await key({ key: 'Shift', code: 'ShiftLeft', modifiers: 8, windowsVirtualKeyCode: 16 });
  await key({ key: ' ', code: 'Space', text: ' ', windowsVirtualKeyCode: 32 });
  assert.deepEqual(await waitInputs(5), [
    { action: 'key', key: 'enter', modifiers: [] },
    { action: 'type', text: 'ж' },
    { action: 'key', key: 'c', modifiers: ['ctrl'] },
    { action: 'key', key: 'arrowleft', modifiers: ['shift'] },
    { action: 'type', text: ' ' },
  ]);

  // The calls scripts and tests use, and the panel.
  const app = 'window.consoleApp.remoteInput';
  assert.equal((await page.eval(`${app}.click(0.1, 0.2)`)).ok, true);
  await page.eval(`${app}.dblclick(0.3, 0.4, 'right')`);
  await page.eval(`${app}.drag({ x: 0.1, y: 0.1 }, { x: 0.9, y: 0.9 })`);
  await page.eval(`${app}.key('ctrl+alt+delete')`);
  await page.eval(`${app}.key('a', ['shift'], true)`);
  await page.eval(`${app}.scroll(0, -240)`);
  assert.deepEqual(await waitInputs(8), [
    { action: 'click', x: 0.1, y: 0.2, button: 'left' },
    { action: 'dblclick', x: 0.3, y: 0.4, button: 'right' },
    { action: 'mouse_down', x: 0.1, y: 0.1, button: 'left' },
    { action: 'mouse_drag', x: 0.9, y: 0.9, button: 'left' },
    { action: 'mouse_up', x: 0.9, y: 0.9, button: 'left' },
    { action: 'key', key: 'ctrl+alt+delete', modifiers: [] },
    { action: 'key', key: 'a', modifiers: ['shift'], down: true },
    { action: 'scroll', deltaX: 0, deltaY: -240 },
  ]);

  await page.eval(`document.getElementById('input-text').value = 'Привет, мир! ✓'`);
  await page.eval(`document.getElementById('input-text-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('input-status').textContent === 'набор: готово'`);
  await page.eval(`document.getElementById('input-paste').click()`);
  await page.waitFor(`document.getElementById('input-status').textContent === 'вставка: готово'`);
  await page.eval(`document.getElementById('input-key').value = 'cmd+v'`);
  await page.eval(`document.getElementById('input-key-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('input-status').textContent === 'cmd+v: готово'`);
  assert.deepEqual(await waitInputs(3), [
    { action: 'type', text: 'Привет, мир! ✓' },
    { action: 'paste', text: 'Привет, мир! ✓' },
    { action: 'key', key: 'cmd+v', modifiers: [] },
  ]);
  const failed = await page.eval(`${app}.paste('')`);
  assert.equal(failed.error, 'пусто');

  assert.equal((await page.eval(`${app}.clipboardSet('буфер ✓')`)).ok, true);
  assert.equal(clipboard, 'буфер ✓');
  assert.equal((await page.eval(`${app}.clipboardGet()`)).text, 'буфер ✓');
  assert.equal(await page.eval(`document.getElementById('clipboard-text').value`), 'буфер ✓');
});
