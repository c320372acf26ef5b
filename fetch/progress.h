#pragma once
// Terminal progress of the fetch command, on standard error.

#include <stop_token>
#include <string>

#include "fetch/fetcher.h"

namespace stash {

// Every 2 seconds until stop fires: one line per row being downloaded or
// extracted.
void printProgress(const Fetcher& fetcher, std::stop_token stop);
// The final table, one line per row.
void printFinal(const Fetcher& fetcher);

// The text each of them prints for a state.
std::string progressLines(const FetchState& state);
std::string finalTable(const FetchState& state);

}  // namespace stash
