// A local S3-compatible server (s3rver) behind a small fault-injecting proxy, for the
// large-upload tests. Multi-part uploads are created and part URLs presigned with the AWS SDK
// for JavaScript, an implementation independent of ours.
//
//   node tests/s3/fixture.js      → prints "listening PROXY_PORT S3_PORT" and serves until killed
//
// The storage itself (bucket "test", keys S3RVER / S3RVER) also serves the development relay:
//   S3_ENDPOINT=http://127.0.0.1:S3_PORT S3_BUCKET=test S3_ACCESS_KEY_ID=S3RVER \
//   S3_SECRET_ACCESS_KEY=S3RVER node tools/dev-relay/server.js
//
// Control endpoints on the proxy port (JSON in, JSON out):
//   POST /_ctl/create   {key, parts, direct?}         → {uploadId, urls: [url of part 1, ...]}
//   POST /_ctl/presign  {key, direct?}                → {url}: one PUT of a whole object
//   (direct: URLs to the storage itself, bypassing the proxy, as benchmarks want)
//   POST /_ctl/complete {key, uploadId, parts: [{part_number, etag}]} → {ok: true} | {error}
//   POST /_ctl/object   {key}                         → {size, sha256} | {error}
//   POST /_ctl/fault    {kind, count, status}: the next `count` part requests get the fault:
//                       "status" (body read, then that status), "drop" (connection cut mid-body),
//                       "stall" (body no longer read, no answer), "noetag" (answer without ETag),
//                       "redirect" (307 to the storage itself), "none"
//   GET  /_ctl/log                                    → requests seen by the proxy
// Every other request is forwarded to s3rver, unless a fault takes it.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const S3rver = require('s3rver');
const {
  S3Client, CreateMultipartUploadCommand, UploadPartCommand, CompleteMultipartUploadCommand, GetObjectCommand,
  PutObjectCommand,
} = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');

const BUCKET = 'test';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 's3-fixture-'));

async function main() {
  const s3 = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dir,
                          configureBuckets: [{ name: BUCKET }] });
  const { port: s3port } = await s3.run();
  const client = new S3Client({
    endpoint: `http://127.0.0.1:${s3port}`, region: 'us-east-1', forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
    requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED',
  });

  let fault = { kind: 'none', count: 0 };
  const log = [];
  const stalled = new Set();
  let proxyPort = 0;

  const readBody = (req) => new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
  const reply = (res, status, obj) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(obj));
  };
  const viaProxy = (url) => { const u = new URL(url); u.port = String(proxyPort); return u.toString(); };

  async function control(req, res) {
    const body = req.method === 'POST' ? JSON.parse((await readBody(req)).toString() || '{}') : {};
    switch (req.url) {
      case '/_ctl/create': {
        const up = await client.send(new CreateMultipartUploadCommand({ Bucket: BUCKET, Key: body.key }));
        const urls = [];
        for (let n = 1; n <= body.parts; n++) {
          const cmd = new UploadPartCommand({ Bucket: BUCKET, Key: body.key, UploadId: up.UploadId, PartNumber: n });
          const url = await getSignedUrl(client, cmd, { expiresIn: 3600 });
          urls.push(body.direct ? url : viaProxy(url));
        }
        return reply(res, 200, { uploadId: up.UploadId, urls });
      }
      case '/_ctl/presign': {
        const url = await getSignedUrl(client, new PutObjectCommand({ Bucket: BUCKET, Key: body.key }), { expiresIn: 3600 });
        return reply(res, 200, { url: body.direct ? url : viaProxy(url) });
      }
      case '/_ctl/complete': {
        const Parts = body.parts.map((p) => ({ PartNumber: p.part_number, ETag: p.etag }));
        await client.send(new CompleteMultipartUploadCommand({
          Bucket: BUCKET, Key: body.key, UploadId: body.uploadId, MultipartUpload: { Parts } }));
        return reply(res, 200, { ok: true });
      }
      case '/_ctl/object': {
        const obj = await client.send(new GetObjectCommand({ Bucket: BUCKET, Key: body.key }));
        const hash = crypto.createHash('sha256');
        let size = 0;
        for await (const chunk of obj.Body) { hash.update(chunk); size += chunk.length; }
        return reply(res, 200, { size, sha256: hash.digest('hex') });
      }
      case '/_ctl/fault':
        fault = { kind: body.kind || 'none', count: body.count ?? 1, status: body.status || 500 };
        return reply(res, 200, { ok: true });
      case '/_ctl/log':
        return reply(res, 200, log);
      default:
        return reply(res, 404, { error: 'unknown control' });
    }
  }

  function forward(req, res, entry) {
    const headers = { ...req.headers, host: `127.0.0.1:${s3port}` };
    const up = http.request({ host: '127.0.0.1', port: s3port, method: req.method, path: req.url, headers }, (r) => {
      entry.status = r.statusCode;
      if (entry.fault === 'noetag') delete r.headers.etag;
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', (e) => { entry.status = 502; res.destroy(e); });
    req.pipe(up);
  }

  const proxy = http.createServer((req, res) => {
    if (req.url.startsWith('/_ctl/')) {
      control(req, res).catch((e) => reply(res, 500, { error: String(e && e.message || e) }));
      return;
    }
    const entry = { method: req.method, path: req.url.split('?')[0], headers: Object.keys(req.headers).sort(),
                    contentLength: Number(req.headers['content-length'] || -1),
                    remotePort: req.socket.remotePort, fault: '' };
    log.push(entry);
    const take = fault.count > 0 && fault.kind !== 'none';
    if (!take) return forward(req, res, entry);
    fault.count--;
    entry.fault = fault.kind;
    if (fault.kind === 'noetag') {
      forward(req, res, entry);
    } else if (fault.kind === 'redirect') {
      // Followed, it would reach the storage directly (and succeed): it must not be.
      readBody(req).then(() => {
        entry.status = 307;
        res.writeHead(307, { location: `http://127.0.0.1:${s3port}${req.url}`, 'content-length': '0' });
        res.end();
      });
    } else if (fault.kind === 'status') {
      // Like a storage service that has read the body and then failed.
      readBody(req).then(() => {
        entry.status = fault.status;
        res.writeHead(fault.status, { 'content-type': 'application/xml' });
        res.end('<Error><Code>InternalError</Code></Error>');
      });
    } else if (fault.kind === 'drop') {
      let got = 0;
      req.on('data', (c) => { got += c.length; if (got > 65536) req.socket.destroy(); });
    } else if (fault.kind === 'stall') {
      // Reads a little, then stops reading: the client's send blocks until it gives up.
      let got = 0;
      stalled.add(req.socket);
      req.on('data', (c) => { got += c.length; if (got > 1 << 20) req.pause(); });
    }
  });
  proxy.keepAliveTimeout = 120000;
  proxy.listen(0, '127.0.0.1', () => {
    proxyPort = proxy.address().port;
    process.stdout.write(`listening ${proxyPort} ${s3port}\n`);
  });

  const stop = () => {
    for (const s of stalled) s.destroy();
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // Never outlives the test that started it (killed tests cannot stop it), nor a run that forgot it.
  const parent = process.ppid;
  setInterval(() => { if (process.ppid !== parent) stop(); }, 500).unref();
  setTimeout(stop, 20 * 60 * 1000).unref();
}

main().catch((e) => {
  process.stderr.write(`fixture: ${e && e.stack || e}\n`);
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(1);
});
