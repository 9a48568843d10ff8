# Windows: the Qt DLLs benchtalk.exe needs, beside it in bin/, where Windows looks first.
# The platform plugin and the style are loaded at run time, so the import table cannot name
# them; each goes in the sub-folder Qt searches beside the program, and what they import in
# turn is found with the rest. Every other DLL is found from the import tables themselves
# (windows_imports.cmake; CMake's own search lower-cases the names, so on Linux it finds no
# Qt6Core.dll).
get_target_property(benchtalk_qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
if(NOT benchtalk_qt_core)
    get_target_property(benchtalk_qt_core Qt6::Core LOCATION)
endif()
get_filename_component(benchtalk_qt_bin ${benchtalk_qt_core} DIRECTORY)
get_filename_component(benchtalk_qt_plugins ${benchtalk_qt_bin}/../plugins ABSOLUTE)

set(benchtalk_qt_plugin_files)
foreach(plugin platforms/qwindows.dll styles/qwindowsvistastyle.dll)
    if(NOT EXISTS ${benchtalk_qt_plugins}/${plugin})
        message(FATAL_ERROR "Qt for Windows lacks ${plugin} (looked in ${benchtalk_qt_plugins})")
    endif()
    get_filename_component(folder ${plugin} DIRECTORY)
    install(FILES ${benchtalk_qt_plugins}/${plugin} DESTINATION ${CMAKE_INSTALL_BINDIR}/${folder})
    list(APPEND benchtalk_qt_plugin_files ${benchtalk_qt_plugins}/${plugin})
endforeach()

install(CODE "
    execute_process(COMMAND [[${CMAKE_COMMAND}]]
        [[-DOBJDUMP=${CMAKE_OBJDUMP}]] [[-DSEARCH_DIR=${benchtalk_qt_bin}]]
        [[-DFILES=$<TARGET_FILE:benchtalk>;${benchtalk_qt_plugin_files}]]
        \"-DDESTINATION=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
        -P [[${CMAKE_CURRENT_SOURCE_DIR}/windows_imports.cmake]]
        COMMAND_ERROR_IS_FATAL ANY)
")
