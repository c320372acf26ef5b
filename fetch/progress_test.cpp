/*
 * Compares the exact text, spaces included, that progressLines and finalTable give for hand-made
 * states, with no fetcher or network involved.
 */
#include "fetch/progress.h"

#include <gtest/gtest.h>

namespace stash {
namespace {

FetchItem row(std::string id, std::string status, long long bytes, long long total,
              std::string error = "", std::string note = "") {
  FetchItem r;
  r.id = std::move(id);
  r.status = std::move(status);
  r.bytes = bytes;
  r.total = total;
  r.error = std::move(error);
  r.note = std::move(note);
  return r;
}

TEST(Progress, LinesForRowsUnderWay) {
  FetchState s;
  // 123,456,789 of 1,000,000,000 bytes shows as 123.5 MB and 12%. The extracting row has no total,
  // so it gets no percentage, and its 0.05 MB rounds to 0.1. The done and pending rows must not
  // appear.
  s.items = {row("wikipedia_en_all", "downloading", 123'456'789, 1'000'000'000),
             row("maps-region", "extracting", 50'000, 0), row("done-one", "done", 5, 5),
             row("pending-one", "pending", 0, 10)};
  EXPECT_EQ(progressLines(s),
            "  wikipedia_en_all             downloading   123.5 MB 12%\n"
            "  maps-region                  extracting      0.1 MB\n");
}

TEST(Progress, FinalTable) {
  FetchState s;
  // Row b has both an error and a note, which fixes their order; rt has a note alone, so nothing
  // stands in for the missing error.
  s.items = {row("a", "done", 2'500'000, 2'500'000),
             row("b", "error", 0, 10, "GET http://x/b: 404 Not Found", "fallback source 1"),
             row("rt", "skipped", 0, 0, "", "runtime for darwin-arm64")};
  EXPECT_EQ(finalTable(s),
            "a                            done           2.5 MB\n"
            "b                            error          0.0 MB  GET http://x/b: 404 Not Found"
            "  (fallback source 1)\n"
            "rt                           skipped        0.0 MB  (runtime for darwin-arm64)\n");
}

}  // namespace
}  // namespace stash
