// Fake outside services for the field data, all on one HTTP server on
// 127.0.0.1: the Open-Meteo forecast, air-quality and climate APIs, the NWS
// alerts API, the USGS earthquake summary feed, the NOAA SWPC K-index
// product, BigDataCloud reverse geocoding, the State Department's travel
// advisories and GeoJS IP location. Each answers in the shape its public
// documentation gives (with the members the daemon reads and a few it
// does not), and can be told to misbehave. The daemon is pointed at it with
// the STASHD_FEED_BASE_<SERVICE> variables of fieldEnv().

import http from 'node:http';

export const PATHS = {
  forecast: '/v1/forecast',
  airQuality: '/v1/air-quality',
  climate: '/v1/climate',
  nws: '/alerts/active',
  usgs: '/earthquakes/feed/v1.0/summary/2.5_day.geojson',
  swpc: '/products/noaa-planetary-k-index.json',
  geocode: '/data/reverse-geocode-client',
  travel: '/api/TravelAdvisories',
  geojs: '/v1/ip/geo.json',
};

const VARIABLES = {
  forecast: 'FORECAST', airQuality: 'AIR_QUALITY', climate: 'CLIMATE', nws: 'NWS', usgs: 'USGS',
  swpc: 'SWPC', geocode: 'GEOCODE', travel: 'TRAVEL', geojs: 'GEOJS',
};

// Places the geocoder knows, by the latitude and longitude it is asked for
// (two decimals).
export const PLACES = {
  newYork: { lat: 40.71, lon: -74.01, countryName: 'United States of America', countryCode: 'US',
             principalSubdivision: 'New York', city: 'New York City', locality: 'Manhattan' },
  ottawa: { lat: 45.42, lon: -75.69, countryName: 'Canada', countryCode: 'CA',
            principalSubdivision: 'Ontario', city: 'Ottawa', locality: 'Centretown' },
  istanbul: { lat: 41.01, lon: 28.98, countryName: 'Türkiye', countryCode: 'TR',
              principalSubdivision: 'Istanbul', city: '', locality: 'Fatih' },
  amsterdam: { lat: 52.37, lon: 4.9, countryName: 'Kingdom of the Netherlands', countryCode: 'NL',
               principalSubdivision: 'North Holland', city: 'Amsterdam', locality: 'Centrum' },
};

const hoursFrom = (start, n) =>
  Array.from({ length: n }, (_, i) => new Date(Date.parse(start) + i * 3600e3).toISOString().slice(0, 16));
const daysFrom = (start, n) =>
  Array.from({ length: n }, (_, i) => new Date(Date.parse(start) + i * 86400e3).toISOString().slice(0, 10));

export function forecastBody(lat, lon) {
  const hourly = hoursFrom('2024-06-21T00:00Z', 168);
  const days = daysFrom('2024-06-21', 7);
  return {
    latitude: lat, longitude: lon, generationtime_ms: 0.2, utc_offset_seconds: 7200,
    timezone: 'Europe/Amsterdam', timezone_abbreviation: 'CEST', elevation: 7,
    current_units: { time: 'iso8601', interval: 'seconds', temperature_2m: '°C', relative_humidity_2m: '%',
                     apparent_temperature: '°C', precipitation: 'mm', weather_code: 'wmo code',
                     wind_speed_10m: 'km/h', wind_gusts_10m: 'km/h', wind_direction_10m: '°' },
    current: { time: '2024-06-21T12:00', interval: 900, temperature_2m: 18.4, relative_humidity_2m: 71,
               apparent_temperature: 17.9, precipitation: 0, weather_code: 3, wind_speed_10m: 14.2,
               wind_gusts_10m: 31.3, wind_direction_10m: 245 },
    hourly_units: { time: 'iso8601', temperature_2m: '°C', precipitation_probability: '%',
                    precipitation: 'mm', weather_code: 'wmo code', wind_speed_10m: 'km/h' },
    hourly: { time: hourly, temperature_2m: hourly.map((_, i) => Math.round(140 + 50 * Math.sin(i / 4)) / 10),
              precipitation_probability: hourly.map((_, i) => (i * 7) % 100),
              precipitation: hourly.map((_, i) => (i % 9 === 0 ? 0.4 : 0)),
              weather_code: hourly.map((_, i) => [0, 1, 2, 3, 61][i % 5]),
              wind_speed_10m: hourly.map((_, i) => 10 + (i % 6)) },
    daily_units: { time: 'iso8601', weather_code: 'wmo code', temperature_2m_max: '°C' },
    daily: { time: days, weather_code: [3, 61, 2, 1, 0, 80, 95], temperature_2m_max: [19, 17, 21, 23, 24, 20, 18],
             temperature_2m_min: [11, 10, 12, 13, 14, 12, 11], precipitation_sum: [0, 4.2, 0, 0, 0, 1.1, 7.5],
             precipitation_probability_max: [10, 80, 5, 0, 0, 40, 90], wind_speed_10m_max: [20, 31, 15, 12, 9, 22, 35],
             wind_gusts_10m_max: [41, 60, 30, 25, 20, 44, 70],
             sunrise: days.map((d) => d + 'T05:18'), sunset: days.map((d) => d + 'T22:06'),
             uv_index_max: [5.1, 3.2, 6.0, 6.5, 7.0, 4.4, 2.9] },
  };
}

