// The pure helpers of the browser interface's app.js, imported as a module
// in node: the event-stream reader, answer rendering, the API wrapper's
// error rule, sizes and percentages, the status line and the settings body.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import {
  DOWN_MESSAGE, api, answerMeta, errorText, esc, eventReader, fmtSize, modelChoices, paragraphsHTML,
  parseRoute, percent, post, qs, renderAnswer, safeHref, settingsBody, smartSyncText, statusLine,
  streamPost, summaryText, syncReportText, withoutTitle,
} from '../../ui/app.js';

const events = (chunks) => {
  const got = [];
  const r = eventReader((name, data) => got.push([name, data]));
  for (const c of chunks) r.push(c);
  r.end();
  return got;
};

test('event-stream reader: framing, names, data lines, JSON or text', () => {
  assert.deepEqual(events([
    'event: sources\ndata: [1,2]\n\n',
    'data: {"text":"a"}\n\n',              // no name: "message"
    'event:delta\ndata:   {"text"\ndata: :"b"}\n\n', // data lines joined without a separator
    'event: x\ndata: not json\n\n',
    ': keepalive\n\n',                       // a comment: no data, dropped
    'event: empty\n\n',
    'event:  spaced  \ndata: 7\n\n',
  ]), [['sources', [1, 2]], ['message', { text: 'a' }], ['delta', { text: 'b' }], ['x', 'not json'],
       ['spaced', 7]]);
  // An event split anywhere, even inside a UTF-8 character or the blank line.
  const whole = new TextEncoder().encode('event: delta\ndata: {"text":"brûlé ✓"}\n\nevent: done\ndata: "ok"\n\n');
  for (const cut of [1, 20, 27, 28, 29, 38, 39, 40, whole.length - 1]) {
    assert.deepEqual(events([whole.slice(0, cut), whole.slice(cut)]),
                     [['delta', { text: 'brûlé ✓' }], ['done', 'ok']], `cut at ${cut}`);
  }
  // One byte at a time.
  assert.deepEqual(events([...whole].map((b) => new Uint8Array([b]))).length, 2);
  // An unfinished event at the end is not handed over.
  assert.deepEqual(events(['data: 1\n\ndata: 2\n']), [['message', 1]]);
});

test('answer rendering: escaping, bold, citations in range, lists', () => {
  const cases = [
    ['Boil it **first** [1].', 3, '<p>Boil it <strong>first</strong> <a class="cite" href="#src-1" data-n="1">[1]</a>.</p>'],
    ['See [7], [4], [0] and [3].', 3, '<p>See [7], [4], [0] and <a class="cite" href="#src-3" data-n="3">[3]</a>.</p>'],
    ['No sources [1].', 0, '<p>No sources [1].</p>'],
    ['<img src=x onerror=alert(1)> & "q"', 1, '<p>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot;</p>'],
    ['1. Cool it\n2) Cover it [2]', 2, '<ol><li>Cool it</li><li>Cover it <a class="cite" href="#src-2" data-n="2">[2]</a></li></ol>'],
    ['3. Third\n4. Fourth', 0, '<ol start="3"><li>Third</li><li>Fourth</li></ol>'],
    ['- a\n* **b**', 0, '<ul><li>a</li><li><strong>b</strong></li></ul>'],
    ['- a\nnot a list', 0, '<p>- a<br>not a list</p>'],
    ['1.no blank\n2. two', 0, '<p>1.no blank<br>2. two</p>'],
    ['First.\n\n  \n\nSecond\nline', 0, '<p>First.</p><p>Second<br>line</p>'],
    ['**open bold', 0, '<p>**open bold</p>'],
    ['', 0, ''],
  ];
  for (const [text, n, want] of cases) assert.equal(renderAnswer(text, n), want, text);
  // The link target comes from the caller, escaped.
  assert.equal(renderAnswer('[1]', 1, () => '#/article?zim=a&path=b'),
               '<p><a class="cite" href="#/article?zim=a&amp;path=b" data-n="1">[1]</a></p>');
});

test('sizes, percentages and the download texts', () => {
  const sizes = [[0, '0.0 MB'], [1_000, '0.0 MB'], [250_000, '0.3 MB'], [3_000_000, '3.0 MB'],
                 [99_940_000, '99.9 MB'], [100_000_000, '100.0 MB'], [100_000_001, '100 MB'],
                 [2_500_400_000, '2500 MB'], [undefined, '0.0 MB']];
  for (const [b, want] of sizes) assert.equal(fmtSize(b), want, String(b));
  const rows = [
    [{ bytes: 50, total: 200, status: 'downloading' }, 25],
    [{ bytes: 300, total: 200, status: 'downloading' }, 100],
    [{ bytes: 0, total: 0, status: 'done' }, 100],
    [{ bytes: 7, total: 0, status: 'present' }, 100],
    [{ bytes: 7, total: 0, status: 'downloading' }, 0],
    [{ bytes: 0, total: 0, status: 'error' }, 0],
  ];
  for (const [row, want] of rows) assert.equal(percent(row), want, JSON.stringify(row));

  assert.equal(summaryText({ items: [] }), '');
  assert.equal(summaryText({ running: true, bytes: 1_500_000, total: 3_000_000, items: [{}] }),
               'Downloading: 1.5 MB of 3.0 MB');
  assert.equal(summaryText({ done: true, items: [{}] }), 'Finished.');
  assert.equal(summaryText({ done: true, error: 'a: boom', items: [{}] }), 'Finished, with errors: a: boom');
  assert.equal(syncReportText({ skipped: 'offline', added: [] }), 'Sync skipped: offline.');
  assert.equal(syncReportText({ added: ['a', 'b'], changed: [], removed: ['c'] }),
               'Synced with the hub: 2 added, 0 changed, 1 removed.');
  assert.equal(smartSyncText({ skipped: 'metered connection' }), 'Smart sync skipped: metered connection.');
  assert.equal(smartSyncText({ fetching: 1 }), 'Smart sync: fetching 1 item.');
  assert.equal(smartSyncText({ fetching: 3 }), 'Smart sync: fetching 3 items.');
  assert.equal(smartSyncText({ decisions: [] }), 'Smart sync: nothing to fetch.');
});

