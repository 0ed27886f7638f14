# The benchmark reads its speech workload through the companion readers.
target_link_libraries(${name} PRIVATE companion)
