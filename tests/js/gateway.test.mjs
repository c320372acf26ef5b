// The model gateway end to end, driven by the official client libraries of
// both protocols: the daemon on a free port with a temporary kit whose chat
// model is served by the stand-in model server (port 8725), and fake cloud
// upstreams (an Anthropic Messages server and an OpenAI chat server) on
// 127.0.0.1, reached through the provider base URLs in the kit's settings.
//
// Environment: STASHD_BIN (the daemon), STANDIN_BIN (the stand-in, which the
// test kit carries as its llama-server).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { daemonEnv, freePort, onlineProbe, parseSSE, sleep, startDaemon, stopDaemon, writeTestKit } from './daemon.mjs';
import { fakeUpstream, sendJSON, sendSSE } from './fakes.mjs';

const STASHD = process.env.STASHD_BIN;
const STANDIN = process.env.STANDIN_BIN;
const LOCAL_SERVER = 'http://127.0.0.1:8725';
const T = { timeout: 60_000 };

let root, daemon, port, base, probe, closedPort;
let anthropicUp, openaiUp;  // fake cloud upstreams
let logPath;

// --- Helpers ---------------------------------------------------------------

// The events of an event-stream body.
async function post(p, body, headers = {}) {
  const res = await fetch(base + p, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body),
  });
  return { status: res.status, headers: res.headers, text: await res.text() };
}

// The stand-in asked directly, streamed: the pieces of text, reasoning and
// tool arguments it sends, and its usage.
async function directStream(chat) {
  const res = await fetch(`${LOCAL_SERVER}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...chat, model: 'tiny-chat', stream: true,
                           stream_options: { include_usage: true } }),
  });
  assert.equal(res.status, 200);
  const pieces = { text: [], reasoning: [], args: [], usage: null, finish: null };
  for (const e of parseSSE(await res.text())) {
    if (e.data === '[DONE]') continue;
    const c = JSON.parse(e.data);
    if (c.usage) pieces.usage = c.usage;
    for (const ch of c.choices ?? []) {
      if (ch.delta?.content) pieces.text.push(ch.delta.content);
      if (ch.delta?.reasoning_content) pieces.reasoning.push(ch.delta.reasoning_content);
      for (const tc of ch.delta?.tool_calls ?? []) {
        if (tc.function?.arguments) pieces.args.push(tc.function.arguments);
      }
      if (ch.finish_reason) pieces.finish = ch.finish_reason;
    }
  }
  return pieces;
}

const anthropic = (opts = {}) =>
  new Anthropic({ apiKey: 'unused-by-the-gateway', baseURL: base, maxRetries: 0, ...opts });
const openai = () => new OpenAI({ apiKey: 'unused-by-the-gateway', baseURL: `${base}/v1`, maxRetries: 0 });

const weatherTool = {
  name: 'get_weather',
  description: 'The weather in a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};
const weatherFunction = {
  type: 'function',
  function: { name: weatherTool.name, description: weatherTool.description,
              parameters: weatherTool.input_schema },
};

// A whole Anthropic message as a fake upstream answers it.
const anthropicMessage = (content, stop_reason = 'end_turn') => ({
  id: 'msg_fake1', type: 'message', role: 'assistant', model: 'claude-test', content,
  stop_reason, stop_sequence: null, usage: { input_tokens: 11, output_tokens: 7 },
});

// An Anthropic event stream: text pieces, then a tool call whose input comes
// in pieces.
function anthropicEvents(textPieces, toolPieces) {
  const ev = [
    ['message_start', { type: 'message_start', message: { ...anthropicMessage([], null),
                                                          usage: { input_tokens: 11, output_tokens: 0 } } }],
    ['ping', { type: 'ping' }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ...textPieces.map((t) => ['content_block_delta',
                              { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } }]),
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
  ];
  if (toolPieces) {
    ev.push(['content_block_start', { type: 'content_block_start', index: 1,
                                      content_block: { type: 'tool_use', id: 'toolu_fake', name: 'get_weather', input: {} } }],
            ...toolPieces.map((p) => ['content_block_delta', { type: 'content_block_delta', index: 1,
                                                               delta: { type: 'input_json_delta', partial_json: p } }]),
            ['content_block_stop', { type: 'content_block_stop', index: 1 }]);
  }
  ev.push(['message_delta', { type: 'message_delta',
                              delta: { stop_reason: toolPieces ? 'tool_use' : 'end_turn', stop_sequence: null },
                              usage: { output_tokens: 17 } }],
          ['message_stop', { type: 'message_stop' }]);
  return ev;
}

// --- The daemon ------------------------------------------------------------

before(async () => {
  assert.ok(STASHD && fs.existsSync(STASHD), 'STASHD_BIN must name the built daemon');
  assert.ok(STANDIN && fs.existsSync(STANDIN), 'STANDIN_BIN must name the stand-in model server');
  anthropicUp = await fakeUpstream();
  openaiUp = await fakeUpstream();
  probe = await onlineProbe();
  closedPort = await freePort();
  port = await freePort();
  base = `http://127.0.0.1:${port}`;

  root = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-gateway-'));
  writeTestKit(root, 'gateway test kit', {
    providers: {
      anthropic: { api_key: 'sk-ant-test', base_url: `${anthropicUp.url}/` },
      openrouter: { api_key: 'sk-or-test', base_url: `${openaiUp.url}/v1` },
      tinfoil: { api_key: 'tf-test', base_url: `http://127.0.0.1:${closedPort}/v1` },
    },
  });
  ({ daemon, logPath } = startDaemon(STASHD, root, port, daemonEnv(probe)));

  // Up, and the local model answering through the gateway.
  const until = Date.now() + 30_000;
  for (;;) {
    try {
      const r = await post('/v1/chat/completions',
                           { model: 'local', max_tokens: 1, messages: [{ role: 'user', content: 'ping' }] });
      if (r.status === 200) break;
    } catch { /* not listening yet */ }
    if (Date.now() > until) throw new Error('the daemon or its model never came up:\n' + fs.readFileSync(logPath, 'utf8'));
    await sleep(100);
  }
});

