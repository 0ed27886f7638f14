# Lets the test fail the n-th calloc of the array routines.
target_link_options(${name} PRIVATE -Wl,--wrap=calloc)
