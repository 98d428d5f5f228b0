#!/usr/bin/python3
# orvi-inbox's window driven through the accessibility tree, with the real form provider
# registered as the package registers it and a stub reader: the Inbox listed newest first with
# the provider's glyphs (the closed envelope's red seal only while a notice is unread), a notice
# opened hands its newspaper to the reader and is read, a normal SMS opens in a box, a notice
# deleted takes its newspaper along (also just before the window is ended), and a delivery while
# the window is open appears at the top.
# A picture of each state goes to the test output folder (inbox-<state>.png).
# Run by ctest inside dbus-run-session and xvfb-run (see tests/CMakeLists.txt).
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readerdriver import BIN, BOUND, BUILD, INSTALL, USER_KEY, device, find, tap, wait, write  # noqa: E402

from gi.repository import Atspi, GLib  # noqa: E402

FIXTURE = os.path.join(BUILD, "tests", "fixtures", "inbox_fixture")
SEAL = (204, 34, 41)  # the red of the unread envelope's seal in the glyph strip
NOTICES = ((3, "晨光早报 12月26日"), (4, "晚霞晚报 12月26日"))


def fixture(*args):
    subprocess.run([FIXTURE, *args], check=True)


def inbox(*args):
    return subprocess.run([os.path.join(BIN, "orvi-inbox"), *args], check=True, capture_output=True,
                          text=True).stdout


def window_app():
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == "orvi-inbox":
                return app
    except GLib.Error:
        pass
    return None


def button(name):
    return wait(f"the button '{name}'", lambda: find(window_app(), "push button", name))


def rows():
    """The names of the message rows, top first: [] while the list is being rebuilt (its rows'
    objects go away under the walk)."""
    try:
        return walk_rows()
    except GLib.Error:
        return []


def walk_rows():
    names = []

    def walk(node, depth=0):
        if node is None or depth > 40:
            return
        if node.get_role_name() == "push button" and node.get_name().endswith(("未读", "已读")):
            names.append(node.get_name())
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1)
    walk(window_app())
    return names


