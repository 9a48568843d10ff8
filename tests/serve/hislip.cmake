# The HiSLIP server: the scan that tells whether an answer is due; the server in process on the
# simulated library with our library as the client (also the ThreadSanitizer stage's); hostile
# clients; pyvisa-py and tshark's dissector as peers.
if(NOT TARGET serve_hislip)
    return()
endif()

benchtalk_add_test(serve_hislip_scanner_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hislip_scanner_test.cpp
    LIBS serve_hislip)

if(TARGET visa_library_shared)
    add_executable(serve_hislip_lock_holder ${CMAKE_CURRENT_LIST_DIR}/hislip_lock_holder.cpp)
    target_include_directories(serve_hislip_lock_holder PRIVATE ${PROJECT_SOURCE_DIR}/tests
                               ${PROJECT_SOURCE_DIR}/visaserver)
    target_link_libraries(serve_hislip_lock_holder PRIVATE visa_api ${CMAKE_DL_LIBS})
    benchtalk_warnings(serve_hislip_lock_holder)

    foreach(name serve_hislip_test serve_hislip_hostile_test)
        string(REPLACE "serve_" "" source ${name})
        benchtalk_add_network_test(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source}.cpp
            LIBS serve_hislip ${CMAKE_DL_LIBS})
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests
                                   ${CMAKE_CURRENT_LIST_DIR})
        target_compile_definitions(${name} PRIVATE
            BENCHTALK_LIBRARY="$<TARGET_FILE:visa_library_shared>"
            BENCHTALK_SIMULATED_LIBRARY="$<TARGET_FILE:simvisa>"
            BENCHTALK_LOCK_HOLDER="$<TARGET_FILE:serve_hislip_lock_holder>")
        add_dependencies(${name} visa_library_shared simvisa serve_hislip_lock_holder)
        set_tests_properties(${name} PROPERTIES TIMEOUT 120)
    endforeach()
endif()

# Independent clients on benchtalk-serve: pyvisa-py 0.8.1 (the peers) and PyVISA on our
# library on one table, and tshark's dissector on a capture of both.
find_program(BENCHTALK_SERVE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(BENCHTALK_SERVE_PYTHON AND TARGET visa_library_shared AND NOT BENCHTALK_SANITIZE
   AND EXISTS ${PROJECT_SOURCE_DIR}/../shared/peers/python/pyvisa-1.16.2)
    add_test(NAME serve_hislip_peers_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_SERVE_PYTHON}
                     ${CMAKE_CURRENT_LIST_DIR}/hislip_peers_test.py)
    set_tests_properties(serve_hislip_peers_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
        ENVIRONMENT "BENCHTALK_SERVE=$<TARGET_FILE:benchtalk-serve>;BENCHTALK_SIMULATED_LIBRARY=$<TARGET_FILE:simvisa>;BENCHTALK_PYVISA_LIBRARY=$<TARGET_FILE:visa_library_shared>;PYTHONDONTWRITEBYTECODE=1")
endif()