export function airQualityBody(lat, lon) {
  const hourly = hoursFrom('2024-06-21T00:00Z', 48);
  return {
    latitude: lat, longitude: lon, generationtime_ms: 0.1, utc_offset_seconds: 7200,
    timezone: 'Europe/Amsterdam', timezone_abbreviation: 'CEST', elevation: 7,
    current_units: { time: 'iso8601', interval: 'seconds', us_aqi: 'USAQI', european_aqi: 'EAQI',
                     pm2_5: 'μg/m³', pm10: 'μg/m³', ozone: 'μg/m³', uv_index: '' },
    current: { time: '2024-06-21T12:00', interval: 3600, us_aqi: 42, european_aqi: 28, pm2_5: 7.1,
               pm10: 12.4, ozone: 88, uv_index: 4.35 },
    hourly_units: { time: 'iso8601', us_aqi: 'USAQI', pm2_5: 'μg/m³' },
    hourly: { time: hourly, us_aqi: hourly.map((_, i) => 30 + (i % 20)), pm2_5: hourly.map((_, i) => 5 + (i % 7)) },
  };
}

// Thirty years of daily model data: a seasonal swing around the latitude's
// mean, with frost in the cold months north of about 35 degrees.
export function climateBody(lat, lon) {
  const time = daysFrom('1991-01-01', 10958);
  const mean = 27 - Math.abs(lat) * 0.45;
  const swing = Math.min(14, Math.abs(lat) * 0.3);
  const phase = lat >= 0 ? 0 : Math.PI;
  const tmax = [], tmin = [], rain = [];
  time.forEach((d, i) => {
    const doy = (Date.parse(d) - Date.parse(d.slice(0, 4) + '-01-01')) / 86400e3;
    const season = -Math.cos((2 * Math.PI * (doy - 15)) / 365.25 + phase);
    const wobble = ((i * 7919) % 13) / 13 - 0.5;
    tmax.push(Math.round((mean + 5 + swing * season + 2 * wobble) * 10) / 10);
    tmin.push(i % 997 === 0 ? null : Math.round((mean - 5 + swing * season + 2 * wobble) * 10) / 10);
    rain.push(Math.round(((i * 31) % 17) / 5) / 2);
  });
  return {
    latitude: lat, longitude: lon, generationtime_ms: 80.3, utc_offset_seconds: 0, timezone: 'GMT',
    timezone_abbreviation: 'GMT', elevation: 12,
    daily_units: { time: 'iso8601', temperature_2m_max: '°C', temperature_2m_min: '°C', precipitation_sum: 'mm' },
    daily: { time, temperature_2m_max: tmax, temperature_2m_min: tmin, precipitation_sum: rain },
  };
}

