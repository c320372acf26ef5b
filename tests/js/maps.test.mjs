// The maps end to end, checked with the reference PMTiles decoder (the npm
// `pmtiles` package): archives written by pmtiles-pack (our writer), the
// archive `stashd fetch` cuts out of one served with ranges, and the demo
// kit's maps, read back header, metadata, directories and tiles, byte for
// byte; then /api/maps, /tiles/, /maps/ and the MCP tool list_maps of the
// daemon serving them.
//
// Environment: STASHD_BIN (the daemon; pmtiles-pack sits beside it).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { Compression, FetchSource, PMTiles, SharedPromiseCache, TileType, tileIdToZxy, zxyToTileId } from 'pmtiles';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { freePort, sleep, startDaemon, stopDaemon } from './daemon.mjs';

const require = createRequire(import.meta.url);
const { VectorTile } = require('@mapbox/vector-tile');
const Pbf = require('pbf');

const STASHD = process.env.STASHD_BIN;
const BUILD = STASHD ? path.dirname(STASHD) : '';
const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const T = { timeout: 120_000 };
const BBOX = [-30, -20, 60, 55];

let root, work, daemon, base, source;
// What was written: tile id -> bytes, per archive.
const written = { grid: new Map(), vector: new Map() };

// --- Helpers ---------------------------------------------------------------

// A pmtiles Source over a file on disk.
class DiskSource {
  constructor(file) { this.file = file; this.bytes = fs.readFileSync(file); }
  getKey() { return this.file; }
  async getBytes(offset, length) {
    const b = this.bytes.subarray(offset, offset + length);
    return { data: b.buffer.slice(b.byteOffset, b.byteOffset + b.length) };
  }
}

const archive = (name) => new PMTiles(new DiskSource(path.join(root, 'maps', name)));

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120_000, ...opts });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r;
}

// The same without blocking this process, whose servers it may talk to.
function runAsync(cmd, args) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    p.on('error', reject);
    p.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${cmd} ${args.join(' ')}: exit ${code}\n${out}`))));
  });
}

// A folder of tiles <z>/<x>/<y>.bin for zooms lo..hi: random bytes, with
// every eleventh tile the same "sea" tile (so contents are shared).
function tileFolder(dir, lo, hi, into) {
  const sea = crypto.randomBytes(64);
  for (let z = lo; z <= hi; z++) {
    for (let x = 0; x < 2 ** z; x++) {
      fs.mkdirSync(path.join(dir, String(z), String(x)), { recursive: true });
      for (let y = 0; y < 2 ** z; y++) {
        const id = zxyToTileId(z, x, y);
        const data = id % 11 === 5 ? sea : crypto.randomBytes(crypto.randomInt(20, 400));
        fs.writeFileSync(path.join(dir, String(z), String(x), `${y}.bin`), data);
        into.set(id, data);
      }
    }
  }
}

// Every tile entry of an archive as the reference decoder reads its
// directories (root, then leaves), and how many leaves it has.
async function directoryEntries(p) {
  const cache = new SharedPromiseCache();
  const h = await p.getHeader();
  const out = [];
  let leaves = 0;
  const walk = async (offset, length, depth) => {
    for (const e of await cache.getDirectory(p.source, offset, length, h)) {
      if (e.runLength > 0) out.push(e);
      else {
        leaves++;
        assert.ok(depth < 2, 'leaves hold no leaves');
        await walk(h.leafDirectoryOffset + e.offset, e.length, depth + 1);
      }
    }
  };
  await walk(h.rootDirectoryOffset, h.rootDirectoryLength, 0);
  return { entries: out, leaves };
}

function tileOfPoint(z, lon, lat) {
  const n = 2 ** z;
  const clamp = (v) => Math.min(n - 1, Math.max(0, Math.floor(v)));
  const r = (Math.max(-85.0511, Math.min(85.0511, lat)) * Math.PI) / 180;
  return [clamp(((lon + 180) / 360) * n), clamp(((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * n)];
}

// The range server for the extract's source, with a log of Range headers.
async function rangeServer(file) {
  const bytes = fs.readFileSync(file);
  const srv = { log: [] };
  srv.server = http.createServer((req, res) => {
    const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range || '');
    srv.log.push(req.headers.range || '');
    if (!m) return res.writeHead(200).end(bytes);
    const a = Number(m[1]), b = Math.min(Number(m[2]), bytes.length - 1);
    if (a >= bytes.length) return res.writeHead(416, { 'content-range': `bytes */${bytes.length}` }).end();
    res.writeHead(206, { 'content-range': `bytes ${a}-${b}/${bytes.length}`, 'content-length': b - a + 1 });
    res.end(bytes.subarray(a, b + 1));
  });
  await new Promise((r) => srv.server.listen(0, '127.0.0.1', r));
  srv.url = `http://127.0.0.1:${srv.server.address().port}/grid.pmtiles`;
  return srv;
}

