'use strict';
// An operator's commands against the real agent through the dev relay: shell commands with their output,
// exit codes, time limits and cancellation; files to the Desktop and back; the machine's description.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openStand } = require('./lib/session');
const { Operator } = require('./lib/operator');
const { waitUntil } = require('./lib/util');
const { agentBinary } = require('./lib/agent');

const MiB = 1024 * 1024;
const CANCELLED = 'выполнение прервано: управление перехвачено или команда отменена';

// Whether a process has ended (a zombie waiting for its reaper counts as ended).
function gone(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
  } catch {
    return true;
  }
}

async function readPid(file) {
  return waitUntil(() => {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
    return /^\d+$/.test(text) && Number(text);
  }, 10000, `a process id in ${file}`);
}

async function upload(op, name, bytes) {
  let answer;
  let offset = 0;
  do {
    const piece = bytes.subarray(offset, offset + MiB);
    const final = offset + piece.length >= bytes.length;
    const data = piece.toString('base64');
    answer = await op.request({ type: 'upload', path: `@desktop/${name}`, offset, data, final });
    assert.equal(answer.error, undefined, `chunk at ${offset}: ${answer.error}`);
    offset += piece.length;
  } while (offset < bytes.length);
  return answer;
}

async function download(op, file) {
  const parts = [];
  let offset = 0;
  for (;;) {
    const r = await op.request({ type: 'download', path: file, offset });
    assert.equal(r.error, undefined, `chunk at ${offset}: ${r.error}`);
    const chunk = Buffer.from(r.data || '', 'base64');
    assert.ok(chunk.length <= MiB);
    parts.push(chunk);
    offset += chunk.length;
    if (offset >= r.size || chunk.length === 0) return { bytes: Buffer.concat(parts), size: r.size };
  }
}

test('shell commands answer with their output, exit code, time limit and masked log lines', {
  timeout: 60000,
}, async (t) => {
    const stand = await openStand(t);
    const op = await Operator.join(t, stand.code);
    const cases = [
      { name: 'output on both streams, status 3', cmd: "printf 'привет\\n'; echo oops >&2; exit 3",
        want: { stdout: 'привет\n', stderr: 'oops\n', exitCode: 3 } },
      { name: 'success sees the agent\'s home as its environment and folder', cmd: 'echo "$HOME"; pwd',
        want: { ok: true, stdout: `${stand.agent.home}\n${stand.agent.home}\n`, exitCode: 0 } },
      { name: 'input is empty', cmd: 'cat; echo end', want: { ok: true, stdout: 'end\n', exitCode: 0 } },
      { name: 'a password runs unmasked', cmd: 'echo --password=hunter2', title: 'Проверка пароля',
        want: { ok: true, stdout: '--password=hunter2\n', exitCode: 0 } },
      { name: 'time limit', cmd: 'echo partial; sleep 30', timeout: 1,
        want: { stdout: 'partial\n', exitCode: -1, error: 'превышено время выполнения (1 с)' } },
    ];
    // Sent at once: the agent runs them side by side, each answer finds its request by id.
    const answers = await Promise.all(cases.map((c) => op.request({ type: 'exec', cmd: c.cmd, title: c.title,
      timeout: c.timeout })));
    cases.forEach((c, i) => {
      const a = answers[i];
      const got = { ok: a.ok, stdout: a.stdout || '', stderr: a.stderr || undefined, exitCode: a.exitCode,
        error: a.error };
      const want = { ok: undefined, stdout: '', stderr: undefined, error: undefined, ...c.want };
      assert.deepEqual(got, want, c.name);
    });

    const audit = await waitUntil(() => {
      const text = stand.agent.audit();
      return text.includes('exec завершена: код 3') && text;
    }, 5000, 'the audit lines of the commands');
    assert.match(audit, /exec \[\] \(Выполнение настройки специалистом\): printf/);
    assert.match(audit, /exec \[\] \(Проверка пароля\): echo --password=\*\*\*/);
    assert.doesNotMatch(audit, /hunter2/, 'the secret reached the audit log');
    assert.doesNotMatch(audit, new RegExp(stand.code), 'the access code reached the audit log unmasked');
  });

