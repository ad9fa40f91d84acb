'use strict';
// Optional object-storage helper for large uploads (used when S3_ENDPOINT is set). The console cannot
// presign storage URLs itself, so for a `large_upload` that carries `s3: {key, size}` the relay creates
// the multi-part upload, presigns one PUT URL per part and completes the upload when the agent's result
// arrives (or aborts it when the agent failed). Requests are signed with AWS Signature Version 4 in the
// query string (path-style URLs), which S3-compatible servers accept; nothing else is needed.
const crypto = require('node:crypto');
const http = require('node:http');
const https = require('node:https');

const DEFAULT_PART_SIZE = 16 * 1024 * 1024;
const MAX_PARTS = 10000; // the storage protocol's own limit
const EXPIRES = 3600;

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
// RFC 3986 unreserved characters stay; everything else is percent-encoded, as SigV4 requires.
const encode = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const xmlText = (s) => s.replace(/[<>&'"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);

class S3Helper {
  constructor({ endpoint, bucket, accessKeyId, secretAccessKey, region = 'us-east-1', now = () => new Date() }) {
    const url = new URL(endpoint);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('S3_ENDPOINT: нужен http или https');
    this.endpoint = url;
    this.bucket = bucket;
    this.keyId = accessKeyId;
    this.secret = secretAccessKey;
    this.region = region;
    this.now = now;
    this.pending = new Map(); // agent-side request id → {key, uploadId}
  }

  // A presigned URL for one request to the object `key` (query: extra parameters, signed too).
  presign(method, key, query = {}) {
    const t = this.now().toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
    const day = t.slice(0, 8);
    const scope = `${day}/${this.region}/s3/aws4_request`;
    const params = {
      ...query,
      'X-Amz-Algorithm': 'AWS4-HMAC-SHA256',
      'X-Amz-Credential': `${this.keyId}/${scope}`,
      'X-Amz-Date': t,
      'X-Amz-Expires': String(EXPIRES),
      'X-Amz-SignedHeaders': 'host',
    };
    const path = `/${encode(this.bucket)}/${key.split('/').map(encode).join('/')}`;
    const qs = Object.keys(params).sort().map((k) => `${encode(k)}=${encode(params[k])}`).join('&');
    const canonical = [method, path, qs, `host:${this.endpoint.host}\n`, 'host', 'UNSIGNED-PAYLOAD'].join('\n');
    const toSign = ['AWS4-HMAC-SHA256', t, scope, sha256(canonical)].join('\n');
    let k = hmac(`AWS4${this.secret}`, day);
    for (const part of [this.region, 's3', 'aws4_request']) k = hmac(k, part);
    const signature = crypto.createHmac('sha256', k).update(toSign).digest('hex');
    return `${this.endpoint.origin}${path}?${qs}&X-Amz-Signature=${signature}`;
  }

  call(method, url, body = '') {
    const lib = url.startsWith('https:') ? https : http;
    return new Promise((resolve, reject) => {
      const req = lib.request(url, { method, headers: { 'content-length': Buffer.byteLength(body) } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (res.statusCode >= 200 && res.statusCode < 300) resolve(text);
          else reject(new Error(`HTTP ${res.statusCode}: ${(/<Message>([^<]*)</.exec(text) || [])[1] || text.slice(0, 200)}`));
        });
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  // Turns the console's `s3: {key, size}` into the agent's presigned parts. `agentId` is the id the
  // agent will answer with.
  async prepare(msg, agentId) {
    const { key, size } = msg.s3 || {};
    delete msg.s3;
    if (typeof key !== 'string' || key === '' || key.length > 1024) throw new Error('не указано имя объекта');
    if (!Number.isSafeInteger(size) || size <= 0) throw new Error('неизвестен размер файла');
    const partSize = Number.isSafeInteger(msg.partSize) && msg.partSize > 0 ? msg.partSize : DEFAULT_PART_SIZE;
    const count = Math.ceil(size / partSize);
    if (count > MAX_PARTS) throw new Error(`слишком много частей (${count}), увеличьте размер части`);
    const created = await this.call('POST', this.presign('POST', key, { uploads: '' }));
    const uploadId = (/<UploadId>([^<]+)<\/UploadId>/.exec(created) || [])[1];
    if (!uploadId) throw new Error('хранилище не вернуло UploadId');
    msg.partSize = partSize;
    msg.partsTotal = count;
    msg.presignedParts = [];
    for (let n = 1; n <= count; n++) {
      msg.presignedParts.push({ part_number: n, url: this.presign('PUT', key, { partNumber: String(n), uploadId }) });
    }
    this.pending.set(agentId, { key, uploadId });
  }

  owns(agentId) {
    return this.pending.has(agentId);
  }

  // Completes (or, when the agent failed, aborts) the upload behind this result and records the outcome in
  // the result, so the console sees whether the object exists.
  async finish(result) {
    const up = this.pending.get(result.id);
    this.pending.delete(result.id);
    if (!up) return;
    const parts = result.info && Array.isArray(result.info.parts) ? result.info.parts : null;
    try {
      if (result.error || !parts) {
        await this.call('DELETE', this.presign('DELETE', up.key, { uploadId: up.uploadId }));
        return;
      }
      const body = '<CompleteMultipartUpload>' + parts.map((p) =>
        `<Part><PartNumber>${Number(p.part_number)}</PartNumber><ETag>${xmlText(String(p.etag))}</ETag></Part>`).join('') +
        '</CompleteMultipartUpload>';
      await this.call('POST', this.presign('POST', up.key, { uploadId: up.uploadId }), body);
      result.info.s3 = { bucket: this.bucket, key: up.key, completed: true };
    } catch (err) {
      if (result.error) return;
      result.ok = false;
      result.error = `хранилище: ${err.message}`;
      result.exitCode = -1;
    }
  }
}

function fromEnv(env) {
  if (!env.S3_ENDPOINT) return null;
  return new S3Helper({
    endpoint: env.S3_ENDPOINT,
    bucket: env.S3_BUCKET || 'support',
    accessKeyId: env.S3_ACCESS_KEY_ID || '',
    secretAccessKey: env.S3_SECRET_ACCESS_KEY || '',
    region: env.S3_REGION || 'us-east-1',
  });
}

module.exports = { S3Helper, fromEnv, DEFAULT_PART_SIZE };
