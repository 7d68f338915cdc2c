/* Page-side translation: the engine of the settings, the on-device translator of the browser
 * and the AI engine behind the server.
 *
 * One entry point for the views: the AI engine asks the server (one request, the server cuts
 * the text itself); the browser engine uses the on-device translator, fed in pieces of at
 * most BROWSER_CHUNK UTF-16 units, one after another.
 */
import { api, errText } from './api.js';
import { toast } from './ui.js';

export const TR_AI = 'ai';
export const TR_BROWSER = 'browser';

// The engine of the saved settings; the AI engine until they arrive.
let engine = TR_AI;
export function setEngine(name) { engine = name === TR_BROWSER ? TR_BROWSER : TR_AI; }
export function currentEngine() { return engine; }
export function engineLabel(name) { return (name || currentEngine()) === TR_BROWSER ? '浏览器内置' : 'AI 接口'; }

export function browserEngineKind() {
  if (window.Translator && typeof window.Translator.availability === 'function') return 'new';
  if (window.translation && typeof window.translation.canTranslate === 'function') return 'legacy';
  return '';
}

export function browserEngineVersion() {
  const ua = navigator.userAgent || '';
  const m = ua.match(/Edg\/([\d.]+)/) || ua.match(/Chrome\/([\d.]+)/);
  return m ? m[1] : '';
}

export async function checkBrowserEngine() {
  const kind = browserEngineKind();
  if (!kind) return { ok: false, state: 'unsupported', message: '当前浏览器不支持内置翻译（需要 Edge / Chrome 138 及以上）' };
  const opts = { sourceLanguage: 'en', targetLanguage: 'zh' };
  try {
    if (kind === 'new') {
      const state = await window.Translator.availability(opts);
      const msgs = {
        available: '模型已就绪，可直接使用',
        downloadable: '可用，首次使用需要下载中英语言包',
        downloading: '语言包下载中',
        unavailable: '暂不可用：未取得中英翻译模型（可点「检测」重试，或切回 AI 引擎）',
      };
      return { ok: state !== 'unavailable', state: state, message: msgs[state] || ('未知状态：' + state) };
    }
    const state = await window.translation.canTranslate(opts);
    const ok = state === 'available' || state === 'readable';
    let message = '浏览器未提供中英翻译模型';
    if (ok) message = '模型已就绪，可直接使用';
    else if (state === 'downloadable') message = '可用，首次使用需要下载中英语言包';
    return { ok: ok, state: state, message: message };
  } catch (e) {
    return { ok: false, state: 'error', message: '检测失败：' + errText(e) };
  }
}

const BROWSER_CHUNK = 1200;
export const README_TRANSLATE_LIMIT = 8000;

// One translator for the life of the page, and at most one creation under way.
const browserTr = { instance: null, creating: null };

// Worth offering a translation: enough Latin letters and little Chinese among them.
export function isMostlyNonChinese(text) {
  const s = String(text || '');
  let cjk = 0;
  let latin = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x4e00 && c <= 0x9fff) cjk++;
    else if ((c >= 65 && c <= 90) || (c >= 97 && c <= 122)) latin++;
  }
  if (latin < 24) return false;
  return cjk / (cjk + latin) < 0.18;
}

// Never fails: every failure comes back as { ok: false, error }.
export async function translateText(text, hooks) {
  const h = hooks || {};
  if (currentEngine() === TR_BROWSER) {
    try {
      return await browserTranslate(text, h);
    } catch (e) {
      return { ok: false, engine: TR_BROWSER, error: browserErrText(e) };
    }
  }
  try {
    const r = await api('/api/translate', { text: text }, true);
    if (!r.ok) return { ok: false, engine: TR_AI, error: r.error || '翻译失败', fix: typeof r.fix === 'string' ? r.fix : '' };
    return { ok: true, engine: TR_AI, text: typeof r.text === 'string' ? r.text : '', cached: r.cached === true };
  } catch (e) {
    return { ok: false, engine: TR_AI, error: errText(e) };
  }
}

