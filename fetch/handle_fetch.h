#pragma once
// The fetcher inside the daemon: its set-up on the Kit and /api/fetch.

#include <string>

#include "core/base/http.h"
#include "core/kit.h"

namespace stash {

class Fetcher;

// The free space downloads leave on the kit's drive: kDiskFloor, or the
// smart-sync keep_free_gb setting when it is larger.
long long downloadFloor(Kit& kit);
// Makes f's downloads keep downloadFloor free, read afresh for each file.
void keepSettingsFloor(Fetcher& f, Kit& kit);

// Gives the kit its fetcher (for this build's platform only) and the status
// record's fetch summary.
void setupFetcher(Kit& kit);

// /api/fetch. POST from a loopback peer starts a run on a context of its own
// (202 {"started":true}; 409 "fetch already running"); other methods read the
// progress, whole or as an event stream ("?stream=1" or Accept:
// text/event-stream) with a keep-alive comment every second without change.
void handleFetch(Kit& kit, http::Request& r, http::ResponseWriter& w);

// The progress as compact JSON: this process's run when one started, else
// state/fetch.json re-encoded with sorted members (sent as it is when it does
// not parse), else {"items":[],"running":false}.
std::string fetchProgressText(const Kit& kit);

}  // namespace stash
