# Run by `cmake --install` and by CPack: writes the manual page for the prefix being installed
# to, so its paths are those of this install (/usr in the package, /usr/local or --prefix from
# source), then installs it gzipped; the same for the LAN server's page. Set by
# packaging/CMakeLists.txt: benchtalk_manual_source, benchtalk_serve_manual_source (empty
# where the server is not built), benchtalk_manual_build, and the folders below the prefix.
set(BENCHTALK_MAN_SIMVISA_DIR "${CMAKE_INSTALL_PREFIX}/${benchtalk_simvisa_dir}")
set(BENCHTALK_MAN_LIBDIR "${CMAKE_INSTALL_PREFIX}/${benchtalk_libdir}")
set(BENCHTALK_MAN_UDEV_RULES_DIR "${CMAKE_INSTALL_PREFIX}/${benchtalk_udev_rules_dir}")
# The command alone where its folder is on the usual PATH, else by its path.
if("${CMAKE_INSTALL_PREFIX}/${benchtalk_bindir}" MATCHES "^/usr(/local)?/bin$")
    set(BENCHTALK_MAN_COMMAND benchtalk)
else()
    set(BENCHTALK_MAN_COMMAND "${CMAKE_INSTALL_PREFIX}/${benchtalk_bindir}/benchtalk")
endif()

configure_file("${benchtalk_manual_source}" "${benchtalk_manual_build}/benchtalk.1" @ONLY)
# -n keeps the time stamp out, so installing again gives the same bytes.
execute_process(COMMAND gzip -9 -n -f "${benchtalk_manual_build}/benchtalk.1"
                COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${benchtalk_manual_build}/benchtalk.1.gz"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/${benchtalk_mandir}/man1")

# The LAN server's page, where it is built.
if(benchtalk_serve_manual_source)
    set(BENCHTALK_MAN_VERSION "${benchtalk_version}")
    set(BENCHTALK_MAN_DOCDIR "${CMAKE_INSTALL_PREFIX}/${benchtalk_docdir}")
    configure_file("${benchtalk_serve_manual_source}" "${benchtalk_manual_build}/benchtalk-serve.1"
                   @ONLY)
    execute_process(COMMAND gzip -9 -n -f "${benchtalk_manual_build}/benchtalk-serve.1"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL "${benchtalk_manual_build}/benchtalk-serve.1.gz"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/${benchtalk_mandir}/man1")
endif()
