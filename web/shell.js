/* The top bar, the status bar and the progress line, and the refresh run they show. */
import { api, errText } from './api.js';
import { parseDate, pct, relTime } from './format.js';
import { $, toast } from './ui.js';
import { loadState, repos, state } from './state.js';

let refreshing = false;
let progress = { phase: 'idle', done: 0, total: 0, current: '' };
let slowUntil = 0;     // the service asked to slow down: the run goes on at this time (ms)
let slowTimer = 0;
// Why the latest run failed, until a run succeeds: { message, fix, detail }, or null. It stays
// in the status bar (red, with a way to the fix) rather than in a passing toast.
let failure = null;
let detailOpen = false;
// What this view needs of the others ({ config, renderAll, showAll, openSettingsAt }), handed
// over by app.js.
let ask = null;

export function isRefreshing() { return refreshing; }

function failureOf(p) {
  return p && p.failure ? { message: p.failure, fix: p.failureFix || '', detail: p.failureDetail || '' } : null;
}

// The run as a loaded state reply tells it.
export function takeRun(st) {
  refreshing = !!st.refreshing;
  if (st.progress) progress = st.progress;
  if (!refreshing) progress = Object.assign({}, progress, { phase: 'idle' });
  if (!refreshing && st.progress && st.progress.phase) failure = failureOf(st.progress);
}

// Whether the running (or last) run was started by the schedule rather than by the user.
export function runIsAutomatic() { return !!(progress && progress.automatic); }

// The run stopped on an error: told once in the status bar, where it stays.
export function runFailed(data) {
  failure = { message: (data && data.message) || '刷新失败', fix: (data && data.fix) || '', detail: (data && data.detail) || '' };
  detailOpen = false;
  renderHeader();
  renderStatus();
}

export function onProgress(data) {
  progress = data || {};
  refreshing = !!data && data.phase !== 'idle';
  renderHeader();
  renderStatus();
}

// GitHub asked to slow down: the status bar counts down to when the run goes on.
export function onSlowDown(data) {
  const seconds = Math.max(1, Number(data && data.seconds) || 0);
  slowUntil = Date.now() + seconds * 1000;
  if (!slowTimer) {
    slowTimer = setInterval(() => {
      if (Date.now() >= slowUntil) { clearInterval(slowTimer); slowTimer = 0; slowUntil = 0; }
      renderStatus();
    }, 1000);
  }
  renderStatus();
}

export function onRefreshDone(data) {
  refreshing = false;
  slowUntil = 0;
  progress = { phase: 'idle', done: 0, total: 0, current: '' };
  const s = (data && data.summary) || {};
  if (!s.aborted) {
    failure = null;
    const failed = Number(s.failed) || 0;
    let text = '刷新完成：' + (s.total || 0) + ' 个仓库，' + (s.updated || 0) + ' 个有新版本';
    if (failed) text += '，' + failed + ' 个失败';
    toast(text, failed ? 'warn' : 'ok');
  } else if (!failure && !s.automatic) {
    // A failure is in the status bar already.
    toast(s.message || '刷新已中止', 'warn');
  }
  renderHeader();
  renderStatus();
}

export function currentLogin() {
  const st = state();
  const cfg = ask.config();
  return (st && st.user) || (cfg && cfg.user) || '';
}

// Made once: each toLocaleTimeString call builds its formatter anew, milliseconds every redraw.
const clockTime = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false });

export function renderHeader() {
  const st = state();
  const login = currentLogin();

  let sub = '正在初始化…';
  if (st) {
    const repos = Array.isArray(st.repos) ? st.repos.length : 0;
    const upd = (st.counts && st.counts.update) || 0;
    sub = repos + ' 个星标仓库' + (upd ? ' · ' + upd + ' 个有新版本' : '');
  }
  if (login) sub = '@' + login + ' · ' + sub;
  $('brandSub').textContent = sub;

  const chip = $('userChip');
  // Connected only once a request with the token went through, and while none fails.
  const connected = !!login && !(failure && failure.fix === 'token');
  $('userChipText').textContent = connected ? '@' + login : '未连接';
  chip.classList.toggle('connected', connected);
  chip.title = connected ? '已连接 GitHub 账号 @' + login + '，点击打开主页' : '未连接 GitHub 账号，点击打开设置';

  const rate = st && st.rate;
  const quota = $('quota');
  quota.classList.remove('q-warn', 'q-danger', 'q-ok');
  if (rate && Number(rate.limit)) {
    const remaining = Number(rate.remaining) || 0;
    const limit = Number(rate.limit);
    $('quotaText').textContent = remaining + '/' + limit;
    const ratio = remaining / limit;
    if (ratio < 0.1) quota.classList.add('q-danger');
    else if (ratio < 0.35) quota.classList.add('q-warn');
    else quota.classList.add('q-ok');
    let tip = '剩余 ' + remaining + ' / ' + limit;
    const reset = parseDate(rate.reset);
    if (reset) tip += '，' + clockTime.format(reset) + ' 重置';
    quota.title = tip;
  } else {
    $('quotaText').textContent = '—';
    quota.title = 'GitHub API 剩余配额';
  }

  const btn = $('btnRefresh');
  btn.disabled = refreshing;
  btn.classList.toggle('spinning', refreshing);
  $('btnRefreshText').textContent = refreshing ? '刷新中' : '刷新';

  if (st) {
    const c = st.counts || {};
    $('cntAll').textContent = String(c.all || 0);
    $('cntUpdate').textContent = String(c.update || 0);
    $('cntReadme').textContent = String(c.readme || 0);
    $('cntError').textContent = String(c.error || 0);
    $('cntMuted').textContent = String(repos().filter((r) => r.muted).length);
    $('btnReadAll').hidden = !(c.update > 0);
    let hint = '未配置 Token';
    if (st.hasToken) hint = failure ? '连接 GitHub 失败' : login ? '已连接 GitHub' : '尚未连接 GitHub';
    $('tokenHint').textContent = hint;
    $('lastRefreshText').textContent = !st.lastRefresh ? '尚未刷新' : (failure ? '上次刷新失败 ' : '上次刷新 ') + relTime(st.lastRefresh);
    renderNextCheck(st);
  }
}

