'use strict';
// Headless Chromium (the one on PATH, never a downloaded build) driven over the DevTools protocol, with the
// dev relay's own driver; launched here so that WebRTC tests can add their switches.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { WebSocket } = require('ws');
const { sourceRoot, defer } = require('./util');

const { Browser, findChromium } = require(path.join(sourceRoot(), 'tools/dev-relay/testing/browser.js'));

// Host candidates as plain addresses (the agent cannot resolve mDNS names), loopback allowed.
const WEBRTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required'];

async function launch(t, binary, extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'e2e-chromium-'));
  const args = ['--headless=new', '--remote-debugging-port=0', `--user-data-dir=${profile}`, '--no-first-run',
    '--no-default-browser-check', '--disable-gpu', '--disable-extensions', ...extraArgs, 'about:blank'];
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
  const browser = new Browser(child, ws, profile);
  defer(t, () => browser.close());
  return browser;
}

// Opens the console at `url` in a fresh browser whose downloads go to `downloads`.
async function openConsole(t, binary, url, { downloads, args } = {}) {
  const browser = await launch(t, binary, args);
  if (downloads) {
    await browser.call('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  }
  return browser.open(url);
}

module.exports = { openConsole, findChromium, WEBRTC_ARGS };
