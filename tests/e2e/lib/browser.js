'use strict';
// Headless Chromium (the one on PATH, never a downloaded build) driven over the DevTools protocol, with the
// dev relay's own driver.
const path = require('node:path');
const { sourceRoot, defer } = require('./util');

const { Browser, findChromium } = require(path.join(sourceRoot(), 'tools/dev-relay/testing/browser.js'));

// Opens `url` in a fresh browser whose downloads go to `downloads`; closed when the test ends.
async function openConsole(t, binary, url, downloads) {
  const browser = await Browser.launch(binary);
  defer(t, () => browser.close());
  if (downloads) await browser.call('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  const page = await browser.open(url);
  page.browserInstance = browser;
  return page;
}

module.exports = { openConsole, findChromium, Browser };
