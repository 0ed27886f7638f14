# The readers' own allocations are failed one by one (alloc_failure.h).
target_link_options(${name} PRIVATE -Wl,--wrap=malloc,--wrap=free)
