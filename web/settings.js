/* The settings panel and the onboarding card, and the settings view of the program they show
 * (never a saved secret: those appear only masked). */
import { api, errText, openExternal } from './api.js';
import { esc, GITHUB_WEB } from './format.js';
import { $, toast } from './ui.js';
import { autoRefreshChoices, defaultAIBase, keepMarker, normalizeAIBase, setTables } from './tables.js';
import { askPermission, notificationsSupported, permissionRefused } from './notify.js';
import { browserEngineKind, browserEngineVersion, checkBrowserEngine, setEngine } from './translate.js';
import { setThemeMode } from './theme.js';
import { loadState } from './state.js';

// A classic token with no scope reads public stars and releases; the hint says what more is for.
const TOKEN_PAGE = GITHUB_WEB + '/settings/tokens/new?description=Starloom';

let current = null;  // the settings view, as last received
let open = false;
let formProxyMode = 'system';
let formEngine = 'ai';
// What this view needs of the others ({ renderHeader, doRefresh }), handed over by app.js.
let ask = null;

export function config() { return current; }
export function settingsOpen() { return open; }

// The view and the tables the page takes from the program.
export async function loadConfig() {
  try {
    const res = await api('/api/config');
    setTables(res.tables);
    $('cfgAIBaseUrl').placeholder = defaultAIBase();
    applyConfig(res.config || {});
  } catch (e) {
    toast(errText(e), 'err');
  }
}

// Every configuration view that arrives redraws the form and decides on the onboarding.
export function applyConfig(cfg) {
  current = cfg || {};
  setEngine(current.translateEngine);
  preferBrowserWithoutKey();
  renderSettings();
  ask.renderHeader();
  showOnboarding(!current.hasToken);
  // Reading the permission is a synchronous round trip to the browser (tens of milliseconds):
  // not in the way of the first drawing.
  setTimeout(() => {
    if (!permissionRefused()) notifyHint(NOTIFY_HINT, false);
    else if (current.notify) notificationsRefused(true);
  }, 0);
}

// Without an AI key the AI engine cannot work: the browser's own translator, where it is
// available, serves instead (the saved choice changes only when the user saves the form).
let browserInstead = false;
async function preferBrowserWithoutKey() {
  const cfg = current;
  browserInstead = false;
  if (cfg.translateEngine === 'browser' || cfg.hasAIKey || !browserEngineKind()) return;
  const res = await checkBrowserEngine();
  if (!res.ok || cfg !== current) return;
  browserInstead = true;
  setEngine('browser');
  if (!open) setFormEngine('browser');
}

const NOTIFY_HINT = '窗口不在前台时，发现新版本会弹出系统通知。';

function notifyHint(text, warn) {
  const el = $('notifyHint');
  el.textContent = text;
  el.classList.toggle('warn-note', !!warn);
}

// The browser said no: the setting says so and turns itself off (saved when it was on).
async function notificationsRefused(saved) {
  $('cfgNotify').checked = false;
  notifyHint(notificationsSupported() ? '浏览器拒绝了通知权限，桌面通知已关闭。' : '当前浏览器不支持桌面通知。', true);
  if (!saved) return;
  try {
    const res = await api('/api/config', savedBody({ notify: false }), true);
    if (res.ok && res.config) current = res.config;
  } catch (e) { /* the next save turns it off */ }
}

// The permission is asked from the click that turns the setting on.
async function onNotifyToggled(ev) {
  if (!ev.target.checked) { notifyHint(NOTIFY_HINT, false); return; }
  if (await askPermission()) notifyHint(NOTIFY_HINT, false);
  else notificationsRefused(false);
}

function renderAutoRefresh(hours) {
  const sel = $('cfgAutoRefresh');
  const choices = autoRefreshChoices();
  sel.innerHTML = choices.map((h) => '<option value="' + h + '">' + esc(h === 0 ? '关闭' : '每 ' + h + ' 小时') + '</option>').join('');
  if (choices.includes(Number(hours))) sel.value = String(hours);
}

// The server tests the saved token when the body is empty; it answers with the login.
export async function lookupLogin() {
  if (!current || !current.hasToken || current.user) return;
  try {
    const res = await api('/api/test', {}, true);
    if (res.ok && res.user && current) {
      current.user = res.user;
      ask.renderHeader();
    }
  } catch (e) { /* silent */ }
}


