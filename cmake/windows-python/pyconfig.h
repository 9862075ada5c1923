/* pyconfig.h for building extension modules with mingw-w64 GCC (x86-64) against the
 * 64-bit CPython 3.11 to 3.13 for Windows that python.org builds with MSVC.
 *
 * Why it is here: CPython's other headers are the same on every platform, but the
 * embeddable Windows CPython ships no headers, and a Linux CPython's pyconfig.h describes
 * Linux. tests/run_windows_python.sh puts this file in place of that one. It holds only
 * what the public headers read, with the values of python.org's Windows build: anything
 * that changes the layout of Python's objects (sizes, Py_DEBUG, Py_GIL_DISABLED) must
 * match the DLL the module is loaded into.
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(__MINGW64__) || !defined(_WIN64)
#error "this pyconfig.h is for 64-bit mingw-w64 builds of Windows extension modules"
#endif

/* The platform, as python.org's PC/pyconfig.h names it. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define MS_WINDOWS_DESKTOP
#define NT_THREADS
#define PY_SUPPORT_TIER 1

/* The module imports Python's functions and data from python3XX.dll. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* The sizes of the LLP64 model, which the Windows build and mingw-w64 share. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_PID_T SIZEOF_INT
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

/* mingw-w64 has ssize_t (64 bits here), which is Py_ssize_t on this platform. */
#define HAVE_SSIZE_T 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1

/* Docstrings are kept (PyDoc_STR), as in python.org's build. */
#define WITH_DOC_STRINGS 1

#endif /* Py_CONFIG_H */
