// A small GitHub REST API on loopback for the browser scenarios. Replies are built from the
// recorded payloads (starred list, releases, commits, user, errors) with the fields that a
// scenario needs rewritten; release files are served by the same server, slowly enough
// that download progress can be seen.
'use strict';
const crypto = require('crypto');
const http = require('http');
const { fixture } = require('./fixtures');

const TOKEN = 'ghp_e2eTestToken0123456789abcdef';
// Other tokens the fake knows, as GitHub tells them apart: a classic token names its scopes on
// every reply (X-OAuth-Scopes, empty when it has none); a fine-grained one names none and is
// refused a call that needs a permission it lacks, the refusal naming the permission.
const TOKENS = {
  [TOKEN]: { permissions: ['metadata', 'starring', 'contents'] },
  github_pat_e2eNoStarring0123456789: { permissions: ['metadata', 'contents'] },
  ghp_e2eClassicNoScopes0123456789ab: { scopes: '' },
};
const FILE_SIZE = 3 * 1024 * 1024;
const SLICE = 128 * 1024;

// Every release file has the same content: FILE_SIZE bytes in slices, each slice filled with
// one byte value.
function sliceByte(offset) { return offset % 251; }
const FILE_SHA256 = (() => {
  const h = crypto.createHash('sha256');
  for (let sent = 0; sent < FILE_SIZE; sent += SLICE) h.update(Buffer.alloc(Math.min(SLICE, FILE_SIZE - sent), sliceByte(sent)));
  return h.digest('hex');
})();

// GitHub's answer to too much too fast (a secondary rate limit).
const SECONDARY_LIMIT = {
  message: 'You have exceeded a secondary rate limit. Please wait a few minutes before you try again. ' +
    'If you reach out to GitHub Support for help, please include the request ID 0400:3C5E:1B2D3F:1C4E5A:67A0B1C2.',
  documentation_url: 'https://docs.github.com/free-pro-team@latest/rest/overview/rate-limits-for-the-rest-api#about-secondary-rate-limits',
};
// Requests the client had sent before it heard a refusal may still arrive this long after it.
const WAIT_GRACE_MS = 250;

// Fields GitHub's replies carry today that the older recordings predate (its OpenAPI
// description requires them; tests/rest/validate.mjs checks).
function withTodaysFields(obj, fields) {
  for (const [k, v] of Object.entries(fields)) if (!(k in obj)) obj[k] = v;
  return obj;
}
function todaysRepository(repo) {
  withTodaysFields(repo.owner, { node_id: 'MDQ6VXNlcj' + repo.owner.id });
  if (repo.homepage === '') repo.homepage = null;  // the description wants an address or null
  return withTodaysFields(repo, {
    node_id: 'MDEwOlJlcG9zaXRvcnk' + repo.id, deployments_url: repo.url + '/deployments',
    has_projects: true, has_pages: false, disabled: false, license: null,
  });
}