export function openSettings(on) {
  const was = open;
  open = on === undefined ? !was : !!on;
  $('settings').classList.toggle('open', open);
  $('scrim').hidden = !open;
  // Typed values survive a second "open" (Ctrl+, while the panel is shown).
  if (open && !was) {
    showFieldErrors(null);
    loadConfig();
    $('cfgToken').focus();
  }
}

// The panel opened at one field, scrolled into view and focused (where a failure's fix is).
export function openSettingsAt(field) {
  openSettings(true);
  let el = $(field);
  if (field === 'cfgProxyUrl' && formProxyMode !== 'custom') el = document.querySelector('#proxyModeBar .active');
  else if (el && el.classList.contains('seg')) el = el.querySelector('.active') || el.querySelector('button');
  if (!el) return;
  el.scrollIntoView({ block: 'center' });
  el.focus();
}

function markBar(barId, attr, value) {
  document.querySelectorAll('#' + barId + ' [data-' + attr + ']').forEach((b) => {
    b.classList.toggle('active', b.getAttribute('data-' + attr) === value);
  });
}

function setProxyMode(mode, focus) {
  formProxyMode = mode;
  markBar('proxyModeBar', 'mode', mode);
  $('proxyUrlField').hidden = mode !== 'custom';
  if (focus && mode === 'custom') $('cfgProxyUrl').focus();
}

function setFormEngine(engine) {
  formEngine = engine === 'browser' ? 'browser' : 'ai';
  markBar('engineBar', 'engine', formEngine);
  $('aiScopeHint').hidden = formEngine !== 'browser';
  renderAIKeyHint();
}

function renderAIKeyHint() {
  const cfg = current || {};
  const el = $('aiKeyHint');
  if (cfg.hasAIKey) {
    el.textContent = '用于把版本说明与 README 翻译成中文，Key 只保存在本机。';
  } else if (formEngine === 'ai') {
    el.innerHTML = '<strong class="warn-strong">尚未配置 API Key，AI 引擎不可用。</strong>' + esc('填写你自己的 Key 并保存，或切换到「浏览器内置」引擎。');
  } else {
    el.textContent = 'AI 引擎未配置 Key（当前使用浏览器内置引擎，无需 Key）。';
  }
}

// The saved key stays with the saved address: another address needs the key typed again.
function renderAIKeyRetype() {
  const saved = normalizeAIBase((current || {}).aiBaseUrl);
  $('aiKeyRetype').hidden = normalizeAIBase($('cfgAIBaseUrl').value) === saved;
}

function setSlider(id, labelId, value, fallback) {
  const v = Number(value) || fallback;
  $(id).value = String(v);
  $(labelId).textContent = String(v);
}

// Saved secrets never enter an input: they appear only masked in the placeholders.
function renderSettings() {
  const cfg = current || {};
  const tok = $('cfgToken');
  tok.value = '';
  tok.placeholder = cfg.hasToken ? '已保存 ' + (cfg.tokenMasked || '') + '（留空则不修改）' : 'ghp_… 或 github_pat_…';
  $('cfgProxyUrl').value = cfg.proxyUrl || '';
  $('cfgDownloadDir').value = cfg.downloadDir || '';
  $('cfgDownloadMirror').value = cfg.downloadMirror || '';
  setSlider('cfgConcurrency', 'concValue', cfg.concurrency, 8);
  setSlider('cfgDownloadConnections', 'connValue', cfg.downloadConnections, 4);
  setSlider('cfgRecentCount', 'recentValue', cfg.recentCount, 3);
  $('cfgHideOwned').checked = !!cfg.hideOwned;
  renderAutoRefresh(cfg.autoRefreshHours);
  $('cfgNotify').checked = !!cfg.notify;
  $('cfgIncludePrereleases').checked = !!cfg.includePrereleases;
  $('cfgRunInBackground').checked = !!cfg.runInBackground;
  $('cfgStartAtLogin').checked = !!cfg.startAtLogin;

  formEngine = cfg.translateEngine === 'browser' || browserInstead ? 'browser' : 'ai';
  markBar('engineBar', 'engine', formEngine);
  $('aiScopeHint').hidden = formEngine !== 'browser';
  refreshEngineStatus();

  $('cfgAIBaseUrl').value = cfg.aiBaseUrl || '';
  const key = $('cfgAIKey');
  key.value = '';
  key.placeholder = cfg.hasAIKey ? '已保存 ' + (cfg.aiKeyMasked || '') + '（留空则不修改）' : '尚未配置，请填写你的 API Key';
  $('cfgAIModel').value = cfg.aiModel || '';
  renderAIKeyHint();
  renderAIKeyRetype();

  $('aboutVersion').textContent = cfg.version || '—';
  const dir = $('aboutDir');
  dir.textContent = cfg.configDir || '—';
  dir.title = cfg.configDir || '—';
  const home = cfg.homeUrl || '';
  $('aboutHomeRow').hidden = !home;
  $('aboutHomepage').textContent = home;
  $('aboutHomepage').href = home || '#';

  setProxyMode(cfg.proxyMode || 'system', false);
}

