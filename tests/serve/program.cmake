# benchtalk-serve itself: its options.
benchtalk_add_test(serve_options_test SOURCES serve_options_test.cpp LIBS serve_program)

# The real program on the simulated library, reached by our library and by `lxi` (where it is
# installed) over each protocol that is built.
if(TARGET visa_library_shared)
    find_program(BENCHTALK_LXI_PROGRAM lxi)
    benchtalk_add_network_test(serve_program_test SOURCES serve_program_test.cpp
        LIBS ${CMAKE_DL_LIBS} visa_api ENV "BENCHTALK_SIM_CONFIG=;BENCHTALK_VISA_CONFIG=")
    target_include_directories(serve_program_test PRIVATE ${PROJECT_SOURCE_DIR}/tests
                               ${PROJECT_SOURCE_DIR}/visaserver)
    target_compile_definitions(serve_program_test PRIVATE
        BENCHTALK_SERVE_PROGRAM="$<TARGET_FILE:benchtalk-serve>"
        BENCHTALK_SIMULATED_LIBRARY="$<TARGET_FILE:simvisa>"
        BENCHTALK_VISA_LIBRARY="$<TARGET_FILE:visa_library_shared>"
        BENCHTALK_LXI="$<IF:$<BOOL:${BENCHTALK_LXI_PROGRAM}>,${BENCHTALK_LXI_PROGRAM},/nonexistent/lxi>")
    foreach(protocol hislip vxi11)
        if(TARGET serve_${protocol})
            string(TOUPPER ${protocol} upper)
            target_compile_definitions(serve_program_test PRIVATE BENCHTALK_SERVE_${upper})
        endif()
    endforeach()
    add_dependencies(serve_program_test benchtalk-serve simvisa visa_library_shared)
    set_tests_properties(serve_program_test PROPERTIES TIMEOUT 60)
endif()
