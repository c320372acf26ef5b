// The MCP server and Ask end to end, driven by the official MCP client
// library over Streamable HTTP at /mcp and over stdio (`stashd mcp`, both as
// a bridge to the running daemon and in its local mode), against real
// kiwix-serve books built from tests/fixtures/zim/ and the stand-in model
// server on the fixed ports 8724/8725. A fake Anthropic upstream on 127.0.0.1
// stands in for the cloud; STASHD_PROBE_ADDRS points the online probe at a
// local listener so the daemon thinks it is online.
//
// Environment: STASHD_BIN (the daemon), STANDIN_BIN (the stand-in model
// server, the test kit's llama-server).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { buildZim } from './zim.mjs';
import { daemonEnv, freePort, onlineProbe, parseSSE, sleep, startDaemon, stopDaemon, writeTestKit } from './daemon.mjs';
import { fakeUpstream, writeEvent } from './fakes.mjs';

const STASHD = process.env.STASHD_BIN;
const T = { timeout: 90_000 };
const TOOL_NAMES = ['search_library', 'read_article', 'ask', 'list_maps', 'weather', 'brief',
                    'almanac', 'kit_status'];

let root, daemon, port, base, probe, cloud, closedPort, logPath, env;

// --- Helpers ---------------------------------------------------------------

async function eventually(what, fn, limit = 30_000) {
  const until = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > until) throw new Error(`${what} never happened${last ? ': ' + last : ''}`);
    await sleep(150);
  }
}

const cloudMessage = (text) => ({
  id: 'msg_fake1', type: 'message', role: 'assistant', model: 'claude-test',
  content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null,
  usage: { input_tokens: 11, output_tokens: 7 },
});

// The events of an event-stream body.
// Event-stream records with their data decoded as JSON.
const parseEvents = (text) => parseSSE(text).map(({ event, data }) => ({ event, data: JSON.parse(data) }));

// A POST through node:http, which lets the test set any header (Origin too).
function rawPost(p, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}${p}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
    }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
                                    text: Buffer.concat(parts).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const ask = (body, headers) => rawPost('/api/ask', JSON.stringify(body), headers);
const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

async function httpClient() {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`));
  const client = new Client({ name: 'stashd-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

function stdioTransport(args) {
  return new StdioClientTransport({ command: STASHD, args, env, stderr: 'pipe' });
}

// The library tools and ask through one connected client.
async function checkLibraryTools(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
  assert.deepEqual(tools[0].inputSchema.required, ['query']);

  const found = await client.callTool({ name: 'search_library',
                                        arguments: { query: 'boiling water', limit: '3' } });
  assert.ok(!found.isError, textOf(found));
  const hits = JSON.parse(textOf(found));
  assert.ok(hits.length >= 1 && hits.length <= 3, textOf(found));
  const boil = hits.find((h) => h.zim === 'water' && /boiling/.test(h.path));
  assert.ok(boil, `a hit from the water book: ${textOf(found)}`);

  const art = await client.callTool({ name: 'read_article',
                                      arguments: { zim: boil.zim, path: boil.path } });
  const text = textOf(art);
  assert.ok(!art.isError, text);
  assert.match(text, new RegExp(`^# Boiling water\\n\\(zim: water, path: ${boil.path}, url: `));
  assert.match(text, /rolling boil for one minute/);
  assert.doesNotMatch(text, /\[truncated\]/);
  const cut = await client.callTool({ name: 'read_article',
                                      arguments: { zim: 'water', path: boil.path, max_chars: 60 } });
  assert.match(textOf(cut), /\n\n\[truncated\]$/);
  const missing = await client.callTool({ name: 'read_article',
                                          arguments: { zim: 'water', path: 'no/such.html' } });
  assert.equal(missing.isError, true);

  const answer = await client.callTool({ name: 'ask',
                                         arguments: { question: 'How long should I boil water?',
                                                      sources: 2, model: 'local' } });
  const a = textOf(answer);
  assert.ok(!answer.isError, a);
  assert.match(a, /^\(stand-in model\)/);
  assert.match(a, /\n\nSources:\n\[1\] [^\n]+ zim=\S+ path=\S+\n/);
  assert.doesNotMatch(a, /\n\[3\] /);
  assert.match(a, /\nModel: local \(local\)$/);

  const maps = await client.callTool({ name: 'list_maps', arguments: {} });
  assert.ok(!maps.isError, textOf(maps));
  assert.deepEqual(JSON.parse(textOf(maps)), []);  // the test kit has no maps
  const status = await client.callTool({ name: 'kit_status', arguments: {} });
  assert.equal(JSON.parse(textOf(status)).kit, 'mcp test kit');
}

// --- The daemon ------------------------------------------------------------

