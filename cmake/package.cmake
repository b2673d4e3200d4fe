# CPack: a Debian package of the installed program (component "system") and a portable archive
# of the run directory (component "portable"). scripts/package.sh runs it.
set(CPACK_PACKAGE_NAME fetchora)
set(CPACK_PACKAGE_VENDOR "Fetchora developers")
set(CPACK_PACKAGE_CONTACT "Fetchora developers <developers@fetchora.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "save the media of Pinduoduo pages opened in WeChat")
set(CPACK_PACKAGE_DESCRIPTION
  "Fetchora saves the main images, videos and description images of Pinduoduo product pages, records live streams while they run and downloads live replays. It reads the pages through its own proxy on 127.0.0.1 and hands the downloads to aria2c and ffmpeg. fetchora-cli runs the same core on the command line.")
set(CPACK_PACKAGE_FILE_NAME fetchora-${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Each generator takes its own component (see cmake/cpackgenerator.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpackgenerator.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

set(CPACK_DEBIAN_SYSTEM_PACKAGE_NAME fetchora)
# The control file's long description (CPack puts the summary before it), in lines Debian takes.
set(CPACK_DEBIAN_SYSTEM_DESCRIPTION
  "Fetchora saves the main images, videos and description images of Pinduoduo\nproduct pages, records live streams while they run and downloads live\nreplays. It reads the pages through its own proxy on 127.0.0.1 and hands\nthe downloads to aria2c and ffmpeg. fetchora-cli runs the same core on the\ncommand line.")
set(CPACK_DEBIAN_SYSTEM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools it runs (certutil for the trust in the user's own browsers), and the helper process of
# the browser window that no library names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "aria2, ffmpeg, libqt6webenginecore6-bin, libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-translations-l10n")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_ARCHIVE_PORTABLE_FILE_NAME fetchora-${PROJECT_VERSION}-portable)
include(CPack)
