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
// Each page is a function of the route's parameters. These three are not
// built yet: each says so and points at what works today.

export function installMore(h) {
  return {
    brief: (params) => todayPage(h, params),
    map: (params) => mapPage(h, params),
    almanac: (params) => almanacPage(h, params),
  };
}

function comingNote(h, title, what) {
  h.view.innerHTML = `<h1 class="page-title">${h.esc(title)}</h1>
    <div class="coming">
      <p><strong>Coming in a later build.</strong> ${h.esc(what)}</p>
      <p>Meanwhile: <a href="#/search">search the library</a>, <a href="#/ask">ask a question</a>
        or see the <a href="#/fetch">downloads</a>.</p>
    </div>`;
}

// Today: the situation brief for a place (weather, alerts, air, quakes,
// space weather, travel advice and the almanac).
export function todayPage(h, params) {
  comingNote(h, 'Today', 'This page will show the weather, alerts and the almanac for where you are.');
}

// Map: the kit's offline maps with terrain, trails and track recording.
export function mapPage(h, params) {
  comingNote(h, 'Map', 'This page will show the offline maps on the drive, with terrain and trails.');
}

// Almanac: sun, moon, seasons, meteor showers and climate for a place and a date.
export function almanacPage(h, params) {
  comingNote(h, 'Almanac', 'This page will show sun and moon times, seasons and meteor showers, computed on this computer.');
}
