# The blob archive reader, bundle reconstruction, and the release tool's archive command.
target_sources(orvandelle_updates PRIVATE
  src/updates/staging/archive.cpp
  src/updates/staging/reconstruct.cpp)
