// Package extraction on minizip's unzip interface, reading the host file through devfs.

#include "service/delivery/unzip.h"

#include <minizip/unzip.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/fileutil.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/lasterror.h"

namespace orvi {

class Package {
 public:
  unzFile zip = nullptr;
  std::string base;  // device path ending in a separator
  int32_t count = 0;
  uint32_t codePage = 0;  // the device's ANSI code page, read once per package

  // Where each entry sits in the central directory, learnt while walking forward.
  std::vector<unz64_file_pos> positions;
  int32_t positioned = -1;  // the entry minizip currently points at
  unz_file_info64 info{};   // of the described entry

  PackageEntry countEntry;
  PackageEntry entry;
  int32_t described = -2;  // index of `entry`; -2 none yet

  std::vector<char> nameBuffer, extraBuffer;
  std::unique_ptr<char[]> buffer;  // the 16 KiB output piece, made on first extraction

  // Bytes that may still be written before the volume falls below the index's reserve. The volume
  // is asked again only when this count runs out and something was written since the last answer:
  // on a simulated volume each answer walks the device, and a run of entries that do not fit
  // should not walk it once each.
  uint64_t room = 0;
  bool roomStale = true;

  // Directories (device paths) already known to exist inside the base, and whether the base does.
  std::unordered_set<std::string> verified;
  bool baseReady = false;

  // When set, every file and folder this package creates (device paths, in the order made).
  std::vector<std::string>* made = nullptr;

  // The folder the last file went into, held open: a package lists a folder's files together.
  platform::Folder folder;
  std::string folderPath;  // device path of `folder`, empty when none is open

  ~Package() {
    if (zip) unzClose(zip);
  }
};

void PackageCloser::operator()(Package* package) const { delete package; }

namespace {

// ---- minizip file functions over devfs ------------------------------------------------------

// minizip seeks between the central directory and an entry's data for every entry, and reads a
// few bytes at a time; stdio turns each of those seeks into a system call. Two windows, one
// following each place, answer them from memory.
constexpr size_t kWindowBytes = 1 << 16;

struct PackageStream {
  platform::FilePtr file;
  int fd = -1;  // the file's descriptor, read with pread; -1 reads through stdio
  uint64_t pos = 0;
  std::optional<uint64_t> size;
  bool failed = false;
  struct Window {
    std::unique_ptr<char[]> data;
    uint64_t start = 0;
    size_t length = 0;
    uint64_t used = 0;  // when it last answered, for choosing the one to refill
  } windows[2];
  uint64_t clock = 0;

  // Up to `size` bytes at `at`; what the file held there, 0 at its end, -1 on an error.
  long ReadAt(uint64_t at, char* out, size_t size) {
    if (fd >= 0) {
      for (;;) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(at));
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
      }
    }
    if (fseeko(file.get(), static_cast<off_t>(at), SEEK_SET) != 0) return -1;
    const size_t n = std::fread(out, 1, size, file.get());
    return n == 0 && std::ferror(file.get()) ? -1 : static_cast<long>(n);
  }

  size_t Read(char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      Window* hit = nullptr;
      for (Window& w : windows) {
        if (w.data && pos >= w.start && pos < w.start + w.length) hit = &w;
      }
      if (!hit && size - done >= kWindowBytes) {  // a large piece goes straight into the caller's buffer
        const long n = ReadAt(pos, out + done, size - done);
        if (n < 0) failed = true;
        if (n <= 0) break;
        pos += static_cast<uint64_t>(n);
        done += static_cast<size_t>(n);
        continue;
      }
      if (!hit) {
        hit = windows[0].used <= windows[1].used ? &windows[0] : &windows[1];
        if (!hit->data) hit->data.reset(new char[kWindowBytes]);
        const long n = ReadAt(pos, hit->data.get(), kWindowBytes);
        hit->start = pos;
        hit->length = n > 0 ? static_cast<size_t>(n) : 0;
        if (n < 0) failed = true;
        if (n <= 0) break;
      }
      hit->used = ++clock;
      const size_t from = static_cast<size_t>(pos - hit->start);
      const size_t n = std::min(size - done, hit->length - from);
      std::memcpy(out + done, hit->data.get() + from, n);
      pos += n;
      done += n;
    }
    return done;
  }
};

voidpf ZCALLBACK OpenFunc(voidpf, const void* filename, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ || !filename) {
    return nullptr;
  }
  platform::FilePtr file = platform::OpenFile(static_cast<const char*>(filename), "rb");
  if (!file) return nullptr;
  auto* stream = new PackageStream;
  stream->fd = fileno(file.get());
  stream->file = std::move(file);
  return stream;
}

