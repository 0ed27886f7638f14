# Lets the test fail the n-th malloc of the weight-file reader; the reference pass in the test
# must round every sum exactly like the code it checks.
target_link_options(${name} PRIVATE -Wl,--wrap=malloc)
target_compile_options(${name} PRIVATE -ffp-contract=off)
