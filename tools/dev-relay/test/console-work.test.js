'use strict';
// The console's command and transfer panels in Chromium against the real relay, the agent played by the
// test: output cut at the agent's cap, long output shown without putting it all in the page, an upload
// cancelled halfway, and the agent's errors in the operator's words.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startRelay, agent } = require('../testing/peers');
const { Browser, findChromium } = require('../testing/browser');

const chromium = findChromium();
const MiB = 1024 * 1024;
const CAP = 4 * MiB; // what the agent keeps of each output stream

async function openConsole(t, port, code) {
  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  const page = await browser.open(`http://127.0.0.1:${port}/`);
  await page.eval(`document.getElementById('join-code').value = ${JSON.stringify(code)}`);
  await page.eval(`document.getElementById('join-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('conn-state').textContent === 'в сессии (p1)'`);
  return page;
}

test('agent errors are shown in Russian, wire form and all', { skip: !chromium && 'no chromium', timeout: 60000 },
  async (t) => {
    const { port } = await startRelay(t);
    const a = await agent(port);
    const page = await openConsole(t, port, a.hello.code);
    const cases = [
      ['CONTROL_LOCKED: управление перехвачено', 'управление перехвачено другим специалистом'],
      ['CONTROL_LOCKED', 'управление у другого специалиста: сначала возьмите управление'],
      ['open /nonexistent/file.txt: No such file or directory', 'файл не найден: /nonexistent/file.txt'],
      ['не удалось определить Рабочий стол: stat /home/u/Desktop: Permission denied',
        'не удалось определить Рабочий стол: нет доступа: /home/u/Desktop'],
      ['write /media/usb/x.bin: No space left on device', 'на диске нет места: /media/usb/x.bin'],
      ['ошибка: context canceled', 'ошибка: отменено'],
      ['context deadline exceeded', 'время ожидания истекло'],
      ['UNKNOWN_CODE: что-то своё', 'что-то своё'],
      ['пользователь запретил передачу файлов', 'пользователь запретил передачу файлов'],
    ];
    assert.deepEqual(await page.eval(`${JSON.stringify(cases.map(([wire]) => wire))}
      .map((e) => window.consoleApp.readableError(e))`), cases.map(([, shown]) => shown));

    // Through the panels: the wire form reaches the page, the operator reads the translation.
    a.ws.on('message', (data) => {
      const m = JSON.parse(data);
      if (m.type === 'download') {
        a.send({ type: 'result', id: m.id, ok: false, exitCode: -1,
                 error: `open ${m.path}: No such file or directory` });
      }
      if (m.type === 'exec') a.send({ type: 'result', id: m.id, ok: false, exitCode: -1, error: 'CONTROL_LOCKED: управление перехвачено' });
    });
    await page.eval(`document.getElementById('download-path').value = '/nonexistent/file.txt'`);
    await page.eval(`document.getElementById('download-form').requestSubmit()`);
    await page.waitFor(`document.getElementById('download-status').textContent.startsWith('ошибка')`);
    assert.equal(await page.eval(`document.getElementById('download-status').textContent`),
      'ошибка: файл не найден: /nonexistent/file.txt');
    await page.eval(`document.getElementById('exec-cmd').value = 'id'`);
    await page.eval(`document.getElementById('exec-form').requestSubmit()`);
    await page.waitFor(`document.getElementById('exec-status').textContent.startsWith('код завершения')`);
    assert.equal(await page.eval(`document.getElementById('exec-status').textContent`),
      'код завершения: -1 — управление перехвачено другим специалистом');
    assert.match(await page.eval(`document.getElementById('log').textContent`),
      /скачивание «\/nonexistent\/file\.txt» — ошибка: файл не найден: \/nonexistent\/file\.txt/);
  });