uLong ZCALLBACK ReadFunc(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(static_cast<PackageStream*>(stream)->Read(static_cast<char*>(buf), size));
}

uLong ZCALLBACK WriteFunc(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellFunc(voidpf, voidpf stream) { return static_cast<PackageStream*>(stream)->pos; }

long ZCALLBACK SeekFunc(voidpf, voidpf opaque, ZPOS64_T offset, int origin) {
  auto* stream = static_cast<PackageStream*>(opaque);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    base = stream->pos;
  } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
    if (!stream->size) {
      if (fseeko(stream->file.get(), 0, SEEK_END) != 0) return -1;
      const off_t end = ftello(stream->file.get());
      if (end < 0) return -1;
      stream->size = static_cast<uint64_t>(end);
    }
    base = *stream->size;
  } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
    return -1;
  }
  // minizip steps back with SEEK_CUR by handing over a wrapped-around unsigned offset.
  const uint64_t to = base + offset;
  if (static_cast<int64_t>(to) < 0) return -1;
  stream->pos = to;
  return 0;
}

int ZCALLBACK CloseFunc(voidpf, voidpf stream) {
  delete static_cast<PackageStream*>(stream);
  return 0;
}

int ZCALLBACK ErrorFunc(voidpf, voidpf stream) { return static_cast<PackageStream*>(stream)->failed ? 1 : 0; }

// ---- names the index can hold ----

bool RoundTrips(std::string_view utf8, uint32_t codePage) {
  bool replaced = false;
  const std::string ansi = platform::Utf8ToAnsi(utf8, codePage, &replaced);
  return !replaced && platform::AnsiToUtf8(ansi, codePage) == utf8;
}

// ---- entry description --------------------------------------------------------------------

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
constexpr uint16_t kExtendedTimestampId = 0x5455;  // "UT"

platform::FileTime FromUnixTime(int32_t t) {
  return {static_cast<uint64_t>(static_cast<int64_t>(t) * 10000000 +
                                static_cast<int64_t>(kUnixEpochAsFileTime))};
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int32_t Le32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// The central directory's "UT" field often carries only the write time although its flags name
// more; whatever the flags name but the field lacks is simply not there.
void ApplyExtendedTimestamp(const char* extra, size_t size, PackageEntry* entry) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra);
  size_t at = 0;
  while (at + 4 <= size) {
    const uint16_t id = Le16(p + at);
    const size_t length = Le16(p + at + 2);
    at += 4;
    if (length > size - at) return;
    if (id == kExtendedTimestampId && length >= 1) {
      const unsigned char flags = p[at];
      size_t field = 1;
      platform::FileTime* targets[3] = {&entry->writeTime, &entry->accessTime, &entry->creationTime};
      for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1 << bit))) continue;
        if (field + 4 > length) break;
        *targets[bit] = FromUnixTime(Le32(p + at + field));
        field += 4;
      }
    }
    at += length;
  }
}

// DOS date and time are the packer's local time.
platform::FileTime FromDosTime(uint32_t dosDate) {
  const uint32_t date = dosDate >> 16, time = dosDate & 0xFFFF;
  const platform::SystemTime local =
      platform::MakeSystemTime(((date >> 9) & 0x7F) + 1980, (date >> 5) & 0x0F, date & 0x1F,
                               (time >> 11) & 0x1F, (time >> 5) & 0x3F, (time & 0x1F) * 2);
  platform::FileTime localTime, utc;
  if (!platform::SystemTimeToFileTime(local, &localTime)) return {};
  if (!platform::LocalFileTimeToFileTime(localTime, &utc)) return {};
  return utc;
}

uint32_t AttributesOf(const unz_file_info64& info) {
  const uint32_t host = (info.version >> 8) & 0xFF;
  const uint32_t external = static_cast<uint32_t>(info.external_fa);
  if (host == 0 || host == 7 || host == 11 || host == 14) return external & 0xFF;
  // A Unix mode in the high half; hidden and system do not exist there.
  uint32_t attributes = platform::kAttrArchive;
  if (external & 0x40000000u) attributes |= platform::kAttrDirectory;
  if (!(external & 0x00800000u)) attributes |= platform::kAttrReadOnly;
  return attributes;
}

