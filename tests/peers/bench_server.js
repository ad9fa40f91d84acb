// Sink for the send benchmark: swallows binary messages (node's ws with bufferutil unmasking
// them) and answers the text "sync" with "sync <messages received since the last sync>".
// Prints "PORT <n>" once listening on 127.0.0.1.
'use strict';
const { WebSocketServer } = require('ws');

if (require('bufferutil').mask.toString().includes('for (')) throw new Error('bufferutil is not the native build');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 64 << 20 });
wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on('connection', (ws) => {
  let count = 0;
  ws.on('message', (data, isBinary) => {
    if (isBinary) { count++; return; }
    if (data.toString() === 'sync') { ws.send(`sync ${count}`); count = 0; }
  });
});
