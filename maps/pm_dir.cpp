// Directories: their varint encoding and the split into root and leaves.

#include <limits>

#include "core/base/gzip.h"
#include "core/base/strf.h"
#include "maps/byte_cursor.h"
#include "maps/pmtiles.h"

namespace stash {

namespace {

// Entries per leaf in the first attempt of buildDirs, which doubles it as needed.
constexpr size_t kFirstLeafSize = 4096;
// The smallest encoding of one entry: a byte in each of the four columns.
constexpr size_t kMinEntryBytes = 4;

// Varints carry up to 64 bits, but run lengths and lengths are stored in 32, so a larger value is
// refused and not cut off.
Result<uint32_t> narrow(uint64_t v, const char* what) {
  if (v > std::numeric_limits<uint32_t>::max())
    return fail(ErrorKind::badInput,
                strf("directory: %s %llu out of range", what, static_cast<unsigned long long>(v)));
  return static_cast<uint32_t>(v);
}

}  // namespace

// Decodes a directory column by column: count, id deltas, run lengths, lengths, offsets. The
// entries are created with the ids and completed by the later passes, so the passes must keep this
// order.
Result<std::vector<pmEntry>> deserializeDir(std::string_view data, uint8_t compression) {
  std::string inflated;
  if (compression == kPMCompressionGzip) {
    // The limit caps the inflated size, so a small block cannot expand without bound.
    auto d = gz::gunzip(data, kPMMaxDirBytes);
    if (!d) {
      if (gz::isTooLarge(d.error()))
        return fail(ErrorKind::badInput, "directory too large");
      return std::unexpected(d.error());
    }
    inflated = std::move(*d);
    data = inflated;
  } else if (compression != kPMCompressionNone && compression != kPMCompressionUnknown) {
    // The unknown kind is let through and read as plain bytes.
    return fail(ErrorKind::badInput, strf("directory compression %d not supported", compression));
  }
  byteReader r(data);
  auto bad = [](const Error& e) { return std::unexpected(wrap(e, "directory")); };
  auto n = r.varint();
  if (!n)
    return bad(n.error());
  if (*n > kPMMaxDirEntries)
    return fail(ErrorKind::badInput, "directory too large");
  const size_t count = static_cast<size_t>(*n);
  std::vector<pmEntry> out;
  // The count is only a claim: memory follows the bytes actually present.
  out.reserve(std::min(count, r.remaining() / kMinEntryBytes));
  uint64_t id = 0;
  for (size_t i = 0; i < count; i++) {
    auto d = r.varint();
    if (!d)
      return bad(d.error());
    // Ids are stored as differences: 5, 2, 1 decode to 5, 7, 8.
    id += *d;
    out.push_back(pmEntry{id, 0, 0, 0});
  }
  // The two 32-bit columns: run lengths, then lengths.
  for (auto [field, what] :
       {std::pair{&pmEntry::runLength, "run length"}, std::pair{&pmEntry::length, "length"}}) {
    for (auto& e : out) {
      auto v = r.varint();
      if (!v)
        return bad(v.error());
      auto n = narrow(*v, what);
      if (!n)
        return std::unexpected(n.error());
      e.*field = *n;
    }
  }
  for (size_t i = 0; i < out.size(); i++) {
    auto v = r.varint();
    if (!v)
      return bad(v.error());
    // After the first entry, 0 means directly behind the previous one; other values are the offset
    // plus one. With lengths 10 and 20, stored offsets 1 and 0 decode to 0 and 10.
    if (*v == 0 && i > 0)
      out[i].offset = out[i - 1].offset + out[i - 1].length;
    else
      out[i].offset = *v - 1;
  }
  return out;
}

// The inverse of deserializeDir, before compression. Entries must be in ascending id order, since
// the unsigned difference would otherwise wrap.
std::string encodeDir(const std::vector<pmEntry>& entries) {
  byteWriter w;
  w.varint(entries.size());
  uint64_t last = 0;
  for (const auto& e : entries) {
    w.varint(e.tileID - last);
    last = e.tileID;
  }
  for (const auto& e : entries)
    w.varint(e.runLength);
  for (const auto& e : entries)
    w.varint(e.length);
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    // Contiguous tiles cost one zero byte each, which also compresses well.
    if (i > 0 && e.offset == entries[i - 1].offset + entries[i - 1].length)
      w.varint(0);
    else
      w.varint(e.offset + 1);
  }
  return w.take();
}

// The result is gzip, so a header describing it must name gzip as internal compression.
std::string serializeDir(const std::vector<pmEntry>& entries) {
  return gz::gzip(encodeDir(entries), 9);
}

// Keeps everything in the root if it fits the budget; otherwise the root only points to leaves. An
// empty list takes the first path.
pmDirs buildDirs(const std::vector<pmEntry>& entries) {
  std::string whole = serializeDir(entries);
  if (whole.size() <= kPMRootBudget)
    return {std::move(whole), {}};
  // Larger leaves mean fewer root entries: 10,000 entries make 3 leaves at 4096 and 2 at 8192. The
  // doubling ends at the latest with a single leaf.
  for (size_t leafSize = kFirstLeafSize;; leafSize *= 2) {
    pmDirs d;
    std::vector<pmEntry> root;
    for (size_t i = 0; i < entries.size(); i += leafSize) {
      size_t end = std::min(entries.size(), i + leafSize);
      std::vector<pmEntry> group(entries.begin() + static_cast<ptrdiff_t>(i),
                                 entries.begin() + static_cast<ptrdiff_t>(end));
      std::string leaf = serializeDir(group);
      // The offset is the size of leaves before this leaf is appended, so it is relative to the
      // leaf section. Run length 0 marks a pointer to a leaf.
      root.push_back(
          pmEntry{group.front().tileID, d.leaves.size(), static_cast<uint32_t>(leaf.size()), 0});
      d.leaves += leaf;
    }
    d.root = serializeDir(root);
    if (d.root.size() <= kPMRootBudget)
      return d;
  }
}

}  // namespace stash