int32_t ClampSize(ZPOS64_T size) {
  return size > static_cast<ZPOS64_T>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

bool Record(Package* p) {
  unz64_file_pos pos;
  if (unzGetFilePos64(p->zip, &pos) != UNZ_OK) return false;
  p->positions.push_back(pos);
  p->positioned = static_cast<int32_t>(p->positions.size()) - 1;
  return true;
}

// Points minizip at the entry, walking forward from the furthest entry seen so far.
bool Seek(Package* p, int32_t index) {
  if (index < 0 || index >= p->count) return false;
  if (p->positions.empty()) {
    if (unzGoToFirstFile(p->zip) != UNZ_OK || !Record(p)) return false;
  }
  while (static_cast<int32_t>(p->positions.size()) <= index) {
    const int32_t last = static_cast<int32_t>(p->positions.size()) - 1;
    if (p->positioned != last) {
      p->positioned = -1;
      if (unzGoToFilePos64(p->zip, &p->positions.back()) != UNZ_OK) return false;
      p->positioned = last;
    }
    p->positioned = -1;
    if (unzGoToNextFile(p->zip) != UNZ_OK || !Record(p)) return false;
  }
  if (p->positioned != index) {
    p->positioned = -1;
    if (unzGoToFilePos64(p->zip, &p->positions[index]) != UNZ_OK) return false;
    p->positioned = index;
  }
  return true;
}

bool Describe(Package* p, int32_t index, PackageEntry* entry) {
  *entry = PackageEntry{};
  entry->index = index;
  if (!Seek(p, index)) return false;
  if (p->nameBuffer.empty()) {
    p->nameBuffer.resize(1 << 16);
    p->extraBuffer.resize(1 << 16);
  }
  unz_file_info64& info = p->info;
  if (unzGetCurrentFileInfo64(p->zip, &info, p->nameBuffer.data(), p->nameBuffer.size(),
                              p->extraBuffer.data(), p->extraBuffer.size(), nullptr, 0) != UNZ_OK) {
    return false;
  }
  std::string raw(p->nameBuffer.data(), std::min<size_t>(info.size_filename, p->nameBuffer.size()));
  if (const size_t nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
  // Names are UTF-8 whatever the entry's flags say.
  const std::string safe =
      MakeSafeEntryName(platform::CutToUtf16(Utf8ToWide(raw), kMaxEntryNameUnits));
  entry->name = platform::CutToUtf16(InAnsiCodePage(safe, p->codePage), kMaxEntryNameUnits);
  entry->attributes = AttributesOf(info);
  entry->writeTime = entry->accessTime = entry->creationTime = FromDosTime(info.dosDate);
  ApplyExtendedTimestamp(p->extraBuffer.data(),
                         std::min<size_t>(info.size_file_extra, p->extraBuffer.size()), entry);
  entry->compressedSize = ClampSize(info.compressed_size);
  entry->uncompressedSize = ClampSize(info.uncompressed_size);
  entry->valid = true;
  return true;
}

// ---- writing below the base ---------------------------------------------------------------

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A name that, read as a path, would still end up above the base (a bare "..", "a/../..") or
// names no file. Directories may resolve to the base itself.
bool StaysInside(std::string_view name, bool directory) {
  int depth = 0;
  std::string_view last;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (end == name.size()) {
      last = part;
      break;
    }
    start = end + 1;
  }
  if (directory) return true;
  return !last.empty() && last != "." && last != ".." && depth > 0;
}

bool EnsureBase(Package* p) {
  if (p->baseReady) return true;
  if (p->base.empty()) return false;
  std::string dir = p->base;
  while (dir.size() > 1 && IsSeparator(dir.back())) dir.pop_back();
  if (!DirectoryExists(dir) && !CreateDirectoryPath(dir) && !platform::CreateDirectory(dir)) {
    return false;
  }
  p->baseReady = DirectoryExists(dir);
  return p->baseReady;
}

// Every level of `relative` (a folder path below the base), each checked to resolve inside the
// base before anything is made below it, so a linked folder cannot carry a write elsewhere.
bool MakeLevels(Package* p, std::string_view relative) {
  size_t at = 0;
  while (at < relative.size()) {
    size_t end = at;
    while (end < relative.size() && !IsSeparator(relative[end])) ++end;
    if (end > at) {
      const std::string level = p->base + std::string(relative.substr(0, end));
      if (!p->verified.count(level)) {
        const uint32_t attributes = platform::GetFileAttributes(level);
        if (attributes == platform::kInvalidAttributes) {
          if (platform::CreateDirectory(level)) {
            if (p->made) p->made->push_back(level);
          } else if (platform::GetLastError() != platform::kErrorAlreadyExists) {
            return false;
          }
        } else if (!(attributes & platform::kAttrDirectory)) {
          return false;
        }
        if (!platform::IsWithin(p->base, level)) return false;
        p->verified.insert(level);
      }
    }
    at = end + 1;
  }
  return true;
}

// Counted in whole blocks, with one more for each file, so that many small files cannot take the
// real volume below the reserve while the count still shows room.
constexpr uint64_t kBlock = 4096;
// What a file of `bytes` takes; a size no volume has (a ZIP64 field near 2^64) stays out of reach.
uint64_t FileRoom(uint64_t bytes) {
  if (bytes > (UINT64_MAX >> 1)) return UINT64_MAX;
  return kBlock + (bytes + kBlock - 1) / kBlock * kBlock;
}

// Takes `bytes` from the room above the reserve; false when even a fresh answer of the volume
// leaves too little.
bool TakeRoom(Package* p, uint64_t bytes) {
  if (bytes > p->room && p->roomStale) {
    uint64_t free = 0;
    if (platform::GetDiskFreeSpace(p->base, nullptr, nullptr, &free)) {
      p->room = free > kFreeSpaceThreshold ? free - kFreeSpaceThreshold : 0;
    } else {
      p->room = UINT64_MAX;  // a volume that cannot tell holds nothing back, as CheckFreeSpace
    }
    p->roomStale = false;
  }
  if (bytes > p->room) return false;
  p->room -= bytes;
  p->roomStale = true;
  return true;
}

size_t FirstCharBytes(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return lead >= 0xC0 ? 2 : 1;
}

// "a/./b" and "a//b" are "a/b": a page recorded as "Cache\.\index.htm" would make the Cache folder
// itself look like one newspaper's tree. A closing separator (a folder entry) stays.
bool DropCurrentFolderParts(std::string* name) {
  std::string out;
  out.reserve(name->size());
  size_t at = 0;
  while (at < name->size()) {
    size_t end = at;
    while (end < name->size() && !IsSeparator((*name)[end])) ++end;
    const std::string_view part = std::string_view(*name).substr(at, end - at);
    if (!part.empty() && part != ".") {
      out += part;
      if (end < name->size()) out += (*name)[end];
    }
    at = end + 1;
  }
  if (out == *name) return false;
  *name = std::move(out);
  return true;
}

bool IsDirectoryEntry(const PackageEntry& entry) {
  return (entry.attributes & platform::kAttrDirectory) ||
         (!entry.name.empty() && IsSeparator(entry.name.back()));
}

}  // namespace

