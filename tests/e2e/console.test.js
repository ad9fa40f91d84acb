'use strict';
// The operator console in headless Chromium against the real agent: join, a shell command and its
// cancellation, the machine's description, a file to the Desktop and the same file back as a download.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openStand } = require('./lib/session');
const { AGENT_PORT } = require('./lib/relay');
const { openConsole, findChromium } = require('./lib/browser');
const { tempDir, waitUntil } = require('./lib/util');

const MiB = 1024 * 1024;
const chromium = findChromium();

test('the console joins, runs and cancels commands, reads sysinfo and moves files', {
  skip: !chromium && 'no chromium on PATH', timeout: 90000,
}, async (t) => {
  const stand = await openStand(t);
  const downloads = tempDir(t, 'e2e-downloads-');
  const page = await openConsole(t, chromium, `http://127.0.0.1:${AGENT_PORT}/`, { downloads });
  const text = (id) => page.eval(`document.getElementById(${JSON.stringify(id)}).textContent`);
  const set = (id, value) =>
    page.eval(`document.getElementById(${JSON.stringify(id)}).value = ${JSON.stringify(value)}`);
  const execDone = `document.getElementById('exec-status').textContent.startsWith('код завершения')`;
  const submit = (form) => page.eval(`document.getElementById(${JSON.stringify(form)}).requestSubmit()`);

  await set('join-code', stand.code);
  await set('join-name', 'Иван');
  await submit('join-form');
  await page.waitFor(`document.getElementById('conn-state').textContent === 'в сессии (p1)'`, 10000);

  await set('exec-cmd', "printf 'строка\\n'; echo ошибка >&2; exit 4");
  await submit('exec-form');
  await page.waitFor(execDone, 10000);
  assert.deepEqual([await text('exec-stdout'), await text('exec-stderr'), await text('exec-status')],
    ['строка\n', 'ошибка\n', 'код завершения: 4']);

  await set('exec-cmd', 'sleep 600');
  await submit('exec-form');
  await page.waitFor(`!document.getElementById('exec-cancel').disabled`);
  await page.eval(`document.getElementById('exec-cancel').click()`);
  await page.waitFor(execDone, 10000);
  assert.equal(await text('exec-status'),
    'код завершения: -1 — выполнение прервано: управление перехвачено или команда отменена');

  await page.eval(`document.getElementById('sysinfo').click()`);
  await page.waitFor(`document.getElementById('sysinfo-table').rows.length > 3`, 10000);
  const info = await page.eval(`Object.fromEntries([...document.getElementById('sysinfo-table').rows]
    .map((r) => [r.dataset.key, r.cells[1].textContent]))`);
  assert.deepEqual([info.os, info.hostname, info.agentPath !== undefined], ['linux', os.hostname(), true]);

  // Two full chunks and a short one, made in the page, saved on the Desktop.
  const size = 2 * MiB + 777;
  await page.eval(`(() => {
    const bytes = new Uint8Array(${size}).map((_, i) => (i * 7 + (i >> 12)) % 256);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'снимок экрана.bin'));
    document.getElementById('upload-file').files = dt.files;
    document.getElementById('upload-form').requestSubmit();
  })()`);
  await page.waitFor(`document.getElementById('upload-status').textContent.startsWith('сохранено')`, 20000);
  const saved = path.join(stand.agent.desktop, 'снимок экрана.bin');
  assert.equal(await text('upload-status'), `сохранено: ${saved}`);
  const want = Buffer.alloc(size);
  for (let i = 0; i < size; i++) want[i] = (i * 7 + (i >> 12)) % 256;
  assert.ok(fs.readFileSync(saved).equals(want), 'the Desktop file differs from the file the page sent');

  await set('download-path', saved);
  await submit('download-form');
  await page.waitFor(`document.getElementById('download-status').textContent.startsWith('получено')`, 20000);
  const got = path.join(downloads, 'снимок экрана.bin');
  await waitUntil(() => fs.existsSync(got) && fs.statSync(got).size === size, 10000,
    'the browser to save the download');
  assert.ok(fs.readFileSync(got).equals(want), 'the downloaded file differs from the Desktop file');
});
