/*
 * Exercises the resumable download against a FaultServer that serves given bytes with a chosen
 * fault. The helpers for ranges, sizes and hashes are tested directly, while DownloadTest calls
 * either download, with its sources and retries, or downloadOnce for a single request. Its tests
 * often prepare a part file with its source note, run the download, then check the file, the
 * leftovers and the requests the server saw. Retry waits are recorded and shortened, so the order
 * of attempts can be checked without real delays.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/fs.h"
#include "core/base/httpc.h"
#include "core/testkit/testkit.h"
#include "fetch/fault_server.h"
#include "fetch/fetcher.h"

namespace stash {
namespace {

using namespace std::chrono_literals;
using fetchtest::Fault;
using fetchtest::FaultServer;
using fetchtest::pattern;

// Compares without printing megabytes of binary on failure.
::testing::AssertionResult sameBytes(const std::string& path, const std::string& want) {
  std::string got = testkit::readFile(path);
  if (got == want)
    return ::testing::AssertionSuccess();
  // The sizes tell a cut or overlong file from one whose content is wrong.
  return ::testing::AssertionFailure()
         << path << " holds " << got.size() << " bytes, want " << want.size()
         << (got.size() == want.size() ? " (content differs)" : "");
}

TEST(ParseContentRange, Cases) {
  struct Case {
    const char* value;
    long long start, total;
    bool ok;
  };
  // The total is parsed before the range, so it survives a bad start: "bytes x-2/10" gives total
  // 10 with ok false. In "bytes -2/10" the text before the dash is empty, which is no number
  // either. A total of -1 means the server did not tell it.
  const Case cases[] = {
      {"bytes 100-199/1000", 100, 1000, true},
      {"bytes  0-0/1 ", 0, 1, true},
      {"bytes */1000", 0, 1000, true},
      {"bytes 5-9/*", 5, -1, true},
      {"bytes */*", 0, -1, true},
      {"100-199/1000", 100, 1000, true},  // the unit is optional
      {"bytes 100-199", 0, -1, false},    // no total
      {"bytes 1-2/x", 0, -1, false},
      {"bytes x-2/10", 0, 10, false},
      {"bytes -2/10", 0, 10, false},
      {"", 0, -1, false},
  };
  for (const auto& c : cases) {
    auto got = parseContentRange(c.value);
    EXPECT_EQ(got.ok, c.ok) << c.value;
    EXPECT_EQ(got.start, c.start) << c.value;
    EXPECT_EQ(got.total, c.total) << c.value;
  }
}

TEST(FileSHA256, KnownDigestAndMissingFile) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp / "abc", "abc");
  // The widely published example digest for these three letters, so the check does not rest on the
  // code's own hashing.
  EXPECT_EQ(fileSHA256(tmp / "abc").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one read buffer, so the digest spans reads.
  std::string big(kCopyBuffer * 2 + 7, 'a');
  testkit::writeFile(tmp / "big", big);
  auto twice = fileSHA256(tmp / "big");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 64u);
  // A file that cannot be read gives no value, which differs from the digest of an empty file.
  EXPECT_FALSE(fileSHA256(tmp / "missing"));
}

