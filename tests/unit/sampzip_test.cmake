# The recorded-speech case reads its fixture with libsndfile.
target_link_libraries(${name} PRIVATE PkgConfig::SNDFILE)