test('routes, query strings, links and text', () => {
  assert.deepEqual(parseRoute(''), { name: 'brief', params: {} });
  assert.deepEqual(parseRoute('#/'), { name: 'brief', params: {} });
  assert.deepEqual(parseRoute('#/search?q=boil+water&limit=3'), { name: 'search', params: { q: 'boil water', limit: '3' } });
  assert.deepEqual(parseRoute('#/article?zim=a&path=x%2Fy%3Fz.html'), { name: 'article', params: { zim: 'a', path: 'x/y?z.html' } });
  assert.equal(qs({ q: 'a b&c', empty: '', none: undefined, n: 0 }), '?q=a+b%26c&n=0');
  assert.equal(qs({}), '');
  assert.equal(esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  for (const [url, want] of [['/kiwix/a/b.html', '/kiwix/a/b.html'], ['javascript:alert(1)', '#'],
                             ['//evil.example/x', '#'], ['https://evil.example/', '#'], ['/\\evil', '#'],
                             [undefined, '#']]) {
    assert.equal(safeHref(url), want, String(url));
  }
  assert.equal(paragraphsHTML('One\n\n\nTwo <b>\nnext line\n\n'), '<p>One</p><p>Two &lt;b&gt;<br>next line</p>');
  assert.equal(paragraphsHTML(''), '');
  assert.equal(withoutTitle('Burns\n\nCool the burn.', 'Burns'), 'Cool the burn.');
  assert.equal(withoutTitle('Burns and scalds\n\nCool it.', 'Burns'), 'Burns and scalds\n\nCool it.');
});

test('status line and the ask page helpers', () => {
  const st = {
    stashd_version: '0.1.0', platform: 'linux-amd64', present: 3, missing: 1,
    children: { kiwix: { ready: true } }, models: { chat: 'tiny', present: true, loaded: false },
  };
  assert.equal(statusLine(st), 'stashd 0.1.0 linux-amd64  |  library ready  |  model tiny loading  |  3 items present, 1 missing');
  assert.equal(statusLine({ ...st, children: { kiwix: { ready: false } }, models: { chat: 'tiny', present: true, loaded: true } }),
               'stashd 0.1.0 linux-amd64  |  library starting  |  model tiny loaded  |  3 items present, 1 missing');
  assert.equal(statusLine({ ...st, children: {}, models: { chat: '', present: false }, present: 1, missing: 0 }),
               'stashd 0.1.0 linux-amd64  |  library off  |  model none missing  |  1 item present, 0 missing');

  assert.deepEqual(modelChoices({ default_model: 'auto', cloud_model: '' }), { list: ['auto', 'local'], selected: 'auto' });
  assert.deepEqual(modelChoices({ default_model: 'local', cloud_model: 'anthropic/c' }),
                   { list: ['auto', 'local', 'anthropic/c'], selected: 'local' });
  assert.deepEqual(modelChoices({ default_model: 'openrouter/x', cloud_model: 'anthropic/c' }),
                   { list: ['auto', 'local', 'anthropic/c', 'openrouter/x'], selected: 'openrouter/x' });
  assert.deepEqual(modelChoices(null), { list: ['auto', 'local'], selected: 'auto' });

  assert.equal(answerMeta({ model: 'local:tiny', provider: 'local' }), 'Answered by local:tiny (local).');
  assert.equal(answerMeta({ model: 'local:tiny', provider: 'local', fallback: 'offline: answered locally', saved: '' }),
               'Answered by local:tiny (local). offline: answered locally');
  assert.equal(answerMeta({ model: 'anthropic:c', provider: 'anthropic', saved: 'local/answers/x.md' }),
               'Answered by anthropic:c (anthropic). Saved to local/answers/x.md.');
});

test('settings body: exactly the fields the page shows', () => {
  const values = {
    default_model: ' local ', cloud_model: 'anthropic/claude',
    providers: {
      anthropic: { key: 'sk-new', base_url: ' https://proxy.example/ ', clear: false },
      openrouter: { key: '', base_url: '', clear: true },
      tinfoil: {},
    },
    smart: { enabled: true, max_mb: '', keep_free_gb: '0', metered: false, share_topics: true },
    lat: '46.5', lon: '-7.25',
  };
  assert.deepEqual(settingsBody(values), {
    default_model: 'local',
    cloud_model: 'anthropic/claude',
    providers: {
      anthropic: { base_url: 'https://proxy.example/', api_key: 'sk-new' },
      openrouter: { base_url: '', clear: true },
      tinfoil: { base_url: '' },
    },
    smart_sync: { enabled: true, max_mb_per_sync: 500, keep_free_gb: 2, metered: false, share_topics: true },
    home: { lat: 46.5, lon: -7.25 },
  });
  // One coordinate alone sends no home; numbers are kept as typed.
  const one = settingsBody({ ...values, lon: '', smart: { max_mb: '250', keep_free_gb: '1.5' } });
  assert.equal(one.home, undefined);
  assert.deepEqual(one.smart_sync, { enabled: false, max_mb_per_sync: 250, keep_free_gb: 1.5, metered: false, share_topics: false });
  // What the page does not show survives a save: the home place's name while
  // the place is the same, and sharing of search texts.
  const stored = { home: { lat: 46.5, lon: -7.25, name: 'Hut' }, smart_sync: { share_search_text: true } };
  const kept = settingsBody(values, stored);
  assert.deepEqual(kept.home, { lat: 46.5, lon: -7.25, name: 'Hut' });
  assert.equal(kept.smart_sync.share_search_text, true);
  assert.deepEqual(settingsBody({ ...values, lat: '40' }, stored).home, { lat: 40, lon: -7.25 });
  for (const [lat, lon] of [['91', '0'], ['0', '-180.5'], ['north', '0'], ['0', '1e999']]) {
    assert.throws(() => settingsBody({ ...values, lat, lon }), /must be a number/, `${lat}, ${lon}`);
  }
});

// --- The API wrapper against a real server

let server, base;
before(async () => {
  server = http.createServer((req, res) => {
    const json = (status, v) => res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' }).end(JSON.stringify(v));
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      switch (req.url) {
        case '/ok': return json(200, { a: 1 });
        case '/text': return res.writeHead(200, { 'Content-Type': 'text/plain' }).end('plain');
        case '/flat': return json(409, { error: 'fetch already running' });
        case '/nested': return json(400, { error: { type: 'invalid', message: 'bad model' } });
        case '/empty': return json(500, { error: '' });
        case '/html': return res.writeHead(404, { 'Content-Type': 'text/plain' }).end('404 page not found\n');
        case '/badjson': return res.writeHead(502, { 'Content-Type': 'application/json' }).end('{oops');
        case '/echo': return json(200, { method: req.method, type: req.headers['content-type'], body: JSON.parse(body) });
        case '/stream': {
          res.writeHead(200, { 'Content-Type': 'text/event-stream' });
          const parts = ['event: sources\nda', 'ta: []\n\nevent: delta\ndata: {"text":"hé', 'llo"}\n', '\nevent: done\ndata: {"answer":"x"}\n\n'];
          let i = 0;
          const next = () => (i < parts.length ? (res.write(parts[i++]), setTimeout(next, 20)) : res.end());
          return next();
        }
        case '/plainanswer': return json(200, { answer: 'whole' });
        default: return json(404, { error: 'no route' });
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => new Promise((r) => server.close(r)));

test('api: JSON or text answers, and the error message rule', async () => {
  assert.deepEqual(await api(`${base}/ok`), { a: 1 });
  assert.equal(await api(`${base}/text`), 'plain');
  const failures = [['/flat', 'fetch already running', 409], ['/nested', 'bad model', 400],
                    ['/empty', 'Internal Server Error', 500], ['/html', 'Not Found', 404],
                    ['/badjson', 'Bad Gateway', 502]];
  for (const [p, message, status] of failures) {
    await assert.rejects(api(`${base}${p}`), (e) => e.message === message && e.status === status, p);
  }
  assert.equal(errorText({ error: { message: '' } }, 418, ''), 'HTTP 418');
  assert.deepEqual(await post(`${base}/echo`, { x: [1] }),
                   { method: 'POST', type: 'application/json', body: { x: [1] } });
  // Nobody listening: one clear message.
  const closed = http.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const gone = `http://127.0.0.1:${closed.address().port}/x`;
  await new Promise((r) => closed.close(r));
  await assert.rejects(api(gone), (e) => e.message === DOWN_MESSAGE && e.down === true);
});

test('streamPost: events as they arrive; a plain JSON answer is one done event', async () => {
  const got = [];
  await streamPost(`${base}/stream`, { q: 1 }, (n, d) => got.push([n, d]));
  assert.deepEqual(got, [['sources', []], ['delta', { text: 'héllo' }], ['done', { answer: 'x' }]]);
  const plain = [];
  await streamPost(`${base}/plainanswer`, {}, (n, d) => plain.push([n, d]));
  assert.deepEqual(plain, [['done', { answer: 'whole' }]]);
  await assert.rejects(streamPost(`${base}/flat`, {}, () => {}), /fetch already running/);
});
