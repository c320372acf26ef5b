// The map, today and almanac pages end to end: Debian's Chromium driven by
// playwright-core against the real daemon on the demo kit (its world base
// map, terrain and trails around Zermatt, and the label glyphs made at set-up),
// online through a fake probe target, with every outside service of the
// field data faked on 127.0.0.1 (field_fakes.mjs). Two more maps carry
// trail and place names that look like markup, and the fakes answer one
// place with markup in its name, alerts, quakes and advisory.
//
// Screenshots of each page, light and dark, 1280 and 360 px wide, go to
// <build>/ui-screenshots/.
//
// Environment: STASHD_BIN (the daemon), STASHD_BUILD (the build folder).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import GeoJSONVT from 'geojson-vt';
import vtpbf from 'vt-pbf';

import { checkPages, launchBrowser, makeDemoKit, watchConsole } from './browser.mjs';
import { freePort, onlineProbe, sleep, startDaemon, stopDaemon, waitReady } from './daemon.mjs';
import { PLACES, advisoriesBody, fieldEnv, fieldFakes, forecastBody, nwsBody, usgsBody } from './field_fakes.mjs';

const STASHD = process.env.STASHD_BIN;
const BUILD = process.env.STASHD_BUILD || path.dirname(STASHD);
const SHOTS = path.join(BUILD, 'ui-screenshots');
const T = { timeout: 180_000 };
const xss = (what) => `<img src=x onerror="window.__xss='${what}'">`;

// Where the tests look: a vertex of the demo's Gornergrat trail (hiking),
// and the places the fakes know.
const GORNERGRAT = [[7.7520, 45.9892], [7.7600, 45.9880], [7.7700, 45.9860], [7.7780, 45.9843], [7.7847, 45.9837]];
const ON_TRAIL = { lat: 45.986, lon: 7.77 };
const NY = { lat: 40.7128, lon: -74.006 };
const HOSTILE_US = { lat: 35.0, lon: -100.0 };
const HOSTILE_ABROAD = { lat: 10.0, lon: 10.0 };
const STALE = { lat: 61.4978, lon: 23.7610 };

let root, base, daemon, browser, fakes, probe, decoder;

// A vector archive of the given layers (GeoJSON), zooms lo..hi, packed by
// pmtiles-pack.
function packVector(name, layers, lo, hi) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-tiles-'));
  const indexes = Object.fromEntries(Object.entries(layers).map(([k, fc]) =>
    [k, new GeoJSONVT(fc, { maxZoom: hi, indexMaxZoom: hi, indexMaxPoints: 0, extent: 4096, buffer: 64 })]));
  for (let z = lo; z <= hi; z++) {
    const n = 2 ** z;
    const x0 = Math.floor(((7.55 + 180) / 360) * n);
    const x1 = Math.floor(((7.95 + 180) / 360) * n);
    const lat2y = (lat) => Math.floor(((1 - Math.log(Math.tan((lat * Math.PI) / 180) + 1 / Math.cos((lat * Math.PI) / 180)) / Math.PI) / 2) * n);
    for (let x = x0; x <= x1; x++) {
      for (let y = lat2y(46.12); y <= lat2y(45.88); y++) {
        const tile = {};
        for (const [k, idx] of Object.entries(indexes)) {
          const t = idx.getTile(z, x, y);
          if (t?.features.length) tile[k] = t;
        }
        if (!Object.keys(tile).length) continue;
        fs.mkdirSync(path.join(dir, 'tiles', `${z}`, `${x}`), { recursive: true });
        fs.writeFileSync(path.join(dir, 'tiles', `${z}`, `${x}`, `${y}.pbf`), vtpbf.fromGeojsonVt(tile, { version: 2, extent: 4096 }));
      }
    }
  }
  const meta = { vector_layers: Object.keys(layers).map((id) => ({ id, fields: {} })) };
  fs.writeFileSync(path.join(dir, 'meta.json'), JSON.stringify(meta));
  execFileSync(path.join(BUILD, 'pmtiles-pack'), ['--tiles', path.join(dir, 'tiles'), '--out', path.join(root, 'maps', name),
    '--type', 'mvt', '--gzip-tiles', '--metadata', path.join(dir, 'meta.json'), '--bounds', '7.55,45.88,7.95,46.12'], { stdio: 'pipe' });
  fs.rmSync(dir, { recursive: true, force: true });
}

