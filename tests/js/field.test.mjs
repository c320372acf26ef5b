// The field data end to end: the daemon (no children) on a free port with a
// temporary kit, every outside service played by one fake server on
// 127.0.0.1 (tests/js/field_fakes.mjs) and the online probe pointed at a
// local listener. Drives /api/brief, /api/weather, /api/location,
// /api/almanac with its climate normals and the MCP tools weather, brief
// and almanac; then makes the services misbehave; then restarts the daemon
// offline (STASHD_OFFLINE=1) and gets the same answers from the drive,
// marked stale with their age.
//
// Environment: STASHD_BIN (the daemon).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { daemonEnv, freePort, onlineProbe, sleep, startDaemon, stopDaemon, waitReady } from './daemon.mjs';
import { PATHS, PLACES, fieldEnv, fieldFakes } from './field_fakes.mjs';

const STASHD = process.env.STASHD_BIN;
const T = { timeout: 120_000 };
const USER_AGENT = /^fern-kit\/0\.1 \(\+https?:\/\/\S+\)$/;
const NY = PLACES.newYork, OTTAWA = PLACES.ottawa;

let root, daemon, port, base, probe, fakes, env;

async function get(p) {
  const res = await fetch(base + p);
  const text = await res.text();
  return { status: res.status, text, json: text ? JSON.parse(text) : undefined };
}

async function post(p, body) {
  const res = await fetch(base + p, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                      body: typeof body === 'string' ? body : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, json: JSON.parse(text) };
}

async function callTool(name, args) {
  const res = await post('/mcp', { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } });
  assert.equal(res.status, 200);
  const r = res.json.result;
  assert.equal(r.content.length, 1);
  return { text: r.content[0].text, isError: r.isError === true };
}

async function start(extraEnv = {}) {
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  ({ daemon } = startDaemon(STASHD, root, port, { ...env, ...extraEnv }, ['--no-children']));
  await waitReady(base);
}

// Moves every saved fetch time back, as if the copies were `seconds` old.
function ageSavedCopies(seconds) {
  const at = (t) => new Date(Date.parse(t) - seconds * 1000).toISOString();
  const feeds = path.join(root, 'state/feeds');
  for (const f of fs.readdirSync(feeds)) {
    const p = path.join(feeds, f);
    const e = JSON.parse(fs.readFileSync(p, 'utf8'));
    e.fetched_at = at(e.fetched_at);
    fs.writeFileSync(p, JSON.stringify(e));
  }
  const wp = path.join(root, 'state/weather.json');
  const w = JSON.parse(fs.readFileSync(wp, 'utf8'));
  for (const e of Object.values(w)) e.fetched = at(e.fetched);
  fs.writeFileSync(wp, JSON.stringify(w));
}

const savedData = (name) => JSON.parse(fs.readFileSync(path.join(root, 'state/feeds', name + '.json'), 'utf8')).data;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'stash-field-'));
  fs.writeFileSync(path.join(root, 'kit.json'), JSON.stringify({ kit_version: 1, name: 'field kit', items: [] }));
  probe = await onlineProbe();
  fakes = await fieldFakes();
  env = { ...daemonEnv(probe), ...fieldEnv(fakes) };
  await start();
});

