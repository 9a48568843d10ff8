# The server's VXI-11 side: its codec against byte strings (serve_vxi11_codec_test); on the
# simulated instruments, in a private network namespace, our own library and raw RPC as clients
# (serve_vxi11_test); the peers, pyvisa-py, lxi and tshark,
# on the same served instruments (serve_vxi11_peers_test).
if(NOT TARGET serve_vxi11)
    return()
endif()
add_library(serve_vxi11_bench STATIC ${CMAKE_CURRENT_LIST_DIR}/serve_vxi11_bench.cpp)
target_link_libraries(serve_vxi11_bench PUBLIC serve_vxi11)
target_include_directories(serve_vxi11_bench PUBLIC ${CMAKE_CURRENT_LIST_DIR})
benchtalk_warnings(serve_vxi11_bench)

benchtalk_add_test(serve_vxi11_codec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_vxi11_codec_test.cpp LIBS serve_vxi11)

if(TARGET visa_library_shared)
    benchtalk_add_network_test(serve_vxi11_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_vxi11_test.cpp LIBS serve_vxi11_bench
        ENV "BENCHTALK_SIM_CONFIG=")
    target_compile_definitions(serve_vxi11_test PRIVATE
        BENCHTALK_SIMULATED_LIBRARY="$<TARGET_FILE:simvisa>"
        BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(serve_vxi11_test simvisa visa_library_shared)
    set_tests_properties(serve_vxi11_test PROPERTIES TIMEOUT 120)
endif()

add_executable(serve_vxi11_server ${CMAKE_CURRENT_LIST_DIR}/serve_vxi11_server_main.cpp)
target_link_libraries(serve_vxi11_server PRIVATE serve_vxi11_bench)
benchtalk_warnings(serve_vxi11_server)
add_dependencies(serve_vxi11_server simvisa)

find_program(BENCHTALK_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(BENCHTALK_DEBIAN_PYTHON)
    add_test(NAME serve_vxi11_peers_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_DEBIAN_PYTHON}
                     ${CMAKE_CURRENT_LIST_DIR}/serve_vxi11_peers.py)
    set_tests_properties(serve_vxi11_peers_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
        ENVIRONMENT "BENCHTALK_SERVE_VXI11=$<TARGET_FILE:serve_vxi11_server>;BENCHTALK_SIMULATED_LIBRARY=$<TARGET_FILE:simvisa>;BENCHTALK_SIM_CONFIG=;PYTHONDONTWRITEBYTECODE=1")
endif()
