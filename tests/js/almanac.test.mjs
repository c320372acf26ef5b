// The almanac end to end: the daemon's /api/almanac answers, over a table of
// places and days (the equator to both polar circles, both hemispheres, both
// sides of the date line, polar day and polar night, solstices and
// equinoxes) and client offsets, must equal the closed formulas they are
// specified by (an independent transcription in almanac_formulas.mjs), and
// stay within a few minutes of a high-precision reference (astronomy-engine)
// where the formulas are meant to hold. bench/almanac-accuracy prints the
// errors in full.
//
// Environment: STASHD_BIN (the daemon).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as Astronomy from 'astronomy-engine';

import { almanacOf, parseInstant } from './almanac_formulas.mjs';
import { freePort, startDaemon, stopDaemon, waitReady } from './daemon.mjs';

const STASHD = process.env.STASHD_BIN;
const T = { timeout: 120_000 };

const PLACES = [
  [0, 0], [-0.18, -78.47], [21.31, -157.86], [-23.7, 133.88], [52.37, 4.9], [-33.87, 151.21],
  [-18.14, 178.44], [-13.76, -172.1], [64.15, -21.94], [66.56, 25.73], [-66.56, 140], [69.65, 18.96],
  [78.22, 15.65], [-77.85, 166.67], [89.9, 0], [-89.9, 0],
];
const DATES = ['2024-03-20', '2024-06-21', '2024-09-22', '2024-12-21', '2025-02-14', '2000-01-01', '2037-08-01'];
const OFFSETS = [0, -120, 300, -780, 600];

let root, daemon, base;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'stash-almanac-'));
  fs.writeFileSync(path.join(root, 'kit.json'), JSON.stringify({ kit_version: 1, name: 'almanac', items: [] }));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  ({ daemon } = startDaemon(STASHD, root, port, { ...process.env, STASHD_OFFLINE: '1' }, ['--no-children']));
  await waitReady(base);
});

after(async () => {
  await stopDaemon(daemon);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

async function almanac(lat, lon, date, tzo) {
  const res = await fetch(`${base}/api/almanac?lat=${lat}&lon=${lon}&date=${date}&tzo=${tzo}&climate=0`);
  assert.equal(res.status, 200);
  return res.json();
}

// Instants as fractional milliseconds, other values as they are.
function asNumbers(obj) {
  const out = {};
  for (const [k, v] of Object.entries(obj)) out[k] = typeof v === 'string' && /T\d\d:/.test(v) ? parseInstant(v) : v;
  return out;
}

test('the answers are the formulas, to the millisecond', T, async () => {
  let compared = 0;
  for (const [lat, lon] of PLACES) {
    for (const date of DATES) {
      for (const tzo of OFFSETS) {
        const got = await almanac(lat, lon, date, tzo);
        const want = almanacOf(date, tzo, lat, lon);
        const where = `${lat},${lon} ${date} tzo ${tzo}`;
        for (const part of ['sun', 'moon', 'seasons']) {
          const g = asNumbers(got[part]), w = want[part];
          if (part === 'moon') {
            for (const k of ['next_new', 'next_full']) if (w[k] === null) w[k] = parseInstant('0001-01-01T00:00:00Z');
          }
          assert.deepEqual(Object.keys(g).sort(), Object.keys(w).sort(), `${where} ${part}`);
          for (const [k, v] of Object.entries(w)) {
            if (typeof v === 'number' && !Number.isInteger(v) && k !== 'illumination' && k !== 'phase')
              assert.ok(Math.abs(g[k] - v) <= 1, `${where} ${part}.${k}: ${got[part][k]} vs ${v}`);
            else assert.equal(g[k], v, `${where} ${part}.${k}`);
          }
          compared++;
        }
      }
    }
  }
  assert.equal(compared, PLACES.length * DATES.length * OFFSETS.length * 3);
});

test('close to a high-precision reference where the formulas hold', T, async () => {
  for (const [lat, lon] of PLACES.filter(([lat]) => Math.abs(lat) < 60)) {
    const observer = new Astronomy.Observer(lat, lon, 0);
    for (const date of DATES) {
      const a = await almanac(lat, lon, date, 0);
      const noon = parseInstant(a.sun.solar_noon);
      const rise = Astronomy.SearchRiseSet('Sun', observer, +1, new Date(noon - 12 * 3600e3), 1);
      const set = Astronomy.SearchRiseSet('Sun', observer, -1, new Date(noon), 1);
      const noonRef = Astronomy.SearchHourAngle('Sun', observer, 0, new Date(noon - 6 * 3600e3), +1);
      const where = `${lat},${lon} ${date}`;
      assert.ok(Math.abs(parseInstant(a.sun.sunrise) - rise.date) < 5 * 60e3, `sunrise ${where}`);
      assert.ok(Math.abs(parseInstant(a.sun.sunset) - set.date) < 5 * 60e3, `sunset ${where}`);
      assert.ok(Math.abs(noon - noonRef.time.date) < 3 * 60e3, `noon ${where}`);
      const ill = Astronomy.Illumination('Moon', new Date(Date.parse(date + 'T12:00:00Z'))).phase_fraction;
      assert.ok(Math.abs(a.moon.illumination - ill) < 0.03, `illumination ${where}`);
      const full = Astronomy.SearchMoonPhase(180, new Date(Date.parse(date + 'T12:00:00Z')), 40);
      assert.ok(Math.abs(parseInstant(a.moon.next_full) - full.date) < 8 * 3600e3, `next full ${where}`);
    }
  }
  for (const year of [2000, 2024, 2037]) {
    const a = await almanac(0, 0, `${year}-06-01`, 0);
    const s = Astronomy.Seasons(year);
    const pairs = [['march_equinox', s.mar_equinox], ['june_solstice', s.jun_solstice],
                   ['september_equinox', s.sep_equinox], ['december_solstice', s.dec_solstice]];
    for (const [k, ref] of pairs) assert.ok(Math.abs(parseInstant(a.seasons[k]) - ref.date) < 60e3, `${k} ${year}`);
  }
});

test('polar day and polar night', T, async () => {
  const day = await almanac(78.22, 15.65, '2024-06-21', 0);
  assert.equal(day.sun.polar, 'sun up all day');
  assert.equal(day.sun.day_length_minutes, 1440);
  assert.equal(day.sun.sunrise, undefined);
  const night = await almanac(-77.85, 166.67, '2024-06-21', 0);
  assert.equal(night.sun.polar, 'sun down all day');
  assert.equal(night.sun.day_length_minutes, 0);
  // Over a month at 89.9° N the moon stays up for days and down for days.
  let up = 0, down = 0;
  for (let d = 1; d <= 28; d++) {
    const a = await almanac(89.9, 0, `2024-02-${String(d).padStart(2, '0')}`, 0);
    if (a.moon.always_up) up++;
    if (a.moon.always_down) down++;
    assert.ok(!(a.moon.always_up && a.moon.always_down));
  }
  assert.ok(up > 0 && down > 0, `up ${up}, down ${down}`);
});
