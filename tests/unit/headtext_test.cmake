# Lets the test fail the n-th malloc or realloc of the header reader and count what it holds.
target_link_options(${name} PRIVATE -Wl,--wrap=malloc,--wrap=realloc,--wrap=free)
