#!/usr/bin/python3
# The reader's window as a desktop user meets it, driven through the keyboard, the mouse and the
# accessibility tree: the keys (back, reload, zoom kept in the user's settings, exit with its
# question, the option menu, Tab to the soft keys, the shortcuts window), the load-progress bar on a
# page that stalls, the error page of each failure and its retry through the reader's cache rules,
# the page's title in the header, the reading column at a desktop's width and the local pages in
# the dark style, and the program run from the build tree with its local pages. A picture of each
# state goes to the test output folder.
# Run by ctest in a desktop session of its own (tests/support/gui-session).
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readerdriver import (BIN, CLASS, INSTALL, USER_KEY, Atspi, ReaderDevice, click, device,  # noqa: E402
                          focused, key, node, present, resize_windows, showing, shown, tap, wait, widget, write)

OUT = os.environ.get("ORVI_TEST_OUTPUT_DIR") or tempfile.mkdtemp(prefix="orvi-window-pictures.")
os.makedirs(OUT, exist_ok=True)

K_LEFT, K_BACKSPACE, K_TAB, K_ESCAPE = 0xff51, 0xff08, 0xff09, 0xff1b
K_F5, K_F10 = 0xffc2, 0xffc7
PAGE = '<html><head><meta charset="utf-8"><title>{title}</title></head><body>{body}</body></html>'
DONE = "MainWindow.OnNavigateComplete2. URL="


def cached(d, name):
    return "file://" + INSTALL + "\\Cache\\6\\" + name


def newspaper(d, pages):
    """Newspaper 6 in the cache with its index; pages: file name -> (title, body)."""
    for name, (title, body) in pages.items():
        write(os.path.join(d.install, "Cache", "6", name), PAGE.format(title=title, body=body))
    home = INSTALL + "\\Cache\\6\\mpaperhome.htm"
    write(os.path.join(d.install, "news.xml"),
          f'<news lastid="6"><item localid="6" typeid="1"><cache>{INSTALL}\\Cache\\6</cache>'
          f'<homepage>{home}</homepage></item></news>', "ascii")


def completed(d, url):
    return d.log().count(DONE + url + "\n")


def open_url(d, url):
    """The page the reader is told to open (1150 reads homekey), once it has completed."""
    before = completed(d, url)
    device("reg", "set", "HKCU", USER_KEY, "homekey", "sz", url)
    device("post", CLASS, "1150")
    wait(url, lambda: completed(d, url) > before)


def picture(d, name):
    """The window as it stands, kept in the output folder under name."""
    shot = d.shot
    if os.path.exists(shot):
        os.remove(shot)
    d.reader.send_signal(signal.SIGUSR1)
    wait("the window's picture", lambda: os.path.exists(shot))
    kept = os.path.join(OUT, name)
    shutil.copy(shot, kept)
    return kept


def pixel(png, x, y):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
    data = pixbuf.get_pixels()
    at = y * pixbuf.get_rowstride() + x * pixbuf.get_n_channels()
    return tuple(data[at:at + 3])


