/*
 * Reads a cabinet with libgcab and unpacks it into device files. Cabinet::Open checks the
 * directory against the limits and fills entries_, on which Find, Read and Extract rely, so it has
 * to succeed before them. Read decompresses one file into memory, while Extract hands libgcab a
 * GFile standing for the device's root. From there GIO calls arrive at the DeviceFile functions,
 * which make folders and open DeviceOutput streams through devfs, and a refusal travels back as a
 * GError that ExtractError turns into the caller's reason.
 */
#include "system/orvi-install/cabinet.h"

#include <libgcab.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "platform/devfs.h"
#include "platform/lasterror.h"

namespace orvi::install {
namespace {

template <typename T>
struct GObjectFree {
  // Drops one reference rather than destroying the object, so another holder can keep it alive. A
  // GPtr must therefore be given a reference of its own.
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectFree<T>>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The cabinet's names are only keys the manifest refers to; anything that reads like a path
// (a separator, "." or "..", a control character) has no business in a package.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and fail
  // the control character test.
  for (unsigned char c : name)
    if (c < 0x20 || c == '\\' || c == '/' || c == 0x7F) return false;
  return true;
}

// Visits the files folder by folder. The folder array stays the cabinet's; the list is a fresh one
// whose cells are freed here, while the files in it still belong to their folder.
template <typename Fn>
void ForEachFile(GCabCabinet* cabinet, Fn fn) {
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet);
  for (guint i = 0; folders && i < folders->len; ++i) {
    GSList* list = gcab_folder_get_files(GCAB_FOLDER(g_ptr_array_index(folders, i)));
    for (GSList* at = list; at; at = at->next) fn(GCAB_FILE(at->data));
    g_slist_free(list);
  }
}

// What a failed device write says: the device's own code when devfs set one (disk full under a
// simulated volume), else the host's.
std::string WriteError(int err) {
  // Only disk full takes precedence over errno. Another device code shows just when errno is 0, so
  // the caller has to clear errno before the operation it reports on.
  uint32_t code = platform::GetLastError();
  if (code == platform::kErrorDiskFull) return "disk full (error 112)";
  if (err) return std::strerror(err);
  return "error " + std::to_string(code);
}

// ---- Device files as GIO sees them ---------------------------------------------------------
// libgcab unpacks into a GFile; these two types give it device files whose data goes through
// devfs as each block is decompressed.

struct DeviceOutput {
  // The parent has to be the first member, since GObject casts between the two types by address.
  // file is owned and null once closed; path is a g_strdup copy.
  GFileOutputStream parent_instance;
  std::FILE* file;
  char* path;  // device path, for messages
};
struct DeviceOutputClass {
  GFileOutputStreamClass parent_class;
};

// Generates device_output_get_type and device_output_parent_class, and ties in device_output_init
// and device_output_class_init by name.
G_DEFINE_TYPE(DeviceOutput, device_output, G_TYPE_FILE_OUTPUT_STREAM)

void device_output_init(DeviceOutput* self) {
  self->file = nullptr;
  self->path = nullptr;
}

void device_output_finalize(GObject* object) {
  auto* self = reinterpret_cast<DeviceOutput*>(object);
  // Still open only when close has not run, as close leaves null here. The parent's finalize comes
  // last because it tears down the base part of the object.
  if (self->file) std::fclose(self->file);
  g_free(self->path);
  G_OBJECT_CLASS(device_output_parent_class)->finalize(object);
}

gssize device_output_write(GOutputStream* stream, const void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<DeviceOutput*>(stream);
  // Both error sources are cleared so that WriteError reports this write and not an older failure.
  platform::SetLastError(platform::kErrorSuccess);
  errno = 0;
  size_t written = std::fwrite(buffer, 1, count, self->file);
  // A short write is no error yet: with 300 of 1000 bytes written, 300 is returned, and a caller
  // writing everything comes back with the other 700 and then gets the failure.
  if (written == 0 && count > 0) {
    std::string why = WriteError(errno);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write %s: %s", self->path, why.c_str());
    return -1;
  }
  return static_cast<gssize>(written);
}

gboolean device_output_close(GOutputStream* stream, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<DeviceOutput*>(stream);
  // Taken out of the object before closing, because fclose gives up the FILE even when it fails
  // and finalize must not close it again.
  std::FILE* file = std::exchange(self->file, nullptr);
  errno = 0;
  if (file && std::fclose(file) != 0) {
    std::string why = WriteError(errno);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write %s: %s", self->path, why.c_str());
    return FALSE;
  }
  return TRUE;
}

void device_output_class_init(DeviceOutputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = device_output_finalize;
  G_OUTPUT_STREAM_CLASS(klass)->write_fn = device_output_write;
  G_OUTPUT_STREAM_CLASS(klass)->close_fn = device_output_close;
}

struct DeviceFile {
  GObject parent_instance;
  char* path;  // device path, "\" for the root
};
struct DeviceFileClass {
  GObjectClass parent_class;
};

// Declared ahead of its definition because the type macro below refers to it.
void device_file_iface_init(GFileIface* iface);
G_DEFINE_TYPE_WITH_CODE(DeviceFile, device_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_FILE, device_file_iface_init))

