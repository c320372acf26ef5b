// Helpers shared by the node tests: free ports, a fake "internet" for the
// online probe, a test kit whose chat model is the stand-in, and the built
// daemon started on it and stopped again.
//
// Environment: STASHD_BIN (the daemon), STANDIN_BIN (the stand-in model
// server, which test kits carry as their llama-server).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A listener that accepts and drops connections: pointed at by
// STASHD_PROBE_ADDRS it makes the daemon count as online.
export async function onlineProbe() {
  const probe = net.createServer((s) => s.destroy());
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  return probe;
}

// Splits an event-stream body into {event, data} records (data as text).
export function parseSSE(text) {
  const out = [];
  for (const block of text.split('\n\n')) {
    if (!block.trim()) continue;
    let event = null;
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith('event: ')) event = line.slice(7);
      else if (line.startsWith('data: ')) data.push(line.slice(6));
    }
    if (data.length) out.push({ event, data: data.join('\n') });
  }
  return out;
}

// This build's platform name, as `stashd version` prints it.
export function platform(bin = process.env.STASHD_BIN) {
  return execFileSync(bin, ['version'], { encoding: 'utf8' }).trim().split(' ')[2];
}

// The kit carries the stand-in model server as its llama-server, the way
// the demo kit does: runtime/<platform>/llama-server, a link to it.
export function addModelServer(root, standin = process.env.STANDIN_BIN) {
  if (!standin || !fs.existsSync(standin)) throw new Error('STANDIN_BIN must name the stand-in model server');
  const dir = path.join(root, 'runtime', platform());
  fs.mkdirSync(dir, { recursive: true });
  fs.rmSync(path.join(dir, 'llama-server'), { force: true });
  fs.symlinkSync(standin, path.join(dir, 'llama-server'));
}

// A kit root with a stand-in chat model (the model file and, unless told
// otherwise, the stand-in as its model server), the given name and settings.
export function writeTestKit(root, name, config, { modelServer = true } = {}) {
  if (modelServer) addModelServer(root);
  fs.mkdirSync(path.join(root, 'models'), { recursive: true });
  fs.writeFileSync(path.join(root, 'models/tiny.gguf'), 'stand-in weights');
  fs.writeFileSync(path.join(root, 'kit.json'), JSON.stringify({
    kit_version: 1, name,
    items: [{ id: 'tiny-chat', kind: 'model', role: 'chat', dest: 'models/tiny.gguf' }],
  }));
  fs.mkdirSync(path.join(root, 'state'), { recursive: true });
  fs.writeFileSync(path.join(root, 'state/config.json'), JSON.stringify(config), { mode: 0o600 });
}

// The environment the daemon runs with: online through the probe, and no
// keys or offline switch leaking in from the caller's environment.
export function daemonEnv(probe) {
  const env = { ...process.env, STASHD_PROBE_ADDRS: `127.0.0.1:${probe.address().port}` };
  for (const k of ['STASHD_OFFLINE', 'STASHD_ANTHROPIC_API_KEY', 'STASHD_OPENROUTER_API_KEY',
                   'STASHD_TINFOIL_API_KEY']) delete env[k];
  return env;
}

// `stashd serve` on the kit (with any further flags), its output in
// <root>/daemon.log.
export function startDaemon(bin, root, port, env, flags = []) {
  const logPath = path.join(root, 'daemon.log');
  const log = fs.openSync(logPath, 'a');
  const daemon = spawn(bin, ['serve', '--root', root, '--port', String(port), ...flags],
                       { env, stdio: ['ignore', log, log] });
  return { daemon, logPath };
}

// Polls /api/status until it answers 200.
export async function waitReady(base, limit = 15_000) {
  const until = Date.now() + limit;
  for (;;) {
    try {
      if ((await fetch(base + '/api/status')).ok) return;
    } catch {}
    if (Date.now() > until) throw new Error('daemon did not answer at ' + base);
    await sleep(50);
  }
}

// SIGTERM, then SIGKILL after 10 seconds.
export async function stopDaemon(daemon) {
  if (!daemon || daemon.exitCode !== null) return;
  const exited = new Promise((r) => daemon.once('exit', r));
  daemon.kill('SIGTERM');
  await Promise.race([exited, sleep(10_000)]);
  if (daemon.exitCode === null) daemon.kill('SIGKILL');
}