std::string InAnsiCodePage(std::string_view utf8, uint32_t codePage) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; }) ||
      RoundTrips(utf8, codePage)) {
    return std::string(utf8);
  }
  // Character by character, straight from UTF-8: a detour through UTF-16 would switch iconv's
  // converters for every character, which costs far more than the conversions.
  std::string out;
  for (size_t at = 0; at < utf8.size();) {
    const size_t length = std::min(FirstCharBytes(utf8.substr(at)), utf8.size() - at);
    const std::string_view character = utf8.substr(at, length);
    at += length;
    if (length == 1 || RoundTrips(character, codePage)) {
      out += character;
      continue;
    }
    uint32_t point = static_cast<unsigned char>(character[0]) & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) point = (point << 6) | (character[k] & 0x3F);
    char code[16];
    std::snprintf(code, sizeof code, "_u%04X", static_cast<unsigned>(point));
    out += code;
  }
  return out;
}

std::string MakeSafeEntryName(std::string_view input) {
  std::string name(input);
  static constexpr std::string_view kClimbs[] = {"\\..\\", "\\../", "/../", "/..\\"};
  for (;;) {
    if (!name.empty()) {
      const size_t first = FirstCharBytes(name);
      // A character outside the BMP is two UTF-16 units, so its second "character" is no ':'.
      if (first < 4 && name.size() > first && name[first] == ':') {
        name.erase(0, first + 1);
        continue;
      }
      if (IsSeparator(name[0])) {
        name.erase(0, 1);
        continue;
      }
    }
    bool dropped = false;
    for (std::string_view climb : kClimbs) {
      const size_t at = name.find(climb);
      if (at != std::string::npos) {
        name.erase(0, at + climb.size());
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    if (name.rfind("../", 0) == 0 || name.rfind("..\\", 0) == 0) {
      name.erase(0, 3);
      continue;
    }
    // Dropping a "." may bare a drive or a climb ("./C:/x"), so the rules run again after it.
    if (!DropCurrentFolderParts(&name)) return name;
  }
}

PackageHandle OpenPackage(std::string_view path) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenFunc;
  functions.zread_file = ReadFunc;
  functions.zwrite_file = WriteFunc;
  functions.ztell64_file = TellFunc;
  functions.zseek64_file = SeekFunc;
  functions.zclose_file = CloseFunc;
  functions.zerror_file = ErrorFunc;
  const std::string devicePath(path);
  unzFile zip = unzOpen2_64(devicePath.c_str(), &functions);
  if (!zip) return nullptr;
  PackageHandle package(new Package);
  package->zip = zip;
  package->codePage = platform::GetAnsiCodePage();
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) == UNZ_OK) {
    package->count = global.number_entry > static_cast<ZPOS64_T>(INT32_MAX)
                         ? INT32_MAX
                         : static_cast<int32_t>(global.number_entry);
  }
  return package;
}

