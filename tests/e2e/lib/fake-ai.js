// A small OpenAI-compatible chat-completions service on loopback.
'use strict';
const http = require('http');

const AI_KEY = 'sk-e2e-key-0123456789';
// What the service answers for any text: long enough that the page has to shorten it.
const TRANSLATION = '修复了打开大文件时发生的崩溃问题，并改进了版本说明的渲染效果。';

class FakeAI {
  constructor() { this.requests = []; }

  start() {
    this.server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => this.handle(req, res, body));
    });
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      resolve(this);
    }));
  }

  base() { return 'http://127.0.0.1:' + this.port + '/v1'; }

  stop() {
    if (this.server.closeAllConnections) this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  send(res, status, value) {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  }

  handle(req, res, body) {
    const path = new URL(req.url, 'http://x').pathname;
    let parsed = null;
    try { parsed = body ? JSON.parse(body) : null; } catch (e) { parsed = null; }
    this.requests.push({ method: req.method, path, auth: req.headers.authorization || '', body: parsed });
    if (req.headers.authorization !== 'Bearer ' + AI_KEY) {
      return this.send(res, 401, { error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } });
    }
    if (req.method === 'GET' && path === '/v1/models') {
      return this.send(res, 200, { object: 'list', data: [{ id: 'zeta-large' }, { id: 'alpha-mini' }, { id: 'zeta-large' }] });
    }
    if (req.method === 'POST' && path === '/v1/chat/completions') {
      return this.send(res, 200, {
        id: 'chatcmpl-e2e', object: 'chat.completion', model: parsed && parsed.model,
        choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: TRANSLATION } }],
      });
    }
    this.send(res, 404, { error: { message: 'not found', type: 'invalid_request_error' } });
  }
}

module.exports = { FakeAI, AI_KEY, TRANSLATION };
