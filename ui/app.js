// Fern, the kit's browser interface: one page with hash routes
// ("#/search?q=water"), the status bar, and the search, article, ask,
// downloads and settings pages. The map, today and almanac pages live in
// more.js. Every request goes to the daemon that served this page.
//
// The helpers above the "Shell" line touch no DOM, so the tests import this
// module in node.

import { installMore } from './more.js';

// ---------------------------------------------------------------------------
// Text and numbers

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text made safe for HTML content and attribute values.
export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// "?a=1&b=x+y" from an object; empty, null and undefined values are left out.
export function qs(params = {}) {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') u.append(k, String(v));
  }
  const s = u.toString();
  return s ? `?${s}` : '';
}

// The route of a location hash: "#/search?q=x" gives {name: "search",
// params: {q: "x"}}; an empty hash is the today page.
export function parseRoute(hash) {
  const h = String(hash ?? '').replace(/^#\/?/, '');
  const cut = h.indexOf('?');
  const name = (cut < 0 ? h : h.slice(0, cut)).replace(/\/+$/, '') || 'brief';
  const params = Object.fromEntries(new URLSearchParams(cut < 0 ? '' : h.slice(cut + 1)));
  return { name, params };
}

// The navigation entry a route lights up.
export function navFor(name) {
  if (name === 'article') return 'search';
  if (name === 'weather') return 'brief';
  return name;
}

// Megabytes of 1,000,000 bytes: no decimals above 100 MB, one below.
export function fmtSize(bytes) {
  const b = Number(bytes) || 0;
  const mb = b / 1e6;
  return `${b > 1e8 ? mb.toFixed(0) : mb.toFixed(1)} MB`;
}

// Progress of one fetch row, 0 to 100.
export function percent(row) {
  const total = Number(row?.total) || 0;
  if (total > 0) return Math.min(100, (100 * (Number(row.bytes) || 0)) / total);
  return row?.status === 'done' || row?.status === 'present' ? 100 : 0;
}

// Plural: "1 item", "3 items".
export function count(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

// A link target from the daemon, kept only when it is a path on this
// server, so a strange value can never become a script or another site.
export function safeHref(url) {
  const u = String(url ?? '');
  return u.startsWith('/') && !u.startsWith('//') && !u.startsWith('/\\') ? u : '#';
}

// The route of an article.
export function articleHref(zim, path) {
  return `#/article${qs({ zim, path })}`;
}

// Paragraphs of an article's text: split at every run of two or more line
// breaks, each kept line break shown as one.
export function paragraphsHTML(text) {
  return String(text ?? '')
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter((p) => p)
    .map((p) => `<p>${esc(p).replace(/\n/g, '<br>')}</p>`)
    .join('');
}

// An article's text without its first line when that only repeats the
// title (pages usually start with their own heading).
export function withoutTitle(text, title) {
  const t = String(text ?? '');
  const first = t.split('\n', 1)[0].trim();
  if (title && first === String(title).trim()) return t.slice(t.indexOf(first) + first.length).replace(/^\s+/, '');
  return t;
}

// ---------------------------------------------------------------------------
// Answers

// One line of an answer: escaped, **bold**, and [n] as a citation link when
// a source n exists (1 <= n <= count); any other [n] stays text.
function answerInline(line, count, hrefOf) {
  return esc(line)
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/\[(\d+)\]/g, (whole, digits) => {
      const n = Number(digits);
      if (!(n >= 1 && n <= count)) return whole;
      return `<a class="cite" href="${esc(hrefOf(n))}" data-n="${n}">[${n}]</a>`;
    });
}

// An answer as HTML. Blocks are separated by blank lines; a block whose
// every line starts "1. " or "1) " is a numbered list, one whose every line
// starts "- " or "* " a bullet list, anything else a paragraph whose lines
// are kept.
export function renderAnswer(text, count = 0, hrefOf = (n) => `#src-${n}`) {
  const out = [];
  const blocks = String(text ?? '').replace(/\r\n?/g, '\n').split(/\n[ \t]*\n/);
  for (const block of blocks) {
    const lines = block.split('\n').filter((l) => l.trim() !== '');
    if (!lines.length) continue;
    const item = (l) => `<li>${answerInline(l, count, hrefOf)}</li>`;
    if (lines.every((l) => /^\d+[.)] /.test(l))) {
      const start = parseInt(lines[0], 10);
      const attr = start > 1 ? ` start="${start}"` : '';
      out.push(`<ol${attr}>${lines.map((l) => item(l.replace(/^\d+[.)] /, ''))).join('')}</ol>`);
    } else if (lines.every((l) => /^[-*] /.test(l))) {
      out.push(`<ul>${lines.map((l) => item(l.slice(2))).join('')}</ul>`);
    } else {
      out.push(`<p>${lines.map((l) => answerInline(l, count, hrefOf)).join('<br>')}</p>`);
    }
  }
  return out.join('');
}

// The model choices of the ask page: "auto", "local", the cloud model when
// one is set, and the default model (selected) when it is none of these.
export function modelChoices(config) {
  const list = ['auto', 'local'];
  const cloud = String(config?.cloud_model ?? '').trim();
  if (cloud && !list.includes(cloud)) list.push(cloud);
  const selected = String(config?.default_model ?? '').trim() || 'auto';
  if (!list.includes(selected)) list.push(selected);
  return { list, selected };
}

