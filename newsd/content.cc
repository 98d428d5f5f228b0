/*
 * Reads a content directory into a Content and packs it into zip files. LoadContent goes through
 * the subfolders in name order: "public" holds cache versions, "upgrade" an offered cab file, and
 * another folder is an edition if it has a settings file. A faulty edition costs a warning and is
 * skipped, while an unreadable content directory fails the load. BuildPackages runs on the loaded
 * Content, since it takes folders, IDs and file lists from there and writes the package paths back
 * into it.
 */
#include "newsd/content.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "newsd/zipwriter.h"

namespace fs = std::filesystem;

namespace orvi::newsd {
namespace {

constexpr char kEditionFile[] = "edition.txt";
constexpr char kUpgradeFile[] = "upgrade.txt";

// The "\r" lets settings files with Windows line ends read the same; getline has already taken the
// "\n".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// key=value lines, "#" comments; false when the file cannot be read.
bool ReadSettings(const fs::path& path, std::map<std::string, std::string>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The first "=" splits the line, so "title=a=b" gives the value "a=b". A key given twice keeps
    // its last value.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    (*out)[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  return true;
}

// The whole value must be a number: for "12a" stoi stops after 2 of 3 characters, so it is
// refused. On false, out keeps what it held, which callers use as the default; text that is no
// number, or too large for an int, ends in the catch.
bool ReadInt(const std::map<std::string, std::string>& s, const char* key, int* out) {
  auto it = s.find(key);
  if (it == s.end() || it->second.empty()) return false;
  try {
    size_t used = 0;
    int v = std::stoi(it->second, &used);
    if (used != it->second.size()) return false;
    *out = v;
    return true;
  } catch (...) {
    return false;
  }
}

std::string Get(const std::map<std::string, std::string>& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// Regular files below dir as sorted relative paths; links and odd names are left out.
std::vector<std::string> ListFiles(const fs::path& dir, std::vector<std::string>* warnings) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string rel = fs::relative(e.path(), dir, ec).generic_string();
    if (e.is_symlink(ec)) {
      warnings->push_back(fmt::format("{}: a link, left out", e.path().string()));
      if (e.is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!e.is_regular_file(ec)) continue;
    if (!IsSafeRelativePath(rel)) {
      warnings->push_back(fmt::format("{}: name not usable in a package, left out",
                                      e.path().string()));
      continue;
    }
    files.push_back(rel);
  }
  // Directory order depends on the file system; sorting gives the same entry order in the package
  // on each build.
  std::sort(files.begin(), files.end());
  return files;
}

std::string FileNamePart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

time_t ModificationTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Only the permission bits are kept; the file type bits are masked off.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
}

// Entries for the files, each directory level first, below an optional top folder.
std::vector<ZipEntry> Entries(const std::string& dir, const std::string& top,
                              const std::vector<std::string>& files) {
  std::vector<ZipEntry> entries;
  std::set<std::string> dirs;
  // The set lets each directory in once, however many files share it. With top "ed" and the single
  // file "a/b/x.htm" the entries are "ed/", "ed/a/", "ed/a/b/" and then the file. Without a top
  // folder the root's own name is empty and gets no entry. Directory entries leave hostPath unset,
  // and Current skips them by that.
  auto addDir = [&](const std::string& rel) {
    if (!dirs.insert(rel).second) return;
    std::string host = rel.empty() ? dir : dir + "/" + rel;
    ZipEntry e;
    e.name = (top.empty() ? "" : top + "/") + rel + (rel.empty() ? "" : "/");
    if (e.name.empty()) return;
    e.mtime = ModificationTime(host);
    e.mode = Mode(host);
    entries.push_back(e);
  };
  addDir("");
  for (const std::string& f : files) {
    for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
      addDir(f.substr(0, slash));
    }
    ZipEntry e;
    e.name = (top.empty() ? "" : top + "/") + f;
    e.hostPath = dir + "/" + f;
    e.mtime = ModificationTime(e.hostPath);
    e.mode = Mode(e.hostPath);
    entries.push_back(e);
  }
  return entries;
}

