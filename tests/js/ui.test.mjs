// The browser interface end to end: Debian's Chromium driven by
// playwright-core against the real daemon on the demo kit of `make run`
// (its two ZIM books and notes, the real kiwix-serve on 8724, the stand-in
// model server as the kit's llama-server on 8725), plus a book and a note
// whose titles look like markup, and a local file server for a real fetch.
// The daemon runs with STASHD_OFFLINE=1, so nothing tries the hub.
//
// Screenshots of every page, light and dark, 1280 and 360 px wide, go to
// <build>/ui-screenshots/.
//
// Environment: STASHD_BIN (the daemon), STANDIN_BIN (the stand-in model
// server), STASHD_BUILD (the build folder).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { checkPages, launchBrowser, makeDemoKit, watchConsole } from './browser.mjs';
import { freePort, sleep, startDaemon, stopDaemon } from './daemon.mjs';
import { buildZim } from './zim.mjs';

const STASHD = process.env.STASHD_BIN;
const STANDIN = process.env.STANDIN_BIN;
const BUILD = process.env.STASHD_BUILD || path.dirname(STASHD);
const SHOTS = path.join(BUILD, 'ui-screenshots');
const T = { timeout: 120_000 };
const PACK_BYTES = 3_000_000;
const HOSTILE_NOTE = `<img src=x onerror="window.__xss='note'">`;

let root, port, base, daemon, browser, files, env;

