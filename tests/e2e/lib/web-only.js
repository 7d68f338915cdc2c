// The page's own files in a browser context without the program: every request is answered
// from web/ (with the build's bundled markdown.js in place of its source, as the
// program serves it) or by the scenario's `api` handler, and nothing leaves the machine.
// For checks of the page script alone (the Markdown sanitiser, the translation engines),
// deliberately served without a Content-Security-Policy so that nothing but the page's own
// code stands between a payload and the page.
'use strict';
const path = require('path');
const { BINARY } = require('./harness');
const { pageFile } = require('./page-files');

const ORIGIN = 'http://starloom.test';

// Opens the page with a session token. `opts.api(pathname, request, url)` answers API calls:
// an object is sent as JSON with status 200, { status, body } with that status, undefined
// fails the request; it may return a promise to hold the reply. `opts.init` runs in the page
// before its script, `opts.query` is added to the page address.
// page.outside lists every request that tried to leave the page's own origin.
async function webOnlyPage(t, opts) {
  const o = opts || {};
  const page = await t.page(null, { goto: false });
  page.outside = [];
  if (o.init) await page.context().addInitScript(o.init);
  await page.context().route('**/*', async (route) => {
    const req = route.request();
    const u = new URL(req.url());
    if (u.origin !== ORIGIN) {
      page.outside.push(req.url());
      return route.abort();
    }
    if (u.pathname.startsWith('/api/')) {
      const reply = o.api ? await o.api(u.pathname, req, u) : undefined;
      if (reply === undefined) return route.abort().catch(() => {});
      const status = reply.status || 200;
      const body = reply.status ? reply.body : reply;
      return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) }).catch(() => {});
    }
    return route.fulfill(pageFile(u.pathname, path.dirname(BINARY)));
  });
  await page.goto(ORIGIN + '/?t=web-only' + (o.query || ''));
  return page;
}

module.exports = { webOnlyPage, ORIGIN };
