#!/usr/bin/env python3
"""The self-update of the Windows launcher under Wine, over its running .exe.

    test_self_update.py WINDOWS_BUILD WORK_DIR

The launcher starts from its installed place in the data folder, with a newer signed
kestrova.exe (kestrova_next.exe, version 2099-01-01 00:00:00) stored in the master database
before it starts. Then, each waited for:

  - "发现新版本，现在升级吗？" answered No, then the tool bar's new-version button clicked:
    the download, "新版本下载完毕，现在开始升级" answered;
  - the hand-off while the old kestrova.exe still runs in place: the temporary copy started
    with --upgrade copies itself over the installed file (Windows refuses that while the old
    process holds it, so the copy waits), starts it with --delete=, and ends;
  - the new version removes the temporary copy, says "已经升级到最新版本", connects and shows
    its window with the new version in the title;
  - the installed file is the stored one, and neither the temporary copy nor the kept
    previous version (kestrova.exe.previous) is left;
  - closed, it ends, and the demo with it.
"""

import os
import re
import sys

from windows_e2e import NEW_VERSION_BUTTON, Demo, Failure, read_bytes, run

NEXT = "2099-01-01 00:00:00"
MAIN = "Kestrova_Win64【版本："


def main(build, work):
    demo = Demo(build, work, options=["--offer-update"],
                env={"KESTROVA_DEMO_OFFER_AT_ONCE": "1", "KESTROVA_DEMO_START_INSTALLED": "1"})
    stored = os.path.join(work, "demo", "servers", "offer", "kestrova.exe")

    # "发现新版本，现在升级吗？": No; the tool bar's button then reads "发现新版本，点击升级",
    # and a click on it starts the update.
    demo.answer_box("Escape")
    started = "开始升级 "

    def clicked():
        demo.click(MAIN, NEW_VERSION_BUTTON)
        try:
            demo.wait_log(started, seconds=5)
            return True
        except Failure:
            if not demo.alive():
                raise
            return False  # the button was not enabled yet: another click

    demo.wait("the update started from the new-version button", clicked)
    demo.wait_log("下载新版本成功，开始升级")
    # "新版本下载完毕，现在开始升级": the copy starts once it is closed.
    demo.answer_box("Return")
    # "已经升级到最新版本：…" from the installed new version.
    demo.answer_box("Return")
    demo.wait_window("Kestrova_Win64【版本：%s】" % NEXT)
    demo.wait_log("删除升级临时文件成功：")

    log = demo.log()
    temp = re.search(r"准备删除升级临时文件：(.*)", log).group(1).strip()
    installed = os.path.join(demo.data, "kestrova.exe")
    for step in ("开始升级 ", "下载的新版本文件启动成功", "复制临时文件到目标位置成功：",
                 "准备启动目标文件：", "新版本文件已经运行"):
        if step not in log:
            raise Failure("the log has no %r" % step)
    if os.path.exists(demo.windows_to_unix(temp)):
        raise Failure("the temporary copy %s is left" % temp)
    if os.path.exists(installed + ".previous"):
        raise Failure("the kept previous version is left")
    now = read_bytes(installed)
    offered = read_bytes(stored)
    if now != offered:
        raise Failure("the installed file (%d bytes) is not the stored new version (%d bytes)" %
                      (len(now or b""), len(offered or b"")))

    demo.close(os.path.join(work, "self_update.png"))
    return "updated itself over the running kestrova.exe to %s" % NEXT


if __name__ == "__main__":
    sys.exit(run(main))
