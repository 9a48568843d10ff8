# Run by `cmake --install` and by CPack: writes the manual page for the prefix being installed
# to, so its paths are those of this install (/usr in the package, /usr/local or --prefix from
# source), then installs it gzipped. Set by packaging/CMakeLists.txt: benchtalk_manual_source,
# benchtalk_manual_build, and the folders below the prefix.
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
