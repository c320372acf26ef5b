#pragma once
// libarchive, opened at the first archive item rather than at start: it and
// what it pulls in (libxml2, ICU, the compressors) are over a megabyte of a
// daemon's resident memory that kits without archive items never use.

#include <archive.h>
#include <archive_entry.h>

#include "core/base/error.h"

namespace stash {

// The libarchive functions the unpacker calls, resolved once.
struct ArchiveLib {
  decltype(&archive_read_new) readNew;
  decltype(&archive_read_free) readFree;
  decltype(&archive_read_support_filter_gzip) supportFilterGzip;
  decltype(&archive_read_support_format_tar) supportFormatTar;
  decltype(&archive_read_support_format_zip_seekable) supportFormatZipSeekable;
  decltype(&archive_read_open_filename) openFilename;
  decltype(&archive_read_next_header) nextHeader;
  decltype(&archive_read_data) readData;
  decltype(&archive_error_string) errorString;
  decltype(&archive_entry_pathname) pathname;
  decltype(&archive_entry_pathname_utf8) pathnameUtf8;
  decltype(&archive_entry_hardlink) hardlink;
  decltype(&archive_entry_hardlink_utf8) hardlinkUtf8;
  decltype(&archive_entry_symlink) symlink;
  decltype(&archive_entry_symlink_utf8) symlinkUtf8;
  decltype(&archive_entry_filetype) filetype;
  decltype(&archive_entry_perm) perm;
};

// The library file (a name dlopen looks up, or a path) opened and its
// functions resolved. Error: "archive support unavailable: <why>".
Result<ArchiveLib> openArchiveLib(const char* file);

// libarchive.so.13, opened at the first call (safe from any thread); later calls
// give the same. Error: "archive support unavailable: <why>".
Result<const ArchiveLib*> archiveLib();

}  // namespace stash