void device_file_init(DeviceFile* self) { self->path = nullptr; }

void device_file_finalize(GObject* object) {
  g_free(reinterpret_cast<DeviceFile*>(object)->path);
  G_OBJECT_CLASS(device_file_parent_class)->finalize(object);
}

void device_file_class_init(DeviceFileClass* klass) { G_OBJECT_CLASS(klass)->finalize = device_file_finalize; }

// The caller owns the returned reference. The path is copied and stays unchanged for the object's
// life.
GFile* NewDeviceFile(const std::string& path) {
  auto* file = static_cast<DeviceFile*>(g_object_new(device_file_get_type(), nullptr));
  file->path = g_strdup(path.c_str());
  return G_FILE(file);
}

std::string PathOf(GFile* file) { return reinterpret_cast<DeviceFile*>(file)->path; }

// "\a\b" + "c" -> "\a\b\c". Only plain parts are joined; anything else names no device file
// (an empty path, which every operation refuses).
std::string Join(const std::string& folder, const char* relative) {
  // The root turns into an empty prefix so that no separator doubles: "\" with "Temp/a.txt" grows
  // to "\Temp" and then "\Temp\a.txt".
  std::string out = folder == "\\" ? std::string() : folder;
  std::string part;
  for (const char* c = relative;; ++c) {
    // The terminator counts as a separator, so the last part passes the same test as the others.
    // An empty relative path, a doubled separator or a trailing one gives an empty part and is
    // refused.
    if (*c == '/' || *c == '\\' || *c == '\0') {
      if (part.empty() || part == "." || part == "..") return {};
      out += "\\" + part;
      part.clear();
      if (*c == '\0') break;
    } else {
      part += *c;
    }
  }
  return out;
}

GFile* DupFile(GFile* file) { return NewDeviceFile(PathOf(file)); }
// Hash and equality both work on the exact bytes of the path, as they must agree; paths that
// differ in case are different files.
guint HashFile(GFile* file) { return g_str_hash(reinterpret_cast<DeviceFile*>(file)->path); }
gboolean EqualFiles(GFile* a, GFile* b) { return PathOf(a) == PathOf(b); }
gboolean IsNative(GFile*) { return FALSE; }
gboolean HasUriScheme(GFile*, const char* scheme) { return g_ascii_strcasecmp(scheme, "orvi-device") == 0; }
char* GetUriScheme(GFile*) { return g_strdup("orvi-device"); }
char* GetBasename(GFile* file) {
  std::string path = PathOf(file);
  // "\a\b.txt" gives "b.txt". Without a separator rfind returns npos, which wraps to 0 when 1 is
  // added, so the whole text is kept.
  return g_strdup(path.substr(path.rfind('\\') + 1).c_str());
}
char* GetPath(GFile*) { return nullptr; }  // no host path: every access goes through devfs
char* GetUri(GFile* file) { return g_strdup(("orvi-device:" + PathOf(file)).c_str()); }
char* GetParseName(GFile* file) { return g_strdup(PathOf(file).c_str()); }
GFile* GetParent(GFile* file) {
  std::string path = PathOf(file);
  if (path.empty() || path == "\\") return nullptr;
  size_t cut = path.rfind('\\');
  // "\a\b" gives "\a"; for "\a" the cut is at 0 and would leave nothing, so the root is named
  // outright.
  return NewDeviceFile(cut == 0 ? "\\" : path.substr(0, cut));
}
// A strict prefix: a path is not inside itself. The separator test keeps "\abc" out of "\a", while
// "\a\b" is in it.
gboolean PrefixMatches(GFile* prefix, GFile* file) {
  std::string folder = PathOf(prefix), path = PathOf(file);
  if (folder.empty() || path.empty()) return FALSE;
  if (folder == "\\") return path.size() > 1;
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '\\';
}
char* GetRelativePath(GFile* parent, GFile* descendant) {
  if (!PrefixMatches(parent, descendant)) return nullptr;
  std::string folder = PathOf(parent);
  // The root already ends in its separator, so only one character goes: "\a\b" under "\" gives
  // "a\b", and under "\a" it gives "b".
  return g_strdup(PathOf(descendant).substr(folder == "\\" ? 1 : folder.size() + 1).c_str());
}
GFile* ResolveRelativePath(GFile* file, const char* relative) { return NewDeviceFile(Join(PathOf(file), relative)); }
GFile* GetChildForDisplayName(GFile* file, const char* name, GError**) { return ResolveRelativePath(file, name); }

