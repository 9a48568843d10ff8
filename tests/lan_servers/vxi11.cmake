# The emulated VXI-11 instrument: a library the tests start in-process, and a program for peers.
find_package(Threads REQUIRED)
set(vxi11_server_dir ${CMAKE_CURRENT_LIST_DIR}/vxi11)
add_library(lan_vxi11_server STATIC
    ${vxi11_server_dir}/xdr.cpp
    ${vxi11_server_dir}/rpc_message.cpp
    ${vxi11_server_dir}/server_faults.cpp
    ${vxi11_server_dir}/device_names.cpp
    ${vxi11_server_dir}/device_bank.cpp
    ${vxi11_server_dir}/device_io.cpp
    ${vxi11_server_dir}/core_channel.cpp
    ${vxi11_server_dir}/interrupt_channel.cpp
    ${vxi11_server_dir}/socket_io.cpp
    ${vxi11_server_dir}/portmapper.cpp
    ${vxi11_server_dir}/reply_sender.cpp
    ${vxi11_server_dir}/vxi11_server.cpp)
target_include_directories(lan_vxi11_server PUBLIC ${vxi11_server_dir})
target_link_libraries(lan_vxi11_server PUBLIC emulated_instrument Threads::Threads)
benchtalk_warnings(lan_vxi11_server)

add_executable(vxi11_server ${vxi11_server_dir}/vxi11_server_main.cpp)
target_link_libraries(vxi11_server PRIVATE lan_vxi11_server)
benchtalk_warnings(vxi11_server)

benchtalk_add_network_test(vxi11_server_test
    SOURCES ${vxi11_server_dir}/tests/vxi11_server_test.cpp
            ${vxi11_server_dir}/tests/rpc_test_client.cpp
    LIBS lan_vxi11_server)
