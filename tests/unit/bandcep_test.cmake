# The companion routines go through a seam so that the test can run the cepstrum on simple
# stand-ins, and the allocations can be failed one by one.
target_link_options(${name} PRIVATE
  -Wl,--wrap=PreEmphasize,--wrap=Hamming,--wrap=FloatFFT,--wrap=malloc,--wrap=calloc)
