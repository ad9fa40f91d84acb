'use strict';
// The console's files. Only the names listed here are served, matched against the raw request path, so
// no spelling of "..", encoded or not, can reach anything else on disk.
const fs = require('node:fs');
const path = require('node:path');

const PUBLIC_DIR = path.join(__dirname, 'public');

const FILES = new Map([
  ['/', { file: 'index.html', type: 'text/html; charset=utf-8' }],
  ['/index.html', { file: 'index.html', type: 'text/html; charset=utf-8' }],
  ['/console.js', { file: 'console.js', type: 'text/javascript; charset=utf-8' }],
  ['/console.css', { file: 'console.css', type: 'text/css; charset=utf-8' }],
  ['/screen.js', { file: 'screen.js', type: 'text/javascript; charset=utf-8' }],
  ['/input.js', { file: 'input.js', type: 'text/javascript; charset=utf-8' }],
  ['/large-upload.js', { file: 'large-upload.js', type: 'text/javascript; charset=utf-8' }],
  ['/webrtc.js', { file: 'webrtc.js', type: 'text/javascript; charset=utf-8' }],
  ['/chat.js', { file: 'chat.js', type: 'text/javascript; charset=utf-8' }],
  ['/cursor.js', { file: 'cursor.js', type: 'text/javascript; charset=utf-8' }],
]);

// The page talks only to this relay; screenshots arrive as data: URLs, later screen views may use blobs.
const CSP = "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; " +
  "connect-src 'self' ws://127.0.0.1:* ws://localhost:*; frame-ancestors 'none'";

function reply(res, status, headers, body) {
  res.writeHead(status, { 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff', ...headers });
  res.end(body);
}

function serveStatic(req, res) {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    reply(res, 405, { Allow: 'GET, HEAD', 'Content-Type': 'text/plain; charset=utf-8' }, 'метод не поддерживается\n');
    return;
  }
  const entry = FILES.get(req.url.split('?')[0]);
  if (!entry) {
    reply(res, 404, { 'Content-Type': 'text/plain; charset=utf-8' }, 'не найдено\n');
    return;
  }
  fs.readFile(path.join(PUBLIC_DIR, entry.file), (err, body) => {
    if (err) {
      reply(res, 500, { 'Content-Type': 'text/plain; charset=utf-8' }, 'файл недоступен\n');
      return;
    }
    const headers = { 'Content-Type': entry.type, 'Content-Length': body.length };
    if (entry.file === 'index.html') headers['Content-Security-Policy'] = CSP;
    reply(res, 200, headers, req.method === 'HEAD' ? undefined : body);
  });
}

module.exports = { serveStatic, FILES };
