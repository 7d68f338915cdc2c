/* The downloads drawer: the task list, its folder, and what a finished download does. */
import { api, errText } from './api.js';
import { esc, fmtRemaining, fmtSize, fmtSpeed, pct } from './format.js';
import { $, ICON, toast } from './ui.js';
import { hostPlatform, scheduleStateReload } from './state.js';
import { hostOSLabel } from './tables.js';

let open = false;
let downloads = [];
let folder = '';
const autoRead = {};  // repositories marked read after a finished download, once each

export function drawerOpen() { return open; }
function activeDownloads() {
  return downloads.filter((t) => t.status === 'queued' || t.status === 'downloading').length;
}

// Task events and list replies travel on different connections, so a list asked for before an
// event can arrive after it. Each task remembers the count of updates at its last event; a
// reply keeps those newer than its request (whatever changed later comes as an event too).
let updates = 0;
const updatedAt = {};

export async function loadDownloads() {
  const asked = updates;
  try {
    const res = await api('/api/downloads');
    const fresh = Array.isArray(res.tasks) ? res.tasks : [];
    const newer = downloads.filter((t) => (updatedAt[t.id] || 0) > asked);
    downloads = fresh.map((t) => newer.find((n) => n.id === t.id) || t);
    newer.filter((n) => !fresh.some((t) => t.id === n.id)).reverse().forEach((n) => downloads.unshift(n));
    renderDrawer(res.dir);
  } catch (e) { /* silent */ }
}

const TASK_STATUS = { queued: '排队中', downloading: '下载中', paused: '已暂停', done: '已完成', failed: '失败', canceled: '已取消' };

export function openDrawer(on) {
  open = on === undefined ? !open : !!on;
  $('drawer').classList.toggle('open', open);
  $('btnDownloads').classList.toggle('active', open);
  if (open) loadDownloads();
}

export function upsertDownload(task) {
  updatedAt[task.id] = ++updates;
  const i = downloads.findIndex((t) => t.id === task.id);
  if (i >= 0) downloads[i] = task;
  else downloads.unshift(task);
  renderDrawer();
}

function actButton(act, id, label, extra) {
  return '<button type="button" class="btn btn-sm" data-task-act="' + act + '" data-id="' + esc(id) + '">' + (extra || '') + '<span>' + label + '</span></button>';
}

function taskActions(t) {
  const st = t.status || '';
  if (st === 'done') return actButton('reveal', t.id, '打开所在文件夹', ICON.folder);
  if (st === 'queued' || st === 'downloading') return actButton('pause', t.id, '暂停') + actButton('cancel', t.id, '取消');
  if (st === 'paused') return actButton('resume', t.id, '继续') + actButton('remove', t.id, '删除');
  if (st === 'failed' || st === 'canceled') return actButton('resume', t.id, '重试') + actButton('remove', t.id, '删除');
  return '';
}

// What went wrong, in the program's words for the user. A running task shows its last failed
// attempt only as the reason it is trying again.
function taskProblem(t) {
  const st = t.status || '';
  const err = String(t.error || '');
  if (!err) return '';
  if (st === 'downloading' || st === 'queued') return t.failKind === 'digest' ? '' : '上次尝试没有成功，正在自动重试';
  return err;
}

// The size line: what arrived of how much; nothing arrived yet reads as the file's size.
function sizeLine(done, total) {
  if (total > 0) return done > 0 ? fmtSize(done) + ' / ' + fmtSize(total) : '共 ' + fmtSize(total);
  return fmtSize(done);
}

function taskCard(t) {
  const total = Number(t.total) || 0;
  const done = Number(t.downloaded) || 0;
  const width = total > 0 ? pct(done, total) : 100;
  const st = t.status || '';
  let size = sizeLine(done, total);
  if (st === 'downloading') {
    const sp = fmtSpeed(t.speed);
    if (sp) size += ' · ' + sp;
    const left = total > 0 ? fmtRemaining(total - done, t.speed) : '';
    if (left) size += ' · 剩余 ' + left;
  }
  const kept = Number(t.kept) || 0;
  const keptLine = kept > 0 && (st === 'downloading' || st === 'queued')
    ? '<div class="task-kept">已保留 ' + esc(fmtSize(kept)) + '，从中断处继续</div>' : '';
  const problem = taskProblem(t);
  return '<div class="task task-' + esc(st) + '" data-id="' + esc(t.id) + '">' +
    '<div class="task-head"><span class="task-name mono ellipsis" title="' + esc(t.name) + '">' + esc(t.name) + '</span>' +
      '<span class="chip task-chip">' + esc(TASK_STATUS[st] || st) + '</span></div>' +
    '<div class="task-repo mono ellipsis">' + esc(t.repo) + '</div>' +
    '<div class="bar"><div class="bar-fill" data-w="' + width + '"></div></div>' +
    '<div class="task-foot"><span class="task-size mono">' + esc(size) + '</span><span class="task-actions">' + taskActions(t) + '</span></div>' +
    keptLine +
    (problem ? '<div class="task-err">' + esc(problem) + '</div>' : '') +
    (problem && t.errorDetail ? '<details class="task-detail"><summary>详情</summary><code class="mono">' + esc(t.errorDetail) + '</code></details>' : '') +
    (st === 'done' && t.sha256 ? checkLine(t) : '') +
  '</div>';
}

