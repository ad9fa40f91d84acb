'use strict';
// The console page in a real Chromium against the real relay; the agent's side is played by the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay, agent, operator } = require('../testing/peers');
const { Browser, findChromium } = require('../testing/browser');

const chromium = findChromium();
const MiB = 1024 * 1024;

// Answers the console's commands the way the agent does: one "result" per request, files in 1 MiB chunks.
function playAgent(a, files) {
  const seen = [];
  const uploads = [];
  a.ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data);
    seen.push(m);
    const answer = { type: 'result', id: m.id, exitCode: 0 };
    switch (m.type) {
      case 'exec':
        Object.assign(answer, { stdout: `вывод: ${m.cmd}\n`, stderr: 'предупреждение', exitCode: 3 });
        break;
      case 'download': {
        const file = files[m.path];
        const chunk = file.subarray(m.offset || 0, (m.offset || 0) + MiB);
        Object.assign(answer, { ok: true, data: chunk.toString('base64'), size: file.length });
        break;
      }
      case 'upload':
        uploads.push({ offset: m.offset || 0, final: !!m.final, data: Buffer.from(m.data || '', 'base64') });
        Object.assign(answer, { ok: true, info: m.final ? { savedPath: '/home/u/Desktop/x.bin' } : undefined });
        break;
      case 'sysinfo':
        Object.assign(answer, { ok: true, info: { os: 'linux', hostname: 'стенд', webrtc: false, logicalW: 1440,
          logicalH: 900, extra: { a: 1 } } });
        break;
      case 'operator_joined':
      case 'operator_disconnected':
        return;
      default:
        answer.ok = true;
    }
    if (m.id) a.send(answer);
  });
  return { seen, uploads };
}

