# What `cmake --install` puts where, and the Debian package (`cpack -G DEB`).
#
# The binary finds its templates/ and static/ in VELTO_DATA_DIR, compiled in
# (DATA_DIR overrides it at run time). For the package, configure with
# -DCMAKE_INSTALL_PREFIX=/usr: the package installs under the same prefix,
# with the settings in /etc and the working directory in /var/lib. The
# settings and state paths are absolute: stage an install with DESTDIR.

set(CMAKE_INSTALL_DOCDIR "share/doc/velto-chat" CACHE PATH "Documentation")
include(GNUInstallDirs)
# Empty: PREFIX/share/velto-chat, worked out at every configure, so a build
# tree configured again with another prefix installs where it compiles in.
set(VELTO_DATA_DIR "" CACHE PATH
    "Where the installed service finds templates/ and static/ (empty: PREFIX/share/velto-chat)")
if(VELTO_DATA_DIR)
  set(velto_data_dir "${VELTO_DATA_DIR}")
else()
  set(velto_data_dir "${CMAKE_INSTALL_FULL_DATADIR}/velto-chat")
endif()
target_compile_definitions(velto_app PRIVATE VELTO_DATA_DIR="${velto_data_dir}")

# static/vendor/ is not in git (scripts/vendor-widget makes it): an install
# without it would give a widget that looks alive and does nothing.
install(CODE "
  foreach(f static/vendor/marked.js static/vendor/purify.js)
    if(NOT EXISTS \"${CMAKE_SOURCE_DIR}/\${f}\")
      message(FATAL_ERROR \"${CMAKE_SOURCE_DIR}/\${f} is missing: run scripts/vendor-widget (after npm ci) first\")
    endif()
  endforeach()")

install(TARGETS velto-chat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/templates ${CMAKE_SOURCE_DIR}/static
        DESTINATION ${velto_data_dir}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(EXISTS ${CMAKE_SOURCE_DIR}/migrations)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/migrations/ DESTINATION ${velto_data_dir}/migrations
          FILES_MATCHING PATTERN "*.sql")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/docs/operations.md ${CMAKE_SOURCE_DIR}/docs/configuration.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

configure_file(${CMAKE_SOURCE_DIR}/packaging/velto-chat.service.in
               ${CMAKE_BINARY_DIR}/packaging/velto-chat.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velto-chat.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velto-chat.env
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velto-chat
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# The working directory's .env.production, which the service reads itself.
file(CREATE_LINK ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velto-chat/velto-chat.env
     ${CMAKE_BINARY_DIR}/packaging/.env.production SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/.env.production
        DESTINATION ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/velto-chat)

set(CPACK_PACKAGE_NAME velto-chat)
set(CPACK_PACKAGE_VERSION "0.1.0" CACHE STRING "Package version")
set(CPACK_PACKAGE_CONTACT "velto-chat operators <ops@velto.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Chat widget backend (SSE chat endpoint, widget pages, tools)")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)  # the debug info stays in the build tree
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the shared libraries' packages, from the binary
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")  # groupadd/useradd in postinst
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-client")  # applies the migrations
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server, nginx")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/velto-chat/velto-chat.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
