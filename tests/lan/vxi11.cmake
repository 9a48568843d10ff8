# VXI-11: the codec against byte strings written from the protocol's definitions, and the client
# against a scripted server of its own (well-behaved and hostile) in a private namespace.
benchtalk_add_test(vxi11_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxi11_codec_test.cpp
                   LIBS tcpip_vxi11)
