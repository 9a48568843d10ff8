# Raw-socket sessions on BenchTalk's library against the emulated raw-socket instrument.
if(TARGET visa_library_shared)
    benchtalk_add_network_test(socket_session_test SOURCES socket_session_test.cpp
        LIBS visa_loader raw_socket_server emulated_instrument visa_server)
    target_include_directories(socket_session_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(socket_session_test PRIVATE
        BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(socket_session_test visa_library_shared)
    set_tests_properties(socket_session_test PROPERTIES TIMEOUT 120)
endif()

# A resolver that never answers, in the test's own mount and network namespaces.
if(TARGET visa_library_shared)
    benchtalk_add_network_test(socket_resolver_test SOURCES socket_resolver_test.cpp
        LIBS visa_loader raw_socket_server visa_server)
    target_include_directories(socket_resolver_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(socket_resolver_test PRIVATE
        BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(socket_resolver_test visa_library_shared)
endif()
