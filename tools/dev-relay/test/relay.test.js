'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startRelay, connect, agent, operator } = require('../testing/peers');

// Every wait inside has its own bound; this one catches a close that never comes.
const it = (name, fn) => test(name, { timeout: 15000 }, fn);

function frame(seq, size = 64) {
  const b = Buffer.alloc(size);
  b.write('MMF1', 0, 'latin1');
  b.writeUInt32BE(seq, 12);
  return b;
}

it('each agent connection gets a fresh six-digit code and its own secret', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const b = await agent(port);
  for (const h of [a.hello, b.hello]) {
    assert.match(h.code, /^\d{6}$/);
    assert.match(h.reconnectSecret, /^[0-9a-f]{48}$/);
  }
  assert.notEqual(a.hello.code, b.hello.code);
  assert.notEqual(a.hello.reconnectSecret, b.hello.reconnectSecret);
});

it('joining: wrong codes are refused, peer ids increase, the agent hears who came', async (t) => {
  let now = 1000;
  const { port } = await startRelay(t, { now: () => now });
  const a = await agent(port);

  const stranger = await operator(port);
  stranger.send({ type: 'exec', id: '1', cmd: 'id' });
  assert.equal((await stranger.next('error')).error, 'сначала войдите в сессию');
  const wrong = a.hello.code === '000000' ? '000001' : '000000';
  for (const code of [wrong, 'abcdef', Number(a.hello.code), '']) {
    stranger.send({ type: 'join', code, name: 'x' });
    assert.equal((await stranger.next('error')).error, 'неверный код');
  }
  // The fifth wrong code ends the connection and is told in words, so codes cannot be tried in bulk.
  stranger.send({ type: 'join', code: a.hello.code.slice(1) });
  assert.equal((await stranger.next('error')).error, 'неверный код');
  assert.equal((await stranger.next('error')).error, 'слишком много неверных кодов: вход с этого адреса закрыт ещё на 60 с');
  assert.equal(await stranger.closed, 1008);
  // A new connection from the same address gets no fresh tries, not even with the right code.
  now += 59000;
  const again = await operator(port);
  again.send({ type: 'join', code: a.hello.code, name: 'x' });
  assert.equal((await again.next('error')).error, 'слишком много неверных кодов: вход с этого адреса закрыт ещё на 1 с');
  assert.equal(await again.closed, 1008);
  now += 1000;

  const o1 = await operator(port, a.hello.code, '  Иван\u0007 ');
  const o2 = await operator(port, a.hello.code, 'Пётр');
  assert.equal(o1.joined.peerId, 'p1');
  assert.equal(o2.joined.peerId, 'p2');
  assert.deepEqual(await a.next('operator_joined'), { type: 'operator_joined', peerId: 'p1', operatorName: 'Иван' });
  assert.deepEqual(await a.next('operator_joined'), { type: 'operator_joined', peerId: 'p2', operatorName: 'Пётр' });
  assert.equal((await o1.next('control_state')).locked, false);
});

it('a right code after wrong ones starts the count over', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const wrong = a.hello.code === '000000' ? '000001' : '000000';
  const o = await operator(port);
  for (let i = 0; i < 4; i++) {
    o.send({ type: 'join', code: wrong });
    await o.next('error');
  }
  o.send({ type: 'join', code: a.hello.code, name: 'Иван' });
  await o.next('joined');
  const other = await operator(port);
  for (let i = 0; i < 4; i++) {
    other.send({ type: 'join', code: wrong });
    assert.equal((await other.next('error')).error, 'неверный код');
  }
  assert.equal(other.peek((m) => m.type === 'error').length, 0);
});