void LoadUpgrade(const fs::path& dir, Content* content, std::vector<std::string>* warnings) {
  std::map<std::string, std::string> s;
  if (!ReadSettings(dir / kUpgradeFile, &s)) return;
  Upgrade up;
  up.version = Get(s, "version");
  up.remind = Get(s, "remind");
  // A missing or malformed type is no obstacle here: up.type keeps its initial value, unlike an
  // edition's type, which is required.
  ReadInt(s, "type", &up.type);
  std::vector<std::string> cabs;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The ending is compared in lower case, so "APP.CAB" counts too, but the name is kept as
    // spelled because it is used to open the file.
    if (e.is_regular_file(ec) && lower.size() > 4 && lower.ends_with(".cab") && IsSafeName(name))
      cabs.push_back(name);
  }
  // Sorted by byte value, not by version number: of "app10.cab" and "app9.cab" the first is
  // offered.
  std::sort(cabs.begin(), cabs.end());
  if (up.version.empty() || cabs.empty()) {
    warnings->push_back(fmt::format("{}: no version or no .cab file, no upgrade offered",
                                    dir.string()));
    return;
  }
  if (cabs.size() > 1) {
    warnings->push_back(fmt::format("{}: several .cab files, offering {}", dir.string(), cabs[0]));
  }
  up.cabName = cabs[0];
  up.cabPath = (dir / up.cabName).string();
  up.size = fs::file_size(up.cabPath, ec);
  content->upgrade = up;
}

}  // namespace

// Guards names that become part of a URL or of a package path such as the ID in "<id>.zip". With
// no slash allowed and no leading dot, neither "..", a hidden file nor a subfolder can be named.
bool IsSafeName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.size() > 1024 || path[0] == '/') return false;
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos
                                                                   : slash - pos);
    // Checks one part at a time, so "a/../b" fails at its second part. An empty part catches both
    // "a//b" and a trailing slash as in "a/".
    if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
    for (char c : part) {
      auto u = static_cast<unsigned char>(c);
      // A backslash or colon is legal in a Linux file name but reads as a separator or drive mark
      // on Windows systems. Bytes from 0x80 up pass, so UTF-8 names are allowed.
      if (u < 0x20 || u == 0x7f || c == '\\' || c == ':') return false;
    }
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}

// The pointer leads into the editions vector, so it holds only until that vector is changed or
// Content is loaded again.
const Edition* Content::FindEdition(const std::string& folder) const {
  for (const Edition& e : editions) {
    if (e.folder == folder) return &e;
  }
  return nullptr;
}

const Edition* Content::FindById(const std::string& id) const {
  for (const Edition& e : editions) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Starts by emptying content, so nothing of an earlier load survives, even when this one fails.
bool LoadContent(const std::string& dir, Content* content, std::vector<std::string>* warnings,
                 std::string* error) {
  *content = Content();
  content->dir = dir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (error) *error = fmt::format("cannot read the content directory {}: {}", dir, ec.message());
    return false;
  }
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : it) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) folders.push_back(e.path());
  }
  // The order decides which of two editions with the same ID is kept: the one whose folder name
  // sorts first.
  std::sort(folders.begin(), folders.end());

  for (const fs::path& folder : folders) {
    std::string name = folder.filename().string();
    if (name == "public") {
      for (const fs::directory_entry& p : fs::directory_iterator(folder, ec)) {
        std::string version = p.path().filename().string();
        if (p.is_directory(ec) && IsSafeName(version)) content->publicDirs[version] = p.path();
      }
      continue;
    }
    if (name == "upgrade") {
      LoadUpgrade(folder, content, warnings);
      continue;
    }
    std::map<std::string, std::string> s;
    if (!ReadSettings(folder / kEditionFile, &s)) continue;  // not an edition
    Edition ed;
    ed.folder = name;
    ed.dir = folder.string();
    ed.id = Get(s, "id");
    ed.title = Get(s, "title");
    ed.remind = Get(s, "remind");
    ed.home = Get(s, "home");
    ed.publicVersion = Get(s, "public");
    bool typed = ReadInt(s, "type", &ed.type);
    // Without a usable term the leading digits of the ID serve: "12" and "12b" give 12, "abc"
    // gives 0.
    if (!ReadInt(s, "term", &ed.term)) ed.term = std::atoi(ed.id.c_str());
    // The first failing check names the problem. The ID is compared with accepted editions only,
    // so one that was skipped does not block its ID for a later folder.
    std::string problem;
    if (!IsSafeName(name)) problem = "folder name not usable in a URL";
    else if (!IsSafeName(ed.id)) problem = "id missing or not letters, digits, '.', '_', '-'";
    else if (!typed) problem = "type missing";
    else if (ed.title.empty()) problem = "title missing";
    else if (!IsSafeRelativePath(ed.home)) problem = "home missing";
    else if (!ed.publicVersion.empty() && !IsSafeName(ed.publicVersion)) problem = "bad public";
    else if (content->FindById(ed.id)) problem = "id " + ed.id + " used twice";
    if (!problem.empty()) {
      warnings->push_back(fmt::format("{}/{}: {}; edition skipped", ed.dir, kEditionFile, problem));
      continue;
    }
    for (const std::string& f : ListFiles(folder, warnings)) {
      // Paths are relative to the edition folder, so only the settings file at its top is left
      // out; one in a subfolder is packed like other files.
      if (f != kEditionFile) ed.files.push_back(f);
    }
    if (std::find(ed.files.begin(), ed.files.end(), ed.home) == ed.files.end()) {
      warnings->push_back(fmt::format("{}: home page {} not found; edition skipped", ed.dir,
                                      ed.home));
      continue;
    }
    // The client finds the home page as the entry whose name contains the page's file name,
    // which it takes from the (percent-encoded) URL.
    std::string homeName = FileNamePart(ed.home);
    if (std::any_of(homeName.begin(), homeName.end(), [](char c) { return c & 0x80; })) {
      warnings->push_back(fmt::format("{}: home page name {} is not ASCII; the client will not "
                                      "find it in the package", ed.dir, homeName));
    }
    int matches = 0;
    // Searches the whole relative path, as the name may occur inside a longer one: for "index.htm"
    // both "index.htm" and "old/index.htm.bak" count, giving 2. The home page itself is always one
    // match.
    for (const std::string& f : ed.files) matches += f.find(homeName) != std::string::npos;
    if (matches > 1) {
      warnings->push_back(fmt::format("{}: {} pages have {} in their names; the client may open "
                                      "the wrong one", ed.dir, matches, homeName));
    }
    content->editions.push_back(std::move(ed));
  }

  // A second pass, because a public version or a clashing ID can only be judged once the whole set
  // is known. Each pair is met in both orders, so "1" and "12" give one warning whichever comes
  // first.
  for (const Edition& ed : content->editions) {
    if (!ed.publicVersion.empty() && content->publicDirs.count(ed.publicVersion) == 0) {
      warnings->push_back(fmt::format("{}: public cache {} not found in {}/public", ed.dir,
                                      ed.publicVersion, dir));
    }
    // The client drops a failed edition's ID from its list by text, so one ID inside another
    // would drop both.
    for (const Edition& other : content->editions) {
      if (&other != &ed && other.id.find(ed.id) != std::string::npos) {
        warnings->push_back(fmt::format("class ID {} is part of class ID {}", ed.id, other.id));
      }
    }
  }
  // Groups editions by type; being stable, the sort keeps folder name order within a type.
  std::stable_sort(content->editions.begin(), content->editions.end(),
                   [](const Edition& a, const Edition& b) { return a.type < b.type; });
  return true;
}

