# Installation discovery: which installed bundle an update is for, and the selection token.
# The module lives in its own folder, which the update library's source glob does not reach.
target_sources(orvandelle_updates PRIVATE
  ${CMAKE_SOURCE_DIR}/src/updates/discovery/installation.cpp)
