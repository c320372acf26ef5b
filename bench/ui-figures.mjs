// Figures of the browser interface, in Debian's Chromium against the daemon
// on the demo kit (kiwix-serve and the stand-in model server included):
//  - search: time from a cold load of #/search?q=... to the first rendered
//    results page;
//  - ask: time from a cold load of #/ask?q=... to the first streamed answer
//    text on the page, and from the POST of the question to that text;
//  - map: time from a cold load of #/map to the first base-map tiles drawn
//    (the page's "fern:map-tiles" mark), the map library loaded on demand;
//  - bytes the interface transfers on a cold load of each page (headers and
//    bodies as sent over the wire, every request of the page; the map page
//    until its first view is complete, vendor bundle and tiles included).
// Each cold load is a fresh browser context: no cache, no storage. The
// daemon counts as online, with the field data's outside services faked on
// 127.0.0.1 (tests/js/field_fakes.mjs), so the today and almanac pages carry
// full answers.
// Usage: node bench/ui-figures.mjs BUILD

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, makeDemoKit } from '../tests/js/browser.mjs';
import { freePort, onlineProbe, sleep, startDaemon, stopDaemon } from '../tests/js/daemon.mjs';
import { fieldEnv, fieldFakes } from '../tests/js/field_fakes.mjs';

const build = path.resolve(process.argv[2] || 'build');
const RUNS = 15;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const ms = (x) => `${x.toFixed(0)} ms`;

// Notes, in the page's own clock, when the first element matching a selector
// appears (with text for the answer) and when the first question is posted.
const PROBE = () => {
  window.__t = {};
  const origFetch = window.fetch;
  window.fetch = (url, init) => {
    if (String(url).includes('/api/ask') && window.__t.asked === undefined) window.__t.asked = performance.now();
    return origFetch(url, init);
  };
  new MutationObserver(() => {
    if (window.__t.hits === undefined && document.querySelector('.hit')) window.__t.hits = performance.now();
    const a = document.querySelector('#answer');
    if (window.__t.answer === undefined && a && a.textContent.startsWith('(stand-in')) {
      window.__t.answer = performance.now();
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
};

async function coldTimes(browser, url, key, ready) {
  const out = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(PROBE);
    await page.goto(url);
    await page.waitForFunction((k) => window.__t?.[k] !== undefined, key, { timeout: 30_000 });
    if (ready) await page.waitForSelector(ready, { timeout: 30_000 });
    out.push(await page.evaluate(() => window.__t));
    await context.close();
  }
  return out;
}

// Milliseconds from the start of a cold load of the map page to its first
// drawn base-map tiles.
async function mapTimes(browser, url) {
  const out = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('#map[data-state="drawn"]', { timeout: 30_000 });
    out.push(await page.evaluate(() => performance.getEntriesByName('fern:map-tiles')[0].startTime));
    await context.close();
  }
  return out;
}

async function coldBytes(browser, url, settle) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const finished = new Map();
  const streaming = new Map();
  let requests = 0;
  cdp.on('Network.requestWillBeSent', () => requests++);
  cdp.on('Network.dataReceived', (e) => streaming.set(e.requestId, (streaming.get(e.requestId) ?? 0) + e.encodedDataLength));
  cdp.on('Network.loadingFinished', (e) => finished.set(e.requestId, e.encodedDataLength));
  await page.goto(url);
  await page.waitForSelector(settle, { timeout: 30_000 });
  await sleep(1500); // let late requests (status, event streams, tiles) land
  let bytes = 0;
  for (const v of finished.values()) bytes += v;
  for (const [id, v] of streaming) if (!finished.has(id)) bytes += v; // still open (event streams)
  await context.close();
  return { bytes, requests };
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-ui-bench-'));
  let daemon;
  let browser;
  const fakes = await fieldFakes();
  const probe = await onlineProbe();
  try {
    makeDemoKit(build, root);
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const env = { ...process.env, ...fieldEnv(fakes), STASHD_PROBE_ADDRS: `127.0.0.1:${probe.address().port}` };
    for (const k of ['STASHD_OFFLINE', 'STASHD_ANTHROPIC_API_KEY', 'STASHD_OPENROUTER_API_KEY', 'STASHD_TINFOIL_API_KEY']) delete env[k];
    ({ daemon } = startDaemon(path.join(build, 'stashd'), root, port, env));
    for (let i = 0; ; i++) {
      try {
        const st = await (await fetch(`${base}/api/status`)).json();
        if (st.children?.kiwix?.ready && st.models?.loaded) break;
      } catch {
        // starting
      }
      if (i > 300) throw new Error('the daemon did not come up');
      await sleep(100);
    }
    browser = await launchBrowser();
    // One warm-up each, so the library server's and the model's first-use
    // costs are not counted as the interface's.
    await coldTimes(browser, `${base}/#/search?q=water`, 'hits');

    console.log(`browser interface, demo kit, Chromium headless, ${RUNS} cold loads each`);
    const search = (await coldTimes(browser, `${base}/#/search?q=boiling+water`, 'hits')).map((t) => t.hits);
    console.log(`  search: cold load to first rendered results: p50 ${ms(median(search))}, p90 ${ms(pct(search, 0.9))}`);
    const asks = await coldTimes(browser, `${base}/#/ask?q=${encodeURIComponent('How do I treat a burn?')}`,
                                 'answer', '#answer-meta:not([hidden])');
    const load = asks.map((t) => t.answer);
    const post = asks.map((t) => t.answer - t.asked);
    console.log(`  ask: cold load to first streamed answer text: p50 ${ms(median(load))}, p90 ${ms(pct(load, 0.9))}`);
    console.log(`       question posted to first answer text:    p50 ${ms(median(post))}, p90 ${ms(pct(post, 0.9))}`);

    await mapTimes(browser, `${base}/#/map`); // warm-up: the daemon's first archive opens
    const map = await mapTimes(browser, `${base}/#/map`);
    console.log(`  map: cold load to first base-map tiles drawn:  p50 ${ms(median(map))}, p90 ${ms(pct(map, 0.9))}`);

    console.log('  bytes transferred on a cold load (all requests, headers included):');
    const place = 'lat=40.7128&lon=-74.006';
    const pages = [
      ['today', `#/brief?${place}`, '#brief .cards'],
      ['search', '#/search?q=water', '.hit'],
      ['article', '#/article?zim=field-guide-en&path=water%2Fboiling.html', '.doc p'],
      ['ask', `#/ask?q=${encodeURIComponent('How do I treat a burn?')}`, '#answer-meta:not([hidden])'],
      ['downloads', '#/fetch', '#dl-rows td.item'],
      ['settings', '#/settings', '#settings-form'],
      ['map', '#/map', '#map[data-idle]'],
      ['map, trails', '#/map?lat=45.986&lon=7.77&z=13', '#map[data-idle]'],
      ['almanac', `#/almanac?${place}`, '#almanac .cards'],
    ];
    for (const [name, hash, settle] of pages) {
      const { bytes, requests } = await coldBytes(browser, `${base}/${hash}`, settle);
      console.log(`    ${name.padEnd(12)} ${(bytes / 1024).toFixed(1).padStart(7)} KiB in ${requests} requests`);
    }
  } finally {
    await browser?.close();
    await stopDaemon(daemon);
    probe.close();
    await fakes.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await main();
