/*
 * Turns a POST from this computer into one sync and answers with its report, adding the error
 * message when the sync failed.
 */
#include "core/respond.h"
#include "sync/hub_sync.h"

namespace stash {

void handleSync(Kit& kit, http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") {
    httpError(w, 405, "POST only");
    return;
  }
  if (!isLoopback(r)) {
    httpError(w, 403, "sync can only be started from this computer");
    return;
  }
  // With false the download runs on after the answer.
  syncOutcome got = syncNow(kit, r.stop, false);
  if (!got.status) {
    json::Json body = json::Json::object();
    body["error"] = got.status.error().message;
    body["report"] = json::encode(got.report);
    writeJSON(w, 502, body);
    return;
  }
  writeJSONOf(w, 200, got.report);
}

}  // namespace stash