after(async () => {
  await stopDaemon(daemon);
  for (const s of [anthropicUp?.server, openaiUp?.server, probe]) s?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// --- The local model -------------------------------------------------------

test('model list', T, async () => {
  const ids = [];
  for await (const m of openai().models.list()) ids.push(m.id);
  assert.deepEqual(ids, ['local:tiny-chat', 'auto', 'anthropic/<model>', 'openrouter/<model>',
                         'tinfoil/<model>']);
});

test('anthropic sdk: whole and streamed answers from the local model', T, async () => {
  const prompt = 'Rivers carry water to the sea. They shape valleys. They also carry silt.';
  const { data: msg, response } = await anthropic().messages
    .create({ model: 'local', max_tokens: 200, messages: [{ role: 'user', content: prompt }] })
    .withResponse();
  assert.equal(response.headers.get('x-kit-provider'), 'local');
  assert.equal(response.headers.get('x-kit-model'), 'local');
  assert.equal(response.headers.get('x-kit-fallback'), null);
  assert.equal(msg.model, 'local');
  assert.equal(msg.stop_reason, 'end_turn');
  assert.equal(msg.content.length, 1);
  assert.match(msg.content[0].text, /^\(stand-in model\) Rivers carry water/);
  assert.ok(msg.usage.input_tokens > 0 && msg.usage.output_tokens > 0);

  const direct = await directStream({ max_tokens: 200, messages: [{ role: 'user', content: prompt }],
                                      chat_template_kwargs: { enable_thinking: false } });
  const pieces = [];
  const stream = anthropic().messages.stream({ model: 'auto', max_tokens: 200,
                                               messages: [{ role: 'user', content: prompt }] });
  stream.on('text', (t) => pieces.push(t));
  const final = await stream.finalMessage();
  assert.deepEqual(pieces, direct.text, 'the text arrives piece for piece as the model sent it');
  assert.equal(final.content[0].text, direct.text.join(''));
  assert.equal(final.content[0].text, msg.content[0].text);
  assert.equal(final.model, 'local:tiny-chat');
  assert.equal(final.usage.output_tokens, direct.usage.completion_tokens);
  assert.equal(final.usage.input_tokens, direct.usage.prompt_tokens);
});

test('anthropic sdk: tool-use round trip with the local model', T, async () => {
  const ask = { role: 'user', content: 'Use the tool get_weather for "Paris" please.' };
  const direct = await directStream({ max_tokens: 200, messages: [{ role: 'user', content: ask.content }],
                                      tools: [weatherFunction], chat_template_kwargs: { enable_thinking: false } });
  assert.ok(direct.args.length > 1, 'the stand-in sends the arguments in several pieces');

  const partials = [];
  const stream = anthropic().messages.stream({ model: 'local', max_tokens: 200, tools: [weatherTool],
                                               messages: [ask] });
  stream.on('inputJson', (p) => partials.push(p));
  const call = await stream.finalMessage();
  assert.equal(call.stop_reason, 'tool_use');
  const use = call.content.find((b) => b.type === 'tool_use');
  assert.equal(use.name, 'get_weather');
  assert.deepEqual(use.input, { city: 'Paris' });
  assert.deepEqual(partials, direct.args, 'the arguments arrive piece for piece');

  const answer = await anthropic().messages.create({
    model: 'local', max_tokens: 200, tools: [weatherTool],
    messages: [ask, { role: 'assistant', content: call.content },
               { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: 'Sunny, 21 °C' }] }],
  });
  assert.equal(answer.stop_reason, 'end_turn');
  assert.match(answer.content[0].text, /get_weather returned: "Sunny, 21 °C"/);
});