def png_pixels(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA or RGB PNG as GTK writes it."""
    with open(path, "rb") as f:
        data = f.read()
    at, idat, width, height, channels = 8, b"", 0, 0, 4
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            channels = {6: 4, 2: 3}[body[9]]
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    raw, stride, out, previous = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b, c = previous[x], previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.append(bytes(line))
        previous = line
    return width, height, channels, out


def seal_pixels(path):
    width, height, channels, lines = png_pixels(path)
    return sum(1 for line in lines for x in range(width)
               if tuple(line[x * channels:x * channels + 3]) == SEAL)


class Pictures:
    """The window rewrites one picture after each change; each state keeps the one after it."""

    def __init__(self, out):
        self.out, self.path = out, os.path.join(out, "inbox.png")
        if os.path.exists(self.path):
            os.remove(self.path)
        self.last = None

    def _stamp(self):
        try:
            return os.stat(self.path).st_mtime_ns
        except FileNotFoundError:
            return None

    def keep(self, state, check=None):
        """Waits for a picture newer than the last kept one (and meeting `check`), keeps a copy."""
        def fresh():
            stamp = self._stamp()
            return stamp is not None and stamp != self.last and (check is None or check(self.path))
        wait(f"a picture of '{state}'", fresh)
        self.last = self._stamp()
        kept = os.path.join(self.out, f"inbox-{state}.png")
        shutil.copy(self.path, kept)
        return kept


def body(root, window):
    failures = 0

    def expect(what, ok):
        nonlocal failures
        if not ok:
            print(f"FAIL: {what}")
            failures += 1

    out = os.environ.get("ORVI_TEST_OUTPUT_DIR") or os.path.join(root, "pictures")
    os.makedirs(out, exist_ok=True)
    pictures = Pictures(out)
    window.append(subprocess.Popen([os.path.join(BIN, "orvi-inbox"), "--screenshot", pictures.path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))

    # Listed newest first, every row unread, and the closed envelope's seal on the picture.
    listed = wait("three rows", lambda: (lambda r: r if len(r) == 3 else None)(rows()))
    expect(f"the rows' order: {listed}", listed == ["Orvi 晚霞晚报 12月26日 未读", "Orvi 晨光早报 12月26日 未读",
                                                    "10086 话费余额 23.50 元 未读"])
    pictures.keep("listed", lambda p: seal_pixels(p) > 0)
    sealed = seal_pixels(pictures.path)

    # Opening a notice: the reader is started with its newspaper, the row reads as read and its
    # glyph is the opened envelope, so fewer seal pixels are left.
    started = os.path.join(root, "started.txt")
    tap(button("Orvi 晚霞晚报 12月26日 未读"))
    wait("the reader started with newspaper 4", lambda: os.path.exists(started) and open(started).read() == "4")
    button("Orvi 晚霞晚报 12月26日 已读")
    pictures.keep("opened", lambda p: 0 < seal_pixels(p) < sealed)

    # A normal SMS opens in a box with its text, and is read too.
    tap(button("10086 话费余额 23.50 元 未读"))
    close = button("关闭")
    tap(close)
    button("10086 话费余额 23.50 元 已读")

    # Deleting a notice through the window: into Deleted, and its newspaper goes with it.
    tap(button("删除 晨光早报 12月26日"))
    wait("the row to go", lambda: len(rows()) == 2)
    wait("the newspaper's cache to go", lambda: not os.path.exists(os.path.join(root, "Program Files", "OrviNews",
                                                                                "Cache", "3")))
    with open(os.path.join(root, "Program Files", "OrviNews", "news.xml"), encoding="gb18030") as f:
        index = f.read()
    expect(f"newspaper 3 still in the index:\n{index}", 'localid="3"' not in index and 'localid="4"' in index)
    expect("the notice not in Deleted", "晨光早报" in inbox("list", "--folder", "deleted"))
    pictures.keep("deleted", lambda p: seal_pixels(p) == 0)

    # A delivery while the window is open appears at the top.
    fixture("notice", "5", "午间快报 12月26日")
    wait("the new notice at the top", lambda: rows()[:1] == ["Orvi 午间快报 12月26日 未读"])
    pictures.keep("delivered", lambda p: seal_pixels(p) > 0)

    # A notice deleted just before the window is ended (SIGTERM, as a session ends it) still
    # takes its newspaper along, and the program ends with 0.
    tap(button("删除 晚霞晚报 12月26日"))
    wait("the notice in Deleted", lambda: "晚霞晚报" in inbox("list", "--folder", "deleted"))
    window[0].terminate()
    code = window[0].wait(timeout=BOUND)
    expect(f"the window ended with {code}", code == 0)
    expect("newspaper 4 still cached", not os.path.exists(os.path.join(root, "Program Files", "OrviNews",
                                                                        "Cache", "4")))

    # The command line's delete takes a notice's newspaper along as the window's does.
    install = os.path.join(root, "Program Files", "OrviNews")
    write(os.path.join(install, "Cache", "6", "index.htm"), "<html><body>x</body></html>")
    write(os.path.join(install, "news.xml"),
          f'<news lastid="6"><item localid="6" typeid="0"><remind>夜间快讯</remind>'
          f'<cache>{INSTALL}\\Cache\\6</cache><homepage>{INSTALL}\\Cache\\6\\index.htm</homepage></item></news>',
          "gb18030")
    fixture("notice", "6", "夜间快讯 12月26日")
    notice = next(line.split("\t")[0] for line in inbox("list").splitlines() if "夜间快讯" in line)
    inbox("delete", notice)
    expect("newspaper 6 still cached after orvi-inbox delete",
           not os.path.exists(os.path.join(install, "Cache", "6")))
    with open(os.path.join(install, "news.xml"), encoding="gb18030") as f:
        expect("newspaper 6 still in the index after orvi-inbox delete", 'localid="6"' not in f.read())
    return failures


def main():
    root = tempfile.mkdtemp(prefix="orvi-inbox-window.")
    os.environ["ORVI_DEVICE_ROOT"] = root
    window = []
    failures = 0
    try:
        # The provider where it registers itself, registered as the installer hooks do it.
        os.makedirs(os.path.join(root, "Windows"))
        shutil.copy(os.path.join(BUILD, "lib", "SmsFormHost.so"), os.path.join(root, "Windows", "SmsFormHost.dll"))
        fixture("register")
        # A stub reader that notes its command line, and two newspapers in the index.
        install = os.path.join(root, "Program Files", "OrviNews")
        started = os.path.join(root, "started.txt")
        write(os.path.join(install, "OrviNews.exe"), f"#!/bin/sh\nprintf '%s' \"$*\" > '{started}'\n")
        os.chmod(os.path.join(install, "OrviNews.exe"), 0o755)
        device("reg", "set", "HKCU", USER_KEY, "InstallDir", "sz", INSTALL)
        items = ""
        for local_id, remind in NOTICES:
            write(os.path.join(install, "Cache", str(local_id), "index.htm"), "<html><body>x</body></html>")
            items += (f'<item localid="{local_id}" typeid="0"><remind>{remind}</remind>'
                      f'<cache>{INSTALL}\\Cache\\{local_id}</cache>'
                      f'<homepage>{INSTALL}\\Cache\\{local_id}\\index.htm</homepage></item>')
        write(os.path.join(install, "news.xml"), f'<news lastid="4">{items}</news>', "gb18030")
        inbox("receive", "10086", "话费余额 23.50 元")
        for local_id, remind in NOTICES:
            fixture("notice", str(local_id), remind)
        failures = body(root, window)
    except AssertionError as error:
        print(f"FAIL: {error}")
        failures = 1
    finally:
        if window and window[0].poll() is None:
            window[0].kill()
            window[0].wait()
        if window:
            print(window[0].stderr.read().decode(errors="replace"))
            if window[0].returncode not in (0, -9):
                print(f"FAIL: orvi-inbox ended with {window[0].returncode}")
                failures = 1
        shutil.rmtree(root, ignore_errors=True)
    print(f"{1 - min(failures, 1)} passed, {min(failures, 1)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
