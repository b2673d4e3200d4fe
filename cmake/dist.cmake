# Lays out the run directory. The tools are links to the system's aria2c, ffmpeg and ffprobe.
find_program(ARIA2C_EXE aria2c REQUIRED)
find_program(FFMPEG_EXE ffmpeg REQUIRED)
find_program(FFPROBE_EXE ffprobe REQUIRED)

set(_dist_deps haltrec fetchora-cli)
set(_dist_cmds
  COMMAND ${CMAKE_COMMAND} -E make_directory ${FETCHORA_DIST_DIR}/Bin ${FETCHORA_DIST_DIR}/Download
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${ARIA2C_EXE} ${FETCHORA_DIST_DIR}/Bin/aria2c
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${FFMPEG_EXE} ${FETCHORA_DIST_DIR}/Bin/ffmpeg
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${FFPROBE_EXE} ${FETCHORA_DIST_DIR}/Bin/ffprobe
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:haltrec> ${FETCHORA_DIST_DIR}/Bin/Haltrec
  # The command line beside the window: run from here it takes this run directory.
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:fetchora-cli> ${FETCHORA_DIST_DIR}/fetchora-cli
  # The page rules ship with their defaults; a user's edits stay.
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/util/rules.ini
          -DDESTINATION=${FETCHORA_DIST_DIR}/Bin/rules.ini -P ${PROJECT_SOURCE_DIR}/cmake/copyifabsent.cmake)
if(TARGET fetchora)
  list(APPEND _dist_deps fetchora fetchora_chime)
  list(APPEND _dist_cmds
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:fetchora> ${FETCHORA_DIST_DIR}/fetchora
    # The notification chime and the certificate help page that the settings page links to.
    COMMAND $<TARGET_FILE:fetchora_chime> ${FETCHORA_DIST_DIR}/Bin/bgMusic.wav
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/shell/certificate-help.html
            ${FETCHORA_DIST_DIR}/Bin/certificate-help.html)
endif()
if(COMMAND fetchora_dist_extras)
  fetchora_dist_extras()
endif()
add_custom_target(dist ALL ${_dist_cmds} ${FETCHORA_DIST_EXTRA_CMDS} DEPENDS ${_dist_deps}
  COMMENT "Laying out the run directory ${FETCHORA_DIST_DIR}" VERBATIM)