// The line under a finished answer.
export function answerMeta(done) {
  const parts = [`Answered by ${done?.model || 'an unknown model'} (${done?.provider || 'unknown provider'}).`];
  if (done?.fallback) parts.push(done.fallback);
  if (done?.saved) parts.push(`Saved to ${done.saved}.`);
  return parts.join(' ');
}

// ---------------------------------------------------------------------------
// Status

// The four parts of the footer line.
export function statusParts(st) {
  const kiwix = st?.children?.kiwix;
  const library = !kiwix ? 'off' : kiwix.ready ? 'ready' : 'starting';
  const m = st?.models ?? {};
  const model = m.loaded ? 'loaded' : m.present ? 'loading' : 'missing';
  return [
    `stashd ${st?.stashd_version ?? '?'} ${st?.platform ?? ''}`.trim(),
    `library ${library}`,
    `model ${m.chat || 'none'} ${model}`,
    `${count(Number(st?.present) || 0, 'item')} present, ${Number(st?.missing) || 0} missing`,
  ];
}

export function statusLine(st) {
  return statusParts(st).join('  |  ');
}

// ---------------------------------------------------------------------------
// API

// The message of a failed call: error.message of the body, else its error,
// else the HTTP status text.
export function errorText(body, status, statusText) {
  if (body && typeof body === 'object') {
    const e = body.error;
    if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
    if (typeof e === 'string' && e) return e;
  }
  return statusText || `HTTP ${status}`;
}

export const DOWN_MESSAGE = 'stashd is not answering';

// The signal calls use unless told otherwise: the current page's, so calls
// of a page that was left are dropped.
let pageSignal = null;

// One call to the daemon. The answer is read as JSON when its type says so,
// else as text; a status outside 2xx becomes an Error with that message.
export async function api(path, opts = {}) {
  const init = { ...opts };
  if (init.signal === undefined && pageSignal) init.signal = pageSignal;
  if (init.signal === null) delete init.signal;
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e?.name === 'AbortError') throw e;
    throw Object.assign(new Error(DOWN_MESSAGE), { down: true });
  }
  const type = res.headers.get('content-type') || '';
  let body = await res.text();
  if (type.includes('json')) {
    try {
      body = JSON.parse(body);
    } catch {
      // left as text
    }
  }
  if (!res.ok) {
    throw Object.assign(new Error(errorText(body, res.status, res.statusText)), {
      status: res.status,
      body,
    });
  }
  return body;
}

// A JSON POST.
export function post(path, body = {}, opts = {}) {
  return api(path, {
    ...opts,
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(opts.headers ?? {}) },
    body: JSON.stringify(body),
  });
}

// Reads an event stream piece by piece. Bytes are decoded as UTF-8 as they
// come; each blank line ends an event. "event:" names it (default
// "message"), every "data:" line adds its text (leading blanks dropped, no
// separator). Events without data are dropped; data that is not JSON is
// handed over as text.
export function eventReader(onEvent) {
  const decoder = new TextDecoder();
  let buf = '';
  const dispatch = (block) => {
    let name = 'message';
    let data = '';
    for (const line of block.split('\n')) {
      if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data += line.slice(5).replace(/^ +/, '');
    }
    if (!data) return;
    let value = data;
    try {
      value = JSON.parse(data);
    } catch {
      // raw text
    }
    onEvent(name, value);
  };
  const drain = () => {
    for (let i = buf.indexOf('\n\n'); i >= 0; i = buf.indexOf('\n\n')) {
      const block = buf.slice(0, i);
      buf = buf.slice(i + 2);
      dispatch(block);
    }
  };
  return {
    push(chunk) {
      buf += typeof chunk === 'string' ? chunk : decoder.decode(chunk, { stream: true });
      drain();
    },
    end() {
      buf += decoder.decode();
      drain();
    },
  };
}

// POSTs body and hands each event of the streamed answer to onEvent. A
// refused call throws like api(); an answer that is plain JSON arrives as one
// "done" event.
export async function streamPost(path, body, onEvent, signal) {
  let res;
  try {
    res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: JSON.stringify(body),
      signal,
    });
  } catch (e) {
    if (e?.name === 'AbortError') throw e;
    throw Object.assign(new Error(DOWN_MESSAGE), { down: true });
  }
  const type = res.headers.get('content-type') || '';
  if (!res.ok || !type.includes('event-stream')) {
    const text = await res.text();
    let parsed = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // text
    }
    if (!res.ok) throw new Error(errorText(parsed, res.status, res.statusText));
    onEvent('done', parsed);
    return;
  }
  const reader = eventReader(onEvent);
  const body$ = res.body.getReader();
  for (;;) {
    const { value, done } = await body$.read();
    if (done) break;
    reader.push(value);
  }
  reader.end();
}

// ---------------------------------------------------------------------------
// Settings

export const PROVIDERS = ['anthropic', 'openrouter', 'tinfoil'];
const PROVIDER_NAMES = { anthropic: 'Anthropic', openrouter: 'OpenRouter', tinfoil: 'Tinfoil' };

