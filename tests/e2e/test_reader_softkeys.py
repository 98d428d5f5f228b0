#!/usr/bin/python3
# The reader's soft keys driven through the accessibility tree, as a person taps them: the left
# key "返回" on an article leads back to the index page, "选项" → "退出" ends the reader with 0.
# Run by ctest inside dbus-run-session and xvfb-run (see tests/CMakeLists.txt).
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readerdriver import CLASS, INSTALL, USER_KEY, ReaderDevice, device, tap, wait, widget, write  # noqa: E402


def body(d):
    failures = 0
    cache = os.path.join(d.install, "Cache", "6")
    write(os.path.join(cache, "mpaperhome.htm"),
          '<html><head><meta charset="utf-8"></head><body><h1>晚霞晚报</h1><a href="a1.htm">第一版</a></body></html>')
    write(os.path.join(cache, "a1.htm"), '<html><head><meta charset="utf-8"></head><body><h2>第一版</h2></body></html>')
    home = INSTALL + "\\Cache\\6\\mpaperhome.htm"
    write(os.path.join(d.install, "news.xml"),
          f'<news lastid="6"><item localid="6" typeid="1"><cache>{INSTALL}\\Cache\\6</cache>'
          f'<homepage>{home}</homepage></item></news>', "ascii")

    completed = "MainWindow.OnNavigateComplete2. URL=file://" + INSTALL + "\\Cache\\6\\"
    d.start("6")
    wait("the index page", lambda: completed + "mpaperhome.htm\n" in d.log())
    widget("push button", "退出")  # the index page takes the exit key

    device("reg", "set", "HKCU", USER_KEY, "homekey", "sz", "file://" + INSTALL + "\\Cache\\6\\a1.htm")
    device("post", CLASS, "1150")
    wait("the article", lambda: completed + "a1.htm\n" in d.log())
    tap(widget("push button", "返回"))
    wait("the index page again", lambda: completed + "mpaperhome.htm#a1\n" in d.log())

    failures += d.exit_from_menu()
    if "OrviNews client exit! " not in d.log():
        print("FAIL: no exit line in the log")
        failures += 1
    return failures


if __name__ == "__main__":
    sys.exit(ReaderDevice("orvi-softkeys.").run(body))
