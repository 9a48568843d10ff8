# Read by cpack before it builds the .deb. Without dpkg-shlibdeps CPack only warns and writes a
# package that lacks the libraries' dependencies: it installs, then cannot start.
if(CPACK_GENERATOR STREQUAL "DEB")
    find_program(BENCHTALK_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(NOT BENCHTALK_DPKG_SHLIBDEPS)
        message(FATAL_ERROR "dpkg-shlibdeps not found: install dpkg-dev, then run cpack again")
    endif()
endif()
