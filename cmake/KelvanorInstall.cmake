# Install rules and the Debian packages. `cmake --install <build> --prefix <root>` puts the
# suite down in the same layout as the packages under /usr (kelvanor_layout.h):
#
#   bin/                                  the programs
#   lib/<multiarch>/pkcs11/               kelvanor-pkcs11-64.so (+ kelvanor-pkcs11.so, a link)
#   share/p11-kit/modules/kelvanor.module the module's registration for p11-kit programs
#   share/kelvanor/languages/             the token host's language tables
#   share/applications/, share/icons/hicolor/scalable/apps/, share/man/man1/, share/man/man7/
#   share/doc/kelvanor-pkcs11/            copyright, changelog, the user's guide (README.md.gz)
#   share/doc/kelvanor-desktop/           copyright, changelog
#   etc/xdg/autostart/ (/etc/xdg/autostart under /usr)  the monitor's autostart entry
#
# Every file belongs to one of two install components, one Debian package each:
#   pkcs11   kelvanor-pkcs11: the module, its registration, kelvanor-cardinfo and
#            kelvanor-selftest (nothing of Qt)
#   desktop  kelvanor-desktop: the token host and extension, the monitor, the CAN
#            application and the manager; it depends on kelvanor-pkcs11
# Programs of later deliverables are installed once their targets exist.
# `cmake --build <build> --target deliverables` builds exactly what is installed.
include_guard(GLOBAL)