after(async () => {
  await stopDaemon(daemon);
  await fakes?.close();
  probe?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the brief of a place in the United States, gathered from every service', T, async () => {
  const r = await get(`/api/brief?lat=${NY.lat}&lon=${NY.lon}&tzo=240`);
  assert.equal(r.status, 200);
  const b = r.json;
  assert.deepEqual(Object.keys(b), [...Object.keys(b)].sort());
  assert.equal(b.online, true);
  assert.deepEqual(b.place, { country: 'United States of America', country_code: 'US', locality: 'New York City',
                              region: 'New York' });
  assert.equal(b.weather.stale, false);
  assert.equal(b.weather.age_seconds, 0);
  assert.equal(b.weather.source, '127.0.0.1');
  assert.equal(b.weather.forecast.daily.time.length, 7);
  assert.equal(b.air_quality.current.us_aqi, 42);
  assert.equal(b.air_quality.units.pm2_5, 'μg/m³');
  assert.equal(b.alerts.alerts.length, 2);
  assert.equal(b.alerts.alerts[0].event, 'Heat Advisory');
  assert.equal(b.alerts.alerts[0].area, 'New York (Manhattan); Kings (Brooklyn)');
  assert.equal(b.alerts.alerts[1].instruction, '');
  // Within 500 km, nearest first; not the one in Quebec (620 km).
  assert.deepEqual(b.quakes.quakes.map((q) => q.place),
                   ['5 km SW of Mount Kisco, New York', '10 km E of Trenton, New Jersey', 'off the coast of Massachusetts']);
  assert.deepEqual(b.quakes.quakes.map((q) => q.distance_km), [55, 76, 341]);
  assert.equal(b.quakes.quakes[2].tsunami, true);
  assert.equal(b.quakes.quakes[1].alert, 'green');
  assert.equal(b.quakes.quakes[0].alert, undefined);
  assert.equal(b.quakes.quakes[0].depth_km, 6.1);
  assert.equal(b.space_weather.kp, 5.33);
  assert.equal(b.space_weather.radio, 'geomagnetic storm: HF radio degraded at high latitudes');
  assert.deepEqual(b.travel_advisory, { note: 'U.S. State Department advisories cover destinations outside the United States' });
  assert.equal(fakes.count('travel'), 0);
  // The almanac of today, with the climate normals fetched once for good.
  assert.equal(b.almanac.computed, 'offline');
  assert.equal(b.almanac.climate.monthly.length, 12);
  assert.match(b.almanac.climate.last_spring_frost, /^\d\d-\d\d$/);
  assert.ok(b.almanac.climate.frost_free_days > 100);
  assert.ok(fs.existsSync(path.join(root, `state/places/${NY.lat.toFixed(1)}_${NY.lon.toFixed(1)}.json`)));
  // Every outside request carried the kit's User-Agent; the feeds asked for JSON.
  for (const s of fakes.seen) assert.match(s.headers['user-agent'], USER_AGENT, s.path);
  const nws = fakes.seen.find((s) => s.name === 'nws');
  assert.equal(nws.headers.accept, 'application/geo+json');
  assert.equal(nws.query, `?point=${NY.lat.toFixed(4)},${NY.lon.toFixed(4)}`);
  assert.equal(fakes.seen.find((s) => s.name === 'swpc').headers.accept, 'application/json');
});

test('a place in Canada: no NWS request, the State Department advisory by country name', T, async () => {
  fakes.clear();
  const { json: b } = await get(`/api/brief?lat=${OTTAWA.lat}&lon=${OTTAWA.lon}`);
  assert.deepEqual(b.alerts, { alerts: [], note: 'NWS alerts cover the United States only', source: '127.0.0.1' });
  assert.equal(fakes.count('nws'), 0);
  assert.equal(b.travel_advisory.title, 'Canada - Level 1: Exercise Normal Precautions');
  assert.equal(b.travel_advisory.level, '1');
  assert.match(b.travel_advisory.summary, /Exercise Normal Precautions in Canada due to crime and civil unrest\./);
  assert.doesNotMatch(b.travel_advisory.summary, /</);
  assert.equal(b.travel_advisory.stale, false);
  // The quakes and the K index were fetched a moment ago: shared, no request.
  assert.equal(fakes.count('usgs'), 0);
  assert.equal(fakes.count('swpc'), 0);
  assert.equal(b.quakes.quakes[0].place, 'western Quebec, Canada');

  const { json: tr } = await get(`/api/brief?lat=${PLACES.istanbul.lat}&lon=${PLACES.istanbul.lon}`);
  assert.equal(tr.travel_advisory.title, 'Turkey - Level 2: Exercise Increased Caution');
  assert.equal(tr.travel_advisory.level, '2');
  assert.equal(tr.place.locality, 'Fatih');
});

test('two briefs of a new place at once share the forecast fetch', T, async () => {
  fakes.clear();
  const q = `/api/brief?lat=${PLACES.amsterdam.lat}&lon=${PLACES.amsterdam.lon}&tzo=-120`;
  for (const name of Object.keys(PATHS)) fakes.fault(name, { delay: 300 });
  const [a, b] = await Promise.all([get(q), get(q)]);
  const counts = Object.fromEntries(Object.keys(PATHS).map((n) => [n, fakes.count(n)]));
  fakes.clear();
  assert.equal(a.status, 200);
  assert.equal(b.status, 200);
  assert.equal(a.json.weather.stale, false);
  assert.equal(b.json.weather.stale, false);
  assert.equal(a.json.place.country_code, 'NL');
  // The forecast lock makes the second find the first one's forecast; the
  // feeds may both miss their cache and fetch.
  assert.equal(counts.forecast, 1, JSON.stringify(counts));
  for (const n of ['geocode', 'airQuality', 'climate'])
    assert.ok(counts[n] >= 1 && counts[n] <= 2, `${n}: ${JSON.stringify(counts)}`);
  for (const n of ['nws', 'usgs', 'swpc', 'travel', 'geojs'])  // not in the US, or fresh
    assert.equal(counts[n], 0, `${n}: ${JSON.stringify(counts)}`);
});

