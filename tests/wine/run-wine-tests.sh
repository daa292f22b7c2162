#!/usr/bin/env bash
# Builds the Win32 side of the platform seam with its test program (mingw-w64) and runs
# the program under Wine, in a Wine prefix and an X server of its own.
#
#   tests/wine/run-wine-tests.sh BUILD_DIR [CASE_FILTER...]
#
# BUILD_DIR holds the cross build (configured on first use). The program runs twice: with
# the C.UTF-8 locale, where Wine's ANSI code page is 1252 and ipconfig prints English
# labels, and with zh_CN.UTF-8, where the code page is 936 (GBK) and ipconfig prints
# "物理地址" as a Chinese Windows does. The exit code is non-zero when a run fails; the last
# line is "N passed, M failed" over both runs.
#
# Nothing outside a temporary folder is touched: HOME and XDG_* point into it, the prefix
# and the generated locale live there, and all of it is removed at the end.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [CASE_FILTER...]" >&2
  exit 2
fi
BUILD_DIR=$1
shift

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

find_tool() {
  local name=$1 fallback=$2
  if command -v "$name" >/dev/null 2>&1; then
    command -v "$name"
  elif [ -x "$fallback" ]; then
    echo "$fallback"
  else
    echo "run-wine-tests: $name not found (scripts/setup installs it)" >&2
    exit 2
  fi
}

# shellcheck source=wine-env.sh
. "$HERE/wine-env.sh"
wine_find_tools || exit 2
find_tool cmake /usr/bin/cmake >/dev/null
find_tool ninja /usr/bin/ninja >/dev/null
find_tool x86_64-w64-mingw32-g++ /usr/bin/x86_64-w64-mingw32-g++ >/dev/null
find_tool Xvfb /usr/bin/Xvfb >/dev/null
find_tool localedef /usr/bin/localedef >/dev/null
if [ ! -f /usr/share/i18n/locales/zh_CN ]; then
  echo "run-wine-tests: /usr/share/i18n/locales/zh_CN missing (Debian package 'locales')" >&2
  exit 2
fi

now_ms() { date +%s%3N; }
T0=$(now_ms)
phase() { echo "run-wine-tests: $1 ($(( $(now_ms) - T0 )) ms)"; }

# ---- build -------------------------------------------------------------------------------
mkdir -p "$BUILD_DIR"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -G Ninja -S "$HERE/mingw" -B "$BUILD_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel >"$BUILD_DIR/configure.log" 2>&1 ||
    { cat "$BUILD_DIR/configure.log" >&2; exit 1; }
fi
ninja -C "$BUILD_DIR" -j2 >"$BUILD_DIR/build.log" 2>&1 || { cat "$BUILD_DIR/build.log" >&2; exit 1; }
TEST_EXE="$BUILD_DIR/wine_win_utils_tests.exe"
phase "built $TEST_EXE"

# ---- a private home, prefix and display ---------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine.XXXXXX")
XVFB_PID=""
SMALL_MOUNTED=""

cleanup() {
  set +e
  if [ -d "$WORK/prefix" ]; then
    WINEPREFIX="$WORK/prefix" "$WINESERVER" -k >/dev/null 2>&1
    WINEPREFIX="$WORK/prefix" "$WINESERVER" -w >/dev/null 2>&1
  fi
  if [ -n "$SMALL_MOUNTED" ]; then
    umount "$WORK/small" 2>/dev/null
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/home" "$WORK/runtime" "$WORK/locale"
chmod 700 "$WORK/runtime"
wine_use_prefix "$WORK/prefix" "$WORK/home"
export XDG_RUNTIME_DIR="$WORK/runtime"
unset LANGUAGE LC_ALL LC_CTYPE LC_MESSAGES
export LANG=C.UTF-8

# Xvfb picks a free display and writes its number to the descriptor given.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/display" ] && break
  sleep 0.1
done
if [ ! -s "$WORK/display" ]; then
  cat "$WORK/xvfb.log" >&2
  echo "run-wine-tests: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$WORK/display")"
phase "Xvfb on $DISPLAY"

wine_boot_prefix "$WORK/wineboot.log" || exit 1
phase "Wine prefix ready"

# The Chinese locale for the second run, generated here so the machine's own locales stay
# as they are.
localedef -i zh_CN -f UTF-8 "$WORK/locale/zh_CN.UTF-8" >"$WORK/localedef.log" 2>&1 ||
  { cat "$WORK/localedef.log" >&2; exit 1; }

# A small file system for the cases of a disk that fills up part-way through a copy. Only
# where this user may mount one; without it those cases are left out.
mkdir -p "$WORK/small"
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=1m,mode=0777 kestrova-small "$WORK/small" 2>/dev/null; then
  SMALL_MOUNTED=1
  export KESTROVA_WINE_SMALL_FOLDER="Z:${WORK//\//\\}\\small"
fi

# ---- the runs -----------------------------------------------------------------------------
TOTAL_PASSED=0
TOTAL_FAILED=0
STATUS=0

run_suite() {
  local label=$1
  shift
  echo "==== Wine run: $label"
  local log="$WORK/run-$label.log" rc=0
  # The wineserver of the run before lingers a few seconds after its last program; a program
  # started under another locale meanwhile can meet it on its way out and end at once
  # without a word. Each run starts with no wineserver.
  timeout 60 "$WINESERVER" -w || true
  set +e
  env "$@" timeout 600 "$WINE64" "$TEST_EXE" "${FILTERS[@]}" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  local summary passed failed
  # Wine's C runtime ends lines with CR LF.
  summary=$(tr -d '\r' <"$log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1 || true)
  if [ -z "$summary" ]; then
    echo "run-wine-tests: run '$label' ended without a summary (exit code $rc)"
    TOTAL_FAILED=$((TOTAL_FAILED + 1))
    STATUS=1
    return
  fi
  passed=${summary%% passed*}
  failed=${summary#*, }
  failed=${failed%% failed*}
  TOTAL_PASSED=$((TOTAL_PASSED + passed))
  TOTAL_FAILED=$((TOTAL_FAILED + failed))
  if [ "$rc" -ne 0 ]; then
    STATUS=1
  fi
  phase "run '$label' ended with exit code $rc"
}

FILTERS=("$@")
run_suite cp1252 LC_ALL=C.UTF-8
run_suite cp936 LOCPATH="$WORK/locale" LC_ALL=zh_CN.UTF-8

phase "done"
echo "$TOTAL_PASSED passed, $TOTAL_FAILED failed"
exit "$STATUS"
