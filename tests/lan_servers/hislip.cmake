# The emulated HiSLIP instrument: a library the C tests serve from in their own process, and a
find_package(Threads REQUIRED)
# program for peers (PyVISA's pyvisa-py, tshark captures) and the benchmark.
add_library(hislip_server STATIC ${CMAKE_CURRENT_LIST_DIR}/hislip/hislip_server.cpp)
target_include_directories(hislip_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/hislip)
target_link_libraries(hislip_server PUBLIC emulated_instrument Threads::Threads)
benchtalk_warnings(hislip_server)

add_executable(benchtalk-hislip-server ${CMAKE_CURRENT_LIST_DIR}/hislip/hislip_server_main.cpp)
target_link_libraries(benchtalk-hislip-server PRIVATE hislip_server)
benchtalk_warnings(benchtalk-hislip-server)
