#!/usr/bin/python3
# The reader's soft keys driven through the accessibility tree, as a person taps them: the left
# key "返回" on an article leads back to the index page, "选项" → "退出" ends the reader with 0.
# Run by ctest inside dbus-run-session and xvfb-run (see tests/CMakeLists.txt).
import os
import shutil
import subprocess
import sys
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
        if node.get_role_name() == role and node.get_name() == name:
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


def widget(role, name):
    def look():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == "OrviNews.exe":
                hit = find(app, role, name)
                if hit:
                    return hit
        return None
    return wait(f"{role} '{name}'", look)


def tap(node):
    node.get_action_iface().do_action(0)


def main():
    root = tempfile.mkdtemp(prefix="orvi-softkeys.")
    os.environ["ORVI_DEVICE_ROOT"] = root
    log_path = os.path.join(root, "OrviNewsLog.txt")
    failures = 0
    reader = None
    try:
        install = os.path.join(root, "Program Files", "OrviNews")
        os.makedirs(os.path.join(install, "Cache", "6"))
        exe = os.path.join(install, "OrviNews.exe")
        shutil.copy(os.path.join(BIN, "orvi-news"), exe)
        shutil.copytree(os.path.join(BIN, "Local Page"), os.path.join(install, "Local Page"))
        with open(os.path.join(install, "Cache", "6", "mpaperhome.htm"), "w", encoding="utf-8") as f:
            f.write('<html><head><meta charset="utf-8"></head><body><h1>晚霞晚报</h1><a href="a1.htm">第一版</a></body></html>')
        with open(os.path.join(install, "Cache", "6", "a1.htm"), "w", encoding="utf-8") as f:
            f.write('<html><head><meta charset="utf-8"></head><body><h2>第一版</h2></body></html>')
        home = INSTALL + "\\Cache\\6\\mpaperhome.htm"
        with open(os.path.join(install, "news.xml"), "w", encoding="ascii") as f:
            f.write(f'<news lastid="6"><item localid="6" typeid="1"><cache>{INSTALL}\\Cache\\6</cache>'
                    f'<homepage>{home}</homepage></item></news>')
        user = "Software\\Orvi\\OrviNews"
        device("reg", "set", "HKCU", user, "InstallDir", "sz", INSTALL)
        device("reg", "set", "HKCU", user, "FirstRun", "dword", "0")

        def log():
            try:
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        completed = "MainWindow.OnNavigateComplete2. URL=file://" + INSTALL + "\\Cache\\6\\"
        reader = subprocess.Popen([exe, "6"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait("the index page", lambda: completed + "mpaperhome.htm\n" in log())
        widget("push button", "退出")  # the index page takes the exit key

        device("reg", "set", "HKCU", user, "homekey", "sz", "file://" + INSTALL + "\\Cache\\6\\a1.htm")
        device("post", CLASS, "1150")
        wait("the article", lambda: completed + "a1.htm\n" in log())
        tap(widget("push button", "返回"))
        wait("the index page again", lambda: completed + "mpaperhome.htm#a1\n" in log())

        tap(widget("push button", "选项"))
        tap(widget("menu item", "退出"))
        code = reader.wait(timeout=BOUND)
        if code != 0:
            print(f"FAIL: the reader ended with {code}")
            failures += 1
        if "OrviNews client exit! " not in log():
            print("FAIL: no exit line in the log")
            failures += 1
    except AssertionError as error:
        print(f"FAIL: {error}")
        print(log() if os.path.exists(log_path) else "(no log)")
        failures += 1
    finally:
        if reader and reader.poll() is None:
            reader.kill()
            reader.wait()
        shutil.rmtree(root, ignore_errors=True)
    print(f"{1 - min(failures, 1)} passed, {min(failures, 1)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
