// The pure helpers of the browser interface's more.js (map, today and
// almanac pages), imported as a module in node: bounds and map choice, DEM
// pixels in both encodings, tile maths, the profile maths and the stitching
// of tile pieces, contour intervals, the style, ages, WMO words and the
// almanac cards.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import * as basemaps from '@protomaps/basemaps';

import { esc } from '../../ui/app.js';
import {
  CONTOUR_INTERVALS, absoluteURL, almanacCards, boundsOverlap, buildStyle, chooseMaps, contourInterval, demHeight,
  distanceM, feedLine, findPlaces, fmtAge, fmtMonthDay, lineLengthM, nearestTrails, parsePlace, placeName,
  profilePoints, profileStats, samplePoints, stitchLines, tileAt, trailColour, wmoWord,
} from '../../ui/more.js';

test('bounds overlap: each west edge left of the other east edge, each south below the other north', () => {
  const zermatt = [7.55, 45.88, 7.95, 46.12];
  const cases = [
    [[-180, -85, 180, 85], zermatt, true],
    [zermatt, [7.9, 46.1, 8.2, 46.4], true],   // corners overlap
    [zermatt, [7.95, 45.88, 8.2, 46.12], false], // touching east edge only
    [zermatt, [7.55, 46.12, 7.95, 46.5], false], // touching north edge only
    [zermatt, [8.0, 45.0, 9.0, 47.0], false],    // east of it
    [zermatt, [7.6, 46.2, 7.8, 46.3], false],    // north of it
    [zermatt, [7.6, 45.9, 7.7, 46.0], true],     // inside it
    [zermatt, undefined, false],
    [zermatt, [1, 2, 3], false],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(boundsOverlap(a, b), want, `${JSON.stringify(a)} / ${JSON.stringify(b)}`);
    if (b?.length === 4) assert.equal(boundsOverlap(b, a), want, 'symmetric');
  }
});

test('map choice: by layer role, terrain and trails that overlap the base map, else the first', () => {
  const alps = [7, 45, 9, 47];
  const maps = [
    { id: 'far-dem', layer: 'terrain', bounds: [100, 10, 101, 11] },
    { id: 'alps', layer: 'basemap', bounds: alps },
    { id: 'world', layer: 'basemap', bounds: [-180, -85, 180, 85] },
    { id: 'near-dem', layer: 'terrain', bounds: [7.5, 45.8, 8, 46.2] },
    { id: 'far-trails', layer: 'trails', bounds: [100, 10, 101, 11] },
    { id: 'photo', layer: 'raster' },
  ];
  const c = chooseMaps(maps);
  assert.deepEqual([c.base.id, c.terrain.id, c.trails.id], ['alps', 'near-dem', 'far-trails']);
  assert.equal(c.all.length, 6);
  assert.deepEqual(chooseMaps([{ layer: 'terrain' }]).base, null);
  assert.deepEqual(chooseMaps(null), { base: null, terrain: null, trails: null, all: [] });
});

test('DEM pixels: terrarium and mapbox encodings', () => {
  const cases = [
    [[128, 0, 0], 'terrarium', 0],
    [[0, 0, 0], 'terrarium', -32768],
    [[131, 232, 0], 'terrarium', 1000],
    [[131, 232, 128], 'terrarium', 1000.5],
    [[134, 104, 0], 'anything else', 1640], // unknown encodings are terrarium
    [[1, 134, 160], 'mapbox', 0],
    [[0, 0, 0], 'mapbox', -10000],
    [[1, 173, 176], 'mapbox', 1000],
    [[1, 215, 152], 'mapbox', 2072.8],
  ];
  for (const [[r, g, b], enc, want] of cases) {
    assert.ok(Math.abs(demHeight(r, g, b, enc) - want) < 1e-9, `${r},${g},${b} ${enc}: ${demHeight(r, g, b, enc)}`);
  }
});

test('tile maths: the Web-Mercator tile of a point and where in it', () => {
  assert.deepEqual(tileAt(0, 0, 0), { z: 0, x: 0, y: 0, fx: 0.5, fy: 0.5 });
  const t = tileAt(7.75, 46.0, 12);
  assert.deepEqual([t.x, t.y], [2136, 1457]);
  assert.ok(t.fx >= 0 && t.fx < 1 && t.fy >= 0 && t.fy < 1);
  assert.deepEqual([tileAt(180, 0, 2).x, tileAt(-180, 0, 2).x], [3, 0]); // the east edge stays on the map
  assert.equal(tileAt(0, 89, 3), null);
  assert.equal(tileAt(200, 0, 3), null);
});

