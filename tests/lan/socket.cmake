# Raw-socket sessions on BenchTalk's library against the emulated raw-socket instrument.
if(TARGET visa_library_shared)
    foreach(test socket_session_test socket_connections_test)
        benchtalk_add_network_test(${test} SOURCES ${test}.cpp
            LIBS visa_loader raw_socket_server emulated_instrument visa_server tcpip_net)
        target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
        target_compile_definitions(${test} PRIVATE
            BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>")
        add_dependencies(${test} visa_library_shared)
        set_tests_properties(${test} PROPERTIES TIMEOUT 120)
    endforeach()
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

# The same table through PyVISA on BenchTalk's library and on pyvisa-py, Debian's interpreter.
find_program(BENCHTALK_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TARGET visa_library_shared AND BENCHTALK_DEBIAN_PYTHON)
    set(socket_pyvisa_environment
        "BENCHTALK_RAW_SERVER=$<TARGET_FILE:raw_socket_server_cli>" "PYTHONDONTWRITEBYTECODE=1")
    if(BENCHTALK_SANITIZE)
        # The interpreter is not instrumented: the sanitizer's runtime goes first, and Python's
        # own allocations are not ours to judge.
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND socket_pyvisa_environment "LD_PRELOAD=${asan_runtime}"
             "ASAN_OPTIONS=detect_leaks=0" "PYTHONMALLOC=malloc")
    endif()
    set(socket_pyvisa_backends "ours=$<TARGET_FILE:visa_library_shared>" "pyvisa_py=@py")
    foreach(row ${socket_pyvisa_backends})
        string(REGEX REPLACE "=.*" "" label "${row}")
        string(REGEX REPLACE "^[^=]*=" "" backend "${row}")
        add_test(NAME socket_pyvisa_${label}_test
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
                         ${BENCHTALK_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/socket_pyvisa_test.py)
        set_tests_properties(socket_pyvisa_${label}_test PROPERTIES TIMEOUT 120
            SKIP_RETURN_CODE 77 ENVIRONMENT
            "BENCHTALK_SOCKET_BACKEND=${backend};${socket_pyvisa_environment}")
    endforeach()
endif()

# liblxi's raw-socket client, a peer, against the same emulated instrument.
find_program(BENCHTALK_LXI lxi)
if(BENCHTALK_LXI)
    add_test(NAME socket_lxi_peer_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
                     ${CMAKE_CURRENT_SOURCE_DIR}/socket_lxi_test.sh
                     $<TARGET_FILE:raw_socket_server_cli>)
    set_tests_properties(socket_lxi_peer_test PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()