function coordinate(text, limit, label) {
  const n = Number(text);
  if (!Number.isFinite(n) || Math.abs(n) > limit) {
    throw new Error(`${label} must be a number from -${limit} to ${limit}`);
  }
  return n;
}

// The body the settings page saves, from the form's values:
//   {default_model, cloud_model, providers: {name: {key, base_url, clear}},
//    smart: {enabled, max_mb, keep_free_gb, metered, share_topics}, lat, lon}
// stored is the settings view the page was built from; it keeps what the
// form does not show (the home place's name, the search-text sharing).
// Throws on a latitude or longitude that is not a number in range.
export function settingsBody(v, stored = {}) {
  const providers = {};
  for (const name of PROVIDERS) {
    const p = v.providers?.[name] ?? {};
    const one = { base_url: String(p.base_url ?? '').trim() };
    if (p.key) one.api_key = p.key;
    if (p.clear) one.clear = true;
    providers[name] = one;
  }
  const mb = Number(v.smart?.max_mb) || 500;
  const gb = Number(v.smart?.keep_free_gb) || 2;
  const smart = {
    enabled: !!v.smart?.enabled,
    max_mb_per_sync: mb,
    keep_free_gb: gb,
    metered: !!v.smart?.metered,
    share_topics: !!v.smart?.share_topics,
  };
  if (stored.smart_sync?.share_search_text) smart.share_search_text = true;
  const body = {
    default_model: String(v.default_model ?? '').trim(),
    cloud_model: String(v.cloud_model ?? '').trim(),
    providers,
    smart_sync: smart,
  };
  const lat = String(v.lat ?? '').trim();
  const lon = String(v.lon ?? '').trim();
  if (lat !== '' && lon !== '') {
    const home = { lat: coordinate(lat, 90, 'Latitude'), lon: coordinate(lon, 180, 'Longitude') };
    const old = stored.home;
    if (old?.name && old.lat === home.lat && old.lon === home.lon) home.name = old.name;
    body.home = home;
  }
  return body;
}

// When a sync decision was made, as local "YYYY-MM-DD HH:MM".
export function fmtWhen(at) {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return String(at ?? '');
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// ---------------------------------------------------------------------------
// Shell (browser only below this line)

const $ = (sel, root = document) => root.querySelector(sel);
let view = null;
let leaving = []; // clean-up functions of the current page
let pageNo = 0;
let lastStatus = null; // the last status record
let statusTimer = 0;
let down = false;
let pages = {};

function onLeave(fn) {
  leaving.push(fn);
}

// A page's view of itself: whether it is still the one shown.
function pageHandle() {
  const mine = pageNo;
  return { alive: () => mine === pageNo, signal: pageSignal };
}

// Writes an error into place; marked so a recovery can render the page again.
function errorHTML(e) {
  return `<p class="error" data-failed>${esc(e?.message || String(e))}</p>`;
}

function navigate(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}

function route() {
  const { name, params } = parseRoute(location.hash);
  const lit = navFor(name);
  for (const a of document.querySelectorAll('#nav a')) {
    const on = a.dataset.route === lit;
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  view.className = '';
  const done = leaving;
  leaving = [];
  for (const fn of done) {
    try {
      fn();
    } catch (e) {
      console.warn('clean-up failed', e);
    }
  }
  pageNo++;
  const controller = new AbortController();
  pageSignal = controller.signal;
  onLeave(() => controller.abort());
  const page = pages[name] ?? notFoundPage;
  try {
    page(params);
  } catch (e) {
    view.innerHTML = errorHTML(e);
  }
  window.scrollTo(0, 0);
  refreshStatus();
}

function notFoundPage() {
  view.innerHTML = `<h1 class="page-title">No such page</h1>
    <p>This address names no page of the kit. <a href="#/brief">Go to Today</a> or
    <a href="#/search">search the library</a>.</p>`;
}

// ---- Status bar

function paintStatus(st) {
  $('#kit-name').textContent = st.kit ?? '';
  const badge = $('#net');
  badge.textContent = st.online ? 'ONLINE' : 'OFFLINE';
  badge.className = `badge ${st.online ? 'online' : 'offline'}`;
  const kiwix = st.children?.kiwix;
  const footer = $('#status');
  footer.innerHTML = statusParts(st)
    .map((part) => `<span>${esc(part)}</span>`)
    .join('  |  ');
  footer.title = kiwix?.error ? `library: ${kiwix.error}` : '';
}

function paintDown() {
  const badge = $('#net');
  badge.textContent = 'STASHD DOWN';
  badge.className = 'badge down';
}

async function refreshStatus() {
  clearTimeout(statusTimer);
  try {
    const st = await api('/api/status', { signal: AbortSignal.timeout(10_000) });
    lastStatus = st;
    paintStatus(st);
    const wasDown = down;
    down = false;
    window.dispatchEvent(new CustomEvent('fern:status', { detail: st }));
    // Back after a failure: pages that could not load try again.
    if (wasDown && view.querySelector('[data-failed]')) route();
  } catch {
    down = true;
    paintDown();
  }
  // Calls may overlap (every route change asks too): one timer survives.
  clearTimeout(statusTimer);
  statusTimer = setTimeout(refreshStatus, down ? 4000 : 20_000);
}

// ---- Search

function searchPage(p) {
  const q = (p.q ?? '').trim();
  view.innerHTML = `<h1 class="page-title">Search</h1>
    <form class="searchbar" role="search">
      <input type="search" name="q" value="${esc(q)}" placeholder="Search the library and your notes"
        aria-label="Search words" autocomplete="off" enterkeyhint="search">
      <button type="submit">Search</button>
    </form>
    <div id="results" aria-live="polite"></div>`;
  const form = $('form', view);
  const input = $('input', form);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    navigate(`#/search${qs({ q: input.value.trim() })}`);
  });
  const results = $('#results');
  if (!q) {
    results.innerHTML = '<p class="hint">Type a word or a question.</p>';
    input.focus();
    return;
  }
  results.innerHTML = '<p class="muted">Searching&hellip;</p>';
  const page = pageHandle();
  api(`/api/search${qs({ q, limit: 30 })}`)
    .then((hits) => {
      if (!page.alive()) return;
      results.innerHTML = hitsHTML(Array.isArray(hits) ? hits : [], q);
    })
    .catch((e) => {
      if (page.alive()) results.innerHTML = errorHTML(e);
    });
}

