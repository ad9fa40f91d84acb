'use strict';
// Headless Chromium (the one on PATH, never a downloaded build) driven over the DevTools protocol, with the
// dev relay's own driver; WebRTC tests add their switches.
const path = require('node:path');
const { sourceRoot, defer } = require('./util');

const { Browser, findChromium } = require(path.join(sourceRoot(), 'tools/dev-relay/testing/browser.js'));

// Host candidates as plain addresses (the agent cannot resolve mDNS names), loopback allowed.
const WEBRTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required'];

async function launch(t, binary, extraArgs = []) {
  const browser = await Browser.launch(binary, extraArgs);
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
