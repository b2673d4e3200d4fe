# Read by CPack for each generator: the package takes the installed layout, the archive the
# portable run directory.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL system)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_COMPONENTS_ALL portable)
  # One folder, the run directory, that unpacks anywhere.
  set(CPACK_PACKAGING_INSTALL_PREFIX /fetchora-${CPACK_PACKAGE_VERSION})
endif()
