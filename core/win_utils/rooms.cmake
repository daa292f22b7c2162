# The rooms of the platform seam: one concern each, with its Win32 file (<room>_win.cpp) and
# its POSIX/X11 stand-in (<room>_posix.cpp) side by side, and common.cpp shared by both.
# core/CMakeLists.txt and the Wine suite (tests/wine/mingw) pick the files from this list.
set(KESTROVA_WIN_UTILS_ROOMS
  files        # copies and replacements, folders, reasons of failures, locks
  processes    # starting programs, watching them, reading their output
  elevation    # administrator rights and batch files
  shell        # special folders and shell links
  ini          # INI files
  fonts        # fonts and the machine-wide registry
  network      # network adapters, DNS, the computer's identity
  windows      # top-level windows
  codepages    # code pages
  secrets      # secure random bytes, the user's secrets
  libraries    # shared libraries, the program's resources
  system       # time, the environment, the system's version, process termination
  machine      # this computer's installation identity and its user
)

# The seam's source files for one side ("win" or "posix") as full paths in `out`.
function(kestrova_win_utils_sources side out)
  set(dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  set(files "${dir}/../win_utils.h" "${dir}/support_${side}.h" "${dir}/common.cpp")
  foreach(room IN LISTS KESTROVA_WIN_UTILS_ROOMS)
    list(APPEND files "${dir}/${room}_${side}.cpp")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
