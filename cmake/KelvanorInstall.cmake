# Install rules and the Debian package. `cmake --install <build> --prefix <root>` puts the
# suite down in the same layout as the package under /usr (kelvanor_layout.h):
#
#   bin/                                  the programs
#   lib/<multiarch>/pkcs11/               kelvanor-pkcs11-64.so (+ kelvanor-pkcs11.so, a link)
#   share/p11-kit/modules/kelvanor.module the module's registration for p11-kit programs
#   share/kelvanor/languages/             the token host's language tables
#   share/applications/, share/icons/hicolor/scalable/apps/, share/man/man1/
#   share/doc/kelvanor/                   copyright, changelog
#   etc/xdg/autostart/ (/etc/xdg/autostart under /usr)  the monitor's autostart entry
#
# Programs of later deliverables are installed once their targets exist.
# `cmake --build <build> --target deliverables` builds exactly what is installed.
include_guard(GLOBAL)

set(_pkg "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
set(_gen "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_gen}")

set(KELVANOR_PROGRAMS)
foreach(_program kelvanor-ctkapp kelvanor-ctk kelvanor-cardinfo kelvanor-selftest
                 kelvanor-monitor kelvanor-can kelvanor-manager)
  if(TARGET ${_program})
    list(APPEND KELVANOR_PROGRAMS ${_program})
  endif()
endforeach()
add_custom_target(deliverables DEPENDS kelvanor-pkcs11 ${KELVANOR_PROGRAMS})

install(TARGETS ${KELVANOR_PROGRAMS} RUNTIME DESTINATION bin)
install(TARGETS kelvanor-pkcs11 LIBRARY DESTINATION "${KELVANOR_PKCS11_SUBDIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "$<TARGET_FILE_DIR:kelvanor-pkcs11>/kelvanor-pkcs11.so" DESTINATION "${KELVANOR_PKCS11_SUBDIR}")
install(DIRECTORY "${KELVANOR_CTK_LANGUAGES_DIR}/" DESTINATION "${KELVANOR_DATA_SUBDIR}/languages"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The p11-kit registration names the module by its absolute path under the prefix the
# install goes to (known only then: --prefix may differ from the configured one).
install(CODE "
  set(_module \"\${CMAKE_INSTALL_PREFIX}/${KELVANOR_PKCS11_SUBDIR}/${KELVANOR_PKCS11_FILE}\")
  file(WRITE \"${_gen}/kelvanor.module\" \"# The Kelvanor smart-card module, for every p11-kit aware program.\\nmodule: \${_module}\\ncritical: no\\n\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/p11-kit/modules\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${_gen}/kelvanor.module\")
")

install(FILES "${_pkg}/icons/kelvanor.svg" DESTINATION share/icons/hicolor/scalable/apps)
foreach(_entry kelvanor-manager kelvanor-can)
  if(TARGET ${_entry})
    install(FILES "${_pkg}/${_entry}.desktop" DESTINATION share/applications)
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
  ")
endif()

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n: no name, no time).
find_program(KELVANOR_GZIP gzip REQUIRED)
set(_compressed)
foreach(_page kelvanor-cardinfo kelvanor-selftest kelvanor-ctkapp kelvanor-ctk
              kelvanor-monitor kelvanor-can kelvanor-manager)
  if(TARGET ${_page})
    add_custom_command(OUTPUT "${_gen}/${_page}.1.gz"
      COMMAND "${KELVANOR_GZIP}" -9n -c "${_pkg}/man/${_page}.1" > "${_gen}/${_page}.1.gz"
      DEPENDS "${_pkg}/man/${_page}.1")
    list(APPEND _compressed "${_gen}/${_page}.1.gz")
    install(FILES "${_gen}/${_page}.1.gz" DESTINATION share/man/man1)
  endif()
endforeach()
add_custom_command(OUTPUT "${_gen}/changelog.gz"
  COMMAND "${KELVANOR_GZIP}" -9n -c "${_pkg}/changelog" > "${_gen}/changelog.gz"
  DEPENDS "${_pkg}/changelog")
list(APPEND _compressed "${_gen}/changelog.gz")
add_custom_target(kelvanor_packaging_files ALL DEPENDS ${_compressed})
add_dependencies(deliverables kelvanor_packaging_files)
install(FILES "${_gen}/changelog.gz" "${_pkg}/copyright" DESTINATION share/doc/kelvanor)

# ---------------------------------------------------------------- the Debian package
# cpack -G DEB in a tree configured with -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvanor)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Kelvanor developers <developers@kelvanor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smart-card middleware for identity and signature cards")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Makes national identity cards and Kelvanor signature cards usable for login
and signatures: a PKCS#11 module registered with p11-kit (browsers, GnuTLS and
NSS programs find it), the token host, and the desktop tools.")
set(CPACK_DEBIAN_FILE_NAME "kelvanor_${PROJECT_VERSION}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the programs need beside the libraries they link: the PC/SC service, and p11-kit
# for the registration to mean anything.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pcscd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit, libccid")
if(TARGET kelvanor-manager)
  # The QML modules the manager's pages import (keep in step with manager/qml/).
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", qml-module-qtquick2, qml-module-qtquick-window2,"
    " qml-module-qtquick-controls2, qml-module-qtquick-templates2, qml-module-qtgraphicaleffects,"
    " qml-module-qt-labs-platform, libqt5svg5")
endif()
if(TARGET kelvanor-can)
  # The remembered CAN lives in the user's Secret Service.
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", gnome-keyring | keepassxc")
endif()
set(CPACK_STRIP_FILES ON)
if(TARGET kelvanor-monitor)
  file(WRITE "${_gen}/conffiles" "/etc/xdg/autostart/kelvanor-monitor.desktop\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_gen}/conffiles")
endif()
include(CPack)
