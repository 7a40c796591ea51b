# Dependencies of the Windows build: the static libraries that scripts/windows-deps built into
# ZORVA_WIN_DEPS, under the same target names as the Linux build's packages, so the package
# CMake files name one set of targets. Included from the top-level CMakeLists.txt.
if(NOT ZORVA_WIN_DEPS OR NOT EXISTS "${ZORVA_WIN_DEPS}/.complete")
  message(FATAL_ERROR "ZORVA_WIN_DEPS must name the prefix made by scripts/windows-deps")
endif()

# One executable, no DLLs beside it: the C and C++ runtimes and winpthreads linked in.
add_link_options(-static)
enable_language(RC)
# _POSIX_THREAD_SAFE_FUNCTIONS: MinGW's localtime_r and gmtime_r, which the code shares with
# Linux.
add_compile_definitions(CURL_STATICLIB FMT_HEADER_ONLY WIN32_LEAN_AND_MEAN NOMINMAX
                        _WIN32_WINNT=0x0A00 WINVER=0x0A00 _POSIX_THREAD_SAFE_FUNCTIONS)
# GCC 12's -Wall flags nothing in the MinGW headers, but the libraries' headers are not ours.
include_directories(SYSTEM ${ZORVA_WIN_DEPS}/include)

function(zorva_win_import name lib)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${lib}
                                           INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
set(_win ${ZORVA_WIN_DEPS}/lib)
set(_mingw /usr/x86_64-w64-mingw32/lib)
zorva_win_import(ZLIB::ZLIB ${_mingw}/libz.a)
zorva_win_import(PkgConfig::CURL ${_win}/libcurl.a ws2_32 crypt32 bcrypt advapi32 secur32 winmm)
zorva_win_import(PkgConfig::LIBZIP ${_win}/libzip.a ZLIB::ZLIB bcrypt advapi32)
zorva_win_import(PkgConfig::RE2 ${_win}/libre2.a)
# SODIUM_STATIC: sodium.h would otherwise declare every function as a DLL import.
zorva_win_import(PkgConfig::SODIUM ${_win}/libsodium.a advapi32)
set_target_properties(PkgConfig::SODIUM PROPERTIES INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED)

# cpp-httplib's full header, without TLS: on Windows only the loopback sign-in listener and the
# test servers use it.
add_library(httplib INTERFACE)
target_link_libraries(httplib INTERFACE ws2_32 Threads::Threads)

# Test files that exercise POSIX behaviour (permissions, symbolic links made from the test,
# environment variables, child processes and resource limits) and run on Linux only; the
# Windows side of the same behaviour has its own tests in src/platform/win/ and tests/wine/.
set(ZORVA_WIN_LINUX_ONLY_TESTS
    applier_test.cpp migrate_test.cpp localhost_test.cpp
    config_test.cpp download_test.cpp launch_test.cpp plan_test.cpp signin_test.cpp
    site_test.cpp tokens_test.cpp
    minisig_tool_test.cpp)

# Test programs run under Wine, in a prefix private to this build folder (tests/wine/run).
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/wine/run ${PROJECT_BINARY_DIR}/wine)
endif()
