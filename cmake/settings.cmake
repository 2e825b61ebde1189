# The settings file becomes a constant of the executable; it is parsed and checked at start-up
# by the same reader that reads every other document.
file(READ "${PELLOMIRE_SETTINGS_FILE}" PELLOMIRE_SETTINGS_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PELLOMIRE_SETTINGS_FILE}")
string(JSON _probe ERROR_VARIABLE _settings_error GET "${PELLOMIRE_SETTINGS_TEXT}" app_id)
if(_settings_error)
  message(FATAL_ERROR "${PELLOMIRE_SETTINGS_FILE}: ${_settings_error}")
endif()
if(PELLOMIRE_DEVELOPMENT)
  set(PELLOMIRE_DEVELOPMENT_FLAG true)
else()
  set(PELLOMIRE_DEVELOPMENT_FLAG false)
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/build_info.cpp" @ONLY)
