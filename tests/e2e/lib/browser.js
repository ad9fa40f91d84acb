'use strict';
// Headless Chromium (the one on PATH, never a downloaded build) driven over the DevTools protocol, with the
// dev relay's own driver; WebRTC tests add their switches.
const path = require('node:path');
const { sourceRoot, defer } = require('./util');

const { Browser, findChromium } = require(path.join(sourceRoot(), 'tools/dev-relay/testing/browser.js'));

// The browser's WebRTC defaults, as an operator's browser on this machine has them (its host candidates
// hidden behind mDNS names, no loopback): the agent learns its address from the checks. Only autoplay is
// switched on, which a headless page needs to play the video.
const WEBRTC_ARGS = ['--autoplay-policy=no-user-gesture-required'];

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