TEST(SizeTolerance, Cases) {
  struct Case {
    long long bytes, expected;
    bool pass;
  };
  // Two rules apply and passing either is enough. At 100,000,000 the percentage decides, and the
  // cases sit on both sides of its edges. At 1,000,000 the fixed allowance decides: 2,900,000 is
  // off by 1,900,000 and passes, 3,100,000 is off by 2,100,000 and fails, and even 0 bytes pass.
  const Case cases[] = {
      {98'500'000, 100'000'000, true},   {86'000'000, 100'000'000, true},
      {84'000'000, 100'000'000, false},  {115'000'000, 100'000'000, true},
      {116'000'000, 100'000'000, false}, {2'900'000, 1'000'000, true},  // within 2,000,000
      {3'100'000, 1'000'000, false},     {0, 1'000'000, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sizeWithinTolerance(c.bytes, c.expected), c.pass) << c.bytes << " vs " << c.expected;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the number of each retry, counted from 1, and waits one millisecond in its place.
    f.backoff = [this](int k) {
      waits.push_back(k);
      return 1ms;
    };
    Manifest m;
    Item it;
    it.id = "item";
    m.items.push_back(it);
    // download updates the row at the index it is given, so a manifest with one item is claimed
    // first and the tests pass index 0.
    ASSERT_TRUE(f.claim(m));
    // Tests that plant a part file or call downloadOnce directly write here before download has
    // had a chance to create the folder.
    ASSERT_TRUE(fsx::mkdirAll(tmp / "library"));
  }

  // An expected size of 0 turns off both the size check and the limit on the body, and an empty
  // sha turns off the checksum.
  Result<long long> get(const std::vector<std::string>& sources, const std::string& sha = "",
                        long long expected = 0) {
    return f.download({}, 0, sources, dest, sha, expected, nullptr);
  }
  // A part file holding the first n bytes of content, from url.
  void leavePart(const std::string& content, size_t n, const std::string& url) {
    testkit::writeFile(dest + ".part", content.substr(0, n));
    // The note beside the part names its source; without a matching one, download drops the part
    // before asking for anything.
    testkit::writeFile(dest + ".part.src", url);
  }

  testkit::TempDir tmp;
  FaultServer srv;
  Fetcher f{tmp.path(), std::make_shared<httpc::Client>(), std::nullopt};
  std::vector<int> waits;
  std::string dest = tmp / "library/file.bin";
};

