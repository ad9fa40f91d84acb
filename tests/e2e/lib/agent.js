'use strict';
// The real support-agent binary on a test's X display, with a home and a temporary folder of its own, so
// its audit log and Desktop land where the test can look.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { sourceRoot, tempDir, defer } = require('./util');

function agentBinary() {
  const bin = process.env.SUPPORT_AGENT || path.join(sourceRoot(), 'build/agent-win/support-agent');
  if (!fs.existsSync(bin)) {
    throw new Error(`no agent binary at ${bin}: build it first (cmake -S . -B build -G Ninja && ` +
      'cmake --build build --target support-agent), or point SUPPORT_AGENT at one');
  }
  return bin;
}

class AgentProcess {
  // Starts the agent; it is stopped (and must exit with status 0) when the test ends.
  static start(t, { display, args = [], env = {} }) {
    const root = tempDir(t, 'e2e-agent-');
    const home = path.join(root, 'home');
    const tmp = path.join(root, 'tmp');
    fs.mkdirSync(home);
    fs.mkdirSync(tmp);
    const runtime = path.join(root, 'runtime');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const childEnv = {
      ...process.env, HOME: home, TMPDIR: tmp, XDG_RUNTIME_DIR: runtime, DISPLAY: display, LANG: 'C.UTF-8',
      // For a sanitizer build of the agent; ignored otherwise. Full stacks, so suppressions can tell a
      // library's own start-up allocations apart.
      LSAN_OPTIONS: [`suppressions=${path.join(__dirname, '..', 'lsan.supp')}`, 'print_suppressions=0',
        'fast_unwind_on_malloc=0'].join(':'),
      ...env,
    };
    // The Desktop must be $HOME/Desktop, not wherever the caller's XDG settings point.
    for (const k of ['XDG_CONFIG_HOME', 'XDG_DESKTOP_DIR', 'XAUTHORITY', 'WAYLAND_DISPLAY']) {
      delete childEnv[k];
    }
    const child = spawn(agentBinary(), args, { env: childEnv, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
    const agent = new AgentProcess(child, home, tmp);
    defer(t, async () => {
      const { code, signal } = await agent.stop();
      if (code !== 0) {
        const how = signal || `status ${code}`;
        throw new Error(`the agent ended with ${how}:\n${agent.output().slice(-2000)}`);
      }
    });
    return agent;
  }

  constructor(child, home, tmp) {
    this.child = child;
    this.pid = child.pid;
    this.home = home;
    this.tmp = tmp;
    this.desktop = path.join(home, 'Desktop');
    this.auditPath = path.join(home, 'Library/Logs/VelmarSupport/session.log');
    this.out = [];
    child.stdout.on('data', (d) => this.out.push(d));
    child.stderr.on('data', (d) => this.out.push(d));
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  output() {
    return Buffer.concat(this.out).toString('utf8');
  }

  audit() {
    try {
      return fs.readFileSync(this.auditPath, 'utf8');
    } catch {
      return '';
    }
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // SIGTERM, as a session manager ends the program; SIGKILL if it has not exited within `ms`.
  async stop(ms = 10000) {
    if (this.running()) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), ms);
      const status = await this.exited;
      clearTimeout(timer);
      return status;
    }
    return this.exited;
  }
}

module.exports = { AgentProcess, agentBinary };
