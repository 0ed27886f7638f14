# Lets the test count and fail the window tables' allocations.
target_link_options(${name} PRIVATE -Wl,--wrap=malloc)
