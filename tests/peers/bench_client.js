// The anchor of the send benchmark: node's own ws client (with bufferutil masking) sends N
// binary messages of SIZE bytes to URL, keeping at most WINDOW sends in flight, then syncs.
// Prints one JSON line: messages, seconds, msgs_per_s and cpu_us_per_msg of this process.
// Usage: node bench_client.js URL [N=2000] [SIZE=204800] [WINDOW=16]
'use strict';
const WebSocket = require('ws');

if (require('bufferutil').mask.toString().includes('for (')) throw new Error('bufferutil is not the native build');

const [url, n = '2000', size = '204800', win = '16'] = process.argv.slice(2);
const N = Number(n), WINDOW = Number(win);
const payload = Buffer.alloc(Number(size), 7);
const ws = new WebSocket(url, { perMessageDeflate: false });

ws.on('open', () => {
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  let sent = 0, done = 0;
  const pump = () => {
    while (sent < N && sent - done < WINDOW) {
      sent++;
      ws.send(payload, { binary: true }, () => { done++; if (done === N) ws.send('sync'); else pump(); });
    }
  };
  ws.on('message', (data) => {
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = process.cpuUsage(cpu0);
    if (data.toString() !== `sync ${N}`) throw new Error(`server saw ${data}`);
    console.log(JSON.stringify({ messages: N, seconds, msgs_per_s: N / seconds, cpu_us_per_msg: (cpu.user + cpu.system) / N }));
    ws.close();
  });
  pump();
});
