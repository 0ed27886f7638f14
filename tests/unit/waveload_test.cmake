# The loader in the toolkit library calls the readers in the companion library, which comes
# first among the registered libraries: name it once more after the toolkit.
target_link_libraries(${name} PRIVATE toolkit companion)