// The local file server: /pack.bin trickles out 3 MB over about 4 seconds;
// anything else is 404.
async function fileServer() {
  const server = http.createServer(async (req, res) => {
    if (req.url !== '/pack.bin') {
      res.writeHead(404).end('no such file');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': PACK_BYTES });
    const chunk = Buffer.alloc(75_000, 0x61);
    for (let sent = 0; sent < PACK_BYTES && !res.destroyed; sent += chunk.length) {
      res.write(chunk);
      await sleep(100);
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

async function start() {
  ({ daemon } = startDaemon(STASHD, root, port, env));
  const until = Date.now() + 30_000;
  for (;;) {
    try {
      const r = await fetch(`${base}/api/status`);
      const st = await r.json();
      if (st.children?.kiwix?.ready && st.models?.loaded) return;
    } catch {
      // not up yet
    }
    if (Date.now() > until) throw new Error('the daemon did not come up');
    await sleep(150);
  }
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-ui-'));
  makeDemoKit(BUILD, root, { standin: STANDIN, tokenMs: 25 });
  buildZim(root, 'hostile', 'Hostile <i>book</i>');
  fs.writeFileSync(path.join(root, 'local/notes', `${HOSTILE_NOTE}.txt`),
                   'Notes on the zebrafence along the north ridge.\n');
  files = await fileServer();
  const filesURL = `http://127.0.0.1:${files.address().port}`;
  // Every source of the kit on loopback: the pack from the file server, the
  // base map a 404 from it, so a download run never leaves this machine.
  const kit = JSON.parse(fs.readFileSync(path.join(root, 'kit.json'), 'utf8'));
  for (const item of kit.items) {
    if (item.kind === 'runtime') continue;
    item.url = `${filesURL}/missing/${item.id}`;
    const file = path.join(root, item.dest);
    if (fs.existsSync(file)) item.size_mb = fs.statSync(file).size / 1e6;
  }
  kit.items.push({ id: 'sample-pack', kind: 'file', title: 'Sample pack', url: `${filesURL}/pack.bin`,
                   dest: 'local/pack.bin', size_mb: 3 });
  fs.writeFileSync(path.join(root, 'kit.json'), JSON.stringify(kit, null, 2));

  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  env = { ...process.env, STASHD_OFFLINE: '1' };
  for (const k of ['STASHD_ANTHROPIC_API_KEY', 'STASHD_OPENROUTER_API_KEY', 'STASHD_TINFOIL_API_KEY']) delete env[k];
  await start();
  browser = await launchBrowser();
  fs.mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await stopDaemon(daemon);
  await new Promise((r) => (files ? files.close(r) : r()));
  if (root) {
    // The daemon's log stays beside the screenshots, for a failed run.
    fs.copyFileSync(path.join(root, 'daemon.log'), path.join(SHOTS, 'daemon.log'));
    fs.cpSync(path.join(root, 'state/logs'), path.join(SHOTS, 'logs'), { recursive: true, force: true });
    fs.rmSync(root, { recursive: true, force: true });
  }
});

async function newPage({ width = 1280, scheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 900 }, colorScheme: scheme });
  const page = await context.newPage();
  const console = watchConsole(page);
  return { page, context, console };
}

// Each page with what shows it is fully drawn and the navigation entry lit.
const PAGES = [
  ['today', '#/brief', '#brief .notice', 'Today'],
  ['search-empty', '#/search', '#results .hint', 'Search'],
  ['search', '#/search?q=water', '.hit', 'Search'],
  ['article', '#/article?zim=field-guide-en&path=water%2Fboiling.html', '.doc p', 'Search'],
  ['ask', '#/ask?q=How%20do%20I%20treat%20a%20burn%3F', '#answer-meta:not([hidden])', 'Ask'],
  ['downloads', '#/fetch', '#dl-rows td.item', 'Downloads'],
  ['settings', '#/settings', '#settings-form', 'Settings'],
  ['map', '#/map', '#map[data-state="drawn"]', 'Map'],
  ['almanac', '#/almanac', '#almanac .notice', 'Almanac'],
];

test('every page renders without a console error, light and dark, wide and 360 px', T, async () => {
  const failures = await checkPages(newPage, base, PAGES, SHOTS, async (page) => {
    await page.waitForFunction(() => !/…/.test(document.querySelector('#view').textContent));
    await page.waitForFunction(() => document.querySelector('#net').textContent !== '…');
  });
  assert.deepEqual(failures, []);
});

test('the shell: title, status line, badge, and deep links into the page', T, async () => {
  const { page, context } = await newPage();
  await page.goto(`${base}/settings`); // a deep link is the page itself
  assert.equal(await page.title(), 'Fern');
  await page.waitForFunction(() => document.querySelector('#status').textContent.includes('library'));
  assert.equal(await page.textContent('#net'), 'OFFLINE');
  assert.equal(await page.getAttribute('#net', 'class'), 'badge offline');
  assert.equal(await page.textContent('#kit-name'), 'Demo field kit');
  const line = await page.textContent('#status');
  assert.match(line, /^stashd 0\.1\.0 \S+-\S+ {2}\| {2}library ready {2}\| {2}model standin-chat loaded {2}\| {2}\d+ items present, \d+ missing$/);
  // Order of the navigation and the hidden routes' highlights.
  const nav = await page.$$eval('#nav a', (as) => as.map((a) => `${a.textContent} ${a.getAttribute('href')}`));
  assert.deepEqual(nav, ['Today #/brief', 'Search #/search', 'Ask #/ask', 'Map #/map', 'Almanac #/almanac',
                         'Downloads #/fetch', 'Settings #/settings']);
  await page.goto(`${base}/#/weather`);
  await page.waitForSelector('#brief .notice');
  assert.equal(await page.textContent('#nav a.active'), 'Today');
  await page.goto(`${base}/#/nowhere`);
  assert.equal(await page.textContent('h1'), 'No such page');

  // By keyboard: the first Tab shows the skip link, the next ones ring the
  // focused control.
  await page.goto(`${base}/#/brief`);
  await page.reload();
  await page.waitForSelector('#brief .notice');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'skip');
  assert.ok(await page.evaluate(() => document.activeElement.getBoundingClientRect().left >= 0));
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'view');
  assert.match(page.url(), /#\/brief$/);
  await page.keyboard.press('Shift+Tab'); // back from the page to the last navigation entry
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.textContent, s.outlineStyle, s.outlineWidth];
  });
  assert.deepEqual(ring, ['Settings', 'solid', '2px']);
  await context.close();
});

