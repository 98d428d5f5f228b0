#!/usr/bin/python3
# The reader's dialogs driven through the accessibility tree from the option menu: the cache
# manager lists the newspapers and deletes them all (files and index entries), the settings
# dialog writes the default setup file and closes with "确定", About shows the version and the
# site and closes with "返回"; its link goes to the desktop's opener (a stand-in recording it) and
# reads at 4.5:1 or better in the light and the dark style. Enter on the clear-all question keeps
# the newspapers, Escape closes each dialog, the metered row reaches DeliverOnMetered. A picture
# of each dialog is left in the test output folder.
# A forced upgrade at start: the box with only "确定", then the package goes to the installer and
# the reader ends without its window.
# Run by ctest inside dbus-run-session and xvfb-run (see tests/CMakeLists.txt).
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readerdriver import (Atspi, BOUND, BIN, INSTALL, USER_KEY, ReaderDevice, device, gone, key_name, shown, tap,  # noqa: E402
                          wait, widget, windows, write)


def body(d):
    failures = 0
    items = ""
    for local_id, type_id, remind in ((6, 1, "晚霞晚报"), (70000, 0, "晨光早报")):
        write(os.path.join(d.install, "Cache", str(local_id), "index.htm"), "<html><body>x</body></html>")
        items += (f'<item localid="{local_id}" typeid="{type_id}"><remind>{remind}</remind>'
                  f'<cache>{INSTALL}\\Cache\\{local_id}</cache>'
                  f'<homepage>{INSTALL}\\Cache\\{local_id}\\index.htm</homepage></item>')
    write(os.path.join(d.install, "news.xml"), f'<news lastid="70000">{items}</news>', "gb18030")
    device("reg", "set", "HKCU", USER_KEY, "DownloadPage", "sz", "http://d.example/get")

    out = os.environ.get("ORVI_TEST_OUTPUT_DIR") or os.path.join(d.root, "pictures")
    os.makedirs(out, exist_ok=True)
    picture = os.path.join(out, "reader-dialogs.png")
    for name in ("cache", "settings", "about"):
        if os.path.exists(f"{picture[:-4]}-{name}.png"):
            os.remove(f"{picture[:-4]}-{name}.png")

    def pictured(name):
        wait(f"the {name} dialog's picture", lambda: os.path.exists(f"{picture[:-4]}-{name}.png"))

    opened = os.path.join(d.root, "opened.txt")
    opener = os.path.join(d.root, "opener.sh")
    write(opener, f'#!/bin/sh\nprintf \'%s\\n\' "$@" > "{opened}.part" && mv "{opened}.part" "{opened}"\n')
    os.chmod(opener, 0o755)
    os.environ["ORVI_URL_OPENER"] = opener
    d.start("--screenshot", picture, "6")
    # The tree is asked only once the page is up, as the soft-key test does.
    wait("the first page", lambda: "MainWindow.OnNavigateComplete2." in d.log())

    # "清空报纸" deletes every newspaper: Enter alone, the box's default, must keep them.
    tap(widget("push button", "选项"))
    tap(widget("menu item", "清空报纸"))
    widget("push button", "是", "确认删除报纸")
    key_name("Return")
    gone("确定要删除所保留的全部报纸吗？")
    if not os.path.exists(os.path.join(d.install, "Cache", "6", "index.htm")):
        print("FAIL: Enter on the clear-all question deleted the newspapers")
        failures += 1

    # Escape closes each dialog as its back or cancel key would.
    for item, title in (("本地缓存管理", "本地缓存管理"), ("设置", "Dialog"), ("关于", "About OrviNews")):
        tap(widget("push button", "选项"))
        tap(widget("menu item", item))
        widget("push button", "取消" if title == "Dialog" else "返回", title)
        key_name("Escape")
        wait(f"Escape to close '{title}'", lambda: not any(
            w.get_name() == title for w in windows()))

    # Cache manager: both newspapers listed, then all deleted. (GTK's check buttons offer no
    # action to the tree, so the checked deletion is left to the unit tests.)
    tap(widget("push button", "选项"))
    tap(widget("menu item", "本地缓存管理"))
    shown("选中 晨光早报")
    shown("选中 晚霞晚报")
    pictured("cache")
    tap(widget("push button", "操作", "本地缓存管理"))
    tap(widget("menu item", "全部删除"))
    wait("the newspapers' files to go", lambda: not os.path.exists(os.path.join(d.install, "Cache", "70000"))
         and not os.path.exists(os.path.join(d.install, "Cache", "6")))
    with open(os.path.join(d.install, "news.xml"), encoding="gb18030") as f:
        index = f.read()
    if "<item" in index:
        print("FAIL: the index after the deletion:\n" + index)
        failures += 1
    shown("0 字节")
    tap(widget("push button", "返回", "本地缓存管理"))

    # Settings: opening writes the defaults; confirming without a change keeps them.
    tap(widget("push button", "选项"))
    tap(widget("menu item", "设置"))
    setup = os.path.join(d.install, "setup.xml")
    wait("the default setup file", lambda: os.path.exists(setup))
    shown("注意：设置更改后，将在第二天生效")
    pictured("settings")
    tap(widget("push button", "确定", "Dialog"))
    with open(setup, encoding="ascii") as f:
        text = f.read()
    if not text.startswith("<setup>\n    <morning_news>8</morning_news>"):
        print("FAIL: setup.xml:\n" + text)
        failures += 1

    # The metered row is the service's own setting: off, then confirmed, waits for unmetered.
    tap(widget("push button", "选项"))
    tap(widget("menu item", "设置"))
    tap(widget("check box", "按流量计费的网络上也接收报纸", "Dialog"))
    tap(widget("push button", "确定", "Dialog"))
    gone("注意：设置更改后，将在第二天生效")
    stored = subprocess.run([os.path.join(BIN, "orvi-device"), "reg", "get", "HKCU", USER_KEY, "DeliverOnMetered"],
                            capture_output=True, text=True).stdout
    if stored.strip() not in ("0", "dword 0", "0x00000000"):
        print("FAIL: DeliverOnMetered after the row was switched off: " + stored)
        failures += 1

    # About.
    tap(widget("push button", "选项"))
    tap(widget("menu item", "关于"))
    shown("Orvi新闻 Version 1.70 for Windows Mobile(PPC)")
    link = widget("push button", "http://d.example/get", "About OrviNews")
    pictured("about")
    # The link goes to the desktop's opener (the stand-in records it), the dialog stays.
    tap(link)
    wait("the site handed to the desktop", lambda: os.path.exists(opened))
    with open(opened, encoding="utf-8") as f:
        if f.read() != "http://d.example/get\n":
            print("FAIL: the opener was given something else than the site")
            failures += 1
    if "AboutDlg ShellExecuteEx failed" in d.log():
        print("FAIL: the link's open was logged as failed")
        failures += 1
    tap(widget("push button", "返回", "About OrviNews"))

    failures += d.exit_from_menu()
    return failures


