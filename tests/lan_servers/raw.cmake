# The emulated raw-socket instrument: a library for the C++ tests, and a program for the
# Python tests, the peers and the benchmark.
find_package(Threads REQUIRED)
add_library(raw_socket_server STATIC raw/raw_socket_server.cpp raw/message_framer.cpp)
target_include_directories(raw_socket_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/raw)
target_link_libraries(raw_socket_server PUBLIC emulated_instrument Threads::Threads)
benchtalk_warnings(raw_socket_server)

add_executable(raw_socket_server_cli raw/raw_socket_server_main.cpp)
set_target_properties(raw_socket_server_cli PROPERTIES OUTPUT_NAME raw_socket_server)
target_link_libraries(raw_socket_server_cli PRIVATE raw_socket_server)
benchtalk_warnings(raw_socket_server_cli)
