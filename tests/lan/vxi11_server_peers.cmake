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

# The PyVISA cases again with PyVISA 1.16 and pyvisa-py 0.8, the test peers, where they are.
set(peer_python ${PROJECT_SOURCE_DIR}/../shared/peers/python)
if(BENCHTALK_DEBIAN_PYTHON AND TARGET vxi11_server AND EXISTS ${peer_python}/pyvisa-py-0.8.1)
    add_test(NAME vxi11_server_peers_newer_pyvisa_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_DEBIAN_PYTHON}
                     ${CMAKE_CURRENT_LIST_DIR}/vxi11_server_peers.py)
    set_tests_properties(vxi11_server_peers_newer_pyvisa_test PROPERTIES SKIP_RETURN_CODE 77
        TIMEOUT 120 ENVIRONMENT
        "BENCHTALK_VXI11_SERVER=$<TARGET_FILE:vxi11_server>;PYTHONDONTWRITEBYTECODE=1;BENCHTALK_VXI11_PEERS=pyvisa-py;PYTHONPATH=${peer_python}/pyvisa-1.16.2:${peer_python}/pyvisa-py-0.8.1:${peer_python}/extra")
endif()