test('profile maths: great circles, 81 even samples, lowest, highest and climb', () => {
  // One degree along a meridian on a sphere 12,742 km across.
  assert.ok(Math.abs(distanceM([7, 45], [7, 46]) - 111_194.93) < 0.1);
  // Along a meridian the samples are evenly spaced ...
  const meridian = samplePoints([[7, 46], [7, 46.1]], 81);
  assert.equal(meridian.length, 81);
  for (let i = 1; i < 81; i++) assert.ok(Math.abs(distanceM(meridian[i - 1], meridian[i]) - 11_119.49 / 80) < 0.01);
  // ... and along a bend each leg gets its share, ends included.
  const bend = [[7.0, 46.0], [7.01, 46.0], [7.01, 46.02]];
  const pts = samplePoints(bend, 81);
  assert.deepEqual(pts[0], bend[0]);
  assert.ok(distanceM(pts[80], bend[2]) < 1e-6);
  const firstLeg = pts.filter(([, lat]) => lat === 46.0).length;
  assert.equal(firstLeg, 1 + Math.floor((80 * distanceM(bend[0], bend[1])) / lineLengthM(bend)));
  assert.equal(samplePoints([[1, 2]], 81).length, 81);
  assert.deepEqual(samplePoints([], 81), []);

  const st = profileStats([1000, 1100, 1050, null, 1200, 1150], 2345.678);
  assert.deepEqual(st, { km: '2.35', min: 1000, max: 1200, climb: 250 }); // rises only: 100 + 150
  assert.deepEqual(profileStats([null, null], 10), { km: '0.01', min: null, max: null, climb: null });
  assert.deepEqual(profileStats([900, 800, 700], 500).climb, 0);

  const drawn = profilePoints([10, 20, null, 30], 300, 90).split(' ');
  assert.deepEqual(drawn, ['0.0,86.0', '100.0,45.0', '300.0,4.0']);
  assert.deepEqual(profilePoints([5, 5], 300, 90), '0.0,45.0 300.0,45.0');
});

test('stitching: tile pieces that overlap by a buffer make the line again', () => {
  // A trail crossing three tile columns, cut the way a tiler cuts it: each
  // piece runs on past its tile's edge by a buffer.
  const trail = [[7.70, 46.00], [7.73, 46.01], [7.76, 46.005], [7.79, 46.02], [7.82, 46.03]];
  const cut = (w, e) => {
    const out = [];
    const lerp = (a, b, x) => [x, a[1] + ((b[1] - a[1]) * (x - a[0])) / (b[0] - a[0])];
    for (let i = 0; i < trail.length - 1; i++) {
      const [a, b] = [trail[i], trail[i + 1]];
      if (b[0] < w || a[0] > e) continue;
      if (!out.length) out.push(a[0] < w ? lerp(a, b, w) : a);
      out.push(b[0] > e ? lerp(a, b, e) : b);
    }
    return out;
  };
  const buffer = 0.002;
  const pieces = [cut(7.70, 7.75 + buffer), cut(7.75 - buffer, 7.80 + buffer), cut(7.80 - buffer, 7.82)];
  const want = lineLengthM(trail);
  for (const [name, list, first] of [
    ['in order', pieces, 0],
    ['from the middle', [pieces[1], pieces[2], pieces[0]], 0],
    ['from the end, reversed pieces', [pieces[2], pieces[1].slice().reverse(), pieces[0]], 0],
    ['with a duplicate', [pieces[0], pieces[1], pieces[1].slice(), pieces[2]], 0],
  ]) {
    const line = stitchLines(list, first, 3);
    assert.ok(Math.abs(lineLengthM(line) - want) < 1, `${name}: ${lineLengthM(line)} vs ${want}`);
    const ends = [line[0], line[line.length - 1]].map((p) => Math.min(distanceM(p, trail[0]), distanceM(p, trail[4])));
    assert.ok(ends.every((d) => d < 1), `${name}: ends ${ends}`);
  }
  // A loop comes back to its start without running round twice.
  const loop = [[7.7, 46.0], [7.72, 46.0], [7.72, 46.02], [7.7, 46.02], [7.7, 46.0]];
  const halves = [loop.slice(0, 3), loop.slice(2)];
  assert.ok(Math.abs(lineLengthM(stitchLines(halves, 1)) - lineLengthM(loop)) < 1);
  // A piece elsewhere (another trail of the same name) is not joined.
  assert.ok(Math.abs(lineLengthM(stitchLines([pieces[0], [[8.5, 46.5], [8.6, 46.6]]])) - lineLengthM(pieces[0])) < 1e-6);
  assert.deepEqual(stitchLines([]), []);
});

