# The model store's two base addresses, the shipped model manifest built into the library, and the
# install step that fills the model cache with the shipped model files.

set(TOLVANE_MODEL_STORE_BASE_CDN "https://cdn.tolvane-anpr.example/models/data/v17/"
  CACHE STRING "First model store base address (https://..., path ending in /data/v17/)")
set(TOLVANE_MODEL_STORE_BASE_STORAGE "https://storage.tolvane-anpr.example/anpr-models/data/v17/"
  CACHE STRING "Second model store base address (https://..., path ending in /data/v17/)")
foreach(_base "${TOLVANE_MODEL_STORE_BASE_CDN}" "${TOLVANE_MODEL_STORE_BASE_STORAGE}")
  if(NOT _base MATCHES "^https://[^/]+/(.*/)?data/v17/$")
    message(FATAL_ERROR "model store base address must be https://<host>/.../data/v17/: ${_base}")
  endif()
endforeach()

set(_manifest "${CMAKE_CURRENT_SOURCE_DIR}/models/manifest.json")
if(EXISTS "${_manifest}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_manifest}")
  file(READ "${_manifest}" TOLVANE_SHIPPED_MANIFEST)
else()
  # Watch the folder, so the manifest is built in as soon as it appears.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/models")
  set(TOLVANE_SHIPPED_MANIFEST "{}")
endif()
configure_file(cmake/model_store_config.hpp.in
  "${CMAKE_CURRENT_BINARY_DIR}/generated/model_store_config.hpp" @ONLY)

# Installing places the shipped models into the model cache of the installing user's data root, so a
# fresh install works offline. Staged installs (DESTDIR, packaging) leave the user's cache alone.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND bash \"${CMAKE_CURRENT_SOURCE_DIR}/scripts/install-models.sh\"
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tolvane_anpr/models\" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(WARNING \"could not place the shipped models into the model cache\")
    endif()
  endif()")