before(async () => {
  assert.ok(STASHD && fs.existsSync(STASHD), 'STASHD_BIN must name the built daemon');
  cloud = await fakeUpstream();
  probe = await onlineProbe();
  closedPort = await freePort();
  port = await freePort();
  base = `http://127.0.0.1:${port}`;

  root = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-mcp-'));
  fs.mkdirSync(path.join(root, 'library'));
  buildZim(root, 'water', 'Water handbook');
  buildZim(root, 'fire', 'Fire handbook');
  writeTestKit(root, 'mcp test kit', {
    providers: {
      anthropic: { api_key: 'sk-ant-test', base_url: cloud.url },
      tinfoil: { api_key: 'tf-test', base_url: `http://127.0.0.1:${closedPort}/v1` },
    },
  });
  env = daemonEnv(probe);
  ({ daemon, logPath } = startDaemon(STASHD, root, port, env));

  // Up, with both books searchable and the local model answering.
  await eventually('the daemon, its library and its model', async () => {
    const s = await fetch(`${base}/api/search?q=boiling+water&log=0`);
    if (s.status !== 200) return false;
    const hits = await s.json();
    if (!hits?.some((h) => h.zim === 'water')) return false;
    const m = await rawPost('/v1/chat/completions', JSON.stringify(
      { model: 'local', max_tokens: 1, messages: [{ role: 'user', content: 'ping' }] }));
    return m.status === 200;
  }, 60_000).catch((e) => { throw new Error(`${e.message}\n${fs.readFileSync(logPath, 'utf8')}`); });
});

after(async () => {
  await stopDaemon(daemon);
  for (const s of [cloud?.server, probe]) s?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// --- MCP over HTTP -----------------------------------------------------------

test('streamable HTTP: initialize, tools and the library', T, async () => {
  const { client, transport } = await httpClient();
  try {
    assert.equal(client.getServerVersion().name, 'fern-stashd');
    assert.equal(client.getServerVersion().title, 'Fern kit (mcp test kit)');
    assert.equal(transport.protocolVersion, '2025-11-25');
    assert.match(transport.sessionId ?? '', /^[0-9a-f]{24}$/);
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
    assert.match(client.getInstructions(), /search_library then read_article/);
    await checkLibraryTools(client);
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }),
                         (e) => e.code === -32602 && /unknown tool: no_such_tool/.test(e.message));
    await transport.terminateSession();  // DELETE /mcp
  } finally {
    await client.close();
  }
});

test('streamable HTTP: version negotiation and raw JSON-RPC', T, async () => {
  for (const [asked, want] of [['2025-03-26', '2025-03-26'], ['2024-11-05', '2024-11-05'],
                               ['1.0', '2025-11-25']]) {
    const r = await rawPost('/mcp', JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
                                                     params: { protocolVersion: asked } }));
    assert.equal(r.status, 200);
    assert.equal(JSON.parse(r.text).result.protocolVersion, want);
  }
  // Thousands of messages in one batch, notifications among them.
  const batch = [];
  for (let i = 0; i < 3000; i++) {
    batch.push({ jsonrpc: '2.0', id: i, method: 'ping' });
    if (i % 10 === 0) batch.push({ jsonrpc: '2.0', method: 'notifications/initialized' });
  }
  const big = await rawPost('/mcp', JSON.stringify(batch));
  assert.equal(big.status, 200);
  const answers = JSON.parse(big.text);
  assert.equal(answers.length, 3000);
  assert.deepEqual(answers.map((a) => a.id).slice(0, 3), [0, 1, 2]);

  const bad = await rawPost('/mcp', '{"jsonrpc": "2.0", "id": 1, "method": ');
  assert.equal(bad.text, '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}}');
  const notified = await rawPost('/mcp', '{"jsonrpc":"2.0","method":"notifications/initialized"}');
  assert.equal(notified.status, 202);
  assert.equal(notified.text, '');
  const huge = await rawPost('/mcp', JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping',
                                                      params: { pad: 'x'.repeat(5 << 20) } }));
  assert.equal(huge.status, 413);
  const get = await fetch(`${base}/mcp`);
  assert.equal(get.status, 405);
  assert.equal(get.headers.get('allow'), 'POST, DELETE');
  // Still serving.
  const ping = await rawPost('/mcp', '{"jsonrpc":"2.0","id":9,"method":"ping"}');
  assert.equal(ping.text, '{"jsonrpc":"2.0","id":9,"result":{}}');
});

test('a cross-origin POST to /mcp from a browser page is refused', T, async () => {
  const call = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
                                params: { name: 'kit_status', arguments: {} } });
  const evil = await rawPost('/mcp', call, { Origin: 'https://evil.example' });
  assert.equal(evil.status, 403);
  assert.doesNotMatch(evil.text, /jsonrpc/);
  const same = await rawPost('/mcp', call, { Origin: base });
  assert.equal(same.status, 200);
});

