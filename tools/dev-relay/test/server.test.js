'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { startRelay, agent } = require('../testing/peers');
const { parsePort } = require('../server');

const it = (name, fn) => test(name, { timeout: 15000 }, fn);

function get(port, urlPath, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, method }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

it('serves the console files with their types and nothing else', async (t) => {
  const { port, relay } = await startRelay(t);
  assert.equal(relay.address().address, '127.0.0.1');

  for (const [p, type, needle] of [
    ['/', 'text/html; charset=utf-8', 'console.js'],
    ['/index.html?x=1', 'text/html; charset=utf-8', 'Консоль специалиста'],
    ['/console.js', 'text/javascript; charset=utf-8', 'support-relay/operator'],
    ['/console.css', 'text/css; charset=utf-8', ':root'],
  ]) {
    const r = await get(port, p);
    assert.equal(r.status, 200, p);
    assert.equal(r.headers['content-type'], type, p);
    assert.ok(r.body.toString('utf8').includes(needle), p);
  }

  for (const p of ['/../server.js', '/..%2fserver.js', '/%2e%2e/package.json', '/console.js/../../relay.js',
    '/public/index.html', '//etc/passwd', '/./console.js', '/CONSOLE.JS', '/console.js%00.html', '/test/']) {
    const r = await get(port, p);
    assert.equal(r.status, 404, p);
    assert.ok(!r.body.toString('utf8').includes('require('), p);
  }
  assert.equal((await get(port, '/', 'POST')).status, 405);
  const head = await get(port, '/console.js', 'HEAD');
  assert.equal(head.status, 200);
  assert.equal(head.body.length, 0);
});

it('port comes from --port, then RELAY_PORT, then 8765', () => {
  const cases = [
    [[], {}, { port: 8765 }],
    [[], { RELAY_PORT: '9001' }, { port: 9001 }],
    [['--port', '0'], { RELAY_PORT: '9001' }, { port: 0 }],
    [['--port=1234'], {}, { port: 1234 }],
    [['--port', '70000'], {}, { error: 'неверный порт: 70000' }],
    [[], { RELAY_PORT: 'abc' }, { error: 'неверный порт: abc' }],
    [['--verbose'], {}, { error: 'неизвестный аргумент: --verbose' }],
  ];
  for (const [argv, env, want] of cases) assert.deepEqual(parsePort(argv, env), want, JSON.stringify([argv, env]));
});

it('node server.js --port 0 prints the chosen port first and serves agents there', async (t) => {
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'server.js'), '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => child.kill());
  const lines = readline.createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    new Promise((resolve) => lines.once('line', (l) => resolve([l]))),
    new Promise((resolve, reject) => child.once('exit', (code) => reject(new Error(`exited ${code}`)))),
  ]);
  const m = /^listening 127\.0\.0\.1:(\d+)$/.exec(first);
  assert.ok(m, first);
  const a = await agent(Number(m[1]));
  assert.match(a.hello.code, /^\d{6}$/);
  await a.close();
});
