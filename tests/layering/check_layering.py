#!/usr/bin/env python3
"""The dependency rule of the tree, checked from the sources and the build's link graph.

  platform/           the device's ports: includes only platform/
  common/             the shared foundation: common/ and platform/
  service/ reader/ formprovider/ setuphooks/
                      the deliverables: themselves, common/ and platform/ - never each other
  system/<program>/   the device's programs: themselves and platform/ (the contracts they host)
  newsd/              the news server stands alone

Only platform/ (devfs) touches host paths, so common/ and the deliverables include no host
file-system header and call no host path function. Inside service/ every file lives in a room,
the rooms depend in the one direction of SERVICE_ROOMS and no include cycle joins two modules.
The service's unit tests sit in the same rooms, and every unit and integration test file is
built as its own program (a test the build does not pick up would pass by never running).

Usage: check_layering.py SOURCE_DIR [LINKS_FILE]
LINKS_FILE is written by the configuration: one target a line, "name<TAB>folder<TAB>links;...".
"""

import os
import re
import sys
from collections import defaultdict

DELIVERABLES = ("service", "reader", "formprovider", "setuphooks")
CHECKED = ("platform", "common", "system", "newsd") + DELIVERABLES
SOURCE_ENDINGS = (".h", ".cc", ".c", ".cpp")

# The service's rooms, highest first: a room includes only rooms after it.
SERVICE_ROOMS = ("host", "delivery", "upgrade", "statistics", "talk", "notify", "schedule")

# Headers whose only business is host paths and files.
HOST_FS_HEADERS = {
    "filesystem", "sys/stat.h", "dirent.h", "fcntl.h", "ftw.h", "fts.h", "glob.h", "libgen.h",
    "sys/statvfs.h", "sys/vfs.h", "sys/inotify.h", "sys/mman.h", "sys/xattr.h",
}
# Path functions of headers that also hold harmless things (<unistd.h>'s getpid, <cstdlib>,
# <cstdio>): a call of one of these names a host path.
HOST_PATH_CALLS = (
    "realpath", "canonicalize_file_name", "lstat", "stat", "fstatat", "statx", "readlink",
    "readlinkat", "access", "faccessat", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat", "chdir",
    "getcwd", "symlink", "symlinkat", "truncate", "rename", "renameat", "renameat2", "fopen",
    "freopen", "opendir", "chmod", "chown", "mkstemp", "mkdtemp", "dlopen", "execv", "execvp",
    "posix_spawn", "posix_spawnp",
)
CALL_RE = re.compile(r"(?:^|[^\w.>:])(?:::)?(" + "|".join(HOST_PATH_CALLS) + r")\s*\(")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# Files allowed to break a rule for now, each with the reason. An entry that no longer breaks
# anything is itself a failure, so the list only ever shrinks.
ALLOWED = {
    # Host calls that name no path: the system's libcurl by its soname, and an anonymous map that
    # gives a transfer's buffer back to the system when the transfer ends.
    ("host-path", "service/talk/curllibrary.cc"): "dlopen of libcurl by soname, loaded on the first transfer",
    ("host-path", "service/talk/curltransfer.cc"): "<sys/mman.h> for the anonymous 256 KiB write buffer",
    # wait-log reads the product's log, whose device path the logger names.
    ("include", "system/orvi-device/waitlog.cc"): "takes Logger::kLogPath for the wait-log verb",
}


def layer_of(rel):
    """The layer a file or folder belongs to: 'platform', 'common', 'service', 'system/<p>', ..."""
    parts = rel.split("/")
    if parts[0] == "system" and len(parts) > 2:
        return "system/" + parts[1]
    return parts[0]


def allowed_layers(layer):
    if layer == "platform":
        return {"platform"}
    if layer == "common":
        return {"common", "platform"}
    if layer in DELIVERABLES:
        return {layer, "common", "platform"}
    if layer.startswith("system/"):
        return {layer, "platform"}
    if layer == "newsd":
        return {"newsd"}
    return None  # tests, bench, fuzz: free


