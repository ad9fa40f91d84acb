'use strict';
// Headless Chromium driven over the DevTools protocol, enough to operate the console page in tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { WebSocket } = require('ws');

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  return null;
}

class Browser {
  // `extraArgs`: further switches (the WebRTC tests allow loopback peers, for example).
  static async launch(binary, extraArgs = []) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-relay-chromium-'));
    const args = ['--headless=new', '--remote-debugging-port=0', `--user-data-dir=${profile}`, '--no-first-run',
      '--disable-gpu', '--disable-extensions', '--no-default-browser-check', ...extraArgs, 'about:blank'];
    // Chromium's sandbox refuses to start as root, which is how CI runs.
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    const child = spawn(binary, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    const url = await new Promise((resolve, reject) => {
      let err = '';
      child.stderr.on('data', (d) => {
        err += d;
        const m = /DevTools listening on (ws:\/\/\S+)/.exec(err);
        if (m) resolve(m[1]);
      });
      child.once('exit', (code) => reject(new Error(`chromium exited ${code}: ${err.slice(-500)}`)));
    });
    const ws = new WebSocket(url, { perMessageDeflate: false });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    return new Browser(child, ws, profile);
  }

  constructor(child, ws, profile) {
    this.child = child;
    this.ws = ws;
    this.profile = profile;
    this.seq = 0;
    this.pending = new Map();
    ws.on('message', (data) => {
      const msg = JSON.parse(data);
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p.resolve(msg.result);
    });
  }

  call(method, params = {}, sessionId) {
    const id = ++this.seq;
    this.ws.send(JSON.stringify({ id, method, params, sessionId }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
  }

  async open(url) {
    const { targetId } = await this.call('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.call('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.call('Page.enable');
    await page.call('Page.navigate', { url });
    // The first evaluation may still meet the old document and die with it; ask again.
    for (let attempt = 1; ; attempt++) {
      try {
        await page.waitFor('document.readyState === "complete" && !!window.consoleApp');
        return page;
      } catch (err) {
        if (attempt === 3) throw err;
      }
    }
  }

  // The console of the relay on `port`, joined to the session with `code` as its first operator.
  async joinConsole(port, code) {
    const page = await this.open(`http://127.0.0.1:${port}/`);
    await page.eval(`document.getElementById('join-code').value = ${JSON.stringify(code)}`);
    await page.eval(`document.getElementById('join-form').requestSubmit()`);
    await page.waitFor(`document.getElementById('conn-state').textContent === 'в сессии (p1)'`);
    return page;
  }

  async close() {
    const exited = new Promise((resolve) => (this.child.exitCode !== null ? resolve() : this.child.once('exit', resolve)));
    await Promise.race([this.call('Browser.close').catch(() => {}), exited]);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
    this.ws.terminate();
    // Helper processes may still be letting go of the profile for a moment.
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  call(method, params) {
    return this.browser.call(method, params, this.sessionId);
  }

  // Evaluates an expression in the page (promises are awaited) and returns its value.
  async eval(expression) {
    const r = await this.call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Waits, inside the page, until the expression is truthy; fails after `ms`.
  waitFor(expression, ms = 5000) {
    return this.eval(`new Promise((resolve, reject) => {
      const until = Date.now() + ${ms};
      const tick = () => {
        let v; try { v = (${expression}); } catch (e) { v = false; }
        if (v) resolve(v);
        else if (Date.now() > until) reject(new Error(${JSON.stringify('timed out waiting for ' + expression)}));
        else setTimeout(tick, 20);
      };
      tick();
    })`);
  }
}

module.exports = { Browser, findChromium };
