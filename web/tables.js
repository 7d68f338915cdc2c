/* The constants the page takes from the program instead of keeping copies (the "tables" of
 * GET /api/config): the platform table and its groups, the keep marker sent in place of a
 * saved secret, and the translation service's default address with the
 * endings users paste after it. Until they arrive the platform table is empty. */

let platforms = [];
let groups = [];
let ids = [];
let keep = '';
let aiBase = '';
let aiSuffixes = [];
let autoChoices = [];
let arrived = false;
let markLoaded;
const loadedOnce = new Promise((resolve) => { markLoaded = resolve; });

const text = (v) => (typeof v === 'string' ? v : '');

export function setTables(t) {
  if (!t || !Array.isArray(t.platforms) || !text(t.keepMarker)) return;
  platforms = t.platforms.filter((p) => p && text(p.id))
    .map((p) => ({ id: p.id, label: text(p.label) || p.id, short: text(p.short) || p.id, group: text(p.group) }));
  groups = Array.isArray(t.platformGroups) ? t.platformGroups.filter((g) => text(g)) : [];
  ids = platforms.map((p) => p.id);
  keep = t.keepMarker;
  aiBase = text(t.defaultAIBase);
  aiSuffixes = Array.isArray(t.aiBaseSuffixes) ? t.aiBaseSuffixes.filter((s) => text(s)) : [];
  autoChoices = Array.isArray(t.autoRefreshChoices) ? t.autoRefreshChoices.filter((h) => Number.isInteger(h) && h >= 0) : [];
  arrived = true;
  markLoaded();
}

export function hasTables() { return arrived; }
// Resolves once the tables have arrived.
export function tablesLoaded() { return loadedOnce; }

export function platformList() { return platforms; }
export function platformGroups() { return groups; }
export function platformIds() { return ids; }

function platformInfo(id) { return platforms.find((p) => p.id === id) || null; }
export function platformLabel(id) { const p = platformInfo(id); return p ? p.label : String(id || ''); }
export function platformShort(id) { const p = platformInfo(id); return p ? p.short : String(id || ''); }

// The operating system of the machine the program runs on (the state's platformHint), as
// the platform groups name it; Windows until the hint and the table are known.
export function hostOSLabel(hint) { const p = platformInfo(hint); return p && p.group ? p.group : 'Windows'; }

// Only ids of the table, each once, in table order.
export function cleanPlatforms(list) {
  const set = new Set(Array.isArray(list) ? list : []);
  return ids.filter((id) => set.has(id));
}

export function keepMarker() { return keep; }
export function defaultAIBase() { return aiBase; }

// The service address as the program compares it: trimmed, without trailing slashes or one
// pasted ending, the default when nothing is left.
export function normalizeAIBase(value) {
  const trim = (s) => s.replace(/\/+$/, '');
  let out = trim(String(value || '').trim());
  const lower = out.toLowerCase();
  const suffix = aiSuffixes.find((s) => lower.endsWith(s.toLowerCase()));
  if (suffix) out = trim(out.slice(0, out.length - suffix.length));
  return out || aiBase;
}
// Hours between automatic checks the program accepts; 0 is off.
export function autoRefreshChoices() { return autoChoices; }