// Whether the file matched the digest its publisher gave, and its hash to copy.
function checkLine(t) {
  return '<div class="task-check">' +
    (t.verified ? '<span class="chip chip-ok task-verified">已校验</span>' : '<span class="chip chip-muted task-unverified">未提供校验值</span>') +
    '<code class="task-sha mono" title="SHA-256">' + esc(t.sha256) + '</code></div>';
}

export function renderDrawer(dir) {
  if (dir !== undefined && dir !== null) {
    folder = String(dir);
    const d = $('drawerDir');
    d.textContent = folder;
    d.title = folder;
  }
  const box = $('downloadList');
  if (!downloads.length) {
    box.innerHTML = '<div class="drawer-empty">' + ICON.download + '<div class="empty-title">暂无下载任务</div>' +
      '<p class="empty-text">在仓库行点下载按钮即可开始，默认自动匹配 ' + esc(hostOSLabel(hostPlatform())) + ' 版本。</p></div>';
  } else {
    box.innerHTML = downloads.map(taskCard).join('');
    // Widths are set through the style object so no inline style attribute is needed.
    box.querySelectorAll('.bar-fill[data-w]').forEach((el) => { el.style.width = el.dataset.w + '%'; });
  }
  $('btnClearDone').hidden = !downloads.some((t) => t.status === 'done' || t.status === 'failed' || t.status === 'canceled');
  // The top bar's count of running downloads.
  const active = activeDownloads();
  const badge = $('dlBadge');
  badge.textContent = String(active);
  badge.hidden = active === 0;
}

const TASK_ACTS = {
  cancel: ['/api/cancel', '已取消', 'warn'],
  pause: ['/api/pause', '已暂停', 'ok'],
  resume: ['/api/resume', '', ''],
  remove: ['/api/remove-download', '已删除任务', 'ok'],
  reveal: ['/api/reveal', '', ''],
};

async function onTaskClick(ev) {
  const btn = ev.target.closest('button[data-task-act]');
  if (!btn) return;
  const act = TASK_ACTS[btn.dataset.taskAct];
  if (!act) return;
  try {
    await api(act[0], { id: btn.dataset.id });
    if (act[1]) toast(act[1], act[2]);
    // A removed task sends no event of its own.
    if (btn.dataset.taskAct === 'remove') loadDownloads();
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function clearFinished() {
  try {
    await api('/api/clear-downloads', {});
    await loadDownloads();
  } catch (e) {
    toast(errText(e), 'err');
  }
}

export function onDownloadEvent(task) {
  upsertDownload(task);
  if (task.status === 'done') {
    // A finished download means the user has taken this version: mark it read once.
    if (task.repo && !autoRead[task.repo]) {
      autoRead[task.repo] = true;
      api('/api/read', { repo: task.repo }).catch(() => {}).then(scheduleStateReload);
    }
    toast('下载完成：' + task.name, 'ok');
  } else if (task.status === 'failed') {
    toast('下载失败：' + (taskProblem(task) || task.name), 'err');
  }
}

export function downloadStarted(task) {
  toast('已开始下载 ' + ((task && task.name) || ''), 'ok');
  openDrawer(true);
  // The reply to the start can come after the task's first events; those are newer.
  if (task && task.id && !downloads.some((t) => t.id === task.id)) upsertDownload(task);
}

export function wireDrawer() {
  $('btnDownloads').addEventListener('click', () => openDrawer());
  $('btnDrawerClose').addEventListener('click', () => openDrawer(false));
  $('btnClearDone').addEventListener('click', clearFinished);
  $('btnOpenDir').addEventListener('click', () => api('/api/open-dir', {}).catch((e) => toast(errText(e), 'err')));
  $('downloadList').addEventListener('click', onTaskClick);
}
