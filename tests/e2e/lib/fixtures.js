// Recorded GitHub replies (tests/fixtures/github).
'use strict';
const fs = require('fs');
const path = require('path');

function fixtureDir() {
  const root = path.resolve(__dirname, '..', '..', '..');
  const candidates = [
    process.env.SLM_FIXTURES_DIR,
    path.join(root, 'tests', 'fixtures', 'github'),
    path.join(root, '..', 'shared', 'fixtures', 'github'),
    path.join(root, '..', '..', 'shared', 'fixtures', 'github'),
  ].filter(Boolean);
  const dir = candidates.find((d) => fs.existsSync(path.join(d, 'user.json')));
  if (!dir) throw new Error('recorded GitHub fixtures not found; set SLM_FIXTURES_DIR (tried ' + candidates.join(', ') + ')');
  return dir;
}

const cache = new Map();
function fixture(name) {
  if (!cache.has(name)) cache.set(name, JSON.parse(fs.readFileSync(path.join(fixtureDir(), name), 'utf8')));
  // Callers change what they get; hand out copies.
  return JSON.parse(JSON.stringify(cache.get(name)));
}

module.exports = { fixture };
