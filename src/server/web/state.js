/* The program's state reply (/api/state): the starred repositories, their counts, the quota
 * and the refresh run as last loaded. Loading it hands the reply to the page's one handler. */
import { api } from './api.js';

let current = null;
let onLoaded = () => {};
let onFailed = () => {};

// loaded(state) redraws the page; failed(error) reports a load that did not succeed.
export function onStateLoad(loaded, failed) {
  onLoaded = loaded;
  onFailed = failed;
}

export function state() { return current; }
export function repos() { return current && Array.isArray(current.repos) ? current.repos : []; }
export function findRepo(name) { return repos().find((r) => r.fullName === name) || null; }

export async function loadState() {
  try {
    current = await api('/api/state');
    onLoaded(current);
  } catch (e) {
    onFailed(e);
  }
}

// Bursts of changes end in one reload.
let reloadTimer = 0;
export function scheduleStateReload() {
  if (reloadTimer) return;
  reloadTimer = setTimeout(() => { reloadTimer = 0; loadState(); }, 260);
}
