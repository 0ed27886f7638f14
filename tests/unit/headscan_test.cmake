# Lets the test fail the n-th malloc of the header reader.
target_link_options(${name} PRIVATE -Wl,--wrap=malloc)