function iso(ms) { return new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z'); }

// How each of the first starred repositories behaves. Asset names are the kind real
// projects publish, so that the program's own platform rules classify them.
const WORLD = [
  { kind: 'release', tag: 'v1.4.0', files: ['notifier-1.4.0-windows-x64-setup.exe', 'notifier-1.4.0-linux-x86_64.tar.gz', 'notifier-1.4.0-macos-arm64.dmg'], ageDays: 3 },
  { kind: 'release', tag: 'v0.9.2', files: ['socketmaster-0.9.2-linux-amd64.tar.gz', 'socketmaster-0.9.2-darwin-arm64.tar.gz'], ageDays: 20 },
  { kind: 'readme', ageDays: 5 },
  { kind: 'none' },
  { kind: 'broken' },
  { kind: 'release', tag: 'v2.0.0', files: ['books-2.0.0-win64.zip', 'books-2.0.0-linux-x64.AppImage'], ageDays: 40 },
];

// Ten files per synthetic release: the kinds a project of many platforms publishes.
const MANY_FILES = ['windows-x64-setup.exe', 'windows-arm64.zip', 'win32.zip', 'macos-arm64.dmg', 'macos-x64.dmg',
  'linux-x86_64.tar.gz', 'linux-arm64.tar.gz', 'linux-armv7.tar.gz', 'android-arm64.apk', 'checksums.txt'];

class FakeGitHub {
  // count: the number of starred repositories; past the six of WORLD they are synthetic
  // projects with one release of ten files each.
  constructor(opts) {
    this.count = Math.max(WORLD.length, (opts && opts.count) || 0);
    this.requests = [];
    this.remaining = 4990;
    this.releases = new Map();   // full name -> list of release objects, newest first
    this.repos = [];
    this.delayMs = 0;            // extra wait before each API reply (to watch progress)
    this.sliceDelayMs = 60;      // pause between the slices of a release file
    this.failFiles = false;      // release files answer 503
    this.digests = new Map();    // file name -> the "digest" its asset record carries
    this.pace = null;            // a refusal for pace still to come (refuseForPace)
    this.waitFrom = 0;           // the client was told to wait from (ms) …
    this.waitUntil = 0;          // … until (ms)
    this.insideWait = [];        // API requests that arrived while the client had been told to wait
    this.starredFrom = Date.now() - 3600e3;  // when the newest star was given
    this.buildWorld();
  }

  buildWorld() {
    const starred = fixture('user-starred.json').body;
    const template = fixture('repo-releases.json').body[0];
    const now = Date.now();
    WORLD.forEach((w, i) => {
      const repo = todaysRepository(starred[i]);
      repo.archived = false;
      repo.stargazers_count = [1200, 870, 45, 12000, 3, 999][i];
      this.repos.push({ repo, world: w });
      if (w.kind === 'release') this.releases.set(repo.full_name, [this.makeRelease(template, repo, w.tag, w.files, now - w.ageDays * 86400e3)]);
    });
    for (let i = WORLD.length; i < this.count; i++) {
      const owner = 'owner' + (i % 311);
      const name = 'project-' + i;
      const repo = {
        id: 100000 + i, name, full_name: owner + '/' + name, owner: { login: owner },
        html_url: 'https://github.com/' + owner + '/' + name,
        description: 'A starred project number ' + i + ' with a description of ordinary length',
        stargazers_count: (i * 7) % 40000, language: i % 3 ? 'Go' : 'Rust', archived: false, fork: false,
      };
      const tag = 'v1.' + (i % 50) + '.0';
      const w = { kind: 'release', tag, files: MANY_FILES.map((f) => name + '-' + tag.slice(1) + '-' + f), ageDays: 1 + (i % 400) };
      this.repos.push({ repo, world: w });
      this.releases.set(repo.full_name, [this.compactRelease(repo, w.tag, w.files, now - w.ageDays * 86400e3)]);
    }
  }

  // The fields the program reads, without the recorded payload's bulk: thousands of these
  // are served in one refresh.
  compactRelease(repo, tag, files, when) {
    return {
      tag_name: tag, name: repo.name + ' ' + tag, html_url: repo.html_url + '/releases/tag/' + tag,
      body: 'Release ' + tag + '.', draft: false, prerelease: false, published_at: iso(when), created_at: iso(when - 60e3),
      assets: files.map((name, k) => ({
        name, size: FILE_SIZE, content_type: 'application/octet-stream',
        url: this.base() + '/repos/' + repo.full_name + '/releases/assets/' + k,
        browser_download_url: this.base() + '/dl/' + encodeURIComponent(repo.full_name) + '/' + encodeURIComponent(name),
      })),
    };
  }

  makeRelease(template, repo, tag, files, when) {
    const rel = JSON.parse(JSON.stringify(template));
    rel.tag_name = tag;
    rel.name = repo.name + ' ' + tag;
    rel.html_url = repo.html_url + '/releases/tag/' + tag;
    rel.draft = false;
    rel.prerelease = false;
    rel.published_at = iso(when);
    rel.created_at = iso(when - 60e3);
    rel.body = 'Release ' + tag + ' of ' + repo.full_name + '.\n\n- Fixed a crash when opening large files\n- Improved start-up time';
    const assetTemplate = template.assets[0];
    rel.assets = files.map((name, k) => Object.assign(JSON.parse(JSON.stringify(assetTemplate)), {
      id: 9000 + k, name, label: '', size: FILE_SIZE, content_type: 'application/octet-stream',
      url: this.base() + '/repos/' + repo.full_name + '/releases/assets/' + (9000 + k),
      browser_download_url: this.base() + '/dl/' + encodeURIComponent(repo.full_name) + '/' + encodeURIComponent(name),
      digest: this.digests.has(name) ? this.digests.get(name) : null,
    }));
    return rel;
  }

  // A newer release of an already known repository: the next refresh reports an update.
  publish(index, tag) {
    const { repo, world } = this.repos[index];
    const files = world.files.map((f) => f.split(world.tag.replace(/^v/, '')).join(tag.replace(/^v/, '')));
    const rel = index < WORLD.length ? this.makeRelease(fixture('repo-releases.json').body[0], repo, tag, files, Date.now() - 3600e3)
      : this.compactRelease(repo, tag, files, Date.now() - 3600e3);
    this.releases.get(repo.full_name).unshift(rel);
    return repo.full_name;
  }

  // The digest published for a file from now on: 'correct', 'wrong', 'malformed', or none.
  setDigest(name, kind) {
    const wrong = FILE_SHA256.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    const value = { correct: 'sha256:' + FILE_SHA256, wrong: 'sha256:' + wrong, malformed: 'sha256:' + FILE_SHA256.slice(8) }[kind];
    if (value) this.digests.set(name, value); else this.digests.delete(name);
  }

  // Replaces a repository's releases by one with these files (before the first refresh: the
  // entity tag only counts releases); later publish() calls follow its naming.
  replaceRelease(index, tag, files) {
    const entry = this.repos[index];
    entry.world = Object.assign({}, entry.world, { tag, files });
    const template = fixture('repo-releases.json').body[0];
    this.releases.set(entry.repo.full_name, [this.makeRelease(template, entry.repo, tag, files, Date.now() - (entry.world.ageDays || 1) * 86400e3)]);
  }

  // The API request to a path matching `path` after `after` such ones is refused the way GitHub
  // refuses too much too fast: status 403 or 429, the secondary-limit message, and retry-after
  // seconds when given (without it the client owes a minute). The wait it starts is watched.
  refuseForPace({ path = /./, after = 0, status = 403, retryAfter = null } = {}) {
    this.pace = { path, after, status, retryAfter };
  }

  fullName(i) { return this.repos[i].repo.full_name; }

  entry(full) {
    if (this.byNameOf !== this.repos || this.byName.size !== this.repos.length) {
      this.byName = new Map(this.repos.map((r) => [r.repo.full_name.toLowerCase(), r]));
      this.byNameOf = this.repos;
    }
    return this.byName.get(full.toLowerCase());
  }
  base() { return 'http://127.0.0.1:' + this.port; }

  start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      // Built before the port was known; fill in the addresses now.
      this.releases.clear();
      this.repos = [];
      this.buildWorld();
      resolve(this);
    }));
  }

  stop() {
    if (this.server.closeAllConnections) this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  rateHeaders() {
    this.remaining = Math.max(0, this.remaining - 1);
    return {
      'x-ratelimit-limit': '5000',
      'x-ratelimit-remaining': String(this.remaining),
      'x-ratelimit-reset': String(Math.floor(Date.now() / 1000) + 3600),
    };
  }

  reply(res, status, body, headers) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, Object.assign({ 'content-type': 'application/json; charset=utf-8' }, this.rateHeaders(), headers || {}));
    res.end(text);
  }

  handle(req, res) {
    const url = new URL(req.url, 'http://x');
    this.requests.push({ method: req.method, path: url.pathname + url.search, auth: req.headers.authorization || '', inm: req.headers['if-none-match'] || '' });
    if (url.pathname.startsWith('/dl/')) return this.serveFile(url, req, res);
    const now = Date.now();
    if (now > this.waitFrom + WAIT_GRACE_MS && now < this.waitUntil) this.insideWait.push(url.pathname + url.search);
    const go = () => (this.paced(url, res) ? undefined : this.api(url, req, res));
    if (this.delayMs) setTimeout(go, this.delayMs); else go();
  }

  // Answers the request with the refusal for pace when it is the one to meet it.
  paced(url, res) {
    const p = this.pace;
    if (!p || !p.path.test(url.pathname)) return false;
    if (p.after-- > 0) return false;
    this.pace = null;
    this.waitFrom = Date.now();
    this.waitUntil = this.waitFrom + (p.retryAfter === null ? 60 : p.retryAfter) * 1000;
    this.reply(res, p.status, SECONDARY_LIMIT, p.retryAfter === null ? {} : { 'retry-after': String(p.retryAfter) });
    return true;
  }

  api(url, req, res) {
    const token = String(req.headers.authorization || '').replace(/^Bearer /, '');
    const grant = Object.prototype.hasOwnProperty.call(TOKENS, token) ? TOKENS[token] : null;
    // revoke: the token was withdrawn on GitHub's side.
    if (this.revoke || !grant) {
      const rec = fixture('error-401.json');
      return this.reply(res, 401, rec.body);
    }
    // failApi: GitHub itself is failing (a status from 500 up).
    if (this.failApi) return this.reply(res, this.failApi, { message: 'Server Error' });
    const p = url.pathname;
    const granted = grant.scopes !== undefined ? { 'x-oauth-scopes': grant.scopes, 'x-accepted-oauth-scopes': '' } : {};
    const needs = p === '/user/starred' ? 'starring' : p.startsWith('/repos/') ? 'contents' : '';
    // withdraw: a permission taken from the token on GitHub's side.
    const permissions = grant.permissions && grant.permissions.filter((x) => x !== this.withdraw);
    if (needs && permissions && !permissions.includes(needs)) {
      return this.reply(res, 403, { message: 'Resource not accessible by personal access token', documentation_url: 'https://docs.github.com/rest', status: '403' },
        { 'x-accepted-github-permissions': needs + '=read' });
    }
    for (const [k, v] of Object.entries(granted)) res.setHeader(k, v);
    if (p === '/user') {
      return this.reply(res, 200, fixture('user.json').body);
    }
    if (p === '/rate_limit') {
      const body = fixture('rate-limit-2020.json').body;
      body.resources.core = { limit: 5000, remaining: this.remaining, reset: Math.floor(Date.now() / 1000) + 3600 };
      for (const r of [...Object.values(body.resources), body.rate]) r.used = r.limit - r.remaining;
      return this.reply(res, 200, body);
    }
    if (p === '/user/starred') {
      const page = Math.max(1, Number(url.searchParams.get('page') || '1'));
      const per = Math.max(1, Number(url.searchParams.get('per_page') || '30'));
      const from = (page - 1) * per;
      const items = this.repos.slice(from, from + per);
      // The star media type wraps each repository with the time of its star; the list is
      // served newest star first, a day between stars.
      if (String(req.headers.accept || '').includes('star+json')) {
        return this.reply(res, 200, items.map((r, k) => ({ starred_at: iso(this.starredFrom - (from + k) * 86400e3), repo: r.repo })),
          { 'x-github-media-type': 'github.v3; param=star; format=json' });
      }
      return this.reply(res, 200, items.map((r) => r.repo));
    }
    const m = /^\/repos\/([^/]+)\/([^/]+)\/(releases|commits|readme)$/.exec(p);
    if (!m) return this.reply(res, 404, fixture('error-404.json').body);
    const full = decodeURIComponent(m[1]) + '/' + decodeURIComponent(m[2]);
    const entry = this.entry(full);
    if (!entry) return this.reply(res, 404, fixture('error-404.json').body);
    const w = entry.world;
    if (m[3] === 'releases') {
      if (w.kind === 'broken') return this.reply(res, 500, { message: 'Server Error' });
      const list = this.releases.get(entry.repo.full_name) || [];
      const count = Math.max(1, Number(url.searchParams.get('per_page') || '30'));
      const etag = 'W/"' + entry.repo.full_name.replace(/\W/g, '') + '-' + list.length + '"';
      if (req.headers['if-none-match'] === etag) {
        res.writeHead(304, Object.assign({ etag }, this.rateHeaders()));
        return res.end();
      }
      return this.reply(res, 200, list.slice(0, count), { etag });
    }
    if (m[3] === 'commits') {
      if (w.kind !== 'readme') return this.reply(res, 404, fixture('error-404.json').body);
      const commit = fixture('repo-commits-path.json').body[0];
      commit.commit.message = 'Update README.md with install steps';
      commit.commit.author.date = iso(Date.now() - w.ageDays * 86400e3);
      commit.commit.committer.date = commit.commit.author.date;
      commit.html_url = entry.repo.html_url + '/commit/' + commit.sha;
      withTodaysFields(commit.commit.verification, { verified_at: null });
      return this.reply(res, 200, [commit]);
    }
    res.writeHead(200, Object.assign({ 'content-type': 'application/vnd.github.raw; charset=utf-8' }, this.rateHeaders()));
    return res.end('# ' + entry.repo.name + '\n\nThis is a markdown readme.\n');
  }

  // Streams FILE_SIZE bytes in slices so that the page sees the download in progress.
  serveFile(url, req, res) {
    if (this.failFiles) {
      res.writeHead(503, { 'content-type': 'text/plain' });
      return res.end('unavailable');
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(FILE_SIZE) });
    let sent = 0;
    const tick = () => {
      if (sent >= FILE_SIZE || res.destroyed) return res.end();
      const n = Math.min(SLICE, FILE_SIZE - sent);
      res.write(Buffer.alloc(n, sliceByte(sent)));
      sent += n;
      setTimeout(tick, this.sliceDelayMs);
    };
    tick();
  }
}

module.exports = { FakeGitHub, TOKEN, TOKENS, FILE_SIZE, FILE_SHA256, WORLD };