function getBrowserTranslator(onProgress) {
  if (browserTr.instance) return Promise.resolve(browserTr.instance);
  if (browserTr.creating) return browserTr.creating;
  const kind = browserEngineKind();
  if (!kind) return Promise.reject(new Error('当前浏览器不支持内置翻译'));
  const opts = {
    sourceLanguage: 'en',
    targetLanguage: 'zh',
    monitor(m) {
      m.addEventListener('downloadprogress', (e) => {
        if (onProgress && e.total) onProgress(Math.max(1, Math.round(e.loaded / e.total * 100)));
      });
    },
  };
  const created = Promise.resolve().then(() => (kind === 'new'
    ? window.Translator.create(opts)
    : window.translation.createTranslator(opts)));
  browserTr.creating = created.then((t) => {
    browserTr.instance = t;
    browserTr.creating = null;
    return t;
  }, (e) => {
    browserTr.creating = null;
    throw e;
  });
  return browserTr.creating;
}

// Paragraph-aligned pieces of at most BROWSER_CHUNK units; longer paragraphs are sliced.
export function splitForBrowser(text) {
  const paras = String(text || '').replace(/\r\n/g, '\n').split(/\n{2,}/);
  const pieces = [];
  let cur = '';
  for (const p of paras) {
    if (p.length > BROWSER_CHUNK) {
      if (cur) pieces.push(cur);
      cur = '';
      for (let i = 0; i < p.length; i += BROWSER_CHUNK) pieces.push(p.slice(i, i + BROWSER_CHUNK));
      continue;
    }
    if (cur && cur.length + p.length + 2 > BROWSER_CHUNK) {
      pieces.push(cur);
      cur = '';
    }
    cur = cur ? cur + '\n\n' + p : p;
  }
  if (cur) pieces.push(cur);
  return pieces;
}

async function browserTranslate(text, hooks) {
  const h = hooks || {};
  const pieces = splitForBrowser(text);
  const tr = await getBrowserTranslator(h.onProgress);
  const out = [];
  for (let i = 0; i < pieces.length; i++) {
    const r = await tr.translate(pieces[i]);
    out.push(r === undefined || r === null ? '' : String(r));
    if (h.onChunk) h.onChunk(i + 1, pieces.length);
  }
  return { ok: true, engine: TR_BROWSER, text: out.join('\n\n'), truncated: false };
}

export function browserErrText(e) {
  const msg = e && typeof e.message === 'string' ? e.message : (e ? String(e) : '');
  const m = msg.toLowerCase();
  const has = (...words) => words.some((w) => m.includes(w));
  if (has('user gesture')) return '首次使用需要在点击翻译时下载语言包，请再点一次「翻译成中文」';
  if (has('unable to create translator')) return '浏览器还没准备好中英翻译模型（多见于模型未下载或被策略禁用），可在设置里点「检测」查看状态，或切回 AI 引擎';
  if (has('notfound', 'not found', 'no such', 'unavailable', 'not supported')) return '浏览器未提供中英翻译模型，可在设置中切回 AI 引擎';
  if (has('network', 'fetch', 'download')) return '语言包下载失败，请检查网络后重试（也可在设置中切回 AI 引擎）';
  return '内置翻译失败：' + (msg || '未知错误') + '（可在设置中切回 AI 引擎）';
}

// One per translation request: language-pack progress as toasts, at most one per 2.5 s.
export function makeProgressReporter() {
  let lastShown = 0;
  let finished = false;
  return (percent) => {
    if (percent >= 100) {
      if (!finished) toast('语言包下载完成', 'ok');
      finished = true;
      return;
    }
    const now = Date.now();
    if (lastShown && now - lastShown < 2500) return;
    lastShown = now;
    toast('正在下载翻译语言包 ' + percent + '%', 'warn');
  };
}
