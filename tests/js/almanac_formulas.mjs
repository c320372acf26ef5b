// The almanac's closed formulas written out a second time, independently of
// the daemon, so a test can hold its answers to them. Instants are
// milliseconds since the Unix epoch (moon rise and set carry a fraction:
// the daemon keeps them to the nanosecond).

const PI = Math.PI;
const rad = PI / 180;
const J1970 = 2440588;
const J2000 = 2451545;
const J0 = 0.0009;
const DAY_MS = 86400000;
const E = 0.4090999406797149;
const P = 1.796593062783907;
const HC = 0.002321287905152458;
const SUN_KM = 149598000;

const roundAway = (x) => Math.sign(x) * Math.round(Math.abs(x));

export const toJulian = (ms) => Math.floor(ms) / DAY_MS - 0.5 + J1970;
export const toDays = (ms) => toJulian(ms) - J2000;
export const fromJulian = (j) => roundAway((j + 0.5 - J1970) * DAY_MS);

const rightAscension = (l, b) => Math.atan2(Math.sin(l) * Math.cos(E) - Math.tan(b) * Math.sin(E), Math.cos(l));
const declination = (l, b) => Math.asin(Math.sin(b) * Math.cos(E) + Math.cos(b) * Math.sin(E) * Math.sin(l));
const altitudeOf = (H, phi, dec) => Math.asin(Math.sin(phi) * Math.sin(dec) + Math.cos(phi) * Math.cos(dec) * Math.cos(H));
const eclipticLongitude = (M) =>
  M + rad * (1.9148 * Math.sin(M) + 0.02 * Math.sin(2 * M) + 0.0003 * Math.sin(3 * M)) + P + PI;
const solarMeanAnomaly = (d) => rad * (357.5291 + 0.98560028 * d);
const solarTransitJ = (ds, M, L) => J2000 + ds + 0.0053 * Math.sin(M) - 0.0069 * Math.sin(2 * L);
const hourAngle = (h, phi, dec) => Math.acos((Math.sin(h) - Math.sin(phi) * Math.sin(dec)) / (Math.cos(phi) * Math.cos(dec)));
const siderealTime = (d, lw) => rad * (280.16 + 360.9856235 * d) - lw;
const julianCycle = (d, lw) => roundAway(d - J0 - lw / (2 * PI));
const approxTransit = (H, lw, n) => J0 + (H + lw) / (2 * PI) + n;

function sunCoords(d) {
  const L = eclipticLongitude(solarMeanAnomaly(d));
  return { dec: declination(L, 0), ra: rightAscension(L, 0) };
}

const SUN_EVENTS = [
  [-0.833, 'sunrise', 'sunset'],
  [-6, 'civil_dawn', 'civil_dusk'],
  [-12, 'nautical_dawn', 'nautical_dusk'],
  [-18, 'astronomical_dawn', 'astronomical_dusk'],
  [6, 'golden_hour_end', 'golden_hour'],
];

export function sunTimes(ms, lat, lon) {
  const lw = -rad * lon, phi = rad * lat, d = toDays(ms);
  const n = julianCycle(d, lw);
  const ds = approxTransit(0, lw, n);
  const M = solarMeanAnomaly(ds), L = eclipticLongitude(M), dec = declination(L, 0);
  const Jnoon = solarTransitJ(ds, M, L);
  const out = { solar_noon: fromJulian(Jnoon), nadir: fromJulian(Jnoon - 0.5) };
  for (const [alt, morning, evening] of SUN_EVENTS) {
    const w = hourAngle(alt * rad, phi, dec);
    if (Number.isNaN(w)) continue;
    const Jset = solarTransitJ(approxTransit(w, lw, n), M, L);
    out[evening] = fromJulian(Jset);
    out[morning] = fromJulian(Jnoon - (Jset - Jnoon));
  }
  return out;
}

export function sunAltitude(ms, lat, lon) {
  const d = toDays(ms), c = sunCoords(d);
  return altitudeOf(siderealTime(d, -rad * lon) - c.ra, rad * lat, c.dec);
}