it('operators see who is in the session: each arrival and departure', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o1 = await operator(port, a.hello.code, 'Иван');
  assert.deepEqual(await o1.next('participants'), {
    type: 'participants', operators: [{ peerId: 'p1', name: 'Иван' }], holder: null,
    change: { event: 'joined', peerId: 'p1', name: 'Иван' },
  });
  o1.send({ type: 'take_control' });
  await o1.next((m) => m.type === 'control_state' && m.locked);
  const o2 = await operator(port, a.hello.code, 'Пётр');
  const seen = await o1.next('participants');
  assert.deepEqual(seen.operators.map((o) => o.name), ['Иван', 'Пётр']);
  assert.equal(seen.holder, 'p1');
  assert.deepEqual(seen.change, { event: 'joined', peerId: 'p2', name: 'Пётр' });
  assert.equal((await o2.next('participants')).holder, 'p1');
  await o2.close();
  assert.deepEqual(await o1.next('participants'), {
    type: 'participants', operators: [{ peerId: 'p1', name: 'Иван' }], holder: 'p1',
    change: { event: 'left', peerId: 'p2', name: 'Пётр' },
  });
});

it('the agent\'s permissions reach every operator, also those who join later', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o1 = await operator(port, a.hello.code, 'Иван');
  const all = { screen: true, control: true, files: true, exec: true, clipboard: true };
  a.send({ type: 'permissions', exitCode: 0, info: all });
  assert.deepEqual((await o1.next('permissions')).info, all);
  const noExec = { ...all, exec: false };
  a.send({ type: 'permissions', exitCode: 0, info: noExec });
  assert.deepEqual((await o1.next('permissions')).info, noExec);
  const o2 = await operator(port, a.hello.code, 'Пётр');
  assert.deepEqual((await o2.next('permissions')).info, noExec);
});

it('the user\'s answers reach every operator, cleaned and bounded again', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o1 = await operator(port, a.hello.code, 'Иван');
  const o2 = await operator(port, a.hello.code, 'Пётр');
  const long = 'я'.repeat(1999) + '😀' + 'лишнее';
  const cases = [
    ['Готово, окно закрыто', 'Готово, окно закрыто'],
    ['  строка\u0000\u0007\nвторая\u009b\u007f ', 'строкавторая'],
    [long, 'я'.repeat(1999) + '😀'], // 2000 characters, the emoji whole
  ];
  for (const [sent] of cases) a.send({ type: 'chat', text: sent, exitCode: 0 });
  // Nothing to show: not passed on (the next answer arrives first).
  for (const text of ['\u0001\u0002 ', 42]) a.send({ type: 'chat', text, exitCode: 0 });
  a.send({ type: 'chat', text: 'последний', exitCode: 0 });
  for (const o of [o1, o2]) {
    for (const [, want] of [...cases, [null, 'последний']]) {
      assert.deepEqual(await o.next('chat'), { type: 'chat', text: want, exitCode: 0 });
    }
  }
  // In order, so the dropped ones would have arrived before the last.
  assert.deepEqual([...o1.peek((m) => m.type === 'chat'), ...o2.peek((m) => m.type === 'chat')], []);
});

it('leaving operators are announced, the last one without a peer id', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o1 = await operator(port, a.hello.code, 'Иван');
  const o2 = await operator(port, a.hello.code, 'Пётр');
  await o1.close();
  assert.deepEqual(await a.next('operator_disconnected'),
    { type: 'operator_disconnected', peerId: 'p1', operatorName: 'Иван' });
  await o2.close();
  assert.deepEqual(await a.next('operator_disconnected'), { type: 'operator_disconnected', operatorName: 'Пётр' });
});

