# benchtalk-serve between two hosts, a bench host and a client host joined by a veth pair, each
# a network namespace: every client (our library, both pyvisa-py, lxi) on one table from the
# address the allow-list names, each refused at connect from one it does not, and nothing
# reached with the default, loopback only.
find_program(BENCHTALK_VETH_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(BENCHTALK_VETH_PYTHON AND TARGET serve_hislip AND TARGET serve_vxi11
   AND TARGET visa_library_shared AND NOT BENCHTALK_SANITIZE)
    add_test(NAME serve_veth_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network ${BENCHTALK_VETH_PYTHON}
                     ${CMAKE_CURRENT_LIST_DIR}/serve_veth_test.py)
    set_tests_properties(serve_veth_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
        ENVIRONMENT "BENCHTALK_SERVE=$<TARGET_FILE:benchtalk-serve>;BENCHTALK_SIMULATED_LIBRARY=$<TARGET_FILE:simvisa>;BENCHTALK_VISA_LIBRARY=$<TARGET_FILE:visa_library_shared>;PYTHONDONTWRITEBYTECODE=1")
endif()
