# zorva_package(<name> DEPS <targets...>): one library per directory under src/.
# Every *.cpp except *_test.cpp goes into the library; every *_test.cpp into <name>_test, which
# CTest runs. Files are globbed so that adding one needs no edit here.
function(zorva_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests})
  if(WIN32)
    # Tests built around POSIX behaviour (cmake/windows.cmake lists them) stay on Linux.
    foreach(t ${ZORVA_WIN_LINUX_ONLY_TESTS})
      list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${t})
    endforeach()
  endif()
  foreach(ex ${P_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# zorva_add_subfolders(): adds every subfolder that has a CMakeLists.txt, so bench/, fuzz/,
# tools/ and tests/ take a new program without an edit of their own list.
function(zorva_add_subfolders)
  file(GLOB subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${subdirs})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