it('requests are stamped with the sender and answers go back to it alone', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o1 = await operator(port, a.hello.code);
  const o2 = await operator(port, a.hello.code);

  // Forged peer ids and prefixes are overwritten; both operators may use the same id.
  o1.send({ type: 'exec', id: '42', cmd: 'id', peerId: 'p2' });
  o2.send({ type: 'exec', id: 42, cmd: 'id' });
  o2.send({ type: 'status', text: 'без id', id: '' });
  o2.send({ type: 'cancel', id: 'c', targetId: 'p1:42' });
  o1.send({ type: 'cancel' });
  // The two sockets' messages may interleave at the relay, so each is picked by its sender.
  const from = (type, peer) => a.next((m) => m.type === type && m.peerId === peer);
  assert.deepEqual(await from('exec', 'p1'), { type: 'exec', id: 'p1:42', cmd: 'id', peerId: 'p1' });
  assert.deepEqual(await from('exec', 'p2'), { type: 'exec', id: 'p2:42', cmd: 'id', peerId: 'p2' });
  assert.deepEqual(await from('status', 'p2'), { type: 'status', text: 'без id', peerId: 'p2' });
  assert.deepEqual(await from('cancel', 'p2'), { type: 'cancel', id: 'p2:c', targetId: 'p2:p1:42', peerId: 'p2' });
  assert.deepEqual(await from('cancel', 'p1'), { type: 'cancel', peerId: 'p1' });

  a.send({ type: 'result', id: 'p2:42', exitCode: 0, stdout: 'two' });
  a.send({ type: 'result', id: 'p1:42', exitCode: 0, stdout: 'one' });
  a.send({ type: 'result', id: 'p9:1', ok: true, exitCode: 0 });
  a.send({ type: 'webrtc_answer', id: 'p2:7', peerId: 'p2', sdp: 'v=0', ok: true, exitCode: 0 });
  a.send({ type: 'webrtc_ice', peerId: 'p1', candidate: { candidate: 'c1' }, exitCode: 0 });
  a.send({ type: 'cursor', peerId: 'p2', x: 0.5, info: { display: 'd2' } });
  a.send({ type: 'cursor', y: 0.25, info: { display: 'd1' } });
  a.send({ type: 'operator_note', exitCode: 0 });
  assert.deepEqual(await o1.next('result'), { type: 'result', id: '42', exitCode: 0, stdout: 'one' });
  assert.deepEqual(await o2.next('result'), { type: 'result', id: '42', exitCode: 0, stdout: 'two' });
  assert.equal((await o2.next('webrtc_answer')).id, '7');
  assert.deepEqual((await o1.next('webrtc_ice')).candidate, { candidate: 'c1' });
  // Unknown agent messages reach everyone; by then nothing misrouted can still be in flight.
  await o1.next('operator_note');
  await o2.next('operator_note');
  // The pointer follows its viewer's peer id; without one it is everyone's.
  assert.deepEqual(o1.peek((m) => m.type === 'cursor').map((m) => m.info.display), ['d1']);
  assert.deepEqual(o2.peek((m) => m.type === 'cursor').map((m) => m.info.display), ['d2', 'd1']);
  assert.equal(o1.peek((m) => ['result', 'webrtc_answer'].includes(m.type)).length, 0);
  assert.equal(o2.peek((m) => ['result', 'webrtc_ice'].includes(m.type)).length, 0);
});

it('operators cannot send what only the relay may send, nor garbage', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o = await operator(port, a.hello.code);
  await a.next('operator_joined');
  const cases = [
    [{ type: 'control_lock', id: '1', locked: false, epoch: 99 }, 'сообщение «control_lock» отправляет только сервер'],
    [{ type: 'operator_joined', peerId: 'p7' }, 'сообщение «operator_joined» отправляет только сервер'],
    [{ type: 'operator_disconnected' }, 'сообщение «operator_disconnected» отправляет только сервер'],
    [{ type: 'hello', code: '000000' }, 'сообщение «hello» отправляет только сервер'],
    ['{"type":"exec",', 'неверный JSON'],
    ['[1,2]', 'сообщение без типа'],
    ['"exec"', 'сообщение без типа'],
    [{ id: '5', cmd: 'id' }, 'сообщение без типа'],
    [{ type: 'join', code: a.hello.code }, 'вы уже в сессии'],
  ];
  for (const [msg, error] of cases) {
    o.send(msg);
    assert.equal((await o.next('error')).error, error, JSON.stringify(msg));
  }
  // Binary would be read as JSON by the agent, so it is refused too.
  o.ws.send(Buffer.from(JSON.stringify({ type: 'control_lock', locked: false })));
  assert.equal((await o.next('error')).error, 'двоичные сообщения не принимаются');
  o.send({ type: 'sysinfo', id: 's' });
  assert.equal((await a.next()).type, 'sysinfo', 'nothing reached the agent before the valid request');
});

