# Test support for driving the real reader through the accessibility tree: a device root with
# the reader installed, its log, and the widgets found by role and name as a person sees them.
# Used by the e2e tests run inside dbus-run-session and xvfb-run (see tests/CMakeLists.txt).
import ctypes
import os
import shutil
import subprocess
import tempfile
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)  # Atspi's interface getters

BUILD = os.environ["ORVI_BUILD_DIR"]
BIN = os.path.join(BUILD, "bin")
INSTALL = "\\Program Files\\OrviNews"
CLASS = "Orvi.News.MainWindow"
USER_KEY = "Software\\Orvi\\OrviNews"
BOUND = 60  # seconds; a cold WebKit start on a loaded machine


def device(*args):
    subprocess.run([os.path.join(BIN, "orvi-device"), *args], check=True, stdout=subprocess.DEVNULL)


def wait(what, check, bound=BOUND):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        found = check()
        if found:
            return found
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def find(node, role, name, depth=0):
    if node is None or depth > 40:
        return None
    try:
        # libadwaita 1.2 names a message dialog's response button twice over ("确定 确定").
        if node.get_role_name() == role and node.get_name() in (name, f"{name} {name}"):
            # The menu button's frame carries its name too; the part that takes a tap has an action.
            action = node.get_action_iface()
            if action is not None and action.get_n_actions() > 0:
                return node
        for i in range(node.get_child_count()):
            hit = find(node.get_child_at_index(i), role, name, depth + 1)
            if hit:
                return hit
    except gi.repository.GLib.Error:
        return None
    return None


def widget(role, name, window=None):
    """A widget that takes a tap; with `window`, only in the window of that title (the main
    window has its own "返回" key)."""
    def look():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_name() != "OrviNews.exe":
                continue
            frames = [app.get_child_at_index(j) for j in range(app.get_child_count())] if window else [app]
            for frame in frames:
                if frame is not None and (not window or frame.get_name() == window):
                    hit = find(frame, role, name)
                    if hit:
                        return hit
        return None
    return wait(f"{role} '{name}'" + (f" in '{window}'" if window else ""), look)


def windows():
    """The reader's windows now open."""
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "OrviNews.exe":
            found += [app.get_child_at_index(j) for j in range(app.get_child_count())]
    return [w for w in found if w is not None]


def tap(node):
    node.get_action_iface().do_action(0)


# X keycodes of the modifiers on the virtual display's keyboard (evdev's).
MODIFIERS = {"Control": 37, "Shift": 50, "Alt": 64}


def key(keysym, *modifiers):
    """A key pressed as a person does, modifiers held: key(0xff51, "Alt") is Alt+Left."""
    for m in modifiers:
        Atspi.generate_keyboard_event(MODIFIERS[m], None, Atspi.KeySynthType.PRESS)
    Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)
    for m in reversed(modifiers):
        Atspi.generate_keyboard_event(MODIFIERS[m], None, Atspi.KeySynthType.RELEASE)


def _x11():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    return x11, x11.XOpenDisplay(None)


def click(x, y, button=1):
    """A mouse button at a point of the screen (the accessibility bus knows buttons 1-5 only; the
    back button is 8)."""
    x11, display = _x11()
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeMotionEvent(ctypes.c_void_p(display), -1, x, y, 0)
    xtst.XTestFakeButtonEvent(ctypes.c_void_p(display), button, 1, 0)
    xtst.XTestFakeButtonEvent(ctypes.c_void_p(display), button, 0, 0)
    x11.XFlush(ctypes.c_void_p(display))
    x11.XCloseDisplay(ctypes.c_void_p(display))


def resize_windows(width, height):
    """Every window on the session's own display to width x height (there is no window manager)."""
    x11, display = _x11()
    d = ctypes.c_void_p(display)
    root = x11.XDefaultRootWindow(d)
    root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x11.XQueryTree(d, ctypes.c_ulong(root), ctypes.byref(root_ret), ctypes.byref(parent_ret),
                   ctypes.byref(children), ctypes.byref(count))
    for i in range(count.value):
        x11.XResizeWindow(d, ctypes.c_ulong(children[i]), width, height)
    if count.value:
        x11.XFree(children)
    x11.XFlush(d)
    x11.XCloseDisplay(d)