def link_contrast(picture, link):
    """The contrast ratio of the link's text to its background in the dialog's picture."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    box = link.get_component_iface().get_extents(Atspi.CoordType.WINDOW)
    image = GdkPixbuf.Pixbuf.new_from_file(picture)
    pixels, stride, step = image.get_pixels(), image.get_rowstride(), image.get_n_channels()
    colours = {}
    for y in range(max(box.y, 0), min(box.y + box.height, image.get_height())):
        for x in range(max(box.x, 0), min(box.x + box.width, image.get_width())):
            at = y * stride + x * step
            colour = tuple(pixels[at:at + 3])
            colours[colour] = colours.get(colour, 0) + 1
    if not colours:
        return 0.0

    def luminance(colour):
        def linear(c):
            c /= 255
            return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
        r, g, b = (linear(c) for c in colour)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b

    def ratio(a, b):
        la, lb = sorted((luminance(a), luminance(b)), reverse=True)
        return (la + 0.05) / (lb + 0.05)
    background = max(colours, key=colours.get)
    # The underline is drawn solid in the text's colour: the colour farthest from the background.
    return max(ratio(background, colour) for colour in colours)


def about_link_readable(d, style):
    """About's link in a style ("prefer-light" or "prefer-dark") meets 4.5:1. The failure count."""
    write(os.path.join(d.install, "Cache", "6", "index.htm"), "<html><body>x</body></html>")
    write(os.path.join(d.install, "news.xml"),
          f'<news lastid="6"><item localid="6" typeid="1"><remind>晚报</remind><cache>{INSTALL}\\Cache\\6</cache>'
          f'<homepage>{INSTALL}\\Cache\\6\\index.htm</homepage></item></news>', "gb18030")
    device("reg", "set", "HKCU", USER_KEY, "DownloadPage", "sz", "http://d.example/get")
    out = os.environ.get("ORVI_TEST_OUTPUT_DIR") or os.path.join(d.root, "pictures")
    os.makedirs(out, exist_ok=True)
    picture = os.path.join(out, f"reader-about-{style}.png")
    if os.path.exists(picture[:-4] + "-about.png"):
        os.remove(picture[:-4] + "-about.png")
    os.environ["ADW_DEBUG_COLOR_SCHEME"] = style
    try:
        d.start("--screenshot", picture, "6")
    finally:
        del os.environ["ADW_DEBUG_COLOR_SCHEME"]
    wait("the first page", lambda: "MainWindow.OnNavigateComplete2." in d.log())
    tap(widget("push button", "选项"))
    tap(widget("menu item", "关于"))
    link = widget("push button", "http://d.example/get", "About OrviNews")
    wait("the About picture", lambda: os.path.exists(picture[:-4] + "-about.png"))
    contrast = link_contrast(picture[:-4] + "-about.png", link)
    print(f"About's link in {style}: {contrast:.2f}:1")
    if contrast < 4.5:
        print(f"FAIL: About's link in {style} has a contrast of {contrast:.2f}:1, below 4.5:1")
        return 1
    return 0


