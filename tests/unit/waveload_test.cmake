# The loader in the toolkit library calls the readers in the companion library, which call the
# header reader and the shortpack decoder back in the toolkit library: name the pair again, in
# that order, after the registered libraries.
target_link_libraries(${name} PRIVATE toolkit companion toolkit)
