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