test('/api/weather and /api/location', T, async () => {
  fakes.clear();
  // Near a saved forecast (same 0.01-degree cell): its copy, no request.
  const near = await get(`/api/weather?lat=${NY.lat + 0.003}&lon=${NY.lon}`);
  assert.equal(near.status, 200);
  assert.equal(near.json.lat, NY.lat);
  assert.equal(near.json.stale, false);
  assert.equal(fakes.count('forecast'), 0);
  const out = await get('/api/weather?lat=95&lon=0');
  assert.deepEqual([out.status, out.json], [400, { error: 'lat/lon out of range' }]);
  // No place asked for and no home place: the most recently fetched one.
  const latest = await get('/api/weather');
  assert.equal(latest.status, 200);
  assert.equal(latest.json.lat, PLACES.amsterdam.lat);

  // GET never goes out: without a report or a home place, null.
  assert.equal((await get('/api/location')).text, 'null\n');
  assert.equal(fakes.count('geojs'), 0);
  const bad = await post('/api/location', { lat: 91, lon: 0 });
  assert.deepEqual([bad.status, bad.json], [400, { error: 'need {lat, lon}' }]);
  const ok = await post('/api/location', { lat: 45.123, lon: -73.5, source: 'home' });
  assert.equal(ok.status, 200);
  assert.equal(ok.json.source, 'browser');
  assert.ok(Math.abs(Date.parse(ok.json.at) - Date.now()) < 10_000);
  assert.deepEqual((await get('/api/location')).json, ok.json);
});

test('bad input gets clear answers', T, async () => {
  const cases = [
    ['/api/almanac?lat=abc&lon=1', 400, 'give lat and lon (or set a home place in settings)'],
    ['/api/almanac?lat=1&lon=200', 400, 'give lat and lon (or set a home place in settings)'],
    ['/api/almanac?lat=1&lon=2&date=2024-02-30', 400, 'date must be YYYY-MM-DD'],
    ['/api/almanac?lat=1&lon=2&date=20240101', 400, 'date must be YYYY-MM-DD'],
    ['/api/brief?lat=NaN&lon=1', 400, 'give lat and lon (or set a home place in settings)'],
    ['/api/brief?lat=1', 400, 'give lat and lon (or set a home place in settings)'],
    ['/api/weather?lat=1&lon=-181', 400, 'lat/lon out of range'],
  ];
  for (const [p, status, error] of cases) {
    const r = await get(p);
    assert.equal(r.status, status, p);
    assert.equal(r.json.error, error, p);
  }
  const far = await get('/api/almanac?lat=1&lon=2&date=9999-12-31');
  assert.equal(far.status, 400);
  // Offsets that are no number or no real zone count as UTC.
  const utc = (await get('/api/almanac?lat=1&lon=2&date=2024-05-01&climate=0')).json;
  for (const tzo of ['abc', '1e9', '-999999999999999999999', '100000'])
    assert.deepEqual((await get(`/api/almanac?lat=1&lon=2&date=2024-05-01&climate=0&tzo=${tzo}`)).json.moon, utc.moon, tzo);
  const big = await post('/api/location', JSON.stringify({ lat: 1, lon: 2, pad: 'x'.repeat(5000) }));
  assert.equal(big.status, 400);
  const status = await get('/api/status');
  assert.equal(status.status, 200);  // still up
});

test('the MCP tools weather, brief and almanac', T, async () => {
  const w = await callTool('weather', { lat: String(NY.lat), lon: NY.lon });
  assert.equal(w.isError, false);
  assert.equal(JSON.parse(w.text).lat, NY.lat);
  const none = await callTool('brief', { lat: 10 });
  assert.deepEqual(none, { text: 'lat and lon are required (no home place set)', isError: true });
  const b = await callTool('brief', { lat: OTTAWA.lat, lon: OTTAWA.lon });
  assert.equal(b.isError, false);
  assert.equal(JSON.parse(b.text).place.locality, 'Ottawa');
  const a = JSON.parse((await callTool('almanac', { lat: 78.22, lon: 15.65, date: '2024-06-21' })).text);
  assert.equal(a.date, '2024-06-21');
  assert.equal(a.sun.polar, 'sun up all day');
  assert.ok(a.climate || a.climate_error);
  const today = JSON.parse((await callTool('almanac', { lat: 1, lon: 2, date: '21 June' })).text);
  assert.match(today.date, /^\d{4}-\d\d-\d\d$/);
  assert.ok(Math.abs(Date.parse(today.date) - Date.now()) < 2 * 86400e3);
});

