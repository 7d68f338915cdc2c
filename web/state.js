/* The program's state reply (/api/state): the starred repositories, their counts, the quota
 * and the refresh run as last loaded. Loading it hands the reply to the page's one handler.
 * The first load takes the whole state; later ones ask only for what changed since the
 * version held (stateVersion) and apply it. */
import { api, apiResponse, earlyState } from './api.js';

let current = null;
let byName = new Map();
let onLoaded = () => {};
let onFailed = () => {};

// loaded(state) redraws the page; failed(error) reports a load that did not succeed.
export function onStateLoad(loaded, failed) {
  onLoaded = loaded;
  onFailed = failed;
}

export function state() { return current; }
export function repos() { return current && Array.isArray(current.repos) ? current.repos : []; }
export function findRepo(name) { return byName.get(name) || null; }
// The platform id of the machine the program runs on; undefined before the first load.
export function hostPlatform() { return current ? current.platformHint : undefined; }
// The version of the state held; null before the first load.
export function stateVersion() { return current && typeof current.stateVersion === 'number' ? current.stateVersion : null; }

// The state that results from applying a changes reply (removed names, then each changed
// record after the record it follows) to old; null when the result does not add up, so that
// the caller loads the whole state instead.
export function applyDelta(old, delta) {
  const gone = new Set(delta.removed || []);
  const follower = new Map();  // name -> the changed record that comes right after it
  for (const c of delta.changed || []) {
    gone.add(c.repo.fullName);
    follower.set(c.after || '', c.repo);
  }
  const list = [];
  const chain = (name) => {
    for (let r = follower.get(name); r; r = follower.get(r.fullName)) list.push(r);
  };
  chain('');
  for (const r of (old && old.repos) || []) {
    if (gone.has(r.fullName)) continue;
    list.push(r);
    chain(r.fullName);
  }
  if (!delta.counts || list.length !== delta.counts.all) return null;
  const next = Object.assign({}, delta, { repos: list });
  delete next.since;
  delete next.changed;
  delete next.removed;
  return next;
}

function take(st) {
  current = st;
  byName = new Map(repos().map((r) => [r.fullName, r]));
  onLoaded(current);
}

// The whole state; the first time, the reply to the request boot.js sent. Read through a Blob:
// Chromium then gathers the body outside the page's main thread, which for the tens of
// megabytes of a long list halves the time to the last byte compared with reading it as text.
async function wholeState() {
  const res = await apiResponse('/api/state', earlyState());
  return JSON.parse(await (await res.blob()).text());
}

let loading = null;
let again = false;
// ready, when given, is awaited between the reply and its drawing: the first request goes out
// while the page is still setting up.
export async function loadState(ready) {
  // One request at a time: a load asked for meanwhile runs once this one is in.
  if (loading) { again = true; return loading; }
  loading = (async () => {
    try {
      const held = current ? current.hideOwned : undefined;
      const since = stateVersion();
      let next = since === null ? await wholeState() : await api('/api/state?since=' + since);
      if (!Array.isArray(next.repos)) {
        // Hiding owned repositories switched: the rows held are not the ones to patch.
        next = next.hideOwned === held ? applyDelta(current, next) : null;
        if (!next) next = await wholeState();
      }
      if (ready) await ready;
      take(next);
    } catch (e) {
      if (ready) await ready;
      onFailed(e);
    }
  })();
  try { await loading; } finally { loading = null; }
  if (again) { again = false; await loadState(); }
}

// Whether a change the program announced is newer than the state held.
export function isNewer(version) {
  const held = stateVersion();
  return held === null || typeof version !== 'number' || version > held;
}

// Bursts of changes end in one reload.
let reloadTimer = 0;
export function scheduleStateReload() {
  if (reloadTimer) return;
  reloadTimer = setTimeout(() => { reloadTimer = 0; loadState(); }, 260);
}
