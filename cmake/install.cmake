# What `cmake --install` puts where: the programs in bin/, the stop tool in lib/fetchora/, the data
# files that every per-user run directory links to or copies in share/fetchora/, and the desktop's
# menu entry, icons, AppStream metadata and manual pages. The portable run directory (the
# component "portable", which only the archive takes) is laid out as build/dist is.
# The folders themselves (FETCHORA_INSTALL_*) are set in the top CMakeLists.txt: the window program
# finds its data from its own folder through them.
set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_generated ${PROJECT_BINARY_DIR}/packaging)

# The texts that carry the version, and the compressed forms Debian wants.
configure_file(${_packaging}/${FETCHORA_PACKAGE_ID}.metainfo.xml ${_generated}/${FETCHORA_PACKAGE_ID}.metainfo.xml @ONLY)
set(_compressed)
foreach(_text man/fetchora.1 man/fetchora-cli.1 changelog)
  configure_file(${_packaging}/${_text} ${_generated}/${_text} @ONLY)
  add_custom_command(OUTPUT ${_generated}/${_text}.gz
    COMMAND gzip -9 -n -f -k ${_generated}/${_text}
    DEPENDS ${_generated}/${_text} VERBATIM)
  list(APPEND _compressed ${_generated}/${_text}.gz)
endforeach()
add_custom_target(packaging_texts ALL DEPENDS ${_compressed})

install(TARGETS fetchora-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT system)
install(TARGETS haltrec RUNTIME DESTINATION ${FETCHORA_INSTALL_TOOLDIR} COMPONENT system)
install(FILES ${PROJECT_SOURCE_DIR}/util/rules.ini DESTINATION ${FETCHORA_INSTALL_DATADIR} COMPONENT system)
install(FILES ${_generated}/man/fetchora-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT system)
install(FILES ${_packaging}/copyright ${_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fetchora COMPONENT system)
if(TARGET fetchora)
  install(TARGETS fetchora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT system)
  install(FILES ${FETCHORA_DIST_DIR}/Bin/bgMusic.wav ${PROJECT_SOURCE_DIR}/shell/certificate-help.html
          DESTINATION ${FETCHORA_INSTALL_DATADIR} COMPONENT system)
  install(FILES ${_packaging}/${FETCHORA_PACKAGE_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT system)
  install(FILES ${_generated}/${FETCHORA_PACKAGE_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT system)
  install(FILES ${_packaging}/icons/fetchora.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT system)
  foreach(_size 48 128 256)
    install(FILES ${_packaging}/icons/fetchora-${_size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
            RENAME fetchora.png COMPONENT system)
  endforeach()
  install(FILES ${_generated}/man/fetchora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT system)
endif()

# The portable run directory: unpack anywhere writable and run ./fetchora.
install(TARGETS fetchora-cli RUNTIME DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
install(TARGETS haltrec RUNTIME DESTINATION Bin COMPONENT portable EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/util/rules.ini DESTINATION Bin COMPONENT portable EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION Download COMPONENT portable EXCLUDE_FROM_ALL)
if(TARGET fetchora)
  install(TARGETS fetchora RUNTIME DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
  install(FILES ${FETCHORA_DIST_DIR}/Bin/bgMusic.wav ${PROJECT_SOURCE_DIR}/shell/certificate-help.html
          DESTINATION Bin COMPONENT portable EXCLUDE_FROM_ALL)
endif()
foreach(_tool aria2c ffmpeg ffprobe)
  install(CODE "file(CREATE_LINK /usr/bin/${_tool} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/Bin/${_tool}\" SYMBOLIC)"
          COMPONENT portable EXCLUDE_FROM_ALL)
endforeach()