test('services that fail keep the saved answers, within the time limit', { timeout: 120_000 }, async () => {
  const q = `/api/brief?lat=${NY.lat}&lon=${NY.lon}`;
  const before = Object.fromEntries(['nws_40.71_-74.01', 'usgs_2.5_day', 'swpc_kp', 'airquality_40.71_-74.01',
                                     'state_travel_advisories', `place_40.71_-74.01`].map((n) => [n, savedData(n)]));
  const weatherBefore = JSON.parse(fs.readFileSync(path.join(root, 'state/weather.json'), 'utf8'))['40.71,-74.01'].data;
  ageSavedCopies(400 * 86400);  // older than every freshness window, the place names' year included
  fakes.clear();
  fakes.fault('forecast', 'error500');
  fakes.fault('airQuality', 'html');
  fakes.fault('nws', 'garbage');
  fakes.fault('usgs', 'huge');
  fakes.fault('swpc', 'hang');
  fakes.fault('geocode', 'nothing');
  const t0 = Date.now();
  const { status, json: b } = await get(q);
  const took = Date.now() - t0;
  fakes.clear();
  assert.equal(status, 200);
  // The hanging source is given up after 15 seconds; the rest fail at once.
  assert.ok(took >= 14_000 && took < 19_000, `brief took ${took} ms`);
  assert.equal(b.weather.stale, true);
  assert.match(b.weather.note, /^could not reach Open-Meteo \(open-meteo: 500 Internal Server Error .*\): showing the saved forecast$/);
  assert.ok(b.weather.age_seconds >= 400 * 86400);
  assert.match(b.air_quality.error, /^200 OK: <!doctype html>/);
  assert.ok(b.air_quality.error.endsWith('...'));
  assert.equal(b.air_quality.current.us_aqi, 42);
  assert.equal(b.alerts.error, '200 OK: {"features": [tru');
  assert.equal(b.alerts.alerts.length, 2);
  assert.match(b.quakes.error, /^200 OK: \[ +\.\.\.$/);
  assert.equal(b.quakes.quakes.length, 3);
  assert.match(b.space_weather.error, /deadline exceeded/);
  assert.equal(b.space_weather.kp, 5.33);
  assert.equal(b.place.country_code, 'US');  // the saved name still counts
  assert.ok(b.travel_advisory.note.startsWith('U.S. State Department advisories cover'));
  for (const part of ['air_quality', 'alerts', 'quakes', 'space_weather']) {
    assert.equal(b[part].stale, true, part);
    assert.ok(b[part].age_seconds >= 400 * 86400, part);
  }
  for (const [name, data] of Object.entries(before)) assert.deepEqual(savedData(name), data, name);
  const weatherAfter = JSON.parse(fs.readFileSync(path.join(root, 'state/weather.json'), 'utf8'))['40.71,-74.01'].data;
  assert.deepEqual(weatherAfter, weatherBefore);
});

test('offline: the same calls answered from the drive, marked stale with their age', T, async () => {
  await stopDaemon(daemon);
  fakes.clear();
  await start({ STASHD_OFFLINE: '1' });
  const { json: b } = await get(`/api/brief?lat=${OTTAWA.lat}&lon=${OTTAWA.lon}&tzo=300`);
  assert.equal(b.online, false);
  assert.equal(b.place.locality, 'Ottawa');  // a year fresh
  assert.equal(b.weather.stale, true);
  assert.equal(b.weather.note, 'offline: showing the last forecast saved on this drive');
  for (const part of ['air_quality', 'quakes', 'space_weather', 'travel_advisory']) {
    assert.equal(b[part].stale, true, part);
    assert.equal(b[part].error, 'offline', part);
    assert.ok(b[part].age_seconds >= 0 && b[part].fetched_at, part);
  }
  assert.equal(b.travel_advisory.level, '1');
  assert.equal(b.almanac.climate.lat, OTTAWA.lat);  // the saved normals, no climate_error
  // A place never seen: offline errors and no saved copies.
  const { json: fresh } = await get('/api/brief?lat=-33.87&lon=151.21');
  assert.deepEqual(fresh.place, {});
  assert.equal(fresh.weather.status, 503);
  assert.equal(fresh.weather.error, 'offline and no saved forecast for this place');
  assert.equal(fresh.air_quality.error, 'offline');
  assert.equal(fresh.air_quality.fetched_at, undefined);
  assert.equal(fresh.almanac.climate_error, 'offline; climate normals are fetched the first time this place is seen online');
  const w = await get(`/api/weather?lat=${NY.lat}&lon=${NY.lon}`);
  assert.equal(w.json.stale, true);
  assert.ok(w.json.age_seconds >= 400 * 86400);
  const loc = await get('/api/location');
  assert.equal(loc.json.source, 'browser');
  const tool = await callTool('weather', { lat: 1, lon: 2 });
  assert.equal(tool.isError, true);
  assert.equal(fakes.seen.length, 0);  // nothing left the machine
});
