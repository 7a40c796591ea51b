# The Windows executable: version information from ZORVA_VERSION, the icon and the
# application manifest, compiled by windres. Included from src/app/CMakeLists.txt.
set(_ver "${ZORVA_VERSION}")
if(_ver STREQUAL "")
  set(_ver "0.0.0")
endif()
# Windows wants four numbers, in the version's text as well (Explorer shows "1.2.3.0"); a
# version such as "1.2.3-beta" gives 1,2,3,0.
set(_nums 0 0 0 0)
if(_ver MATCHES "^([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?(\\.([0-9]+))?")
  foreach(i 1 3 5 7)
    if(NOT "${CMAKE_MATCH_${i}}" STREQUAL "")
      math(EXPR slot "(${i} - 1) / 2")
      list(REMOVE_AT _nums ${slot})
      list(INSERT _nums ${slot} ${CMAKE_MATCH_${i}})
    endif()
  endforeach()
endif()
list(JOIN _nums "," ZORVA_WIN_VERSION_COMMAS)
list(JOIN _nums "." ZORVA_WIN_VERSION4)

set(ZORVA_ICON_PNG ${PROJECT_SOURCE_DIR}/web/theme/icon.png)
file(SIZE ${ZORVA_ICON_PNG} ZORVA_ICON_SIZE)
set(ZORVA_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/launcher.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.manifest.in ${ZORVA_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.rc.in ${CMAKE_CURRENT_BINARY_DIR}/launcher.rc @ONLY)
# windres does not see the manifest and icon as inputs; CMake rebuilds the resource file
# whenever they change.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/launcher.rc PROPERTIES
  OBJECT_DEPENDS "${ZORVA_MANIFEST};${ZORVA_ICON_PNG}")
target_sources(ZorvaRO-Launcher PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/launcher.rc)
# Stripped: the executable ships as one small file.
target_link_options(ZorvaRO-Launcher PRIVATE -s)
# A windowed program: a double click opens no console window, whose closing would end the
# launcher in the middle of a merge. Console output goes where the parent sends it.
target_link_options(ZorvaRO-Launcher PRIVATE -mwindows)
