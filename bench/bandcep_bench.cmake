# The default workload is made from the shipped speech fixture.
target_compile_definitions(${name} PRIVATE TOOLKIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