function hitsHTML(hits, q) {
  const ask = `#/ask${qs({ q })}`;
  if (!hits.length) {
    return `<p class="notice">Nothing in the library matches &ldquo;${esc(q)}&rdquo;.
      <a href="${esc(ask)}">Ask the assistant instead</a>.</p>`;
  }
  const items = hits.map((h) => {
    const kind = String(h.kind || 'article');
    const cls = kind === 'document' ? 'tag doc' : kind === 'answer' ? 'tag answer' : 'tag';
    return `<li class="hit">
      <div class="hit-head"><a class="hit-title" href="${esc(articleHref(h.zim, h.path))}">${esc(h.title || h.path)}</a>
      <span class="${cls}">${esc(kind)}</span> <span class="hit-src">${esc(h.source)}</span></div>
      ${h.snippet ? `<p class="snippet">${esc(h.snippet)}</p>` : ''}</li>`;
  });
  return `<p class="count">${count(hits.length, 'result')}</p>
    <ol class="hits">${items.join('')}</ol>
    <p class="offer">Want a short answer drawn from these pages?
      <a href="${esc(ask)}">Ask about &ldquo;${esc(q)}&rdquo;</a></p>`;
}

// ---- Article

function articlePage(p) {
  view.innerHTML = `<a class="back" href="#/search">&larr; Back</a>
    <article class="doc" id="doc"><h1 class="muted">Loading&hellip;</h1></article>`;
  $('.back', view).addEventListener('click', (e) => {
    if (history.length > 1) {
      e.preventDefault();
      history.back();
    }
  });
  const doc = $('#doc');
  if (!p.zim || !p.path) {
    doc.innerHTML = errorHTML(new Error('This link names no article: it needs a book and a path.'));
    return;
  }
  const page = pageHandle();
  api(`/api/article${qs({ zim: p.zim, path: p.path })}`)
    .then((a) => {
      if (!page.alive()) return;
      document.title = `${a.title || p.path} · Fern`;
      onLeave(() => (document.title = 'Fern'));
      const pdf = String(a.content_type || '').includes('pdf');
      const open = a.url
        ? `<a href="${esc(safeHref(a.url))}" target="_blank" rel="noopener">${pdf ? 'Open the PDF' : 'Open the original page'}</a>`
        : '';
      const text = paragraphsHTML(withoutTitle(a.text, a.title));
      doc.innerHTML = `<h1>${esc(a.title || p.path)}</h1>
        <p class="meta">${esc(a.zim)} &middot; <code>${esc(a.path)}</code>${open ? ` &middot; ${open}` : ''}</p>
        ${a.note ? `<p class="notice">${esc(a.note)}</p>` : ''}
        ${text || '<p class="muted">No text.</p>'}`;
    })
    .catch((e) => {
      if (!page.alive()) return;
      doc.innerHTML = `<h1>${esc(p.path)}</h1>${errorHTML(e)}`;
    });
}

// ---- Ask

// The last answer, so coming back to the page (from a source, say) shows it
// again instead of asking once more.
let lastAsk = null;
let askModel = null; // the model last chosen on the page
let askAgain = false; // the next render is an explicit ask

