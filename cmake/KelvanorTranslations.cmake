# kelvanor_add_translations(<qrc variable> <name> <.ts files...>): compiles each .ts
# file with lrelease at build time into <binary dir>/i18n/<ts base name>.qm and writes
# the resource file <binary dir>/<name>.qrc that lists them under ":/i18n/" (where
# GuiLanguage looks); the .qrc path goes to <qrc variable>, and the target
# <name>_translations makes the .qm files. lrelease comes with qttools5-dev-tools.
include_guard(GLOBAL)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core)

get_target_property(_kelvanor_qt_qmake Qt5::qmake IMPORTED_LOCATION)
get_filename_component(_kelvanor_qt_bin "${_kelvanor_qt_qmake}" DIRECTORY)
find_program(KELVANOR_LRELEASE NAMES lrelease lrelease-qt5 HINTS "${_kelvanor_qt_bin}" NO_DEFAULT_PATH)
find_program(KELVANOR_LRELEASE NAMES lrelease-qt5 lrelease)
if(NOT KELVANOR_LRELEASE)
  message(FATAL_ERROR "lrelease not found (Debian package qttools5-dev-tools)")
endif()

function(kelvanor_add_translations qrc_var name)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/i18n")
  file(MAKE_DIRECTORY "${_dir}")
  set(_qrc "<RCC>\n  <qresource prefix=\"/i18n\">\n")
  set(_qm_files)
  foreach(_ts ${ARGN})
    get_filename_component(_base "${_ts}" NAME_WE)
    set(_qm "${_dir}/${_base}.qm")
    add_custom_command(OUTPUT "${_qm}"
      COMMAND "${KELVANOR_LRELEASE}" -silent "${_ts}" -qm "${_qm}"
      DEPENDS "${_ts}"
      VERBATIM)
    list(APPEND _qm_files "${_qm}")
    string(APPEND _qrc "    <file alias=\"${_base}.qm\">${_qm}</file>\n")
  endforeach()
  string(APPEND _qrc "  </qresource>\n</RCC>\n")
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}.qrc" CONTENT "${_qrc}")
  add_custom_target(${name}_translations DEPENDS ${_qm_files})
  set(${qrc_var} "${CMAKE_CURRENT_BINARY_DIR}/${name}.qrc" PARENT_SCOPE)
endfunction()
