# Shared by the scripts that run Windows programs under Wine (sourced, not run): finding
# Wine, a prefix of the caller's own, and the Chinese locale that gives Wine code page 936.
# Nothing here touches the user's own Wine prefix: every function works in the folder given.

# wine_find_tools: sets WINE64 and WINESERVER, or fails naming the package.
wine_find_tools() {
  local name fallback path
  for name in wine64 wineserver; do
    fallback=/usr/lib/wine/$name
    if path=$(command -v "$name" 2>/dev/null); then :
    elif [ -x "$fallback" ]; then path=$fallback
    else
      echo "$name not found (scripts/setup installs Wine)" >&2
      return 2
    fi
    case "$name" in
      wine64) WINE64=$path ;;
      wineserver) WINESERVER=$path ;;
    esac
  done
  export WINE64 WINESERVER
}

# wine_use_prefix PREFIX HOME: the environment of a prefix (made by wine_boot_prefix). HOME
# is the Unix home Wine links the prefix's Desktop and Documents to.
wine_use_prefix() {
  export WINEPREFIX=$1 HOME=$2 WINEARCH=win64 WINEDEBUG=-all
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  # No Mono or Gecko install prompts, and no menu entries or file associations for the host.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$HOME/Desktop"
}

# wine_boot_prefix LOG: makes the prefix of wine_use_prefix once (a later call finds it
# ready) and waits until its first start has finished. Needs DISPLAY.
wine_boot_prefix() {
  local log=$1
  if [ -f "$WINEPREFIX/.kestrova-ready" ]; then return 0; fi
  timeout 300 "$WINE64" wineboot -i >"$log" 2>&1 ||
    { cat "$log" >&2; echo "wineboot failed" >&2; return 1; }
  # There is no window manager on the test display. Windows that Wine hands to one would read
  # the missing window-manager state as "restored" and lose their maximized state.
  "$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$log" 2>&1
  # The prefix's first start (services, the desktop process) ends before anything is timed.
  timeout 120 "$WINESERVER" -w || true
  touch "$WINEPREFIX/.kestrova-ready"
}

# wine_prefix_user_folder: the prefix's folder of the Windows user (drive_c/users/<name>).
wine_prefix_user_folder() {
  local d
  for d in "$WINEPREFIX"/drive_c/users/*; do
    case "$(basename "$d")" in Public) continue ;; esac
    [ -d "$d/AppData" ] && { echo "$d"; return 0; }
  done
  echo "no user folder in $WINEPREFIX" >&2
  return 1
}

# wine_locale DIR NAME: the locale NAME ("C.UTF-8", or "<language>_<COUNTRY>.UTF-8" generated
# below DIR once) for the programs started from here on: LC_ALL, LANG and LOCPATH.
wine_locale() {
  local dir=$1 name=$2
  case "$name" in
    C.UTF-8 | C | POSIX) ;;
    *)
      if [ ! -d "$dir/$name" ]; then
        mkdir -p "$dir"
        localedef -i "${name%%.*}" -f UTF-8 "$dir/$name" >"$dir/localedef-$name.log" 2>&1 ||
          { cat "$dir/localedef-$name.log" >&2; return 1; }
      fi
      export LOCPATH=$dir
      ;;
  esac
  unset LANGUAGE LC_CTYPE LC_MESSAGES
  { export LC_ALL=$name LANG=$name; } 2>/dev/null
}

# wine_chinese_locale DIR: generates zh_CN.UTF-8 below DIR (once) and sets LOCPATH and LC_ALL
# to it, so Wine's ANSI code page is 936 (GBK) as on a Chinese Windows; the machine's own
# locales stay as they are.
wine_chinese_locale() {
  local dir=$1
  if [ ! -f /usr/share/i18n/locales/zh_CN ]; then
    echo "/usr/share/i18n/locales/zh_CN missing (Debian package 'locales')" >&2
    return 2
  fi
  if [ ! -d "$dir/zh_CN.UTF-8" ]; then
    mkdir -p "$dir"
    localedef -i zh_CN -f UTF-8 "$dir/zh_CN.UTF-8" >"$dir/localedef.log" 2>&1 ||
      { cat "$dir/localedef.log" >&2; return 1; }
  fi
  unset LANGUAGE LC_CTYPE LC_MESSAGES
  export LOCPATH=$dir
  # The shell itself cannot switch to a locale outside the system's folder: it says so and
  # goes on, and the programs it starts read LOCPATH.
  { export LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8; } 2>/dev/null
}
