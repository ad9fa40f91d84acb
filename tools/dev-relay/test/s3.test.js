'use strict';
// The relay's object-storage helper against a real S3-compatible server (s3rver from tests/s3, skipped
// when its packages are not installed): presigned parts that the server accepts, completion when the
// agent's result arrives, abort when it failed.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { S3Helper } = require('../s3');
const { startRelay, agent, operator } = require('../testing/peers');

const fixtureModules = path.join(__dirname, '..', '..', '..', 'tests', 's3', 'node_modules');
const haveServer = fs.existsSync(path.join(fixtureModules, 's3rver'));
const it = (name, fn) => test(name, { timeout: 20000, skip: haveServer ? false : 'tests/s3 has no node_modules' }, fn);

async function startStorage(t) {
  const S3rver = require(path.join(fixtureModules, 's3rver'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-s3-'));
  const server = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dir,
                              configureBuckets: [{ name: 'uploads' }] });
  const { port } = await server.run();
  t.after(async () => {
    await server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return new S3Helper({ endpoint: `http://127.0.0.1:${port}`, bucket: 'uploads', accessKeyId: 'S3RVER',
                        secretAccessKey: 'S3RVER' });
}

function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { 'content-length': body ? body.length : 0 } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// What the agent does with the presigned parts: PUT each slice, report the ETags.
async function putParts(msg, data) {
  const parts = [];
  for (const p of msg.presignedParts) {
    const slice = data.subarray((p.part_number - 1) * msg.partSize, p.part_number * msg.partSize);
    const r = await request('PUT', p.url, slice);
    assert.equal(r.status, 200, r.body.toString());
    parts.push({ part_number: p.part_number, etag: r.headers.etag });
  }
  return parts;
}

it('presigned parts are accepted and the upload is completed from the result', async (t) => {
  const s3 = await startStorage(t);
  const data = crypto.randomBytes(5 * 1024 * 1024 + 123);
  const msg = { type: 'large_upload', partSize: 2 * 1024 * 1024, s3: { key: 'база/Base.zip', size: data.length } };
  await s3.prepare(msg, 'p1:7');
  assert.equal(msg.s3, undefined);
  assert.equal(msg.partsTotal, 3);
  assert.deepEqual(msg.presignedParts.map((p) => p.part_number), [1, 2, 3]);

  const result = { type: 'result', id: 'p1:7', ok: true, info: { parts: await putParts(msg, data) } };
  assert.ok(s3.owns('p1:7'));
  await s3.finish(result);
  assert.deepEqual(result.info.s3, { bucket: 'uploads', key: 'база/Base.zip', completed: true });
  assert.ok(!s3.owns('p1:7'));
  const stored = await request('GET', s3.presign('GET', 'база/Base.zip'));
  assert.equal(stored.status, 200);
  assert.ok(stored.body.equals(data));
});

it('a failed agent\'s upload is not completed; bad requests are refused before anything is created', async (t) => {
  const s3 = await startStorage(t);
  const msg = { type: 'large_upload', s3: { key: 'x.bin', size: 10 } };
  await s3.prepare(msg, 'p1:8');
  assert.equal(msg.partSize, 16 * 1024 * 1024);
  const result = { type: 'result', id: 'p1:8', error: 'часть 1: S3 вернул HTTP 500', exitCode: -1 };
  await s3.finish(result);
  assert.equal(result.error, 'часть 1: S3 вернул HTTP 500');
  assert.equal(result.info, undefined);  // nothing completed (the abort itself is best effort)
  assert.ok(!s3.owns('p1:8'));

  for (const [s3field, error] of [[{ key: '', size: 5 }, /имя объекта/], [{ key: 'a', size: 0 }, /размер/],
                                  [{ key: 'a', size: 1e12 }, /слишком много частей/]]) {
    await assert.rejects(s3.prepare({ type: 'large_upload', partSize: 1024, s3: s3field }, 'p1:9'), error);
  }
});

it('through the relay: the agent gets the parts, the operator the completed result', async (t) => {
  const s3 = await startStorage(t);
  const { port } = await startRelay(t, { s3 });
  const a = await agent(port);
  const o = await operator(port, a.hello.code, 'Иван');
  const data = crypto.randomBytes(3000);
  o.send({ type: 'large_upload', id: '5', action: 'upload', sourcePath: '/tmp/x.zip', transferId: 'tr',
           s3: { key: 'x.zip', size: data.length } });
  const req = await a.next('large_upload');
  assert.equal(req.id, 'p1:5');
  assert.equal(req.s3, undefined);
  assert.equal(req.presignedParts.length, 1);
  a.send({ type: 'large_upload_progress', transferId: 'tr', phase: 'uploading', bytesDone: 3000, exitCode: 0 });
  assert.equal((await o.next('large_upload_progress')).bytesDone, 3000);
  const parts = await putParts({ ...req, partSize: req.partSize }, data);
  a.send({ type: 'result', id: 'p1:5', ok: true, exitCode: 0, info: { parts, sizeBytes: data.length } });
  const done = await o.next((m) => m.type === 'result' && m.id === '5');
  assert.equal(done.ok, true);
  assert.equal(done.info.s3.completed, true);

  // Without a configured storage the request is refused at the relay.
  const { port: bare } = await startRelay(t);
  const a2 = await agent(bare);
  const o2 = await operator(bare, a2.hello.code, 'Пётр');
  o2.send({ type: 'large_upload', id: '6', s3: { key: 'y', size: 1 } });
  assert.match((await o2.next('error')).error, /хранилище не настроено/);
});