test('anthropic sdk: thinking from the local model', T, async () => {
  const params = { model: 'local', max_tokens: 300, thinking: { type: 'enabled', budget_tokens: 1024 },
                   messages: [{ role: 'user', content: 'How deep is the sea?' }] };
  const whole = await anthropic().messages.create(params);
  assert.deepEqual(whole.content.map((b) => b.type), ['thinking', 'text']);
  assert.match(whole.content[0].thinking, /thinks about/);

  const thoughts = [];
  const stream = anthropic().messages.stream(params);
  stream.on('thinking', (t) => thoughts.push(t));
  const final = await stream.finalMessage();
  assert.equal(thoughts.join(''), whole.content[0].thinking);
  assert.deepEqual(final.content.map((b) => b.type), ['thinking', 'text']);

  // Without a thinking request the local model is told not to think.
  const plain = await anthropic().messages.create({ ...params, thinking: undefined });
  assert.deepEqual(plain.content.map((b) => b.type), ['text']);
});

test('openai sdk: whole and streamed answers, usage and reasoning from the local model', T, async () => {
  const messages = [{ role: 'user', content: 'Moss grows on stones. It likes shade.' }];
  const whole = await openai().chat.completions.create({ model: 'auto', messages });
  assert.equal(whole.model, 'local:tiny-chat');
  assert.match(whole.choices[0].message.content, /^\(stand-in model\) Moss grows/);
  assert.equal(whole.choices[0].finish_reason, 'stop');
  assert.ok(whole.usage.prompt_tokens > 0);

  const direct = await directStream({ messages, chat_template_kwargs: { enable_thinking: false } });
  const stream = await openai().chat.completions.create({ model: 'auto', messages, stream: true,
                                                          stream_options: { include_usage: true } });
  const pieces = [];
  let usage = null;
  for await (const chunk of stream) {
    assert.equal(chunk.model, 'local:tiny-chat');
    if (chunk.usage) usage = chunk.usage;
    for (const c of chunk.choices) if (c.delta.content) pieces.push(c.delta.content);
  }
  assert.deepEqual(pieces, direct.text);
  assert.deepEqual(usage, direct.usage);

  const thinking = await openai().chat.completions.create({
    model: 'local', messages, chat_template_kwargs: { enable_thinking: true } });
  assert.match(thinking.choices[0].message.reasoning_content, /thinks about/);
});

