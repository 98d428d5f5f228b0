#!/usr/bin/python3
# The reader's dialogs driven through the accessibility tree from the option menu: the cache
# manager deletes a checked newspaper (files and index entry), the settings dialog writes the
# default setup file and closes with "确定", About shows the version and closes with "返回".
# Run by ctest inside dbus-run-session and xvfb-run (see tests/CMakeLists.txt).
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_reader_softkeys import BIN, BOUND, INSTALL, Atspi, device, find, tap, wait, widget  # noqa: E402


def in_dialog(title, role, name):
    """A widget of the dialog window `title`: the main window has its own "返回" key."""
    def look():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_name() != "OrviNews.exe":
                continue
            for j in range(app.get_child_count()):
                frame = app.get_child_at_index(j)
                if frame is not None and frame.get_name() == title:
                    hit = find(frame, role, name)
                    if hit:
                        return hit
        return None
    return wait(f"{role} '{name}' in '{title}'", look)


def shown(name):
    """A text the reader shows, whatever its role (labels take no action, so widget() skips them)."""
    def look(node, depth=0):
        if node is None or depth > 40:
            return False
        if node.get_name() == name:
            return True
        return any(look(node.get_child_at_index(i), depth + 1) for i in range(node.get_child_count()))
    return wait(f"'{name}'", lambda: look(Atspi.get_desktop(0)))


def write(path, text, encoding="utf-8"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding=encoding) as f:
        f.write(text)


def main():
    root = tempfile.mkdtemp(prefix="orvi-dialogs.")
    os.environ["ORVI_DEVICE_ROOT"] = root
    log_path = os.path.join(root, "OrviNewsLog.txt")
    failures = 0
    reader = None
    try:
        install = os.path.join(root, "Program Files", "OrviNews")
        items = ""
        for local_id, remind in ((6, "晚霞晚报"), (70000, "晨光早报")):
            write(os.path.join(install, "Cache", str(local_id), "index.htm"), "<html><body>x</body></html>")
            items += (f'<item localid="{local_id}" typeid="{1 if local_id == 6 else 0}"><remind>{remind}</remind>'
                      f'<cache>{INSTALL}\\Cache\\{local_id}</cache>'
                      f'<homepage>{INSTALL}\\Cache\\{local_id}\\index.htm</homepage></item>')
        write(os.path.join(install, "news.xml"), f'<news lastid="70000">{items}</news>', "gb18030")
        exe = os.path.join(install, "OrviNews.exe")
        shutil.copy(os.path.join(BIN, "orvi-news"), exe)
        shutil.copytree(os.path.join(BIN, "Local Page"), os.path.join(install, "Local Page"))
        user = "Software\\Orvi\\OrviNews"
        device("reg", "set", "HKCU", user, "InstallDir", "sz", INSTALL)
        device("reg", "set", "HKCU", user, "FirstRun", "dword", "0")
        device("reg", "set", "HKCU", user, "DownloadPage", "sz", "http://d.example/get")

        reader = subprocess.Popen([exe, "6"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def log():
            try:
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        # The tree is asked only once the page is up, as the soft-key test does.
        wait("the first page", lambda: "MainWindow.OnNavigateComplete2." in log())
        # Cache manager: both newspapers listed under their groups, then all deleted. (GTK's check
        # buttons offer no action to the tree, so the checked deletion is the unit tests'.)
        tap(widget("push button", "选项"))
        tap(widget("menu item", "本地缓存管理"))
        shown("选中 晨光早报")
        tap(in_dialog("本地缓存管理", "push button", "全部删除"))
        wait("the newspapers' files to go", lambda: not os.path.exists(os.path.join(install, "Cache", "70000"))
             and not os.path.exists(os.path.join(install, "Cache", "6")))
        with open(os.path.join(install, "news.xml"), encoding="gb18030") as f:
            index = f.read()
        if "<item" in index:
            print("FAIL: the index after the deletion:\n" + index)
            failures += 1
        shown("0 字节")
        tap(in_dialog("本地缓存管理", "push button", "返回"))

        # Settings: opening writes the defaults; confirming without a change keeps them.
        tap(widget("push button", "选项"))
        tap(widget("menu item", "设置"))
        setup = os.path.join(install, "setup.xml")
        wait("the default setup file", lambda: os.path.exists(setup))
        tap(in_dialog("Dialog", "push button", "确定"))
        with open(setup, encoding="ascii") as f:
            text = f.read()
        if not text.startswith("<setup>\n    <morning_news>8</morning_news>"):
            print("FAIL: setup.xml:\n" + text)
            failures += 1

        # About.
        tap(widget("push button", "选项"))
        tap(widget("menu item", "关于"))
        shown("Orvi新闻 Version 1.70 for Windows Mobile(PPC)")
        in_dialog("About OrviNews", "push button", "http://d.example/get")
        tap(in_dialog("About OrviNews", "push button", "返回"))

        tap(widget("push button", "选项"))
        tap(widget("menu item", "退出"))
        code = reader.wait(timeout=BOUND)
        if code != 0:
            print(f"FAIL: the reader ended with {code}")
            failures += 1
    except AssertionError as error:
        print(f"FAIL: {error}")
        if os.path.exists(log_path):
            with open(log_path, encoding="utf-8", errors="replace") as f:
                print(f.read())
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
