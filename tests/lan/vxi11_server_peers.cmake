# Peers on the emulated VXI-11 instrument (pyvisa-py, lxi, tshark), in a private network
# namespace; Debian's interpreter, the one python3-pyvisa-py is installed for.
find_program(BENCHTALK_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(BENCHTALK_DEBIAN_PYTHON AND TARGET vxi11_server)
    add_test(NAME vxi11_server_peers_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_DEBIAN_PYTHON}
                     ${CMAKE_CURRENT_LIST_DIR}/vxi11_server_peers.py)
    set_tests_properties(vxi11_server_peers_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
        ENVIRONMENT "BENCHTALK_VXI11_SERVER=$<TARGET_FILE:vxi11_server>;PYTHONDONTWRITEBYTECODE=1")
endif()
