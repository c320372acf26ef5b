// Archive items: download, unpack into a staging folder beside the
// destination, mark, and swap the folder in by renames.

#include "fetch/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/strf.h"
#include "core/base/timefmt.h"
#include "core/safe_join.h"
#include "core/status.h"
#include "fetch/archive_lib.h"
#include "fetch/fetcher.h"

namespace stash {

namespace {

namespace stdfs = std::filesystem;

// Longest symbolic link target in bytes that unpack hands on; a longer one is cut to this length
// before makeSymlink checks it.
constexpr size_t kMaxLinkTarget = 4096;

using ArchivePtr = std::unique_ptr<struct archive, decltype(ArchiveLib::readFree)>;

// Copies libarchive's message into the Error, because the text belongs to the handle and goes with
// it. The message can be null when nothing was recorded.
Error archiveError(const ArchiveLib& ar, struct archive* a, std::string_view what) {
  const char* msg = ar.errorString(a);
  return Error{ErrorKind::other, std::string(what) + ": " + (msg ? msg : "unknown error")};
}

// Names as UTF-8 where libarchive can tell, else the bytes as stored.
const char* entryName(const ArchiveLib& ar, archive_entry* e) {
  // The UTF-8 call gives null when the stored name cannot be converted.
  const char* n = ar.pathnameUtf8(e);
  return n ? n : ar.pathname(e);
}
// Null from both calls means that the entry is not a hard link, which is how unpack tells the two
// apart.
const char* entryHardlink(const ArchiveLib& ar, archive_entry* e) {
  const char* n = ar.hardlinkUtf8(e);
  return n ? n : ar.hardlink(e);
}
const char* entrySymlink(const ArchiveLib& ar, archive_entry* e) {
  const char* n = ar.symlinkUtf8(e);
  return n ? n : ar.symlink(e);
}

// The reader borrows ar and a, and yields the data of the entry whose header was read last. It
// must be drained before the next nextHeader call, as unpack does by passing it straight to
// writeFile. It returns 0 at the end of the member, which ends writeFile's loop.
ContentReader dataOf(const ArchiveLib& ar, struct archive* a, const std::string& name) {
  return [&ar, a, name](char* buf, size_t n) -> Result<size_t> {
    la_ssize_t r = ar.readData(a, buf, n);
    // All of libarchive's negative codes end the copy here, a warning included, while a warning
    // from nextHeader is let through.
    if (r < 0)
      return std::unexpected(archiveError(ar, a, "read " + name));
    return static_cast<size_t>(r);
  };
}

void skipLink(const std::string& name, const Error& err) {
  logf("extract: skip symlink %s: %s", name.c_str(), err.message.c_str());
}

enum class Format { tarGz, zip };

// Makes one pass in archive order and stops at the first error, leaving in dest what was written
// so far. Clearing that up is the caller's job: fetchArchive deletes its staging folder.
Status unpack(Format format, const std::string& path, const std::string& dest,
              const std::vector<std::string>& include, std::stop_token stop) {
  auto lib = archiveLib();
  if (!lib)
    return std::unexpected(lib.error());
  const ArchiveLib& ar = **lib;
  ArchivePtr a(ar.readNew(), ar.readFree);
  if (!a)
    return fail("archive: out of memory");
  // Only the expected format is enabled, so a zip passed as tar.gz is refused rather than detected
  // and unpacked.
  if (format == Format::tarGz) {
    ar.supportFilterGzip(a.get());
    ar.supportFormatTar(a.get());
  } else {
    ar.supportFormatZipSeekable(a.get());
  }
  if (ar.openFilename(a.get(), path.c_str(), kCopyBuffer) != ARCHIVE_OK)
    return std::unexpected(archiveError(ar, a.get(), "open " + path));

  for (;;) {
    // Tested once per member, so a large file being written is finished before a stop takes
    // effect.
    if (stop.stop_requested())
      return fail(canceledError());
    archive_entry* e = nullptr;
    int r = ar.nextHeader(a.get(), &e);
    if (r == ARCHIVE_EOF)
      return {};
    // A warning still leaves a usable entry; other codes leave nothing to go on with.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(archiveError(ar, a.get(), "read"));
    const char* rawName = entryName(ar, e);
    if (!rawName)
      return fail(ErrorKind::badInput, "member without a readable name");
    const std::string name = rawName;
    const auto type = ar.filetype(e);
    // The link text outranks the type: a tar entry with a hard link target is not treated as a
    // folder, whatever its type says.
    const char* hardlink = format == Format::tarGz ? entryHardlink(ar, e) : nullptr;
    const bool isDir = type == AE_IFDIR && !hardlink;
    if (!isDir && !includeEntry(include, name))
      continue;

    auto target = safeJoin(dest, name);
    if (!target)
      return std::unexpected(target.error());
    // For a folder the target itself must not be a link either, as mkdirAll could accept a link to
    // a folder. For other members a link in the last place is replaced when they are written.
    if (auto st = noLinkBetween(dest, *target, name, isDir); !st)
      return st;

    if (isDir) {
      if (!include.empty())
        continue;  // folders come as parents of admitted files
      auto st = fsx::mkdirAll(*target);
      // A zip folder that cannot be made is let go: if a file needs it, writeFile tries again and
      // reports the error.
      if (!st && format == Format::tarGz)
        return st;
      continue;
    }
    if (hardlink) {
      // A hard link names its source from the archive's root, not from the entry's own folder:
      // "a/b" linked to "c/d" means dest/c/d.
      auto source = safeJoin(dest, hardlink);
      if (!source)
        return std::unexpected(source.error());
      if (auto st = noLinkBetween(dest, *source, hardlink, true); !st)
        return st;
      if (auto st = fsx::mkdirAll(fsx::dirName(*target)); !st)
        return st;
      // When linking fails, for example on a file system without hard links, the content is
      // copied. If the source is not in dest, say because include left it out, copyFile fails and
      // ends the unpacking.
      if (::link(source->c_str(), target->c_str()) != 0) {
        if (auto st = copyFile(*source, *target); !st)
          return st;
      }
      continue;
    }
    if (type == AE_IFLNK) {
      const char* linkTarget = entrySymlink(ar, e);
      std::string to = linkTarget ? linkTarget : "";
      if (to.size() > kMaxLinkTarget)
        to.resize(kMaxLinkTarget);
      // A refused link costs only itself; the remaining members are still unpacked.
      if (auto st = makeSymlink(dest, *target, to); !st)
        skipLink(name, st.error());
      continue;
    }
    // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    unsigned perm = ar.perm(e) & 0777;
    // Zip entries may carry no permission bits, and 0 would otherwise end up as 0600 in writeFile.
    if (format == Format::zip) {
      if (perm == 0)
        perm = 0644;
    } else if (type != AE_IFREG) {
      continue;  // devices, fifos and the like are not unpacked
    }
    if (auto st = writeFile(*target, dataOf(ar, a.get(), name), perm); !st)
      return st;
  }
}

// Links that resolve out of dest through other links (each was checked
// alone when it was made, but a later member can turn a chain of them
// outward) are removed.
void dropEscapingLinks(const std::string& dest) {
  std::error_code ec;
  // The real path is needed because the link targets below are resolved to real paths too; a link
  // above dest would otherwise make each of them look outside.
  const auto base = stdfs::canonical(dest, ec);
  if (ec)
    return;
  // The closing slash keeps siblings out: with base /k/a, the path /k/ab/x does not match "/k/a/".
  // A link to the base itself does not match either and is removed.
  const std::string prefix = base.string() + "/";
  // The iterator does not descend through links to folders, so the walk stays in dest. An error in
  // ec ends it, while lec covers a single entry.
  for (auto it = stdfs::recursive_directory_iterator(dest, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (!it->is_symlink(lec))
      continue;
    auto to = stdfs::read_symlink(it->path(), lec);
    if (lec)
      continue;
    // Follows the links that exist now and accepts a missing tail. A link p/q/x to "d/../.." reads
    // as p, but if p/q/d is a link to ../../r, it resolves to the folder above dest.
    auto resolved = stdfs::weakly_canonical(it->path().parent_path() / to, lec);
    if (lec)
      continue;  // a loop or an unreadable folder leads nowhere outside
    if (startsWith(resolved.string(), prefix))
      continue;
    std::string rel = it->path().lexically_relative(dest).string();
    skipLink(rel, Error{ErrorKind::badInput, "link escapes archive: " + quote(to.string())});
    stdfs::remove(it->path(), lec);
  }
}

// Makes the id one file name, so that a slash in it cannot name a subfolder: "tools/x:1" becomes
// "tools_x_1".
std::string safeName(std::string id) {
  for (char& c : id) {
    if (c == ' ' || c == '/' || c == ':' || c == '\\')
      c = '_';
  }
  return id;
}

}  // namespace

// The links are swept only after the last member, when no later one can change where they lead.
Status extractTarGz(const std::string& archive, const std::string& dest,
                    const std::vector<std::string>& include, std::stop_token stop) {
  auto st = unpack(Format::tarGz, archive, dest, include, std::move(stop));
  if (st)
    dropEscapingLinks(dest);
  return st;
}

Status extractZip(const std::string& archive, const std::string& dest,
                  const std::vector<std::string>& include, std::stop_token stop) {
  auto st = unpack(Format::zip, archive, dest, include, std::move(stop));
  if (st)
    dropEscapingLinks(dest);
  return st;
}

// The installed folder is left alone until the new tree is complete in staging, so a failed
// download or unpacking keeps the old one in use.
Status Fetcher::fetchArchive(std::stop_token stop, size_t index, const Item& item) {
  auto dir = kitDest(root_, item.dest);
  if (!dir)
    return std::unexpected(dir.error());
  // Unpacking replaces the folder whole: never the kit root, nor a folder
  // that a link inside the kit leads to elsewhere.
  if (cleanFilePath(*dir) == cleanFilePath(root_))
    return fail(ErrorKind::badInput, "unsafe path " + quote(item.dest));
  if (auto st = insideRealRoot(root_, *dir, item.dest); !st)
    return st;
  if (archiveDone(*dir, item.url)) {
    update(
        index,
        [](FetchItem& row) {
          row.status = "present";
          row.bytes = row.total;
        },
        false);
    return {};
  }
  const bool zip = item.archive == "zip";
  if (!zip && item.archive != "tar.gz")
    return fail(ErrorKind::badInput, "unknown archive type " + quote(item.archive));

  const std::string archivePath =
      root_ + "/state/downloads/" + safeName(item.id) + (zip ? ".zip" : ".tar.gz");
  update(
      index, [](FetchItem& row) { row.status = "downloading"; }, true);
  std::vector<std::string> sources{item.url};
  sources.insert(sources.end(), item.fallbackUrls.begin(), item.fallbackUrls.end());
  // A total of 0 or less means unknown and keeps the total the row already has.
  auto progress = [&](long long done, long long total) {
    update(
        index,
        [&](FetchItem& row) {
          row.bytes = done;
          if (total > 0)
            row.total = total;
        },
        false);
  };
  // No size test for archives, but the estimate still bounds a runaway body.
  auto n = download(stop, index, sources, archivePath, item.sha256, 0, progress, item.sizeBytes());
  if (!n)
    return std::unexpected(n.error());
  update(
      index,
      [&](FetchItem& row) {
        row.status = "extracting";
        row.bytes = row.total = *n;
      },
      true);

  std::string base = *dir;
  // Without this, "/k/tools/" would give "/k/tools/.extracting", inside the folder to be replaced,
  // instead of the sibling "/k/tools.extracting".
  while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
    base.pop_back();
  const std::string staging = base + ".extracting", replaced = base + ".replaced";
  std::error_code ec;
  // A run that was killed may have left either folder behind.
  stdfs::remove_all(staging, ec);
  stdfs::remove_all(replaced, ec);
  if (auto mk = fsx::mkdirAll(fsx::dirName(staging)); !mk)
    return mk;
  // Plain mkdir fails if staging still exists, so leftovers cannot mix with the new tree.
  if (::mkdir(staging.c_str(), 0755) != 0)
    return std::unexpected(sysError("mkdir " + staging, errno));
  auto st = zip ? extractZip(archivePath, staging, item.include, stop)
                : extractTarGz(archivePath, staging, item.include, stop);
  if (!st) {
    stdfs::remove_all(staging, ec);
    if (isCanceled(st.error()))
      return st;
    return std::unexpected(wrap(st.error(), "extract"));
  }
  // Written after unpacking, so it replaces a member of the same name, and before the swap, so it
  // appears together with the tree. It holds the main url even when a fallback delivered the file.
  archiveMarker marker{item.url, formatRFC3339(std::chrono::system_clock::now(), true)};
  (void)fsx::writeFileAtomic(staging + "/" + kItemMarker, json::toCompact(marker), 0644);

  // The old folder goes aside by a rename before the new one takes its
  // place, and is removed only then: killed at any moment, D is the old tree
  // or the new one (or, between the two renames, missing), never an old
  // tree half removed with its marker still in it.
  if (::rename(base.c_str(), replaced.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(sysError("rename " + base + " " + replaced, errno));
  if (auto mk = fsx::mkdirAll(fsx::dirName(*dir)); !mk)
    return mk;
  if (::rename(staging.c_str(), base.c_str()) != 0) {
    // Saved first, because the rename that puts the old folder back may change errno.
    const int e = errno;
    ::rename(replaced.c_str(), base.c_str());
    return std::unexpected(sysError("rename " + staging + " " + *dir, e));
  }
  stdfs::remove_all(replaced, ec);
  ::unlink(archivePath.c_str());
  update(
      index, [](FetchItem& row) { row.status = "done"; }, true);
  return {};
}

}  // namespace stash