function moonCoords(d) {
  const L = rad * (218.316 + 13.176396 * d);
  const M = rad * (134.963 + 13.064993 * d);
  const F = rad * (93.272 + 13.22935 * d);
  const l = L + 0.10976375665792339 * Math.sin(M);
  const b = 0.08950048404226922 * Math.sin(F);
  return { ra: rightAscension(l, b), dec: declination(l, b), dist: 385001 - 20905 * Math.cos(M) };
}

function moonAltitude(ms, lat, lon) {
  const d = toDays(ms), c = moonCoords(d);
  const h = altitudeOf(siderealTime(d, -rad * lon) - c.ra, rad * lat, c.dec);
  const h2 = h >= 0 ? h : 0;
  return h + 0.0002967 / Math.tan(h2 + 0.00312536 / (h2 + 0.08901179));
}

export function moonIllumination(ms) {
  const d = toDays(ms), s = sunCoords(d), m = moonCoords(d);
  const dra = s.ra - m.ra;
  const psi = Math.acos(Math.sin(s.dec) * Math.sin(m.dec) + Math.cos(s.dec) * Math.cos(m.dec) * Math.cos(dra));
  const inc = Math.atan2(SUN_KM * Math.sin(psi), m.dist - SUN_KM * Math.cos(psi));
  const a = Math.atan2(Math.cos(s.dec) * Math.sin(dra),
    Math.sin(s.dec) * Math.cos(m.dec) - Math.cos(s.dec) * Math.sin(m.dec) * Math.cos(dra));
  return { fraction: (1 + Math.cos(inc)) / 2, phase: 0.5 + 0.5 * inc * (a < 0 ? -1 : 1) / PI };
}

export function phaseName(p) {
  if (p < 0.0339 || p > 0.9661) return 'New moon';
  if (p < 0.2161) return 'Waxing crescent';
  if (p < 0.2839) return 'First quarter';
  if (p < 0.4661) return 'Waxing gibbous';
  if (p < 0.5339) return 'Full moon';
  if (p < 0.7161) return 'Waning gibbous';
  if (p < 0.7839) return 'Last quarter';
  return 'Waning crescent';
}

export function moonTimes(t0, lat, lon) {
  const alt = (h) => moonAltitude(t0 + h * 3600000, lat, lon) - HC;
  let h0 = alt(0), rise, set, ye = 0;
  for (let i = 1; i <= 24; i += 2) {
    const h1 = alt(i), h2 = alt(i + 1);
    const a = (h0 + h2) / 2 - h1, b = (h2 - h0) / 2;
    const xe = -b / (2 * a);
    ye = (a * xe + b) * xe + h1;
    const D = b * b - 4 * a * h1;
    let roots = 0, x1 = 0, x2 = 0;
    if (D >= 0) {
      const dx = Math.sqrt(D) / (Math.abs(a) * 2);
      x1 = xe - dx;
      x2 = xe + dx;
      if (Math.abs(x1) <= 1) roots++;
      if (Math.abs(x2) <= 1) roots++;
      if (x1 < -1) x1 = x2;
    }
    if (roots === 1) {
      if (h0 < 0) rise = i + x1;
      else set = i + x1;
    } else if (roots === 2) {
      rise = i + (ye < 0 ? x2 : x1);
      set = i + (ye < 0 ? x1 : x2);
    }
    if (rise !== undefined && set !== undefined) break;
    h0 = h2;
  }
  const out = {};
  // Hours to whole nanoseconds, truncated, kept as fractional milliseconds.
  const later = (h) => t0 + Math.trunc(h * 3600e9) / 1e6;
  if (rise !== undefined) out.rise = later(rise);
  if (set !== undefined) out.set = later(set);
  if (rise === undefined && set === undefined) {
    if (ye > 0) out.alwaysUp = true;
    else out.alwaysDown = true;
  }
  return out;
}

export function nextPhase(start, target) {
  let prev;
  for (let k = 0; k < 744; k++) {
    const t = start + k * 3600000;
    const e = ((moonIllumination(t).phase - target + 1.5) % 1) - 0.5;
    if (prev !== undefined && e >= 0 && prev < 0) return t;
    prev = e;
  }
  return null;
}

