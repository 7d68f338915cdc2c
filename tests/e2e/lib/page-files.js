// The page's files as the program serves them: web/ but its package.json, with a file the build
// made (the bundled markdown.js in <build>/generated/web) in place of its source.
'use strict';
const fs = require('fs');
const path = require('path');

const WEB = path.join(__dirname, '..', '..', '..', 'web');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.ico': 'image/x-icon' };

// The reply to a request for `pathname` ("/" is index.html), for route.fulfill.
function pageFile(pathname, buildDir) {
  const name = path.basename(pathname === '/' ? 'index.html' : pathname);
  const made = path.join(buildDir, 'generated', 'web', name);
  const file = fs.existsSync(made) ? made : path.join(WEB, name);
  if (name === 'package.json' || !fs.existsSync(file)) return { status: 404, body: '' };
  return { status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) };
}

module.exports = { pageFile };
