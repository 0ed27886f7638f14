# The test links the fault-injection shim into itself, so that its child processes can fail
# or end at any write, sync, rename, truncation or removal of a database update.
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/faultinject/faultinject.c)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/faultinject)
target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
# Lets the test fail the n-th allocation of an update (the test routes operator new to malloc).
target_link_options(${name} PRIVATE -Wl,--wrap=malloc)