TEST_F(DownloadTest, FreshDownloadLandsVerifiedWithNothingLeft) {
  std::string data = pattern(700'000);
  srv.put("/f", {data});
  std::vector<std::pair<long long, long long>> seen;
  auto n = f.download({}, 0, {srv.url("/f")}, dest, "", 700'000,
                      [&](long long done, long long total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 700'000);
  EXPECT_TRUE(sameBytes(dest, data));
  EXPECT_FALSE(testkit::exists(dest + ".part"));
  EXPECT_FALSE(testkit::exists(dest + ".part.src"));
  ASSERT_FALSE(seen.empty());
  // The copy reports once more at its end if bytes are still untold, so the last report has the
  // full size. The total comes from the Content-Length.
  EXPECT_EQ(seen.back(), std::make_pair(700'000LL, 700'000LL));
  auto reqs = srv.requests("/f");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), httpc::userAgent());
  // An empty header value here means that none was sent.
  EXPECT_EQ(reqs[0].header("range"), "");
  EXPECT_EQ(f.snapshot().items[0].url, srv.url("/f"));
}

TEST_F(DownloadTest, ResumesPartFromTheSameSource) {
  std::string data = pattern(500'000);
  srv.put("/f", {data});
  leavePart(data, 123'456, srv.url("/f"));
  auto n = get({srv.url("/f")});
  ASSERT_TRUE(n) << n.error().message;
  // Checks the seam too: a remainder written at the wrong offset would show up here.
  EXPECT_TRUE(sameBytes(dest, data));
  auto reqs = srv.requests("/f");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=123456-");
}

TEST_F(DownloadTest, PartFromAnotherSourceOrWithoutSrcStartsOver) {
  std::string data = pattern(300'000);
  srv.put("/f", {data});
  for (const char* src : {"http://elsewhere.invalid/f", ""}) {
    // Bytes that do not occur in this form in the real file, so keeping them would spoil the
    // result.
    testkit::writeFile(dest + ".part", std::string(1000, 'z'));
    if (*src) {
      testkit::writeFile(dest + ".part.src", src);
    } else {
      std::remove((dest + ".part.src").c_str());
    }
    // Clears the first round's result, so that the comparison sees what this round wrote.
    std::remove(dest.c_str());
    auto n = get({srv.url("/f")});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_TRUE(sameBytes(dest, data)) << src;
    EXPECT_EQ(srv.requests("/f").back().header("range"), "") << src;
  }
}

TEST_F(DownloadTest, ServerIgnoringRangeRestartsFromZero) {
  std::string data = pattern(400'000);
  srv.put("/f", {data, Fault::ignoreRange});
  leavePart(data, 100'000, srv.url("/f"));
  auto n = get({srv.url("/f")});
  ASSERT_TRUE(n) << n.error().message;
  // The server answers 200 with the whole file, so the part is truncated first. Appending would
  // have given 500,000 bytes.
  EXPECT_EQ(*n, 400'000);
  EXPECT_TRUE(sameBytes(dest, data));
  EXPECT_EQ(srv.requests("/f")[0].header("range"), "bytes=100000-");
}

TEST_F(DownloadTest, CompletePartConfirmedBy416) {
  std::string data = pattern(50'000);
  srv.put("/f", {data});
  // The part has its full 50,000 bytes, so the request asks for a range starting at the end. The
  // 416 names a total equal to the part's size, which counts as success without reading a body.
  leavePart(data, data.size(), srv.url("/f"));
  auto n = get({srv.url("/f")}, "");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 50'000);
  EXPECT_TRUE(sameBytes(dest, data));
  EXPECT_EQ(srv.requests("/f").size(), 1u);
}

TEST_F(DownloadTest, PartLargerThanTheFileIsRetriedFromZero) {
  // 416 whose total does not match: the part goes and the next attempt starts over.
  std::string data = pattern(50'000);
  srv.put("/f", {data});
  // The part holds 50,005 bytes while the server's total is 50,000, so it cannot be a beginning of
  // this file.
  leavePart(data + "extra", data.size() + 5, srv.url("/f"));
  auto n = get({srv.url("/f")});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(sameBytes(dest, data));
  auto reqs = srv.requests("/f");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("range"), "");
  // The mismatch is treated as a network error, which costs one ordinary retry wait.
  EXPECT_EQ(waits, std::vector<int>{1});
}

TEST_F(DownloadTest, NotFoundMovesToTheFallbackAtOnce) {
  std::string data = pattern(10'000);
  srv.put("/gone", {"", Fault::notFound});
  srv.put("/mirror", {data});
  auto n = get({"", srv.url("/gone"), srv.url("/mirror")});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(srv.requests("/gone").size(), 1u);
  // A 404 is permanent, so the source is given up after one request and without a wait.
  EXPECT_TRUE(waits.empty());
  auto row = f.snapshot().items[0];
  // Empty entries keep their position.
  EXPECT_EQ(row.note, "fallback source 2");
  EXPECT_EQ(row.url, srv.url("/mirror"));
}

TEST_F(DownloadTest, UnavailableIsRetriedWithGrowingWaits) {
  std::string data = pattern(10'000);
  // The last number is how many requests fail before the data is served, so the third one
  // succeeds.
  srv.put("/busy", {data, Fault::unavailable, 2});
  auto n = get({srv.url("/busy")});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(srv.requests("/busy").size(), 3u);
  EXPECT_EQ(waits, (std::vector<int>{1, 2}));

  // Five failures use up the source; the fallback gets the sixth request.
  waits.clear();
  std::remove(dest.c_str());
  // Far more failures than a source gets attempts, so it stays down for the whole test.
  srv.put("/down", {data, Fault::unavailable, 100});
  srv.put("/mirror", {data});
  n = get({srv.url("/down"), srv.url("/mirror")});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(srv.requests("/down").size(), 5u);
  // Four waits for five attempts: there is none before the first, and none between the last
  // failure and the fallback.
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Backoff, DefaultScheduleDoublesFromTwoSeconds) {
  // No client and no real folder are needed, because nothing but the backoff function is called.
  Fetcher f("/nonexistent", nullptr, std::nullopt);
  std::vector<long long> got;
  for (int k = 1; k <= 4; k++)
    got.push_back(f.backoff(k).count());
  // In milliseconds; a source that fails all five attempts costs 30 seconds of waiting.
  EXPECT_EQ(got, (std::vector<long long>{2000, 4000, 8000, 16000}));
}

TEST_F(DownloadTest, ShortBodyKeepsItsBytesAndTheNextAttemptAsksForTheRest) {
  std::string data = pattern(200'000);
  srv.put("/f", {data, Fault::cutShort});
  // Called without a Transfer, so there is no hash and no limit, and the outcome of a single
  // request is visible before a retry could cover it.
  auto once = f.downloadOnce({}, srv.url("/f"), dest + ".part", nullptr);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message, "short read: 199990 of 200000");
  // Must stay retryable, or the caller would drop the part instead of continuing it.
  EXPECT_FALSE(isPermanent(once.error()));
  EXPECT_TRUE(sameBytes(dest + ".part", data.substr(0, 199'990)));

  srv.put("/f", {data});
  auto rest = f.downloadOnce({}, srv.url("/f"), dest + ".part", nullptr);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(srv.requests("/f").back().header("range"), "bytes=199990-");
  EXPECT_TRUE(sameBytes(dest + ".part", data));
}

TEST_F(DownloadTest, WrongContentRangeDropsThePartAndRetries) {
  std::string data = pattern(100'000);
  srv.put("/f", {data, Fault::wrongRange});
  leavePart(data, 1000, srv.url("/f"));
  auto once = f.downloadOnce({}, srv.url("/f"), dest + ".part", nullptr);
  ASSERT_FALSE(once);
  // The request asked for bytes from 1000 on and the answer starts at 1001. Appending it would
  // lose one byte and shift all that follow.
  EXPECT_EQ(once.error().message, "bad Content-Range \"bytes 1001-99999/100000\"");
  EXPECT_FALSE(isPermanent(once.error()));
  EXPECT_FALSE(testkit::exists(dest + ".part"));
  // The retry asks without a range, so the faulty 206 path is not taken again.
  auto n = get({srv.url("/f")});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(sameBytes(dest, data));
}

TEST_F(DownloadTest, VerificationFailuresArePermanentAndDropThePart) {
  std::string data = pattern(3'000'000);
  srv.put("/f", {data});
  // Hashes a separate copy written straight to disk, so the wanted digest does not depend on the
  // download.
  std::string sha = fileSHA256([&] {
                      testkit::writeFile(tmp / "ref", data);
                      return tmp / "ref";
                    }())
                        .value();
  struct Case {
    std::string sha;
    long long expected;
    const char* wantError;  // nullptr: success
  };
  std::string upper = sha;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digests compare without regard to case. The zero digest has no expected size, so only the
  // checksum can fail it. In the last case 3,000,000 bytes lie far below the range around
  // 10,000,000, and with no sha given the size alone must catch it.
  const Case cases[] = {
      {upper, 3'000'000, nullptr},
      {std::string(64, '0'), 0, "sha256 mismatch: got "},
      {"", 10'000'000, "size mismatch: got 3000000 bytes, manifest says ~10000000"},
  };
  for (const auto& c : cases) {
    std::remove(dest.c_str());
    // The server's log goes on across the cases, so only the increase counts.
    size_t before = srv.requests("/f").size();
    auto n = get({srv.url("/f")}, c.sha, c.expected);
    EXPECT_EQ(srv.requests("/f").size(), before + 1) << "no retry after a verification failure";
    if (!c.wantError) {
      EXPECT_TRUE(n) << n.error().message;
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message.find(c.wantError), std::string::npos) << n.error().message;
    // A search from the back limited to position 0 is a test for a prefix: the message must begin
    // with the source it speaks of.
    EXPECT_EQ(n.error().message.rfind(srv.url("/f") + ": ", 0), 0u) << n.error().message;
    EXPECT_FALSE(testkit::exists(dest + ".part"));
    EXPECT_FALSE(testkit::exists(dest + ".part.src"));
    EXPECT_FALSE(testkit::exists(dest));
  }
}

// The checksum is taken from the bytes as they are written; a resumed part is
// hashed from the disk first. Each case must end as hashing the file would.
TEST_F(DownloadTest, ChecksumOfArrivingBytesMatchesTheFileAfterResumes) {
  const std::string data = pattern(600'000);
  testkit::writeFile(tmp / "ref", data);
  const std::string sha = fileSHA256(tmp / "ref").value();
  std::string corrupt = data;
  // Byte 10 lies inside every part used below, and flipping one bit keeps the length, so only the
  // checksum can notice.
  corrupt[10] ^= 1;
  struct Case {
    const char* name;
    Fault fault;
    const std::string* part;  // left from the same source; nullptr: none
    size_t partBytes;
    bool cutFirst;  // the first answer is cut short, the retry asks for the rest
    bool pass;
  };
  // A corrupt part fails when its bytes are kept, but passes when the range is ignored, since a
  // 200 rewrites the file and restarts the hash. With a 416 no body was read, so the stream has 0
  // of 600,000 bytes and the file is hashed from disk. After a cut the stream already covers the
  // bytes on disk and simply goes on.
  const Case cases[] = {
      {"fresh", Fault::none, nullptr, 0, false, true},
      {"resumed", Fault::none, &data, 250'000, false, true},
      {"resumed from a corrupt part", Fault::none, &corrupt, 250'000, false, false},
      {"range ignored", Fault::ignoreRange, &corrupt, 250'000, false, true},
      {"whole part (416)", Fault::none, &data, data.size(), false, true},
      {"whole corrupt part (416)", Fault::none, &corrupt, data.size(), false, false},
      {"cut short, then continued", Fault::cutShort, nullptr, 0, true, true},
      {"resumed, cut short, continued", Fault::cutShort, &data, 100'000, true, true},
  };
  for (const auto& c : cases) {
    std::remove(dest.c_str());
    std::remove((dest + ".part").c_str());
    srv.put("/f", {data, c.fault});
    if (c.part)
      leavePart(*c.part, c.partBytes, srv.url("/f"));
    bool healed = false;
    // The progress callback serves as the moment to repair the server. It first runs when bytes of
    // the cut answer have arrived, and so before the retry sends its request.
    auto n = f.download({}, 0, {srv.url("/f")}, dest, sha, 0, [&](long long, long long) {
      if (c.cutFirst && !healed) {
        healed = true;
        srv.put("/f", {data});
      }
    });
    if (c.pass) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().message;
      EXPECT_TRUE(sameBytes(dest, data)) << c.name;
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_NE(n.error().message.find("sha256 mismatch: got "), std::string::npos)
          << c.name << ": " << n.error().message;
      EXPECT_FALSE(testkit::exists(dest)) << c.name;
    }
  }
}

TEST(Sha256Stream, PiecesAndResumedFilesAgreeWithTheWholeFile) {
  testkit::TempDir tmp;
  const std::string data = pattern(kCopyBuffer * 2 + 99);
  testkit::writeFile(tmp / "whole", data);
  const std::string want = fileSHA256(tmp / "whole").value();

  sha256Stream pieces;
  // The step does not line up with the buffer size, and the last piece is shorter because substr
  // stops at the end.
  for (size_t at = 0; at < data.size(); at += 7777)
    pieces.add(std::string_view(data).substr(at, 7777));
  EXPECT_EQ(pieces.hex(), want);
  EXPECT_EQ(pieces.bytes(), static_cast<long long>(data.size()));

  // A part read from the disk, then the rest as it arrives; the digest can
  // be read midway without ending the stream.
  testkit::writeFile(tmp / "part", data.substr(0, 300'001));
  sha256Stream resumed;
  // If the restart kept these bytes, both digests below would be wrong.
  resumed.add("bytes that the restart drops");
  ASSERT_TRUE(resumed.restartFrom(tmp / "part"));
  EXPECT_EQ(resumed.hex(), fileSHA256(tmp / "part").value());
  resumed.add(std::string_view(data).substr(300'001));
  EXPECT_EQ(resumed.hex(), want);
  // A part that cannot be read is reported, so a digest is not taken over missing bytes.
  EXPECT_FALSE(resumed.restartFrom(tmp / "missing"));
}

TEST_F(DownloadTest, AllSourcesFailingJoinsTheirMessages) {
  srv.put("/a", {"", Fault::notFound});
  srv.put("/b", {"", Fault::notFound});
  auto n = get({srv.url("/a"), srv.url("/b")});
  ASSERT_FALSE(n);
  // Each address appears twice, once as the prefix naming the source and once inside the request's
  // own message.
  EXPECT_EQ(n.error().message, srv.url("/a") + ": GET " + srv.url("/a") + ": 404 Not Found; " +
                                   srv.url("/b") + ": GET " + srv.url("/b") + ": 404 Not Found");
  EXPECT_FALSE(testkit::exists(dest + ".part.src"));
  // Empty entries are skipped without counting as failures, so with nothing tried there are no
  // messages to join.
  auto none = get({"", ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no source url");
}

TEST_F(DownloadTest, BodyFarBeyondTheEstimateIsStopped) {
  // Endless chunked body for a 1 MB item: stopped at 2 x estimate + 2 MB.
  srv.put("/endless", {"", Fault::endless});
  // A chunked body announces no length, so only counting the received bytes can stop it.
  auto n = get({srv.url("/endless")}, "", 1'000'000);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("size mismatch: more than 4000000 bytes received, manifest "
                                   "says ~1000000; download stopped"),
            std::string::npos)
      << n.error().message;
  // The limit is a permanent error, so the nearly 4 MB that did arrive are thrown away and not
  // resumed.
  EXPECT_FALSE(testkit::exists(dest + ".part"));
  EXPECT_EQ(srv.requests("/endless").size(), 1u);

  // A length announced far beyond it fails before anything is written.
  srv.put("/liar", {pattern(1000), Fault::lyingLength});
  n = get({srv.url("/liar")}, "", 1'000'000);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("size mismatch: server announces 1000000000000 bytes"),
            std::string::npos)
      << n.error().message;
  EXPECT_EQ(srv.requests("/liar").size(), 1u);
}

TEST_F(DownloadTest, CancellationInterruptsTheWaitAndKeepsThePart) {
  std::string data = pattern(100'000);
  srv.put("/f", {data, Fault::cutShort});
  // Replaces the short wait from SetUp with a minute, so the stop request arrives while the
  // download is waiting to retry.
  f.backoff = [](int) { return std::chrono::milliseconds(60'000); };
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto n = f.download(stop.get_token(), 0, {srv.url("/f")}, dest, "", 0, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, since a fatal one returns from the test and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(isCanceled(n.error())) << n.error().message;
  // Five seconds lies well between the stop after 300 ms and the full minute that an uninterrupted
  // wait would take.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(sameBytes(dest + ".part", data.substr(0, data.size() - 10)));
  // The note has to survive along with the part, or the next run would start from zero.
  EXPECT_EQ(testkit::readFile(dest + ".part.src"), srv.url("/f"));
}

TEST_F(DownloadTest, UnbuildableRequestIsPermanent) {
  // A scheme the client does not handle fails while the request is being built, and the same
  // request would fail again on each attempt.
  auto once = f.downloadOnce({}, "ftp://example.invalid/x", dest + ".part", nullptr);
  ASSERT_FALSE(once);
  EXPECT_TRUE(isPermanent(once.error())) << once.error().message;
  auto n = get({"not a url"});
  ASSERT_FALSE(n);
  // No wait was recorded, so download gave the source up after its first attempt.
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace stash