namespace {

// True when the package exists and is newer than every entry's file (and than its folder, which
// changes when a file goes).
bool Current(const std::string& package, const std::string& dir, const std::vector<ZipEntry>& entries) {
  std::error_code ec;
  fs::file_time_type built = fs::last_write_time(package, ec);
  if (ec) return false;
  fs::file_time_type newest = fs::last_write_time(dir, ec);
  if (ec) return false;
  for (const ZipEntry& e : entries) {
    if (e.hostPath.empty()) continue;
    fs::file_time_type t = fs::last_write_time(e.hostPath, ec);
    if (ec) return false;
    newest = std::max(newest, t);
  }
  // Equal times count as out of date: a file saved in the same clock tick as the package might
  // have changed after it was read.
  return built > newest;
}

}  // namespace

// Needs a Content filled by LoadContent. It stops at the first package that cannot be written, so
// after false the later editions and public versions have no package path from this call.
bool BuildPackages(Content* content, const std::string& packageDir, std::string* error,
                   bool keepCurrent) {
  std::error_code ec;
  fs::create_directories(fs::path(packageDir) / "public", ec);
  if (ec) {
    if (error) *error = fmt::format("cannot create {}: {}", packageDir, ec.message());
    return false;
  }
  for (Edition& ed : content->editions) {
    // Set before the check below, so an edition whose package is reused still gets its path.
    ed.package = packageDir + "/" + ed.id + ".zip";
    std::vector<ZipEntry> entries = Entries(ed.dir, ed.folder, ed.files);
    if (keepCurrent && Current(ed.package, ed.dir, entries)) continue;
    if (!WriteZip(ed.package, entries, error)) return false;
  }
  for (const auto& [version, dir] : content->publicDirs) {
    std::vector<std::string> ignored;
    std::string path = packageDir + "/public/" + version + ".zip";
    // Public files sit at the top of their package, while an edition's files sit under its folder
    // name. Left-out files are not reported, as this function has no list for warnings.
    std::vector<ZipEntry> entries = Entries(dir, "", ListFiles(dir, &ignored));
    content->publicPackages[version] = path;
    if (keepCurrent && Current(path, dir, entries)) continue;
    if (!WriteZip(path, entries, error)) return false;
  }
  return true;
}

}  // namespace orvi::newsd
