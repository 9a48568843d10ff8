# Finding LAN instruments: the configuration file's lines and files, the names each mDNS service
# and each way of finding gives; then, through the real library in a namespace of its own, the
# aliases, the switches and the search's bound, and mDNS against a real Avahi daemon on a bus
# and a veth pair of the test's own (discovery_mdns_test.sh).
benchtalk_add_test(discovery_units_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_config_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/discovery_names_test.cpp
    LIBS visa_config tcpip_discovery)

if(TARGET visa_library_shared)
    benchtalk_add_network_test(discovery_library_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_library_test.cpp
        LIBS visa_loader visa_server ${CMAKE_DL_LIBS}
        ENV "BENCHTALK_VISA_CONFIG=")
    target_compile_definitions(discovery_library_test PRIVATE
        BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(discovery_library_test visa_library_shared)

    # The same program's mDNS rows, with a daemon; skipped (77) where Avahi's daemon, its
    # tools or a D-Bus daemon are missing.
    add_test(NAME discovery_mdns_test
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
                ${CMAKE_CURRENT_LIST_DIR}/discovery_mdns_test.sh
                $<TARGET_FILE:discovery_library_test>)
    set_tests_properties(discovery_mdns_test PROPERTIES SKIP_RETURN_CODE 77
        ENVIRONMENT "BENCHTALK_VISA_CONFIG=")
endif()

# What a program that names instruments by alias sees through Debian's PyVISA.
find_program(BENCHTALK_DISCOVERY_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TARGET visa_library_shared AND BENCHTALK_DISCOVERY_PYTHON AND NOT BENCHTALK_SANITIZE)
    add_test(NAME discovery_pyvisa_test
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_DISCOVERY_PYTHON}
                ${CMAKE_CURRENT_LIST_DIR}/discovery_pyvisa_test.py)
    set_tests_properties(discovery_pyvisa_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
        ENVIRONMENT "BENCHTALK_VISA_LIBRARY=$<TARGET_FILE:visa_library_shared>;PYTHONDONTWRITEBYTECODE=1")
endif()
