# Cross-compiles for 64-bit Windows as cmake/mingw-w64.cmake does, but against the Universal
# C Runtime (ucrtbase.dll) that python.org's CPython uses, not mingw-w64's default msvcrt.dll;
# the Python extension is built with it (tests/run_windows_python.sh). One C runtime in the
# process means one stdout: what the module prints follows Python's redirections, with
# Python's newlines.
#   cmake -S . -B build/windows-python/cp313 --toolchain cmake/mingw-w64-ucrt.cmake ...
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Debian's mingw-w64 ships the UCRT's import library, but its GCC 12 has no -mcrtdll option:
# a copy of GCC's specs names that library where they name msvcrt.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs OUTPUT_VARIABLE MINGW_SPECS
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "-lmsvcrt" "-lucrt" MINGW_SPECS "${MINGW_SPECS}")
set(MINGW_UCRT_SPECS ${CMAKE_BINARY_DIR}/ucrt.specs)
file(WRITE ${MINGW_UCRT_SPECS} "${MINGW_SPECS}")

# _UCRT selects the UCRT's declarations in mingw-w64's headers.
set(CMAKE_CXX_FLAGS_INIT "-specs=${MINGW_UCRT_SPECS} -D_UCRT")
# A module needs no DLL of the toolchain either, and ships without symbols. The static POSIX
# threads library was built for msvcrt and calls its _setjmp, which the UCRT names as
# mingw-w64's setjmp.h does.
set(CMAKE_MODULE_LINKER_FLAGS_INIT
    "-specs=${MINGW_UCRT_SPECS} -static -s -Wl,--defsym,_setjmp=__intrinsic_setjmpex")