const feature = (type, coordinates, properties) => ({ type: 'Feature', geometry: { type, coordinates }, properties });

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'stashd-ui-more-'));
  makeDemoKit(BUILD, root);
  // Markup in a trail's name and a place's name, in maps sorted after the
  // demo's own (the tests that use them put them first in the map list).
  packVector('zz-hostile-trails.pmtiles', { trails: { type: 'FeatureCollection', features: [
    feature('LineString', [[7.7400, 45.9950], [7.7450, 45.9970], [7.7500, 45.9990]], { name: xss('trail'), sac_scale: 'hiking', surface: '<b>gravel</b>' }),
  ] } }, 8, 14);
  packVector('zz-hostile-places.pmtiles', {
    earth: { type: 'FeatureCollection', features: [feature('Polygon', [[[7.5, 45.8], [8.0, 45.8], [8.0, 46.2], [7.5, 46.2], [7.5, 45.8]]], { kind: 'earth' })] },
    places: { type: 'FeatureCollection', features: [
      feature('Point', [7.7460, 45.9990], { kind: 'locality', name: `Zermatt ${xss('place')}`, min_zoom: 1, population_rank: 9 }),
    ] },
  }, 8, 14);
  // A saved forecast for a place no other test asks about, three hours old.
  fs.mkdirSync(path.join(root, 'state'), { recursive: true });
  fs.writeFileSync(path.join(root, 'state/weather.json'), JSON.stringify({
    '61.50,23.76': { lat: STALE.lat, lon: STALE.lon, fetched: new Date(Date.now() - 3 * 3600e3 - 60e3).toISOString(),
                     data: forecastBody(STALE.lat, STALE.lon) },
  }));

  // The fakes, with markup in one place's names, alerts, quakes and advisory.
  fakes = await fieldFakes();
  PLACES.hostileUS = { lat: HOSTILE_US.lat, lon: HOSTILE_US.lon, countryName: 'United States of America', countryCode: 'US',
                       principalSubdivision: xss('region'), city: `<b>Boomtown</b>`, locality: '' };
  PLACES.hostileAbroad = { lat: HOSTILE_ABROAD.lat, lon: HOSTILE_ABROAD.lon, countryName: 'Hostilia', countryCode: 'HX',
                           principalSubdivision: 'North', city: 'Port', locality: '' };
  const nws = nwsBody('35.0000,-100.0000');
  Object.assign(nws.features[0].properties, { event: xss('event'), headline: xss('headline'), instruction: xss('instruction'), severity: xss('severity') });
  fakes.cache.set('/alerts/active?point=35.0000,-100.0000', JSON.stringify(nws));
  const usgs = usgsBody();
  usgs.features.push({ ...usgs.features[0], id: 'hostile',
    properties: { ...usgs.features[0].properties, place: xss('quake'), mag: 3.3 },
    geometry: { type: 'Point', coordinates: [-100.2, 35.3, 5] } });
  fakes.cache.set('/earthquakes/feed/v1.0/summary/2.5_day.geojson', JSON.stringify(usgs));
  const advice = advisoriesBody();
  advice.push({ Title: `Hostilia - Level 4: Do Not Travel ${xss('advisory')}`, Link: 'javascript:window.__xss="link"',
                Summary: '<p>Stay away &amp; <b>safe</b>.</p>', Published: '2024-01-01', Updated: '2024-01-02' });
  fakes.cache.set('/api/TravelAdvisories', JSON.stringify(advice));

  probe = await onlineProbe();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const env = { ...process.env, ...fieldEnv(fakes), STASHD_PROBE_ADDRS: `127.0.0.1:${probe.address().port}` };
  for (const k of ['STASHD_OFFLINE', 'STASHD_ANTHROPIC_API_KEY', 'STASHD_OPENROUTER_API_KEY', 'STASHD_TINFOIL_API_KEY']) delete env[k];
  ({ daemon } = startDaemon(STASHD, root, port, env, ['--no-children']));
  await waitReady(base);
  browser = await launchBrowser();
  decoder = await browser.newPage();
  fs.mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await stopDaemon(daemon);
  probe?.close();
  await fakes?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

async function newPage({ width = 1280, scheme = 'light', geo } = {}) {
  const context = await browser.newContext({
    viewport: { width, height: 900 }, colorScheme: scheme, reducedMotion: 'reduce',
    ...(geo ? { geolocation: { latitude: geo.lat, longitude: geo.lon }, permissions: ['geolocation'] } : {}),
  });
  const page = await context.newPage();
  return { page, context, console: watchConsole(page) };
}

// The map page at a place, drawn and at rest.
async function openMap(page, hash) {
  await page.goto(`${base}/${hash}`);
  await page.waitForSelector('#map[data-state="drawn"]', { timeout: 30_000 });
  await settle(page);
}

// Waits until the map has come to rest and stayed so for a moment.
async function settle(page) {
  await page.waitForSelector('#map[data-idle]', { timeout: 30_000 });
  for (let last = null; ;) {
    const n = await page.getAttribute('#map', 'data-idle');
    if (n === last) return;
    last = n;
    await sleep(700);
  }
}

