#include "core/status.h"

#include <gtest/gtest.h>

#include "core/base/http_testing.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

// /api/status writes its item rows straight to text; the answer must be the
// record's own compact form, whatever the rows.
TEST(HandleStatus, AnswerIsTheRecordInCompactForm) {
  const char* manifests[] = {
      R"({"kit_version":1,"name":"Empty","items":[]})",
      R"({"kit_version":1,"name":"Two <&>","items":[
        {"id":"a","kind":"zim","title":"A \"quoted\" book","dest":"library/a.zim","size_mb":1.5},
        {"id":"items","kind":"zim","title":"\"items\":null","dest":"library/b.zim"}]})",
  };
  for (const char* text : manifests) {
    testkit::TempDir d;
    testkit::writeFile(d / "kit.json", text);
    testkit::writeFile(d / "library/a.zim", "on the drive");
    auto kit = newKit(d.path());
    kit->forceOffline = true;
    http::Request r;
    r.method = "GET";
    http::testing::RecordingWriter w;
    handleStatus(*kit, r, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, json::dumpCompact(status(*kit)) + "\n") << text;
  }
}

}  // namespace
}  // namespace stash