def forced_upgrade(d):
    failures = 0
    installer = os.path.join(d.root, "Windows", "wceload.exe")
    write(installer, '#!/bin/sh\nprintf \'%s\' "$1" > "$(dirname "$0")/installed.txt"\n')
    os.chmod(installer, 0o755)
    device("reg", "set", "HKCR", ".cab", "", "sz", "cabfile")
    device("reg", "set", "HKCR", "cabfile\\Shell\\Open\\Command", "", "sz", "\\Windows\\wceload.exe %1")
    package = INSTALL + "\\Temp\\OrviNews.cab"
    write(os.path.join(d.install, "Temp", "OrviNews.cab"), "MSCF")
    update = USER_KEY + "\\update"
    for name, kind, value in (("needupdate", "dword", "1"), ("updatetype", "dword", "3"), ("status", "dword", "1"),
                              ("savefile", "sz", package), ("remind", "sz", "")):
        device("reg", "set", "HKCU", update, name, kind, value)

    d.start()
    shown("软件必须升级到最新版本才能继续使用 ，现在是否升级？")
    tap(widget("push button", "确定"))
    code = d.reader.wait(timeout=BOUND)
    if code != 0:
        print(f"FAIL: the reader ended with {code}")
        failures += 1
    handed = os.path.join(d.root, "Windows", "installed.txt")
    wait("the installer", lambda: os.path.exists(handed))
    if "OrviNews client start!" in d.log():
        print("FAIL: the reader showed its window after the hand-over")
        failures += 1
    if "CheckUpgradeInfo force upgrade ,start install successfully ,exit current client." not in d.log():
        print("FAIL: no hand-over line in the log")
        failures += 1
    return failures


if __name__ == "__main__":
    sys.exit(ReaderDevice("orvi-dialogs.").run(body) | ReaderDevice("orvi-upgrade.").run(forced_upgrade)
             | ReaderDevice("orvi-light.").run(lambda d: about_link_readable(d, "prefer-light"))
             | ReaderDevice("orvi-dark.").run(lambda d: about_link_readable(d, "prefer-dark")))