// --- Set-up ------------------------------------------------------------------

before(async () => {
  assert.ok(STASHD && fs.existsSync(STASHD), 'STASHD_BIN must name the built daemon');
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-maps-'));
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-maps-work-'));
  fs.mkdirSync(path.join(root, 'maps'), { recursive: true });
  const pack = path.join(BUILD, 'pmtiles-pack');

  // 21,845 tiles of zooms 0-7: enough for leaf directories.
  tileFolder(path.join(work, 'grid'), 0, 7, written.grid);
  run(pack, ['--tiles', path.join(work, 'grid'), '--out', path.join(work, 'grid.pmtiles'),
             '--type', 'png', '--bounds', '-180,-85,180,85', '--center', '10,20,3']);
  fs.copyFileSync(path.join(work, 'grid.pmtiles'), path.join(root, 'maps/grid.pmtiles'));
  tileFolder(path.join(work, 'vector'), 2, 4, written.vector);
  fs.writeFileSync(path.join(work, 'vector.json'),
                   JSON.stringify({ name: 'v', vector_layers: [{ id: 'roads' }, { id: 'trails' }] }));
  run(pack, ['--tiles', path.join(work, 'vector'), '--out', path.join(root, 'maps/vector.pmtiles'),
             '--type', 'mvt', '--gzip-tiles', '--metadata', path.join(work, 'vector.json')]);

  // The demo kit's maps, made the way `make run` makes them.
  run('bash', [path.join(REPO, 'demo/steps/30-maps.sh'), BUILD, root]);

  // An extract of the grid, from a server of ranges.
  source = await rangeServer(path.join(work, 'grid.pmtiles'));
  fs.writeFileSync(path.join(root, 'kit.json'), JSON.stringify({
    kit_version: 1, name: 'maps test kit', items: [
      { id: 'cut', kind: 'extract', title: 'A cut of the grid', url: source.url,
        dest: 'maps/cut.pmtiles', bbox: BBOX, minzoom: 2, maxzoom: 6, layer: 'raster' },
      { id: 'roads', kind: 'pmtiles', title: 'Road test map', dest: 'maps/vector.pmtiles',
        url: 'https://example.org/vector.pmtiles' },
    ] }));
  await runAsync(STASHD, ['fetch', '--root', root]);

  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  ({ daemon } = startDaemon(STASHD, root, port, { ...process.env }, ['--no-children']));
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`${base}/api/status`)).ok) break;
    } catch { /* not yet */ }
    await sleep(50);
  }
});

