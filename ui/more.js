// The map, today and almanac pages. app.js installs them into its router
// and hands over its helpers:
//   $(selector, root)  element finder
//   esc(text)          text made safe for HTML
//   qs(params)         "?a=1&b=2" from an object
//   api(path, opts)    a call to the daemon (JSON or text; errors thrown)
//   post(path, body)   a JSON POST
//   view               the page's element
//   onLeave(fn)        runs fn when the page is left
//
// The helpers above the "Pages" line touch no DOM, so the tests import this
// module in node.

// ---------------------------------------------------------------------------
// Words and numbers

const WMO = {
  0: 'Clear', 1: 'Mostly clear', 2: 'Partly cloudy', 3: 'Overcast', 45: 'Fog', 48: 'Rime fog',
  51: 'Light drizzle', 53: 'Drizzle', 55: 'Heavy drizzle', 61: 'Light rain', 63: 'Rain', 65: 'Heavy rain',
  66: 'Freezing rain', 67: 'Freezing rain', 71: 'Light snow', 73: 'Snow', 75: 'Heavy snow', 77: 'Snow grains',
  80: 'Showers', 81: 'Showers', 82: 'Violent showers', 85: 'Snow showers', 86: 'Snow showers',
  95: 'Thunderstorm', 96: 'Thunderstorm, hail', 99: 'Thunderstorm, hail',
};

// The condition word of a WMO weather code; unknown codes say so.
export function wmoWord(code) {
  if (code === null || code === undefined || code === '') return '';
  return WMO[Number(code)] ?? `Code ${code}`;
}

// How long ago, from seconds: "just now" under two minutes, then whole
// minutes under two hours, hours under two days, else days.
export function fmtAge(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s < 120) return 'just now';
  if (s < 7200) return `${Math.floor(s / 60)} minutes ago`;
  if (s < 172_800) return `${Math.floor(s / 3600)} hours ago`;
  return `${Math.floor(s / 86_400)} days ago`;
}

// A place from two texts or numbers, or null when either is not a number
// in range.
export function parsePlace(lat, lon) {
  if (lat === null || lat === undefined || lon === null || lon === undefined) return null;
  if (String(lat).trim() === '' || String(lon).trim() === '') return null;
  const a = Number(lat);
  const o = Number(lon);
  if (!Number.isFinite(a) || !Number.isFinite(o) || Math.abs(a) > 90 || Math.abs(o) > 180) return null;
  return { lat: a, lon: o };
}

// The heading of a place: locality, region and country, else "lat, lon".
export function placeName(place, lat, lon) {
  const parts = [place?.locality, place?.region, place?.country].filter((p) => typeof p === 'string' && p.trim());
  if (parts.length) return parts.join(', ');
  return `${Number(lat).toFixed(3)}, ${Number(lon).toFixed(3)}`;
}