void SetPackageBaseDir(Package* package, std::string_view dir) {
  if (!package) return;
  package->base.assign(dir);
  if (package->base.empty() || !IsSeparator(package->base.back())) package->base += '\\';
  package->baseReady = false;
  package->verified.clear();
  package->folderPath.clear();
}

const PackageEntry& GetPackageEntry(Package* package, int32_t index) {
  static const PackageEntry kNoEntries = [] {
    PackageEntry none;
    none.index = 0;
    none.valid = true;
    return none;
  }();
  static const PackageEntry kNoEntry;
  if (!package) return index == -1 ? kNoEntries : kNoEntry;
  if (index == -1) {
    package->countEntry = PackageEntry{};
    package->countEntry.index = package->count;
    package->countEntry.valid = true;
    return package->countEntry;
  }
  if (package->described != index) {
    Describe(package, index, &package->entry);
    package->described = index;
  }
  return package->entry;
}

int ExtractPackageEntry(Package* package, int32_t index, std::string_view name) {
  if (!package || index < 0) return -1;
  const PackageEntry& entry = GetPackageEntry(package, index);
  if (!entry.valid || !Seek(package, index)) return -1;

  const std::string relative(name);
  const bool directory = (entry.attributes & platform::kAttrDirectory) ||
                         (!relative.empty() && IsSeparator(relative.back()));
  if (!StaysInside(relative, directory) || !EnsureBase(package)) return -1;
  if (directory) return MakeLevels(package, relative) ? 0 : -1;

  size_t split = relative.size();
  while (split > 0 && !IsSeparator(relative[split - 1])) --split;
  if (!MakeLevels(package, std::string_view(relative).substr(0, split))) return -1;
  const std::string target = package->base + relative;
  const std::string leaf = relative.substr(split);
  std::string folderPath = package->base + relative.substr(0, split);
  while (folderPath.size() > 1 && IsSeparator(folderPath.back())) folderPath.pop_back();
  if (package->folderPath != folderPath) {
    package->folderPath.clear();
    if (!package->folder.Open(folderPath)) return -1;
    package->folderPath = folderPath;
  }

  if (package->info.flag & 1) return -1;  // encrypted: no password is ever given
  if (unzOpenCurrentFile(package->zip) != UNZ_OK) return -1;
  // The local header may carry the access and creation times the central one left out.
  PackageEntry times = entry;
  if (!package->extraBuffer.empty()) {
    const int local = unzGetLocalExtrafield(package->zip, package->extraBuffer.data(),
                                            static_cast<unsigned>(package->extraBuffer.size()));
    if (local > 0) ApplyExtendedTimestamp(package->extraBuffer.data(), local, &times);
  }

  // A small package may inflate to far more than the phone holds, or name one block of data many
  // times over. minizip inflates no more than the size the entry declares, so an entry that cannot
  // fit above the reserve fails before a byte of it is inflated or written.
  const uint64_t declared = package->info.uncompressed_size;
  // Never written through a link: the file is made in the folder held open, following none.
  platform::WrittenFile out;
  bool created = false;
  if (!TakeRoom(package, FileRoom(declared)) || !out.Create(package->folder, leaf, &created)) {
    unzCloseCurrentFile(package->zip);
    return -1;
  }
  if (created && package->made) package->made->push_back(target);
  if (!package->buffer) package->buffer.reset(new char[kPackageBufferSize]);
  bool ok = true, overrun = false;
  uint64_t written = 0;
  for (;;) {
    const int n = unzReadCurrentFile(package->zip, package->buffer.get(), kPackageBufferSize);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (written > declared) {  // should minizip ever hand out more than it was told
      ok = false;
      overrun = true;
      break;
    }
    if (!out.Write(package->buffer.get(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (unzCloseCurrentFile(package->zip) != UNZ_OK) ok = false;  // a CRC mismatch shows here
  if (!ok) {
    (void)out.Close();  // failed already: what the close says adds nothing
    if (overrun) package->folder.DeleteChild(leaf);
    return -1;
  }

  const platform::FileTime* creation = times.creationTime.value ? &times.creationTime : nullptr;
  const platform::FileTime* access = times.accessTime.value ? &times.accessTime : nullptr;
  const platform::FileTime* write = times.writeTime.value ? &times.writeTime : nullptr;
  if (creation || access || write) out.SetTimes(creation, access, write);
  out.SetAttributes(entry.attributes & ~platform::kAttrDirectory);
  return out.Close() ? 0 : -1;
}

void ClosePackage(PackageHandle& package) { package.reset(); }

std::string UnzipNewsPackage(std::string_view packagePath, std::string_view homepageName,
                             std::vector<std::string>* made) {
  std::string cache = GetInstallDir() + kCacheFolder;
  CreateDirectoryPath(cache);
  cache += "\\";

  PackageHandle package = OpenPackage(packagePath);
  SetPackageBaseDir(package.get(), cache);
  if (package) package->made = made;
  const int32_t count = GetPackageEntry(package.get(), -1).index;
  // The entry names went through the code page rule; the page's name from its URL must too.
  const std::string homepage =
      package ? InAnsiCodePage(homepageName, package->codePage) : std::string(homepageName);

  std::string best;
  bool bestExact = false;
  size_t bestDepth = 0;
  for (int32_t i = 0; i < count; ++i) {
    const PackageEntry& entry = GetPackageEntry(package.get(), i);
    if (!entry.valid) break;  // the directory ends here; later entries cannot be reached
    const std::string name = entry.name;
    // A page that failed (refused, encrypted, damaged, no room) must not reach the index.
    const bool written = ExtractPackageEntry(package.get(), i, name) == 0;
    if (!written || IsDirectoryEntry(entry) || name.find(homepage) == std::string::npos) continue;

    size_t split = name.size(), depth = 0;
    while (split > 0 && !IsSeparator(name[split - 1])) --split;
    for (size_t k = 0; k < split; ++k) depth += IsSeparator(name[k]) ? 1 : 0;
    const bool exact = std::string_view(name).substr(split) == homepage;
    if (best.empty() || (exact && !bestExact) || (exact == bestExact && depth < bestDepth)) {
      best = name;
      bestExact = exact;
      bestDepth = depth;
    }
  }
  ClosePackage(package);
  if (best.empty()) return {};
  std::string page = cache + best;
  for (char& c : page) {
    if (c == '/') c = '\\';
  }
  // A later entry of the same name may have failed after all and taken the page with it.
  return FileExists(page) ? page : std::string();
}

void RemoveUnpacked(const std::vector<std::string>& made) {
  // Newest first: a folder's files go before the folder. A folder something else has since
  // filled is left with that.
  for (auto at = made.rbegin(); at != made.rend(); ++at) {
    const uint32_t attributes = platform::GetFileAttributes(*at);
    if (attributes == platform::kInvalidAttributes) continue;
    if (attributes & platform::kAttrReadOnly) {
      platform::SetFileAttributes(*at, attributes & ~platform::kAttrReadOnly);
    }
    if (attributes & platform::kAttrDirectory) {
      platform::RemoveDirectory(*at);
    } else {
      platform::DeleteFile(*at);
    }
  }
}

int UnzipToDirectory(std::string_view directory, std::string_view packagePath) {
  if (!FileExists(packagePath)) return -1;
  if (!DirectoryExists(directory) && !CreateDirectoryPath(directory)) return -1;
  PackageHandle package = OpenPackage(packagePath);
  SetPackageBaseDir(package.get(), directory);
  const int32_t count = GetPackageEntry(package.get(), -1).index;
  for (int32_t i = 0; i < count; ++i) {
    const PackageEntry& entry = GetPackageEntry(package.get(), i);
    if (!entry.valid) break;
    const std::string name = entry.name;
    ExtractPackageEntry(package.get(), i, name);
  }
  ClosePackage(package);
  return 0;
}

}  // namespace orvi