test('no layout jump when the status arrives or changes', T, async () => {
  for (const width of [1280, 360]) {
    const { page, context } = await newPage({ width });
    // Where the page starts before the first status record is painted ...
    await page.addInitScript(() => {
      document.addEventListener('DOMContentLoaded', () => {
        window.__top = document.querySelector('#view').getBoundingClientRect().top;
        window.__badge = document.querySelector('#net').textContent;
      });
    });
    await page.goto(`${base}/#/brief`);
    await page.waitForFunction(() => document.querySelector('#net').textContent === 'OFFLINE');
    const [top, badge, now] = await page.evaluate(() => [window.__top, window.__badge,
      document.querySelector('#view').getBoundingClientRect().top]);
    assert.equal(badge, '…');
    assert.equal(now, top, `${width} px`);
    // ... and with the longest badge and a long kit name.
    await page.evaluate(() => {
      document.querySelector('#net').textContent = 'STASHD DOWN';
      document.querySelector('#kit-name').textContent = 'A kit with a very long name for a narrow window';
    });
    assert.equal(await page.evaluate(() => document.querySelector('#view').getBoundingClientRect().top), top);
    await context.close();
  }
});

test('search finds and opens an article, by keyboard', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/search`);
  await page.waitForSelector('#results .hint');
  assert.equal(await page.textContent('#results'), 'Type a word or a question.');
  // The search box has the focus; Enter submits.
  await page.keyboard.type('boiling water');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.hit');
  assert.match(page.url(), /#\/search\?q=boiling\+water$/);
  const first = await page.$$eval('.hit', (hits) => hits.map((h) => ({
    title: h.querySelector('.hit-title').textContent,
    href: h.querySelector('.hit-title').getAttribute('href'),
    tag: h.querySelector('.tag').textContent,
    source: h.querySelector('.hit-src').textContent,
  })));
  const hit = first.find((h) => h.title === 'Boiling water');
  assert.ok(hit, JSON.stringify(first));
  assert.equal(hit.href, '#/article?zim=field-guide-en&path=water%2Fboiling.html');
  assert.equal(hit.source, 'Field guide (English)');
  assert.ok(await page.$('.offer a[href="#/ask?q=boiling+water"]'));

  await page.click('text=Boiling water');
  await page.waitForSelector('.doc p');
  assert.equal(await page.textContent('.doc h1'), 'Boiling water');
  assert.match(await page.textContent('.doc .meta'), /field-guide-en · water\/boiling\.html · Open the original page/);
  assert.equal(await page.getAttribute('.doc .meta a', 'href'), '/kiwix/field-guide-en/water/boiling.html');
  const paragraphs = await page.$$eval('.doc p:not(.meta)', (ps) => ps.map((p) => p.textContent));
  assert.ok(paragraphs.length >= 3, paragraphs.join('|'));
  assert.ok(paragraphs.some((p) => p.startsWith('Bring the water to a rolling boil')));
  assert.equal(await page.textContent('#nav a.active'), 'Search');

  await page.click('.back');
  await page.waitForSelector('.hit');
  assert.equal(await page.inputValue('input[name="q"]'), 'boiling water');

  // Nothing found: the offer to ask instead.
  await page.fill('input[name="q"]', 'xyzzyplugh');
  await page.press('input[name="q"]', 'Enter');
  await page.waitForSelector('#results .notice');
  assert.ok(await page.$('#results .notice a[href="#/ask?q=xyzzyplugh"]'));
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('ask streams an answer whose citations link to the sources', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/ask`);
  await page.waitForSelector('#model option', { state: 'attached' });
  assert.deepEqual(await page.$$eval('#model option', (os) => os.map((o) => o.value)), ['auto', 'local']);
  assert.equal(await page.inputValue('#model'), 'auto');
  // Every state the answer box passes through (asking draws the page anew).
  await page.evaluate(() => {
    window.__answers = [];
    new MutationObserver(() => window.__answers.push(document.querySelector('#answer')?.textContent))
      .observe(document.querySelector('#view'), { childList: true, subtree: true, characterData: true });
  });
  await page.fill('#question', 'How do I treat burns?');
  await page.press('#question', 'Enter');
  await page.waitForSelector('#answer-meta:not([hidden])', { timeout: 30_000 });
  assert.match(page.url(), /#\/ask\?q=How\+do\+I\+treat\+burns%3F$/);

  const answer = await page.textContent('#answer');
  assert.match(answer, /^\(stand-in model\) /);
  const partial = await page.evaluate((final) => window.__answers.filter(
    (t) => t.startsWith('(stand-in') && t.length < final.length), answer);
  assert.ok(partial.length >= 3, `the answer grew in ${partial.length} steps`);
  assert.equal(await page.textContent('#answer-meta'), 'Answered by local:standin-chat (local).');

  const sources = await page.$$eval('.source', (ls) => ls.map((l) => ({
    id: l.id, n: l.querySelector('.n').textContent, href: l.querySelector('a').getAttribute('href'),
    passage: l.querySelector('details summary')?.textContent, excerpt: l.querySelector('.excerpt')?.textContent,
  })));
  assert.ok(sources.length >= 1 && sources.length <= 4, JSON.stringify(sources));
  assert.deepEqual(sources[0].id, 'src-1');
  assert.equal(sources[0].n, '[1]');
  assert.equal(sources[0].passage, 'Passage given to the model');
  assert.ok(sources[0].excerpt.length > 20);
  // The stand-in quotes source [1] and cites it.
  const cite = await page.$('#answer a.cite');
  assert.equal(await cite.textContent(), '[1]');
  assert.equal(await cite.getAttribute('href'), sources[0].href);
  await cite.click();
  await page.waitForSelector('#src-1.lit');
  assert.match(page.url(), /#\/ask\?q=/); // highlighting does not leave the page
  // The passage opens.
  await page.click('#src-1 summary');
  assert.ok(await page.isVisible('#src-1 .excerpt'));

  // To the source and back: the answer is shown again, not asked again.
  const asks = [];
  page.on('request', (r) => r.url().endsWith('/api/ask') && asks.push(r));
  await page.click('#src-1 a');
  await page.waitForSelector('.doc p');
  await page.goBack();
  await page.waitForSelector('#answer-meta:not([hidden])');
  assert.equal(await page.textContent('#answer'), answer);
  assert.equal(asks.length, 0);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('downloads shows the progress of a real fetch', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/fetch`);
  await page.waitForSelector('#dl-rows td.item');
  // Before any run: the kit's items from the status record.
  const before = await page.$$eval('#dl-rows tr', (rs) => rs.map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
  assert.ok(before.includes('Field guide (English) zim on drive 0.1 MB'), before.join('|'));
  assert.ok(before.includes('Sample pack file missing 3.0 MB'), before.join('|'));
  // The sync log is not in this build: said in place.
  await page.waitForSelector('#decisions .error, #decisions table, #decisions .muted:not(:empty)');

  await page.evaluate(() => {
    window.__rows = [];
    const poll = () => {
      const row = [...document.querySelectorAll('#dl-rows tr')].find((r) => r.textContent.includes('Sample pack'));
      if (row) window.__rows.push([row.querySelector('.st')?.textContent, row.querySelector('.pct')?.textContent,
                                   document.querySelector('#dl-summary').textContent]);
      window.__poll = setTimeout(poll, 50);
    };
    poll();
  });
  await page.click('text=Download missing');
  await page.waitForFunction(() => document.querySelector('#dl-msg').textContent === 'Download started.');
  await page.waitForSelector('#dl-rows .st.s-downloading');
  await page.screenshot({ path: path.join(SHOTS, 'downloads-running-light-1280.png'), fullPage: true });
  await page.waitForFunction(() => /^Finished/.test(document.querySelector('#dl-summary').textContent),
                             null, { timeout: 60_000 });
  const seen = await page.evaluate(() => {
    clearTimeout(window.__poll);
    return window.__rows;
  });
  const during = seen.filter(([st, pct]) => st === 'downloading' && parseInt(pct, 10) > 0 && parseInt(pct, 10) < 100);
  assert.ok(during.length > 0, JSON.stringify(seen.slice(-20)));
  assert.ok(seen.some(([, , summary]) => /^Downloading: \d+\.\d MB of \d+\.\d MB$/.test(summary)), JSON.stringify(seen));
  const row = await page.$eval('#dl-rows tr:has-text("Sample pack")', (r) => ({
    st: r.querySelector('.st').textContent, pct: r.querySelector('.pct').textContent,
    size: r.querySelector('.num').textContent,
  }));
  assert.deepEqual(row, { st: 'done', pct: '100%', size: '3.0 MB' });
  // What was on the drive stays; what was not and has no source (the base
  // map, unless the demo kit carries one) fails with its reason on its row
  // and in the summary.
  const rows = await page.$$eval('#dl-rows tr', (rs) => rs.map((r) => ({
    item: r.querySelector('.item').firstChild.textContent, st: r.querySelector('.st').textContent,
    err: r.querySelector('.sub.err')?.textContent ?? '',
  })));
  assert.deepEqual(rows.filter((r) => r.item.startsWith('Field guide') || r.item.startsWith('Guide de'))
    .map((r) => r.st), ['present', 'present']);
  for (const r of rows.filter((r) => r.st === 'error')) assert.match(r.err, /404 Not Found/, r.item);
  const summary = await page.textContent('#dl-summary');
  if (rows.some((r) => r.st === 'error')) assert.match(summary, /^Finished, with errors: \S+: .*404/);
  else assert.equal(summary, 'Finished.');
  assert.equal(fs.statSync(path.join(root, 'local/pack.bin')).size, PACK_BYTES);

  // The two sync buttons report in place: a report, or the message of a
  // build without hub sync.
  await page.click('text=Sync kit');
  await page.waitForFunction(() => !/…$/.test(document.querySelector('#dl-msg').textContent));
  assert.match(await page.textContent('#dl-msg'), /^(not available in this build|Sync skipped: offline\.)$/);
  await page.click('text=Smart sync');
  await page.waitForFunction(() => !/…$/.test(document.querySelector('#dl-msg').textContent), null,
                             { timeout: 20_000 });
  assert.match(await page.textContent('#dl-msg'), /^(not available in this build|Smart sync skipped: offline\.)$/);

  // Leaving the page closes its progress stream.
  const closed = new Promise((resolve) => {
    const done = (r) => r.url().endsWith('/api/fetch?stream=1') && resolve(true);
    page.on('requestfailed', done);
    page.on('requestfinished', done);
  });
  await page.click('#nav >> text=Search');
  assert.equal(await Promise.race([closed, sleep(5000).then(() => false)]), true);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('hostile text in titles, note names, answers and settings stays text', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/search?q=zebrafence`);
  await page.waitForSelector('.hit');
  assert.equal(await page.textContent('.hit-title'), HOSTILE_NOTE);

  await page.goto(`${base}/#/search?q=quokkaberry`);
  await page.waitForSelector('.hit');
  // The book's own title holds markup.
  const hit = await page.$eval('.hit', (h) => ({ title: h.querySelector('.hit-title').textContent,
                                                 source: h.querySelector('.hit-src').textContent }));
  assert.deepEqual(hit, { title: 'Quokkaberry', source: 'Hostile <i>book</i>' });
  await page.click('.hit-title');
  await page.waitForSelector('.doc p');
  assert.equal(await page.textContent('.doc h1'), `Quokkaberry <img src=x onerror="window.__xss='title'">`);
  assert.match(await page.textContent('.doc'), /<b onmouseover="window.__xss='text'">wild<\/b>/);

  await page.goto(`${base}/#/ask?q=${encodeURIComponent('Where does quokkaberry grow?')}`);
  await page.waitForSelector('#answer-meta:not([hidden])', { timeout: 30_000 });
  const answer = await page.textContent('#answer');
  assert.match(answer, /<img src=x onerror="window.__xss='title'">/);
  // The page cites [7], beyond the sources: it stays text, [1] is a link.
  const count = await page.$$eval('.source', (ls) => ls.length);
  assert.ok(count < 7);
  assert.match(answer, /\[7\]/);
  assert.deepEqual(await page.$$eval('#answer a.cite', (as) => as.map((a) => a.textContent)), ['[1]']);
  assert.match(await page.textContent('#src-1'), /Quokkaberry <img/);

  // A settings value with markup: shown as the value it is, in the form and
  // among the ask page's model choices.
  const hostileModel = `anthropic/"><img src=x onerror="window.__xss='setting'">`;
  const set = (body) => fetch(`${base}/api/config`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                     body: JSON.stringify(body) });
  assert.equal((await set({ cloud_model: hostileModel })).status, 200);
  try {
    await page.goto(`${base}/#/settings`);
    await page.waitForSelector('#settings-form');
    assert.equal(await page.inputValue('#s-cloud'), hostileModel);
    await page.goto(`${base}/#/ask`);
    await page.waitForSelector('#model option:nth-child(3)', { state: 'attached' });
    assert.equal(await page.textContent('#model option:nth-child(3)'), hostileModel);
  } finally {
    await set({ cloud_model: '' });
  }

  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.$$eval('#view img, #view script, #view b[onmouseover]', (es) => es.length), 0);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('API failures show in place; STASHD DOWN while the daemon is away, then recovery', T, async () => {
  const { page, context } = await newPage();
  await page.goto(`${base}/#/article?zim=field-guide-en&path=no%2Fsuch.html`);
  await page.waitForSelector('.doc .error');
  assert.equal(await page.textContent('.doc .error'),
               'not found in field-guide-en: no/such.html (404 Not Found)');
  await page.goto(`${base}/#/article`);
  await page.waitForSelector('.doc .error');

  // A model that routing refuses: the stream's error event, in the answer box.
  await page.goto(`${base}/#/ask`);
  await page.waitForSelector('#model option', { state: 'attached' });
  await page.evaluate(() => {
    const s = document.querySelector('#model');
    s.insertAdjacentHTML('beforeend', '<option>nosuch/model</option>');
    s.value = 'nosuch/model';
  });
  await page.fill('#question', 'How do I treat burns?');
  await page.click('#ask-go');
  await page.waitForSelector('#answer .error', { timeout: 30_000 });
  assert.match(await page.textContent('#answer .error'), /nosuch/);

  await stopDaemon(daemon);
  await page.goto(`${base}/#/search?q=water`).catch(() => {}); // same document: the hash only
  await page.waitForSelector('#results .error');
  assert.equal(await page.textContent('#results .error'), 'stashd is not answering');
  await page.waitForFunction(() => document.querySelector('#net').textContent === 'STASHD DOWN');
  assert.equal(await page.getAttribute('#net', 'class'), 'badge down');
  await page.click('text=Settings');
  await page.waitForSelector('#settings .error');

  await start();
  await page.waitForFunction(() => document.querySelector('#net').textContent === 'OFFLINE', null,
                             { timeout: 20_000 });
  // The page that had failed is drawn again.
  await page.waitForSelector('#settings-form', { timeout: 10_000 });
  await context.close();
});