test('contour intervals by zoom', () => {
  assert.deepEqual(CONTOUR_INTERVALS, {
    9: [500, 2000], 10: [200, 1000], 11: [100, 500], 12: [50, 250], 13: [20, 100], 14: [10, 50],
  });
  const cases = [[8.9, null], [9, [500, 2000]], [9.7, [500, 2000]], [12, [50, 250]], [13.99, [20, 100]], [14, [10, 50]], [17, [10, 50]]];
  for (const [z, want] of cases) assert.deepEqual(contourInterval(z), want, `zoom ${z}`);
});

test('ages: just now, minutes, hours, days', () => {
  const cases = [[0, 'just now'], [119.9, 'just now'], [120, '2 minutes ago'], [7199, '119 minutes ago'],
    [7200, '2 hours ago'], [172_799, '47 hours ago'], [172_800, '2 days ago'], [10 * 86_400, '10 days ago'],
    [undefined, 'just now'], ['abc', 'just now']];
  for (const [s, want] of cases) assert.equal(fmtAge(s), want, String(s));
});

test('WMO condition words', () => {
  const words = {
    0: 'Clear', 1: 'Mostly clear', 2: 'Partly cloudy', 3: 'Overcast', 45: 'Fog', 48: 'Rime fog',
    51: 'Light drizzle', 53: 'Drizzle', 55: 'Heavy drizzle', 61: 'Light rain', 63: 'Rain', 65: 'Heavy rain',
    66: 'Freezing rain', 67: 'Freezing rain', 71: 'Light snow', 73: 'Snow', 75: 'Heavy snow', 77: 'Snow grains',
    80: 'Showers', 81: 'Showers', 82: 'Violent showers', 85: 'Snow showers', 86: 'Snow showers',
    95: 'Thunderstorm', 96: 'Thunderstorm, hail', 99: 'Thunderstorm, hail',
  };
  for (const [code, word] of Object.entries(words)) {
    assert.equal(wmoWord(Number(code)), word, code);
    assert.equal(wmoWord(code), word, `"${code}"`);
  }
  assert.equal(wmoWord(4), 'Code 4');
  assert.equal(wmoWord(null), '');
});

test('places: parsing, names, and the base map search', () => {
  assert.deepEqual(parsePlace('46.5', ' 7.25'), { lat: 46.5, lon: 7.25 });
  for (const [a, b] of [['91', '0'], ['0', '-181'], ['', '3'], ['x', '3'], [null, 1], [undefined, undefined]]) {
    assert.equal(parsePlace(a, b), null, `${a}, ${b}`);
  }
  assert.equal(placeName({ locality: 'Fatih', region: 'Istanbul', country: 'Türkiye' }, 41, 29), 'Fatih, Istanbul, Türkiye');
  assert.equal(placeName({}, 46.00049, 7.7), '46.000, 7.700');

  const pt = (name, lon, lat, extra = {}) => ({ geometry: { type: 'Point', coordinates: [lon, lat] }, properties: { name, ...extra } });
  const features = [
    pt('Zermatt', 7.75, 46.02, { kind: 'locality' }),
    pt('Zermatt', 7.75, 46.02),                                           // the same name again (another tile)
    { geometry: { type: 'Polygon', coordinates: [] }, properties: { name: 'Zermatt valley' } }, // not a point
    pt('Täsch', 7.78, 46.07),
    pt(undefined, 7.7, 46.0, { 'name:en': 'Matterhorn' }),
    ...Array.from({ length: 40 }, (_, i) => pt(`Alp ${i}`, 7, 46)),
  ];
  assert.deepEqual(findPlaces(features, 'ZERM').map((p) => [p.name, p.kind]), [['Zermatt', 'locality']]);
  assert.deepEqual(findPlaces(features, 'matter').map((p) => p.name), ['Matterhorn']);
  assert.equal(findPlaces(features, 'alp').length, 30);
  assert.deepEqual(findPlaces(features, '  '), []);

  const line = (name, coords) => ({ geometry: { type: 'LineString', coordinates: coords }, properties: { name } });
  const near = nearestTrails([
    line('Far', [[7.9, 46.1], [7.95, 46.12]]),
    line('Near', [[7.751, 46.0], [7.8, 46.05]]),
    line('Near', [[7.7505, 46.0]]),                    // a closer vertex of the same trail
    line('', [[7.75, 46.0]]),                          // no name: not listed
  ], [7.75, 46.0], 25);
  assert.deepEqual(near.map((t) => t.name), ['Near', 'Far']);
  assert.equal(near[0].lon, 7.7505);
  assert.equal(nearestTrails(Array.from({ length: 40 }, (_, i) => line(`T${i}`, [[7, 46]])), [7, 46]).length, 25);
});