gboolean MakeDirectory(GFile* file, GCancellable*, GError** error) {
  std::string path = PathOf(file);
  if (!path.empty() && platform::CreateDirectory(path)) return TRUE;
  // Read straight after the failed call, before another call can replace it. An empty path never
  // reached devfs and gets its code here.
  uint32_t code = path.empty() ? platform::kErrorInvalidName : platform::GetLastError();
  // GIO callers act on the kind: g_file_make_directory_with_parents, for one, goes on to make the
  // parent when it sees NOT_FOUND.
  GIOErrorEnum kind = code == platform::kErrorAlreadyExists ? G_IO_ERROR_EXISTS
                      : code == platform::kErrorPathNotFound ? G_IO_ERROR_NOT_FOUND
                                                             : G_IO_ERROR_FAILED;
  g_set_error(error, G_IO_ERROR, kind, "cannot make the folder %s (error %u)", path.c_str(), code);
  return FALSE;
}

// Unlike what GIO's replace allows, this never overwrites: the "x" in the mode makes opening an
// existing file fail. The etag, backup and create flags are ignored.
GFileOutputStream* Replace(GFile* file, const char*, gboolean, GFileCreateFlags, GCancellable*, GError** error) {
  std::string path = PathOf(file);
  // Exclusive: the target is a name of the installer's own, and anything already there is not ours.
  platform::FilePtr out = path.empty() ? nullptr : platform::OpenFile(path, "wbx");
  if (!out) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write %s (error %u)", path.c_str(),
                path.empty() ? platform::kErrorInvalidName : platform::GetLastError());
    return nullptr;
  }
  // Each block goes to devfs as gcab hands it over, so a full volume stops the first write past it.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  auto* stream = static_cast<DeviceOutput*>(g_object_new(device_output_get_type(), nullptr));
  // From here the stream object owns the FILE and closes it in close or finalize.
  stream->file = out.release();
  stream->path = g_strdup(path.c_str());
  return G_FILE_OUTPUT_STREAM(stream);
}

// Operations not set here, such as reading or deleting, stay null, and GIO answers them as not
// supported.
void device_file_iface_init(GFileIface* iface) {
  iface->dup = DupFile;
  iface->hash = HashFile;
  iface->equal = EqualFiles;
  iface->is_native = IsNative;
  iface->has_uri_scheme = HasUriScheme;
  iface->get_uri_scheme = GetUriScheme;
  iface->get_basename = GetBasename;
  iface->get_path = GetPath;
  iface->get_uri = GetUri;
  iface->get_parse_name = GetParseName;
  iface->get_parent = GetParent;
  iface->prefix_matches = PrefixMatches;
  iface->get_relative_path = GetRelativePath;
  iface->resolve_relative_path = ResolveRelativePath;
  iface->get_child_for_display_name = GetChildForDisplayName;
  iface->make_directory = MakeDirectory;
  iface->replace = Replace;
}

