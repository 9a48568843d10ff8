# benchtalk_warnings(target): the project's warning set, errors when BENCHTALK_WERROR is on.
function(benchtalk_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${BENCHTALK_WERROR}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                               -Wsign-conversion -Wshadow
                               $<$<BOOL:${BENCHTALK_WERROR}>:-Werror>)
    endif()
endfunction()
