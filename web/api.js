/* The program's local API: the session token, JSON calls, the live event stream and the
 * heartbeat. Views call api(); only app.js connects the event stream. */
import { toast } from './ui.js';

// boot.js has taken the session token out of the address and sent the first state request.
const BOOT = window.starloomBoot || { token: '', takeState: () => null };
const TOKEN = BOOT.token;

// The reply (a promise) to the state request sent while the page loaded, once; null after.
export function earlyState() { return BOOT.takeState(); }

export function hasSessionToken() { return TOKEN !== ''; }

// Without a body: GET. With a body: POST of its JSON ({} when empty). Strict calls throw
// with the server's message; soft calls hand back whatever object arrived.
export async function api(path, body, allowSoftFail) {
  const opt = { headers: { 'X-App-Token': TOKEN } };
  if (body !== undefined && body !== null) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(body || {});
  }
  const res = await fetch(path, opt);
  const data = await replyObject(res);
  if (allowSoftFail) return data;
  if (!res.ok || data.ok === false) throw failure(res, data);
  return data;
}

// A GET whose successful reply the caller reads itself; a failed one throws as api() does.
// sent, when given, is the reply to the same request made earlier.
export async function apiResponse(path, sent) {
  const res = await (sent || fetch(path, { headers: { 'X-App-Token': TOKEN } }));
  if (!res.ok) throw failure(res, await replyObject(res));
  return res;
}

async function replyObject(res) {
  try {
    const text = await res.text();
    const parsed = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed;
  } catch (e) {
    // not JSON: no message of the server's
  }
  return {};
}

function failure(res, data) {
  return new Error(data.error || ('请求失败 ' + res.status));
}

export function errText(e) { return (e && e.message) || String(e); }

export function openExternal(url) {
  return api('/api/open', { url: url }).catch((e) => toast(errText(e), 'err'));
}

// Every message goes to onEvent(type, data). The browser reconnects by itself: onBroken runs
// when the stream breaks, onBack once it is open again (events sent in between are lost).
export function connectEvents(onEvent, onBroken, onBack) {
  const es = new EventSource('/api/events?t=' + encodeURIComponent(TOKEN));
  es.onmessage = (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (msg && typeof msg.type === 'string') onEvent(msg.type, msg.data);
  };
  let broken = false;
  es.onerror = () => {
    broken = true;
    onBroken();
  };
  es.onopen = () => {
    if (broken) { broken = false; onBack(); }
  };
}

export function heartbeat() {
  api('/api/heartbeat', {}).catch(() => {});
}
