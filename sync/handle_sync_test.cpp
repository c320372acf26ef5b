/*
 * Tests the sync endpoint against a fake hub, mostly over a real connection to a small local
 * server whose handler calls handleSync. The local kit.json names that hub and starts without
 * items, so whatever the hub lists counts as added. The hub's request log shows whether a refused
 * call got as far as pulling, and its hold on file answers separates the reply from the download.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/base/http_testing.h"
#include "core/base/strf.h"
#include "core/testkit/testkit.h"
#include "fetch/fetcher.h"
#include "fetch/handle_fetch.h"
#include "sync/fake_hub.h"
#include "sync/hub_sync.h"
#include "sync/sync_state.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using http::testing::Client;
using http::testing::RecordingWriter;
using http::testing::TestServer;

class HandleSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.ok());
    kit = synctest::onlineKit(tmp.path(), hub);
    ASSERT_TRUE(server.ok());
    testkit::writeFile(tmp / "kit.json", kitText(""));
  }
  std::string kitText(const std::string& items) const {
    return strf(R"({"name": "t", "sync": {"hub": "%s", "kit_id": "k"}, "items": [%s]})",
                hub.base().c_str(), items.c_str());
  }
  std::optional<http::testing::Response> request(const std::string& method) {
    Client c(server.port());
    c.send(http::testing::get("/api/sync", "Content-Length: 0\r\n", method));
    return c.readResponse(false, 10s);
  }

  synctest::FakeHub hub;
  testkit::TempDir tmp;
  std::unique_ptr<Kit> kit;
  // Last member, so it is destroyed first and no request can reach a kit or hub that is already
  // gone. The handler dereferences kit, which is null until SetUp has run.
  TestServer server{[this](http::Request& r, http::ResponseWriter& w) { handleSync(*kit, r, w); }};
};

TEST_F(HandleSyncTest, OnlyPostStartsASync) {
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    auto r = request(m);
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->status, 405) << m;
    EXPECT_EQ(r->body, "{\"error\":\"POST only\"}\n");
  }
  EXPECT_TRUE(hub.kitRequests().empty());
}

TEST_F(HandleSyncTest, PostFromAnotherMachineIsRefused) {
  // Built by hand, since a connection from the test's own client would come from loopback and pass
  // the check.
  http::Request r;
  r.method = "POST";
  r.peer = "192.168.1.20:51000";
  RecordingWriter w;
  handleSync(*kit, r, w);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body, "{\"error\":\"sync can only be started from this computer\"}\n");
  EXPECT_TRUE(hub.kitRequests().empty());
}

TEST_F(HandleSyncTest, AnswersWithTheReportWithoutWaitingForTheFetch) {
  hub.putFile("a.zim", "a");
  hub.setKit("k",
             kitText(strf(R"({"id": "a", "kind": "zim", "url": "%s", "dest": "library/a.zim"})",
                          hub.fileURL("a.zim").c_str())));
  hub.holdFiles();  // the download cannot finish while the request is answered
  auto r = request("POST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, strf(R"({"hub":"%s","kit_id":"k","pulled":true,"added":["a"],"changed":[],)"
                          R"("removed":[],"trashed":[]})"
                          "\n",
                          hub.base().c_str()));
  // The reply is already in while the file request is still held, which shows the two are
  // independent. Only then is the hub released.
  EXPECT_TRUE(hub.waitFileRequests(1));
  hub.release();
  // The download runs on a detached thread with nothing to join, so its state is polled, for at
  // most 400 times 25 ms, or 10 seconds.
  for (int i = 0; i < 400 && kit->fetcher->snapshot().running; i++)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(testkit::readFile(tmp / "library/a.zim"), "a");
}

TEST_F(HandleSyncTest, AFailedPullAnswers502WithTheReport) {
  // The hub's status line and body both end up in the error text, and pulled stays false because
  // the pull failed before the kit was compared.
  hub.setKit("k", "down for maintenance", 503);
  auto r = request("POST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body,
            strf(R"({"error":"hub: 503 Service Unavailable down for maintenance","report":)"
                 R"({"hub":"%s","kit_id":"k","pulled":false,"added":[],"changed":[],"removed":[],)"
                 R"("trashed":[]}})"
                 "\n",
                 hub.base().c_str()));
}

}  // namespace
}  // namespace stash
