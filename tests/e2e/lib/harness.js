// Starts the real program for a scenario: a temporary APPDATA and HOME, the fake GitHub and
// chat-completions services, and stubs for the desktop programs (browser, opener, file
// manager, folder dialog) that record how they were called.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { FakeGitHub, TOKEN } = require('./fake-github');
const { FakeAI, AI_KEY } = require('./fake-ai');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BINARY = process.env.SLM_BINARY || path.join(ROOT, 'build', 'starloom');

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function waitFor(fn, what, timeoutMs = 10000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    await sleep(stepMs);
  }
  throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
}

function writeStub(file, body) {
  fs.writeFileSync(file, '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
}

class App {
  constructor(opts) {
    this.opts = opts || {};
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'slm-e2e-'));
    this.appdata = path.join(this.dir, 'appdata');
    this.home = path.join(this.dir, 'home');
    this.downloads = path.join(this.home, 'Downloads');
    this.pickDir = path.join(this.dir, 'picked folder');
    this.bin = path.join(this.dir, 'bin');
    this.configDir = path.join(this.appdata, 'Starloom');
    for (const d of [this.appdata, this.downloads, this.pickDir, this.bin]) fs.mkdirSync(d, { recursive: true });
    this.output = '';
  }

  async start() {
    this.github = await new FakeGitHub(this.opts.github).start();
    this.ai = await new FakeAI().start();
    this.makeStubs();
    // Settings may depend on the fakes' addresses: a function receives this App.
    const extra = typeof this.opts.config === 'function' ? this.opts.config(this) : this.opts.config;
    if (this.opts.rawConfig) {
      // config.json as given, byte for byte (a damaged file, say).
      const raw = typeof this.opts.rawConfig === 'function' ? this.opts.rawConfig(this) : this.opts.rawConfig;
      fs.mkdirSync(this.configDir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(this.configDir, 'config.json'), raw, { mode: 0o600 });
    } else if (this.opts.token !== false) {
      this.writeConfig(Object.assign({ token: TOKEN }, extra || {}));
    }
    // Another Starloom on the shared port range (a test elsewhere on this machine) makes
    // this one hand over and exit at once; wait and try again a few times.
    for (let attempt = 1; ; attempt++) {
      const started = await this.spawnOnce();
      if (started) break;
      if (attempt >= 5) throw new Error('starloom did not open its window:\n' + this.output);
      await sleep(1500);
    }
    return this;
  }

  makeStubs() {
    const log = path.join(this.dir, 'shell.log');
    this.shellLog = log;
    this.browserArgs = path.join(this.dir, 'browser-args');
    writeStub(path.join(this.bin, 'browser-stub'), 'printf "%s\\n" "$@" > "' + this.browserArgs + '.tmp" && mv "' + this.browserArgs + '.tmp" "' + this.browserArgs + '"');
    for (const name of ['xdg-open', 'gdbus', 'kdialog']) {
      writeStub(path.join(this.bin, name), 'echo "' + name + ' $*" >> "' + log + '"');
    }
    writeStub(path.join(this.bin, 'zenity'), 'echo "zenity $*" >> "' + log + '"\nprintf "%s\\n" "' + this.pickDir + '"');
  }

  writeConfig(fields) {
    fs.mkdirSync(this.configDir, { recursive: true, mode: 0o700 });
    const cfg = Object.assign({
      token: '', user: 'Anonycoders', proxyMode: 'none', proxyUrl: '', downloadDir: this.downloads, concurrency: 4,
      recentCount: 3, hideOwned: false, translateEngine: 'ai', aiBaseUrl: '', aiKey: '', aiModel: 'sensenova-6.8-flash-lite',
      // Scenarios refresh when they choose to; the ones about automatic checks turn them on.
      autoRefreshHours: 0,
    }, fields);
    fs.writeFileSync(path.join(this.configDir, 'config.json'), JSON.stringify(cfg, null, 2), { mode: 0o600 });
  }

  readConfig() { return JSON.parse(fs.readFileSync(path.join(this.configDir, 'config.json'), 'utf8')); }

  env() {
    const env = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (/^(https?_proxy|all_proxy|no_proxy|DISPLAY|WAYLAND_DISPLAY)$/i.test(k)) continue;
      env[k] = v;
    }
    return Object.assign(env, {
      PATH: this.bin + ':' + process.env.PATH,
      HOME: this.home,
      APPDATA: this.appdata,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      BROWSER: path.join(this.bin, 'browser-stub'),
      SLM_API_BASE: this.github.base(),
      NO_PROXY: '*',
    });
  }

  async spawnOnce() {
    try { fs.unlinkSync(this.browserArgs); } catch (e) { /* first attempt */ }
    const child = spawn(BINARY, [], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    this.exited = null;
    child.stdout.on('data', (d) => { this.output += d; });
    child.stderr.on('data', (d) => { this.output += d; });
    const exit = new Promise((resolve) => child.on('exit', (code, sig) => { this.exited = { code, sig }; resolve(); }));
    this.exitPromise = exit;
    child.on('error', (e) => { this.output += 'spawn error: ' + e.message + '\n'; this.exited = { code: -1 }; });
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      // Without a window the program prints the page address on standard output instead.
      const printed = /(http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/.exec(this.output);
      if (printed) {
        this.pageUrl = printed[1];
        const u = new URL(this.pageUrl);
        this.base = u.origin;
        this.token = u.searchParams.get('t');
        return true;
      }
      if (fs.existsSync(this.browserArgs)) {
        const args = fs.readFileSync(this.browserArgs, 'utf8').split('\n');
        const app = args.find((a) => a.startsWith('--app='));
        if (app) {
          // The window opens the owner-only launch page, which sends the browser on to the page
          // with the token in the fragment. Scenarios load the page by its query form, which
          // the page still takes, so that every goto loads a fresh document.
          this.launchUrl = app.slice('--app='.length);
          const u = new URL(this.launchTarget());
          this.base = u.origin;
          this.token = new URLSearchParams(u.hash.slice(1)).get('t');
          this.pageUrl = this.base + '/?t=' + this.token;
          return true;
        }
      }
      if (this.exited) return false;
      await sleep(40);
    }
    throw new Error('starloom did not start its window within 15 s:\n' + this.output);
  }

  // Where the launch page sends the browser.
  launchTarget() {
    const html = fs.readFileSync(new URL(this.launchUrl), 'utf8');
    const m = /location\.replace\("([^"]+)"\)/.exec(html);
    if (!m) throw new Error('no target in the launch page:\n' + html);
    return m[1];
  }

  url(query) {
    const u = new URL(this.pageUrl);
    for (const [k, v] of Object.entries(query || {})) u.searchParams.set(k, v);
    return u.toString();
  }

  // A direct API call with the session token, for preparing state outside the page.
  async api(p, body) {
    const opt = { headers: { 'X-App-Token': this.token } };
    if (body !== undefined) {
      opt.method = 'POST';
      opt.headers['Content-Type'] = 'application/json';
      opt.body = JSON.stringify(body);
    }
    const res = await fetch(this.base + p, opt);
    const text = await res.text();
    let data = {};
    try { data = JSON.parse(text); } catch (e) { data = { raw: text }; }
    return { status: res.status, data };
  }

  // Runs a refresh to the end through the API (no page involved).
  async refresh(force) {
    const r = await this.api('/api/refresh', { force: !!force });
    if (r.status !== 200) throw new Error('refresh refused: ' + JSON.stringify(r.data));
    await waitFor(async () => {
      const st = await this.api('/api/state');
      return st.data && st.data.refreshing === false && st.data.lastRefresh;
    }, 'the refresh to finish', 20000, 100);
  }

  shellCalls() {
    try { return fs.readFileSync(this.shellLog, 'utf8').split('\n').filter(Boolean); } catch (e) { return []; }
  }

  async stop() {
    if (this.child && !this.exited) {
      this.child.kill('SIGTERM');
      const t = setTimeout(() => { if (!this.exited) this.child.kill('SIGKILL'); }, 4000);
      await this.exitPromise;
      clearTimeout(t);
    }
    if (this.github) await this.github.stop();
    if (this.ai) await this.ai.stop();
    if (!process.env.E2E_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { App, waitFor, sleep, TOKEN, AI_KEY, ROOT, BINARY };
