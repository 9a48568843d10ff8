# Run at install time: copies into DESTINATION every DLL of SEARCH_DIR that FILES import, and
# what those import in turn, found from the import tables with OBJDUMP. A name found nowhere
# there is left to Windows, whose own DLLs these are. Names match whatever their case, as on
# Windows.
cmake_minimum_required(VERSION 3.25)

file(GLOB available RELATIVE ${SEARCH_DIR} ${SEARCH_DIR}/*.dll)
set(pending ${FILES})
set(copied)
while(pending)
    list(POP_FRONT pending file)
    execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot read the import table of ${file}: ${failed}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
    foreach(entry IN LISTS names)
        string(REPLACE "DLL Name: " "" name "${entry}")
        string(TOLOWER "${name}" wanted)
        foreach(candidate IN LISTS available)
            string(TOLOWER "${candidate}" lower)
            if(lower STREQUAL wanted AND NOT candidate IN_LIST copied)
                list(APPEND copied ${candidate})
                list(APPEND pending ${SEARCH_DIR}/${candidate})
                file(INSTALL DESTINATION ${DESTINATION} TYPE SHARED_LIBRARY
                     FILES ${SEARCH_DIR}/${candidate})
            endif()
        endforeach()
    endforeach()
endwhile()