test('feed freshness line', () => {
  assert.equal(feedLine({ stale: false, fetched_at: 'x', age_seconds: 30 }), 'Updated just now');
  assert.equal(feedLine({ stale: true, fetched_at: 'x', age_seconds: 4000, error: 'offline' }),
               'Saved copy, updated 66 minutes ago (offline)');
  assert.equal(feedLine({ stale: true, error: 'offline' }), 'Not available: offline');
  assert.equal(feedLine(undefined), '');
});

test('style: base map, terrain in either encoding, hillshade and contours below the labels, trails by difficulty', () => {
  const origin = 'http://127.0.0.1:8723';
  const base = { url: '/maps/world.pmtiles' };
  const terrain = { tiles: '/tiles/zermatt%20dem.pmtiles/{z}/{x}/{y}', maxzoom: 12, minzoom: 8, bounds: [7, 45, 8, 46], encoding: 'mapbox' };
  const trails = { url: '/maps/trails.pmtiles', layers: ['trails', 'paths'] };
  const style = buildStyle({ base, terrain, trails, glyphs: true, flavour: 'light', origin, basemaps, contourTiles: 'dem-contour://{z}/{x}/{y}?x' });
  assert.equal(style.sources.protomaps.url, 'pmtiles://http://127.0.0.1:8723/maps/world.pmtiles');
  assert.match(style.sources.protomaps.attribution, /OpenStreetMap.*Protomaps/);
  assert.deepEqual(style.sources.dem, {
    type: 'raster-dem', tiles: ['http://127.0.0.1:8723/tiles/zermatt%20dem.pmtiles/{z}/{x}/{y}'], tileSize: 512,
    maxzoom: 12, encoding: 'mapbox', attribution: 'Mapterhorn', minzoom: 8, bounds: [7, 45, 8, 46],
  });
  assert.equal(style.glyphs, 'http://127.0.0.1:8723/maps/assets/basemaps-assets-main/fonts/{fontstack}/{range}.pbf');
  assert.equal(style.sprite, 'http://127.0.0.1:8723/maps/assets/basemaps-assets-main/sprites/v4/light');

  const ids = style.layers.map((l) => l.id);
  const firstSymbol = style.layers.findIndex((l) => l.type === 'symbol');
  const at = (id) => ids.indexOf(id);
  assert.ok(at('hillshade') > 0 && at('hillshade') < firstSymbol, 'hillshade below the labels');
  assert.ok(at('contours') > at('hillshade') && at('contours') < firstSymbol);
  assert.equal(style.layers[at('hillshade')].paint['hillshade-exaggeration'], 0.35);
  assert.ok(at('trail-lines-paths') < firstSymbol && at('trail-points-trails') < firstSymbol);
  assert.deepEqual(ids.slice(-4), ['contour-labels', 'trail-labels-trails', 'trail-labels-paths', 'track']);
  assert.deepEqual(style.sources.contours.maxzoom, 15);
  assert.deepEqual(style.layers[at('contour-labels')].layout['text-field'], ['concat', ['number-format', ['get', 'ele'], {}], ' m']);
  const trail = style.layers[at('trail-lines-trails')];
  assert.deepEqual(trail.paint['line-width'], ['interpolate', ['linear'], ['zoom'], 10, 1, 15, 3]);
  assert.ok(trail.paint['line-dasharray']);
  assert.equal(style.layers[at('trail-points-paths')].type, 'circle');

  // The colours the match expression gives, and the helper that says them.
  const [, , hard, red, , amber, green] = trail.paint['line-color'];
  assert.deepEqual(hard, ['demanding_mountain_hiking', 'alpine_hiking', 'demanding_alpine_hiking', 'difficult_alpine_hiking']);
  assert.deepEqual([red, amber, green], ['#b4441c', '#8a5a00', '#2f6b3a']);
  assert.deepEqual(['alpine_hiking', 'mountain_hiking', 'hiking', undefined].map((s) => trailColour(s)), [red, amber, green, green]);

  // Any encoding but "mapbox" is terrarium; no glyphs: no labels at all, and
  // no glyph or sprite requests; the dark flavour's sprite.
  const plain = buildStyle({ base, terrain: { ...terrain, encoding: 'terrarium-ish' }, trails: null, glyphs: false,
                             flavour: 'dark', origin, basemaps, contourTiles: null });
  assert.equal(plain.sources.dem.encoding, 'terrarium');
  assert.equal(plain.glyphs, undefined);
  assert.equal(plain.sprite, undefined);
  assert.deepEqual(plain.layers.filter((l) => l.layout?.['text-field']), []);
  assert.equal(plain.sources.contours, undefined);
  assert.equal(plain.sources.trails, undefined);
  assert.equal(buildStyle({ base, terrain, glyphs: true, flavour: 'dark', origin, basemaps }).sprite,
               'http://127.0.0.1:8723/maps/assets/basemaps-assets-main/sprites/v4/dark');
  // Without terrain: no DEM, no hillshade; the track is always there.
  const bare = buildStyle({ base, glyphs: false, flavour: 'light', origin, basemaps });
  assert.deepEqual(Object.keys(bare.sources), ['protomaps', 'track']);
  assert.equal(absoluteURL('/a/{z}', 'http://h:1/'), 'http://h:1/a/{z}');
});

