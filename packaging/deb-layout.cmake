# Run by CPack on the staged files before it builds the .deb: udev rules that `cmake --install`
# put into /etc/udev/rules.d move to /usr/lib/udev/rules.d, where a package's rules belong (the
# administrator's own rules in /etc still override them).
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB rules "${staged}/etc/udev/rules.d/*.rules")
if(rules)
  file(MAKE_DIRECTORY "${staged}/usr/lib/udev/rules.d")
  foreach(rule IN LISTS rules)
    get_filename_component(name "${rule}" NAME)
    file(RENAME "${rule}" "${staged}/usr/lib/udev/rules.d/${name}")
  endforeach()
  file(REMOVE_RECURSE "${staged}/etc/udev")
  file(GLOB left "${staged}/etc/*")
  if(NOT left)
    file(REMOVE_RECURSE "${staged}/etc")
  endif()
endif()
