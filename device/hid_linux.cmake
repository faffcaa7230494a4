# The Linux device backend, a library of its own so that configurations without hidapi and
# libudev (Windows) leave it out.
if(NOT WIN32 AND ORV_LINUX_DEVICE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HIDAPI_HIDRAW REQUIRED IMPORTED_TARGET hidapi-hidraw)
  pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
  add_library(orv_hid_linux STATIC ${CMAKE_CURRENT_LIST_DIR}/hid_linux.cpp)
  target_link_libraries(orv_hid_linux PUBLIC orv_core PkgConfig::HIDAPI_HIDRAW PkgConfig::LIBUDEV)
endif()
