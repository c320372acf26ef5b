/*
 * Loads libarchive at run time and hands out a table of its functions. The first call of
 * archiveLib opens the library and looks up each function by name; the outcome, table or error, is
 * kept for the whole process. One missing function fails the whole load, so callers need not test
 * single pointers.
 */
#include "fetch/archive_lib.h"

#include <dlfcn.h>

#include <string>

namespace stash {

namespace {

// F is deduced from the table's field, so the cast takes the type libarchive's header declares.
// error is written only on failure.
template <class F>
bool resolve(void* h, const char* file, const char* name, F& fn, std::string& error) {
  void* p = ::dlsym(h, name);
  if (!p) {
    error = std::string("no ") + name + " in " + file;
    return false;
  }
  fn = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

Result<ArchiveLib> openArchiveLib(const char* file) {
  // Never closed once loaded: the functions stay valid for the life of the
  // process.
  void* h = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW brings missing symbols to light here rather than at a later call.
  if (!h) {
    const char* why = ::dlerror();
    return fail("archive support unavailable: " + std::string(why ? why : file));
  }
  ArchiveLib l{};
  // Stays empty unless a lookup fails. The chain stops at the first missing name, giving for
  // example "no archive_read_new in libarchive.so.13".
  std::string e;
  (void)(resolve(h, file, "archive_read_new", l.readNew, e) &&
         resolve(h, file, "archive_read_free", l.readFree, e) &&
         resolve(h, file, "archive_read_support_filter_gzip", l.supportFilterGzip, e) &&
         resolve(h, file, "archive_read_support_format_tar", l.supportFormatTar, e) &&
         resolve(h, file, "archive_read_support_format_zip_seekable", l.supportFormatZipSeekable,
                 e) &&
         resolve(h, file, "archive_read_open_filename", l.openFilename, e) &&
         resolve(h, file, "archive_read_next_header", l.nextHeader, e) &&
         resolve(h, file, "archive_read_data", l.readData, e) &&
         resolve(h, file, "archive_error_string", l.errorString, e) &&
         resolve(h, file, "archive_entry_pathname", l.pathname, e) &&
         resolve(h, file, "archive_entry_pathname_utf8", l.pathnameUtf8, e) &&
         resolve(h, file, "archive_entry_hardlink", l.hardlink, e) &&
         resolve(h, file, "archive_entry_hardlink_utf8", l.hardlinkUtf8, e) &&
         resolve(h, file, "archive_entry_symlink", l.symlink, e) &&
         resolve(h, file, "archive_entry_symlink_utf8", l.symlinkUtf8, e) &&
         resolve(h, file, "archive_entry_filetype", l.filetype, e) &&
         resolve(h, file, "archive_entry_perm", l.perm, e));
  if (!e.empty()) {
    ::dlclose(h);
    return fail("archive support unavailable: " + e);
  }
  return l;
}

Result<const ArchiveLib*> archiveLib() {
  // A failure is kept too, so a library installed later is found only after a restart.
  static const Result<ArchiveLib> lib = openArchiveLib("libarchive.so.13");  // once, thread-safe
  if (!lib)
    return std::unexpected(lib.error());
  return &*lib;
}

}  // namespace stash
