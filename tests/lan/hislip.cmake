# HiSLIP: the emulated server checked by an independent client (pyvisa-py 0.8.1 through PyVISA
# 1.16.2, the peers), and our client against the server.
find_program(BENCHTALK_HISLIP_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(BENCHTALK_HISLIP_PYTHON AND EXISTS ${PROJECT_SOURCE_DIR}/../shared/peers/python/pyvisa-1.16.2)
    add_test(NAME hislip_server_peer_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_HISLIP_PYTHON}
                     ${PROJECT_SOURCE_DIR}/tests/pyvisa/hislip_peer_test.py)
    set_tests_properties(hislip_server_peer_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
        ENVIRONMENT "BENCHTALK_HISLIP_SERVER=$<TARGET_FILE:benchtalk-hislip-server>;PYTHONDONTWRITEBYTECODE=1")
    # PyVISA on our library, beside pyvisa-py on the same rows, and tshark's look at our traffic.
    if(TARGET visa_library_shared AND NOT BENCHTALK_SANITIZE)
        add_test(NAME hislip_pyvisa_test
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_HISLIP_PYTHON}
                         ${PROJECT_SOURCE_DIR}/tests/pyvisa/hislip_library_test.py)
        set_tests_properties(hislip_pyvisa_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
            ENVIRONMENT "BENCHTALK_HISLIP_SERVER=$<TARGET_FILE:benchtalk-hislip-server>;BENCHTALK_PYVISA_LIBRARY=$<TARGET_FILE:visa_library_shared>;PYTHONDONTWRITEBYTECODE=1")
    endif()
endif()

if(TARGET visa_library_shared)
    benchtalk_add_network_test(hislip_library_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/hislip_library_test.cpp
        LIBS hislip_server emulated_instrument visa_api ${CMAKE_DL_LIBS})
    target_include_directories(hislip_library_test PRIVATE ${PROJECT_SOURCE_DIR}/tests
                               ${PROJECT_SOURCE_DIR}/visaserver)
    target_compile_definitions(hislip_library_test PRIVATE
        BENCHTALK_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(hislip_library_test visa_library_shared)
endif()

if(TARGET visa_library_shared)
    benchtalk_add_network_test(hislip_hostile_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/hislip_hostile_test.cpp
        LIBS visa_api ${CMAKE_DL_LIBS})
    target_include_directories(hislip_hostile_test PRIVATE ${PROJECT_SOURCE_DIR}/tests
                               ${PROJECT_SOURCE_DIR}/visaserver)
    target_compile_definitions(hislip_hostile_test PRIVATE
        BENCHTALK_LIBRARY="$<TARGET_FILE:visa_library_shared>")
    add_dependencies(hislip_hostile_test visa_library_shared)
endif()
