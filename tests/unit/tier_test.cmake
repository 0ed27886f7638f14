# Lets the test fail the n-th malloc of the tier routines and count what they hold.
target_link_options(${name} PRIVATE -Wl,--wrap=malloc,--wrap=free)
