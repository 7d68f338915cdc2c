// The page's modules as their import lines link them: no module reaches itself again through
// its imports, and only the entry module (app.js) imports a view; a view asks for another
// view's work through the functions app.js hands it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const PAGE = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', '..', 'web');
const ENTRY = 'app.js';
const VIEWS = ['detail.js', 'drawer.js', 'list.js', 'settings.js', 'shell.js'];

// The specifiers a module's source imports: `import … from`, `export … from` and `import '…'`
// at the start of a line, and `import('…')` anywhere. An import whose specifier is not a
// plain string cannot be checked and is returned as null.
function importsOf(source) {
  const found = [];
  const fromClause = /^[ \t]*(?:import|export)\b[^;'"`]*?\bfrom\s*(['"`])(.*?)\1/gm;
  const bare = /^[ \t]*import\s*(['"`])(.*?)\1/gm;
  const dynamic = /\bimport\s*\(\s*(?:(['"`])(.*?)\1\s*\)|[^'"`\s])/g;
  for (const re of [fromClause, bare, dynamic]) {
    for (const m of source.matchAll(re)) found.push(m[1] ? m[2] : null);
  }
  return found;
}

// Module name -> the page modules it imports (packages such as markdown-it are left out).
function graphOf(sources) {
  const graph = new Map();
  for (const [name, source] of sources) {
    const deps = [];
    for (const from of importsOf(source)) {
      assert.notEqual(from, null, name + ': an import the check cannot read');
      if (!from.startsWith('.')) continue;
      const dep = path.posix.normalize(path.posix.join(path.posix.dirname(name), from));
      assert.ok(sources.has(dep), name + ' imports ' + from + ', which is not a module of the page');
      deps.push(dep);
    }
    graph.set(name, deps);
  }
  return graph;
}

// One loop of imports as the chain of names that closes it, or null.
function findCycle(graph) {
  const state = new Map();  // name -> 'open' while on the path, 'done' after
  const stack = [];
  const visit = (name) => {
    state.set(name, 'open');
    stack.push(name);
    for (const dep of graph.get(name) || []) {
      if (state.get(dep) === 'open') return stack.slice(stack.indexOf(dep)).concat(dep);
      if (!state.has(dep)) {
        const loop = visit(dep);
        if (loop) return loop;
      }
    }
    stack.pop();
    state.set(name, 'done');
    return null;
  };
  for (const name of [...graph.keys()].sort()) {
    if (state.has(name)) continue;
    const loop = visit(name);
    if (loop) return loop;
  }
  return null;
}

function pageSources() {
  const names = fs.readdirSync(PAGE).filter((n) => n.endsWith('.js')).sort();
  return new Map(names.map((n) => [n, fs.readFileSync(path.join(PAGE, n), 'utf8')]));
}

test('the check reads every form of import and finds the loop they make', () => {
  const cases = [
    { name: 'two modules through a list of names over several lines',
      sources: { 'a.js': "import { x } from './b.js';\n", 'b.js': "import {\n  y,\n  z,\n} from './a.js';\n" },
      loop: ['a.js', 'b.js', 'a.js'] },
    { name: 'a re-export, a bare import and a dynamic import',
      sources: { 'a.js': "export * from './b.js';\n", 'b.js': "import './c.js';\n", 'c.js': "const m = await import('./a.js');\n" },
      loop: ['a.js', 'b.js', 'c.js', 'a.js'] },
    { name: 'a module importing itself',
      sources: { 'a.js': "import { f } from './a.js';\n" },
      loop: ['a.js', 'a.js'] },
    { name: 'words in comments and strings are no imports',
      sources: { 'a.js': "import { b } from './b.js';\n", 'b.js': "// then import it from './a.js'\nconst s = 'from \\'./a.js\\'';\n" },
      loop: null },
  ];
  for (const c of cases) {
    assert.deepEqual(findCycle(graphOf(new Map(Object.entries(c.sources)))), c.loop, c.name);
  }
  assert.throws(() => graphOf(new Map([['a.js', 'const m = await import(name);\n']])), /cannot read/);
  assert.throws(() => graphOf(new Map([['a.js', "import { x } from './gone.js';\n"]])), /not a module of the page/);
});

test('the page\'s imports make no loop, and only the entry imports a view', () => {
  const graph = graphOf(pageSources());
  for (const v of VIEWS.concat(ENTRY)) assert.ok(graph.has(v), v + ' is missing from the page');
  // The entry wires every view: seeing them all shows the check read its imports.
  assert.deepEqual(VIEWS.filter((v) => !graph.get(ENTRY).includes(v)), [], 'views app.js does not import');
  const wrong = [];
  for (const [name, deps] of graph) {
    if (name === ENTRY) continue;
    for (const dep of deps) {
      if (dep === ENTRY || VIEWS.includes(dep)) wrong.push(name + ' -> ' + dep);
    }
  }
  assert.deepEqual(wrong, [], 'modules other than app.js that import a view or app.js');
  assert.equal(findCycle(graph), null, 'a loop of imports');
});
