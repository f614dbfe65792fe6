# The multiarch library folder of a Debian package is chosen when the build is configured.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QUORVEL_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
    "(this one has ${CPACK_QUORVEL_INSTALL_PREFIX})")
endif()