function resultLine(id, kind, text) {
  const el = $(id);
  el.textContent = text;
  el.className = 'result-line' + (kind ? ' ' + kind : '');
}

// A secret left empty keeps the saved one. Without the keep marker an empty field would
// clear it, so nothing is sent then.
function typedSecret(id) {
  const v = $(id).value.trim();
  if (v) return v;
  if (!keepMarker()) throw new Error('尚未读取设置，请稍后再试');
  return keepMarker();
}

async function testConnection() {
  resultLine('testResult', 'busy', '测试中…');
  try {
    const res = await api('/api/test', {
      token: typedSecret('cfgToken'), proxyMode: formProxyMode, proxyUrl: $('cfgProxyUrl').value.trim(),
    }, true);
    if (res.ok) {
      const rate = res.rate || {};
      resultLine('testResult', res.note ? 'warn' : 'ok', '连接正常 · @' + res.user + ' · 剩余 ' + rate.remaining + '/' + rate.limit + ' · ' + res.latencyMs + 'ms' +
        (res.note ? ' · ' + res.note : ''));
    } else {
      resultLine('testResult', 'err', res.error || '连接失败');
    }
  } catch (e) {
    resultLine('testResult', 'err', errText(e));
  }
}

async function browseDir() {
  const btn = $('btnBrowseDir');
  btn.disabled = true;
  btn.textContent = '选择中…';
  try {
    const res = await api('/api/pick-dir', {}, true);
    if (!res.ok) toast(res.error || '打开文件夹选择框失败', 'err');
    else if (res.canceled) toast('已取消选择', 'warn');
    else {
      $('cfgDownloadDir').value = res.path || '';
      toast('已选择目录，记得点保存', 'ok');
    }
  } catch (e) {
    toast(errText(e), 'err');
  } finally {
    btn.disabled = false;
    btn.textContent = '浏览';
  }
}

async function fetchModels() {
  const btn = $('btnFetchModels');
  const hint = $('aiModelsHint');
  btn.disabled = true;
  btn.textContent = '读取中…';
  hint.textContent = '';
  try {
    const res = await api('/api/ai/models', { aiBaseUrl: $('cfgAIBaseUrl').value.trim(), aiKey: typedSecret('cfgAIKey') }, true);
    if (!res.ok) {
      hint.textContent = ' · ' + (res.error || '读取失败');
    } else {
      const models = Array.isArray(res.models) ? res.models : [];
      $('aiModelList').innerHTML = models.map((m) => '<option value="' + esc(m) + '"></option>').join('');
      hint.textContent = ' · 已读取 ' + models.length + ' 个模型（点输入框可选）';
      const input = $('cfgAIModel');
      if (!input.value.trim() && models.length) input.value = models[0];
    }
  } catch (e) {
    hint.textContent = ' · ' + errText(e);
  } finally {
    btn.disabled = false;
    btn.textContent = '获取模型';
  }
}

async function testTranslate() {
  resultLine('aiTestResult', 'busy', '测试中…');
  try {
    const res = await api('/api/translate/test', {
      aiBaseUrl: $('cfgAIBaseUrl').value.trim(), aiKey: typedSecret('cfgAIKey'), aiModel: $('cfgAIModel').value.trim(),
    }, true);
    if (!res.ok) {
      resultLine('aiTestResult', 'err', res.error || '测试失败');
      return;
    }
    let sample = String(res.sample || '').replace(/\s+/g, ' ');
    if (sample.length > 24) sample = sample.slice(0, 24) + '…';
    resultLine('aiTestResult', 'ok', '可用 · ' + res.model + ' · ' + res.latencyMs + 'ms · 返回「' + sample + '」');
  } catch (e) {
    resultLine('aiTestResult', 'err', errText(e));
  }
}