function renderNextCheck(st) {
  const next = parseDate(st.nextRefreshAt);
  const text = next ? '下次自动检查 ' + clockTime.format(next) : '';
  $('nextRefreshText').textContent = text;
  $('nextRefreshText').hidden = !text;
  $('nextRefreshSep').hidden = !text;
}

// The lasting warning (a save that keeps failing, a folder that cannot be written) and the
// notices the program tells once, as a state reply or a "warning" event brings them.
export function takeAlerts(st) {
  showWarning(st.warning || '');
  const notices = Array.isArray(st.notices) ? st.notices.filter((n) => typeof n === 'string' && n) : [];
  if (!notices.length) return;
  const bar = $('noticeBar');
  const text = $('noticeText');
  text.textContent = (bar.hidden ? [] : [text.textContent]).concat(notices).join('\n');
  bar.hidden = false;
}

export function showWarning(text) {
  const el = $('saveWarn');
  el.textContent = text || '';
  el.hidden = !text;
}

export function wireAlerts() {
  $('btnNoticeClose').addEventListener('click', () => { $('noticeBar').hidden = true; });
}

export function setStatus(kind, text) {
  $('statusText').textContent = text;
  $('statusText').title = text;
  const dot = $('statusDot');
  dot.className = 'status-dot' + (kind === 'busy' ? ' busy' : kind === 'err' ? ' err' : '');
  document.querySelector('.statusbar').classList.toggle('failed', kind === 'err');
}

// The button beside a failure that leads to its fix.
const FIXES = {
  token: { label: '去设置 GitHub Token', field: 'cfgToken' },
  proxy: { label: '检查代理设置', field: 'cfgProxyUrl' },
};

function renderFailureActions() {
  const fix = $('btnStatusFix');
  const more = $('btnStatusDetail');
  const f = !refreshing && failure;
  const known = f && FIXES[f.fix];
  fix.hidden = !known;
  if (known) fix.textContent = known.label;
  more.hidden = !(f && f.detail);
  more.textContent = detailOpen ? '收起详情' : '详情';
  const box = $('statusDetail');
  box.hidden = !(f && f.detail && detailOpen);
  box.textContent = f && f.detail ? f.detail : '';
}

export function renderStatus() {
  const p = progress || {};
  const line = $('progressTop');
  const slowFor = Math.ceil((slowUntil - Date.now()) / 1000);
  if (refreshing && slowFor > 0) {
    setStatus('busy', 'GitHub 要求放慢请求，' + slowFor + ' 秒后继续' +
      (p.phase === 'checking' ? '（已检查 ' + (p.done || 0) + '/' + (p.total || 0) + '）' : ''));
    line.classList.add('on');
  } else if (refreshing) {
    if (p.phase === 'starred') {
      setStatus('busy', '正在拉取星标列表…（已获取 ' + (p.total || 0) + ' 个）');
      line.style.width = '4%';
    } else {
      setStatus('busy', '正在检查 ' + (p.done || 0) + '/' + (p.total || 0) + (p.current ? ' · ' + p.current : ''));
      line.style.width = Math.max(4, pct(p.done, p.total)) + '%';
    }
    line.classList.add('on');
  } else {
    line.classList.remove('on');
    line.style.width = '0';
    const st = state();
    if (failure) {
      setStatus('err', (runIsAutomatic() ? '自动检查失败：' : '刷新失败：') + failure.message);
    } else if (st) {
      const c = st.counts || {};
      let text = '共 ' + (c.all || 0) + ' 个仓库，' + (c.update || 0) + ' 个有新版本';
      if (st.hiddenCount > 0) text += ' · 已隐藏 ' + st.hiddenCount + ' 个自己的仓库';
      setStatus('ok', text);
    } else {
      setStatus('ok', '准备就绪');
    }
  }
  renderFailureActions();
}

export function wireStatus(asks) {
  ask = asks;
  $('btnShowAll').addEventListener('click', () => ask.showAll());
  $('btnStatusFix').addEventListener('click', () => {
    const known = failure && FIXES[failure.fix];
    if (known) ask.openSettingsAt(known.field);
  });
  $('btnStatusDetail').addEventListener('click', () => {
    detailOpen = !detailOpen;
    renderFailureActions();
  });
}

// alreadyRunningIsFine: a run that the schedule started meanwhile serves as well (no error).
export async function doRefresh(force, alreadyRunningIsFine) {
  if (refreshing) {
    if (!alreadyRunningIsFine) toast('正在刷新中', 'warn');
    return;
  }
  refreshing = true;
  renderHeader();
  renderStatus();
  try {
    await api('/api/refresh', { force: !!force });
  } catch (e) {
    refreshing = false;
    if (alreadyRunningIsFine) {
      await loadState();
      const st = state();
      if (st && st.refreshing) return;
    }
    ask.renderAll();
    toast(errText(e), 'err');
  }
}
