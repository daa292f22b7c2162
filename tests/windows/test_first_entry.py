#!/usr/bin/env python3
"""A warehouse's first entry with the Windows launcher under Wine, then the second click.

    test_first_entry.py WINDOWS_BUILD WORK_DIR

The demo (run-demo --windows) stores its package as a Chinese Windows packs it: names in code
page 936, TORMELI.exe (the stand-in client) and a _regAll.bat that leaves a mark of its run.
A click on "总部仓库" and the notice answered with Enter, then, each waited for:

  - the signed package verified and unpacked, its GBK names whole;
  - _regAll.bat run through cmd.exe (the "runas" verb), its mark written;
  - the package's font copied to the Windows fonts folder, added, and the client's font names
    written to the registry (the launcher does it on Windows XP only: Wine reports XP to
    kestrova.exe for this run);
  - WH.WJ written with WritePrivateProfileStringW for the warehouse's server;
  - TORMELI.exe started in the warehouse's folder and logged in to its server over Wine's
    ODBC with what WH.WJ holds (its report);
  - a second click raises the running client maximized and starts nothing;
  - closed, the launcher ends with exit code 0.

Then the same first entry under the display languages whose code pages differ (the
parameter LOCALES below): an English Windows (code page 1252) and one with UTF-8 chosen for
every language (65001). Each starts, lights the warehouses (the MAC addresses do not depend on
the language), unpacks the GBK package whole and starts the client.
"""

import json
import os
import subprocess
import sys

from windows_e2e import FIRST_WAREHOUSE_BUTTON, Demo, Failure, demo_servers, read_bytes, run, wine

MAIN = "Kestrova_Win64【版本："
WAREHOUSE = "总部仓库"
CLIENT = "Velquar%s管理" % WAREHOUSE


FONTS_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts"
XP_KEY = r"HKCU\Software\Wine\AppDefaults\kestrova.exe"


def registry_value(key, name):
    found = wine("reg", "query", key, "/v", name, stdout=subprocess.PIPE,
                 stderr=subprocess.DEVNULL)
    return found.stdout.decode("gbk", "replace") if found.returncode == 0 else None


# The Unix locales the first entry also runs under, with the Windows code pages Wine gives
# them: C.UTF-8 is 1252 (English), hi_IN.UTF-8 has no ANSI code page of its own: 65001.
LOCALES = ("C.UTF-8", "hi_IN.UTF-8")


def main(build, work):
    # The launcher installs the fonts on Windows XP only.
    wine("reg", "add", XP_KEY, "/v", "Version", "/d", "winxp64", "/f", stdout=subprocess.DEVNULL)
    try:
        done = first_entry(build, work)
        for locale in LOCALES:
            first_entry_in(build, os.path.join(work, locale), locale)
        return "%s; the same under %s" % (done, ", ".join(LOCALES))
    finally:
        wine("reg", "delete", XP_KEY, "/f", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def first_entry(build, work):
    demo = Demo(build, work)
    demo.wait_log("仓库“%s”：局域网服务器, 可连接" % WAREHOUSE)
    demo.wait_window(MAIN)

    # "这台电脑第一次进入【总部仓库】，需要先安装": OK.
    demo.click(MAIN, FIRST_WAREHOUSE_BUTTON)
    demo.answer_box("Return")
    client = demo.wait_window(CLIENT)
    software = os.path.join(demo.data, "仓库软件")
    folder = os.path.join(software, WAREHOUSE)
    report_file = os.path.join(folder, "wh_client_report.json")
    report = json.loads(demo.wait("the client's report", lambda: read_bytes(report_file)))
    if not report.get("login_ok"):
        raise Failure("the client did not log in: %s" % report.get("login"))
    if report.get("title") != CLIENT:
        raise Failure("the client read the title %r" % report.get("title"))
    if "文件签名验证通过：仓库软件.zip" not in demo.log():
        raise Failure("the package's signature was not checked")

    # Unpacked with its GBK names, the batch file run, the common files copied.
    common = os.path.join(software, "公共文件")
    for path in (os.path.join(common, "TORMELI.exe"), os.path.join(common, "说明.txt"),
                 os.path.join(folder, "TORMELI.exe"), os.path.join(folder, "说明.txt")):
        if not os.path.isfile(path):
            raise Failure("%s is missing; the data folder holds %s" % (path, sorted(os.listdir(software))))
    mark = read_bytes(os.path.join(software, "ocx_dll_5", "注册记录.txt"))
    if mark is None or not mark.startswith(b"registered"):
        raise Failure("_regAll.bat left no mark of its run: %r" % mark)

    # The font in the fonts folder and the client's font names in the registry.
    fonts = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "Fonts")
    if not os.path.isfile(os.path.join(fonts, os.path.basename(demo_servers.DEMO_FONT))):
        raise Failure("the package's font is not in %s" % fonts)
    value = registry_value(FONTS_KEY, "微软雅黑 & Microsoft Yahei UI (TrueType)")
    if value is None or "msyh.ttc" not in value:
        raise Failure("the client's font names are not in the registry: %r" % value)

    # WH.WJ: the record's connection, written the Windows way (the INI API).
    ini = read_bytes(os.path.join(folder, "WH.WJ"))
    if ini is None or b"[Setup]" not in ini:
        raise Failure("WH.WJ is missing or has no [Setup]: %r" % ini)
    for key in ("DataBase", "Server", "SqlPort", "UID"):
        if not report.get(key):
            raise Failure("WH.WJ gave the client no %s" % key)

    # The second click raises the running client, maximized, and starts nothing else.
    os.remove(report_file)
    if client[4]:
        raise Failure("the client started maximized already")
    demo.click(MAIN, FIRST_WAREHOUSE_BUTTON)
    demo.wait("the client raised and maximized", lambda: (demo.window(CLIENT) or (0,) * 5)[4])
    if demo.boxes():
        raise Failure("a message box came after the second click")
    if os.path.exists(report_file):
        raise Failure("the second click started the client again")

    demo.close(os.path.join(work, "first_entry.png"))
    return "first entry installed and started TORMELI.exe; the second click raised it"


def first_entry_in(build, work, locale):
    """The first entry under another display language: lit, installed, the client started."""
    demo = Demo(build, work, env={"KESTROVA_WINE_LOCALE": locale})
    demo.wait_log("仓库“%s”：局域网服务器, 可连接" % WAREHOUSE)
    demo.wait_window(MAIN)
    demo.click(MAIN, FIRST_WAREHOUSE_BUTTON)
    demo.answer_box("Return")
    demo.wait_window(CLIENT)
    folder = os.path.join(demo.data, "仓库软件", WAREHOUSE)
    if not os.path.isfile(os.path.join(folder, "说明.txt")):
        raise Failure("%s: the package's GBK names did not come out whole: %s"
                      % (locale, sorted(os.listdir(os.path.join(demo.data, "仓库软件")))))
    if "不安全" in demo.log():
        raise Failure("%s: the package was refused" % locale)
    demo.close(os.path.join(work, "first_entry.png"))


if __name__ == "__main__":
    sys.exit(run(main))