def find_colour(png, colour):
    """The middle of the pixels of one colour, or None."""
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
    data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    xs, ys = [], []
    for y in range(0, pixbuf.get_height(), 2):
        for x in range(0, pixbuf.get_width(), 2):
            at = y * stride + x * n
            if tuple(data[at:at + 3]) == colour:
                xs.append(x)
                ys.append(y)
    return (sum(xs) // len(xs), sum(ys) // len(ys)) if xs else None


def zoom(d):
    out = subprocess.run([os.path.join(BIN, "orvi-device"), "reg", "get", "HKCU", USER_KEY, "ZoomLevel"],
                         capture_output=True, text=True).stdout.strip()
    return out.split()[-1] if out else ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(d, *args, env=None):
    d.shot = os.path.join(d.root, "shot.png")
    if env:
        os.environ.update(env)
    d.start("--screenshot", d.shot, *args)


def check(failures, ok, what):
    if not ok:
        print(f"FAIL: {what}")
        failures.append(what)


def keys(d):
    failures = []
    newspaper(d, {"mpaperhome.htm": ("晚霞晚报", '<h1>晚霞晚报</h1><a href="a1.htm">第一版</a>'),
                  "a1.htm": ("第一版", "<h2>第一版</h2>")})
    device("reg", "set", "HKCU", USER_KEY, "ZoomLevel", "dword", "150")
    start(d, "6")
    home, article = cached(d, "mpaperhome.htm"), cached(d, "a1.htm")
    wait("the index page", lambda: completed(d, home) == 1)

    # Each way back from an article: the left soft key's "返回", to the index page.
    back_ways = [
        ("Alt+Left", lambda: key(K_LEFT, "Alt")),
        ("Backspace", lambda: key(K_BACKSPACE)),
        ("the mouse's back button", lambda: click(200, 300, 8)),
    ]
    for name, press in back_ways:
        open_url(d, article)
        widget("push button", "返回")
        before = completed(d, home + "#a1")
        press()
        wait(f"{name} back to the index page", lambda: completed(d, home + "#a1") > before)

    # On the index page the left key is "退出": back keys do nothing, and F5 then reloads it.
    widget("push button", "退出")
    shown_before = d.log().count(DONE)
    key(K_LEFT, "Alt")
    key(K_BACKSPACE)
    for name, press in (("F5", lambda: key(K_F5)), ("Ctrl+R", lambda: key(ord("r"), "Control"))):
        count = d.log().count(DONE)
        press()
        wait(f"{name} to reload", lambda: d.log().count(DONE) > count)
    check(failures, d.log().count(DONE) == shown_before + 2 and d.log().split(DONE)[-1].startswith(home + "#a1"),
          "back keys on the index page load nothing; F5 and Ctrl+R reload it")

    # Zoom: steps from the kept level, kept again; Ctrl+0 goes back to 100.
    for name, press, level in (("Ctrl+plus", lambda: key(ord("="), "Control"), "175"),
                               ("Ctrl+minus", lambda: key(ord("-"), "Control"), "150"),
                               ("Ctrl+minus", lambda: key(ord("-"), "Control"), "125"),
                               ("Ctrl+0", lambda: key(ord("0"), "Control"), "100")):
        press()
        wait(f"{name} to keep the zoom at {level}", lambda: zoom(d) == level, 15)

    # Tab leaves the page for the soft keys, with a visible focus ring.
    key(K_TAB)
    wait("the left soft key to take the focus", lambda: focused(widget("push button", "退出")))
    picture(d, "reader-keys-focus.png")

    # F10 opens the option menu; Escape closes it.
    key(K_F10)
    widget("menu item", "退出")
    picture(d, "reader-keys-menu.png")
    key(K_ESCAPE)
    wait("the menu to close", lambda: present("menu item", "退出") is None)

    # The shortcuts window, by Ctrl+? and F1.
    for name, press in (("Ctrl+?", lambda: key(ord("?"), "Control", "Shift")), ("F1", lambda: key(0xffbe))):
        press()
        window = node("frame", "键盘快捷键")
        wait(f"{name} to show the shortcuts", lambda: showing(window))
        if name == "F1":
            wait("the shortcuts' picture", lambda: os.path.exists(d.shot[:-4] + "-shortcuts.png"))
            shutil.copy(d.shot[:-4] + "-shortcuts.png", os.path.join(OUT, "reader-shortcuts.png"))
        key(K_ESCAPE)
        wait("the shortcuts window to close", lambda: not showing(window))

    # Ctrl+Q asks the exit's question; "否" keeps the reader. (Ctrl+W with "是" ends the last
    # scenario: on a display without a window manager no window takes the keys once a dialog went.)
    key(ord("q"), "Control")
    tap(widget("push button", "否", "确认退出"))
    check(failures, d.reader.poll() is None and "OrviNews client exit! " not in d.log(), "否 keeps the reader")
    if d.exit_from_menu():
        failures.append("exit")
    return len(failures)


def loading(d):
    failures = []
    newspaper(d, {"mpaperhome.htm": ("晚霞晚报", "<h1>晚霞晚报</h1>")})
    files = os.path.join(d.root, "files")
    write(os.path.join(files, "slow.htm"), PAGE.format(title="慢", body="<p>" + "新闻" * 5000 + "</p>"))
    newsd = subprocess.Popen([os.path.join(BIN, "orvi-newsd"), "--listen", "127.0.0.1:0", "--files", files,
                              "--fault", "stall@/files/"], stderr=subprocess.PIPE, text=True)
    try:
        line = ""
        while "listening on http://" not in line:
            line = newsd.stderr.readline()
            if not line:
                raise AssertionError("orvi-newsd did not start")
        server = line.split("listening on http://")[1].split()[0]
        closed = f"127.0.0.1:{free_port()}"
        device("reg", "set", "HKCU", USER_KEY, "ServerPrefix", "sz", f"http://{closed}/paper/")
        start(d, "6")
        wait("the index page", lambda: completed(d, cached(d, "mpaperhome.htm")) == 1)

        # A page that stalls half-way: the bar shows between empty and full, the wait stays.
        # Hidden, the bar is not in the tree at all.
        check(failures, present("progress bar", "载入进度") is None, "no bar while nothing loads")
        device("reg", "set", "HKCU", USER_KEY, "homekey", "sz", f"http://{server}/files/slow.htm")
        device("post", CLASS, "1150")
        bar = node("progress bar", "载入进度")
        wait("the bar part-way", lambda: 0 < bar.get_value_iface().get_current_value() < 1)
        picture(d, "reader-progress.png")
        open_url(d, cached(d, "mpaperhome.htm"))
        wait("the bar to go", lambda: present("progress bar", "载入进度") is None)

        # Each failure shows its page in the reader's words, under the header; nothing of the
        # request goes into it. The retry repeats the request through the cache rules: the page
        # now in the cache is shown from there.
        cases = [
            ("offline", "0", f"http://{closed}/paper/6/late1.htm", "无法连接网络", "late1.htm"),
            ("server", "1", f"http://{closed}/paper/6/late2.htm?x=<b>", "服务器没有响应", "late2.htm"),
            ("missing", "1", cached(d, "late3.htm"), "缓存中没有这个页面", "late3.htm"),
        ]
        for kind, netstatus, url, title, late in cases:
            device("reg", "set", "HKCU", USER_KEY, "netstatus", "dword", netstatus)
            device("post", CLASS, "1127")  # start-page selection again: the reader reads netstatus
            wait("the index page again", lambda: widget("push button", "退出"))
            device("reg", "set", "HKCU", USER_KEY, "homekey", "sz", url)
            device("post", CLASS, "1150")
            shown(title)
            kept = picture(d, f"reader-error-{kind}.png")
            write(os.path.join(d.install, "Cache", "6", late), PAGE.format(title="迟到的版面", body="<h2>迟到</h2>"))
            before = completed(d, cached(d, late))
            if kind == "server":
                # The page's own button, found by its colour in the picture.
                spot = find_colour(kept, (0x1c, 0x71, 0xd8))
                check(failures, spot is not None, "the retry button in the picture")
                if spot:
                    click(*spot)
            else:
                key(K_F5)
            wait(f"the retry after {kind}", lambda: completed(d, cached(d, late)) > before)
            shown("迟到的版面")
    finally:
        newsd.terminate()
        newsd.wait()
    return len(failures)


def looks(d):
    failures = []
    newspaper(d, {"mpaperhome.htm": ("<b>晚报</b> & 头版", "<p>x</p>")})
    measure = ("<script>function m(){document.title='宽'+Math.round(document.body.getBoundingClientRect().width)}"
               "addEventListener('resize',m);m()</script>")
    write(os.path.join(d.install, "Cache", "6", "wide.htm"), PAGE.format(title="-", body="<p>新闻</p>" + measure))
    device("reg", "set", "HKCU", USER_KEY, "FirstRun", "dword", "1")
    start(d, env={"ADW_DEBUG_COLOR_SCHEME": "prefer-dark"})
    # The introduction page in the dark style, as the frame.
    wait("the introduction", lambda: "subscribe.html" in d.log() and os.path.exists(d.shot))
    shown("欢迎使用Orvi新闻")
    kept = picture(d, "reader-dark.png")
    check(failures, sum(pixel(kept, 240, 500)) < 3 * 80, f"the dark introduction page: {pixel(kept, 240, 500)}")

    # The page's title under the product's name, as text.
    open_url(d, cached(d, "mpaperhome.htm"))
    shown("<b>晚报</b> & 头版")
    shown("Orvi新闻")

    # Narrow, a page takes the width; wide, it reads in a column.
    open_url(d, cached(d, "wide.htm"))
    narrow = wait("the page's width", lambda: title_numbers()[-1:])[0]
    resize_windows(1000, 700)
    wide = wait("the column at 1000 px", lambda: [n for n in title_numbers() if n != narrow])[0]
    check(failures, narrow > 400 and 600 < wide <= 44 * 16,
          f"the body narrow {narrow} px (the whole width), wide {wide} px (a column)")
    picture(d, "reader-wide.png")

    # Ctrl+W is the exit with its question; "是" ends the reader with 0.
    key(ord("w"), "Control")
    tap(widget("push button", "是", "确认退出"))
    code = wait("the reader to end", lambda: d.reader.poll() is not None) and d.reader.poll()
    check(failures, code == 0 and "OrviNews client exit! " in d.log(), f"Ctrl+W then 是 ends with 0 (got {code})")
    return len(failures)


def title_numbers():
    """The numbers of the "宽N" titles the tree shows: the page's body width."""
    hits = []

    def look(n, depth=0):
        if n is None or depth > 40:
            return
        name = n.get_name() or ""
        if name.startswith("宽") and name[1:].isdigit():
            hits.append(int(name[1:]))
        for i in range(n.get_child_count()):
            look(n.get_child_at_index(i), depth + 1)

    look(Atspi.get_desktop(0))
    return hits


def from_build_tree(d):
    """The program as the build leaves it, not installed into the device: its local pages are the
    ones beside it."""
    device("reg", "set", "HKCU", USER_KEY, "FirstRun", "dword", "1")
    d.reader = subprocess.Popen([os.path.join(BIN, "orvi-news"), "--root", d.root],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown("欢迎使用Orvi新闻")
    return 0  # the driver ends it


if __name__ == "__main__":
    status = 0
    for scenario in (keys, loading, looks, from_build_tree):
        print(f"-- {scenario.__name__}")
        status |= ReaderDevice(f"orvi-window-{scenario.__name__}.").run(scenario)
    sys.exit(status)
