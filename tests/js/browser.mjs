// Helpers of the browser tests and the interface benchmark: the demo kit
// with the stand-in model server as its model server, Debian's Chromium
// driven by playwright-core, and a watch on a page's console.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';

// This build's platform name, as the daemon writes it ("linux-amd64").
export function platformName() {
  const arch = { x64: 'amd64', arm64: 'arm64', ia32: '386' }[process.arch] ?? process.arch;
  return `${process.platform}-${arch}`;
}

// The demo kit of `make run` in root; its model server is the stand-in.
// tokenMs > 0 swaps in a wrapper that makes the stand-in pause between
// streamed pieces, so a test can watch an answer grow.
export function makeDemoKit(build, root, { standin, tokenMs = 0 } = {}) {
  execFileSync('bash', [path.join(SOURCE, 'scripts/make-demo-kit'), build, root], { stdio: 'pipe' });
  if (tokenMs > 0) {
    const target = path.join(root, 'runtime', platformName(), 'llama-server');
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target + '.tmp', `#!/bin/sh\nexec '${standin}' --standin-token-ms ${tokenMs} "$@"\n`,
                     { mode: 0o755 });
    fs.renameSync(target + '.tmp', target);
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run',
           '--disable-default-apps', '--disable-extensions'],
  });
}

// Collects a page's console errors and uncaught exceptions. A failed load
// counts unless the daemon answered 404 "not available in this build": a
// route whose feature this build lacks, which the page shows in place.
export function watchConsole(page) {
  const problems = [];
  const lacking = new Set();
  page.on('response', async (res) => {
    if (res.status() !== 404) return;
    try {
      const body = await res.json();
      if (body?.error === 'not available in this build') lacking.add(res.url());
    } catch {
      // not JSON
    }
  });
  const pending = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    pending.push({ text: m.text(), url: m.location()?.url ?? '' });
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  return {
    // The problems so far; call after the page has settled.
    take() {
      for (const p of pending.splice(0)) {
        if (p.text.startsWith('Failed to load resource') && lacking.has(p.url)) continue;
        problems.push(`${p.text} (${p.url})`);
      }
      return problems.splice(0);
    },
  };
}

// Loads each page of pages ([name, hash, ready selector, navigation entry
// lit]) in the light and dark colour schemes at 1280 and 360 px and lists
// what is wrong: console errors, a page wider than the window, another
// navigation entry lit. A full-page screenshot of each goes to shots as
// <name>-<scheme>-<width>.png. open({width, scheme}) gives {page, context,
// console}; drawn(page, name) waits for whatever else a page needs.
export async function checkPages(open, base, pages, shots, drawn = async () => {}) {
  const failures = [];
  for (const scheme of ['light', 'dark']) {
    for (const width of [1280, 360]) {
      const { page, context, console } = await open({ width, scheme });
      for (const [name, hash, ready, lit] of pages) {
        await page.goto(`${base}/${hash}`);
        await page.waitForSelector(ready, { timeout: 30_000 });
        await drawn(page, name);
        const where = `${name} (${scheme}, ${width} px)`;
        for (const p of console.take()) failures.push(`${where}: ${p}`);
        // Readable at 360 px: nothing runs off the side.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
        if (overflow > 0) failures.push(`${where}: ${overflow} px wider than the window`);
        const shown = await page.$eval('#nav a.active', (a) => a.textContent).catch(() => null);
        if (shown !== lit) failures.push(`${where}: navigation lights ${shown}, not ${lit}`);
        await page.screenshot({ path: path.join(shots, `${name}-${scheme}-${width}.png`), fullPage: true });
      }
      await context.close();
    }
  }
  return failures;
}
