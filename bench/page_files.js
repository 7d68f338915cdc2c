// Chromium with the page's own files, without the program: web/ with the build's
// bundled markdown.js in place of its source, as the program serves it (SLM_BUILD picks the
// build folder, build by default; SLM_CHROMIUM the browser). Nothing else is answered.
'use strict';
const fs = require('fs');
const path = require('path');

const { pageFile } = require('../tests/e2e/lib/page-files');

const ROOT = path.join(__dirname, '..');
const BUILD = path.join(ROOT, process.env.SLM_BUILD || 'build');
const ORIGIN = 'http://starloom.bench';
const CHROMIUM = process.env.SLM_CHROMIUM || '/usr/bin/chromium';

// A browser and a context in which ORIGIN serves the page.
async function pageBrowser() {
  const { chromium } = require(path.join(ROOT, 'tests', 'e2e', 'node_modules', 'playwright-core'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext();
  await servePage(context, ORIGIN);
  return { browser, context };
}

async function servePage(context, origin) {
  const made = path.join(BUILD, 'generated', 'web');
  if (!fs.existsSync(path.join(made, 'markdown.js'))) throw new Error('no bundled markdown.js in ' + made + '; build first');
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.origin !== origin) return route.abort();
    if (u.pathname.startsWith('/api/')) return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false}' });
    return route.fulfill(pageFile(u.pathname, BUILD));
  });
}

module.exports = { pageBrowser, ORIGIN, ROOT };