// Colour figures of a part of the screen: the share of pixels unlike the
// commonest colour, and how many colours there are (in steps of 16).
async function pixels(page, clip) {
  const png = (await page.screenshot({ clip })).toString('base64');
  return decoder.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    const counts = new Map();
    for (let i = 0; i < d.length; i += 4) {
      const k = `${d[i] >> 4},${d[i + 1] >> 4},${d[i + 2] >> 4}`;
      counts.set(k, (counts.get(k) ?? 0) + 1);
    }
    const top = Math.max(...counts.values());
    return { colours: counts.size, varied: 1 - top / (d.length / 4), raw: Array.from(d.filter((_, i) => i % 4 !== 3)) };
  }, png);
}

// The share of pixels that differ between two shots of the same region.
function changed(a, b) {
  let n = 0;
  for (let i = 0; i < a.raw.length; i += 3) {
    if (Math.abs(a.raw[i] - b.raw[i]) + Math.abs(a.raw[i + 1] - b.raw[i + 1]) + Math.abs(a.raw[i + 2] - b.raw[i + 2]) > 24) n++;
  }
  return n / (a.raw.length / 3);
}

async function mapBox(page) {
  const b = await page.$eval('#map', (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  // The middle, clear of the controls and the attribution.
  return { x: b.x + b.width * 0.15, y: b.y + b.height * 0.15, width: b.width * 0.7, height: b.height * 0.7 };
}

// Hands the page a different map list, as a kit with other maps would.
async function withMaps(page, change) {
  await page.route('**/api/maps', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: change(await res.json()) });
  });
}

const PAGES = [
  ['map-trails', `#/map?lat=${ON_TRAIL.lat}&lon=${ON_TRAIL.lon}&z=13`, '#map[data-state="drawn"]', 'Map'],
  ['map-world', '#/map', '#map[data-state="drawn"]', 'Map'],
  ['today-brief', `#/brief?lat=${NY.lat}&lon=${NY.lon}`, '#brief .cards', 'Today'],
  ['almanac-cards', `#/almanac?lat=${NY.lat}&lon=${NY.lon}&date=2024-08-10`, '#almanac .cards', 'Almanac'],
];

test('the map, today and almanac pages render without a console error, light and dark, wide and 360 px', T, async () => {
  const failures = await checkPages(newPage, base, PAGES, SHOTS, async (page, name) => {
    if (name.startsWith('map')) await settle(page);
  });
  assert.deepEqual(failures, []);
});

