# benchtalk_visa32_def(<file> [WITHOUT <operation>...]): writes a .def file that exports the
# app's operations of the list (visa/visa_operations.h) by their VISA32.DLL ordinals, and by
# ordinal only; WITHOUT leaves those out, for a stand-in that lacks them. The list is read by the
# compiler's own preprocessor, so the file holds exactly what the code is built from; it is
# written again whenever the list changes.
set(BENCHTALK_VISA_OPERATIONS_HEADER ${CMAKE_CURRENT_LIST_DIR}/../visa/visa_operations.h)

function(benchtalk_visa32_def file)
    cmake_parse_arguments(ARG "" "" "WITHOUT" ${ARGN})
    get_filename_component(list_dir ${BENCHTALK_VISA_OPERATIONS_HEADER} DIRECTORY)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/visa32_def_exports.cpp)
    file(WRITE ${source}
         "#include \"visa_operations.h\"\n"
         "#define BENCHTALK_DEF_EXPORT(context, name, operation, method, ordinal, ...) "
         "BENCHTALK_EXPORT name ordinal\n"
         "BENCHTALK_VISA_OPERATIONS(BENCHTALK_DEF_EXPORT, BENCHTALK_VISA_SKIP, )\n")
    if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
        set(preprocess /nologo /EP /I${list_dir} ${source})
    else()
        set(preprocess -E -P -I${list_dir} ${source})
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${preprocess} OUTPUT_VARIABLE expanded
                    ERROR_VARIABLE errors RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "benchtalk_visa32_def: the list did not preprocess:\n${errors}")
    endif()
    string(REGEX MATCHALL "BENCHTALK_EXPORT [A-Za-z0-9_]+ [0-9]+" exports "${expanded}")
    if(NOT exports)
        message(FATAL_ERROR "benchtalk_visa32_def: no operation in the list:\n${expanded}")
    endif()

    string(CONCAT text "; Made from visa/visa_operations.h by cmake/BenchTalkVisa32Def.cmake: the ordinals\n"
                  "; VISA's users resolve, and by ordinal only, no names.\n")
    if(ARG_WITHOUT)
        string(APPEND text "; Without ${ARG_WITHOUT}.\n")
    endif()
    string(APPEND text "LIBRARY VISA32\nEXPORTS\n")
    set(left_out ${ARG_WITHOUT})
    foreach(export IN LISTS exports)
        string(REPLACE " " ";" fields "${export}")
        list(GET fields 1 name)
        list(GET fields 2 ordinal)
        if(name IN_LIST ARG_WITHOUT)
            list(REMOVE_ITEM left_out ${name})
            continue()
        endif()
        string(LENGTH "${name}" length)
        set(pad " ")
        if(length LESS 16)
            math(EXPR padding "16 - ${length}")
            string(REPEAT " " ${padding} pad)
        endif()
        string(APPEND text "    ${name}${pad}@${ordinal} NONAME\n")
    endforeach()
    if(left_out)
        message(FATAL_ERROR "benchtalk_visa32_def: ${left_out} not among the app's operations")
    endif()
    # Written only when it changes, so the libraries built with it are not linked again.
    set(before "")
    if(EXISTS ${file})
        file(READ ${file} before)
    endif()
    if(NOT before STREQUAL text)
        file(WRITE ${file} "${text}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${BENCHTALK_VISA_OPERATIONS_HEADER})
endfunction()
