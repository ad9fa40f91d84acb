'use strict';
// The conversation, end to end: the operator writes in the console (headless Chromium), the user reads it
// in the real support window and answers in its reply field (xdotool: real pointer and key events), and
// the answer shows in the console. The console's header shows what the user allows, and follows a switch
// the user turns off in the window.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openStand } = require('./lib/session');
const { AGENT_PORT } = require('./lib/relay');
const { openConsole, findChromium } = require('./lib/browser');
const { grabRgb, xdotool, sameColor } = require('./lib/window');
const { run, waitUntil } = require('./lib/util');

const chromium = findChromium();

// The window's conversation list is pale green (window_model kPaleGreen) and sits right above the reply
// field (6 points apart, the field 28 high); its left edge is 20 points in.
const CHAT_GREEN = [220, 252, 231];
const CHAT_COLUMN = 24;

// The bottom row of the conversation list in the window's coordinates, found in a column of the screen.
async function chatListBottom(win) {
  await win.geometry();
  const column = await grabRgb(win.display, win.x + CHAT_COLUMN, win.y, 1, win.height);
  let bottom = -1;
  for (let row = 0; row * 3 < column.length; row++) {
    if (sameColor([...column.subarray(row * 3, row * 3 + 3)], CHAT_GREEN)) bottom = row;
  }
  if (bottom < 0) throw new Error('no conversation list in the support window');
  return bottom;
}

// What the conversation shows, read as a user would copy it: dragged over with the mouse, then the X
// primary selection.
async function windowChat(win) {
  const bottom = await chatListBottom(win);
  await xdotool(win.display, ['mousemove', String(win.x + 22), String(win.y + bottom - 52), 'mousedown', '1',
    'mousemove', String(win.x + win.width - 24), String(win.y + bottom - 4), 'mouseup', '1']);
  const env = { ...process.env, DISPLAY: win.display };
  return run('xclip', ['-o', '-selection', 'primary'], { env, timeout: 2000 }).catch(() => '');
}

// The user answers: a click into the reply field, the text typed, Return.
async function answerInWindow(win, text) {
  const bottom = await chatListBottom(win);
  await win.click(win.width / 2 - 60, bottom + 1 + 6 + 14);
  // xdotool types a letter the keymap lacks by remapping a spare key, and the window can read a key
  // under the mapping before or after and lose the letter: a race of the typing tool, not of the
  // window. So the field is read back (selected, then the X primary selection) and typed again
  // until it holds the text.
  const env = { ...process.env, DISPLAY: win.display };
  for (let attempt = 1; ; attempt++) {
    await xdotool(win.display, ['type', '--delay', '20', text]);
    await xdotool(win.display, ['key', 'ctrl+a']);
    const typed = await run('xclip', ['-o', '-selection', 'primary'], { env, timeout: 2000 }).catch(() => '');
    if (typed === text || attempt === 3) break;
    await xdotool(win.display, ['key', 'BackSpace']);
  }
  await xdotool(win.display, ['key', 'Return']);
}

test('the operator writes in the console, the user answers in the window, the console shows the answer', {
  skip: !chromium && 'no chromium on PATH', timeout: 90000,
}, async (t) => {
  const stand = await openStand(t);
  const win = stand.window;
  const page = await openConsole(t, chromium, `http://127.0.0.1:${AGENT_PORT}/`);
  const byId = (id) => `document.getElementById(${JSON.stringify(id)})`;
  const text = (id) => page.eval(`${byId(id)}.textContent`);
  const set = (id, value) => page.eval(`${byId(id)}.value = ${JSON.stringify(value)}`);
  const submit = (form) => page.eval(`${byId(form)}.requestSubmit()`);
  const chatItems = () => page.eval(`[...${byId('chat-list')}.children]
    .map((li) => ({ from: li.dataset.from, meta: li.firstChild.textContent, text: li.lastChild.textContent }))`);

  await set('join-code', stand.code);
  await set('join-name', 'Иван');
  await submit('join-form');
  await page.waitFor(`${byId('conn-state')}.textContent === 'в сессии (p1)'`, 10000);
  // What the user allows, as the agent told it right after its hello.
  await page.waitFor(`${byId('permissions')}.textContent ===
    'разрешения: экран ✓, управление ✓, файлы ✓, команды ✓, буфер ✓'`, 10000);
  await win.waitForOperatorHeader(true);

  const question = 'Закройте, пожалуйста, все окна — и напишите, когда закроете';
  await set('status-text', question);
  await submit('status-form');
  await page.waitFor(`${byId('chat-list')}.children.length === 1 &&
    !${byId('chat-list')}.firstChild.firstChild.textContent.includes('отправляется')`, 10000);
  const [sent] = await chatItems();
  assert.equal(sent.from, 'operator');
  assert.match(sent.meta, /^\d{1,2}:\d\d:\d\d · вы$/);
  assert.equal(sent.text, question);

  // The window shows it as said by the named operator, with its time.
  const shown = await waitUntil(async () => {
    const s = await windowChat(win);
    return s.includes(question) && s;
  }, 10000, 'the support window to show the operator\'s message');
  assert.match(shown.trim(), new RegExp(`^\\[\\d\\d:\\d\\d:\\d\\d\\] Иван: ${question}$`));

  const answer = 'Готово, все окна закрыты';
  await answerInWindow(win, answer);
  await page.waitFor(`${byId('chat-list')}.children.length === 2`, 10000);
  const [, reply] = await chatItems();
  assert.equal(reply.from, 'user');
  assert.match(reply.meta, /^\d{1,2}:\d\d:\d\d · пользователь$/);
  assert.equal(reply.text, answer);
  assert.ok((await text('log')).includes(`пользователь ответил: «${answer}»`), 'no journal line for the answer');
  // The user's own answer stays in the window's conversation, and the audit log has it.
  const both = await waitUntil(async () => {
    const s = await windowChat(win);
    return s.includes(`Вы: ${answer}`) && s;
  }, 10000, 'the support window to list the user\'s answer');
  assert.ok(both.includes(`Иван: ${question}`), both);
  assert.ok(stand.agent.audit().includes(`chat: пользователь: "${answer}"`), 'the audit log lacks the answer');

  // The user turns "Выполнение команд" off (right column, second row of the switches under the 124
  // high header): the console's header says so at once.
  const top = await win.contentTop();
  await win.click(20 + (win.width - 40) / 2 + 10, top + 124 + 144 + 22 + 10);
  await page.waitFor(`${byId('permissions')}.textContent ===
    'разрешения: экран ✓, управление ✓, файлы ✓, команды ✗, буфер ✓'`, 10000);
  assert.ok((await text('log')).includes('пользователь запретил: команды'), 'no journal line for the change');
});