function askPage(p) {
  const q = (p.q ?? '').trim();
  view.innerHTML = `<h1 class="page-title">Ask</h1>
    <div class="ask">
      <section>
        <form class="askform" id="askform">
          <label class="field-label" for="question">Question</label>
          <textarea id="question" name="q" rows="3" placeholder="How do I treat a burn?"
            enterkeyhint="send">${esc(q)}</textarea>
          <div class="row">
            <label>Model <select name="model" id="model"><option>auto</option></select></label>
            <button type="submit" id="ask-go">Ask</button>
          </div>
          <p class="hint">Answers draw on the kit's library and cite it like [1]. Enter asks,
            Shift+Enter starts a new line.</p>
          <p id="ask-note" class="note-line small warn"></p>
        </form>
        <div id="answer" class="answer"></div>
        <p id="answer-meta" class="answer-meta" hidden></p>
      </section>
      <aside aria-labelledby="sources-title">
        <h2 id="sources-title">Sources</h2>
        <div id="sources"><p class="hint">The library passages given to the model appear here.</p></div>
      </aside>
    </div>`;
  const form = $('#askform');
  const area = $('#question');
  const select = $('#model');
  const page = pageHandle();
  let running = null; // AbortController of the answer being written

  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      form.requestSubmit();
    }
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (running) {
      running.abort();
      return;
    }
    const text = area.value.trim();
    if (!text) {
      area.focus();
      return;
    }
    askModel = select.value;
    askAgain = true;
    navigate(`#/ask${qs({ q: text })}`);
  });
  $('#answer').addEventListener('click', (e) => {
    const a = e.target.closest('a.cite');
    if (!a) return;
    e.preventDefault();
    lightSource(Number(a.dataset.n));
  });

  const start = (model) => {
    const again = askAgain;
    askAgain = false;
    if (!q) {
      area.focus();
      return;
    }
    if (!again && lastAsk && lastAsk.q === q && lastAsk.model === model && lastAsk.done) {
      showSources(lastAsk.sources);
      showDone(lastAsk.sources, lastAsk.done);
      return;
    }
    running = new AbortController();
    onLeave(() => running?.abort());
    ask(q, model, running, page).finally(() => {
      running = null;
      if (page.alive()) $('#ask-go').textContent = 'Ask';
    });
  };

  api('/api/config')
    .then((cfg) => {
      if (!page.alive()) return;
      const { list, selected } = modelChoices(cfg);
      if (askModel && !list.includes(askModel)) list.push(askModel);
      select.innerHTML = list.map((m) => `<option>${esc(m)}</option>`).join('');
      select.value = askModel ?? selected;
      start(select.value);
    })
    .catch((e) => {
      if (!page.alive() || e?.name === 'AbortError') return;
      $('#ask-note').innerHTML = `Could not read the settings (${esc(e.message)}); asking with the automatic choice.`;
      if (askModel && askModel !== 'auto') {
        select.insertAdjacentHTML('beforeend', `<option>${esc(askModel)}</option>`);
        select.value = askModel;
      }
      start(select.value);
    });
  if (!q) area.focus();
}

