/* The light, dark or system-following theme: the inline script in index.html applies the
 * stored choice before the first paint; this module changes and stores it. */
import { $, storeSet } from './ui.js';

const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function themeMode() {
  const m = document.documentElement.getAttribute('data-theme-mode');
  return m === 'dark' || m === 'auto' ? m : 'light';
}

function resolveTheme(mode) {
  if (mode === 'auto') return darkQuery && darkQuery.matches ? 'dark' : 'light';
  return mode === 'dark' ? 'dark' : 'light';
}

export function applyTheme(mode) {
  const root = document.documentElement;
  root.setAttribute('data-theme', resolveTheme(mode));
  root.setAttribute('data-theme-mode', mode);
  renderThemeControls();
}

// Explicit choices are stored; anything unknown counts as light.
export function setThemeMode(mode) {
  if (mode !== 'dark' && mode !== 'auto') mode = 'light';
  storeSet('slm-theme', mode);
  applyTheme(mode);
}

export function toggleTheme() {
  const current = document.documentElement.getAttribute('data-theme');
  setThemeMode(current === 'dark' ? 'light' : 'dark');
}

export function renderThemeControls() {
  const mode = themeMode();
  const resolved = document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
  let label;
  if (mode === 'auto') label = '跟随系统（当前' + (resolved === 'dark' ? '深色' : '浅色') + '）';
  else label = mode === 'dark' ? '深色' : '浅色';
  const btn = $('btnTheme');
  if (btn) btn.title = '主题：' + label + ' · 点击切换 (Ctrl+Shift+L)';
  document.querySelectorAll('#themeBar [data-theme-set]').forEach((b) => {
    b.classList.toggle('active', b.dataset.themeSet === mode);
  });
}

if (darkQuery) {
  const onScheme = () => { if (themeMode() === 'auto') applyTheme('auto'); };
  if (darkQuery.addEventListener) darkQuery.addEventListener('change', onScheme);
  else if (darkQuery.addListener) darkQuery.addListener(onScheme);
}