function resetForm() {
  setProxyMode('system', false);
  $('cfgProxyUrl').value = '';
  setSlider('cfgConcurrency', 'concValue', 8, 8);
  setSlider('cfgDownloadConnections', 'connValue', 4, 4);
  toast('已填回默认值，记得点保存', 'warn');
}

function wholeNumber(v, fallback) {
  const n = parseInt(v, 10);
  return isNaN(n) ? fallback : n;
}

async function saveConfig() {
  try {
    await saveForm();
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function saveForm() {
  const body = {
    token: typedSecret('cfgToken'),
    proxyMode: formProxyMode,
    proxyUrl: $('cfgProxyUrl').value.trim(),
    downloadDir: $('cfgDownloadDir').value.trim(),
    downloadMirror: $('cfgDownloadMirror').value.trim(),
    downloadConnections: wholeNumber($('cfgDownloadConnections').value, 4),
    concurrency: wholeNumber($('cfgConcurrency').value, 8),
    recentCount: wholeNumber($('cfgRecentCount').value, 3),
    translateEngine: formEngine,
    aiBaseUrl: $('cfgAIBaseUrl').value.trim(),
    aiKey: typedSecret('cfgAIKey'),
    aiModel: $('cfgAIModel').value.trim(),
    hideOwned: $('cfgHideOwned').checked,
    notify: $('cfgNotify').checked,
    includePrereleases: $('cfgIncludePrereleases').checked,
    runInBackground: $('cfgRunInBackground').checked,
    startAtLogin: $('cfgStartAtLogin').checked,
  };
  const hours = parseInt($('cfgAutoRefresh').value, 10);
  if (!isNaN(hours)) body.autoRefreshHours = hours;
  showFieldErrors(null);
  const res = await api('/api/config', body, true);
  if (!res.ok && FIELD_ERRORS[res.field]) {
    // Nothing was saved; the typed value stays in the form to be corrected.
    showFieldErrors(res.field, res.error);
    return;
  }
  if (!res.ok) { toast(res.error || '保存失败', 'err'); return; }
  applyConfig(res.config || {});
  toast('设置已保存', 'ok');
  openSettings(false);
  loadState();
}

// The form fields the program names when it refuses a value: input and error line.
const FIELD_ERRORS = {
  proxyUrl: ['cfgProxyUrl', 'errProxyUrl'],
  downloadDir: ['cfgDownloadDir', 'errDownloadDir'],
  downloadMirror: ['cfgDownloadMirror', 'errDownloadMirror'],
};

function showFieldErrors(field, text) {
  for (const [key, [input, line]] of Object.entries(FIELD_ERRORS)) {
    const on = key === field;
    $(line).hidden = !on;
    $(line).textContent = on ? text : '';
    $(input).classList.toggle('invalid', on);
    $(input).setAttribute('aria-invalid', on ? 'true' : 'false');
    if (on) {
      $(input).scrollIntoView({ block: 'center' });
      $(input).focus();
    }
  }
}

// The saved settings as a save request, secrets kept, with some values changed.
function savedBody(changes) {
  const cfg = current || {};
  return Object.assign({
    token: keepMarker(), proxyMode: cfg.proxyMode || 'system', proxyUrl: cfg.proxyUrl || '', aiBaseUrl: keepMarker(),
    aiKey: keepMarker(),
  }, changes);
}

function toggleSecret(inputId, btnId) {
  const input = $(inputId);
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  $(btnId).textContent = show ? '隐藏' : '显示';
}

function quitApp() {
  if (!window.confirm('确定退出 Starloom？')) return;
  api('/api/quit', {}).catch(() => {});
}

function showOnboarding(on) {
  $('onboarding').hidden = !on;
}

async function startOnboarding() {
  const token = $('obToken').value.trim();
  const proxy = $('obProxy').value.trim();
  const errEl = $('obError');
  if (!token) { errEl.textContent = '请填写 Token'; return; }
  const btn = $('btnObStart');
  errEl.textContent = '';
  btn.disabled = true;
  btn.textContent = '正在检查 Token…';
  try {
    // Only what the card asks for: settings saved earlier (a proxy, translation) stay.
    const body = { token: token };
    if (proxy) Object.assign(body, { proxyMode: 'custom', proxyUrl: proxy });
    // The token is saved only once GitHub has accepted it.
    const test = await api('/api/test', body, true);
    if (!test.ok) {
      errEl.textContent = 'Token 未保存：' + (test.error || '检查失败');
      return;
    }
    const res = await api('/api/config', body, true);
    if (!res.ok) { errEl.textContent = res.error || '保存失败'; return; }
    $('obToken').value = '';
    applyConfig(res.config || {});
    showOnboarding(false);
    toast('配置已保存，开始拉取星标仓库', 'ok');
    // A token that works but cannot see everything says so.
    if (test.note) toast(test.note, 'warn');
    ask.doRefresh(false, true);
  } catch (e) {
    errEl.textContent = errText(e);
  } finally {
    btn.disabled = false;
    btn.textContent = OB_START;
  }
}

const OB_START = '保存并开始';

async function refreshEngineStatus() {
  if (!browserEngineKind()) {
    resultLine('engineStatus', 'err', '不支持：当前浏览器未提供内置翻译 API（需要 Edge / Chrome 138 及以上）');
    return;
  }
  resultLine('engineStatus', 'busy', '检测中…');
  const res = await checkBrowserEngine();
  const ver = browserEngineVersion();
  resultLine('engineStatus', res.ok ? 'ok' : 'err', res.message + (ver ? ' · 内核 ' + ver : ''));
}

export function wireSettings(asks) {
  ask = asks;
  $('btnSettings').addEventListener('click', () => openSettings());
  $('btnSettingsClose').addEventListener('click', () => openSettings(false));
  $('scrim').addEventListener('click', () => openSettings(false));

  $('proxyModeBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-mode]');
    if (b) setProxyMode(b.dataset.mode, true);
  });
  $('engineBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-engine]');
    if (!b) return;
    setFormEngine(b.dataset.engine);
    if (formEngine === 'browser') refreshEngineStatus();
  });
  $('themeBar').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-theme-set]');
    if (b) setThemeMode(b.dataset.themeSet);
  });
  $('btnCheckEngine').addEventListener('click', refreshEngineStatus);
  $('btnToggleToken').addEventListener('click', () => toggleSecret('cfgToken', 'btnToggleToken'));
  $('btnToggleAIKey').addEventListener('click', () => toggleSecret('cfgAIKey', 'btnToggleAIKey'));
  $('cfgAIBaseUrl').addEventListener('input', renderAIKeyRetype);
  $('cfgConcurrency').addEventListener('input', (ev) => { $('concValue').textContent = ev.target.value; });
  $('cfgRecentCount').addEventListener('input', (ev) => { $('recentValue').textContent = ev.target.value; });
  $('cfgDownloadConnections').addEventListener('input', (ev) => { $('connValue').textContent = ev.target.value; });
  $('cfgNotify').addEventListener('change', onNotifyToggled);
  $('btnBrowseDir').addEventListener('click', browseDir);
  $('btnOpenDownloadDir').addEventListener('click', () => {
    $('cfgDownloadDir').value = $('cfgDownloadDir').value.trim();
    api('/api/open-dir', {}).catch(() => toast('保存后可打开下载目录', 'warn'));
  });
  $('btnOpenTokenPage').addEventListener('click', () => openExternal(TOKEN_PAGE));
  $('btnObTokenPage').addEventListener('click', () => openExternal(TOKEN_PAGE));
  $('btnTest').addEventListener('click', testConnection);
  $('btnFetchModels').addEventListener('click', fetchModels);
  $('btnTestAI').addEventListener('click', testTranslate);
  $('btnResetConfig').addEventListener('click', resetForm);
  $('btnSaveConfig').addEventListener('click', saveConfig);
  $('btnOpenLog').addEventListener('click', () => api('/api/reveal-log', {}).catch((e) => toast(errText(e), 'err')));
  $('btnQuit').addEventListener('click', quitApp);

  // Onboarding
  $('btnObStart').addEventListener('click', startOnboarding);
  $('obToken').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') startOnboarding(); });
}
