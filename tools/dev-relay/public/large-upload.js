// Large upload panel: a file or folder on the user's machine goes to the relay's object storage in three
// steps — "prepare" (the agent packs it when needed and reports the size), "upload" (the relay presigns the
// parts, the agent PUTs them, the relay completes the object) and "cleanup" (the temporary archive is moved
// to the user's "Удалить" folder). Progress comes as large_upload_progress messages for our transferId.
const { relay, logLine, formatBytes, formatSeconds, readableError } = window.consoleApp;
const $ = (id) => document.getElementById(id);
const MiB = 1024 * 1024;

const PHASES = { compressing: 'упаковка', uploading: 'отправка' };

const state = { running: false, transferId: '', phase: '', progress: null, result: null, error: '', requestId: '',
                line: null };

function show(text, kind = '') {
  const el = $('large-upload-status');
  el.textContent = text;
  el.className = kind;
}

function onProgress(msg) {
  if (!state.running || msg.transferId !== state.transferId) return;
  state.phase = msg.phase;
  state.progress = msg;
  const total = msg.bytesTotal || 0;
  const done = msg.bytesDone || 0;
  $('large-upload-progress').value = total ? Math.min(1, done / total) : 0;
  const parts = msg.phase === 'uploading' && msg.partsTotal ? `, частей ${msg.partsDone || 0} из ${msg.partsTotal}` : '';
  const speed = msg.speedBps ? `, ${formatBytes(Math.round(msg.speedBps))}/с` : '';
  const left = msg.speedBps && total > done ? `, осталось ${formatSeconds((total - done) / msg.speedBps)}` : '';
  const text = `${PHASES[msg.phase] || msg.phase}: ${formatBytes(done)} из ${formatBytes(total)}${parts}${speed}${left}`;
  show(text);
  state.line?.set('out', `выгрузка в хранилище ${state.transferId}: ${text}`);
}

const previous = relay.handlers.get('large_upload_progress');
relay.on('large_upload_progress', (msg) => {
  previous?.(msg);
  onProgress(msg);
});

async function step(fields) {
  const { id, result } = relay.request({ type: 'large_upload', transferId: state.transferId, ...fields },
                                      { journal: false });
  state.requestId = id;
  const r = await result;
  if (r.error) throw new Error(readableError(r.error));
  return r.info || {};
}

// Runs the whole transfer; resolves with {key, sizeBytes, parts, movedTo} or rejects with the error text.
async function start({ path, compress = false, partSizeMiB = 16, key = '' }) {
  if (state.running) throw new Error('выгрузка уже идёт');
  Object.assign(state, { running: true, transferId: `lu-${Date.now().toString(36)}`, phase: '', progress: null,
                         result: null, error: '' });
  state.line = logLine('out', `выгрузка в хранилище: ${path}`);
  $('large-upload-start').disabled = true;
  $('large-upload-stop').disabled = false;
  $('large-upload-progress').value = 0;
  show('подготовка…');
  let prepared = null;
  try {
    prepared = await step({ action: 'prepare', sourcePath: path, compress });
    const objectKey = key || prepared.filename;
    const partSize = Math.max(5, Number(partSizeMiB) || 16) * MiB;
    const sent = await step({ action: 'upload', sourcePath: prepared.archivePath, partSize,
                              s3: { key: objectKey, size: prepared.sizeBytes } });
    // Where the object went, as the relay reports it after completing the upload.
    const bucket = sent.s3?.bucket || '';
    state.result = { key: sent.s3?.key || objectKey, bucket, sizeBytes: sent.sizeBytes,
                     parts: (sent.parts || []).length, movedTo: '' };
    $('large-upload-progress').value = 1;
    const where = `объект «${state.result.key}»${bucket ? ` в корзине «${bucket}»` : ''}`;
    show(`готово: ${where}, ${formatBytes(sent.sizeBytes || 0)}, частей ${state.result.parts}`, 'ok');
    state.line?.set('out', `выгрузка в хранилище ${path} — готово: ${where}`);
    return state.result;
  } catch (err) {
    state.error = err.message;
    show(`ошибка: ${err.message}`, 'err');
    state.line?.finish({ error: err.message });
    throw err;
  } finally {
    // The agent never deletes an archive it made: it goes to the user's "Удалить" folder.
    if (prepared?.tempCreated) {
      const moved = await step({ action: 'cleanup', sourcePath: prepared.archivePath }).catch(() => ({}));
      if (state.result) state.result.movedTo = moved.movedTo || '';
      if (moved.movedTo) {
        const el = $('large-upload-status');
        el.textContent += `; временный архив перемещён в ${moved.movedTo}`;
      }
    }
    state.running = false;
    $('large-upload-start').disabled = false;
    $('large-upload-stop').disabled = true;
  }
}

function stop() {
  if (state.running && state.requestId) relay.request({ type: 'cancel', targetId: state.requestId });
}

$('large-upload-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  start({ path: $('large-upload-path').value.trim(), compress: $('large-upload-compress').checked,
          partSizeMiB: $('large-upload-part').value, key: $('large-upload-key').value.trim() }).catch(() => {});
});
$('large-upload-stop').addEventListener('click', stop);

window.consoleApp.largeUpload = { start, stop, state };