test('almanac cards: sun, moon, seasons in order, showers, climate', () => {
  const h = { esc };
  const text = (html) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim();
  const base = {
    sun: { polar: 'sun up all day', day_length_minutes: 1440, golden_hour: '2024-06-21T20:00:00Z' },
    moon: { phase_name: 'Full moon', illumination: 0.996, always_up: true, next_new: '2024-07-05T22:00:00Z' },
    seasons: { december_solstice: '2024-12-21T09:20:00Z', march_equinox: '2024-03-20T03:06:00Z',
               september_equinox: '2024-09-22T12:43:00Z', june_solstice: '2024-06-20T20:51:00Z' },
    meteor_showers: null,
  };
  const cards = almanacCards(h, base).map(text);
  assert.equal(cards.length, 4);
  assert.match(cards[0], /^Sun sun up all day/);
  assert.match(cards[1], /Full moon Lit 100% Rise up all day/);
  assert.deepEqual([...cards[2].matchAll(/(\w+) (equinox|solstice)/g)].map((m) => m[1]), ['March', 'June', 'September', 'December']);
  assert.equal(cards[3], 'Meteor showers None in the next six weeks.');

  const more = almanacCards(h, {
    ...base,
    meteor_showers: [{ name: 'Perseids <b>', peak: '2024-08-12', zhr: 100, active_now: true, moon_at_peak: 'First quarter' }],
    climate: { monthly: [{ month: 1, tmax_c: 3.2, tmin_c: -4.1, precip_mm: 61.3 }], source: 'x' },
  }).map(text);
  assert.match(more[3], /Perseids &lt;b&gt; \(active now\) peak Mon 12 Aug &middot; up to 100 an hour &middot; moon at peak: First quarter/);
  assert.match(more[4], /^Climate normals Frost is rare here\. Month High Low Rain Jan 3\.2° -4\.1° 61 mm/);
  const frosty = almanacCards(h, { ...base, climate: { last_spring_frost: '04-14', first_fall_frost: '10-21', frost_free_days: 190 } });
  assert.match(text(frosty[4]), /Last spring frost 14 Apr First autumn frost 21 Oct Frost-free days 190/);
  assert.equal(fmtMonthDay('13-01'), '13-01');
  assert.match(text(almanacCards(h, { ...base, climate_error: 'offline; climate normals are fetched ...' })[4]),
               /Climate normals offline; climate normals/);
});
