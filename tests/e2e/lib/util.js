'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

// CTest and scripts/test give the source root; run by hand from tests/e2e it is two levels up.
function sourceRoot() {
  return process.env.SOURCE_ROOT || path.resolve(__dirname, '../../..');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (sync or async) until it returns something truthy; fails after `ms` naming `what`.
async function waitUntil(probe, ms, what) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > until) {
      throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(50);
  }
}

function run(file, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { encoding: options.encoding || 'utf8', maxBuffer: 64 << 20, ...options },
      (err, stdout, stderr) => {
        if (err) {
          err.message += `\n${stderr}`;
          reject(err);
        } else {
          resolve(stdout);
        }
      });
  });
}

// Clean-up when the test ends, last registered first (t.after runs its hooks first registered first, which
// would take the X server away before the agent that uses it). Every step runs; the first failure is thrown.
const stacks = new WeakMap();
function defer(t, fn) {
  let stack = stacks.get(t);
  if (!stack) {
    stack = [];
    stacks.set(t, stack);
    t.after(async () => {
      let first = null;
      for (const step of stack.reverse()) {
        try {
          await step();
        } catch (err) {
          first = first || err;
        }
      }
      if (first) throw first;
    });
  }
  stack.push(fn);
}

// A fresh folder, removed when the test ends.
function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // Helper processes (a browser's) may still be letting go of files in it for a moment.
  defer(t, () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }));
  return dir;
}

module.exports = { sourceRoot, sleep, waitUntil, run, defer, tempDir };
