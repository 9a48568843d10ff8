# The server core: the filter, the device names and the served library's operations without a
# network; the accept loop on real TCP in a namespace of its own.
benchtalk_add_test(serve_core_test SOURCES serve_core_test.cpp LIBS serve_core
    ENV "BENCHTALK_SIM_CONFIG=")
target_compile_definitions(serve_core_test PRIVATE
    BENCHTALK_SIMULATED_LIBRARY="$<TARGET_FILE:simvisa>"
    BENCHTALK_PARTIAL_LIBRARY="$<TARGET_FILE:partial_visa>")
add_dependencies(serve_core_test simvisa partial_visa)

benchtalk_add_network_test(serve_listener_test SOURCES serve_listener_test.cpp LIBS serve_core)

benchtalk_add_test(serve_device_numbers_test SOURCES serve_device_numbers_test.cpp
    LIBS serve_core)

# The mDNS announcement: where it announces; then, with a daemon of its own
# (serve_mdns_test.sh), found by our library's LAN search. Skipped (77) where Avahi's daemon or
# a D-Bus daemon is missing.
if(TARGET visa_library_shared)
    benchtalk_add_test(serve_mdns_units_test SOURCES serve_mdns_test.cpp LIBS serve_core
        ENV "BENCHTALK_VISA_CONFIG=")
    target_include_directories(serve_mdns_units_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(serve_mdns_units_test PRIVATE
        BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(serve_mdns_units_test visa_library_shared)
    add_test(NAME serve_mdns_test
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
                ${CMAKE_CURRENT_LIST_DIR}/serve_mdns_test.sh $<TARGET_FILE:serve_mdns_units_test>)
    set_tests_properties(serve_mdns_test PROPERTIES SKIP_RETURN_CODE 77
        ENVIRONMENT "BENCHTALK_VISA_CONFIG=")
endif()
