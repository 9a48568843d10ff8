# GoogleTest for the tests: the installed package, or built here from its sources when
# BENCHTALK_GTEST_SOURCE_DIR names them (a cross build has no package for its target).
set(BENCHTALK_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build instead of finding a package")

if(BENCHTALK_GTEST_SOURCE_DIR)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${BENCHTALK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
    find_package(GTest REQUIRED)
endif()
