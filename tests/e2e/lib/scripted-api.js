// Scripted replies of the local API for scenarios that drive the page alone (lib/web-only):
// a small state with three repositories, their releases and READMEs, and a record of every
// call. A scenario can replace any route's handler, hold a reply back (gate) or make it fail.
'use strict';
const { PAGE_TABLES } = require('./page-tables');

const HOUR = 3600e3;
function iso(ms) { return new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z'); }

const LONG_NOTES = [
  'Release v2.0.0 brings a new sync engine and a rewritten settings dialog.',
  '',
  '## Changes',
  '- Fixed a crash when opening large files from network shares',
  '- Improved start-up time by loading plugins lazily',
  '- See the [migration guide](docs/migrate.md#v2) before upgrading',
  '',
  '<img src="docs/shot.png" alt="screenshot" onerror="__xss=1">',
].join('\n');

function asset(name, platform, size) {
  return { name, size, sizeText: (size / 1048576).toFixed(1) + ' MB', url: 'https://github.com/a/b/releases/download/v2.0.0/' + name, platform, recommended: false };
}

function world() {
  const now = Date.now();
  const assets = [
    asset('b-2.0.0-windows-x64-setup.exe', 'windows-x64', 5242880),
    asset('b-2.0.0-linux-x86_64.tar.gz', 'linux-x64', 4194304),
    asset('b-2.0.0-source.zip', '', 1048576),
  ];
  assets[0].recommended = true;
  const repos = [
    { fullName: 'a/b', description: 'Alpha tool', htmlUrl: 'https://github.com/a/b', trackMode: 'release', mode: 'release', latestTag: 'v2.0.0',
      publishedAt: iso(now - 2 * HOUR), updateAt: iso(now - 2 * HOUR), stars: 1200, assets: assets.map((a) => a.name),
      downloads: [{ platform: 'windows-x64', name: assets[0].name, url: assets[0].url }, { platform: 'linux-x64', name: assets[1].name, url: assets[1].url }] },
    { fullName: 'c/d', description: '', htmlUrl: 'https://github.com/c/d', trackMode: 'readme', mode: 'readme', readmeSha: 'abcdef1234567', readmeAt: iso(now - 5 * HOUR), updateAt: iso(now - 5 * HOUR), stars: 45, downloads: [] },
    { fullName: 'e/f', description: 'Nothing to track', htmlUrl: 'https://github.com/e/f', trackMode: 'none', mode: 'none', updateAt: '', noRelease: true, stars: 3, downloads: [] },
  ];
  const releases = {
    'a/b': {
      ok: true, repo: 'a/b', mode: 'release', releases: [
        { tag: 'v2.1.0-rc1', name: 'v2.1.0-rc1', publishedAt: iso(now - HOUR), prerelease: true, isLatest: false,
          body: '预发布版本：修复了若干问题，改进了启动速度。', htmlUrl: 'https://github.com/a/b/releases/tag/v2.1.0-rc1', autoAsset: '', assets: [], downloads: [] },
        { tag: 'v2.0.0', name: 'Big release', publishedAt: iso(now - 2 * HOUR), prerelease: false, isLatest: true, body: LONG_NOTES,
          htmlUrl: 'https://github.com/a/b/releases/tag/v2.0.0', autoAsset: assets[0].name, assets,
          downloads: [{ platform: 'windows-x64', name: assets[0].name, url: assets[0].url }, { platform: 'linux-x64', name: assets[1].name, url: assets[1].url }] },
      ],
    },
    'c/d': { ok: true, repo: 'c/d', mode: 'readme', releases: [],
      readme: { sha: 'abcdef1234567', message: 'Update README.md with install steps', author: 'octo', date: iso(now - 5 * HOUR), url: 'https://github.com/c/d/commit/abcdef1234567' } },
    'e/f': { ok: true, repo: 'e/f', mode: 'none', releases: [] },
  };
  const readmes = {
    'a/b': { ok: true, repo: 'a/b', text: '# Alpha\n\nAlpha keeps your files in sync across every machine you own.\n\nRead the [guide](docs/guide.md).', truncated: false },
    'c/d': { ok: true, repo: 'c/d', text: '# Delta\n\nDelta is a small library for parsing configuration files quickly.', truncated: false },
    'e/f': { ok: false, reason: 'no-readme', error: '该仓库没有 README.md' },
  };
  return { repos, releases, readmes };
}

class ScriptedAPI {
  constructor(opts) {
    const o = opts || {};
    Object.assign(this, world());
    this.calls = [];
    this.config = Object.assign({ hasToken: true, hasAIKey: true, aiModel: 'alpha-mini', translateEngine: 'ai', user: 'me', tokenMasked: 'ghp_…abcd', aiKeyMasked: 'sk-…6789' }, o.config || {});
    this.platformHint = o.platformHint || 'linux-x64';
    this.handlers = {};
    this.translations = 0;
  }

  // For lib/web-only's `api` option.
  get handler() { return (p, req, url) => this.handle(p, req, url); }

  calledWith(p) { return this.calls.filter((c) => c.path === p); }

  // Holds the next replies of a route until released: gate(path) → { release(i) } where the
  // i-th held reply (0-based) is let through.
  gate(p) {
    const held = [];
    const orig = this.handlers[p];
    this.handlers[p] = (req, url, body) => new Promise((resolve) => held.push(() => resolve(orig ? orig(req, url, body) : this.route(p, req, url, body))));
    return { count: () => held.length, release: (i) => held[i]() };
  }

  handle(p, req, url) {
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = null; }
    this.calls.push({ path: p, method: req.method(), query: url.search, body });
    const h = this.handlers[p];
    return h ? h(req, url, body) : this.route(p, req, url, body);
  }

  route(p, req, url, body) {
    const repo = url.searchParams.get('repo');
    switch (p) {
      case '/api/state':
        return { ok: true, repos: this.repos, counts: { all: 3, update: 0, readme: 1, error: 0 }, hasToken: true, user: 'me',
          refreshing: false, progress: { phase: 'idle' }, lastRefresh: iso(Date.now() - HOUR), platformHint: this.platformHint, hiddenCount: 0 };
      case '/api/config': return { ok: true, config: this.config, tables: PAGE_TABLES };
      case '/api/downloads': return { ok: true, tasks: [], dir: '/tmp/dl' };
      case '/api/heartbeat': case '/api/open': return { ok: true };
      case '/api/releases': return this.releases[repo] || { status: 502, body: { ok: false, error: '连接失败：仓库不存在: ' + repo } };
      case '/api/readme': return this.readmes[repo] || { status: 404, body: { ok: false, error: '仓库不存在' } };
      case '/api/download':
        return { ok: true, task: { id: 't1', repo: body.repo, name: body.name, status: 'queued', downloaded: 0, total: 0 } };
      case '/api/translate':
        this.translations++;
        return { ok: true, text: '译文：' + String(body && body.text).slice(0, 40), cached: false, model: 'm' };
      default: return undefined;
    }
  }
}

module.exports = { ScriptedAPI, LONG_NOTES };
