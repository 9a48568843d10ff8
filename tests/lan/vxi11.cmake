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
