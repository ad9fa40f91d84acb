// The conversation with the user: what we write goes to the agent as "status" (the user's window shows it
// as a message from us), the user's answers come back as "chat" to every operator of the session. Both
// sides are listed with their time; the journal notes the user's answers too, since they may arrive while
// this panel is scrolled away.
const { relay, logLine, readableError } = window.consoleApp;
const $ = (id) => document.getElementById(id);

const LIST_LIMIT = 200;
const entries = []; // {from: 'operator' | 'user', time, text, state: 'sent' | 'delivered' | 'failed', error}

function render(entry) {
  const li = entry.li ?? document.createElement('li');
  entry.li = li;
  li.className = entry.state === 'failed' ? `${entry.from} err` : entry.from;
  li.dataset.from = entry.from;
  const meta = document.createElement('span');
  meta.className = 'chat-meta';
  const who = entry.from === 'user' ? 'пользователь' : 'вы';
  const how = entry.state === 'sent' ? ' · отправляется…'
    : entry.state === 'failed' ? ` · не доставлено: ${entry.error}` : '';
  meta.textContent = `${entry.time} · ${who}${how}`;
  const text = document.createElement('span');
  text.className = 'chat-text';
  text.textContent = entry.text;
  li.replaceChildren(meta, text);
  return li;
}

function add(from, text, state) {
  const entry = { from, time: new Date().toLocaleTimeString('ru-RU'), text, state, error: '', li: null };
  entries.push(entry);
  const list = $('chat-list');
  list.append(render(entry));
  while (entries.length > LIST_LIMIT) entries.shift().li.remove();
  $('chat-empty').hidden = true;
  list.scrollTop = list.scrollHeight;
  return entry;
}

// Sends one message to the user; resolves with the entry once the agent has answered.
async function send(text) {
  const entry = add('operator', text, 'sent');
  const answer = await relay.request({ type: 'status', text }).result;
  entry.state = answer.error ? 'failed' : 'delivered';
  entry.error = answer.error ? readableError(answer.error) : '';
  render(entry);
  return entry;
}

relay.on('chat', (msg) => {
  if (typeof msg.text !== 'string' || msg.text === '') return;
  add('user', msg.text, 'delivered');
  const short = msg.text.length > 120 ? `${msg.text.slice(0, 120)}…` : msg.text;
  logLine('in', `пользователь ответил: «${short}»`);
});

$('status-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const text = $('status-text').value.trim();
  if (!text) return;
  $('status-text').value = '';
  send(text);
});

window.consoleApp.chat = { send, entries };