// --- MCP over stdio ----------------------------------------------------------

test('stdio: bridged to the running daemon', T, async () => {
  const transport = stdioTransport(['mcp', '--root', root, '--port', String(port)]);
  let stderr = '';
  transport.stderr.on('data', (c) => (stderr += c));
  const client = new Client({ name: 'stashd-tests', version: '1.0.0' });
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion().name, 'fern-stashd');
    await checkLibraryTools(client);
  } finally {
    await client.close();
  }
  assert.match(stderr, new RegExp(`mcp: bridging stdio to running stashd at ${base}`));
});

test('stdio: a line over 16 MiB ends the transport with an error', T, async () => {
  const p = await freePort();
  const child = spawn(STASHD, ['mcp', '--root', root, '--port', String(p), '--no-children'],
                      { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  child.stdin.on('error', () => {});  // it stops reading once the line is too long
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
  await eventually('the ping answer', () => out.includes('"id":1'), 10_000);
  const chunk = 'x'.repeat(1 << 20);
  for (let i = 0; i < 17 && child.exitCode === null; i++) {
    if (!child.stdin.write(chunk)) await new Promise((r) => { child.stdin.once('drain', r); child.once('exit', r); });
  }
  child.stdin.end();
  assert.equal(await exited, 1);
  assert.equal(out, '{"jsonrpc":"2.0","id":1,"result":{}}\n');
  assert.match(err, /line longer than 16777216 bytes/);
  // The daemon itself goes on serving.
  assert.equal((await fetch(`${base}/api/status`)).status, 200);
});

// --- Ask ---------------------------------------------------------------------

test('ask: a whole answer from the local model', T, async () => {
  const r = await ask({ question: '  How long should I boil water?  ', n: 2 });
  assert.equal(r.status, 200, r.text);
  const res = JSON.parse(r.text);
  assert.equal(res.question, 'How long should I boil water?');
  assert.match(res.answer, /^\(stand-in model\)/);
  assert.equal(res.model, 'local:tiny-chat');
  assert.equal(res.provider, 'local');
  assert.equal(res.saved, undefined);
  assert.equal(res.fallback, undefined);
  assert.ok(res.sources.length >= 1 && res.sources.length <= 2);
  res.sources.forEach((s, i) => assert.equal(s.n, i + 1));
  assert.ok(res.sources.some((s) => s.zim === 'water' && /rolling boil/.test(s.excerpt)));

  const bad = await ask({ question: 'x', n: 'two' });
  assert.equal(bad.status, 400);
  assert.match(JSON.parse(bad.text).error, /^bad JSON: /);
  const get = await fetch(`${base}/api/ask`);
  assert.equal(get.status, 405);
  assert.equal((await get.json()).error, 'POST only');
});

test('ask: a cloud answer is saved and found again by the search', T, async () => {
  cloud.handle = (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' })
    .end(JSON.stringify(cloudMessage('Boil it for one minute [1]; quokkaboil at altitude.')));
  const r = await ask({ question: 'How long should I boil water?', model: 'anthropic/claude-test' });
  assert.equal(r.status, 200, r.text);
  const res = JSON.parse(r.text);
  assert.equal(res.provider, 'anthropic');
  assert.match(res.saved, /^local\/answers\/\d{4}-\d\d-\d\d-how-long-should-i-boil-water\.md$/);
  const file = fs.readFileSync(path.join(root, res.saved), 'utf8');
  assert.match(file, /^---\nquestion: "How long should I boil water\?"\n/);
  assert.match(file, /\n## Sources\n\n1\. /);

  // The numbering the model saw is the numbering of the sources.
  const prompt = JSON.parse(cloud.seen.at(-1).body);
  assert.equal(prompt.max_tokens, 2048);
  const user = JSON.stringify(prompt.messages.at(-1).content);
  for (const s of res.sources) {
    assert.ok(user.includes(JSON.stringify(`[${s.n}] ${s.title} (${s.source})\n${s.excerpt}`).slice(1, -1)),
              `source ${s.n} is block [${s.n}] of the prompt`);
  }
  const hits = await (await fetch(`${base}/api/search?q=quokkaboil&log=0`)).json();
  assert.equal(hits[0]?.kind, 'answer', JSON.stringify(hits));
  assert.equal(hits[0].path, res.saved);
});

test('ask: a client that leaves mid-stream cancels the model request', T, async () => {
  let upstreamClosed;
  const closed = new Promise((r) => (upstreamClosed = r));
  cloud.handle = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    writeEvent(res, 'message_start', { type: 'message_start', message: { ...cloudMessage(''), content: [],
                                                                        stop_reason: null } });
    writeEvent(res, 'content_block_start', { type: 'content_block_start', index: 0,
                                           content_block: { type: 'text', text: '' } });
    writeEvent(res, 'content_block_delta', { type: 'content_block_delta', index: 0,
                                           delta: { type: 'text_delta', text: 'Boil it ' } });
    res.on('close', () => upstreamClosed(true));  // and never finishes
  };
  const body = JSON.stringify({ question: 'boil water', stream: true, model: 'anthropic/claude-test' });
  await new Promise((resolve, reject) => {
    const req = http.request(`${base}/api/ask`, { method: 'POST',
                                                  headers: { 'Content-Type': 'application/json' } }, (res) => {
      let seen = '';
      res.on('data', (c) => {
        seen += c;
        if (seen.includes('event: delta')) {
          req.destroy();
          resolve();
        }
      });
    });
    req.on('error', () => {});
    req.on('close', resolve);
    req.end(body);
    setTimeout(() => reject(new Error('no delta arrived')), 20_000);
  });
  assert.equal(await Promise.race([closed, sleep(10_000).then(() => false)]), true,
               'the upstream request was cancelled');
});

// After the cloud tests: a failed cloud call marks the daemon offline for 30 s.
test('ask: streamed, sources first, done with model, provider and fallback', T, async () => {
  const r = await ask({ question: 'How do I boil water safely?', stream: true, model: 'tinfoil/big' });
  assert.equal(r.status, 200);
  assert.match(r.headers['content-type'], /^text\/event-stream/);
  const events = parseEvents(r.text);
  assert.equal(events[0].event, 'sources');
  const sources = events[0].data;
  assert.ok(sources.length >= 1);
  sources.forEach((s, i) => assert.equal(s.n, i + 1));
  const deltas = events.slice(1, -1);
  assert.ok(deltas.length >= 2, 'the answer arrives in pieces');
  assert.ok(deltas.every((e) => e.event === 'delta'));
  const done = events.at(-1);
  assert.equal(done.event, 'done');
  assert.equal(done.data.answer, deltas.map((e) => e.data.text).join('').trim());
  assert.equal(done.data.provider, 'local');
  assert.match(done.data.model, /^local/);
  assert.ok(done.data.fallback, 'the tinfoil provider is unreachable: the local model stepped in');
  assert.equal(done.data.saved, undefined);
  assert.deepEqual(done.data.sources, sources);

  const none = parseEvents((await ask({ question: 'zeppelin mooring mast', stream: false },
                                   { Accept: 'text/event-stream' })).text);
  assert.deepEqual(none[0], { event: 'sources', data: [] });
  assert.equal(none.at(-1).event, 'done');
});

test('ask: a question of a megabyte is answered and the daemon goes on', T, async () => {
  const question = 'How do I boil water? '.repeat(50_000);
  assert.ok(question.length > 1_000_000);
  const r = await ask({ question: question.slice(0, 1_040_000), model: 'local' });
  // The answer, or the model server's own refusal of a prompt past its context.
  const res = JSON.parse(r.text);
  if (r.status === 200) assert.equal(typeof res.answer, 'string');
  else assert.ok(r.status >= 400 && typeof res.error === 'string', r.text.slice(0, 300));
  assert.equal((await fetch(`${base}/api/status`)).status, 200);
});

// --- stdio local mode (last: it needs the daemon gone from 8724/8725) -------

test('stdio: local mode starts the library and model servers itself', T, async () => {
  const exited = new Promise((r) => daemon.once('exit', r));
  daemon.kill('SIGTERM');
  await exited;
  const transport = stdioTransport(['mcp', '--root', root, '--port', String(port)]);
  let stderr = '';
  transport.stderr.on('data', (c) => (stderr += c));
  const client = new Client({ name: 'stashd-tests', version: '1.0.0' });
  await client.connect(transport);
  try {
    assert.match(stderr, /mcp: no stashd running on .*; starting library and model servers/);
    await eventually('the library server', async () => {
      const r = await client.callTool({ name: 'search_library', arguments: { query: 'tinder' } });
      return !r.isError && textOf(r).includes('"zim": "fire"');
    });
    await eventually('the model server', async () => {
      const r = await client.callTool({ name: 'ask', arguments: { question: 'What is good tinder?' } });
      return !r.isError && /\n\nSources:\n\[1\] /.test(textOf(r));
    });
    // Answers to lines handled side by side still come back whole.
    const results = await Promise.all(['boiling', 'tinder', 'filters'].map(
      (q) => client.callTool({ name: 'search_library', arguments: { query: q } })));
    for (const r of results) assert.ok(!r.isError && JSON.parse(textOf(r)).length >= 1);
  } finally {
    await client.close();
  }
  // The children went with it.
  await eventually('the library server to stop', async () => {
    try { await fetch('http://127.0.0.1:8724/kiwix/catalog/v2/root.xml'); return false; } catch { return true; }
  }, 15_000);
});
