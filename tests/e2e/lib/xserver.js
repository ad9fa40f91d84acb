'use strict';
// A virtual X server of the test's own: Xvfb picks a free display number and writes it to fd 3.
const { spawn } = require('node:child_process');
const { defer } = require('./util');

async function startXvfb(t, size = '1280x800x24') {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    child.once('error', (e) => reject(new Error(`cannot start Xvfb: ${e.message}`)));
    child.once('exit', (code) => reject(new Error(`Xvfb exited ${code}: ${err.slice(-500)}`)));
  });
  defer(t, async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  });
  const [width, height] = size.split('x').map(Number);
  return { display, width, height };
}

module.exports = { startXvfb };
