// Fake outside servers for the node tests: an HTTP server on 127.0.0.1
// whose answer the test sets and which keeps every request, and the writers
// its handlers answer with (JSON and event streams).

import http from 'node:http';

import { sleep } from './daemon.mjs';

// A recording server. Each request is kept as {method, url, headers, body}
// (body as text); up.handle(req, res, rec) answers it (500 while unset).
export async function fakeUpstream() {
  const up = { seen: [], handle: null };
  up.server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const rec = { method: req.method, url: req.url, headers: req.headers, body };
      up.seen.push(rec);
      if (!up.handle) {
        res.writeHead(500).end('no script');
        return;
      }
      up.handle(req, res, rec);
    });
  });
  await new Promise((r) => up.server.listen(0, '127.0.0.1', r));
  up.url = `http://127.0.0.1:${up.server.address().port}`;
  up.last = () => up.seen[up.seen.length - 1];
  up.lastJSON = () => JSON.parse(up.last().body);
  return up;
}

export function sendJSON(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
}

// One event of an event stream (event null: a data-only event); data that
// is not text is written as JSON.
export function writeEvent(res, event, data) {
  const text = typeof data === 'string' ? data : JSON.stringify(data);
  res.write((event ? `event: ${event}\n` : '') + `data: ${text}\n\n`);
}

// Writes [event, data] pairs as an event stream, one write per event, then
// ends it unless told to stop short.
export async function sendSSE(res, events, { end = true, gap = 0 } = {}) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  for (const [event, data] of events) {
    writeEvent(res, event, data);
    if (gap) await sleep(gap);
  }
  if (end) res.end();
}