test('the console joins, runs commands, moves files and takes control', { skip: !chromium && 'no chromium',
  timeout: 60000 }, async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const big = crypto.randomBytes(2 * MiB + 12345);
  const agentSide = playAgent(a, { '/data/big.bin': big, '/etc/hostname': Buffer.from('host-1') });

  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-relay-dl-'));
  t.after(() => fs.rmSync(downloads, { recursive: true, force: true }));
  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  await browser.call('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  const page = await browser.open(`http://127.0.0.1:${port}/`);

  const set = (id, value) => page.eval(`document.getElementById(${JSON.stringify(id)}).value = ${JSON.stringify(value)}`);
  const click = (id) => page.eval(`document.getElementById(${JSON.stringify(id)}).click()`);
  const text = (id) => page.eval(`document.getElementById(${JSON.stringify(id)}).textContent`);

  // The code typed as the user reads it out.
  await set('join-code', `${a.hello.code.slice(0, 3)} ${a.hello.code.slice(3)}`);
  await set('join-name', 'Иван');
  await page.eval(`document.getElementById('join-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('conn-state').textContent === 'в сессии (p1)'`);
  assert.equal(await page.eval(`document.getElementById('session').disabled`), false);
  await page.waitFor(`document.getElementById('participants').textContent === 'участники: вы'`);

  // What the user allows shows in the header, and follows the user's changes.
  const all = { screen: true, control: true, files: true, exec: true, clipboard: true };
  a.send({ type: 'permissions', exitCode: 0, info: all });
  await page.waitFor(`document.getElementById('permissions').dataset.state === 'on'`);
  assert.equal(await text('permissions'), 'разрешения: экран ✓, управление ✓, файлы ✓, команды ✓, буфер ✓');
  a.send({ type: 'permissions', exitCode: 0, info: { ...all, exec: false } });
  await page.waitFor(`document.getElementById('permissions').dataset.state === 'wait'`);
  assert.equal(await text('permissions'), 'разрешения: экран ✓, управление ✓, файлы ✓, команды ✗, буфер ✓');

  await set('exec-cmd', 'uname -a');
  await page.eval(`document.getElementById('exec-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('exec-status').textContent.startsWith('код завершения')`);
  assert.equal(await text('exec-stdout'), 'вывод: uname -a\n');
  assert.equal(await text('exec-stderr'), 'предупреждение');
  assert.equal(await text('exec-status'), 'код завершения: 3');
  const exec = agentSide.seen.find((m) => m.type === 'exec');
  assert.deepEqual([exec.id, exec.peerId, exec.timeout], ['p1:2', 'p1', 60]);

  // Labelled rows in a fixed order, the agent's key kept on each row.
  await click('sysinfo');
  await page.waitFor(`document.getElementById('sysinfo-table').rows.length === 5`);
  assert.deepEqual(await page.eval(`[...document.getElementById('sysinfo-table').rows]
    .map((r) => [r.dataset.key, r.cells[0].textContent, r.cells[1].textContent])`), [
    ['hostname', 'Имя компьютера', 'стенд'],
    ['os', 'Система', 'linux'],
    ['logicalSize', 'Экран, точек', '1440×900'],
    ['webrtc', 'Видео WebRTC', 'не поддерживается'],
    ['extra', 'extra', '{"a":1}'],
  ]);

  // Three chunks (1 MiB, 1 MiB, the rest), saved as one file.
  await set('download-path', '/data/big.bin');
  await page.eval(`document.getElementById('download-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('download-status').textContent.startsWith('получено')`);
  assert.deepEqual(agentSide.seen.filter((m) => m.type === 'download').map((m) => m.offset), [0, MiB, 2 * MiB]);
  const saved = path.join(downloads, 'big.bin');
  for (let i = 0; i < 100 && !(fs.existsSync(saved) && fs.statSync(saved).size === big.length); i++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.ok(fs.readFileSync(saved).equals(big), 'downloaded file differs');

  // Text under a name without an extension is saved under that very name (no ".txt" added).
  await set('download-path', '/etc/hostname');
  await page.eval(`document.getElementById('download-form').requestSubmit()`);
  await page.waitFor(`document.getElementById('download-status').textContent.startsWith('получено 6 Б')`);
  const named = path.join(downloads, 'hostname');
  for (let i = 0; i < 100 && !fs.existsSync(named); i++) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(fs.readFileSync(named, 'utf8'), 'host-1');
  assert.deepEqual(fs.readdirSync(downloads).sort(), ['big.bin', 'hostname']);

  // A file of exactly two chunks: the second one is final.
  await page.eval(`(() => {
    const bytes = new Uint8Array(${2 * MiB}).map((_, i) => i % 251);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'отчёт.bin'));
    document.getElementById('upload-file').files = dt.files;
    document.getElementById('upload-form').requestSubmit();
  })()`);
  await page.waitFor(`document.getElementById('upload-status').textContent.startsWith('сохранено')`);
  const ups = agentSide.uploads;
  assert.deepEqual(ups.map((u) => [u.offset, u.final, u.data.length]), [[0, false, MiB], [MiB, true, MiB]]);
  assert.equal(Buffer.concat(ups.map((u) => u.data))[MiB + 300], (MiB + 300) % 251);
  assert.equal(agentSide.seen.find((m) => m.type === 'upload').path, '@desktop/отчёт.bin');

  // Another operator comes: the header lists both, the journal says who came.
  const other = await operator(port, a.hello.code, 'Пётр Иванов');
  await page.waitFor(`document.getElementById('participants').textContent === 'участники: вы, Пётр Иванов'`);
  assert.match(await text('log'), /специалист Пётр Иванов подключился к сессии/);

  await click('take-control');
  await page.waitFor(`document.getElementById('lock-text').textContent === 'Управление у вас'`);
  await page.waitFor(`document.getElementById('participants').textContent === 'участники: вы (управление), Пётр Иванов'`);
  await other.close();
  await page.waitFor(`document.getElementById('participants').textContent === 'участники: вы (управление)'`);
  assert.equal(await page.eval(`document.getElementById('release-control').disabled`), false);
  assert.deepEqual(agentSide.seen.find((m) => m.type === 'control_lock').allowPeers, ['p1']);

  // The agent goes away: the console says so.
  await a.close();
  await page.waitFor(`document.getElementById('conn-state').textContent === 'агент отключился'`);
  await page.waitFor(`document.getElementById('lock-text').textContent === 'Управление свободно'`);

  // The journal reads as sentences, one line per action: no JSON, no line per chunk.
  const journal = await page.eval(`[...document.querySelectorAll('#log li')].map((li) => li.textContent.slice(li.textContent.indexOf(' ') + 1))`);
  assert.ok(journal.every((l) => !/[{}]/.test(l)), journal.join('\n'));
  const actions = journal.filter((l) => /команда|скачивание|отправка|сведений/.test(l));
  assert.equal(actions.length, 5, actions.join('\n'));
  [/^команда «uname -a» — код завершения 3$/, /^запрос сведений о системе — готово$/,
    /^скачивание «\/data\/big\.bin» — получено 2 МиБ$/, /^скачивание «\/etc\/hostname» — получено 6 Б$/,
    /^отправка «отчёт\.bin» \(2 МиБ\) на Рабочий стол — сохранено за [\d,]+ с$/,
  ].forEach((re, i) => assert.match(actions[i], re));
  assert.ok(journal.includes('агент отключился'), journal.join('\n'));
});