const SEASON_MEANS = [
  ['march_equinox', 2451623.80984, 365242.37404, 0.05169, -0.00411, -0.00057],
  ['june_solstice', 2451716.56767, 365241.62603, 0.00325, 0.00888, -0.00030],
  ['september_equinox', 2451810.21715, 365242.01767, -0.11575, 0.00337, 0.00078],
  ['december_solstice', 2451900.05952, 365242.74049, -0.06223, -0.00823, 0.00032],
];
const SEASON_TERMS = [
  [485, 324.96, 1934.136], [203, 337.23, 32964.467], [199, 342.08, 20.186],
  [182, 27.85, 445267.112], [156, 73.14, 45036.886], [136, 171.52, 22518.443],
  [77, 222.54, 65928.934], [74, 296.72, 3034.906], [70, 243.58, 9037.513],
  [58, 119.81, 33718.147], [52, 297.17, 150.678], [50, 21.02, 2281.226],
  [45, 247.54, 29929.562], [44, 325.15, 31555.956], [29, 60.93, 4443.417],
  [18, 155.12, 67555.328], [17, 288.79, 4562.452], [16, 198.04, 62894.029],
  [14, 199.76, 31436.921], [12, 95.39, 14577.848], [12, 287.11, 31931.756],
  [12, 320.81, 34777.259], [9, 227.73, 1222.114], [8, 15.45, 16859.074],
];

export function seasons(year) {
  const y = (year - 2000) / 1000;
  const out = {};
  for (const [name, c0, c1, c2, c3, c4] of SEASON_MEANS) {
    const j0 = c0 + c1 * y + c2 * y * y + c3 * y * y * y + c4 * y * y * y * y;
    const T = (j0 - J2000) / 36525;
    const W = rad * (35999.373 * T - 2.47);
    const dl = 1 + 0.0334 * Math.cos(W) + 0.0007 * Math.cos(2 * W);
    let S = 0;
    for (const [A, B, C] of SEASON_TERMS) S += A * Math.cos(rad * (B + C * T));
    out[name] = fromJulian(j0 + 0.00001 * S / dl - 0.0007986111111111112);
  }
  return out;
}

const round3 = (x) => roundAway(x * 1000) / 1000;

// The almanac's sun, moon and seasons for a date (YYYY-MM-DD, read at
// 00:00 UTC) and a browser offset tzo, as numbers (ms) and texts.
export function almanacOf(date, tzo, lat, lon) {
  const midnight = Date.parse(date + 'T00:00:00Z') + tzo * 60000;
  const noon = midnight + 12 * 3600000;
  const sun = sunTimes(noon, lat, lon);
  if (sun.sunrise !== undefined) sun.day_length_minutes = Math.trunc((sun.sunset - sun.sunrise) / 60000);
  else if (sunAltitude(noon, lat, lon) > 0) Object.assign(sun, { polar: 'sun up all day', day_length_minutes: 1440 });
  else Object.assign(sun, { polar: 'sun down all day', day_length_minutes: 0 });
  const light = moonIllumination(noon);
  const rs = moonTimes(midnight, lat, lon);
  const moon = {
    illumination: round3(light.fraction), phase: round3(light.phase), phase_name: phaseName(light.phase),
    next_new: nextPhase(noon, 0), next_full: nextPhase(noon, 0.5),
  };
  if (rs.rise !== undefined) moon.moonrise = rs.rise;
  if (rs.set !== undefined) moon.moonset = rs.set;
  if (rs.alwaysUp) moon.always_up = true;
  if (rs.alwaysDown) moon.always_down = true;
  return { sun, moon, seasons: seasons(Number(date.slice(0, 4))) };
}

// RFC 3339 text with nanoseconds (as the daemon writes it) to milliseconds
// with a fraction.
export function parseInstant(text) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?Z$/.exec(text);
  if (!m) throw new Error('not an instant: ' + text);
  const whole = Date.parse(m[1] + 'Z');
  return whole + (m[2] ? Number(m[2].padEnd(9, '0')) / 1e6 : 0);
}
