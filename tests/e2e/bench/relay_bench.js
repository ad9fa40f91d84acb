#!/usr/bin/env node
'use strict';
// Speed of the real agent through the dev relay on loopback, each beside its floor measured in the same run:
//   download throughput, 1 MiB chunks, one and four requests in flight  vs  cat of the same file to /dev/null
//   "exec" of `true` until its "result" at the operator, median of 200   vs  fork-exec of /bin/sh -c true
// Run by hand: node tests/e2e/bench/relay_bench.js [file size in MiB, default 256]
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { openStand } = require('../lib/session');
const { Operator } = require('../lib/operator');

const MiB = 1024 * 1024;

// The helpers clean up through a test context; this is enough of one.
function scope() {
  const hooks = [];
  return { after: (fn) => hooks.push(fn), close: async () => { for (const fn of hooks) await fn(); } };
}

// CPU time (user + system) a process has used so far, in ms.
function cpuMs(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const tick = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  return ((Number(f[11]) + Number(f[12])) * 1000) / tick;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

async function downloadAll(op, file, size, inFlight) {
  let next = 0;
  let received = 0;
  const worker = async () => {
    while (next < size) {
      const offset = next;
      next += MiB;
      const r = await op.request({ type: 'download', path: file, offset }, 60000);
      if (r.error) throw new Error(r.error);
      received += Buffer.byteLength(r.data, 'base64');
    }
  };
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: inFlight }, worker));
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  if (received !== size) throw new Error(`received ${received} of ${size} bytes`);
  return size / MiB / s;
}

function catThroughput(file, size) {
  execFileSync('cat', [file], { stdio: ['ignore', 'ignore', 'inherit'] }); // warm the page cache
  const t0 = process.hrtime.bigint();
  execFileSync('sh', ['-c', 'cat "$1" > /dev/null', 'sh', file]);
  return size / MiB / (Number(process.hrtime.bigint() - t0) / 1e9);
}

async function main() {
  const sizeMiB = Number(process.argv[2] || 256);
  const t = scope();
  try {
    const stand = await openStand(t, { relayProcess: true });
    const op = await Operator.join(t, stand.code, 'Замер');
    const file = path.join(stand.agent.tmp, 'payload.bin');
    const block = crypto.randomBytes(MiB);
    const fd = fs.openSync(file, 'w');
    for (let i = 0; i < sizeMiB; i++) fs.writeSync(fd, block);
    fs.closeSync(fd);
    const size = sizeMiB * MiB;

    const cat = catThroughput(file, size);
    await downloadAll(op, file, Math.min(size, 16 * MiB), 1); // warm-up
    const one = await downloadAll(op, file, size, 1);
    const pids = { agent: stand.agent.pid, relay: stand.relay.process.pid };
    const before = { agent: cpuMs(pids.agent), relay: cpuMs(pids.relay) };
    const four = await downloadAll(op, file, size, 4);
    const perMiB = {
      agent: (cpuMs(pids.agent) - before.agent) / sizeMiB,
      relay: (cpuMs(pids.relay) - before.relay) / sizeMiB,
    };
    const row = (label, v) =>
      `  ${label.padEnd(27)}${v.toFixed(0).padStart(7)} MiB/s  (${((100 * v) / cat).toFixed(1)} % of cat)`;
    console.log(`download of ${sizeMiB} MiB in 1 MiB chunks through the relay:`);
    console.log(`  cat to /dev/null (floor)   ${cat.toFixed(0).padStart(7)} MiB/s`);
    console.log(row('1 request in flight', one));
    console.log(row('4 requests in flight', four));
    console.log(`  CPU per MiB at 4 in flight: agent ${perMiB.agent.toFixed(1)} ms, ` +
      `relay ${perMiB.relay.toFixed(1)} ms ` +
      `(the agent alone could serve ~${(1000 / perMiB.agent).toFixed(0)} MiB/s)`);

    const runs = 200;
    const spawnMs = [];
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      spawnSync('/bin/sh', ['-c', 'true']);
      spawnMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    // The shell's own fork-exec, without node's spawn in the way: 200 in one loop.
    const loop0 = process.hrtime.bigint();
    execFileSync('/bin/sh', ['-c', `i=0; while [ $i -lt ${runs} ]; do /bin/sh -c true; i=$((i+1)); done`]);
    const loopMs = Number(process.hrtime.bigint() - loop0) / 1e6 / runs;
    for (let i = 0; i < 20; i++) await op.request({ type: 'exec', cmd: 'true' }); // warm-up
    const execMs = [];
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      const r = await op.request({ type: 'exec', cmd: 'true' });
      execMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (!r.ok) throw new Error(`exec failed: ${JSON.stringify(r)}`);
    }
    console.log(`"exec" of true until its "result" at the operator, ${runs} runs:`);
    console.log(`  fork-exec /bin/sh -c true from sh (mean)     ${loopMs.toFixed(2).padStart(6)} ms`);
    const nodeSpawn = median(spawnMs).toFixed(2).padStart(6);
    console.log(`  fork-exec /bin/sh -c true from node (median) ${nodeSpawn} ms`);
    console.log(`  exec through the relay (median)              ${median(execMs).toFixed(2).padStart(6)} ms` +
      `  (p90 ${pct(execMs, 0.9).toFixed(2)} ms, ` +
      `${(median(execMs) / loopMs).toFixed(1)}× the shell's fork-exec)`);
  } finally {
    await t.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
