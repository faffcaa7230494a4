# The Windows device backend, a library of its own that the Windows executables and tests link.
if(WIN32)
  add_library(orv_hid_win32 STATIC ${CMAKE_CURRENT_LIST_DIR}/hid_win32.cpp)
  target_link_libraries(orv_hid_win32 PUBLIC orv_core setupapi hid cfgmgr32)
  # Part of the shipped exe, whose debug data is kept apart (windows/CMakeLists.txt).
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(orv_hid_win32 PRIVATE -g)
  endif()
endif()
