# Copies SOURCE to DESTINATION unless DESTINATION exists: files that users edit in the run directory
# keep their edits across builds.
if(NOT EXISTS "${DESTINATION}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}")
endif()