def present(role, name):
    """An accessible by role and name, whether or not it takes a tap; None when there is none."""
    def look(n, depth=0):
        if n is None or depth > 40:
            return None
        try:
            if n.get_role_name() == role and n.get_name() == name:
                return n
            for i in range(n.get_child_count()):
                hit = look(n.get_child_at_index(i), depth + 1)
                if hit:
                    return hit
        except gi.repository.GLib.Error:
            return None
        return None
    return look(Atspi.get_desktop(0))


def node(role, name):
    return wait(f"{role} '{name}'", lambda: present(role, name))


def focused(n):
    return n.get_state_set().contains(Atspi.StateType.FOCUSED)


def showing(n):
    return n.get_state_set().contains(Atspi.StateType.SHOWING)


def shown(name):
    """A text the reader shows, whatever its role (labels take no action, so widget() skips them)."""
    def look(node, depth=0):
        if node is None or depth > 40:
            return False
        if node.get_name() == name:
            return True
        return any(look(node.get_child_at_index(i), depth + 1) for i in range(node.get_child_count()))
    return wait(f"'{name}'", lambda: look(Atspi.get_desktop(0)))


def gone(name):
    """Waits until no window of the reader shows the text any more."""
    def look(node, depth=0):
        if node is None or depth > 40:
            return False
        if node.get_name() == name:
            return True
        return any(look(node.get_child_at_index(i), depth + 1) for i in range(node.get_child_count()))
    return wait(f"'{name}' to go", lambda: not look(Atspi.get_desktop(0)))


_key_display = None


def key_name(name):
    """A key pressed and released on the focused window, by its X key name ("Escape", "Return"),
    through XTest as a keyboard would (the accessibility registry's synthesis does not reach GTK 4)."""
    global _key_display
    if _key_display is None:
        xlib, xtest = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        display = ctypes.c_void_p(xlib.XOpenDisplay(None))
        _key_display = (xlib, xtest, display)
    xlib, xtest, display = _key_display
    code = xlib.XKeysymToKeycode(display, ctypes.c_ulong({"Escape": 0xFF1B, "Return": 0xFF0D}[name]))
    xtest.XTestFakeKeyEvent(display, code, 1, 0)
    xtest.XTestFakeKeyEvent(display, code, 0, 0)
    xlib.XFlush(display)


def write(path, text, encoding="utf-8"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding=encoding) as f:
        f.write(text)


class ReaderDevice:
    """A fresh device root with the reader installed as the package installs it."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.environ["ORVI_DEVICE_ROOT"] = self.root
        self.log_path = os.path.join(self.root, "OrviNewsLog.txt")
        self.install = os.path.join(self.root, "Program Files", "OrviNews")
        os.makedirs(self.install)
        self.exe = os.path.join(self.install, "OrviNews.exe")
        shutil.copy(os.path.join(BIN, "orvi-news"), self.exe)
        shutil.copytree(os.path.join(BIN, "Local Page"), os.path.join(self.install, "Local Page"))
        self.reader = None
        device("reg", "set", "HKCU", USER_KEY, "InstallDir", "sz", INSTALL)
        device("reg", "set", "HKCU", USER_KEY, "FirstRun", "dword", "0")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, *args):
        self.reader = subprocess.Popen([self.exe, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def exit_from_menu(self):
        """"选项" → "退出": the reader must end with 0. The failure count."""
        tap(widget("push button", "选项"))
        tap(widget("menu item", "退出"))
        code = self.reader.wait(timeout=BOUND)
        if code != 0:
            print(f"FAIL: the reader ended with {code}")
            return 1
        return 0

    def run(self, body):
        """body(self) answers its failure count; a timeout counts as one. Prints the tally."""
        failures = 0
        try:
            failures = body(self)
        except AssertionError as error:
            print(f"FAIL: {error}")
            if self.reader and self.reader.poll() is not None:
                print(f"(the reader had ended with {self.reader.returncode})")
            print(self.log() or "(no log)")
            failures = 1
        finally:
            if self.reader and self.reader.poll() is None:
                self.reader.kill()
                self.reader.wait()
            shutil.rmtree(self.root, ignore_errors=True)
        print(f"{1 - min(failures, 1)} passed, {min(failures, 1)} failed")
        return 1 if failures else 0