set(_pkg "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
set(_gen "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_gen}")

set(KELVANOR_PROGRAMS kelvanor-cardinfo kelvanor-selftest)
set(_desktop_programs)
foreach(_program kelvanor-ctkapp kelvanor-ctk kelvanor-monitor kelvanor-can kelvanor-manager)
  if(TARGET ${_program})
    list(APPEND KELVANOR_PROGRAMS ${_program})
    list(APPEND _desktop_programs ${_program})
  endif()
endforeach()
add_custom_target(deliverables DEPENDS kelvanor-pkcs11 ${KELVANOR_PROGRAMS})

install(TARGETS kelvanor-cardinfo kelvanor-selftest RUNTIME DESTINATION bin COMPONENT pkcs11)
install(TARGETS ${_desktop_programs} RUNTIME DESTINATION bin COMPONENT desktop)
install(TARGETS kelvanor-pkcs11 LIBRARY DESTINATION "${KELVANOR_PKCS11_SUBDIR}" COMPONENT pkcs11
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "$<TARGET_FILE_DIR:kelvanor-pkcs11>/kelvanor-pkcs11.so" DESTINATION "${KELVANOR_PKCS11_SUBDIR}"
  COMPONENT pkcs11)
install(DIRECTORY "${KELVANOR_CTK_LANGUAGES_DIR}/" DESTINATION "${KELVANOR_DATA_SUBDIR}/languages"
  COMPONENT desktop FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The p11-kit registration names the module by its absolute path under the prefix the
# install goes to (known only then: --prefix may differ from the configured one).
install(CODE "
  set(_module \"\${CMAKE_INSTALL_PREFIX}/${KELVANOR_PKCS11_SUBDIR}/${KELVANOR_PKCS11_FILE}\")
  file(WRITE \"${_gen}/kelvanor.module\" \"# The Kelvanor smart-card module, for every p11-kit aware program.\\nmodule: \${_module}\\ncritical: no\\n\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/p11-kit/modules\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${_gen}/kelvanor.module\")
" COMPONENT pkcs11)

install(FILES "${_pkg}/icons/kelvanor.svg" DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
foreach(_entry kelvanor-manager kelvanor-can)
  if(TARGET ${_entry})
    install(FILES "${_pkg}/${_entry}.desktop" DESTINATION share/applications COMPONENT desktop)
  endif()
endforeach()
# The autostart entry belongs in /etc/xdg/autostart for a /usr install, else under the prefix.
if(TARGET kelvanor-monitor)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(_etc \"/etc\")
    else()
      set(_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${_etc}/xdg/autostart\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${_pkg}/kelvanor-monitor.desktop\")
  " COMPONENT desktop)
endif()

# Manual pages, the changelog and the user's guide, compressed as Debian wants them (gzip -9n:
# no name, no time).
find_program(KELVANOR_GZIP gzip REQUIRED)
set(_compressed)
function(_kelvanor_gzip source name)
  add_custom_command(OUTPUT "${_gen}/${name}.gz"
    COMMAND "${KELVANOR_GZIP}" -9n -c "${source}" > "${_gen}/${name}.gz"
    DEPENDS "${source}")
  set(_compressed ${_compressed} "${_gen}/${name}.gz" PARENT_SCOPE)
endfunction()
foreach(_page ${KELVANOR_PROGRAMS})
  set(_component pkcs11)
  if(_page IN_LIST _desktop_programs)
    set(_component desktop)
  endif()
  _kelvanor_gzip("${_pkg}/man/${_page}.1" "${_page}.1")
  install(FILES "${_gen}/${_page}.1.gz" DESTINATION share/man/man1 COMPONENT ${_component})
endforeach()
_kelvanor_gzip("${_pkg}/man/kelvanor-pkcs11.7" kelvanor-pkcs11.7)
install(FILES "${_gen}/kelvanor-pkcs11.7.gz" DESTINATION share/man/man7 COMPONENT pkcs11)
_kelvanor_gzip("${_pkg}/changelog" changelog)
_kelvanor_gzip("${CMAKE_CURRENT_SOURCE_DIR}/README.md" README.md)
add_custom_target(kelvanor_packaging_files ALL DEPENDS ${_compressed})
add_dependencies(deliverables kelvanor_packaging_files)
install(FILES "${_gen}/changelog.gz" "${_pkg}/copyright" "${_gen}/README.md.gz"
  DESTINATION share/doc/kelvanor-pkcs11 COMPONENT pkcs11)
if(_desktop_programs)
  install(FILES "${_gen}/changelog.gz" "${_pkg}/copyright" DESTINATION share/doc/kelvanor-desktop
    COMPONENT desktop)
endif()

# ---------------------------------------------------------------- the Debian packages
# cpack -G DEB (scripts/package.sh): one package per install component, installed under /usr.
# Both replace the single "kelvanor" package of 1.0.12.2306 and earlier, whose files they now
# hold (Breaks/Replaces up to that version).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvanor)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Kelvanor developers <developers@kelvanor.invalid>")
# Each component's description starts with its own summary line (no shared summary is set).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_ALL pkcs11)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(_old_package "kelvanor (<< ${PROJECT_VERSION}.1~)")
set(CPACK_DEBIAN_PACKAGE_BREAKS "${_old_package}")
set(CPACK_DEBIAN_PACKAGE_REPLACES "${_old_package}")

# The module and the command-line tools: what they link (dpkg-shlibdeps), the PC/SC service,
# and p11-kit for the registration to mean anything.
set(CPACK_DEBIAN_PKCS11_PACKAGE_NAME kelvanor-pkcs11)
set(CPACK_DEBIAN_PKCS11_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PKCS11_PACKAGE_DEPENDS "pcscd")
set(CPACK_DEBIAN_PKCS11_PACKAGE_RECOMMENDS "p11-kit, libccid")
# pkcs11-tool (the user's guide's first checks and signing by hand). Only suggested: the package
# also registers OpenSC's own module with p11-kit, which the suite does not need.
set(CPACK_DEBIAN_PKCS11_PACKAGE_SUGGESTS "opensc")
set(CPACK_COMPONENT_PKCS11_DESCRIPTION "smart-card middleware: the PKCS#11 module and tools
Makes the Kelvanor signature cards (KELVANOR_SARV, KELVANOR_SARV_II,
KELVANOR_TOVU and the contactless KELVANOR_TOVU_CL) usable for login and
signatures in every PKCS#11 program: the module kelvanor-pkcs11-64.so,
registered with p11-kit (browsers, GnuTLS and NSS programs find it), and the
command-line tools kelvanor-cardinfo and kelvanor-selftest. Other cards,
national identity cards among them, are not read.")

if(_desktop_programs)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kelvanor-desktop)
  set(CPACK_COMPONENT_DESKTOP_DEPENDS pkcs11)
  set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "smart-card middleware: the desktop programs
The desktop side of the Kelvanor smart-card middleware: the card monitor in
the tray, the CAN window of contactless cards, the card manager (PINs,
certificates, browser integration) and the token host.")
  if(TARGET kelvanor-manager)
    # The QML modules the manager's pages import (keep in step with manager/qml/).
    string(CONCAT CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "qml-module-qtquick2, qml-module-qtquick-window2,"
      " qml-module-qtquick-controls2, qml-module-qtquick-templates2, qml-module-qt-labs-platform, libqt5svg5")
  endif()
  if(TARGET kelvanor-can)
    # The remembered CAN lives in the user's Secret Service.
    set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
  endif()
  if(TARGET kelvanor-monitor AND KELVANOR_UPDATER)
    # The updater installs a release's two packages through pkexec apt-get.
    if(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS)
      string(APPEND CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS ", pkexec")
    else()
      set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "pkexec")
    endif()
  endif()
  if(TARGET kelvanor-monitor)
    file(WRITE "${_gen}/conffiles" "/etc/xdg/autostart/kelvanor-monitor.desktop\n")
    set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA "${_gen}/conffiles")
  endif()
endif()
include(CPack)
