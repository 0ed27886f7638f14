# Lets the test fail chosen allocations of the index routines.
target_link_options(${name} PRIVATE -Wl,--wrap=calloc -Wl,--wrap=realloc)
