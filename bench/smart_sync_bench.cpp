// The decision step of one smart-sync cycle over 1,000 items, without the
// network: the hub's answer of 1,000 suggestions read and decided against a
// kit that holds 1,000 items (and the deciding alone), and the local rules' path (the 1,000-item
// catalogue read from the feed cache, the map, country and alert rules run,
// their proposals decided).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/base/fs.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/kit.h"
#include "sync/rules.h"
#include "sync/smart_sync.h"

namespace stash {
namespace {

// Sets the number of generated suggestions and catalogue items, and also how many unrelated ids
// the context holds.
constexpr int kItems = 1000;

// One catalogue item whose fields all follow from i, apart from the kind and the licence. Sizes
// run from 1 to 900 MB and then start over: i = 899 gives 900, i = 900 gives 1. The checksum is i
// padded with zeros to 64 digits, so it has the length of a SHA-256 in hex and differs for each
// item.
std::string itemJSON(int i, const char* kind) {
  return strf(R"({"id": "item-%d", "kind": "%s", "title": "Water and flood handbook %d",
    "url": "https://example.invalid/item-%d.zim", "dest": "library/item-%d.zim",
    "size_mb": %d, "license": "CC-BY-SA", "sha256": "%064d"})",
              i, kind, i, i, i, 1 + i % 900, i);
}

// The hub's answer: {"items": [suggestion, ...]}.
struct answer {
  std::vector<suggestion> items;
  // Ties the JSON key to the field, which is what lets json::read fill this struct.
  static constexpr auto members = std::tuple{json::member("items", &answer::items)};
};

// A context with 1,000 items held, half of them the ones suggested.
syncContext heldContext() {
  syncContext ctx;
  ctx.platform = kPlatform;
  // Less than the suggestions would need: the 500 odd-numbered items, which are not held, add up
  // to 205,500 MB.
  ctx.freeMb = 50'000;
  // These ids match no suggestion; they only make the held list longer.
  for (int i = 0; i < kItems; i++)
    ctx.haveItems.push_back(strf("held-%d", i));
  // Every second suggestion is already held: item-0, item-2 and so on up to item-998, 500 in all.
  for (int i = 0; i < kItems; i += 2)
    ctx.haveItems.push_back(strf("item-%d", i));
  return ctx;
}

// Times reading the answer and deciding on it together. The body, the context and the limits are
// built before the loop, so their cost stays out of the figure.
void BM_HubAnswerDecided(benchmark::State& state) {
  std::string body = R"({"items": [)";
  for (int i = 0; i < kItems; i++)
    body +=
        (i ? "," : "") + strf(R"({"item": %s, "reason": "matches your searches", "score": 0.5})",
                              itemJSON(i, "zim").c_str());
  body += "]}";
  const syncContext ctx = heldContext();
  const smartLimits limits;
  size_t rows = 0;
  for (auto _ : state) {
    auto got = json::read<answer>(body);
    decision d = decide("/kit", got->items, "hub", ctx, limits);
    // Overwritten on each pass with the same count, so the counter below reports one decision and
    // not a sum.
    rows = d.rows.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["rows"] = static_cast<double>(rows);
  // Thousands of bytes, not units of 1024.
  state.counters["answer_kB"] = static_cast<double>(body.size()) / 1000;
}
BENCHMARK(BM_HubAnswerDecided)->Unit(benchmark::kMillisecond);

void BM_DecideOnly(benchmark::State& state) {
  std::vector<suggestion> list;
  // Parsed ahead of the loop, so only decide() is timed; the gap to BM_HubAnswerDecided is roughly
  // the cost of reading the JSON.
  for (int i = 0; i < kItems; i++)
    list.push_back({json::read<Item>(itemJSON(i, "zim")).value(), "matches your searches", 0.5});
  const syncContext ctx = heldContext();
  const smartLimits limits;
  for (auto _ : state) {
    decision d = decide("/kit", list, "hub", ctx, limits);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideOnly)->Unit(benchmark::kMillisecond);

void BM_LocalRulesDecided(benchmark::State& state) {
  const std::string root = std::filesystem::temp_directory_path() / "stash-smartsync-bench";
  // A run that was cut short leaves its folder behind, and old files must not mix with the new
  // ones.
  std::filesystem::remove_all(root);
  (void)fsx::writeFileAtomic(root + "/kit.json",
                             R"({"name": "bench", "sync": {"hub": "http://127.0.0.1:1/api"},
                                 "items": []})");
  // The catalogue as the feed cache keeps it, fetched a minute ago.
  std::string items;
  // The cache keeps items as an object keyed by id, not as an array. Multiples of three become
  // pdf, the rest zim: 334 and 666 of the 1,000.
  for (int i = 0; i < kItems; i++)
    items +=
        (i ? "," : "") + strf(R"("item-%d": %s)", i, itemJSON(i, i % 3 ? "zim" : "pdf").c_str());
  // Six more entries with fixed ids. Each starts with a comma, which is valid JSON only because
  // the loop above has already written at least one item.
  for (const char* id : {"world-factbook", "wikivoyage_en_all_nopic", "translate-en-de",
                         "translate-de-en", "translate-en-fr", "translate-fr-en"})
    items += strf(R"(, "%s": {"id": "%s", "kind": "zim", "size_mb": 80, "dest": "library/%s.zim"})",
                  id, id, id);
  // Used for the cache file and again for the location below, so both carry the same age.
  const std::string fetched =
      formatRFC3339(std::chrono::system_clock::now() - std::chrono::minutes(1), true);
  (void)fsx::writeFileAtomic(root + "/state/feeds/catalog.json",
                             strf(R"({"fetched_at": "%s", "source": "x", "data": {"items": {%s}}})",
                                  fetched.c_str(), items.c_str()));
  auto kit = newKit(root);
  kit->forceOffline = true;  // everything from the drive
  syncContext ctx = heldContext();
  ctx.location = field::location{46.95, 7.45, "browser", fetched};
  ctx.country = "Switzerland";
  ctx.countryCode = "CH";
  ctx.languages = languagesByCountry("CH");
  ctx.outsideMaps = true;
  ctx.distanceToMapsKm = 40;
  ctx.alerts = {"Flood Warning", "Excessive Heat Warning"};
  const smartLimits limits;
  size_t proposals = 0, fetches = 0;
  for (auto _ : state) {
    // Inside the loop on purpose: the rules' own work counts towards the time, while creating the
    // kit and its files does not.
    std::vector<suggestion> s = localRules(*kit, {}, ctx);
    decision d = decide(root, s, "rules", ctx, limits);
    proposals = s.size();
    fetches = d.add.size();
    benchmark::DoNotOptimize(d);
  }
  // Watch these beside the time: a drop to zero means the rules no longer fire on this data, and
  // the timing then says little.
  state.counters["proposals"] = static_cast<double>(proposals);
  state.counters["fetch"] = static_cast<double>(fetches);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LocalRulesDecided)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stash

BENCHMARK_MAIN();