export function nwsBody(point) {
  const alert = (id, event, severity, extra = {}) => ({
    id: `https://api.weather.gov/alerts/urn:oid:${id}`, type: 'Feature', geometry: null,
    properties: {
      '@id': `https://api.weather.gov/alerts/urn:oid:${id}`, '@type': 'wx:Alert', id: `urn:oid:${id}`,
      areaDesc: 'New York (Manhattan); Kings (Brooklyn)', geocode: { SAME: ['036061'], UGC: ['NYZ072'] },
      affectedZones: ['https://api.weather.gov/zones/forecast/NYZ072'], references: [],
      sent: '2024-06-21T04:12:00-04:00', effective: '2024-06-21T04:12:00-04:00', onset: '2024-06-21T12:00:00-04:00',
      expires: '2024-06-21T20:00:00-04:00', ends: '2024-06-21T20:00:00-04:00', status: 'Actual',
      messageType: 'Alert', category: 'Met', severity, certainty: 'Likely', urgency: 'Expected', event,
      sender: 'w-nws.webmaster@noaa.gov', senderName: 'NWS Upton NY',
      headline: `${event} issued June 21 at 4:12AM EDT until June 21 at 8:00PM EDT by NWS Upton NY`,
      description: '* WHAT...Heat index values up to 100.\n\n* WHERE...Manhattan and Brooklyn.',
      instruction: 'Drink plenty of fluids, stay in an air-conditioned room, stay out of the sun.',
      response: 'Execute', parameters: { NWSheadline: [event.toUpperCase()] }, ...extra,
    },
  });
  return {
    '@context': ['https://geojson.org/geojson-ld/geojson-context.jsonld', { '@version': '1.1' }],
    type: 'FeatureCollection',
    features: [alert('2.49.0.1.840.0.1', 'Heat Advisory', 'Moderate'),
               alert('2.49.0.1.840.0.2', 'Air Quality Alert', 'Unknown', { instruction: null })],
    title: `Current watches, warnings, and advisories for ${point}`,
    updated: '2024-06-21T08:12:00+00:00',
  };
}

export function usgsBody() {
  const q = (id, mag, place, lat, lon, depth, extra = {}) => ({
    type: 'Feature',
    properties: { mag, place, time: 1718950000000 + id * 600000, updated: 1718960000000, tz: null,
                  url: `https://earthquake.usgs.gov/earthquakes/eventpage/us${id}`,
                  detail: `https://earthquake.usgs.gov/earthquakes/feed/v1.0/detail/us${id}.geojson`,
                  felt: null, cdi: null, mmi: null, alert: null, status: 'reviewed', tsunami: 0, sig: 96,
                  net: 'us', code: String(id), ids: `,us${id},`, sources: ',us,', types: ',origin,phase-data,',
                  nst: 40, dmin: 1.2, rms: 0.6, gap: 50, magType: 'mb', type: 'earthquake',
                  title: `M ${mag} - ${place}`, ...extra },
    geometry: { type: 'Point', coordinates: [lon, lat, depth] }, id: `us${id}`,
  });
  const features = [
    q(1, 2.7, '5 km SW of Mount Kisco, New York', 41.17, -73.76, 6.1),
    q(2, 3.1, '10 km E of Trenton, New Jersey', 40.22, -74.64, 4.2, { alert: 'green' }),
    q(3, 4.8, 'off the coast of Massachusetts', 42.0, -70.3, 10, { tsunami: 1 }),
    q(4, 2.6, 'western Quebec, Canada', 46.1, -76.0, 12.3),
    q(5, 5.9, '120 km S of Istanbul, Türkiye', 39.95, 28.9, 9),
  ];
  for (let i = 0; i < 60; i++) features.push(q(100 + i, 2.5 + (i % 30) / 10, `Pacific region ${i}`, -40 + i, -170 + i * 2, 15 + i));
  return { type: 'FeatureCollection',
           metadata: { generated: 1718960000000, url: 'https://earthquake.usgs.gov/earthquakes/feed/v1.0/summary/2.5_day.geojson',
                       title: 'USGS Magnitude 2.5+ Earthquakes, Past Day', status: 200, api: '1.10.3', count: features.length },
           features, bbox: [-180, -60, 0, 180, 70, 100] };
}

export function kpBody() {
  const rows = [];
  for (let i = 0; i < 8 * 30; i++) {
    rows.push({ time_tag: new Date(Date.parse('2024-05-22T00:00:00Z') + i * 3 * 3600e3).toISOString().slice(0, 19),
                Kp: Math.round(((i * 37) % 60) / 10 * 100) / 100, a_running: (i * 3) % 50, station_count: 8 });
  }
  rows[rows.length - 1].Kp = 5.33;
  return rows;
}

