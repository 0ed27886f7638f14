# The cepstrum calls into the companion library, which uses the library in turn; the default
# workload is made from the shipped speech fixture.
target_link_libraries(${name} PRIVATE companion toolkit)
target_compile_definitions(${name} PRIVATE TOOLKIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