// What an extraction failed on: the package's data (gcab's own errors) or a device write.
std::string ExtractError(GError* error) {
  if (!error) return "the package is damaged: cannot unpack";
  if (error->domain == GCAB_ERROR) return std::string("the package is damaged: ") + error->message;
  // The device functions above already put a full reason in the message, so it goes out without
  // the words about damage.
  if (error->domain == G_IO_ERROR) return error->message;
  return std::string("the package is damaged: ") + error->message;
}

}  // namespace

// Keeps libgcab's types out of the header. Members are destroyed in reverse order, so the cabinet
// lets go before the stream it reads from.
struct Cabinet::Impl {
  GPtr<GFileInputStream> in;
  GPtr<GCabCabinet> cabinet;
};

Cabinet::Cabinet() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Cabinet::~Cabinet() = default;

bool Cabinet::Open(const std::string& path, const CabinetLimits& limits, std::string* why) {
  // Cleared first, so a failed Open leaves no entries of an earlier package behind.
  entries_.clear();
  impl_ = std::make_unique<Impl>();
  // A package on the device is opened by devfs, which follows no link; GIO then reads the file
  // that descriptor holds. A host path (the command line's) is the caller's own.
  platform::FilePtr opened;
  std::string hostName = path;
  if (!path.empty() && path[0] == '\\') {
    opened = platform::OpenFile(path, "rb");
    // This name works only while opened holds the descriptor, which lasts to the end of Open; by
    // then GIO's stream has a descriptor of its own. A refused open leaves the name empty and is
    // reported below as no such file.
    hostName = opened ? "/proc/self/fd/" + std::to_string(fileno(opened.get())) : std::string();
  }
  struct stat st {};
  // Tested before the file is opened for reading, since opening a FIFO could block.
  if (hostName.empty() || ::stat(hostName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "no such package file";
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  GPtr<GFile> file(g_file_new_for_path(hostName.c_str()));
  GError* readError = nullptr;
  impl_->in.reset(g_file_read(file.get(), nullptr, &readError));
  ErrorPtr readFailure(readError);
  if (!impl_->in) {
    *why = std::string("cannot read the package: ") + (readError ? readError->message : "unreadable");
    return false;
  }
  if (size > limits.maxCabinetBytes) {
    *why = "the package is larger than " + std::to_string(limits.maxCabinetBytes) + " bytes";
    return false;
  }

  impl_->cabinet.reset(gcab_cabinet_new());
  GError* raw = nullptr;
  if (!gcab_cabinet_load(impl_->cabinet.get(), G_INPUT_STREAM(impl_->in.get()), nullptr, &raw)) {
    ErrorPtr error(raw);
    *why = std::string("not a cabinet: ") + (raw ? raw->message : "unreadable");
    return false;
  }

  // Names, count and sizes are known from the directory, before any data is decompressed.
  size_t count = 0;
  // A cabinet stores sizes in 32 bits and its file count in 16, so this 64-bit sum cannot
  // overflow.
  uint64_t total = 0;
  std::set<std::string> seen;
  std::string bad;
  ForEachFile(impl_->cabinet.get(), [&](GCabFile* entry) {
    std::string name = gcab_file_get_name(entry) ? gcab_file_get_name(entry) : "";
    uint64_t bytes = gcab_file_get_size(entry);
    ++count;
    total += bytes;
    // The first fault found is the one reported; later files add no entries that matter.
    if (!bad.empty()) return;
    if (!PlainName(name)) bad = "the package holds a file named \"" + name + "\", which is not a plain file name";
    else if (!seen.insert(name).second) bad = "the package holds \"" + name + "\" twice";
    else if (bytes > limits.maxFileBytes) bad = "\"" + name + "\" is larger than " + std::to_string(limits.maxFileBytes) + " bytes";
    else entries_.push_back({name, bytes});
  });
  if (bad.empty() && count > limits.maxFiles)
    bad = "the package holds more than " + std::to_string(limits.maxFiles) + " files";
  if (bad.empty() && total > limits.maxTotalBytes)
    bad = "the package unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes";
  if (!bad.empty()) {
    // Entries gathered before the fault are dropped too, so Find knows nothing of a refused
    // package.
    entries_.clear();
    *why = bad;
    return false;
  }
  return true;
}

// Names are compared exactly, case included. The pointer leads into entries_ and is no longer
// valid after the next Open.
const CabinetEntry* Cabinet::Find(const std::string& name) const {
  for (const CabinetEntry& entry : entries_)
    if (entry.name == name) return &entry;
  return nullptr;
}

bool Cabinet::Read(const std::string& name, uint64_t maxBytes, std::string* data, std::string* why) {
  const CabinetEntry* entry = Find(name);
  if (!entry || !impl_->cabinet) {
    *why = "the package holds no " + name;
    return false;
  }
  if (entry->size > maxBytes) {
    *why = "\"" + name + "\" is larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  // It captures nothing, so it converts to the C callback libgcab expects; the wanted name comes
  // through the data pointer.
  auto only = [](GCabFile* file, gpointer wanted) -> gboolean {
    return g_strcmp0(gcab_file_get_name(file), static_cast<const char*>(wanted)) == 0;
  };
  GError* raw = nullptr;
  // Without a target folder libgcab keeps the unpacked bytes on the file object, where the loop
  // below picks them up. The callback only reads the name, so casting away const changes nothing.
  if (!gcab_cabinet_extract_simple(impl_->cabinet.get(), nullptr, only, const_cast<char*>(name.c_str()), nullptr,
                                   &raw)) {
    ErrorPtr error(raw);
    *why = ExtractError(raw);
    return false;
  }
  // Cleared beforehand, so a file for which libgcab holds no bytes gives empty data and still
  // true.
  data->clear();
  ForEachFile(impl_->cabinet.get(), [&](GCabFile* file) {
    if (g_strcmp0(gcab_file_get_name(file), name.c_str()) != 0) return;
    if (GBytes* bytes = gcab_file_get_bytes(file)) {
      gsize size = 0;
      auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      data->assign(p, size);
    }
  });
  return true;
}

// The target paths are all checked before unpacking starts. A false result after that point does
// not undo files already written.
bool Cabinet::Extract(const std::map<std::string, std::string>& targets, std::string* why, void (*beforeEach)()) {
  if (!impl_->cabinet) {
    *why = "the package is not open";
    return false;
  }
  // gcab names each file's target relative to the folder it is given; the device's root is that
  // folder, and a target's device path (without its leading "\") its extract name.
  struct Picking {
    std::map<std::string, std::string> names;
    void (*beforeEach)();
  } picking{{}, beforeEach};
  std::map<std::string, std::string>& names = picking.names;
  for (const auto& [name, path] : targets) {
    if (path.size() < 2 || path[0] != '\\') {
      *why = "cannot unpack \"" + name + "\" to " + path;
      return false;
    }
    // "\Windows\a.exe" becomes "Windows\a.exe"; resolving it against the root brings the same
    // device path back through Join.
    names[name] = path.substr(1);
  }
  // FALSE skips a file, TRUE unpacks it under the extract name set here. beforeEach runs for
  // chosen files only.
  auto pick = [](GCabFile* file, gpointer data) -> gboolean {
    auto* picking = static_cast<Picking*>(data);
    auto found = picking->names.find(gcab_file_get_name(file) ? gcab_file_get_name(file) : "");
    if (found == picking->names.end()) return FALSE;
    if (picking->beforeEach) picking->beforeEach();
    gcab_file_set_extract_name(file, found->second.c_str());
    return TRUE;
  };
  GPtr<GFile> root(NewDeviceFile("\\"));
  GError* raw = nullptr;
  if (!gcab_cabinet_extract_simple(impl_->cabinet.get(), root.get(), pick, &picking, nullptr, &raw)) {
    ErrorPtr error(raw);
    *why = ExtractError(raw);
    return false;
  }
  // gcab writes exactly what the directory declares; a file short of it is no whole file.
  for (const auto& [name, path] : targets) {
    // Compares what is on the device with the declared size: 600 bytes of a declared 1000 fail. A
    // target that names no file of the package is caught here as well, since Find returns null for
    // it.
    std::optional<platform::FindData> info = platform::GetFileInfo(path);
    const CabinetEntry* entry = Find(name);
    if (!info || !entry || info->size != entry->size) {
      *why = "the package is damaged: \"" + name + "\" did not unpack whole";
      return false;
    }
  }
  return true;
}

}  // namespace orvi::install