export function geocodeBody(lat, lon) {
  const place = Object.values(PLACES).find((p) => p.lat.toFixed(2) === lat && p.lon.toFixed(2) === lon);
  const common = { latitude: Number(lat), longitude: Number(lon), lookupSource: 'coordinates',
                   localityLanguageRequested: 'en', plusCode: '87G7PX00+00', postcode: '',
                   localityInfo: { administrative: [], informative: [] } };
  if (!place) return { ...common, continent: '', continentCode: '', countryName: '', countryCode: '',
                       principalSubdivision: '', principalSubdivisionCode: '', city: '', locality: 'Ocean' };
  return { ...common, continent: 'Somewhere', continentCode: 'XX', countryName: place.countryName,
           countryCode: place.countryCode, principalSubdivision: place.principalSubdivision,
           principalSubdivisionCode: place.countryCode + '-01', city: place.city, locality: place.locality };
}

const COUNTRIES = ['Afghanistan', 'Albania', 'Algeria', 'Andorra', 'Angola', 'Argentina', 'Armenia', 'Australia',
  'Austria', 'Azerbaijan', 'The Bahamas', 'Bahrain', 'Bangladesh', 'Belarus', 'Belgium', 'Belize', 'Benin',
  'Bhutan', 'Bolivia', 'Botswana', 'Brazil', 'Bulgaria', 'Burma', 'Burundi', 'Cambodia', 'Cameroon', 'Canada',
  'Chad', 'Chile', 'China', 'Colombia', 'Cuba', 'Cyprus', 'Czech Republic', 'Denmark', 'Ecuador', 'Egypt',
  'Estonia', 'Ethiopia', 'Fiji', 'Finland', 'France', 'Georgia', 'Germany', 'Ghana', 'Greece', 'Haiti',
  'Iceland', 'India', 'Indonesia', 'Iran', 'Iraq', 'Ireland', 'Israel', 'Italy', 'Jamaica', 'Japan', 'Jordan',
  'Kenya', 'Laos', 'Latvia', 'Lebanon', 'Libya', 'Mali', 'Mexico', 'Mongolia', 'Morocco', 'Nepal', 'Netherlands',
  'New Zealand', 'Niger', 'Nigeria', 'North Korea', 'Norway', 'Pakistan', 'Peru', 'Philippines', 'Poland',
  'Portugal', 'Russia', 'Samoa', 'Senegal', 'Somalia', 'South Korea', 'Spain', 'Sudan', 'Sweden',
  'Switzerland', 'Syria', 'Thailand', 'Tonga', 'Turkey', 'Ukraine', 'United Kingdom', 'Venezuela', 'Vietnam',
  'Yemen', 'Zambia', 'Zimbabwe'];
const LEVELS = ['Exercise Normal Precautions', 'Exercise Increased Caution', 'Reconsider Travel', 'Do Not Travel'];

export function advisoriesBody() {
  return COUNTRIES.map((name, i) => {
    const level = name === 'Canada' ? 1 : name === 'Turkey' ? 2 : (i % 4) + 1;
    return {
      Title: `${name} - Level ${level}: ${LEVELS[level - 1]}`,
      Link: `https://travel.state.gov/content/travel/en/traveladvisories/traveladvisories/${name.toLowerCase().replace(/ /g, '-')}-travel-advisory.html`,
      Category: [name.slice(0, 2).toUpperCase()],
      Summary: `<p>Reissued with obsolete COVID-19 page links removed.</p><p><b>${LEVELS[level - 1]}</b> in ${name} due to ` +
               'crime&nbsp;and civil unrest.</p><ul><li>Enroll in the Smart Traveler Enrollment Program.</li>' +
               '<li>Review the Country Security Report.</li></ul>' + '<p>More.</p>'.repeat(i % 5),
      id: `${1000 + i}`, Published: '2023-07-24T20:00:00-04:00', Updated: `2024-0${1 + (i % 9)}-15T12:00:00-04:00`,
    };
  });
}