function lightSource(n) {
  for (const li of document.querySelectorAll('.source.lit')) li.classList.remove('lit');
  const li = document.getElementById(`src-${n}`);
  if (!li) return;
  li.classList.add('lit');
  li.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

function showSources(sources) {
  const box = $('#sources');
  if (!sources.length) {
    box.innerHTML = `<p class="notice">No library passage matched this question: the answer is
      general guidance only, not drawn from the library.</p>`;
    return;
  }
  box.innerHTML = `<ol class="sources">${sources
    .map(
      (s) => `<li class="source" id="src-${esc(s.n)}">
        <span class="n">[${esc(s.n)}]</span><a href="${esc(articleHref(s.zim, s.path))}">${esc(s.title || s.path)}</a>
        <span class="src">${esc(s.source)}</span>
        ${s.excerpt ? `<details><summary>Passage given to the model</summary><div class="excerpt">${esc(s.excerpt)}</div></details>` : ''}
      </li>`,
    )
    .join('')}</ol>`;
}

function sourceHref(sources) {
  return (n) => {
    const s = sources[n - 1];
    return s ? articleHref(s.zim, s.path) : `#src-${n}`;
  };
}

function showDone(sources, done) {
  $('#answer').innerHTML = renderAnswer(done.answer, sources.length, sourceHref(sources));
  const meta = $('#answer-meta');
  meta.textContent = answerMeta(done);
  meta.hidden = false;
}

async function ask(q, model, controller, page) {
  const answer = $('#answer');
  $('#ask-go').textContent = 'Stop';
  answer.setAttribute('aria-busy', 'true');
  answer.innerHTML = '<p class="working">Searching the library&hellip;</p>';
  let sources = [];
  let text = '';
  let finished = false;
  let frame = 0;
  const paint = () => {
    frame = 0;
    if (page.alive()) answer.innerHTML = renderAnswer(text, sources.length, sourceHref(sources));
  };
  const onEvent = (name, data) => {
    if (!page.alive()) return;
    if (name === 'sources') {
      sources = Array.isArray(data) ? data : [];
      showSources(sources);
      answer.innerHTML = '<p class="working">Writing the answer&hellip;</p>';
    } else if (name === 'delta') {
      text += typeof data === 'string' ? data : data?.text ?? '';
      if (!frame) frame = requestAnimationFrame(paint);
    } else if (name === 'done') {
      finished = true;
      cancelAnimationFrame(frame);
      const done = data && typeof data === 'object' ? data : { answer: String(data) };
      if (Array.isArray(done.sources) && done.sources.length && !sources.length) {
        sources = done.sources;
        showSources(sources);
      }
      lastAsk = { q, model, sources, done };
      showDone(sources, done);
    } else if (name === 'error') {
      finished = true;
      cancelAnimationFrame(frame);
      const msg = typeof data === 'string' ? data : data?.error ?? 'the answer failed';
      answer.innerHTML = renderAnswer(text, sources.length, sourceHref(sources)) + errorHTML(new Error(msg));
    }
  };
  try {
    await streamPost('/api/ask', { question: q, model, stream: true }, onEvent, controller.signal);
    if (!finished && page.alive()) {
      answer.innerHTML =
        renderAnswer(text, sources.length, sourceHref(sources)) +
        errorHTML(new Error('The answer stopped before it was finished.'));
    }
  } catch (e) {
    if (!page.alive()) return;
    const msg = e?.name === 'AbortError' ? 'Stopped.' : e.message;
    answer.innerHTML =
      renderAnswer(text, sources.length, sourceHref(sources)) +
      (e?.name === 'AbortError' ? `<p class="muted">${esc(msg)}</p>` : errorHTML(e));
  } finally {
    if (page.alive()) answer.removeAttribute('aria-busy');
  }
}

// ---- Downloads

function downloadsPage() {
  view.innerHTML = `<h1 class="page-title">Downloads</h1>
    <p class="lede">Brings the drive in line with the kit's list: downloads what is missing and checks
      it. Syncing asks the kit hub for changes to the list.</p>
    <div class="actions">
      <button type="button" id="dl-fetch">Download missing</button>
      <button type="button" class="secondary" id="dl-sync">Sync kit</button>
      <button type="button" class="secondary" id="dl-smart">Smart sync</button>
    </div>
    <p id="dl-msg" class="msg" aria-live="polite"></p>
    <p id="dl-summary" class="summary"></p>
    <div class="table-wrap"><table class="items">
      <thead><tr><th>Item</th><th>Kind</th><th>Status</th><th>Progress</th><th class="num">Size</th></tr></thead>
      <tbody id="dl-rows"><tr><td colspan="5" class="muted">Reading the kit&hellip;</td></tr></tbody>
    </table></div>
    <h2>Sync decisions</h2>
    <div id="decisions"><p class="muted">Reading the sync log&hellip;</p></div>`;
  const page = pageHandle();
  let state = null;
  const render = () => {
    if (!page.alive()) return;
    $('#dl-summary').textContent = summaryText(state);
    $('#dl-rows').innerHTML = rowsHTML(state, lastStatus);
  };

  const events = new EventSource('/api/fetch?stream=1');
  events.addEventListener('progress', (e) => {
    try {
      state = JSON.parse(e.data);
    } catch {
      return;
    }
    render();
  });
  onLeave(() => events.close());
  const onStatus = () => {
    if (!state?.items?.length) render();
  };
  window.addEventListener('fern:status', onStatus);
  onLeave(() => window.removeEventListener('fern:status', onStatus));
  if (lastStatus) render();

  const msg = $('#dl-msg');
  const say = (text, failed) => {
    if (!page.alive()) return;
    msg.className = failed ? 'msg error' : 'msg';
    msg.textContent = text;
  };
  const button = (id, run) => {
    const b = $(id);
    b.addEventListener('click', async () => {
      b.disabled = true;
      try {
        say(await run(), false);
      } catch (e) {
        if (e?.name !== 'AbortError') say(e.message, true);
      } finally {
        if (page.alive()) b.disabled = false;
      }
    });
  };
  button('#dl-fetch', async () => {
    say('Starting the download…');
    await post('/api/fetch', {});
    return 'Download started.';
  });
  button('#dl-sync', async () => {
    say('Asking the kit hub…');
    return syncReportText(await post('/api/sync', {}));
  });
  button('#dl-smart', async () => {
    say('Finding where this computer is…');
    const pos = await browserPosition(5000);
    if (pos) {
      try {
        await post('/api/location', pos);
      } catch {
        // Smart sync goes on without the position.
      }
    }
    say('Running smart sync…');
    const result = await post('/api/smartsync', {});
    loadDecisions(page);
    return smartSyncText(result);
  });
  loadDecisions(page);
}

// The browser's position as {lat, lon}, or null after limit ms or a refusal.
function browserPosition(limit) {
  return new Promise((resolve) => {
    if (!navigator.geolocation) {
      resolve(null);
      return;
    }
    const timer = setTimeout(() => resolve(null), limit);
    navigator.geolocation.getCurrentPosition(
      (p) => {
        clearTimeout(timer);
        resolve({ lat: p.coords.latitude, lon: p.coords.longitude });
      },
      () => {
        clearTimeout(timer);
        resolve(null);
      },
      { timeout: limit, maximumAge: 600_000 },
    );
  });
}

export function summaryText(state) {
  if (!state?.items?.length) return '';
  if (state.running) return `Downloading: ${fmtSize(state.bytes)} of ${fmtSize(state.total)}`;
  if (state.done) return state.error ? `Finished, with errors: ${state.error}` : 'Finished.';
  return '';
}

export function syncReportText(r) {
  if (r?.skipped) return `Sync skipped: ${r.skipped}.`;
  const n = (l) => (Array.isArray(l) ? l.length : 0);
  return `Synced with the hub: ${n(r?.added)} added, ${n(r?.changed)} changed, ${n(r?.removed)} removed.`;
}

export function smartSyncText(r) {
  if (r?.skipped) return `Smart sync skipped: ${r.skipped}.`;
  if (r?.fetching) return `Smart sync: fetching ${count(r.fetching, 'item')}.`;
  return r?.hub_error ? `Smart sync: nothing to fetch (the hub did not answer: ${r.hub_error}).` : 'Smart sync: nothing to fetch.';
}

function rowsHTML(state, status) {
  if (state?.items?.length) {
    return state.items
      .map((it) => {
        const pc = percent(it);
        const sub = [
          it.error ? `<span class="sub err">${esc(it.error)}</span>` : '',
          it.note ? `<span class="sub note">${esc(it.note)}</span>` : '',
        ].join('');
        return `<tr>
          <td class="item">${esc(it.title || it.id)}${sub}</td>
          <td class="kind">${esc(it.kind)}</td>
          <td class="stc"><span class="st s-${esc(it.status)}">${esc(it.status)}</span></td>
          <td class="prog"><div class="progress"><div class="bar${pc >= 100 ? ' full' : ''}" role="progressbar"
            aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.floor(pc)}"><i style="width:${pc.toFixed(1)}%"></i></div>
            <span class="pct">${Math.floor(pc)}%</span></div></td>
          <td class="num">${fmtSize(it.total)}</td></tr>`;
      })
      .join('');
  }
  const items = status?.items;
  if (!status) return '<tr><td colspan="5" class="muted">Reading the kit&hellip;</td></tr>';
  if (!items?.length) return '<tr><td colspan="5" class="muted">The kit lists no items.</td></tr>';
  return items
    .map(
      (it) => `<tr>
        <td class="item">${esc(it.title || it.id)}</td>
        <td class="kind">${esc(it.kind)}</td>
        <td class="stc"><span class="st ${it.present ? 's-on' : 's-missing'}">${it.present ? 'on drive' : 'missing'}</span></td>
        <td class="prog"></td><td class="num">${fmtSize((Number(it.size_mb) || 0) * 1e6)}</td></tr>`,
    )
    .join('');
}

function loadDecisions(page) {
  const box = $('#decisions');
  api('/api/smartsync')
    .then((rows) => {
      if (!page.alive()) return;
      const list = Array.isArray(rows) ? rows.slice(-30).reverse() : [];
      if (!list.length) {
        box.innerHTML = '<p class="muted">No sync decisions yet.</p>';
        return;
      }
      box.innerHTML = `<div class="table-wrap"><table class="decisions">
        <thead><tr><th>Time</th><th>Action</th><th>Item</th><th>Reason</th><th>Source</th></tr></thead>
        <tbody>${list
          .map((d) => {
            const cls = d.action === 'fetch' ? 'done' : d.action === 'skip' ? 'error' : '';
            return `<tr><td class="when">${esc(fmtWhen(d.at))}</td>
              <td><span class="act ${cls}">${esc(d.action)}</span></td>
              <td>${esc(d.title || d.item_id || '')}</td>
              <td class="reason">${esc(d.reason)}</td><td>${esc(d.source)}</td></tr>`;
          })
          .join('')}</tbody></table></div>`;
    })
    .catch((e) => {
      if (page.alive()) box.innerHTML = errorHTML(e);
    });
}

// ---- Settings

function settingsPage() {
  view.innerHTML = `<h1 class="page-title">Settings</h1>
    <div id="settings" class="settings"><p class="muted">Reading the settings&hellip;</p></div>`;
  const page = pageHandle();
  api('/api/config')
    .then((cfg) => {
      if (page.alive()) settingsForm(cfg, page);
    })
    .catch((e) => {
      if (page.alive()) $('#settings').innerHTML = errorHTML(e);
    });
}

function providerBlock(name, pc = {}) {
  const id = (f) => `p-${name}-${f}`;
  const keyHint = pc.configured
    ? `A key is saved (${esc(pc.key_hint)}). A blank field leaves it in place.`
    : 'No key is saved.';
  return `<div class="provider">
    <h3>${esc(PROVIDER_NAMES[name] ?? name)}${pc.configured ? '<span class="tag">key saved</span>' : ''}</h3>
    <div class="fields">
      <label for="${id('key')}">API key</label>
      <div><input type="password" id="${id('key')}" name="key" autocomplete="new-password" spellcheck="false"
        placeholder="${esc(pc.configured ? pc.key_hint : 'not set')}">
        <p class="hint">${keyHint}</p>
        ${pc.configured ? `<label class="check"><input type="checkbox" name="clear" id="${id('clear')}"> <span>remove saved key</span></label>` : ''}
      </div>
      <label for="${id('url')}">Base URL</label>
      <div><input type="text" inputmode="url" id="${id('url')}" name="base_url" spellcheck="false"
        value="${esc(pc.base_url)}" placeholder="${esc(pc.default_base_url)}">
        <p class="hint">Leave blank for the provider's own address.</p></div>
    </div></div>`;
}

function settingsForm(cfg, page) {
  const ss = cfg.smart_sync ?? {};
  const home = cfg.home ?? {};
  $('#settings').innerHTML = `<form id="settings-form" novalidate>
    <fieldset><legend>Models</legend><div class="fields">
      <label for="s-default">Default model</label>
      <div><input type="text" id="s-default" name="default_model" value="${esc(cfg.default_model)}"
        placeholder="auto" spellcheck="false">
        <p class="hint">One of <code>auto</code>, <code>local</code>, <code>anthropic/&lt;model&gt;</code>,
        <code>openrouter/&lt;model&gt;</code>, <code>tinfoil/&lt;model&gt;</code>. With auto the cloud model
        below answers when the computer is online and its provider has a key; otherwise the kit's own model.</p></div>
      <label for="s-cloud">Cloud model for auto</label>
      <div><input type="text" id="s-cloud" name="cloud_model" value="${esc(cfg.cloud_model)}"
        placeholder="provider/model" spellcheck="false">
        <p class="hint">Written as provider/model, for example <code>anthropic/claude-sonnet-4-5</code>.</p></div>
    </div></fieldset>
    <fieldset><legend>Cloud providers</legend>
      <p class="hint">Keys are kept in <code>state/config.json</code> on the drive and never shown again in full.</p>
      ${PROVIDERS.map((n) => providerBlock(n, cfg.providers?.[n])).join('')}
    </fieldset>
    <fieldset><legend>Smart sync</legend>
      <label class="check"><input type="checkbox" name="ss_enabled" ${ss.enabled ? 'checked' : ''}>
        <span>Smart sync every 6 hours when online</span></label>
      <div class="fields">
        <label for="s-maxmb">Max MB per sync</label>
        <div><input type="number" id="s-maxmb" name="ss_max_mb" min="0" step="1" value="${esc(ss.max_mb_per_sync || 500)}"></div>
        <label for="s-keep">GB to keep free</label>
        <div><input type="number" id="s-keep" name="ss_keep_free" min="0" step="any" value="${esc(ss.keep_free_gb || 2)}"></div>
      </div>
      <label class="check"><input type="checkbox" name="ss_metered" ${ss.metered ? 'checked' : ''}>
        <span>Metered connection: only check the kit's list, fetch no suggestions</span></label>
      <label class="check"><input type="checkbox" name="ss_topics" ${ss.share_topics ? 'checked' : ''}>
        <span>Share topic words of recent searches with the kit hub, for better suggestions</span></label>
    </fieldset>
    <fieldset><legend>Home place</legend>
      <p class="hint">Used for the weather and the almanac when the browser gives no position.</p>
      <div class="pair">
        <label>Latitude <input type="number" name="lat" step="any" min="-90" max="90" inputmode="decimal"
          value="${esc(home.lat)}" placeholder="-90 to 90"></label>
        <label>Longitude <input type="number" name="lon" step="any" min="-180" max="180" inputmode="decimal"
          value="${esc(home.lon)}" placeholder="-180 to 180"></label>
      </div>
    </fieldset>
    <div class="save-row"><button type="submit">Save settings</button><p id="settings-msg" class="msg" aria-live="polite"></p></div>
  </form>`;
  const form = $('#settings-form');
  const msg = $('#settings-msg');
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const f = form.elements;
    const values = {
      default_model: f.default_model.value,
      cloud_model: f.cloud_model.value,
      providers: {},
      smart: {
        enabled: f.ss_enabled.checked,
        max_mb: f.ss_max_mb.value,
        keep_free_gb: f.ss_keep_free.value,
        metered: f.ss_metered.checked,
        share_topics: f.ss_topics.checked,
      },
      lat: f.lat.value,
      lon: f.lon.value,
    };
    for (const name of PROVIDERS) {
      const box = form.querySelector(`#p-${name}-key`).closest('.provider');
      values.providers[name] = {
        key: $('[name="key"]', box).value,
        base_url: $('[name="base_url"]', box).value,
        clear: !!$('[name="clear"]', box)?.checked,
      };
    }
    msg.className = 'msg';
    msg.textContent = '';
    let body;
    try {
      body = settingsBody(values, cfg);
    } catch (err) {
      msg.className = 'msg error';
      msg.textContent = err.message;
      return;
    }
    const button = $('button[type="submit"]', form);
    button.disabled = true;
    try {
      await post('/api/config', body);
      if (!page.alive()) return;
      msg.textContent = 'Saved.';
      const timer = setTimeout(() => location.reload(), 600);
      onLeave(() => clearTimeout(timer));
    } catch (err) {
      if (!page.alive() || err?.name === 'AbortError') return;
      msg.className = 'msg error';
      msg.textContent = err.message;
      button.disabled = false;
    }
  });
}

// ---- Start

function boot() {
  view = $('#view');
  const more = installMore({ $, esc, qs, api, post, view, onLeave });
  pages = {
    brief: more.brief,
    weather: more.brief,
    map: more.map,
    almanac: more.almanac,
    search: searchPage,
    article: articlePage,
    ask: askPage,
    fetch: downloadsPage,
    settings: settingsPage,
  };
  window.addEventListener('hashchange', () => {
    // In-page anchors ("#view") are not routes.
    if (location.hash === '' || location.hash.startsWith('#/')) route();
  });
  document.querySelector('.skip')?.addEventListener('click', (e) => {
    e.preventDefault();
    view.focus();
  });
  route();
}

if (typeof document !== 'undefined' && document.getElementById('view')) boot();
