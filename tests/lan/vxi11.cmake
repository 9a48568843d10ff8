# VXI-11: the codec against byte strings written from the protocol's definitions, and the client
# against a scripted server of its own (well-behaved and hostile) in a private namespace.
benchtalk_add_test(vxi11_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxi11_codec_test.cpp
                   LIBS tcpip_vxi11)
benchtalk_add_network_test(vxi11_client_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxi11_client_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/scripted_rpc_server.cpp
    LIBS tcpip_vxi11)
benchtalk_add_network_test(vxi11_broadcast_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxi11_broadcast_test.cpp
    LIBS tcpip_vxi11)
benchtalk_add_network_test(vxi11_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxi11_capture_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/scripted_rpc_server.cpp
    LIBS tcpip_vxi11)

# The same table through PyVISA on BenchTalk's library and on pyvisa-py, Debian's interpreter.
find_program(BENCHTALK_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TARGET visa_library_shared AND BENCHTALK_DEBIAN_PYTHON)
    set(vxi11_pyvisa_environment
        "BENCHTALK_VXI11_SERVER=$<TARGET_FILE:vxi11_server>"
        "PYTHONDONTWRITEBYTECODE=1")
    if(BENCHTALK_SANITIZE)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND vxi11_pyvisa_environment "LD_PRELOAD=${asan_runtime}"
             "ASAN_OPTIONS=detect_leaks=0" "PYTHONMALLOC=malloc")
    endif()
    foreach(row "ours=$<TARGET_FILE:visa_library_shared>" "pyvisa_py=@py")
        string(REGEX REPLACE "=.*" "" label "${row}")
        string(REGEX REPLACE "^[^=]*=" "" backend "${row}")
        add_test(NAME vxi11_pyvisa_${label}_test
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
                         ${BENCHTALK_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/vxi11_pyvisa_test.py)
        set_tests_properties(vxi11_pyvisa_${label}_test PROPERTIES TIMEOUT 120
            SKIP_RETURN_CODE 77 ENVIRONMENT
            "BENCHTALK_VXI11_BACKEND=${backend};${vxi11_pyvisa_environment}")
    endforeach()
endif()

# Sessions on BenchTalk's library, loaded as a client loads it, against the emulated instrument.
if(TARGET visa_library_shared)
    benchtalk_add_network_test(vxi11_session_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxi11_session_test.cpp
        LIBS lan_vxi11_server tcpip_vxi11 visa_server)
    target_include_directories(vxi11_session_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(vxi11_session_test PRIVATE
        BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(vxi11_session_test visa_library_shared)
    set_tests_properties(vxi11_session_test PROPERTIES TIMEOUT 120)
endif()

# liblxi's VXI-11 client, a peer, against the same emulated instrument.
find_program(BENCHTALK_LXI lxi)
if(BENCHTALK_LXI)
    add_test(NAME vxi11_lxi_peer_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
                     ${CMAKE_CURRENT_LIST_DIR}/vxi11_lxi_test.sh $<TARGET_FILE:vxi11_server>)
    set_tests_properties(vxi11_lxi_peer_test PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()