test('the map draws the kit\'s archives; the hillshade, contour, trail and 3D switches work', T, async () => {
  const { page, context, console } = await newPage();
  const seen = [];
  page.on('response', (r) => seen.push({ url: r.url(), status: r.status(), range: r.request().headers().range }));
  await openMap(page, `#/map?lat=${ON_TRAIL.lat}&lon=${ON_TRAIL.lon}&z=13`);
  // Base map and trails by range requests into the archives, terrain as tiles.
  const world = seen.filter((s) => s.url.endsWith('/maps/world.pmtiles'));
  assert.ok(world.length >= 2 && world.every((s) => s.status === 206 && /^bytes=\d+-\d+$/.test(s.range)), JSON.stringify(world));
  assert.ok(seen.some((s) => s.url.endsWith('/maps/zermatt-trails.pmtiles') && s.status === 206));
  assert.ok(seen.some((s) => /\/tiles\/zermatt-terrain\.pmtiles\/\d+\/\d+\/\d+$/.test(s.url) && s.status === 200));
  assert.ok(seen.some((s) => s.url.endsWith('/fonts/Noto%20Sans%20Regular/0-255.pbf') && s.status === 200), 'glyphs used');
  assert.equal(await page.getAttribute('#l-hill', 'disabled'), null);

  const box = await mapBox(page);
  const all = await pixels(page, box);
  assert.ok(all.colours > 40 && all.varied > 0.3, `the map looks blank: ${all.colours} colours, ${all.varied} varied`);

  // Each switch changes what is drawn, and back.
  const flip = async (id) => {
    await page.click(`${id} + span`);
    await settle(page);
    return pixels(page, box);
  };
  for (const [id, least] of [['#l-hill', 0.2], ['#l-contours', 0.01], ['#l-trails', 0.001]]) {
    const off = await flip(id);
    assert.equal(await page.isChecked(id), false);
    assert.ok(changed(all, off) > least, `${id}: ${changed(all, off)} of the map changed`);
    const on = await flip(id);
    assert.ok(changed(all, on) < 0.01, `${id} back on: ${changed(all, on)}`);
  }
  // 3D tilts the map (the compass shows the pitch) and back.
  const pitch = () => page.$eval('.maplibregl-ctrl-compass .maplibregl-ctrl-icon', (e) => e.style.transform);
  assert.doesNotMatch(await pitch(), /rotateX\([1-9]/);
  await page.click('#l-3d + span');
  await settle(page);
  assert.match(await pitch(), /rotateX\(55deg\)/);
  await page.click('#l-3d + span');
  await settle(page);
  assert.doesNotMatch(await pitch(), /rotateX\([1-9]/);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('a click shows the place, its height and a link to its conditions; a trail opens its profile', T, async () => {
  const { page, context, console } = await newPage();
  await openMap(page, `#/map?lat=${ON_TRAIL.lat}&lon=${ON_TRAIL.lon}&z=14`);
  const m = await page.$eval('#map', (e) => e.getBoundingClientRect().toJSON());
  await page.mouse.click(m.x + m.width / 2, m.y + m.height / 2);
  await page.waitForFunction(() => /\d+ m$/.test(document.querySelector('#here-ele')?.textContent ?? ''));
  const coords = await page.textContent('#map-here .coords strong');
  const [lat, lon] = coords.split(', ').map(Number);
  assert.ok(Math.abs(lat - ON_TRAIL.lat) < 1e-3 && Math.abs(lon - ON_TRAIL.lon) < 1e-3, coords);
  assert.match(coords, /^\d+\.\d{5}, \d+\.\d{5}$/);
  const height = Number((await page.textContent('#here-ele')).match(/(\d+) m/)[1]);
  assert.ok(height > 500 && height < 5000, `height ${height}`);
  assert.equal(await page.getAttribute('#map-here a', 'href'), `#/brief?lat=${lat.toFixed(5)}&lon=${lon.toFixed(5)}`);

  await page.waitForSelector('#trail:not([hidden]) svg.profile', { timeout: 20_000 });
  assert.equal(await page.textContent('#trail h2'), 'Gornergrat trail');
  const panel = await page.textContent('#trail');
  assert.match(panel, /Difficulty\s*T1, hiking/);
  // The whole trail, stitched from the tiles it crosses.
  const km = Number(panel.match(/Length ([\d.]+) km/)[1]);
  const want = GORNERGRAT.slice(1).reduce((d, p, i) => {
    const [a, b] = [GORNERGRAT[i], p];
    const r = Math.PI / 180;
    const h = Math.sin(((b[1] - a[1]) * r) / 2) ** 2 + Math.cos(a[1] * r) * Math.cos(b[1] * r) * Math.sin(((b[0] - a[0]) * r) / 2) ** 2;
    return d + 12_742 * Math.atan2(Math.sqrt(h), Math.sqrt(1 - h));
  }, 0);
  assert.ok(Math.abs(km - want) < 0.03, `${km} km, the trail is ${want.toFixed(3)} km`);
  const [, lo, hi, climb] = panel.match(/Lowest (\d+) m, highest (\d+) m, climb (\d+) m/).map(Number);
  assert.ok(lo <= height + 300 && hi >= lo && climb >= hi - lo, panel);
  const points = (await page.getAttribute('#trail polyline', 'points')).split(' ');
  assert.equal(points.length, 81);
  assert.deepEqual(await page.$eval('#trail svg', (s) => [s.getAttribute('width'), s.getAttribute('height')]), ['300', '90']);
  await page.click('#trail-close');
  assert.equal(await page.isHidden('#trail'), true);
  await page.screenshot({ path: path.join(SHOTS, 'map-clicked-light-1280.png') });
  assert.deepEqual(console.take(), []);
  await context.close();

  // A terrain map that says "mapbox" is read with that formula: the demo's
  // terrarium pixels then come out absurdly high, which shows which was used.
  const other = await newPage();
  await withMaps(other.page, (list) => list.map((m) => (m.layer === 'terrain' ? { ...m, encoding: 'mapbox' } : m)));
  await openMap(other.page, `#/map?lat=${ON_TRAIL.lat}&lon=${ON_TRAIL.lon}&z=14`);
  await other.page.mouse.click(m.x + m.width / 2, m.y + m.height / 2);
  await other.page.waitForFunction(() => /\d+ m$/.test(document.querySelector('#here-ele')?.textContent ?? ''));
  const mapbox = Number((await other.page.textContent('#here-ele')).match(/(\d+) m/)[1]);
  const [r, g, b] = [Math.floor((height + 32768) / 256), (height + 32768) % 256, 0];
  assert.ok(Math.abs(mapbox - (-10000 + (r * 65536 + g * 256 + b) * 0.1)) < 2000, `${mapbox} m read as mapbox`);
  await other.context.close();
});

test('find a place, and trails near me from the browser position or the map centre', T, async () => {
  const { page, context, console } = await newPage({ geo: { lat: 45.9861, lon: 7.7702 } });
  await openMap(page, '#/map?lat=46.0&lon=7.75&z=11');
  await page.fill('#find-q', 'zERmat');
  await page.press('#find-q', 'Enter');
  await page.waitForSelector('#find-out .picks button');
  const found = await page.$$eval('#find-out .picks button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(found, ['Zermatt']);
  await page.click('#find-out .picks button');
  await settle(page);
  await page.fill('#find-q', 'nowhere-at-all');
  await page.press('#find-q', 'Enter');
  await page.waitForFunction(() => /No place called/.test(document.querySelector('#find-out').textContent));

  await page.click('#near');
  await page.waitForSelector('#near-out .picks button', { timeout: 30_000 });
  const near = await page.$$eval('#near-out .picks li', (ls) => ls.map((l) => l.textContent.replace(/\s+/g, ' ').trim()));
  assert.match(near[0], /^Gornergrat trail \d+ m$/);
  assert.ok(near.length >= 3 && near.length <= 25, near.join('|'));
  assert.equal(await page.$('#near-out .hint'), null);
  await page.click('#near-out .picks button');
  await settle(page);

  // Without a position: the map centre, said so.
  await context.clearPermissions();
  await page.click('#near');
  await page.waitForSelector('#near-out .hint', { timeout: 30_000 });
  assert.match(await page.textContent('#near-out .hint'), /map centre/);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('a recorded track is posted to /api/tracks and saved on the kit; one point is not', T, async () => {
  const { page, context, console } = await newPage({ geo: { lat: 45.9860, lon: 7.7500 } });
  await openMap(page, '#/map?lat=45.986&lon=7.76&z=14');
  const posts = [];
  page.on('request', (r) => r.url().endsWith('/api/tracks') && r.method() === 'POST' && posts.push(r.postDataJSON()));

  // One position only: nothing to save, nothing posted.
  await page.click('#rec');
  await page.waitForFunction(() => /Recording: 1 point\./.test(document.querySelector('#rec-out').textContent));
  assert.equal(await page.textContent('#rec'), 'Stop recording');
  await page.click('#rec');
  assert.match(await page.textContent('#rec-out'), /Too few points to save/);
  assert.equal(posts.length, 0);

  await page.click('#rec');
  await page.waitForFunction(() => /Recording: 1 point\./.test(document.querySelector('#rec-out').textContent));
  for (const [i, lon] of [7.7530, 7.7560, 7.7590].entries()) {
    await context.setGeolocation({ latitude: 45.9860 + i * 0.0005, longitude: lon });
    await page.waitForFunction((n) => document.querySelector('#rec-out').textContent.includes(`Recording: ${n} points.`), i + 2);
  }
  await page.click('#rec');
  await page.waitForSelector('#rec-save');
  const today = await page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });
  assert.equal(await page.inputValue('#rec-name'), today);
  await page.fill('#rec-name', 'Ridge <walk> & back');
  await page.click('#rec-save button[type="submit"]');
  await page.waitForSelector('#rec-out .ok');
  assert.equal(posts.length, 1);
  assert.equal(posts[0].name, 'Ridge <walk> & back');
  assert.equal(posts[0].points.length, 4);
  for (const p of posts[0].points) {
    assert.deepEqual(Object.keys(p).filter((k) => k !== 'ele').sort(), ['lat', 'lon', 'time']);
    assert.ok(!Number.isNaN(Date.parse(p.time)));
  }
  const saved = await page.textContent('#rec-out .ok code');
  assert.match(await page.textContent('#rec-out .ok'), /^Saved 4 points to local\/tracks\/\d{4}-\d{2}-\d{2}-\d{4}-ridge-walk-back\.gpx\.$/);
  const gpx = fs.readFileSync(path.join(root, saved), 'utf8');
  assert.match(gpx, /<name>Ridge &lt;walk&gt; &amp; back<\/name>/);
  assert.equal((gpx.match(/<trkpt /g) ?? []).length, 4);
  assert.match(await page.textContent('#rec-out'), /Length 0\.\d\d km\. Lowest \d+ m/);
  assert.equal((await page.getAttribute('#rec-out polyline', 'points')).split(' ').length, 81);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('leaving the map and coming back; without a base map only the notice, no map library', T, async () => {
  const { page, context, console } = await newPage();
  await openMap(page, `#/map?lat=${ON_TRAIL.lat}&lon=${ON_TRAIL.lon}&z=12`);
  await page.click('#nav >> text=Search');
  await page.waitForSelector('#results .hint');
  assert.equal(await page.$('.maplibregl-map'), null);
  assert.equal(await page.getAttribute('#view', 'class'), '');
  await page.click('#nav >> text=Map');
  await page.waitForSelector('#map[data-state="drawn"]', { timeout: 30_000 });
  assert.equal(await page.$$eval('.maplibregl-map', (ms) => ms.length), 1);
  assert.deepEqual(console.take(), []);
  await context.close();

  const bare = await newPage();
  const library = [];
  bare.page.on('request', (r) => /maplibre-gl|\.pmtiles/.test(r.url()) && library.push(r.url()));
  await withMaps(bare.page, (list) => list.filter((m) => m.layer !== 'basemap'));
  await bare.page.goto(`${base}/#/map`);
  await bare.page.waitForSelector('#map-box .notice');
  assert.match(await bare.page.textContent('#map-box .notice'), /No base maps are on the drive yet/);
  await sleep(500);
  assert.deepEqual(library, []);
  assert.equal(await bare.page.$('#map'), null);
  // A failing map list is said in place.
  await bare.page.unroute('**/api/maps');
  await bare.page.route('**/api/maps', (r) => r.fulfill({ status: 500, json: { error: 'the map list broke' } }));
  await bare.page.goto(`${base}/#/search`);
  await bare.page.goto(`${base}/#/map`);
  await bare.page.waitForSelector('#map-box .error');
  assert.equal(await bare.page.textContent('#map-box .error'), 'the map list broke');
  await bare.context.close();

  // Without trails or terrain the switches that need them are off.
  const plain = await newPage();
  await withMaps(plain.page, (list) => list.filter((m) => m.layer === 'basemap'));
  await openMap(plain.page, '#/map?lat=46&lon=7.75&z=6');
  for (const id of ['#l-hill', '#l-contours', '#l-trails', '#l-3d', '#near']) {
    assert.equal(await plain.page.isDisabled(id), true, id);
  }
  assert.deepEqual(plain.console.take(), []);
  await plain.context.close();
});

test('map feature names with markup stay text', T, async () => {
  const { page, context, console } = await newPage();
  await withMaps(page, (list) => {
    const first = (f) => list.filter((m) => m.file === f);
    return [...first('zz-hostile-places.pmtiles'), ...first('zz-hostile-trails.pmtiles'),
            ...list.filter((m) => !m.file.startsWith('zz-'))];
  });
  await openMap(page, '#/map?lat=45.997&lon=7.745&z=14');
  const m = await page.$eval('#map', (e) => e.getBoundingClientRect().toJSON());
  await page.mouse.click(m.x + m.width / 2, m.y + m.height / 2);
  await page.waitForSelector('#trail:not([hidden]) h2');
  assert.equal(await page.textContent('#trail h2'), xss('trail'));
  assert.match(await page.textContent('#trail'), /Surface\s*<b>gravel<\/b>/);
  await page.fill('#find-q', 'zermatt');
  await page.press('#find-q', 'Enter');
  await page.waitForSelector('#find-out .picks button');
  assert.deepEqual(await page.$$eval('#find-out .picks button', (bs) => bs.map((b) => b.textContent)), [`Zermatt ${xss('place')}`]);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.$$eval('#mappanel img, #mappanel b', (es) => es.length), 0);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('today: the brief from the fakes, with alerts, weather, forecast columns and the cards', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/brief?lat=${NY.lat}&lon=${NY.lon}`);
  await page.waitForSelector('#brief .cards', { timeout: 30_000 });
  assert.equal(await page.textContent('.place-head'), 'New York City, New York, United States of America');
  assert.match(await page.textContent('.where'), /^40\.713, -74\.006 · online/);
  const alerts = await page.$$eval('.alert', (as) => as.map((a) => ({
    head: a.querySelector('.alert-head').textContent, todo: a.querySelector('summary')?.textContent ?? null,
  })));
  assert.deepEqual(alerts, [{ head: 'Heat Advisory Moderate', todo: 'What to do' }, { head: 'Air Quality Alert Unknown', todo: null }]);
  await page.click('.alert summary');
  assert.match(await page.textContent('.alert details'), /Drink plenty of fluids/);
  assert.equal(await page.$('.banner'), null);
  // Now: 18.4 °C, code 3, feels 17.9, wind 14.2 gusting 31.3, humidity 71.
  assert.equal(await page.textContent('.weather .temp'), '18°C');
  assert.equal(await page.textContent('.weather .cond'), 'Overcast');
  assert.match(await page.textContent('.weather .now .facts'), /Feels like18 °CWind14 km\/h, gusts 31Humidity71 %/);
  const days = await page.$$eval('.days .day', (ds) => ds.map((d) => [...d.children].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
  assert.deepEqual(days.map((d) => d[1]), ['Overcast', 'Light rain', 'Partly cloudy', 'Mostly clear', 'Clear', 'Showers', 'Thunderstorm']);
  assert.deepEqual(days[0], ['Fri 21 Jun', 'Overcast', '11 / 19°', 'rain 10%']);
  // Fetched by an earlier test, so maybe some minutes ago.
  assert.match(await page.textContent('.weather .card-meta'), /^Forecast updated (just now|\d+ minutes ago) from 127\.0\.0\.1\.$/);

  const cards = await page.$$eval('.cards .card', (cs) => cs.map((c) => ({
    title: c.querySelector('h3').textContent, text: c.innerText.replace(/\s+/g, ' ').trim(),
  })));
  const byTitle = Object.fromEntries(cards.map((c) => [c.title, c.text]));
  assert.deepEqual(cards.map((c) => c.title), ['Air', 'Earthquakes, 500 km, 2 days', 'Radio and space weather', 'Travel advisory',
                                             'Sun', 'Moon', 'Seasons of the year', 'Meteor showers', 'Climate normals']);
  assert.match(byTitle.Air, /US AQI 42 \(good\) PM2\.5 7\.1 μg\/m³ PM10 12\.4 μg\/m³ UV index 4\.3 Updated (just now|\d+ minutes ago)$/);
  const quakes = await page.$$eval('.quakes li', (ls) => ls.map((l) => l.textContent.replace(/\s+/g, ' ').trim()));
  assert.equal(quakes.length, 3);
  assert.match(quakes[0], /^M 2\.7 5 km SW of Mount Kisco, New York 55 km away · \d+ days ago$/);
  assert.match(quakes[2], /^M 4\.8 off the coast of Massachusetts 341 km away · \d+ days ago · tsunami flag set$/);
  assert.match(byTitle['Radio and space weather'], /Kp 5\.3 geomagnetic storm: HF radio degraded at high latitudes/);
  assert.match(byTitle['Travel advisory'], /U\.S\. State Department advisories cover destinations outside the United States/);
  assert.match(byTitle.Sun, /Sunrise \d\d:\d\d Sunset \d\d:\d\d Day length \d+ h \d+ min Civil twilight/);
  assert.match(byTitle.Moon, /Lit \d+%/);
  assert.match(byTitle['Climate normals'], /Jan .* Dec/);
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('today: an advisory of level 3 or more is a banner; "Here" remembers and reports the position', T, async () => {
  const { page, context, console } = await newPage({ geo: { lat: 52.370216, lon: 4.901168 } });
  await page.goto(`${base}/#/brief?lat=${HOSTILE_ABROAD.lat}&lon=${HOSTILE_ABROAD.lon}`);
  await page.waitForSelector('#brief .cards', { timeout: 30_000 });
  assert.equal(await page.textContent('.banner'), `Travel advisory, level 4: Hostilia - Level 4: Do Not Travel ${xss('advisory')}`);
  assert.equal(await page.$('.card a[href^="javascript"]'), null);
  assert.equal(await page.evaluate(() => localStorage.getItem('fern.here')), '{"lat":10,"lon":10}');

  const reported = page.waitForRequest((r) => r.url().endsWith('/api/location') && r.method() === 'POST');
  await page.click('#here');
  assert.deepEqual((await reported).postDataJSON(), { lat: 52.37, lon: 4.901 });
  await page.waitForFunction(() => location.hash === '#/brief?lat=52.37&lon=4.901');
  await page.waitForSelector('#brief .cards', { timeout: 30_000 });
  assert.equal(await page.textContent('.place-head'), 'Amsterdam, North Holland, Kingdom of the Netherlands');
  assert.equal(await page.evaluate(() => localStorage.getItem('fern.here')), '{"lat":52.37,"lon":4.901}');
  assert.equal(await page.inputValue('#placebar [name="lat"]'), '52.37');
  // A plain visit uses the remembered place.
  await page.goto(`${base}/#/almanac`);
  await page.waitForSelector('#almanac .cards');
  assert.equal(await page.inputValue('#placebar [name="lon"]'), '4.901');
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('today: a stale forecast shows its note and age; a failing brief shows its error and the hint', T, async () => {
  fakes.fault('forecast', 'error500');
  try {
    const { page, context } = await newPage();
    await page.goto(`${base}/#/brief?lat=${STALE.lat}&lon=${STALE.lon}`);
    await page.waitForSelector('#brief .cards', { timeout: 30_000 });
    assert.match(await page.textContent('.stale-note'),
                 /^could not reach Open-Meteo \(open-meteo: 500 Internal Server Error .*\): showing the saved forecast Saved 3 hours ago\.$/);
    assert.equal(await page.$$eval('.days .day', (ds) => ds.length), 7);

    await page.route('**/api/brief?*', (r) => r.fulfill({ status: 500, json: { error: 'the brief broke' } }));
    await page.goto(`${base}/#/search`);
    await page.goto(`${base}/#/brief?lat=1&lon=2`);
    await page.waitForSelector('#brief .error');
    assert.equal(await page.textContent('#brief .error'), 'the brief broke');
    assert.match((await page.textContent('#brief .hint')).replace(/\s+/g, ' '), /Press Here or enter a latitude and longitude/);
    // A bad place typed in is refused before anything is asked.
    await page.fill('#placebar [name="lat"]', '95');
    await page.click('#placebar button[type="submit"]');
    assert.match(await page.textContent('#place-msg'), /latitude from -90 to 90/);
    await context.close();
  } finally {
    fakes.fault('forecast', null);
  }
});

test('today with no place known asks for one, and asks the daemon for nothing else', T, async () => {
  // A fresh browser; the kit has no home place, and only reports from other
  // tests of this file might be stored, so that file goes first.
  fs.rmSync(path.join(root, 'state/location.json'), { force: true });
  const { page, context, console } = await newPage();
  const asked = [];
  page.on('request', (r) => r.url().includes('/api/brief') && asked.push(r.url()));
  await page.goto(`${base}/#/brief`);
  await page.waitForSelector('#brief .notice');
  assert.match((await page.textContent('#brief .notice')).replace(/\s+/g, ' '), /Press Here to use this computer's position, or enter a latitude and longitude/);
  assert.deepEqual(asked, []);
  await page.goto(`${base}/#/almanac`);
  await page.waitForSelector('#almanac .notice');
  assert.deepEqual(console.take(), []);
  await context.close();
});

test('almanac: the cards for a date, the date picker, showers and climate', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/almanac?lat=${NY.lat}&lon=${NY.lon}&date=2024-08-10`);
  await page.waitForSelector('#almanac .cards', { timeout: 30_000 });
  assert.equal(await page.textContent('#almanac .place-head'), 'Sat 10 Aug at 40.713, -74.006');
  assert.equal(await page.inputValue('#placebar [name="date"]'), '2024-08-10');
  assert.match(await page.textContent('.lede'), /computed on this computer/);
  const titles = await page.$$eval('#almanac .card h3', (hs) => hs.map((x) => x.textContent));
  assert.deepEqual(titles, ['Sun', 'Moon', 'Seasons of the year', 'Meteor showers', 'Climate normals']);
  const showers = await page.$$eval('.showers li', (ls) => ls.map((l) => l.textContent.replace(/\s+/g, ' ').trim()));
  assert.ok(showers.some((s) => /^Perseids \(active now\) peak Mon 12 Aug · up to 100 an hour · moon at peak: \w/.test(s)), showers.join('|'));
  const seasons = await page.$$eval('.card:nth-child(3) dt', (ds) => ds.map((d) => d.textContent));
  assert.deepEqual(seasons, ['March equinox', 'June solstice', 'September equinox', 'December solstice']);
  assert.match(await page.textContent('.climate-body'), /Last spring frost\s*\d+ \w{3}.*Jan/s);

  // The picker: a mid-February day has no showers.
  await page.fill('#placebar [name="date"]', '2025-02-15');
  await page.dispatchEvent('#placebar [name="date"]', 'change');
  await page.waitForFunction(() => location.hash.includes('date=2025-02-15'));
  await page.waitForFunction(() => /Sat 15 Feb/.test(document.querySelector('#almanac .place-head')?.textContent ?? ''));
  assert.match(await page.textContent('#almanac'), /Meteor showers\s*None in the next six weeks\./);
  // Far north in June: the polar day.
  await page.goto(`${base}/#/almanac?lat=78.2&lon=15.6&date=2024-06-21`);
  await page.waitForFunction(() => /sun up all day/.test(document.querySelector('#almanac .cards')?.textContent ?? ''));
  // A failure is said in place.
  await page.route('**/api/almanac?*', (r) => r.fulfill({ status: 400, json: { error: 'date must be YYYY-MM-DD' } }));
  await page.goto(`${base}/#/almanac?lat=1&lon=2&date=2024-01-01`);
  await page.waitForSelector('#almanac .error');
  assert.equal(await page.textContent('#almanac .error'), 'date must be YYYY-MM-DD');
  assert.deepEqual(console.take().filter((p) => !p.includes('status of 400')), []);
  await context.close();
});

test('place names, alerts, quakes and advisories with markup stay text', T, async () => {
  const { page, context, console } = await newPage();
  await page.goto(`${base}/#/brief?lat=${HOSTILE_US.lat}&lon=${HOSTILE_US.lon}`);
  await page.waitForSelector('#brief .cards', { timeout: 30_000 });
  assert.equal(await page.textContent('.place-head'), `<b>Boomtown</b>, ${xss('region')}, United States of America`);
  const alert = await page.$eval('.alert', (a) => ({ head: a.querySelector('.alert-head').textContent, text: a.textContent }));
  assert.equal(alert.head, `${xss('event')} ${xss('severity')}`);
  assert.ok(alert.text.includes(xss('headline')));
  await page.click('.alert summary');
  assert.equal(await page.textContent('.alert details p'), xss('instruction'));
  assert.ok((await page.textContent('.quakes')).includes(xss('quake')));
  await page.goto(`${base}/#/brief?lat=${HOSTILE_ABROAD.lat}&lon=${HOSTILE_ABROAD.lon}`);
  await page.waitForSelector('#brief .cards');
  await page.click('.card summary');
  assert.match(await page.textContent('.card details'), /Stay away & safe\./);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.$$eval('#view img, #view b, #view script', (es) => es.length), 0);
  assert.deepEqual(console.take(), []);
  await context.close();
});
