// Figures of the browser interface, in Debian's Chromium against the daemon
// on the demo kit (kiwix-serve and the stand-in model server included):
//  - search: time from a cold load of #/search?q=... to the first rendered
//    results page;
//  - ask: time from a cold load of #/ask?q=... to the first streamed answer
//    text on the page, and from the POST of the question to that text;
//  - bytes the interface transfers on a cold load of each page (headers and
//    bodies as sent over the wire, every request of the page).
// Each cold load is a fresh browser context: no cache, no storage.
// Usage: node bench/ui-figures.mjs BUILD

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, makeDemoKit } from '../tests/js/browser.mjs';
import { freePort, sleep, startDaemon, stopDaemon } from '../tests/js/daemon.mjs';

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
  await sleep(1500); // let late requests (status, event streams) land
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
  try {
    makeDemoKit(build, root);
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    ({ daemon } = startDaemon(path.join(build, 'stashd'), root, port, { ...process.env, STASHD_OFFLINE: '1' }));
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

    console.log('  bytes transferred on a cold load (all requests, headers included):');
    const pages = [
      ['today', '#/brief', '.coming'],
      ['search', '#/search?q=water', '.hit'],
      ['article', '#/article?zim=field-guide-en&path=water%2Fboiling.html', '.doc p'],
      ['ask', `#/ask?q=${encodeURIComponent('How do I treat a burn?')}`, '#answer-meta:not([hidden])'],
      ['downloads', '#/fetch', '#dl-rows td.item'],
      ['settings', '#/settings', '#settings-form'],
      ['map', '#/map', '#view > *'],
      ['almanac', '#/almanac', '#view > *'],
    ];
    for (const [name, hash, settle] of pages) {
      const { bytes, requests } = await coldBytes(browser, `${base}/${hash}`, settle);
      console.log(`    ${name.padEnd(10)} ${(bytes / 1024).toFixed(1).padStart(7)} KiB in ${requests} requests`);
    }
  } finally {
    await browser?.close();
    await stopDaemon(daemon);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await main();