after(async () => {
  await stopDaemon(daemon);
  source?.server.close();
  for (const d of [root, work]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

// --- Our writer -------------------------------------------------------------

test('the reference decoder reads what pmtiles-pack wrote', T, async () => {
  for (const [name, compressed] of [['grid.pmtiles', false], ['vector.pmtiles', true]]) {
    const tiles = written[name.replace('.pmtiles', '')];
    const p = archive(name);
    const h = await p.getHeader();
    assert.equal(h.specVersion, 3);
    assert.equal(h.clustered, true);
    assert.equal(h.internalCompression, Compression.Gzip);
    assert.equal(h.tileCompression, compressed ? Compression.Gzip : Compression.None);
    assert.equal(h.tileType, compressed ? TileType.Mvt : TileType.Png);
    assert.equal(h.numAddressedTiles, tiles.size);
    const distinct = new Set([...tiles.values()].map((b) => b.toString('hex')));
    assert.equal(h.numTileContents, distinct.size);
    if (!compressed) {
      assert.deepEqual([h.minZoom, h.maxZoom, h.minLon, h.minLat, h.maxLon, h.maxLat, h.centerLon,
                        h.centerLat, h.centerZoom], [0, 7, -180, -85, 180, 85, 10, 20, 3]);
    }

    // Directories: every entry's run maps to tiles whose bytes are there.
    const { entries, leaves } = await directoryEntries(p);
    assert.equal(entries.length, h.numTileEntries);
    if (!compressed) assert.ok(leaves > 1, `leaves: ${leaves}`);
    let addressed = 0;
    const file = fs.readFileSync(path.join(root, 'maps', name));
    for (const e of entries) {
      addressed += e.runLength;
      if (compressed) continue;
      const stored = file.subarray(h.tileDataOffset + e.offset, h.tileDataOffset + e.offset + e.length);
      for (let id = e.tileId; id < e.tileId + e.runLength; id++) assert.ok(stored.equals(tiles.get(id)), `tile ${id}`);
    }
    assert.equal(addressed, tiles.size);

    // Tiles by z/x/y, decompressed by the reader when stored gzipped.
    for (const [id, data] of tiles) {
      if (id % 7 !== 0 && tiles.size > 2000) continue;  // a seventh of the big one
      const [z, x, y] = tileIdToZxy(id);
      const t = await p.getZxy(z, x, y);
      assert.ok(t && Buffer.from(t.data).equals(data), `${name} ${z}/${x}/${y}`);
    }
  }
  assert.deepEqual(await archive('vector.pmtiles').getMetadata(),
                   { name: 'v', vector_layers: [{ id: 'roads' }, { id: 'trails' }] });
});

// --- Our extract -------------------------------------------------------------

test('the reference decoder reads what the extract wrote', T, async () => {
  const src = archive('grid.pmtiles');
  const cut = archive('cut.pmtiles');
  const h = await cut.getHeader();
  const sh = await src.getHeader();
  assert.equal(h.minZoom, 2);
  assert.equal(h.maxZoom, 6);
  assert.deepEqual([h.minLon, h.minLat, h.maxLon, h.maxLat], BBOX);
  assert.equal(h.centerLon, (BBOX[0] + BBOX[2]) / 2);
  assert.equal(h.centerLat, (BBOX[1] + BBOX[3]) / 2);
  assert.equal(h.centerZoom, 3);
  assert.equal(h.clustered, true);
  assert.equal(h.internalCompression, Compression.Gzip);
  assert.equal(h.tileType, sh.tileType);
  assert.deepEqual(await cut.getMetadata(), await src.getMetadata());

  let inside = 0;
  for (let z = 0; z <= 7; z++) {
    const [x0, y1] = tileOfPoint(z, BBOX[0], BBOX[1]);
    const [x1, y0] = tileOfPoint(z, BBOX[2], BBOX[3]);
    for (let x = 0; x < 2 ** z; x++) {
      for (let y = 0; y < 2 ** z; y++) {
        const want = z >= 2 && z <= 6 && x >= x0 && x <= x1 && y >= y0 && y <= y1;
        const t = await cut.getZxy(z, x, y);
        if (!want) {
          assert.equal(t, undefined, `${z}/${x}/${y} is outside`);
          continue;
        }
        inside++;
        assert.ok(t && Buffer.from(t.data).equals(written.grid.get(zxyToTileId(z, x, y))), `${z}/${x}/${y}`);
      }
    }
  }
  assert.equal(h.numAddressedTiles, inside);
  // The source was read with ranges only: the header and root first.
  assert.equal(source.log[0], 'bytes=0-16383');
  assert.ok(source.log.every((r) => /^bytes=\d+-\d+$/.test(r)), source.log.join(' '));
  const state = JSON.parse(fs.readFileSync(path.join(root, 'state/fetch.json'), 'utf8'));
  const row = state.items.find((i) => i.id === 'cut');
  assert.equal(row.status, 'done');
  assert.equal(row.bytes, fs.statSync(path.join(root, 'maps/cut.pmtiles')).size);
});

// --- The demo maps ----------------------------------------------------------

test('the demo maps are what the map page draws', T, async () => {
  const world = archive('world.pmtiles');
  const wh = await world.getHeader();
  assert.equal(wh.tileType, TileType.Mvt);
  assert.equal(wh.tileCompression, Compression.Gzip);
  assert.deepEqual([wh.minZoom, wh.maxZoom], [0, 6]);
  const wm = await world.getMetadata();
  assert.deepEqual(wm.vector_layers.map((l) => l.id), ['earth', 'water', 'boundaries', 'places']);
  const layers = async (p, z, x, y) => new VectorTile(new Pbf(new Uint8Array((await p.getZxy(z, x, y)).data))).layers;
  const top = await layers(world, 0, 0, 0);
  assert.deepEqual(Object.keys(top).sort(), ['boundaries', 'earth', 'water']);  // places from z1
  const kinds = (layer) => new Set(Array.from({ length: layer.length }, (_, i) => layer.feature(i).properties.kind));
  assert.deepEqual(kinds(top.water), new Set(['ocean', 'lake']));
  assert.equal(top.boundaries.feature(0).properties.kind_detail, 2);
  const europe = await layers(world, 2, 2, 1);
  assert.deepEqual(Object.keys(europe).sort(), ['boundaries', 'earth', 'places', 'water']);
  assert.ok(kinds(europe.places).has('country'));
  assert.ok(kinds(europe.places).has('locality'));
  // Around Zermatt at zoom 6: the town itself, with what the styles filter on.
  const [zx, zy] = tileOfPoint(6, 7.7491, 46.0207);
  const alps = await layers(world, 6, zx, zy);
  const places = Array.from({ length: alps.places.length }, (_, i) => alps.places.feature(i).properties);
  const zermatt = places.find((p) => p.name === 'Zermatt');
  assert.ok(zermatt, places.map((p) => p.name).join(', '));
  assert.equal(zermatt.kind, 'locality');
  assert.equal(zermatt['name:en'], 'Zermatt');
  assert.equal(typeof zermatt.min_zoom, 'number');
  assert.equal(typeof zermatt.population_rank, 'number');
  assert.ok(places.some((p) => p.kind === 'locality' && p.min_zoom <= 5), 'a big city too');

  const terrain = archive('zermatt-terrain.pmtiles');
  const th = await terrain.getHeader();
  assert.equal(th.tileType, TileType.Png);
  assert.equal((await terrain.getMetadata()).encoding, 'terrarium');
  const [tx, ty] = tileOfPoint(12, 7.7491, 46.0207);
  const png = Buffer.from((await terrain.getZxy(12, tx, ty)).data);
  assert.ok(png.subarray(0, 8).equals(Buffer.from('\x89PNG\r\n\x1a\n', 'latin1')));
  assert.equal(png.readUInt32BE(16), 256);  // IHDR width
  assert.equal(png.readUInt32BE(20), 256);
  assert.ok(th.minLon <= 7.7491 && th.maxLon >= 7.7491 && th.minLat <= 46.02 && th.maxLat >= 46.02);

  const trails = archive('zermatt-trails.pmtiles');
  const [rx, ry] = tileOfPoint(12, 7.75, 46.0);
  const tl = (await layers(trails, 12, rx, ry)).trails;
  assert.ok(tl && tl.length > 0);
  const sac = new Set(['hiking', 'mountain_hiking', 'demanding_mountain_hiking', 'alpine_hiking',
                       'demanding_alpine_hiking', 'difficult_alpine_hiking']);
  for (let i = 0; i < tl.length; i++) {
    const p = tl.feature(i).properties;
    assert.ok(sac.has(p.sac_scale), p.sac_scale);
    assert.ok(p.name);
  }
});

// --- The daemon ------------------------------------------------------------

test('/api/maps, /tiles/, /maps/ and list_maps over the kit', T, async () => {
  const maps = await (await fetch(`${base}/api/maps`)).json();
  const by = Object.fromEntries(maps.map((m) => [m.file, m]));
  assert.deepEqual(maps.map((m) => m.file), ['cut.pmtiles', 'grid.pmtiles', 'vector.pmtiles', 'world.pmtiles',
                                             'zermatt-terrain.pmtiles', 'zermatt-trails.pmtiles']);
  assert.equal(by['cut.pmtiles'].id, 'cut');
  assert.equal(by['cut.pmtiles'].layer, 'raster');
  assert.deepEqual(by['cut.pmtiles'].bounds, BBOX);
  assert.equal(by['vector.pmtiles'].title, 'Road test map');
  assert.equal(by['vector.pmtiles'].layer, 'trails');  // it has a layer "trails"
  assert.deepEqual(by['vector.pmtiles'].layers, ['roads', 'trails']);
  assert.equal(by['world.pmtiles'].layer, 'basemap');
  assert.equal(by['zermatt-terrain.pmtiles'].layer, 'terrain');
  assert.equal(by['zermatt-terrain.pmtiles'].encoding, 'terrarium');
  assert.equal(by['zermatt-trails.pmtiles'].layer, 'trails');
  assert.equal(by['grid.pmtiles'].tiles, '/tiles/grid.pmtiles/{z}/{x}/{y}');

  // Tiles as stored: plain, or gzip with its Content-Encoding (fetch undoes it).
  for (const [id, data] of written.vector) {
    const [z, x, y] = tileIdToZxy(id);
    const r = await fetch(`${base}/tiles/vector.pmtiles/${z}/${x}/${y}.pbf`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/x-protobuf');
    assert.equal(r.headers.get('content-encoding'), 'gzip');
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(data), `${z}/${x}/${y}`);
  }
  const g = await fetch(`${base}/tiles/grid.pmtiles/7/127/0`);
  assert.equal(g.headers.get('content-type'), 'image/png');
  assert.ok(Buffer.from(await g.arrayBuffer()).equals(written.grid.get(zxyToTileId(7, 127, 0))));
  assert.equal((await fetch(`${base}/tiles/vector.pmtiles/1/0/0`)).status, 204);
  assert.equal((await fetch(`${base}/tiles/vector.pmtiles/4/16/0`)).status, 404);

  // The browser's reader gets whole archives from /maps/ by ranges.
  const remote = new PMTiles(new FetchSource(`${base}/maps/world.pmtiles`));
  assert.deepEqual(await remote.getHeader(), await archive('world.pmtiles').getHeader());
  const t = await remote.getZxy(0, 0, 0);
  assert.ok(Buffer.from(t.data).equals(Buffer.from((await archive('world.pmtiles').getZxy(0, 0, 0)).data)));

  // The MCP tool answers the same list.
  const client = new Client({ name: 'maps-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`)));
  const res = await client.callTool({ name: 'list_maps', arguments: {} });
  await client.close();
  assert.ok(!res.isError);
  assert.deepEqual(JSON.parse(res.content[0].text), maps);
});
