'use strict';
// Two operators in one session: one takes control, the agent refuses the other's controlling commands and
// stops the work the other had running; releasing or leaving gives the session back.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openStand } = require('./lib/session');
const { Operator } = require('./lib/operator');
const { waitUntil } = require('./lib/util');

const LOCKED = 'CONTROL_LOCKED: управление перехвачено';

test('the operator in control works; the other is refused and its running command stopped', {
  timeout: 60000,
}, async (t) => {
    const stand = await openStand(t);
    const ivan = await Operator.join(t, stand.code, 'Иван');
    const maria = await Operator.join(t, stand.code, 'Мария');
    const tmp = stand.agent.tmp;

    const running = maria.request({ type: 'exec', cmd: `touch "${tmp}/started"; sleep 600` });
    await waitUntil(() => fs.existsSync(path.join(tmp, 'started')), 10000, 'Мария\'s command to start');
    ivan.send({ type: 'take_control' });
    const state = await maria.next((m) => m.type === 'control_state' && m.locked);
    assert.deepEqual([state.holder, state.holderName], [ivan.peerId, 'Иван']);
    const stopped = await running;
    assert.deepEqual([stopped.error, stopped.exitCode],
      ['выполнение прервано: управление перехвачено или команда отменена', -1]);

    const marker = path.join(tmp, 'refused-ran');
    const refused = [
      { type: 'exec', cmd: `touch "${marker}"` },
      { type: 'upload', path: '@desktop/x.txt', offset: 0, data: 'eA==', final: true },
      { type: 'download', path: '/etc/hostname', offset: 0 },
      { type: 'screenshot' },
      { type: 'clipboard_get' },
    ];
    for (const msg of refused) {
      const r = await maria.request(msg);
      assert.deepEqual([r.error, r.exitCode, r.ok], [LOCKED, -1, undefined], msg.type);
    }
    assert.equal(fs.existsSync(marker), false, 'a refused command ran its shell');
    assert.equal(fs.existsSync(path.join(stand.agent.desktop, 'x.txt')), false, 'a refused upload was saved');
    // Looking is not controlling.
    assert.equal((await maria.request({ type: 'sysinfo' })).ok, true);
    assert.equal((await maria.request({ type: 'status', text: 'жду' })).ok, true);
    // No silent takeover.
    const grab = await maria.request({ type: 'take_control' });
    assert.deepEqual([grab.type, grab.error], ['error', 'управление уже у специалиста Иван']);

    const own = await ivan.request({ type: 'exec', cmd: 'echo мой' });
    assert.deepEqual([own.ok, own.stdout], [true, 'мой\n']);

    ivan.send({ type: 'release_control' });
    await maria.next((m) => m.type === 'control_state' && !m.locked);
    const after = await maria.request({ type: 'exec', cmd: 'echo снова' });
    assert.deepEqual([after.ok, after.stdout], [true, 'снова\n']);

    const audit = stand.agent.audit();
    assert.match(audit, /control_lock: locked=true epoch=1 holder=Иван reason=take_control cancelledExecs=1/);
    assert.match(audit, /control_lock: locked=false epoch=2 holder=Иван/);
  });

test('the holder leaving gives control back to the others', { timeout: 30000 }, async (t) => {
  const stand = await openStand(t);
  const ivan = await Operator.join(t, stand.code, 'Иван');
  const maria = await Operator.join(t, stand.code, 'Мария');
  ivan.send({ type: 'take_control' });
  await maria.next((m) => m.type === 'control_state' && m.locked);
  assert.equal((await maria.request({ type: 'exec', cmd: 'true' })).error, LOCKED);
  await ivan.close();
  await maria.next((m) => m.type === 'control_state' && !m.locked);
  const r = await maria.request({ type: 'exec', cmd: 'echo свободно' });
  assert.deepEqual([r.ok, r.stdout], [true, 'свободно\n']);
});