export function geojsBody() {
  return { organization_name: 'Example Networks', region: 'North Holland', accuracy: 20, asn: 64500,
           organization: 'AS64500 Example Networks', timezone: 'Europe/Amsterdam', longitude: '4.8897',
           country_code3: 'NLD', area_code: '0', ip: '203.0.113.5', city: 'Amsterdam', country: 'Netherlands',
           continent_code: 'EU', country_code: 'NL', latitude: '52.3740' };
}

function normal(name, url) {
  const q = url.searchParams;
  switch (name) {
    case 'forecast': return forecastBody(Number(q.get('latitude')), Number(q.get('longitude')));
    case 'airQuality': return airQualityBody(Number(q.get('latitude')), Number(q.get('longitude')));
    case 'climate': return climateBody(Number(q.get('latitude')), Number(q.get('longitude')));
    case 'nws': return nwsBody(q.get('point'));
    case 'usgs': return usgsBody();
    case 'swpc': return kpBody();
    case 'geocode': return geocodeBody(q.get('latitude'), q.get('longitude'));
    case 'travel': return advisoriesBody();
    case 'geojs': return geojsBody();
  }
  return null;
}

// Ways a service can misbehave (set with fakes.fault(name, kind)):
//   'error500'  status 500 with a JSON error body
//   'html'      status 200, a captive portal's HTML page
//   'garbage'   status 200, a body that is not JSON
//   'huge'      status 200, 33 MiB (past what the daemon reads)
//   'hang'      the head, then nothing until the client gives up
//   'nothing'   the connection closed without an answer
//   {delay: ms} the normal answer, late
export async function fieldFakes() {
  const fakes = { seen: [], faults: {}, cache: new Map() };
  const serviceOf = (p) => Object.keys(PATHS).find((k) => PATHS[k] === p);
  fakes.server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://fake');
    const name = serviceOf(url.pathname);
    fakes.seen.push({ name, path: url.pathname, query: url.search, headers: req.headers });
    req.resume();
    if (!name) return res.writeHead(404).end('no such service');
    const fault = fakes.faults[name];
    if (fault?.delay) await new Promise((r) => setTimeout(r, fault.delay));
    switch (fault) {
      case 'error500':
        return res.writeHead(500, { 'Content-Type': 'application/json' }).end('{"error":true,"reason":"internal"}');
      case 'html':
        return res.writeHead(200, { 'Content-Type': 'text/html' })
          .end('<!doctype html><html><body><h1>Sign in to the hotel Wi-Fi</h1>' + 'x'.repeat(400) + '</body></html>');
      case 'garbage':
        return res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"features": [tru');
      case 'huge': {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        const chunk = Buffer.alloc(1 << 20, ' ');
        res.write('[');
        for (let i = 0; i < 33; i++) if (!res.write(chunk)) await new Promise((r) => res.once('drain', r));
        return res.end(']');
      }
      case 'hang':
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.write('{');
        return;  // never ends; the client's deadline does
      case 'nothing':
        return req.socket.destroy();
    }
    const key = url.pathname + url.search;
    if (!fakes.cache.has(key)) fakes.cache.set(key, JSON.stringify(normal(name, url)));
    res.writeHead(200, { 'Content-Type': name === 'nws' ? 'application/geo+json' : 'application/json' })
      .end(fakes.cache.get(key));
  });
  await new Promise((r) => fakes.server.listen(0, '127.0.0.1', r));
  fakes.url = `http://127.0.0.1:${fakes.server.address().port}`;
  fakes.count = (name) => fakes.seen.filter((s) => s.name === name).length;
  fakes.fault = (name, kind) => { if (kind) fakes.faults[name] = kind; else delete fakes.faults[name]; };
  fakes.clear = () => { fakes.faults = {}; fakes.seen.length = 0; };
  fakes.close = () => {
    fakes.server.closeAllConnections();
    return new Promise((r) => fakes.server.close(r));
  };
  return fakes;
}

// The environment entries that point every service at the fakes.
export function fieldEnv(fakes) {
  const env = {};
  for (const v of Object.values(VARIABLES)) env[`STASHD_FEED_BASE_${v}`] = fakes.url;
  return env;
}
