#!/usr/bin/env node
'use strict';
// Starts the development relay on 127.0.0.1. Port: --port N (or --port=N), else RELAY_PORT, else 8765;
// 0 picks a free port. The first line printed is "listening 127.0.0.1:PORT", for scripts and tests.
const { createRelay, HOST } = require('./relay');
const s3 = require('./s3');

const DEFAULT_PORT = 8765;

function parsePort(argv, env) {
  let value = env.RELAY_PORT;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') value = argv[++i];
    else if (argv[i].startsWith('--port=')) value = argv[i].slice('--port='.length);
    else return { error: `неизвестный аргумент: ${argv[i]}` };
  }
  if (value === undefined || value === '') return { port: DEFAULT_PORT };
  if (!/^\d{1,5}$/.test(value) || Number(value) > 65535) return { error: `неверный порт: ${value}` };
  return { port: Number(value) };
}

async function main() {
  const { port, error } = parsePort(process.argv.slice(2), process.env);
  if (error) {
    console.error(error);
    console.error('использование: node server.js [--port N]   (или RELAY_PORT=N)');
    process.exit(2);
  }
  const allowedOrigins = (process.env.RELAY_ALLOW_ORIGIN || '').split(',').map((s) => s.trim()).filter(Boolean);
  let storage = null;
  try {
    storage = s3.fromEnv(process.env);
  } catch (err) {
    console.error(err.message);
    process.exit(2);
  }
  const relay = createRelay({ allowedOrigins, s3: storage, log: (line) => console.log(`${new Date().toISOString()} ${line}`) });
  let bound;
  try {
    bound = await relay.listen(port);
  } catch (err) {
    console.error(`не удалось открыть порт ${port}: ${err.message}`);
    process.exit(1);
  }
  console.log(`listening ${HOST}:${bound}`);
  console.log(`консоль специалиста: http://${HOST}:${bound}/`);
  console.log(`адрес для агента: ws://${HOST}:${bound}/support-relay/agent`);
  if (storage) console.log(`хранилище для выгрузок: ${storage.endpoint.origin}/${storage.bucket}`);
  const stop = () => relay.close().then(() => process.exit(0));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (require.main === module) main();

module.exports = { parsePort };
