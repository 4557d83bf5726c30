# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, so std::thread and std::mutex work); programs and tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(N64_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${N64_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${N64_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${N64_MINGW_HOST}-windres)
set(CMAKE_AR ${N64_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${N64_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers and libraries only from the mingw sysroot and the prefixes given in
# N64_MINGW_PREFIXES (the dependencies built for Windows, tools/build-windows.sh);
# tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${N64_MINGW_HOST} ${N64_MINGW_PREFIXES})
set(CMAKE_PREFIX_PATH ${N64_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine quietly (without WINEDEBUG its fixme lines land in every test's output),
# in a prefix of the build's own (tools/build-windows.sh gives one beside the
# libraries), never offering to install its .NET or browser add-ons.
find_program(N64_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES N64_MINGW_PREFIXES N64_WINEPREFIX)
if(NOT N64_WINEPREFIX)
  set(N64_WINEPREFIX "$ENV{HOME}/.wine")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${N64_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    ${N64_WINE})
