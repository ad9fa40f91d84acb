'use strict';
// The user's side of access: pressing "Остановить доступ" ends everything the operators had going, the
// next "Предоставить доступ" starts a new period with a new code, and quitting ends the program.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openStand, grantAccess } = require('./lib/session');
const { waitForAgentGone } = require('./lib/relay');
const { Operator } = require('./lib/operator');
const { waitUntil, run } = require('./lib/util');

const MiB = 1024 * 1024;

function gone(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
  } catch {
    return true;
  }
}

test('closing access stops the operator\'s command and upload; opening again gives a new code', {
  timeout: 60000,
}, async (t) => {
    const stand = await openStand(t);
    const op = await Operator.join(t, stand.code);
    await stand.window.waitForOperatorHeader(true);
    const { tmp, desktop } = stand.agent;

    const pidFile = path.join(tmp, 'sleeper');
    let answer = null; // lost if the connection goes first
    op.request({ type: 'exec', cmd: `sleep 600 & echo $! > "${pidFile}"; wait` })
      .then((a) => { answer = a; }, () => {});
    const sleeper = await waitUntil(() => fs.existsSync(pidFile) && Number(fs.readFileSync(pidFile, 'utf8')),
      10000, 'the command to start');
    // A Desktop upload left half-way: its hidden part file waits for more chunks.
    const chunk = await op.request({ type: 'upload', path: '@desktop/половина.bin', offset: 0,
      data: Buffer.alloc(MiB, 1).toString('base64'), final: false });
    assert.equal(chunk.ok, true);
    assert.equal(fs.readdirSync(desktop).filter((n) => n.endsWith('.part')).length, 1);

    await stand.window.clickAccessButton();
    await stand.window.waitForAccessButton(false);
    await stand.window.waitForOperatorHeader(false);
    await op.next('agent_disconnected');
    await waitForAgentGone(stand.relay, stand.code);
    await waitUntil(() => gone(sleeper), 5000, 'the command\'s processes to be killed');
    if (answer) assert.equal(answer.error, 'выполнение прервано: доступ закрыт пользователем');
    await waitUntil(() => fs.readdirSync(desktop).length === 0, 5000, 'the part file to be deleted');
    assert.match(stand.agent.audit(), /ЛЕНТА: Доступ закрыт пользователем/);

    // Nothing reaches the agent while access is closed.
    const away = await op.request({ type: 'exec', cmd: 'true' });
    assert.deepEqual([away.type, away.error], ['error', 'агент не подключён']);

    const code = await grantAccess(stand, [stand.code]);
    assert.notEqual(code, stand.code);
    const next = await Operator.join(t, code, 'Мария');
    const r = await next.request({ type: 'exec', cmd: 'echo снова' });
    assert.deepEqual([r.ok, r.stdout], [true, 'снова\n']);
  });

test('quitting from the window closes access and ends the program with status 0', {
  timeout: 30000,
}, async (t) => {
  const stand = await openStand(t);
  const op = await Operator.join(t, stand.code);
  const env = { ...process.env, DISPLAY: stand.x.display };
  // "Закрыть доступ и выйти" is on Ctrl+Q.
  await run('xdotool', ['windowfocus', '--sync', stand.window.id], { env });
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+q'], { env });
  const { code, signal } = await stand.agent.exited;
  assert.deepEqual([code, signal], [0, null]);
  await op.next('agent_disconnected');
  assert.match(stand.agent.audit(), /клиент закрыл программу/);
});
