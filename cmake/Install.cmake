# What `make install` (cmake --install) puts under the prefix: the programs (each program's
# CMakeLists names its own), the three static libraries under lib/speechkit/ (their short names
# would clash with other libraries' in lib/), the C headers of those libraries under
# include/speechkit/, speechkit.pc and the man pages. The private C++ headers (*.hh) stay out.
install(TARGETS toolkit companion frontend
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/speechkit)
file(GLOB speechkit_public_headers CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/companion/*.h ${CMAKE_SOURCE_DIR}/frontend/*.h)
install(FILES ${speechkit_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/speechkit)

# The .pc file finds the prefix from its own place, so it stays right under any DESTDIR or
# --prefix given at install time.
file(RELATIVE_PATH SPEECHKIT_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" SPEECHKIT_PC_TO_PREFIX "${SPEECHKIT_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/speechkit.pc.in ${CMAKE_BINARY_DIR}/speechkit.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/speechkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB speechkit_man1 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
file(GLOB speechkit_man3 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.3)
install(FILES ${speechkit_man1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${speechkit_man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
