#!/usr/bin/env python3
"""Publishing from the Windows launcher under Wine, in administrator mode (--adm).

    test_publish.py WINDOWS_BUILD WORK_DIR

The administrator's key file is the build folder's key pair, made for the prefix's user (a
key file holds its secret protected for the user who made it). Then, each waited for:

  - "上传本软件": kestrova.exe stored with its version and signature, "上传完毕";
  - "上传仓库软件" with the package beside the launcher made newer than the stored one:
    the question answered OK (its default is Cancel), the package stored signed, "上传完毕";
  - both stored files verified on the Debian side by the native key tool against the key
    that the Linux launcher trusts: what the Windows launcher publishes, the Linux launcher
    takes. (The other way round, the files the Debian side signed are verified by the Windows
    launcher in the first entry and the self-update runs.)
"""

import os
import subprocess
import sys
import tempfile

from windows_e2e import (UPLOAD_PACKAGE_BUTTON, UPLOAD_SELF_BUTTON, Demo, Failure, read_bytes,
                         run)

MAIN = "Kestrova_Win64【版本："
PACKAGE = "仓库软件.zip"


def verify(native, name, version, data, signature):
    with open(os.path.join(native, "signing", "public.key"), encoding="ascii") as f:
        public = f.read().strip()
    with tempfile.TemporaryDirectory() as scratch:
        path, sig = os.path.join(scratch, "file"), os.path.join(scratch, "file.sig")
        for out, content in ((path, data), (sig, signature)):
            with open(out, "wb") as f:
                f.write(content)
        checked = subprocess.run([os.path.join(native, "kestrova-sign"), "verify", public, path,
                                  name, version, sig], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
    if checked.returncode != 0:
        raise Failure("%s %s: the native key tool says %s" %
                      (name, version, checked.stdout.decode("utf-8", "replace").strip()))


def main(build, work):
    native = os.environ["KESTROVA_NATIVE_BUILD"]
    demo = Demo(build, work, options=["--adm"])
    demo.wait_log("数据库连接成功")
    demo.wait_window(MAIN)

    demo.click(MAIN, UPLOAD_SELF_BUTTON)
    demo.answer_box("Return")  # "上传完毕"
    version, data = demo.stored_file("kestrova.exe")
    if data != read_bytes(os.path.join(build, "kestrova.exe")):
        raise Failure("the stored kestrova.exe is not the launcher that uploaded itself")
    sig_version, signature = demo.stored_file("kestrova.exe.sig")
    if sig_version != version:
        raise Failure("the signature has the version %r, the file %r" % (sig_version, version))
    verify(native, "kestrova.exe", version, data, signature)

    # The administrator's package, newer than the stored one (file times count to the second).
    local = os.path.join(build, PACKAGE)
    demo.wait("the package beside the launcher", lambda: os.path.isfile(local))
    newer = int(os.path.getmtime(local)) + 60
    os.utime(local, (newer, newer))
    demo.click(MAIN, UPLOAD_PACKAGE_BUTTON)
    demo.answer_box("shift+Tab space")  # "确定要上传仓库软件吗？": OK
    demo.answer_box("Return")  # "上传完毕"
    version, data = demo.stored_file(PACKAGE)
    if data != read_bytes(local):
        raise Failure("the stored package is not the administrator's")
    _, signature = demo.stored_file(PACKAGE + ".sig")
    verify(native, PACKAGE, version, data, signature)
    if "[ERROR]" in demo.log():
        raise Failure("the log has an error")

    demo.close(os.path.join(work, "publish.png"))
    return "published kestrova.exe and the package; the native key tool verified both"


if __name__ == "__main__":
    sys.exit(run(main))
