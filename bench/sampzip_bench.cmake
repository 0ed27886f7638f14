# The benchmark reads its speech workload through the companion readers and runs libFLAC's
# encoder and decoder in process beside shortpack.
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
target_link_libraries(${name} PRIVATE companion PkgConfig::FLAC)
add_dependencies(${name} shortpack_file)
