/*
 * Formats snapshots of the fetch state as aligned text and writes them to standard error, either
 * every two seconds for the rows under way or once as a final table.
 */
#include "fetch/progress.h"

#include <cstdio>

#include "core/base/strf.h"
#include "core/base/tasks.h"

namespace stash {

namespace {

constexpr auto kPrintEvery = std::chrono::seconds(2);

void printErr(const std::string& text) {
  // Written by length and not as a format string, so a percent sign in an id or error is printed
  // as it is.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string progressLines(const FetchState& state) {
  std::string out;
  for (const auto& row : state.items) {
    if (row.status != "downloading" && row.status != "extracting")
      continue;
    std::string pct;
    // A total of 0 means the size is not known; the percentage is left out, which also avoids
    // dividing by zero.
    if (row.total > 0)
      pct = strf(" %.0f%%", static_cast<double>(row.bytes) * 100 / static_cast<double>(row.total));
    out += strf("  %-28s %-11s %7.1f MB%s\n", row.id.c_str(), row.status.c_str(),
                static_cast<double>(row.bytes) / 1e6, pct.c_str());
  }
  return out;
}

std::string finalTable(const FetchState& state) {
  std::string out;
  for (const auto& row : state.items) {
    // The widths are minimums: a longer id pushes its columns right and is not cut.
    out += strf("%-28s %-9s %8.1f MB", row.id.c_str(), row.status.c_str(),
                static_cast<double>(row.bytes) / 1e6);
    if (!row.error.empty())
      out += "  " + row.error;
    if (!row.note.empty())
      out += "  (" + row.note + ")";
    out += "\n";
  }
  return out;
}

void printProgress(const Fetcher& fetcher, std::stop_token stop) {
  // The wait comes first, so a fetch that ends within two seconds prints no progress lines.
  while (sleepFor(stop, kPrintEvery)) {
    std::string text = progressLines(fetcher.snapshot());
    if (!text.empty())
      printErr(text);
  }
}

void printFinal(const Fetcher& fetcher) {
  printErr(finalTable(fetcher.snapshot()));
}

}  // namespace stash