it('screen frames reach only watching operators, in order', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const watcher = await operator(port, a.hello.code);
  const idle = await operator(port, a.hello.code);
  watcher.send({ type: 'stream_ctrl', id: 's1', streamActive: true, fps: 10 });
  idle.send({ type: 'stream_ctrl', id: 's2', fps: 10 }); // no streamActive: changes nothing
  assert.equal((await a.next('stream_ctrl')).peerId, 'p1');
  assert.equal((await a.next('stream_ctrl')).peerId, 'p2');

  for (let seq = 1; seq <= 3; seq++) a.ws.send(frame(seq));
  a.send({ type: 'marker', exitCode: 0 });
  for (let seq = 1; seq <= 3; seq++) assert.equal((await watcher.next((m) => m.binary)).binary.readUInt32BE(12), seq);
  await idle.next('marker');
  assert.equal(idle.peek((m) => m.binary).length, 0);

  watcher.send({ type: 'stream_ctrl', streamActive: false });
  await a.next((m) => m.type === 'stream_ctrl' && m.streamActive === false);
  a.ws.send(frame(4));
  a.send({ type: 'marker2', exitCode: 0 });
  await watcher.next('marker');
  await watcher.next('marker2');
  assert.equal(watcher.peek((m) => m.binary).length, 0);
});

it('a console that does not read loses frames but never answers', async (t) => {
  const limit = 256 * 1024;
  const { port } = await startRelay(t, { binaryBufferLimit: limit });
  const a = await agent(port);
  const slow = await operator(port, a.hello.code);
  const bystander = await operator(port, a.hello.code);
  slow.send({ type: 'stream_ctrl', streamActive: true });
  await a.next('stream_ctrl');
  slow.ws.pause();

  const frames = 96; // 24 MiB: well beyond what the limit and the kernel's socket buffers can hold
  for (let seq = 1; seq <= frames; seq++) a.ws.send(frame(seq, 256 * 1024));
  a.send({ type: 'result', id: 'p1:last', ok: true, exitCode: 0 });
  // The bystander hears the marker once the relay has handled everything before it.
  a.send({ type: 'marker', exitCode: 0 });
  await bystander.next('marker');
  slow.ws.resume();

  assert.equal((await slow.next('result')).id, 'last');
  const seqs = slow.peek((m) => m.binary).map((m) => m.binary.readUInt32BE(12));
  assert.ok(seqs.length > 0 && seqs.length < frames, `got ${seqs.length} of ${frames} frames`);
  assert.deepEqual(seqs, [...seqs].sort((x, y) => x - y));
});

it('control lock: one holder, increasing epochs, released when the holder leaves', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o1 = await operator(port, a.hello.code, 'Иван');
  const o2 = await operator(port, a.hello.code, 'Пётр');

  o1.send({ type: 'take_control' });
  assert.deepEqual(await a.next('control_lock'), {
    type: 'control_lock', id: 'relay:lock-1', locked: true, epoch: 1, allowPeers: ['p1'], holderName: 'Иван',
    reason: 'take_control',
  });
  const held = { type: 'control_state', locked: true, epoch: 1, holder: 'p1', holderName: 'Иван' };
  assert.deepEqual(await o2.next((m) => m.type === 'control_state' && m.locked), held);
  a.send({ type: 'result', id: 'relay:lock-1', ok: true, exitCode: 0 }); // answered to nobody

  o2.send({ type: 'take_control', id: 't' });
  assert.deepEqual(await o2.next('error'), { type: 'error', id: 't', error: 'управление уже у специалиста Иван' });
  o2.send({ type: 'release_control' });
  assert.equal((await o2.next('error')).error, 'управление не у вас');

  o1.send({ type: 'release_control' });
  const released = await a.next('control_lock');
  assert.deepEqual([released.locked, released.epoch, released.allowPeers, released.reason],
    [false, 2, undefined, 'release_control']);

  o2.send({ type: 'take_control' });
  assert.deepEqual((await a.next('control_lock')).allowPeers, ['p2']);
  await o2.close();
  // The release comes before the departure, so the agent never sees a lock held by a gone peer.
  const dropped = await a.next((m) => m.type === 'control_lock' || m.type === 'operator_disconnected');
  assert.deepEqual([dropped.type, dropped.locked, dropped.epoch, dropped.reason],
    ['control_lock', false, 4, 'holder_disconnected']);
  assert.equal((await a.next('operator_disconnected')).peerId, 'p2');  // o1 is still there
  assert.deepEqual(await o1.next((m) => m.type === 'control_state' && m.epoch === 4),
    { type: 'control_state', locked: false, epoch: 4 });
});

