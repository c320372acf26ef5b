// The README's MCP snippets run as written, with the official MCP client
// library, against the demo kit that `make run` serves (built here by
// scripts/make-demo-kit into a temporary folder standing for /media/kit):
// first with no daemon running (`stashd mcp` starts the library and model
// servers itself and waits for them before the first tool calls), then beside
// the daemon `make run` starts on 127.0.0.1:8723. The snippets name no port,
// so this test runs in a private network namespace (8723-8725 are its own).
//
// Environment: STASHD_BIN (the daemon; its folder is the build folder).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { daemonEnv, onlineProbe, platform, sleep, stopDaemon } from './daemon.mjs';

const STASHD = process.env.STASHD_BIN;
const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const T = { timeout: 120_000 };
const README_ROOT = '/media/kit';

let tmp, kit, env, probe;

// The snippets of the README's MCP section: the desktop client's JSON and
// the command-line agent's `claude mcp add ... -- COMMAND ARGS`.
function readmeSnippets() {
  const text = fs.readFileSync(path.join(SOURCE, 'README.md'), 'utf8');
  const block = text.match(/```json\n(\{\n\s*"mcpServers"[\s\S]*?)```/);
  assert.ok(block, 'the README has the mcpServers snippet');
  const desktop = JSON.parse(block[1]).mcpServers.stash;
  const line = text.match(/^claude mcp add stash -- (.+)$/m);
  assert.ok(line, 'the README has the claude mcp add line');
  const [command, ...args] = line[1].trim().split(/\s+/);
  return { desktop, agent: { command, args } };
}

// A snippet with the README's kit root replaced by the demo kit's (and its
// platform name by this build's, should they differ).
function onThisKit({ command, args }) {
  const fix = (s) => s.replaceAll(README_ROOT, kit).replace('/linux-amd64/', `/${platform()}/`);
  return { command: fix(command), args: args.map(fix) };
}

async function connect(snippet) {
  const transport = new StdioClientTransport({ ...onThisKit(snippet), env, stderr: 'pipe' });
  const log = { text: '' };
  transport.stderr.on('data', (c) => (log.text += c));
  const client = new Client({ name: 'readme-snippet', version: '1.0.0' });
  await client.connect(transport);
  return { client, log };
}

const textOf = (r) => r.content.map((c) => c.text).join('');

// search_library and ask, each asked once: no retry covers a server that is
// still loading.
async function checkTools(client) {
  const found = await client.callTool({ name: 'search_library', arguments: { query: 'boiling water' } });
  assert.ok(!found.isError, textOf(found));
  const hits = JSON.parse(textOf(found));
  assert.ok(hits.some((h) => h.zim === 'field-guide-en' && /boiling/.test(h.path)), textOf(found));
  const answer = await client.callTool({ name: 'ask',
                                         arguments: { question: 'How long should I boil water?' } });
  assert.ok(!answer.isError, textOf(answer));
  assert.match(textOf(answer), /^\(stand-in model\)/);
  assert.match(textOf(answer), /\n\nSources:\n\[1\] /);
}

async function portRefuses(port) {
  try {
    await fetch(`http://127.0.0.1:${port}/`);
    return false;
  } catch {
    return true;
  }
}

before(async () => {
  assert.ok(STASHD && fs.existsSync(STASHD), 'STASHD_BIN must name the built daemon');
  for (const port of [8723, 8724, 8725]) {
    assert.ok(await portRefuses(port), `port ${port} is taken: run this test in its own network namespace`);
  }
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-readme-'));
  kit = path.join(tmp, 'kit');
  execFileSync('bash', [path.join(SOURCE, 'scripts/make-demo-kit'), path.dirname(STASHD), kit],
               { stdio: ['ignore', 'ignore', 'pipe'] });
  probe = await onlineProbe();
  env = daemonEnv(probe);
});

after(async () => {
  probe?.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('the desktop snippet with no daemon running: stashd mcp serves the demo kit itself', T, async () => {
  const { desktop } = readmeSnippets();
  const { command } = onThisKit(desktop);
  assert.ok(fs.existsSync(command), `${command} exists after make run`);
  const { client, log } = await connect(desktop);
  try {
    assert.equal(client.getServerVersion().title, 'Fern kit (Demo field kit)');
    await checkTools(client);
    assert.match(log.text, /mcp: no stashd running on http:\/\/127\.0\.0\.1:8723; starting library and model servers/);
  } finally {
    await client.close();
  }
  // Its children went with it.
  for (const port of [8724, 8725]) {
    const until = Date.now() + 15_000;
    while (!(await portRefuses(port))) {
      assert.ok(Date.now() < until, `port ${port} still answers after the client left`);
      await sleep(100);
    }
  }
});

test('the command-line agent snippet beside the daemon of make run: bridged', T, async () => {
  const { agent } = readmeSnippets();
  // As `make run` starts it.
  const daemon = spawn(STASHD, ['serve', '--root', kit, '--port', '8723'],
                       { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let daemonLog = '';
  daemon.stderr.on('data', (c) => (daemonLog += c));
  try {
    // The daemon's own library and model servers, up.
    const until = Date.now() + 60_000;
    for (;;) {
      try {
        const s = await fetch('http://127.0.0.1:8723/api/status');
        const st = await s.json();
        if (st.children?.kiwix?.ready && st.children?.llama?.ready) break;
      } catch { /* not listening yet */ }
      assert.ok(Date.now() < until, `the daemon never came up:\n${daemonLog}`);
      await sleep(150);
    }
    const { client, log } = await connect(agent);
    try {
      await checkTools(client);
      assert.match(log.text, /mcp: bridging stdio to running stashd at http:\/\/127\.0\.0\.1:8723/);
    } finally {
      await client.close();
    }
  } finally {
    await stopDaemon(daemon);
  }
});
