#!/usr/bin/env python3
"""The self-install of the Windows launcher under Wine.

    test_self_install.py WINDOWS_BUILD WORK_DIR

The demo's launcher runs from the build folder, outside the installed place, so its tool bar
shows "安装本软件". A click on it and the message answered with Enter, then, each waited for:

  - kestrova.exe copied, byte for byte, into the per-user data folder
    (AppData\\Local\\Brovantic\\Kestrova);
  - "Kestrova.lnk" on the prefix's desktop, read back through IShellLinkW: its target the
    installed copy, with no arguments and no working folder;
  - the launcher that was clicked ends, and the installed copy starts from its place (its
    log line), connects and shows its window;
  - closed, it ends, and the demo with it.
"""

import os
import sys

from windows_e2e import INSTALL_SELF_BUTTON, Demo, Failure, read_bytes, run

MAIN = "Kestrova_Win64【版本："


def main(build, work):
    demo = Demo(build, work)
    demo.wait_log("数据库连接成功")
    demo.wait_window(MAIN)
    demo.click(MAIN, INSTALL_SELF_BUTTON)
    # "安装完成，从安装位置重新启动软件": OK.
    demo.answer_box("Return")

    installed = os.path.join(demo.data, "kestrova.exe")
    installed_windows = "C:\\users\\%s\\AppData\\Local\\Brovantic\\Kestrova\\kestrova.exe" % (
        os.path.basename(demo.user))
    started = ">>>程序开始运行 " + installed_windows
    demo.wait_log(started)
    if read_bytes(installed) != read_bytes(os.path.join(build, "kestrova.exe")):
        raise Failure("the installed copy is not the launcher that installed itself")

    link = demo.shortcut(os.path.join(demo.desktop, "Kestrova.lnk"))
    if link.get("target", "").lower() != installed_windows.lower():
        raise Failure("Kestrova.lnk points at %r" % link.get("target"))
    if link.get("folder") or link.get("arguments"):
        raise Failure("Kestrova.lnk has the working folder %r and the arguments %r" %
                      (link.get("folder"), link.get("arguments")))

    # The installed copy connects once more (its own start) and shows its window.
    demo.wait("the installed copy's connection",
              lambda: demo.log().split(started, 1)[-1].count("数据库连接成功") >= 1)
    demo.wait_window(MAIN)
    demo.close(os.path.join(work, "self_install.png"))
    return "installed itself with a desktop shortcut and restarted from the data folder"


if __name__ == "__main__":
    sys.exit(run(main))