def strip_code(text):
    """The text without comments and string literals, line breaks kept."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'R"([^(]*)\(.*?\)\1"', lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def sources(root):
    for top in CHECKED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/"), path


def module_of(rel):
    return rel.rsplit(".", 1)[0]


def cycles(graph):
    """Strongly connected components of more than one node (Tarjan, iterative)."""
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def check_sources(root, faults, used):
    service_graph = defaultdict(set)
    for rel, path in sources(root):
        layer = layer_of(rel)
        allowed = allowed_layers(layer)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            if kind == '"':
                target = layer_of(name)
                # Only the tree's own folders; "fmt/format.h" and the like are libraries.
                mine = "/" in name and os.path.isdir(os.path.join(root, name.split("/")[0]))
                if allowed is not None and mine and target not in allowed:
                    if ("include", rel) in ALLOWED:
                        used.add(("include", rel))
                    else:
                        faults.append(f"{rel}:{number}: {layer} includes {name} ({target} is not below it)")
                if rel.startswith("service/") and name.startswith("service/"):
                    if module_of(name) != module_of(rel):
                        service_graph[module_of(rel)].add(module_of(name))
            elif name in HOST_FS_HEADERS and (layer == "common" or layer in DELIVERABLES):
                if ("host-path", rel) in ALLOWED:
                    used.add(("host-path", rel))
                else:
                    faults.append(f"{rel}:{number}: includes <{name}>; only platform/ touches host paths")
        if layer == "common" or layer in DELIVERABLES:
            code = strip_code(text)
            for number, line in enumerate(code.splitlines(), 1):
                m = CALL_RE.search(line)
                if not m:
                    continue
                if ("host-path", rel) in ALLOWED:
                    used.add(("host-path", rel))
                else:
                    faults.append(f"{rel}:{number}: calls {m.group(1)}(); only platform/ touches host paths")
    check_service(root, service_graph, faults)


def room_of(module):
    parts = module.split("/")
    return parts[1] if len(parts) > 2 else None


def check_service(root, graph, faults):
    service = os.path.join(root, "service")
    if not os.path.isdir(service):
        return
    for rel, _ in sources(root):
        if rel.startswith("service/"):
            room = room_of(module_of(rel))
            if room not in SERVICE_ROOMS:
                faults.append(f"{rel}: not in one of the service's rooms {', '.join(SERVICE_ROOMS)}")
    for component in cycles(graph):
        faults.append("service/ include cycle through " + ", ".join(component))
    for module, targets in sorted(graph.items()):
        room = room_of(module)
        for target in sorted(targets):
            other = room_of(target)
            if room in SERVICE_ROOMS and other in SERVICE_ROOMS and \
                    SERVICE_ROOMS.index(other) < SERVICE_ROOMS.index(room):
                faults.append(f"{module} ({room}) depends on {target} ({other}), a room above it")


def check_tests(root, links_file, faults):
    tests = os.path.join(root, "tests")
    built = set()
    with open(links_file, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 3 and fields[1] == "tests":
                built.add(fields[0])
    for top in ("unit", "integration"):
        for folder, dirs, files in os.walk(os.path.join(tests, top)):
            dirs.sort()
            for name in sorted(files):
                if not (name.startswith("test_") and name.endswith(".cc")):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if name[:-3] not in built:
                    faults.append(f"{rel}: no test program is built from it")
                parts = rel.split("/")
                if parts[2] == "service" and (len(parts) != 5 or parts[3] not in SERVICE_ROOMS):
                    faults.append(f"{rel}: not in one of the service's rooms {', '.join(SERVICE_ROOMS)}")


def check_links(links_file, faults):
    folder_of, links = {}, {}
    with open(links_file, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3:
                continue
            name, folder, linked = fields
            folder_of[name] = folder
            # $<LINK_ONLY:x> and the like still link x.
            links[name] = [re.sub(r"^(\$<[A-Z_]+:)+|>+$", "", item) for item in linked.split(";") if item]
    for name in sorted(links):
        allowed = allowed_layers(layer_of(folder_of[name] + "/x"))
        if allowed is None:
            continue
        seen, todo = set(), list(links[name])
        while todo:
            item = todo.pop()
            if item in seen or item not in folder_of:
                continue
            seen.add(item)
            todo.extend(links[item])
            layer = layer_of(folder_of[item] + "/x")
            # Targets of the top folder (the version string) serve every folder.
            if folder_of[item] and layer not in allowed:
                faults.append(f"target {name} ({folder_of[name]}) links {item} ({folder_of[item]})")


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    faults, used = [], set()
    check_sources(root, faults, used)
    if len(argv) > 2:
        check_links(argv[2], faults)
        check_tests(root, argv[2], faults)
    for entry in sorted(set(ALLOWED) - used):
        faults.append(f"allow-list entry {entry} no longer needed: remove it")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
