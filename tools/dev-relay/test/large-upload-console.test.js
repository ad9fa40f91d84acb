'use strict';
// The console's large-upload panel in Chromium, with the relay's storage helper in front of s3rver; the
// agent's side (prepare, PUTs to the presigned parts, progress, cleanup) is played by the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { S3Helper } = require('../s3');
const { startRelay, agent } = require('../testing/peers');
const { Browser, findChromium } = require('../testing/browser');

const chromium = findChromium();
const fixtureModules = path.join(__dirname, '..', '..', '..', 'tests', 's3', 'node_modules');
const haveServer = fs.existsSync(path.join(fixtureModules, 's3rver'));
const MiB = 1024 * 1024;

function put(url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'PUT', headers: { 'content-length': body.length } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.headers.etag));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('the panel packs, uploads with progress, completes the object and cleans up', {
  skip: (!chromium && 'no chromium') || (!haveServer && 'tests/s3 has no node_modules'), timeout: 60000,
}, async (t) => {
  const S3rver = require(path.join(fixtureModules, 's3rver'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'console-s3-'));
  const server = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dir,
                              configureBuckets: [{ name: 'uploads' }] });
  const { port: s3port } = await server.run();
  t.after(async () => {
    await server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const s3 = new S3Helper({ endpoint: `http://127.0.0.1:${s3port}`, bucket: 'uploads', accessKeyId: 'S3RVER',
                            secretAccessKey: 'S3RVER' });
  const { port } = await startRelay(t, { s3 });
  const a = await agent(port);

  const archive = crypto.randomBytes(11 * MiB + 77);
  const steps = [];
  a.ws.on('message', async (data) => {
    const m = JSON.parse(data);
    if (m.type !== 'large_upload') return;
    steps.push(m);
    const answer = { type: 'result', id: m.id, ok: true, exitCode: 0 };
    if (m.action === 'prepare') {
      answer.info = { archivePath: '/tmp/mm-export-Base-1.zip', sizeBytes: archive.length, filename: 'Base.zip',
                      tempCreated: true };
    } else if (m.action === 'upload') {
      const parts = [];
      for (const p of m.presignedParts) {
        const etag = await put(p.url, archive.subarray((p.part_number - 1) * m.partSize, p.part_number * m.partSize));
        parts.push({ part_number: p.part_number, etag });
        a.send({ type: 'large_upload_progress', transferId: m.transferId, phase: 'uploading',
                 bytesDone: Math.min(archive.length, p.part_number * m.partSize), bytesTotal: archive.length,
                 partsDone: parts.length, partsTotal: m.partsTotal, exitCode: 0 });
      }
      answer.info = { parts, sizeBytes: archive.length };
    } else if (m.action === 'cleanup') {
      answer.info = { movedTo: '/home/u/Desktop/Удалить/mm-export-Base-1.zip' };
    }
    a.send(answer);
  });

  const browser = await Browser.launch(chromium);
  t.after(() => browser.close());
  const page = await browser.joinConsole(port, a.hello.code);

  const result = await page.eval(`window.consoleApp.largeUpload.start({ path: '/home/u/Base', compress: true,
                                    partSizeMiB: 5 })`);
  assert.deepEqual(result, { key: 'Base.zip', bucket: 'uploads', sizeBytes: archive.length, parts: 3,
                             movedTo: '/home/u/Desktop/Удалить/mm-export-Base-1.zip' });
  assert.deepEqual(steps.map((s) => s.action), ['prepare', 'upload', 'cleanup']);
  assert.equal(steps[0].compress, true);
  assert.equal(steps[1].sourcePath, '/tmp/mm-export-Base-1.zip');
  assert.equal(steps[1].partSize, 5 * MiB);
  assert.ok(steps.every((s) => s.transferId === steps[0].transferId));
  assert.equal(await page.eval(`document.getElementById('large-upload-progress').value`), 1);
  // The panel says where the object went and where the temporary archive is.
  assert.equal(await page.eval(`document.getElementById('large-upload-status').textContent`),
    'готово: объект «Base.zip» в корзине «uploads», 11 МиБ, частей 3; ' +
    'временный архив перемещён в /home/u/Desktop/Удалить/mm-export-Base-1.zip');

  const stored = await new Promise((resolve, reject) => {
    http.get(s3.presign('GET', 'Base.zip'), (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks)));
    }).on('error', reject);
  });
  assert.ok(stored.equals(archive));
});