it('large upload progress goes to the operator that started the transfer', async (t) => {
  const { port } = await startRelay(t);
  const a = await agent(port);
  const o1 = await operator(port, a.hello.code);
  const o2 = await operator(port, a.hello.code);
  o2.send({ type: 'large_upload', id: 'u', transferId: 'T1', sourcePath: '/Users/u/Проект' });
  await a.next('large_upload');
  a.send({ type: 'large_upload_progress', transferId: 'T1', phase: 'uploading', bytesDone: 5, exitCode: 0 });
  a.send({ type: 'large_upload_progress', transferId: 'T2', phase: 'uploading', exitCode: 0 });
  assert.equal((await o2.next('large_upload_progress')).transferId, 'T1');
  assert.equal((await o2.next('large_upload_progress')).transferId, 'T2');
  // T1 would have come before T2 on o1's socket.
  assert.equal((await o1.next('large_upload_progress')).transferId, 'T2');
  assert.equal(o1.peek((m) => m.type === 'large_upload_progress').length, 0);
});

it('an agent back from an elevated restart keeps its code only with the right secret', async (t) => {
  const { port } = await startRelay(t);
  const first = await agent(port);
  const { code, reconnectSecret } = first.hello;
  const o = await operator(port, code, 'Иван');
  await first.close();
  await o.next('agent_disconnected');
  o.send({ type: 'exec', id: '1', cmd: 'id' });
  assert.deepEqual(await o.next('error'), { type: 'error', id: '1', error: 'агент не подключён' });

  const q = (c, s) => `?elevate_code=${c}&elevate_secret=${encodeURIComponent(s)}`;
  const wrong = await agent(port, q(code, reconnectSecret.slice(0, -1) + 'x'));
  assert.notEqual(wrong.hello.code, code);
  const back = await agent(port, q(code, reconnectSecret));
  assert.equal(back.hello.code, code);
  assert.notEqual(back.hello.reconnectSecret, reconnectSecret);
  assert.deepEqual(await back.next('operator_joined'), { type: 'operator_joined', peerId: 'p1', operatorName: 'Иван' });
  await o.next('agent_connected');

  // The secret served once; it cannot take the code from the new connection either.
  await back.close();
  const replay = await agent(port, q(code, reconnectSecret));
  assert.notEqual(replay.hello.code, code);
});

it('an unclaimed session ends after the grace period', async (t) => {
  const { port } = await startRelay(t, { reconnectGraceMs: 50 });
  const a = await agent(port);
  const o = await operator(port, a.hello.code);
  await a.close();
  await o.next('session_ended');
  assert.equal(await o.closed, 1000);
});

it('limits: oversized messages, foreign browser origins, unknown paths, silent peers', async (t) => {
  const { port } = await startRelay(t, { operatorMaxPayload: 1024, pingIntervalMs: 40 });
  const a = await agent(port);
  const o = await operator(port, a.hello.code);
  o.send({ type: 'status', text: 'x'.repeat(2000) });
  assert.equal(await o.closed, 1009);

  await assert.rejects(connect(port, '/support-relay/operator', { Origin: 'http://evil.example' }), /HTTP 403/);
  await assert.rejects(connect(port, '/support-relay/agent', { Origin: 'null' }), /HTTP 403/);
  await assert.rejects(connect(port, '/support-relay/other'), /HTTP 404/);
  (await connect(port, '/support-relay/operator', { Origin: `http://127.0.0.1:${port}` })).ws.close();

  // A client that completes the handshake but never answers pings is cut off.
  const sock = net.connect(port, '127.0.0.1');
  sock.on('data', () => {});
  sock.write('GET /support-relay/agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  await new Promise((resolve) => sock.on('close', resolve));
});
