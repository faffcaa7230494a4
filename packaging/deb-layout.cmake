# Run by CPack on the staged files before it builds the .deb files: udev rules that
# `cmake --install` put into /etc/udev/rules.d move to /usr/lib/udev/rules.d, where a package's
# rules belong (the administrator's own rules in /etc still override them). Each package is
# staged in a folder of its own under the staging folder (one per component); the staging
# folder itself is still looked at, for a build that packs without components.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB rules "${staged}/etc/udev/rules.d/*.rules" "${staged}/*/etc/udev/rules.d/*.rules")
set(roots)
foreach(rule IN LISTS rules)
  string(REGEX REPLACE "/etc/udev/rules\\.d/[^/]+$" "" root "${rule}")
  get_filename_component(name "${rule}" NAME)
  file(MAKE_DIRECTORY "${root}/usr/lib/udev/rules.d")
  file(RENAME "${rule}" "${root}/usr/lib/udev/rules.d/${name}")
  list(APPEND roots "${root}")
endforeach()
list(REMOVE_DUPLICATES roots)
foreach(root IN LISTS roots)
  file(REMOVE_RECURSE "${root}/etc/udev")
  file(GLOB left "${root}/etc/*")
  if(NOT left)
    file(REMOVE_RECURSE "${root}/etc")
  endif()
endforeach()