// "9 h 15 min" from minutes.
export function fmtDuration(minutes) {
  const m = Math.max(0, Math.round(Number(minutes) || 0));
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

const pad2 = (n) => String(n).padStart(2, '0');
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// An instant as this computer's local "HH:MM", or "" when there is none.
export function fmtTime(iso) {
  const d = new Date(iso ?? NaN);
  if (Number.isNaN(d.getTime())) return '';
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// An instant as the local "Thu 24 Dec".
export function fmtDay(iso) {
  const d = new Date(iso ?? NaN);
  if (Number.isNaN(d.getTime())) return '';
  return `${WEEKDAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

// A calendar date "YYYY-MM-DD" (a forecast day, the place's own) as
// "Thu 24 Dec", whatever this computer's zone.
export function fmtDate(ymd) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(ymd ?? ''));
  if (!m) return String(ymd ?? '');
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  return `${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
}

// "MM-DD" as "10 May".
export function fmtMonthDay(md) {
  const m = /^(\d{2})-(\d{2})$/.exec(String(md ?? ''));
  if (!m || +m[1] < 1 || +m[1] > 12) return String(md ?? '');
  return `${+m[2]} ${MONTHS[+m[1] - 1]}`;
}

// Today on this computer as "YYYY-MM-DD".
export function localDate(d = new Date()) {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

// A number with a fixed count of decimals, or "–" when it is none.
export function num(v, decimals = 0) {
  const n = Number(v);
  return v === null || v === undefined || v === '' || !Number.isFinite(n) ? '–' : n.toFixed(decimals);
}

// The US AQI band of a value.
export function aqiWord(v) {
  const n = Number(v);
  if (v === null || v === undefined || !Number.isFinite(n)) return '';
  if (n <= 50) return 'good';
  if (n <= 100) return 'moderate';
  if (n <= 150) return 'unhealthy for sensitive groups';
  if (n <= 200) return 'unhealthy';
  if (n <= 300) return 'very unhealthy';
  return 'hazardous';
}

// How fresh a feed object is, from its common head: an age, a saved copy
// with its reason, or why there is nothing.
export function feedLine(f) {
  if (!f || typeof f !== 'object') return '';
  if (f.fetched_at === undefined) return f.error ? `Not available: ${f.error}` : '';
  const age = fmtAge(f.age_seconds);
  if (f.stale) return `Saved copy, updated ${age}${f.error ? ` (${f.error})` : ''}`;
  return `Updated ${age}`;
}

// ---------------------------------------------------------------------------
// Map maths

// Whether two [west, south, east, north] boxes overlap: each west edge left
// of the other's east edge, each south edge below the other's north edge.
export function boundsOverlap(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length < 4 || b.length < 4) return false;
  return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
}

// The maps of /api/maps sorted by role, with the terrain and trail maps
// the page uses: the first whose bounds overlap the base map's, else the
// first of their kind.
export function chooseMaps(list) {
  const maps = Array.isArray(list) ? list : [];
  const of = (layer) => maps.filter((m) => m?.layer === layer);
  const base = of('basemap')[0] ?? null;
  const pick = (kind) => {
    const all = of(kind);
    return (base?.bounds && all.find((m) => boundsOverlap(m.bounds, base.bounds))) || all[0] || null;
  };
  return { base, terrain: pick('terrain'), trails: pick('trails'), all: maps };
}

// Metres of height from one DEM pixel. "mapbox" is Mapbox Terrain-RGB;
// anything else is Terrarium.
export function demHeight(r, g, b, encoding) {
  if (encoding === 'mapbox') return -10000 + (r * 65536 + g * 256 + b) * 0.1;
  return r * 256 + g + b / 256 - 32768;
}

// The Web-Mercator tile of a point at zoom z, and where in the tile it lies
// (fx, fy from 0 to 1); null outside the mercator world.
export function tileAt(lon, lat, z) {
  if (!(Math.abs(lat) < 85.0511287) || !(Math.abs(lon) <= 180)) return null;
  const n = 2 ** z;
  const x = ((lon + 180) / 360) * n;
  const r = (lat * Math.PI) / 180;
  const y = ((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * n;
  const tx = Math.min(n - 1, Math.floor(x));
  const ty = Math.min(n - 1, Math.floor(y));
  return { z, x: tx, y: ty, fx: x - tx, fy: y - ty };
}

// Great-circle metres between [lon, lat] points (Earth's diameter 12,742 km).
export function distanceM(a, b) {
  const rad = Math.PI / 180;
  const dLat = (b[1] - a[1]) * rad;
  const dLon = (b[0] - a[0]) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a[1] * rad) * Math.cos(b[1] * rad) * Math.sin(dLon / 2) ** 2;
  return 12_742_000 * Math.atan2(Math.sqrt(h), Math.sqrt(1 - h));
}

export function lineLengthM(coords) {
  let d = 0;
  for (let i = 1; i < coords.length; i++) d += distanceM(coords[i - 1], coords[i]);
  return d;
}

// n points evenly spaced along a line of [lon, lat] points, ends included.
export function samplePoints(coords, n = 81) {
  if (!coords?.length) return [];
  if (coords.length === 1) return Array.from({ length: n }, () => coords[0]);
  const cum = [0];
  for (let i = 1; i < coords.length; i++) cum.push(cum[i - 1] + distanceM(coords[i - 1], coords[i]));
  const total = cum[cum.length - 1];
  const out = [];
  let seg = 1;
  for (let i = 0; i < n; i++) {
    const d = (total * i) / (n - 1);
    while (seg < coords.length - 1 && cum[seg] < d) seg++;
    const span = cum[seg] - cum[seg - 1];
    const t = span > 0 ? Math.min(1, Math.max(0, (d - cum[seg - 1]) / span)) : 0;
    const a = coords[seg - 1];
    const b = coords[seg];
    out.push([a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t]);
  }
  return out;
}

// The figures of a profile: length in km with two decimals, the lowest and
// highest height and the climb (rises only) in whole metres. Heights that
// are unknown (null) are left out.
export function profileStats(heights, lengthM) {
  const known = heights.filter((h) => typeof h === 'number' && Number.isFinite(h));
  const km = (lengthM / 1000).toFixed(2);
  if (!known.length) return { km, min: null, max: null, climb: null };
  let climb = 0;
  for (let i = 1; i < known.length; i++) if (known[i] > known[i - 1]) climb += known[i] - known[i - 1];
  return { km, min: Math.round(Math.min(...known)), max: Math.round(Math.max(...known)), climb: Math.round(climb) };
}

// The SVG polyline points of a profile drawn width × height (unknown heights
// skipped); a flat profile is drawn along the middle.
export function profilePoints(heights, width = 300, height = 90) {
  const known = heights.filter((h) => typeof h === 'number' && Number.isFinite(h));
  if (!known.length) return '';
  const lo = Math.min(...known);
  const hi = Math.max(...known);
  const margin = 4;
  const out = [];
  heights.forEach((h, i) => {
    if (typeof h !== 'number' || !Number.isFinite(h)) return;
    const x = heights.length > 1 ? (i * width) / (heights.length - 1) : 0;
    const y = hi > lo ? height - margin - ((h - lo) / (hi - lo)) * (height - 2 * margin) : height / 2;
    out.push(`${x.toFixed(1)},${y.toFixed(1)}`);
  });
  return out.join(' ');
}

// Contour spacing by zoom, minor and major, in metres.
export const CONTOUR_INTERVALS = {
  9: [500, 2000], 10: [200, 1000], 11: [100, 500], 12: [50, 250], 13: [20, 100], 14: [10, 50],
};

// The contour spacing [minor, major] at a zoom: that of the highest listed
// zoom at or below it; none below the first.
export function contourInterval(zoom) {
  let got = null;
  for (const z of Object.keys(CONTOUR_INTERVALS).map(Number).sort((a, b) => a - b)) {
    if (zoom >= z) got = CONTOUR_INTERVALS[z];
  }
  return got;
}

// Trail colours by SAC difficulty: the hardest grades in the signal red,
// mountain hiking in amber, everything else green.
const SAC_HARD = ['demanding_mountain_hiking', 'alpine_hiking', 'demanding_alpine_hiking', 'difficult_alpine_hiking'];
const PALETTE = {
  light: { red: '#b4441c', amber: '#8a5a00', green: '#2f6b3a', blue: '#2563b0', track: '#b4441c', contour: '#8a6a45' },
  dark: { red: '#e0703f', amber: '#e0b04f', green: '#7fbf87', blue: '#6fa8e8', track: '#e0703f', contour: '#c8a57a' },
};

export function trailColour(sac, flavour = 'light') {
  const p = PALETTE[flavour] ?? PALETTE.light;
  if (SAC_HARD.includes(sac)) return p.red;
  if (sac === 'mountain_hiking') return p.amber;
  return p.green;
}

const SAC_WORDS = {
  hiking: 'T1, hiking', mountain_hiking: 'T2, mountain hiking', demanding_mountain_hiking: 'T3, demanding mountain hiking',
  alpine_hiking: 'T4, alpine hiking', demanding_alpine_hiking: 'T5, demanding alpine hiking',
  difficult_alpine_hiking: 'T6, difficult alpine hiking',
};

export function sacWords(sac) {
  if (!sac) return 'not given';
  return SAC_WORDS[sac] ?? String(sac).replace(/_/g, ' ');
}

// The nearest point of a line to p, in metres (flat maths within a
// segment, which is plenty at the lengths of tile pieces).
function nearestOnLine(line, p) {
  const k = Math.cos((p[1] * Math.PI) / 180);
  let best = { dist: Infinity, seg: 0, point: line[0] };
  for (let i = 0; i < line.length - 1; i++) {
    const a = line[i];
    const b = line[i + 1];
    const dx = (b[0] - a[0]) * k;
    const dy = b[1] - a[1];
    const len = dx * dx + dy * dy;
    let t = len > 0 ? (((p[0] - a[0]) * k) * dx + (p[1] - a[1]) * dy) / len : 0;
    t = Math.max(0, Math.min(1, t));
    const q = [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
    const d = distanceM(p, q);
    if (d < best.dist) best = { dist: d, seg: i, point: q };
  }
  if (line.length === 1) best = { dist: distanceM(p, line[0]), seg: 0, point: line[0] };
  return best;
}

// One line from the pieces a trail is cut into by the map's tiles. Pieces
// of neighbouring tiles overlap by the tiles' buffer, so the line is grown
// from the first piece at both ends: a piece on which an end lies (within
// tol metres) continues it from that point on, in the direction that does
// not run back along the line. Pieces wholly inside the line are dropped.
export function stitchLines(pieces, first = 0, tol = 3) {
  const lines = pieces.filter((p) => Array.isArray(p) && p.length >= 2);
  if (!lines.length) return [];
  const start = Math.min(Math.max(0, first), lines.length - 1);
  let chain = lines[start].slice();
  const used = new Set([start]);
  const onChain = (pt) => nearestOnLine(chain, pt).dist <= tol;
  const grow = (atEnd) => {
    for (let guard = 0; guard < lines.length; guard++) {
      const tip = atEnd ? chain[chain.length - 1] : chain[0];
      let taken = false;
      for (let i = 0; i < lines.length && !taken; i++) {
        if (used.has(i)) continue;
        const p = lines[i];
        const hit = nearestOnLine(p, tip);
        if (hit.dist > tol) continue;
        const forward = [hit.point, ...p.slice(hit.seg + 1)];
        const backward = [hit.point, ...p.slice(0, hit.seg + 1).reverse()];
        // A part leads away when its first point clear of the tip is off the line.
        const fresh = (part) => {
          const next = part.find((q) => distanceM(q, tip) > tol);
          return next !== undefined && !onChain(next);
        };
        const options = [forward, backward].filter(fresh);
        used.add(i);
        if (!options.length) continue; // wholly inside the line already
        const part = options.sort((a, b) => lineLengthM(b) - lineLengthM(a))[0].slice(1);
        chain = atEnd ? chain.concat(part) : part.reverse().concat(chain);
        taken = true;
      }
      if (!taken) return;
    }
  };
  grow(true);
  grow(false);
  return chain;
}

// Named point features of the base map whose name holds the query (without
// regard to case), each name once, at most limit of them.
export function findPlaces(features, query, limit = 30) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return [];
  const seen = new Set();
  const out = [];
  for (const f of features ?? []) {
    if (f?.geometry?.type !== 'Point') continue;
    const name = f.properties?.name ?? f.properties?.['name:en'];
    const en = f.properties?.['name:en'];
    const hay = [name, en].filter((n) => typeof n === 'string').map((n) => n.toLowerCase());
    if (!hay.some((n) => n.includes(q)) || typeof name !== 'string' || seen.has(name)) continue;
    seen.add(name);
    out.push({ name, kind: f.properties?.kind ?? '', lon: f.geometry.coordinates[0], lat: f.geometry.coordinates[1] });
    if (out.length >= limit) break;
  }
  return out;
}

// Every [lon, lat] vertex of a point, line or polygon geometry.
function vertices(g) {
  if (!g) return [];
  switch (g.type) {
    case 'Point': return [g.coordinates];
    case 'LineString': case 'MultiPoint': return g.coordinates;
    case 'MultiLineString': case 'Polygon': return g.coordinates.flat();
    case 'MultiPolygon': return g.coordinates.flat(2);
    default: return [];
  }
}

// Trail names by their smallest distance from any vertex to p, nearest
// first, at most limit; each with that nearest vertex.
export function nearestTrails(features, p, limit = 25) {
  const best = new Map();
  for (const f of features ?? []) {
    const name = f?.properties?.name;
    if (typeof name !== 'string' || !name.trim()) continue;
    for (const v of vertices(f.geometry)) {
      const d = distanceM(p, v);
      const had = best.get(name);
      if (!had || d < had.dist) best.set(name, { name, dist: d, lon: v[0], lat: v[1] });
    }
  }
  return [...best.values()].sort((a, b) => a.dist - b.dist).slice(0, limit);
}

// "850 m" or "3.4 km".
export function fmtDistance(m) {
  return m < 1000 ? `${Math.round(m)} m` : `${(m / 1000).toFixed(1)} km`;
}

// A path of the daemon as a whole URL. Kept as text, not parsed: tile
// templates hold "{z}" that the map library fills in.
export function absoluteURL(path, origin) {
  const p = String(path ?? '');
  return p.startsWith('/') && !p.startsWith('//') ? String(origin).replace(/\/+$/, '') + p : p;
}

// Where the style's glyphs and sprites live on the kit.
export const ASSETS = '/maps/assets/basemaps-assets-main';
export const GLYPH_PROBE = `${ASSETS}/fonts/Noto%20Sans%20Regular/0-255.pbf`;

// The map style. basemaps is the Protomaps styles library; origin makes
// the kit's paths absolute (the map library's workers need whole URLs);
// contourTiles is the contour source's tile URL, or none.
export function buildStyle({ base, terrain, trails, glyphs, flavour, origin, basemaps, contourTiles }) {
  const abs = (p) => absoluteURL(p, origin);
  const colours = PALETTE[flavour] ?? PALETTE.light;
  const style = {
    version: 8,
    sources: {
      protomaps: {
        type: 'vector', url: `pmtiles://${abs(base.url)}`,
        attribution: '<a href="https://openstreetmap.org/copyright">© OpenStreetMap</a> · <a href="https://protomaps.com">Protomaps</a>',
      },
    },
    layers: basemaps.layers('protomaps', basemaps.namedFlavor(flavour), glyphs ? { lang: 'en' } : undefined),
  };
  if (glyphs) {
    style.glyphs = `${abs(ASSETS)}/fonts/{fontstack}/{range}.pbf`;
    style.sprite = `${abs(ASSETS)}/sprites/v4/${flavour}`;
  }
  const below = [];
  const above = [];
  if (terrain) {
    const dem = {
      type: 'raster-dem', tiles: [abs(terrain.tiles)], tileSize: 512,
      maxzoom: terrain.maxzoom, encoding: terrain.encoding === 'mapbox' ? 'mapbox' : 'terrarium',
      attribution: 'Mapterhorn',
    };
    if (terrain.minzoom) dem.minzoom = terrain.minzoom;
    if (terrain.bounds) dem.bounds = terrain.bounds;
    style.sources.dem = dem;
    style.sources.dem3d = { ...dem };
    below.push({
      id: 'hillshade', type: 'hillshade', source: 'dem',
      paint: {
        'hillshade-exaggeration': 0.35,
        'hillshade-shadow-color': flavour === 'dark' ? '#000000' : '#473b24',
        'hillshade-highlight-color': flavour === 'dark' ? '#3d3a2f' : '#ffffff',
      },
    });
    if (contourTiles) {
      style.sources.contours = { type: 'vector', tiles: [contourTiles], maxzoom: 15 };
      if (terrain.bounds) style.sources.contours.bounds = terrain.bounds;
      below.push({
        id: 'contours', type: 'line', source: 'contours', 'source-layer': 'contours',
        paint: {
          'line-color': colours.contour,
          'line-opacity': ['match', ['get', 'level'], 1, 0.75, 0.45],
          'line-width': ['match', ['get', 'level'], 1, 1.1, 0.6],
        },
      });
      if (glyphs) {
        above.push({
          id: 'contour-labels', type: 'symbol', source: 'contours', 'source-layer': 'contours',
          filter: ['>', ['get', 'level'], 0],
          layout: {
            'symbol-placement': 'line', 'text-size': 10, 'text-font': ['Noto Sans Regular'],
            'text-field': ['concat', ['number-format', ['get', 'ele'], {}], ' m'],
          },
          paint: { 'text-color': colours.contour, 'text-halo-color': flavour === 'dark' ? '#17160f' : '#f4f1e8', 'text-halo-width': 1 },
        });
      }
    }
  }
  if (trails) {
    style.sources.trails = { type: 'vector', url: `pmtiles://${abs(trails.url)}` };
    for (const layer of trailLayers(trails)) {
      below.push({
        id: `trail-lines-${layer}`, type: 'line', source: 'trails', 'source-layer': layer,
        filter: ['==', ['geometry-type'], 'LineString'],
        layout: { 'line-cap': 'butt', 'line-join': 'round' },
        paint: {
          'line-color': ['match', ['get', 'sac_scale'], SAC_HARD, colours.red, 'mountain_hiking', colours.amber, colours.green],
          'line-width': ['interpolate', ['linear'], ['zoom'], 10, 1, 15, 3],
          'line-dasharray': [2, 1],
        },
      });
      below.push({
        id: `trail-points-${layer}`, type: 'circle', source: 'trails', 'source-layer': layer,
        filter: ['==', ['geometry-type'], 'Point'],
        paint: { 'circle-radius': 3, 'circle-color': colours.blue, 'circle-stroke-width': 1, 'circle-stroke-color': '#ffffff' },
      });
      if (glyphs) {
        above.push({
          id: `trail-labels-${layer}`, type: 'symbol', source: 'trails', 'source-layer': layer, minzoom: 12,
          filter: ['==', ['geometry-type'], 'LineString'],
          layout: { 'symbol-placement': 'line', 'text-field': ['get', 'name'], 'text-size': 11, 'text-font': ['Noto Sans Italic'] },
          paint: { 'text-color': flavour === 'dark' ? '#ebe6d6' : '#1d1b16', 'text-halo-color': flavour === 'dark' ? '#17160f' : '#f4f1e8', 'text-halo-width': 1.2 },
        });
      }
    }
  }
  style.sources.track = { type: 'geojson', data: { type: 'FeatureCollection', features: [] } };
  above.push({
    id: 'track', type: 'line', source: 'track',
    layout: { 'line-cap': 'round', 'line-join': 'round' },
    paint: { 'line-color': colours.track, 'line-width': 4, 'line-opacity': 0.85 },
  });
  const firstSymbol = style.layers.findIndex((l) => l.type === 'symbol');
  const at = firstSymbol < 0 ? style.layers.length : firstSymbol;
  style.layers.splice(at, 0, ...below);
  style.layers.push(...above);
  return style;
}

// The vector layers of a trails map that hold its trails.
export function trailLayers(trails) {
  return Array.isArray(trails?.layers) && trails.layers.length ? trails.layers : ['trails'];
}

// ---------------------------------------------------------------------------
// Pages (browser only below this line)

export function installMore(h) {
  return {
    brief: (params) => todayPage(h, params),
    map: (params) => mapPage(h, params),
    almanac: (params) => almanacPage(h, params),
  };
}

const HERE_KEY = 'fern.here';

function storedPlace() {
  try {
    const v = JSON.parse(localStorage.getItem(HERE_KEY) ?? 'null');
    return parsePlace(v?.lat, v?.lon);
  } catch {
    return null;
  }
}

function storePlace(p) {
  try {
    localStorage.setItem(HERE_KEY, JSON.stringify({ lat: p.lat, lon: p.lon }));
  } catch {
    // storage may be off: the place then lives in the address only
  }
}

// Goes to a route; the same route again draws the page anew.
function go(hash) {
  if (location.hash === hash) window.dispatchEvent(new HashChangeEvent('hashchange'));
  else location.hash = hash;
}

function errorBox(h, e) {
  return `<p class="error" data-failed>${h.esc(e?.message || String(e))}</p>`;
}

// A page's view of itself: whether it is still shown.
function pageLife(h) {
  let gone = false;
  h.onLeave(() => {
    gone = true;
  });
  return () => !gone;
}

// The browser's position as {lat, lon, ele?}, or an Error after limit ms.
function position(limit, highAccuracy = false) {
  return new Promise((resolve) => {
    if (!navigator.geolocation) {
      resolve(new Error('This browser gives no position.'));
      return;
    }
    const timer = setTimeout(() => resolve(new Error('No position in time.')), limit);
    navigator.geolocation.getCurrentPosition(
      (p) => {
        clearTimeout(timer);
        resolve({ lat: p.coords.latitude, lon: p.coords.longitude });
      },
      (e) => {
        clearTimeout(timer);
        resolve(new Error(e.message || 'The browser gave no position.'));
      },
      { timeout: limit, maximumAge: 60_000, enableHighAccuracy: highAccuracy },
    );
  });
}

// The place of a page: the route's (then remembered), else the remembered
// one, else what the kit knows (a recent position from this browser or the
// home place of the settings), else none.
async function pagePlace(h, params) {
  const fromRoute = parsePlace(params.lat, params.lon);
  if (fromRoute) {
    storePlace(fromRoute);
    return fromRoute;
  }
  const stored = storedPlace();
  if (stored) return stored;
  try {
    const known = await h.api('/api/location');
    return parsePlace(known?.lat, known?.lon);
  } catch (e) {
    if (e?.name === 'AbortError') throw e;
    return null;
  }
}

// The place bar: latitude, longitude, "Go" and "Here"; wirePlaceBar makes
// them go to route(place, form), the page's route for a place.
function placeBar(h, place, extra = '') {
  const v = (x) => (x === undefined || x === null ? '' : h.esc(String(x)));
  return `<form class="placebar" id="placebar" novalidate>
      <label>Latitude <input name="lat" inputmode="decimal" autocomplete="off" spellcheck="false"
        value="${v(place?.lat)}" placeholder="-90 to 90"></label>
      <label>Longitude <input name="lon" inputmode="decimal" autocomplete="off" spellcheck="false"
        value="${v(place?.lon)}" placeholder="-180 to 180"></label>
      ${extra}
      <button type="submit">Go</button>
      <button type="button" class="secondary" id="here">Here</button>
    </form>
    <p class="msg" id="place-msg" aria-live="polite"></p>`;
}

function wirePlaceBar(h, route) {
  const form = h.$('#placebar');
  const msg = h.$('#place-msg');
  const say = (text, failed) => {
    msg.className = failed ? 'msg error' : 'msg';
    msg.textContent = text;
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const p = parsePlace(form.elements.lat.value, form.elements.lon.value);
    if (!p) {
      say('Give a latitude from -90 to 90 and a longitude from -180 to 180.', true);
      return;
    }
    storePlace(p);
    go(route(p, form));
  });
  const here = h.$('#here');
  here.addEventListener('click', async () => {
    here.disabled = true;
    say('Asking the browser where this computer is…');
    const pos = await position(10_000);
    here.disabled = false;
    if (pos instanceof Error) {
      say(`Could not get a position: ${pos.message}`, true);
      return;
    }
    const p = { lat: Math.round(pos.lat * 1000) / 1000, lon: Math.round(pos.lon * 1000) / 1000 };
    storePlace(p);
    try {
      await h.post('/api/location', p);
    } catch {
      // the page still works for this place
    }
    say('');
    go(route(p, form));
  });
}

const tzo = () => new Date().getTimezoneOffset();

// ---- Today

function todayPage(h, params) {
  h.view.innerHTML = `<h1 class="page-title">Today</h1><div id="today-bar"></div>
    <div id="brief" aria-live="polite"><p class="muted">Finding the place&hellip;</p></div>`;
  const alive = pageLife(h);
  const route = (p) => `#/brief${h.qs({ lat: p.lat, lon: p.lon })}`;
  pagePlace(h, params)
    .then((place) => {
      if (!alive()) return;
      h.$('#today-bar').innerHTML = placeBar(h, place);
      wirePlaceBar(h, route);
      const box = h.$('#brief');
      if (!place) {
        box.innerHTML = `<p class="notice">Where is the kit? Press <strong>Here</strong> to use this computer's
          position, or enter a latitude and longitude. A home place in <a href="#/settings">Settings</a>
          is used when nothing else is known.</p>`;
        return;
      }
      box.innerHTML = '<p class="muted">Gathering the weather, alerts and the sky&hellip;</p>';
      return h.api(`/api/brief${h.qs({ tzo: tzo(), lat: place.lat, lon: place.lon })}`).then((b) => {
        if (alive()) box.innerHTML = briefHTML(h, b);
      });
    })
    .catch((e) => {
      if (!alive() || e?.name === 'AbortError') return;
      h.$('#brief').innerHTML = `${errorBox(h, e)}<p class="hint">Press <strong>Here</strong> or enter a
        latitude and longitude.</p>`;
    });
}

function card(h, title, body, meta = '') {
  return `<section class="card"><h3>${h.esc(title)}</h3>${body}${meta ? `<p class="card-meta">${h.esc(meta)}</p>` : ''}</section>`;
}

function rows(h, list) {
  const shown = list.filter(([, v]) => v !== '' && v !== null && v !== undefined);
  return `<dl class="facts">${shown.map(([k, v]) => `<dt>${h.esc(k)}</dt><dd>${h.esc(v)}</dd>`).join('')}</dl>`;
}

// An outside link, kept only when it is plainly a web address.
function outsideLink(h, url, text) {
  const u = String(url ?? '');
  return /^https?:\/\/[^\s"'<>]+$/i.test(u) ? `<a href="${h.esc(u)}" target="_blank" rel="noopener noreferrer">${h.esc(text)}</a>` : '';
}

function briefHTML(h, b) {
  const parts = [];
  parts.push(`<h2 class="place-head">${h.esc(placeName(b.place, b.lat, b.lon))}</h2>
    <p class="where">${h.esc(`${num(b.lat, 3)}, ${num(b.lon, 3)}`)} &middot; ${b.online ? 'online' : 'offline: saved data where the kit has it'}</p>`);
  for (const a of b.alerts?.alerts ?? []) {
    parts.push(`<div class="alert">
      <p class="alert-head"><strong>${h.esc(a.event || 'Alert')}</strong>${a.severity ? ` <span class="tag">${h.esc(a.severity)}</span>` : ''}</p>
      ${a.headline ? `<p>${h.esc(a.headline)}</p>` : ''}
      ${a.instruction ? `<details><summary>What to do</summary><p class="pre">${h.esc(a.instruction)}</p></details>` : ''}
    </div>`);
  }
  const adv = b.travel_advisory ?? {};
  if (Number(adv.level) >= 3) {
    parts.push(`<div class="banner">Travel advisory, level ${h.esc(adv.level)}: ${h.esc(adv.title || '')}</div>`);
  }
  parts.push(weatherHTML(h, b.weather ?? {}));
  const cards = [airCard(h, b.air_quality), quakesCard(h, b.quakes), spaceCard(h, b.space_weather), adviceCard(h, adv)];
  parts.push(`<div class="cards">${cards.join('')}</div>`);
  if (b.almanac) parts.push(`<h2>Sky and season</h2><div class="cards">${almanacCards(h, b.almanac).join('')}</div>`);
  return parts.join('');
}

function weatherHTML(h, w) {
  const f = w.forecast;
  if (!f) {
    return `<section class="weather"><h2>Weather</h2>${errorBox(h, new Error(w.error || 'No forecast for this place.'))}</section>`;
  }
  const c = f.current ?? {};
  const u = f.current_units ?? {};
  const unit = (k, fallback) => u[k] ?? fallback;
  const now = f.current
    ? `<div class="now">
        <p class="temp">${h.esc(num(c.temperature_2m, 0))}<span>${h.esc(unit('temperature_2m', '°C'))}</span></p>
        <div><p class="cond">${h.esc(wmoWord(c.weather_code))}</p>
        ${rows(h, [
          ['Feels like', c.apparent_temperature !== undefined ? `${num(c.apparent_temperature, 0)} ${unit('apparent_temperature', '°C')}` : ''],
          ['Wind', c.wind_speed_10m !== undefined ? `${num(c.wind_speed_10m, 0)} ${unit('wind_speed_10m', 'km/h')}${c.wind_gusts_10m !== undefined ? `, gusts ${num(c.wind_gusts_10m, 0)}` : ''}` : ''],
          ['Humidity', c.relative_humidity_2m !== undefined ? `${num(c.relative_humidity_2m, 0)} ${unit('relative_humidity_2m', '%')}` : ''],
        ])}</div>
      </div>`
    : '';
  const d = f.daily ?? {};
  const days = Array.isArray(d.time) ? d.time : [];
  const cols = days
    .map((day, i) => `<li class="day">
        <span class="dname">${h.esc(fmtDate(day))}</span>
        <span class="dcond">${h.esc(wmoWord(d.weather_code?.[i]))}</span>
        <span class="drange">${h.esc(num(d.temperature_2m_min?.[i], 0))}&thinsp;/&thinsp;${h.esc(num(d.temperature_2m_max?.[i], 0))}°</span>
        <span class="drain">${d.precipitation_probability_max?.[i] !== undefined && d.precipitation_probability_max?.[i] !== null ? `rain ${h.esc(num(d.precipitation_probability_max[i], 0))}%` : ''}</span>
      </li>`)
    .join('');
  const stale = w.stale
    ? `<p class="stale-note">${h.esc(w.note || 'A saved forecast.')} Saved ${h.esc(fmtAge(w.age_seconds))}.</p>`
    : `<p class="card-meta">Forecast updated ${h.esc(fmtAge(w.age_seconds))}${w.source ? ` from ${h.esc(w.source)}` : ''}.</p>`;
  return `<section class="weather"><h2>Weather</h2>${stale}${now}${cols ? `<ol class="days">${cols}</ol>` : ''}</section>`;
}

function airCard(h, a) {
  const c = a?.current;
  const u = a?.units ?? {};
  const body = c
    ? rows(h, [
        ['US AQI', c.us_aqi !== undefined ? `${num(c.us_aqi, 0)} (${aqiWord(c.us_aqi)})` : ''],
        ['PM2.5', c.pm2_5 !== undefined ? `${num(c.pm2_5, 1)} ${u.pm2_5 ?? ''}`.trim() : ''],
        ['PM10', c.pm10 !== undefined ? `${num(c.pm10, 1)} ${u.pm10 ?? ''}`.trim() : ''],
        ['UV index', c.uv_index !== undefined ? num(c.uv_index, 1) : ''],
      ])
    : '<p class="muted">No air-quality reading.</p>';
  return card(h, 'Air', body, feedLine(a));
}

function quakesCard(h, q) {
  const list = Array.isArray(q?.quakes) ? q.quakes.slice(0, 5) : [];
  const body = list.length
    ? `<ul class="quakes">${list
        .map((x) => {
          const age = Number.isNaN(Date.parse(x.time)) ? '' : fmtAge((Date.now() - Date.parse(x.time)) / 1000);
          return `<li><span class="mag">M ${h.esc(num(x.mag, 1))}</span> ${h.esc(x.place || '')}
            <span class="sub">${h.esc(num(x.distance_km, 0))} km away &middot; ${h.esc(age)}${x.tsunami ? ' &middot; tsunami flag set' : ''}</span></li>`;
        })
        .join('')}</ul>`
    : '<p class="muted">None nearby.</p>';
  return card(h, 'Earthquakes, 500 km, 2 days', body, feedLine(q));
}

function spaceCard(h, s) {
  const body = s && s.kp !== undefined && s.kp !== null
    ? `<p class="big">Kp ${h.esc(typeof s.kp === 'number' ? num(s.kp, 1) : s.kp)}</p>${s.radio ? `<p>${h.esc(s.radio)}</p>` : ''}`
    : '<p class="muted">No reading.</p>';
  return card(h, 'Radio and space weather', body, feedLine(s));
}

function adviceCard(h, a) {
  let body;
  if (a.title) {
    const link = outsideLink(h, a.link, 'The full advisory');
    body = `<p><strong>${h.esc(a.title)}</strong></p>
      ${a.summary ? `<details><summary>Summary</summary><p class="pre">${h.esc(a.summary)}</p></details>` : ''}
      ${link ? `<p class="small">${link}</p>` : ''}`;
  } else if (a.none) {
    body = `<p>${h.esc(a.none)}</p>`;
  } else if (a.note && a.source === undefined) {
    body = ''; // a place the advisories do not cover: the note says why
  } else {
    body = '<p class="muted">No advisory.</p>';
  }
  const note = a.note ? `<p class="small muted">${h.esc(a.note)}</p>` : '';
  return card(h, 'Travel advisory', body + note, feedLine(a));
}

// ---- Almanac cards (today and almanac pages)

const SEASON_WORDS = {
  march_equinox: 'March equinox', june_solstice: 'June solstice',
  september_equinox: 'September equinox', december_solstice: 'December solstice',
};

function span(a, b) {
  const x = fmtTime(a);
  const y = fmtTime(b);
  return x || y ? `${x || '–'} to ${y || '–'}` : '';
}

export function almanacCards(h, a) {
  const out = [];
  const s = a.sun ?? {};
  out.push(card(h, 'Sun', s.polar
    ? `<p class="big">${h.esc(s.polar)}</p>${rows(h, [
        ['Civil twilight', span(s.civil_dawn, s.civil_dusk)], ['Solar noon', fmtTime(s.solar_noon)]])}`
    : rows(h, [
        ['Sunrise', fmtTime(s.sunrise)], ['Sunset', fmtTime(s.sunset)],
        ['Day length', s.day_length_minutes !== undefined ? fmtDuration(s.day_length_minutes) : ''],
        ['Civil twilight', span(s.civil_dawn, s.civil_dusk)],
        ['Nautical twilight', span(s.nautical_dawn, s.nautical_dusk)],
        ['Astronomical twilight', span(s.astronomical_dawn, s.astronomical_dusk)],
        ['Solar noon', fmtTime(s.solar_noon)],
      ])));
  const m = a.moon ?? {};
  out.push(card(h, 'Moon', `<p class="big">${h.esc(m.phase_name || '')}</p>${rows(h, [
    ['Lit', m.illumination !== undefined ? `${Math.round(Number(m.illumination) * 100)}%` : ''],
    ['Rise', m.always_up ? 'up all day' : m.always_down ? 'down all day' : fmtTime(m.moonrise) || 'none today'],
    ['Set', m.always_up || m.always_down ? '' : fmtTime(m.moonset) || 'none today'],
    ['Next full', fmtDay(m.next_full)], ['Next new', fmtDay(m.next_new)],
  ])}`));
  const seasons = Object.entries(a.seasons ?? {}).sort((x, y) => Date.parse(x[1]) - Date.parse(y[1]));
  out.push(card(h, 'Seasons of the year', rows(h, seasons.map(([k, v]) => [SEASON_WORDS[k] ?? k, `${fmtDay(v)}, ${fmtTime(v)}`]))));
  const showers = Array.isArray(a.meteor_showers) ? a.meteor_showers : [];
  out.push(card(h, 'Meteor showers', showers.length
    ? `<ul class="showers">${showers.map((x) => `<li><strong>${h.esc(x.name)}</strong>${x.active_now ? ' <span class="now">(active now)</span>' : ''}
        <span class="sub">peak ${h.esc(fmtDate(x.peak))} &middot; up to ${h.esc(num(x.zhr, 0))} an hour &middot; moon at peak: ${h.esc(x.moon_at_peak || '–')}</span></li>`).join('')}</ul>`
    : '<p>None in the next six weeks.</p>'));
  if (a.climate) out.push(climateCard(h, a.climate));
  else if (a.climate_error) out.push(card(h, 'Climate normals', `<p class="muted">${h.esc(a.climate_error)}</p>`));
  return out;
}

function climateCard(h, c) {
  const frost = c.last_spring_frost || c.first_fall_frost
    ? rows(h, [
        ['Last spring frost', c.last_spring_frost ? fmtMonthDay(c.last_spring_frost) : ''],
        ['First autumn frost', c.first_fall_frost ? fmtMonthDay(c.first_fall_frost) : ''],
        ['Frost-free days', c.frost_free_days ? String(c.frost_free_days) : ''],
      ])
    : '<p>Frost is rare here.</p>';
  const months = Array.isArray(c.monthly) ? c.monthly : [];
  const table = months.length
    ? `<div class="table-wrap"><table class="climate"><thead><tr><th>Month</th><th class="num">High</th><th class="num">Low</th><th class="num">Rain</th></tr></thead>
      <tbody>${months.map((r) => `<tr><td>${h.esc(MONTHS[(Number(r.month) || 1) - 1] ?? r.month)}</td>
        <td class="num">${h.esc(num(r.tmax_c, 1))}°</td><td class="num">${h.esc(num(r.tmin_c, 1))}°</td>
        <td class="num">${h.esc(num(r.precip_mm, 0))} mm</td></tr>`).join('')}</tbody></table></div>`
    : '';
  return `<section class="card wide"><h3>Climate normals</h3><div class="climate-body"><div>${frost}</div>${table}</div>
    <p class="card-meta">${h.esc(c.source || '')}</p></section>`;
}

// ---- Almanac

function almanacPage(h, params) {
  const date = /^\d{4}-\d{2}-\d{2}$/.test(params.date ?? '') ? params.date : localDate();
  h.view.innerHTML = `<h1 class="page-title">Almanac</h1>
    <p class="lede">Sun, moon, seasons and meteor showers, computed on this computer with no network.</p>
    <div id="almanac-bar"></div>
    <div id="almanac" aria-live="polite"><p class="muted">Finding the place&hellip;</p></div>`;
  const alive = pageLife(h);
  const route = (p, form) => `#/almanac${h.qs({ lat: p.lat, lon: p.lon, date: form?.elements.date.value || date })}`;
  const picker = `<label>Date <input type="date" name="date" value="${h.esc(date)}"></label>`;
  pagePlace(h, params)
    .then((place) => {
      if (!alive()) return;
      h.$('#almanac-bar').innerHTML = placeBar(h, place, picker);
      wirePlaceBar(h, route);
      const form = h.$('#placebar');
      form.elements.date.addEventListener('change', () => {
        const p = parsePlace(form.elements.lat.value, form.elements.lon.value);
        if (p && /^\d{4}-\d{2}-\d{2}$/.test(form.elements.date.value)) go(route(p, form));
      });
      const box = h.$('#almanac');
      if (!place) {
        box.innerHTML = `<p class="notice">Press <strong>Here</strong> or enter a latitude and longitude to see the
          almanac of a place.</p>`;
        return;
      }
      box.innerHTML = '<p class="muted">Computing&hellip;</p>';
      return h.api(`/api/almanac${h.qs({ tzo: tzo(), date, lat: place.lat, lon: place.lon })}`).then((a) => {
        if (!alive()) return;
        box.innerHTML = `<h2 class="place-head">${h.esc(fmtDate(a.date))} at ${h.esc(`${num(a.lat, 3)}, ${num(a.lon, 3)}`)}</h2>
          <p class="where">Times are this computer's local time.</p>
          <div class="cards">${almanacCards(h, a).join('')}</div>`;
      });
    })
    .catch((e) => {
      if (!alive() || e?.name === 'AbortError') return;
      h.$('#almanac').innerHTML = `${errorBox(h, e)}<p class="hint">Press <strong>Here</strong> or enter a
        latitude and longitude.</p>`;
    });
}

// ---- Map

let mapLibrary = null;

// MapLibre with its stylesheet, loaded the first time a map is shown.
function loadMapLibrary() {
  if (!mapLibrary) {
    if (!document.querySelector('link[data-maplibre]')) {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = '/ui/vendor/maplibre-gl.css';
      link.dataset.maplibre = '';
      document.head.append(link);
    }
    mapLibrary = import('/ui/vendor/maplibre-gl.mjs').catch((e) => {
      mapLibrary = null;
      throw new Error(`the map library did not load: ${e.message}`);
    });
  }
  return mapLibrary;
}

async function glyphsPresent() {
  try {
    return (await fetch(GLYPH_PROBE, { method: 'HEAD' })).ok;
  } catch {
    return false;
  }
}

const WORLD = [-180, -85.0511, 180, 85.0511];

function mapPage(h, params) {
  h.view.innerHTML = `<h1 class="page-title">Map</h1><div id="map-box"><p class="muted">Reading the maps&hellip;</p></div>`;
  const alive = pageLife(h);
  h.api('/api/maps')
    .then(async (list) => {
      if (!alive()) return;
      const chosen = chooseMaps(list);
      if (!chosen.base) {
        h.$('#map-box').innerHTML = `<p class="notice">No base maps are on the drive yet. Add a map of kind
          <code>pmtiles</code> or <code>extract</code> to the kit and fetch it on the
          <a href="#/fetch">Downloads</a> page.</p>`;
        return;
      }
      const [lib, glyphs] = await Promise.all([loadMapLibrary(), glyphsPresent()]);
      if (!alive()) return;
      showMap(h, params, chosen, lib, glyphs, alive);
    })
    .catch((e) => {
      if (!alive() || e?.name === 'AbortError') return;
      h.$('#map-box').innerHTML = errorBox(h, e);
    });
}

function mapShell(h, { base, terrain, trails, all }) {
  const noTerrain = terrain ? '' : ' disabled';
  const noTrails = trails ? '' : ' disabled';
  const check = (id, label, on, off, hint) =>
    `<label class="check${off ? ' off' : ''}"><input type="checkbox" id="${id}"${on && !off ? ' checked' : ''}${off}> <span>${label}${off ? ` <span class="hint">(${hint})</span>` : ''}</span></label>`;
  const listed = all
    .map((m) => `<li><span class="tag">${h.esc(m.layer)}</span> ${h.esc(m.title || m.id)}
      ${m === base || m === terrain || m === trails ? '<span class="sub">shown</span>' : ''}</li>`)
    .join('');
  return `<div class="mapwrap">
    <div class="map" id="map" role="region" aria-label="Map" data-state="loading"></div>
    <aside class="mappanel" id="mappanel">
      <section id="map-here" class="panel-part" aria-live="polite"><p class="hint">Click the map for a place's
        coordinates and height; click a trail for its profile.</p></section>
      <section id="trail" class="panel-part" hidden></section>
      <fieldset class="panel-part layers"><legend>Layers</legend>
        ${check('l-hill', 'Hillshade', true, noTerrain, 'no terrain map')}
        ${check('l-contours', 'Contours', true, noTerrain, 'no terrain map')}
        ${check('l-trails', 'Trails', true, noTrails, 'no trail map')}
        ${check('l-3d', '3D terrain', false, noTerrain, 'no terrain map')}
      </fieldset>
      <section class="panel-part">
        <form id="find" class="inline-form" role="search">
          <label class="field-label" for="find-q">Find a place</label>
          <div class="row"><input id="find-q" name="q" type="search" autocomplete="off" placeholder="Town or peak">
          <button type="submit" class="secondary">Find</button></div>
        </form>
        <div id="find-out" aria-live="polite"></div>
      </section>
      <section class="panel-part">
        <div class="row">
          <button type="button" class="secondary" id="near"${noTrails}>Trails near me</button>
          <button type="button" class="secondary" id="rec">Record track</button>
        </div>
        <div id="near-out" aria-live="polite"></div>
        <div id="rec-out" aria-live="polite"></div>
      </section>
      <details class="panel-part maps-list"><summary>Maps on the drive</summary><ul>${listed}</ul></details>
    </aside>
  </div>`;
}

function showMap(h, params, chosen, maplibregl, glyphs, alive) {
  const { base, terrain, trails } = chosen;
  h.view.className = 'full';
  h.view.innerHTML = mapShell(h, chosen);
  const el = h.$('#map');
  const flavour = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  const origin = location.origin;
  const pmtiles = window.pmtiles;
  const protocol = new pmtiles.Protocol();
  maplibregl.addProtocol('pmtiles', protocol.tile);
  const protocols = ['pmtiles'];
  let contourTiles = null;
  if (terrain && window.mlcontour) {
    const dem = new window.mlcontour.DemSource({
      url: absoluteURL(terrain.tiles, origin),
      encoding: terrain.encoding === 'mapbox' ? 'mapbox' : 'terrarium',
      maxzoom: terrain.maxzoom || 12,
      worker: true,
    });
    dem.setupMaplibre(maplibregl);
    protocols.push(dem.sharedDemProtocolId, dem.contourProtocolId);
    contourTiles = dem.contourProtocolUrl({
      thresholds: CONTOUR_INTERVALS, contourLayer: 'contours', elevationKey: 'ele', levelKey: 'level',
      extent: 4096, buffer: 1,
    });
  }
  const style = buildStyle({ base, terrain, trails, glyphs, flavour, origin, basemaps: window.basemaps, contourTiles });
  const map = new maplibregl.Map({
    container: el, style, bounds: base.bounds ?? WORLD, fitBoundsOptions: { padding: 20 }, maxZoom: 18,
    attributionControl: { compact: true },
  });
  map.addControl(new maplibregl.NavigationControl({ visualizePitch: true }), 'top-right');
  map.addControl(new maplibregl.GeolocateControl({ positionOptions: { enableHighAccuracy: true }, trackUserLocation: true }), 'top-right');
  map.addControl(new maplibregl.ScaleControl({ unit: 'metric' }), 'bottom-left');
  const rec = trackRecorder(h, map, terrain, alive);
  h.onLeave(() => {
    rec.stop();
    map.remove();
    for (const p of protocols) maplibregl.removeProtocol(p);
  });

  // Marks for tests and benchmarks: when the first base-map tiles are on
  // screen, and how often the map came to rest.
  let baseTile = false;
  let idles = 0;
  map.on('data', (e) => {
    if (e.sourceId === 'protomaps' && e.tile) baseTile = true;
  });
  const onRender = () => {
    if (!baseTile) return;
    map.off('render', onRender);
    performance.mark('fern:map-tiles');
    el.dataset.state = 'drawn';
  };
  map.on('render', onRender);
  map.on('idle', () => {
    el.dataset.idle = String(++idles);
  });
  // A missing icon draws as nothing; a tile that cannot be read is a gap.
  map.on('styleimagemissing', (e) => {
    if (!map.hasImage(e.id)) map.addImage(e.id, { width: 1, height: 1, data: new Uint8Array(4) });
  });
  map.on('error', (e) => {
    if (e.sourceId || e.tile) return;
    const here = h.$('#map-here');
    if (here) here.innerHTML = errorBox(h, e.error ?? e);
  });

  const sample = terrain ? demSampler(terrain, origin) : null;
  const lineIds = trails ? trailLayers(trails).map((l) => `trail-lines-${l}`) : [];

  map.on('load', () => {
    // On a narrow map the credits start folded behind their button.
    if (el.clientWidth <= 640) el.querySelector('.maplibregl-ctrl-attrib')?.classList.remove('maplibregl-compact-show');
    const p = parsePlace(params.lat, params.lon);
    if (p) map.flyTo({ center: [p.lon, p.lat], zoom: Number(params.z) || 13 });
  });

  // Layer switches.
  const visible = (ids, on) => {
    for (const id of ids) if (map.getLayer(id)) map.setLayoutProperty(id, 'visibility', on ? 'visible' : 'none');
  };
  const toggle = (id, fn) => h.$(id).addEventListener('change', (e) => fn(e.target.checked));
  toggle('#l-hill', (on) => visible(['hillshade'], on));
  toggle('#l-contours', (on) => visible(['contours', 'contour-labels'], on));
  toggle('#l-trails', (on) => visible(trails ? trailLayers(trails).flatMap((l) => [`trail-lines-${l}`, `trail-points-${l}`, `trail-labels-${l}`]) : [], on));
  toggle('#l-3d', (on) => {
    if (on) {
      map.setTerrain({ source: 'dem3d', exaggeration: 1.4 });
      if (map.getPitch() < 30) map.easeTo({ pitch: 55 });
    } else {
      map.setTerrain(null);
      map.easeTo({ pitch: 0 });
    }
  });

  // Clicks: where, how high, and a trail's panel.
  for (const id of lineIds) {
    map.on('mouseenter', id, () => (map.getCanvas().style.cursor = 'pointer'));
    map.on('mouseleave', id, () => (map.getCanvas().style.cursor = ''));
  }
  map.on('click', (e) => {
    const { lng, lat } = e.lngLat;
    const here = h.$('#map-here');
    const conditions = `#/brief${h.qs({ lat: lat.toFixed(5), lon: lng.toFixed(5) })}`;
    here.innerHTML = `<p class="coords"><strong>${h.esc(`${lat.toFixed(5)}, ${lng.toFixed(5)}`)}</strong>
      <span id="here-ele">${sample ? '&middot; height&hellip;' : ''}</span></p>
      <p><a href="${h.esc(conditions)}">Conditions here</a></p>`;
    if (sample) {
      sample(lng, lat).then((m) => {
        const span = h.$('#here-ele');
        if (span) span.textContent = m === null ? '· height unknown' : `· ${Math.round(m)} m`;
      });
    }
    const box = [[e.point.x - 4, e.point.y - 4], [e.point.x + 4, e.point.y + 4]];
    const hit = lineIds.length ? map.queryRenderedFeatures(box, { layers: lineIds })[0] : null;
    if (hit) openTrail(h, map, hit, sample, alive);
  });

  wireFind(h, map);
  if (trails) wireNear(h, map, trails);
}

// Heights from the terrain map's tiles at zoom min(maxzoom, 12), fetched
// once each; null where the archive has no tile or the point is off it.
function demSampler(terrain, origin) {
  const z = Math.min(Number(terrain.maxzoom) || 12, 12);
  const encoding = terrain.encoding === 'mapbox' ? 'mapbox' : 'terrarium';
  const tiles = new Map();
  const load = async (x, y) => {
    const url = absoluteURL(terrain.tiles.replace('{z}', z).replace('{x}', x).replace('{y}', y), origin);
    const res = await fetch(url);
    if (res.status !== 200) return null;
    const img = await createImageBitmap(await res.blob(), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const canvas = new OffscreenCanvas(img.width, img.height);
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(img, 0, 0);
    return { w: img.width, h: img.height, data: ctx.getImageData(0, 0, img.width, img.height).data };
  };
  return async (lon, lat) => {
    const t = tileAt(lon, lat, z);
    if (!t) return null;
    const key = `${t.x}/${t.y}`;
    if (!tiles.has(key)) tiles.set(key, load(t.x, t.y).catch(() => null));
    const d = await tiles.get(key);
    if (!d) return null;
    const px = Math.min(d.w - 1, Math.floor(t.fx * d.w));
    const py = Math.min(d.h - 1, Math.floor(t.fy * d.h));
    const i = (py * d.w + px) * 4;
    if (d.data[i + 3] === 0) return null;
    return demHeight(d.data[i], d.data[i + 1], d.data[i + 2], encoding);
  };
}

// The heights of 81 points along a line, with its figures, drawn.
async function profileHTML(h, coords, sample) {
  const length = lineLengthM(coords);
  if (!sample) {
    return `<p>Length <strong>${h.esc((length / 1000).toFixed(2))} km</strong>. No terrain map for a height profile.</p>`;
  }
  const points = samplePoints(coords, 81);
  const heights = await Promise.all(points.map(([lon, lat]) => sample(lon, lat)));
  const st = profileStats(heights, length);
  const line = profilePoints(heights, 300, 90);
  const figures = st.min === null
    ? 'Heights unknown here.'
    : `Lowest ${st.min} m, highest ${st.max} m, climb ${st.climb} m.`;
  return `<p>Length <strong>${h.esc(st.km)} km</strong>. ${h.esc(figures)}</p>
    ${line ? `<svg class="profile" viewBox="0 0 300 90" width="300" height="90" role="img" aria-label="Height profile">
      <polyline points="${line}" fill="none" stroke="currentColor" stroke-width="1.5" /></svg>` : ''}`;
}

// The pieces of the clicked trail in the loaded tiles, made into one line;
// when that line runs out of view, the map is fitted to it and asked again.
async function openTrail(h, map, feature, sample, alive) {
  const panel = h.$('#trail');
  const props = feature.properties ?? {};
  const layer = feature.sourceLayer || 'trails';
  const same = (f) => f.properties?.name === props.name && f.properties?.sac_scale === props.sac_scale;
  const lineOf = () => {
    const pieces = map
      .querySourceFeatures('trails', { sourceLayer: layer })
      .filter(same)
      .flatMap((f) => (f.geometry.type === 'MultiLineString' ? f.geometry.coordinates : f.geometry.type === 'LineString' ? [f.geometry.coordinates] : []));
    const clicked = feature.geometry.type === 'LineString' ? feature.geometry.coordinates : feature.geometry.coordinates?.[0];
    const all = clicked ? [clicked, ...pieces] : pieces;
    const lat = map.getCenter().lat;
    const unit = (40_075_016 * Math.cos((lat * Math.PI) / 180)) / 2 ** Math.floor(map.getZoom()) / 4096;
    return stitchLines(all, 0, Math.max(1, 3 * unit));
  };
  const title = props.name || props.kind || 'Trail';
  panel.hidden = false;
  panel.innerHTML = `<h2>${h.esc(title)}</h2><p class="muted">Measuring&hellip;</p>`;
  let coords = lineOf();
  const view = map.getBounds();
  if (coords.length && !coords.every(([lon, lat]) => view.contains([lon, lat]))) {
    const b = coords.reduce((acc, [lon, lat]) => [Math.min(acc[0], lon), Math.min(acc[1], lat), Math.max(acc[2], lon), Math.max(acc[3], lat)],
                            [Infinity, Infinity, -Infinity, -Infinity]);
    map.fitBounds([[b[0], b[1]], [b[2], b[3]]], { padding: 40, maxZoom: map.getZoom(), duration: 0 });
    await new Promise((r) => map.once('idle', r));
    if (!alive()) return;
    coords = lineOf();
  }
  const profile = coords.length >= 2 ? await profileHTML(h, coords, sample) : '<p class="muted">Too short to measure.</p>';
  if (!alive()) return;
  panel.innerHTML = `<h2>${h.esc(title)}</h2>
    ${rows(h, [['Difficulty', sacWords(props.sac_scale)], ['Surface', props.surface || ''], ['Kind', props.name ? props.kind || props.highway || '' : '']])}
    ${profile}
    <button type="button" class="secondary small-button" id="trail-close">Close</button>`;
  h.$('#trail-close').addEventListener('click', () => {
    panel.hidden = true;
  });
}

function wireFind(h, map) {
  const form = h.$('#find');
  const out = h.$('#find-out');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const q = form.elements.q.value;
    if (!q.trim()) return;
    const features = ['places', 'pois'].flatMap((layer) => map.querySourceFeatures('protomaps', { sourceLayer: layer }));
    const found = findPlaces(features, q, 30);
    if (!found.length) {
      out.innerHTML = `<p class="muted">No place called &ldquo;${h.esc(q)}&rdquo; on the map here. Move or zoom out and try again.</p>`;
      return;
    }
    out.innerHTML = `<ul class="picks">${found
      .map((p, i) => `<li><button type="button" class="link" data-i="${i}">${h.esc(p.name)}</button>${p.kind ? ` <span class="sub">${h.esc(p.kind)}</span>` : ''}</li>`)
      .join('')}</ul>`;
    out.querySelectorAll('button[data-i]').forEach((b) =>
      b.addEventListener('click', () => {
        const p = found[Number(b.dataset.i)];
        map.flyTo({ center: [p.lon, p.lat], zoom: 14 });
      }));
  });
}

function wireNear(h, map, trails) {
  const button = h.$('#near');
  const out = h.$('#near-out');
  button.addEventListener('click', async () => {
    button.disabled = true;
    out.innerHTML = '<p class="muted">Finding where you are&hellip;</p>';
    const pos = await position(8000, true);
    const centre = map.getCenter();
    const from = pos instanceof Error ? [centre.lng, centre.lat] : [pos.lon, pos.lat];
    const note = pos instanceof Error ? '<p class="hint">No position from the browser: trails near the map centre.</p>' : '';
    const settled = new Promise((r) => {
      map.once('moveend', () => map.once('idle', r));
      setTimeout(r, 15_000);
    });
    map.flyTo({ center: from, zoom: 13 });
    await settled;
    button.disabled = false;
    const features = trailLayers(trails).flatMap((layer) => map.querySourceFeatures('trails', { sourceLayer: layer }));
    const near = nearestTrails(features, from, 25);
    if (!near.length) {
      out.innerHTML = `${note}<p class="muted">No trails here.</p>`;
      return;
    }
    out.innerHTML = `${note}<ul class="picks">${near
      .map((t, i) => `<li><button type="button" class="link" data-i="${i}">${h.esc(t.name)}</button> <span class="sub">${h.esc(fmtDistance(t.dist))}</span></li>`)
      .join('')}</ul>`;
    out.querySelectorAll('button[data-i]').forEach((b) =>
      b.addEventListener('click', () => {
        const t = near[Number(b.dataset.i)];
        map.flyTo({ center: [t.lon, t.lat], zoom: 15 });
      }));
  });
}

// Track recording: browser positions drawn as they come; on stop, a name
// and the save to the kit's tracks.
function trackRecorder(h, map, terrain, alive) {
  const button = h.$('#rec');
  const out = h.$('#rec-out');
  let watch = null;
  let points = [];
  const draw = () => {
    const src = map.getSource('track');
    if (src) {
      src.setData({ type: 'FeatureCollection', features: points.length >= 2
        ? [{ type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: points.map((p) => [p.lon, p.lat]) } }]
        : [] });
    }
  };
  const status = (html) => {
    if (alive()) out.innerHTML = html;
  };
  const stop = () => {
    if (watch !== null) navigator.geolocation.clearWatch(watch);
    watch = null;
    button.textContent = 'Record track';
  };
  const offerSave = () => {
    if (points.length < 2) {
      status('<p class="msg">Too few points to save: a track needs at least two.</p>');
      return;
    }
    status(`<form id="rec-save" class="inline-form">
      <p>${points.length} points recorded.</p>
      <label class="field-label" for="rec-name">Track name</label>
      <div class="row"><input id="rec-name" name="name" value="${h.esc(localDate())}" autocomplete="off">
      <button type="submit">Save track</button><button type="button" class="secondary" id="rec-discard">Discard</button></div>
      <p class="msg" id="rec-msg" aria-live="polite"></p></form>`);
    const form = h.$('#rec-save');
    h.$('#rec-discard').addEventListener('click', () => {
      points = [];
      draw();
      status('');
    });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const kept = points;
      try {
        const r = await h.post('/api/tracks', { name: form.elements.name.value.trim(), points: kept });
        if (!alive()) return;
        const coords = kept.map((p) => [p.lon, p.lat]);
        const sample = terrain ? demSampler(terrain, location.origin) : recordedHeights(kept);
        status(`<p class="ok">Saved ${h.esc(String(r.points))} points to <code>${h.esc(r.saved)}</code>.</p>
          ${await profileHTML(h, coords, sample)}`);
      } catch (err) {
        if (!alive() || err?.name === 'AbortError') return;
        const msg = h.$('#rec-msg');
        msg.className = 'msg error';
        msg.textContent = err.message;
      }
    });
  };
  button.addEventListener('click', () => {
    if (watch !== null) {
      stop();
      offerSave();
      return;
    }
    if (!navigator.geolocation) {
      status('<p class="msg error">This browser gives no position.</p>');
      return;
    }
    points = [];
    draw();
    button.textContent = 'Stop recording';
    status('<p class="msg">Recording: waiting for the first position&hellip;</p>');
    watch = navigator.geolocation.watchPosition(
      (p) => {
        const point = { lat: p.coords.latitude, lon: p.coords.longitude, time: new Date(p.timestamp).toISOString() };
        if (typeof p.coords.altitude === 'number' && Number.isFinite(p.coords.altitude)) point.ele = p.coords.altitude;
        points.push(point);
        draw();
        status(`<p class="msg">Recording: ${points.length} ${points.length === 1 ? 'point' : 'points'}.</p>`);
      },
      (err) => {
        status(`<p class="msg error">${h.esc(err.message || 'The browser gave no position.')}</p>`);
        if (err.code === 1) stop();
      },
      { enableHighAccuracy: true, maximumAge: 0, timeout: 60_000 },
    );
  });
  return { stop };
}

// Heights of a track without a terrain map: those the positions carried.
function recordedHeights(points) {
  if (!points.some((p) => typeof p.ele === 'number')) return null;
  return async (lon, lat) => {
    let best = null;
    for (const p of points) {
      if (typeof p.ele !== 'number') continue;
      const d = distanceM([lon, lat], [p.lon, p.lat]);
      if (!best || d < best.d) best = { d, ele: p.ele };
    }
    return best ? best.ele : null;
  };
}