test('cancel ends a running command and everything it started, by id or all of the operator\'s', {
  timeout: 60000,
}, async (t) => {
    const stand = await openStand(t);
    const op = await Operator.join(t, stand.code);
    const tmp = stand.agent.tmp;
    const long = (n) => `echo started; sleep 600 & echo $! > "${tmp}/sleeper${n}"; wait`;

    const one = op.requestById('long-1', { type: 'exec', cmd: long(1) });
    const sleeper1 = await readPid(path.join(tmp, 'sleeper1'));
    assert.equal((await op.request({ type: 'cancel', targetId: 'long-1' })).ok, true);
    const a = await one;
    assert.deepEqual([a.error, a.exitCode, a.stdout], [CANCELLED, -1, 'started\n']);
    await waitUntil(() => gone(sleeper1), 5000, 'the background sleeper to be killed with its command');

    // Without a target: every command of this operator.
    const runs = [op.request({ type: 'exec', cmd: long(2) }), op.request({ type: 'exec', cmd: long(3) })];
    const sleepers = [await readPid(path.join(tmp, 'sleeper2')), await readPid(path.join(tmp, 'sleeper3'))];
    await op.request({ type: 'cancel' });
    for (const r of await Promise.all(runs)) assert.equal(r.error, CANCELLED);
    await waitUntil(() => sleepers.every(gone), 5000, 'both sleepers to be killed');
    assert.match(stand.agent.audit(), /cancel: target="" peer="p1" cancelled=2/);
  });

test('a file goes to the Desktop under a free name and comes back byte for byte', {
  timeout: 60000,
}, async (t) => {
  const stand = await openStand(t);
  const op = await Operator.join(t, stand.code);
  const desktop = stand.agent.desktop;
  const big = crypto.randomBytes(2 * MiB + 12345); // three chunks, the last one short

  const first = await upload(op, 'отчёт.bin', big);
  assert.deepEqual(first.info, { savedPath: path.join(desktop, 'отчёт.bin') });
  assert.ok(fs.readFileSync(first.info.savedPath).equals(big), 'the Desktop file differs from what was sent');
  assert.equal(fs.statSync(first.info.savedPath).mode & 0o777, 0o600);
  // Exactly two chunks: the second is final.
  const second = await upload(op, 'отчёт.bin', big.subarray(0, 2 * MiB));
  assert.equal(second.info.savedPath, path.join(desktop, 'отчёт (1).bin'));
  assert.deepEqual(fs.readdirSync(desktop).sort(), ['отчёт (1).bin', 'отчёт.bin'],
    'part files were left behind');
  const refused = await op.request({ type: 'upload', path: '@desktop/..', offset: 0, data: 'AA==',
    final: true });
  assert.deepEqual([refused.error, refused.exitCode], ['некорректное имя файла для Рабочего стола', -1]);

  const back = await download(op, first.info.savedPath);
  assert.equal(back.size, big.length);
  assert.ok(back.bytes.equals(big), 'the downloaded file differs from the Desktop file');
  const past = await op.request({ type: 'download', path: first.info.savedPath, offset: 5 * MiB });
  assert.deepEqual([past.ok, past.data || '', past.size], [true, '', big.length]);

  const missing = path.join(desktop, 'нет.bin');
  for (const [file, error] of [[desktop, 'это папка, а не файл'], [missing, /No such file/i]]) {
    const r = await op.request({ type: 'download', path: file, offset: 0 });
    assert.equal(r.exitCode, -1);
    assert.match(r.error, error instanceof RegExp ? error : new RegExp(`^${error}$`));
  }
  const audit = stand.agent.audit();
  assert.match(audit, /upload: @desktop\/отчёт\.bin/);
  assert.match(audit, /upload сохранён на Рабочий стол: .*отчёт \(1\)\.bin/);
  assert.match(audit, /ЛЕНТА: Передача файла специалисту: отчёт\.bin/);
});

test('sysinfo describes the machine the agent runs on', { timeout: 30000 }, async (t) => {
  const stand = await openStand(t);
  const op = await Operator.join(t, stand.code);
  const before = Date.now();
  const r = await op.request({ type: 'sysinfo' });
  assert.equal(r.ok, true);
  const info = r.info;
  assert.equal(info.os, 'linux');
  assert.equal(info.arch, { x64: 'amd64', arm64: 'arm64' }[process.arch] || process.arch);
  assert.equal(info.hostname, os.hostname());
  assert.equal(info.user, process.env.USER || '');
  assert.equal(info.agentPath, fs.realpathSync(agentBinary()));
  assert.match(info.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  assert.ok(Math.abs(Date.parse(info.time) - before) < 5000, `time ${info.time} is not now`);
  assert.equal(typeof info.webrtc, 'boolean');
  assert.equal(typeof info.screenEnabled, 'boolean');
  assert.equal(typeof info.inputEnabled, 'boolean');
  assert.equal(info.macos_version, undefined);

  assert.equal((await op.request({ type: 'status', text: 'Специалист проверяет настройки' })).ok, true);
  await waitUntil(() => stand.agent.audit().includes('ЛЕНТА: Специалист проверяет настройки'), 5000,
    'the status line in the feed');
  const unknown = await op.request({ type: 'format_disk' });
  assert.deepEqual([unknown.error, unknown.exitCode], ['неизвестная команда "format_disk"', -1]);
});