test('openai sdk: tool-call round trip with the local model', T, async () => {
  const ask = { role: 'user', content: 'Call get_weather for "Oslo".' };
  const direct = await directStream({ messages: [ask], tools: [weatherFunction],
                                      chat_template_kwargs: { enable_thinking: false } });
  const pieces = [];
  const runner = openai().chat.completions.stream({ model: 'local', messages: [ask], tools: [weatherFunction] });
  for await (const chunk of runner) {
    for (const c of chunk.choices) for (const tc of c.delta.tool_calls ?? []) {
      if (tc.function?.arguments) pieces.push(tc.function.arguments);
    }
  }
  const done = await runner.finalChatCompletion();
  const call = done.choices[0].message.tool_calls[0];
  assert.equal(done.choices[0].finish_reason, 'tool_calls');
  assert.equal(call.function.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Oslo' });
  assert.deepEqual(pieces, direct.args);

  const answer = await openai().chat.completions.create({
    model: 'local', tools: [weatherFunction],
    messages: [ask, done.choices[0].message, { role: 'tool', tool_call_id: call.id, content: 'Snow' }],
  });
  assert.match(answer.choices[0].message.content, /get_weather returned: "Snow"/);
});

// --- Fake cloud upstreams --------------------------------------------------

test('chat-to-messages: an openai client answered by anthropic, whole and streamed', T, async () => {
  anthropicUp.handle = (req, res, rec) => sendJSON(res, 200, anthropicMessage([
    { type: 'thinking', thinking: 'hidden', signature: 's' },
    { type: 'text', text: 'Bonjour' },
    { type: 'tool_use', id: 'toolu_9', name: 'get_weather', input: { city: 'Nice' } }], 'tool_use'));
  const whole = await openai().chat.completions.create({
    model: 'claude-test', max_completion_tokens: 500, temperature: 1.5, tools: [weatherFunction],
    messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Hi' }] });
  const up = anthropicUp.last();
  assert.equal(up.url, '/v1/messages');
  assert.equal(up.headers['x-api-key'], 'sk-ant-test');
  assert.equal(up.headers['anthropic-version'], '2023-06-01');
  assert.equal(up.headers.authorization, undefined);
  const sent = anthropicUp.lastJSON();
  assert.equal(sent.model, 'claude-test');
  assert.equal(sent.max_tokens, 500);
  assert.equal(sent.temperature, 1);
  assert.equal(sent.system, 'Be brief.');
  assert.deepEqual(sent.tools, [weatherTool]);
  assert.equal(whole.id, 'chatcmpl-fake1');
  assert.equal(whole.model, 'claude-test');
  assert.equal(whole.choices[0].message.content, 'Bonjour');
  assert.equal(whole.choices[0].finish_reason, 'tool_calls');
  assert.deepEqual(JSON.parse(whole.choices[0].message.tool_calls[0].function.arguments), { city: 'Nice' });
  assert.deepEqual(whole.usage, { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 });

  const text = ['Bon', 'jour', ' à ', 'tous'];
  const args = ['{"ci', 'ty": ', '"Ni', 'ce"}'];
  anthropicUp.handle = (req, res) => sendSSE(res, anthropicEvents(text, args), { gap: 2 });
  const stream = await openai().chat.completions.create({
    model: 'anthropic/claude-test', stream: true, stream_options: { include_usage: true },
    tools: [weatherFunction], messages: [{ role: 'user', content: 'Hi' }] });
  const got = { text: [], args: [], finish: null, usage: null, ids: new Set() };
  for await (const chunk of stream) {
    got.ids.add(chunk.id);
    if (chunk.usage) got.usage = chunk.usage;
    for (const c of chunk.choices) {
      if (c.delta.content) got.text.push(c.delta.content);
      for (const tc of c.delta.tool_calls ?? []) if (tc.function?.arguments) got.args.push(tc.function.arguments);
      if (c.finish_reason) got.finish = c.finish_reason;
    }
  }
  assert.deepEqual(got.text, text);
  assert.deepEqual(got.args, args);
  assert.equal(got.finish, 'tool_calls');
  assert.deepEqual(got.usage, { prompt_tokens: 11, completion_tokens: 17, total_tokens: 28 });
  assert.equal(got.ids.size, 1);
});

test('messages passthrough keeps unknown members and anthropic-beta', T, async () => {
  anthropicUp.handle = (req, res) => sendJSON(res, 200, {
    ...anthropicMessage([{ type: 'text', text: 'ok', citations: null }]), container: { id: 'c1' } });
  const { data, response } = await anthropic().messages.create({
    model: 'anthropic/claude-test', max_tokens: 50, metadata: { user_id: 'u-1' },
    messages: [{ role: 'user', content: 'Hi' }],
    tools: [{ type: 'web_search_20250305', name: 'web_search', max_uses: 1 }, weatherTool],
    kit_unknown: { nested: [1, 'two', null] },
  }, { headers: { 'anthropic-beta': 'test-beta-2025', 'anthropic-version': '2023-06-01' } }).withResponse();
  const up = anthropicUp.last();
  assert.equal(up.headers['anthropic-beta'], 'test-beta-2025');
  const sent = JSON.parse(up.body);
  assert.equal(sent.model, 'claude-test');
  assert.deepEqual(sent.kit_unknown, { nested: [1, 'two', null] });
  assert.deepEqual(sent.metadata, { user_id: 'u-1' });
  assert.equal(sent.tools[0].type, 'web_search_20250305', 'server tools pass through');
  assert.deepEqual(Object.keys(sent), [...Object.keys(sent)].sort(), 'keys are written sorted');
  assert.equal(response.headers.get('x-kit-provider'), 'anthropic');
  assert.equal(response.headers.get('x-kit-model'), 'anthropic/claude-test');
  assert.deepEqual(data.container, { id: 'c1' }, 'the answer passes unchanged');

  const text = ['Str', 'eam', 'ed ', 'text'];
  const args = ['{"', 'city', '": "Ro', 'me"}'];
  anthropicUp.handle = (req, res) => sendSSE(res, anthropicEvents(text, args));
  const seen = { text: [], args: [] };
  const stream = anthropic().messages.stream({ model: 'claude-test', max_tokens: 50, tools: [weatherTool],
                                               messages: [{ role: 'user', content: 'Hi' }] });
  stream.on('text', (t) => seen.text.push(t)).on('inputJson', (p) => seen.args.push(p));
  const final = await stream.finalMessage();
  assert.deepEqual(seen, { text, args });
  assert.equal(final.stop_reason, 'tool_use');
  assert.deepEqual(final.content[1].input, { city: 'Rome' });
  assert.equal(anthropicUp.lastJSON().stream, true);
});

test('messages to an openai cloud: reasoning, interleaved parallel tool calls, no [DONE]', T, async () => {
  const chunk = (delta, finish = null) => [null, { id: 'x', object: 'chat.completion.chunk', created: 1,
                                                   model: 'vendor/model', choices: [{ index: 0, delta, finish_reason: finish }] }];
  const call = (index, fields) => ({ tool_calls: [{ index, ...fields }] });
  openaiUp.handle = (req, res) => sendSSE(res, [
    chunk({ role: 'assistant', reasoning_content: 'Weigh' }),
    chunk({ reasoning_content: 'ing it.' }),
    chunk({ content: 'Checking ' }),
    chunk({ content: 'both.' }),
    chunk(call(0, { id: 'call_a', type: 'function', function: { name: 'get_weather', arguments: '' } })),
    chunk(call(1, { id: 'call_b', type: 'function', function: { name: 'get_time', arguments: '{"tz"' } })),
    chunk(call(0, { function: { arguments: '{"ci' } })),
    chunk(call(1, { function: { arguments: ': "UTC"}' } })),
    chunk(call(0, { function: { arguments: 'ty": "Paris"}' } })),
    chunk(call(2, { id: 'call_c', type: 'function', function: { name: 'ping', arguments: '' } })),
    [null, '{"broken json'],
    chunk({}, 'tool_calls'),
    [null, { id: 'x', choices: [], usage: { prompt_tokens: 30, completion_tokens: 12, total_tokens: 42 } }],
  ]);  // the upstream ends without its [DONE]
  const partials = {};
  const stream = anthropic().messages.stream({
    model: 'openrouter/vendor/model', max_tokens: 100, thinking: { type: 'enabled', budget_tokens: 1024 },
    messages: [{ role: 'user', content: 'Weather and time?' }] });
  stream.on('streamEvent', (e) => {
    if (e.type === 'content_block_delta' && e.delta.type === 'input_json_delta') {
      (partials[e.index] ??= []).push(e.delta.partial_json);
    }
  });
  const final = await stream.finalMessage();
  const up = openaiUp.last();
  assert.equal(up.url, '/v1/chat/completions');
  assert.equal(up.headers.authorization, 'Bearer sk-or-test');
  assert.equal(up.headers['x-title'], 'Fern');
  assert.ok(up.headers['http-referer']);
  const sent = JSON.parse(up.body);
  assert.equal(sent.model, 'vendor/model');
  assert.equal(sent.chat_template_kwargs, undefined, 'template arguments are for the local server only');
  assert.deepEqual(final.content.map((b) => b.type), ['thinking', 'text', 'tool_use', 'tool_use', 'tool_use']);
  assert.equal(final.content[0].thinking, 'Weighing it.');
  assert.equal(final.content[1].text, 'Checking both.');
  assert.deepEqual(final.content[2], { type: 'tool_use', id: 'call_a', name: 'get_weather', input: { city: 'Paris' } });
  assert.deepEqual(final.content[3], { type: 'tool_use', id: 'call_b', name: 'get_time', input: { tz: 'UTC' } });
  assert.deepEqual(final.content[4], { type: 'tool_use', id: 'call_c', name: 'ping', input: {} });
  assert.deepEqual(partials[2], ['{"ci', 'ty": "Paris"}']);
  assert.deepEqual(partials[3], ['{"tz"', ': "UTC"}']);
  assert.equal(final.stop_reason, 'tool_use');
  assert.deepEqual(final.usage, { input_tokens: 30, output_tokens: 12 });
});

test('upstream errors in both shapes', T, async () => {
  const body = { type: 'error', error: { type: 'rate_limit_error', message: 'slow down' } };
  anthropicUp.handle = (req, res) => sendJSON(res, 429, body);
  await assert.rejects(
    anthropic().messages.create({ model: 'claude-test', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] }),
    (e) => {
      assert.equal(e.status, 429);
      assert.deepEqual(e.error, { type: 'error', error: { type: 'upstream_error', message: JSON.stringify(body) } });
      return true;
    });
  await assert.rejects(
    openai().chat.completions.create({ model: 'claude-test', messages: [{ role: 'user', content: 'x' }] }),
    (e) => {
      assert.equal(e.status, 429);
      assert.deepEqual(e.error, { type: 'upstream_error', message: 'slow down' });
      return true;
    });

  openaiUp.handle = (req, res) => sendJSON(res, 500, { error: { message: 'boom', code: 'x' } });
  await assert.rejects(
    openai().chat.completions.create({ model: 'openrouter/m', messages: [{ role: 'user', content: 'x' }] }),
    (e) => e.status === 500 && e.error.type === 'api_error' && e.error.message === 'boom');
  await assert.rejects(
    anthropic().messages.create({ model: 'openrouter/m', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] }),
    (e) => e.status === 500 && e.error.type === 'error' && e.error.error.type === 'api_error');
});

// --- Bad input ---------------------------------------------------------------

test('bad requests get their protocol\'s error shape', T, async () => {
  const cases = [
    ['/v1/messages', 'not json', 400, 'bad JSON: '],
    ['/v1/messages', { model: 'local', max_tokens: 'ten', messages: [] }, 400, 'bad JSON: '],
    ['/v1/messages', { model: 'local', max_tokens: 5, messages: [] }, 400, 'messages is required'],
    ['/v1/messages', { model: 'gpt-4o', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] }, 400, 'unknown model "gpt-4o"'],
    ['/v1/messages', { model: 'local', max_tokens: 5, messages: [{ role: 'user', content: { a: 1 } }] }, 400, 'message content: '],
    ['/v1/chat/completions', '{"model":', 400, 'bad JSON: '],
    ['/v1/chat/completions', { model: 'local', stream: 'yes' }, 400, 'bad JSON: '],
    ['/v1/chat/completions', 'null', 400, 'bad JSON: '],
  ];
  for (const [p, body, status, start] of cases) {
    const r = await post(p, body);
    assert.equal(r.status, status, `${p} ${JSON.stringify(body)}: ${r.text}`);
    const e = JSON.parse(r.text);
    assert.equal(e.error.type, 'invalid_request_error');
    assert.ok(e.error.message.startsWith(start), `${e.error.message} should start with ${start}`);
    assert.equal(e.type, p === '/v1/messages' ? 'error' : undefined);
  }
  const get = await fetch(`${base}/v1/messages`);
  assert.equal(get.status, 405);
  assert.deepEqual(await get.json(), { error: 'POST only' });

  // A model name cannot add response headers.
  const named = await post('/v1/messages', { model: 'local:x\r\nx-evil: 1', max_tokens: 5,
                                             messages: [{ role: 'user', content: 'Hi.' }] });
  assert.equal(named.status, 200);
  assert.equal(named.headers.get('x-evil'), null);

  // Unknown block types are dropped; the rest is answered.
  const odd = await anthropic().messages.create({ model: 'local', max_tokens: 50, messages: [
    { role: 'user', content: [{ type: 'hologram', data: 1 }, { type: 'text', text: 'Plain words here.' }] }] });
  assert.match(odd.content[0].text, /Plain words here/);
});

