# The test makes its databases with the built labload: build it first.
add_dependencies(${name} labload)
# Lets the test fail the n-th allocation of a merge (the test routes operator new to malloc).
target_link_options(${name} PRIVATE -Wl,--wrap=malloc)
