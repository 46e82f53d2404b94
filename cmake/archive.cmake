# The blob archive reader and bundle reconstruction (src/updates/staging/), and the release tool's
# archive command (src/pack/archive.cpp, which the release tool's own source pattern already takes in).
target_sources(orvandelle_updates PRIVATE
  src/updates/staging/archive.cpp
  src/updates/staging/reconstruct.cpp)

# The release tool measures deflate with zlib itself to choose between deflate and store.
find_package(ZLIB REQUIRED)
target_link_libraries(orvandelle_pack_core PUBLIC ZLIB::ZLIB)
