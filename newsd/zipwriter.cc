/*
 * Builds the archive with minizip in a temporary file beside the target and renames it over the
 * target only once all entries and the central directory are written. Entries go in as ordered by
 * the caller; a directory adds a header without data, a file is streamed from its host path
 * through a fixed buffer. A failure after the temporary file is open removes it again and leaves
 * an existing target as it was.
 */
#include "newsd/zipwriter.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

namespace orvi::newsd {
namespace {

constexpr unsigned long kUtf8Flag = 0x800;
constexpr unsigned long kMadeByUnix = (3u << 8) | 30u;  // host 3 (Unix), zip 3.0
constexpr unsigned kDosDirectory = 0x10;

// Info-ZIP's extended timestamp ("UT"), modification time only.
std::string ExtendedTimestamp(time_t t) {
  uint32_t v = static_cast<uint32_t>(t);
  std::string f;
  f += 'U';
  f += 'T';
  // Data size 5, low byte first: one flag byte plus the four time bytes.
  f += static_cast<char>(5);
  f += static_cast<char>(0);
  f += static_cast<char>(1);  // flags: modification time present
  // Low byte first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) f += static_cast<char>((v >> (8 * i)) & 0xff);
  return f;
}

// Closes the archive on the early returns. The success path closes it itself and clears zf, so it
// is not closed twice.
struct ZipCloser {
  zipFile zf;
  ~ZipCloser() {
    if (zf) zipClose(zf, nullptr);
  }
};

}  // namespace

bool WriteZip(const std::string& zipPath, const std::vector<ZipEntry>& entries,
              std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  // The process id keeps two processes that build the same target apart, and the shared folder
  // keeps the rename within one file system.
  std::string tmp = fmt::format("{}.tmp{}", zipPath, static_cast<long>(getpid()));
  {
    ZipCloser zip{zipOpen64(tmp.c_str(), APPEND_STATUS_CREATE)};
    if (!zip.zf) return fail("cannot create " + tmp);
    for (const ZipEntry& e : entries) {
      bool dir = !e.name.empty() && e.name.back() == '/';
      zip_fileinfo info{};
      struct tm local {};
      localtime_r(&e.mtime, &local);
      info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
      info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
      info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
      info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
      info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
      info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
      unsigned long mode = (dir ? S_IFDIR : S_IFREG) | (e.mode & 07777);
      // The Unix mode sits in the upper 16 bits: a regular file with 0644 gives 0100644, so
      // 0x81A40000.
      info.external_fa = (mode << 16) | (dir ? kDosDirectory : 0);
      std::string ut = ExtendedTimestamp(e.mtime);
      // The negative window bits ask for raw deflate without a zlib header, as zip entries need.
      int rc = zipOpenNewFileInZip4_64(
          zip.zf, e.name.c_str(), &info, ut.data(), static_cast<uInt>(ut.size()), ut.data(),
          static_cast<uInt>(ut.size()), nullptr, dir ? 0 : Z_DEFLATED,
          dir ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
          nullptr, 0, kMadeByUnix, kUtf8Flag, 0);
      if (rc != ZIP_OK) {
        std::remove(tmp.c_str());
        return fail("cannot add entry " + e.name);
      }
      if (!dir) {
        std::ifstream in(e.hostPath, std::ios::binary);
        if (!in) {
          zipCloseFileInZip(zip.zf);
          std::remove(tmp.c_str());
          return fail("cannot read " + e.hostPath);
        }
        char buf[16384];
        // The last read is usually short and ends the loop, but gcount still reports its bytes; an
        // empty file writes none.
        while (in) {
          in.read(buf, sizeof buf);
          std::streamsize n = in.gcount();
          if (n > 0 && zipWriteInFileInZip(zip.zf, buf, static_cast<unsigned>(n)) != ZIP_OK) {
            zipCloseFileInZip(zip.zf);
            std::remove(tmp.c_str());
            return fail("cannot write entry " + e.name);
          }
        }
      }
      if (zipCloseFileInZip(zip.zf) != ZIP_OK) {
        std::remove(tmp.c_str());
        return fail("cannot finish entry " + e.name);
      }
    }
    // Closing writes the central directory, so its result decides whether the archive is complete.
    int rc = zipClose(zip.zf, nullptr);
    zip.zf = nullptr;
    if (rc != ZIP_OK) {
      std::remove(tmp.c_str());
      return fail("cannot finish " + tmp);
    }
  }
  if (std::rename(tmp.c_str(), zipPath.c_str()) != 0) {
    std::remove(tmp.c_str());
    return fail("cannot rename " + tmp + " to " + zipPath);
  }
  return true;
}

}  // namespace orvi::newsd