test('output at the cap is marked cut and shown a screenful at a time; a short one as it is', {
  skip: !chromium && 'no chromium', timeout: 60000,
}, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  // Lines "строка N" up to exactly the cap in bytes (Cyrillic: two bytes a letter), the last one cut short.
  const lines = [];
  for (let i = 1, bytes = 0; bytes < CAP + 100; i++) {
    lines.push(`строка ${i}\n`);
    bytes += Buffer.byteLength(lines.at(-1));
  }
  const atCap = Buffer.from(lines.join('')).subarray(0, CAP).toString('utf8'); // a letter cut in two: U+FFFD
  const outputs = { big: { stdout: atCap, stderr: 'ошибка\n' }, short: { stdout: 'x'.repeat(CAP - 10), stderr: '' } };
  let release = null;
  a.ws.on('message', (data) => {
    const m = JSON.parse(data);
    if (m.type !== 'exec') return;
    const answer = () => a.send({ type: 'result', id: m.id, ok: true, exitCode: 0, ...outputs[m.cmd] });
    if (m.cmd === 'big') release = answer;
    else answer();
  });
  const page = await openConsole(t, port, a.hello.code);
  const run = (cmd) => page.eval(`(() => {
    document.getElementById('exec-cmd').value = ${JSON.stringify(cmd)};
    document.getElementById('exec-form').requestSubmit();
  })()`);

  // While it runs, the time it has taken.
  await run('big');
  await page.waitFor(`document.getElementById('exec-status').textContent === 'выполняется… 1 с'`);
  release();
  await page.waitFor(`document.getElementById('exec-status').textContent === 'код завершения: 0'`);
  assert.equal(await page.eval(`document.getElementById('exec-stdout-cut').hidden`), false);
  assert.match(await page.eval(`document.getElementById('exec-stdout-cut').textContent`), /^вывод обрезан/);
  assert.equal(await page.eval(`document.getElementById('exec-stderr-cut').hidden`), true);
  assert.match(await page.eval(`document.getElementById('exec-elapsed').textContent`), /^за [\d,]+ с, вывод обрезан$/);

  // The page holds a screenful of rows, not 4 MiB of text; scrolled to the end it shows the last lines.
  const rendered = () => page.eval(`document.getElementById('exec-stdout').textContent`);
  assert.ok((await rendered()).length < 2000, `${(await rendered()).length} characters in the page`);
  assert.match(await rendered(), /^строка 1\nстрока 2\n/);
  assert.equal(await page.eval(`window.consoleApp.execOutput.stdout.text.length`), atCap.length);
  await page.eval(`(() => {
    const el = document.getElementById('exec-stdout');
    el.scrollTop = el.scrollHeight;
  })()`);
  const lastRow = atCap.slice(atCap.lastIndexOf('\n') + 1);
  const before = atCap.slice(0, atCap.lastIndexOf('\n'));
  const lastWhole = before.slice(before.lastIndexOf('\n') + 1);
  await page.waitFor(`document.getElementById('exec-stdout').textContent.endsWith(${JSON.stringify(`${lastWhole}\n${lastRow}`)})`);

  // Just under the cap: long, shown the same way, but not cut.
  await run('short');
  await page.waitFor(`document.getElementById('exec-status').textContent === 'код завершения: 0'`);
  assert.equal(await page.eval(`document.getElementById('exec-stdout-cut').hidden`), true);
  assert.ok((await rendered()).length < 10000);
  assert.equal(await page.eval(`document.getElementById('exec-elapsed').textContent.includes('обрезан')`), false);
});

test('an upload cancelled halfway sends no more chunks, never the final one, and a cancel of its path', {
  skip: !chromium && 'no chromium', timeout: 60000,
}, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const chunks = [];
  const cancels = [];
  let held = null;
  a.ws.on('message', (data) => {
    const m = JSON.parse(data);
    if (m.type === 'status') a.send({ type: 'result', id: m.id, ok: true, exitCode: 0 });
    if (m.type === 'cancel') {
      cancels.push(m.path);
      a.send({ type: 'result', id: m.id, ok: true, exitCode: 0 });
    }
    if (m.type !== 'upload') return;
    chunks.push({ offset: m.offset, final: m.final });
    const answer = () => a.send({ type: 'result', id: m.id, ok: true, exitCode: 0 });
    // The second chunk's answer waits until the operator has pressed "Отменить".
    if (chunks.length === 2) held = answer;
    else answer();
  });
  const page = await openConsole(t, port, a.hello.code);
  await page.eval(`(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(${5 * MiB})], 'большой.bin'));
    document.getElementById('upload-file').files = dt.files;
    document.getElementById('upload-form').requestSubmit();
  })()`);
  for (let i = 0; i < 250 && !held; i++) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.ok(held, 'the second chunk never came');
  assert.match(await page.eval(`document.getElementById('upload-status').textContent`), /^1 МиБ из 5 МиБ/);
  assert.equal(await page.eval(`document.getElementById('upload-cancel').disabled`), false);
  await page.eval(`document.getElementById('upload-cancel').click()`);
  held();
  await page.waitFor(`document.getElementById('upload-status').textContent.startsWith('отправка отменена')`);
  assert.equal(await page.eval(`document.getElementById('upload-status').textContent`),
    'отправка отменена, передано 2 МиБ из 5 МиБ');
  assert.equal(await page.eval(`document.getElementById('upload-cancel').disabled`), true);
  // A round trip to the agent: anything the page still sent would have arrived before its answer.
  await page.eval(`window.consoleApp.relay.request({ type: 'status', text: 'метка' }).result`);
  assert.deepEqual(chunks, [{ offset: 0, final: false }, { offset: MiB, final: false }]);
  assert.deepEqual(cancels, ['@desktop/большой.bin']);
});