test('settings save, survive a reload, and send exactly the fields shown', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/settings`);
  await page.waitForSelector('#settings-form');
  assert.equal(await page.inputValue('#s-default'), 'auto');
  assert.equal(await page.getAttribute('#p-anthropic-key', 'placeholder'), 'not set');
  assert.equal(await page.getAttribute('#p-openrouter-url', 'placeholder'), 'https://openrouter.ai/api/v1');
  assert.equal(await page.inputValue('#s-maxmb'), '500');
  assert.equal(await page.inputValue('#s-keep'), '2');
  assert.equal(await page.$('#p-anthropic-clear'), null);

  await page.fill('#s-default', 'local');
  await page.fill('#s-cloud', 'anthropic/claude-test');
  await page.fill('#p-anthropic-key', 'sk-ant-test-0123456789');
  await page.fill('#p-openrouter-url', 'http://127.0.0.1:9/api/v1/');
  await page.check('input[name="ss_enabled"]');
  await page.fill('#s-maxmb', '300');
  await page.fill('#s-keep', '0');
  await page.check('input[name="ss_topics"]');
  await page.fill('input[name="lat"]', '46.5');
  await page.fill('input[name="lon"]', '7.25');
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'POST');
  const reloaded = page.waitForEvent('load');
  await page.press('#s-cloud', 'Enter'); // Enter submits the form
  const body = (await posted).postDataJSON();
  assert.deepEqual(body, {
    default_model: 'local',
    cloud_model: 'anthropic/claude-test',
    providers: {
      anthropic: { base_url: '', api_key: 'sk-ant-test-0123456789' },
      openrouter: { base_url: 'http://127.0.0.1:9/api/v1/' },
      tinfoil: { base_url: '' },
    },
    smart_sync: { enabled: true, max_mb_per_sync: 300, keep_free_gb: 2, metered: false, share_topics: true },
    home: { lat: 46.5, lon: 7.25 },
  });
  await page.waitForFunction(() => document.querySelector('#settings-msg')?.textContent === 'Saved.');
  await reloaded;
  await page.waitForSelector('#settings-form');
  assert.equal(await page.inputValue('#s-default'), 'local');
  assert.equal(await page.inputValue('#s-cloud'), 'anthropic/claude-test');
  assert.equal(await page.inputValue('#p-anthropic-key'), '');
  assert.equal(await page.getAttribute('#p-anthropic-key', 'placeholder'), 'sk-a...6789');
  assert.ok(await page.$('#p-anthropic-clear'));
  assert.equal(await page.inputValue('#p-openrouter-url'), 'http://127.0.0.1:9/api/v1');
  assert.equal(await page.isChecked('input[name="ss_enabled"]'), true);
  assert.equal(await page.inputValue('#s-maxmb'), '300');
  assert.equal(await page.inputValue('#s-keep'), '2');
  assert.equal(await page.isChecked('input[name="ss_topics"]'), true);
  assert.equal(await page.isChecked('input[name="ss_metered"]'), false);
  assert.equal(await page.inputValue('input[name="lat"]'), '46.5');
  assert.equal(await page.inputValue('input[name="lon"]'), '7.25');

  // The ask page offers the cloud model and starts on the default.
  await page.goto(`${base}/#/ask`);
  await page.waitForSelector('#model option:nth-child(3)', { state: 'attached' });
  assert.deepEqual(await page.$$eval('#model option', (os) => os.map((o) => o.value)),
                   ['auto', 'local', 'anthropic/claude-test']);
  assert.equal(await page.inputValue('#model'), 'local');

  // A bad latitude is refused before anything is sent; then the key is
  // removed and the settings go back to their defaults.
  await page.goto(`${base}/#/settings`);
  await page.waitForSelector('#settings-form');
  await page.fill('input[name="lat"]', '91');
  await page.click('text=Save settings');
  assert.equal(await page.textContent('#settings-msg'), 'Latitude must be a number from -90 to 90');
  await page.fill('input[name="lat"]', '46.5');
  await page.check('#p-anthropic-clear');
  await page.fill('#s-default', '');
  await page.fill('#s-cloud', '');
  const second = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'POST');
  const again = page.waitForEvent('load');
  await page.click('text=Save settings');
  assert.deepEqual((await second).postDataJSON().providers.anthropic, { base_url: '', clear: true });
  await again;
  await page.waitForSelector('#settings-form');
  assert.equal(await page.getAttribute('#p-anthropic-key', 'placeholder'), 'not set');
  assert.equal(await page.inputValue('#s-default'), 'auto');
  assert.deepEqual(console.take(), []);
  await context.close();
});