test('bodies over 64 MiB are refused with 413', T, async () => {
  const huge = Buffer.alloc(64 * 1024 * 1024 + 1, 0x20);
  for (const [p, anthropicShape] of [['/v1/messages', true], ['/v1/chat/completions', false]]) {
    const r = await post(p, huge);
    assert.equal(r.status, 413);
    const e = JSON.parse(r.text);
    assert.equal(e.error.type, 'invalid_request_error');
    assert.equal(e.type, anthropicShape ? 'error' : undefined);
  }
});

test('broken upstream answers end in an error, never a hang', T, async () => {
  // A whole answer that is not JSON: an error status, not an empty 200.
  openaiUp.handle = (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"choices": [');
  let r = await post('/v1/messages', { model: 'openrouter/m', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
  assert.equal(r.status, 502);
  assert.match(JSON.parse(r.text).error.message, /^bad upstream response: /);
  r = await post('/v1/chat/completions', { model: 'openrouter/m', messages: [{ role: 'user', content: 'x' }] });
  assert.equal(r.status, 502);
  assert.equal(JSON.parse(r.text).error.message, 'bad upstream response');

  // A stream that stops in the middle of an event.
  const cut = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write('data: {"choices":[{"index":0,"delta":{"content":"Half"}}]}\n\n');
    res.write('data: {"choices":[{"index":0,"delta":{"cont');
    setTimeout(() => res.socket.destroy(), 20);
  };
  openaiUp.handle = cut;
  r = await post('/v1/messages', { model: 'openrouter/m', stream: true, max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
  let events = parseSSE(r.text);
  assert.equal(events.at(-2).event, 'message_stop');
  assert.equal(events.at(-1).event, 'error');
  assert.equal(JSON.parse(events.at(-1).data).error.type, 'api_error');
  const stream = anthropic().messages.stream({ model: 'openrouter/m', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
  await assert.rejects(stream.finalMessage());

  openaiUp.handle = cut;
  r = await post('/v1/chat/completions', { model: 'openrouter/m', stream: true, messages: [{ role: 'user', content: 'x' }] });
  events = parseSSE(r.text);
  assert.equal(JSON.parse(events[0].data).choices[0].delta.content, 'Half');
  assert.ok(JSON.parse(events.at(-2).data).error, 'the error comes before [DONE]');
  assert.equal(events.at(-1).data, '[DONE]');
  assert.equal(events.filter((e) => e.data === '[DONE]').length, 1);
  openaiUp.handle = cut;
  await assert.rejects(async () => {
    const s = await openai().chat.completions.create({ model: 'openrouter/m', stream: true, messages: [{ role: 'user', content: 'x' }] });
    for await (const _ of s) { /* drain */ }
  }, 'the openai client sees the failure');

  // Malformed events in the middle of a chat stream are dropped.
  openaiUp.handle = (req, res) => sendSSE(res, [
    [null, '{"choices":[{"index":0,"delta":{"content":"a"}}]}'], [null, '{nope'], [null, '[1,2'],
    [null, '{"choices":[{"index":0,"delta":{"content":"b"},"finish_reason":"stop"}]}'], [null, '[DONE]']]);
  const s = await openai().chat.completions.create({ model: 'openrouter/m', stream: true, messages: [{ role: 'user', content: 'x' }] });
  let text = '';
  for await (const c of s) text += c.choices[0]?.delta?.content ?? '';
  assert.equal(text, 'ab');

  assert.equal((await fetch(`${base}/api/status`)).status, 200, 'the daemon still serves');
});

test('a client that goes away cancels the upstream request', T, async () => {
  let upstreamClosed;
  const closed = new Promise((r) => (upstreamClosed = r));
  openaiUp.handle = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    const tick = setInterval(() => res.write('data: {"choices":[{"index":0,"delta":{"content":"tick "}}]}\n\n'), 50);
    res.on('close', () => { clearInterval(tick); upstreamClosed(Date.now()); });
  };
  const ac = new AbortController();
  const res = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST', signal: ac.signal, headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'openrouter/m', stream: true, messages: [{ role: 'user', content: 'x' }] }) });
  const reader = res.body.getReader();
  await reader.read();
  const left = Date.now();
  ac.abort();
  const at = await Promise.race([closed, sleep(5000).then(() => null)]);
  assert.ok(at, 'the upstream request was still open 5 s after the client left');
  assert.ok(at - left < 3000);
});

// --- Beyond the three endpoints ----------------------------------------------

test('anthropic sdk: countTokens from anthropic itself, estimated for the local model', T, async () => {
  const messages = [{ role: 'user', content: 'How long do I boil water?' }];  // 25 characters
  const local = await anthropic().messages.countTokens({ model: 'local', messages }).withResponse();
  assert.equal(local.response.headers.get('x-kit-token-count'), 'estimate');
  assert.equal(local.response.headers.get('x-kit-provider'), 'local');
  assert.equal(local.data.input_tokens, Math.ceil(25 / 4) + 3);

  anthropicUp.handle = (req, res) => sendJSON(res, 200, { input_tokens: 42 });
  const cloud = await anthropic().messages
    .countTokens({ model: 'anthropic/claude-test', system: 'Be brief.', messages })
    .withResponse();
  assert.equal(cloud.data.input_tokens, 42);
  assert.equal(cloud.response.headers.get('x-kit-token-count'), null);
  assert.equal(cloud.response.headers.get('x-kit-provider'), 'anthropic');
  const seen = anthropicUp.last();
  assert.equal(seen.url, '/v1/messages/count_tokens');
  assert.equal(seen.headers['x-api-key'], 'sk-ant-test');
  assert.deepEqual(JSON.parse(seen.body), { model: 'claude-test', system: 'Be brief.', messages });

  anthropicUp.handle = (req, res) => sendJSON(res, 400, { type: 'error',
    error: { type: 'invalid_request_error', message: 'prompt is too long' } });
  await assert.rejects(anthropic().messages.countTokens({ model: 'claude-test', messages }),
                       (e) => e instanceof Anthropic.BadRequestError && /prompt is too long/.test(e.message));
});

test('models.retrieve for the listed names; unknown names and paths in each protocol\'s shape', T, async () => {
  const o = await openai().models.retrieve('local:tiny-chat');
  assert.equal(o.id, 'local:tiny-chat');
  assert.equal(o.object, 'model');
  assert.equal(o.owned_by, 'local');
  assert.equal((await openai().models.retrieve('openrouter/<model>')).owned_by, 'openrouter');
  assert.equal((await anthropic().models.retrieve('auto')).id, 'auto');

  await assert.rejects(openai().models.retrieve('gpt-4o'),
                       (e) => e instanceof OpenAI.NotFoundError && e.error?.type === 'not_found_error' &&
                              /model "gpt-4o" not found/.test(e.message));
  await assert.rejects(anthropic().models.retrieve('claude-none'),
                       (e) => e instanceof Anthropic.NotFoundError && e.error?.type === 'error' &&
                              e.error?.error?.type === 'not_found_error');
  // Endpoints this gateway does not have: the SDKs' own calls get a JSON 404.
  await assert.rejects(openai().embeddings.create({ model: 'local', input: 'water' }),
                       (e) => e instanceof OpenAI.NotFoundError && /not found: POST \/v1\/embeddings/.test(e.message));
  await assert.rejects(anthropic().messages.batches.list(),
                       (e) => e instanceof Anthropic.NotFoundError && /not found: GET \/v1\/messages\/batches/.test(e.message));
  const raw = await fetch(`${base}/v1/files`);
  assert.equal(raw.status, 404);
  assert.match(raw.headers.get('content-type'), /^application\/json/);
  assert.deepEqual(Object.keys(await raw.json()), ['error']);
});

// Last: a fallback marks the daemon offline for the next 30 seconds.
test('an unreachable provider falls back to the local model and marks the daemon offline', T, async () => {
  const { data, response } = await anthropic().messages
    .create({ model: 'tinfoil/some-model', max_tokens: 50, messages: [{ role: 'user', content: 'Falling back works.' }] })
    .withResponse();
  assert.equal(response.headers.get('x-kit-fallback'), 'tinfoil unreachable; answered by local model tiny-chat');
  assert.equal(response.headers.get('x-kit-provider'), 'local');
  assert.equal(response.headers.get('x-kit-model'), 'local:tiny-chat');
  assert.match(data.content[0].text, /^\(stand-in model\) Falling back works/);
  assert.match(fs.readFileSync(logPath, 'utf8'), /gateway: tinfoil unreachable \(.*\); falling back to local/);

  const status = await (await fetch(`${base}/api/status`)).json();
  assert.equal(status.online, false);
  const before = openaiUp.seen.length;
  const chat = await openai().chat.completions.create({ model: 'openrouter/m', messages: [{ role: 'user', content: 'x' }] })
    .withResponse();
  assert.equal(chat.response.headers.get('x-kit-fallback'), 'offline; answered by local model tiny-chat');
  assert.equal(openaiUp.seen.length, before, 'an offline daemon does not try the cloud');
});
