# The test makes its databases with the built labload: build it first.
add_dependencies(${name} labload)
