// WebSocket echo server on node's `ws` (with bufferutil), a peer for the client's interop tests.
// Usage: node node_server.js [--cert cert.pem --key key.pem]. Prints "PORT <n>" once listening.
// Text commands: "cmd:ping:<p>" sends a ping <p> then "ping sent"; "cmd:pongs" answers
// "pong:<payload of the last pong>"; "cmd:frag" sends "Hel" "lo " "world" as three fragments with
// a ping between; "cmd:close" starts the close handshake. Anything else is echoed as it came.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

if (require('bufferutil').mask.toString().includes('for (')) throw new Error('bufferutil is not the native build');

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const server = opt('--cert')
  ? https.createServer({ cert: fs.readFileSync(opt('--cert')), key: fs.readFileSync(opt('--key')) })
  : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 64 << 20, perMessageDeflate: false });

wss.on('connection', (ws) => {
  let lastPong = '';
  ws.on('pong', (data) => { lastPong = data.toString(); });
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? '' : data.toString();
    if (text.startsWith('cmd:ping:')) {
      ws.ping(text.slice('cmd:ping:'.length));
      ws.send('ping sent');
    } else if (text === 'cmd:pongs') {
      ws.send('pong:' + lastPong);
    } else if (text === 'cmd:frag') {
      ws.send('Hel', { fin: false });
      ws.ping('between');
      ws.send('lo ', { fin: false });
      ws.send('world', { fin: true });
    } else if (text === 'cmd:close') {
      ws.close(1000, 'bye');
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
});

server.listen(0, '127.0.0.1', () => { process.stdout.write(`PORT ${server.address().port}\n`); });
