/* Escaping and the page's formats for numbers, sizes and times: pure, no DOM, so that node
 * loads this module too (the Markdown module builds on it). */

export const GITHUB_WEB = 'https://github.com';

// One pass per character without a callback: several times faster on text dense with them.
export function esc(v) {
  if (v === undefined || v === null) return '';
  const s = String(v);
  if (!/[&<>"']/.test(s)) return s;
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export function fmtStars(n) {
  n = Number(n) || 0;
  if (n >= 10000) return (n / 1000).toFixed(1).replace(/\.0$/, '') + 'k';
  if (n >= 1000) return (n / 1000).toFixed(1) + 'k';
  return String(n);
}

export function parseDate(s) {
  if (!s) return null;
  const d = new Date(s);
  return isNaN(d.getTime()) ? null : d;
}

export function relTime(s) {
  const d = s instanceof Date ? s : parseDate(s);
  if (!d) return '—';
  const sec = Math.max(0, (Date.now() - d.getTime()) / 1000);
  if (sec < 60) return '刚刚';
  const min = Math.floor(sec / 60);
  if (min < 60) return min + ' 分钟前';
  const hours = Math.floor(min / 60);
  if (hours < 24) return hours + ' 小时前';
  const days = Math.floor(hours / 24);
  if (days < 30) return days + ' 天前';
  const months = Math.floor(days / 30);
  if (months < 12) return months + ' 个月前';
  return Math.floor(months / 12) + ' 年前';
}

export function fmtSize(n) {
  n = Number(n);
  if (!isFinite(n) || n <= 0) return '未知大小';
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return i === 0 ? Math.round(n) + ' B' : n.toFixed(1) + ' ' + units[i];
}

export function fmtSpeed(v) {
  v = Number(v);
  if (!v || !isFinite(v) || v <= 0) return '';
  return fmtSize(v) + '/s';
}

// A remaining time from bytes left and bytes per second; '' when it cannot be told.
export function fmtRemaining(left, speed) {
  left = Number(left);
  speed = Number(speed);
  if (!isFinite(left) || !isFinite(speed) || left <= 0 || speed <= 0) return '';
  const s = Math.ceil(left / speed);
  if (s < 60) return s + ' 秒';
  if (s < 3600) return Math.floor(s / 60) + ' 分 ' + (s % 60) + ' 秒';
  const h = Math.floor(s / 3600);
  return h >= 100 ? '超过 99 小时' : h + ' 小时 ' + Math.floor((s % 3600) / 60) + ' 分';
}

export function pct(done, total) {
  done = Number(done) || 0;
  total = Number(total) || 0;
  if (!total) return 0;
  return Math.min(100, Math.max(0, Math.round(done / total * 100)));
}

export function firstLine(s) { return String(s || '').split('\n')[0]; }
