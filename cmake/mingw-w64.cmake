# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread variant, which has
# std::thread and std::mutex). ZORVA_WIN_DEPS names the prefix that scripts/windows-deps filled
# with the libraries built for Windows; it is searched before the toolchain's own folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZORVA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZORVA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORVA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORVA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZORVA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZORVA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The cache variable survives re-runs; the environment carries it into try_compile projects.
if(DEFINED ZORVA_WIN_DEPS)
  set(ENV{ZORVA_WIN_DEPS} "${ZORVA_WIN_DEPS}")
elseif(DEFINED ENV{ZORVA_WIN_DEPS})
  set(ZORVA_WIN_DEPS "$ENV{ZORVA_WIN_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH ${ZORVA_WIN_DEPS} /usr/${ZORVA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
