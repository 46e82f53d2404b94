# Values that belong to a build. Each may be given on the command line (-DNAME=VALUE); an empty value
# means "derive the default". They reach the code only as the generated constants in
# generated/updates/build_config.h.

set(ORVANDELLE_SIGNING_KEY "" CACHE FILEPATH
  "minisign secret key that signs the demo release; empty: generate one (without password) into the build directory")
set(ORVANDELLE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH
  "file whose first line is the password of a protected ORVANDELLE_SIGNING_KEY; empty: the file ORVANDELLE_PACK_PASSWORD_FILE names, if any")
set(ORVANDELLE_PUBLIC_KEY "" CACHE STRING
  "minisign public key the updater trusts (56 base64 characters); empty: the signing key's")
set(ORVANDELLE_RETIRED_PUBLIC_KEYS "" CACHE STRING
  "minisign public keys of retired signing keys, separated by semicolons; accepted only for the release file of an installed bundle")
set(ORVANDELLE_PRODUCT_ID "" CACHE STRING "product identifier (lower-case hyphenated UUID)")
set(ORVANDELLE_DISTRIBUTION_IDENTITY "" CACHE STRING
  "distribution identity text; empty: derived from the public key and the demo release")
set(ORVANDELLE_EMBEDDED_ENVELOPE "" CACHE FILEPATH "signed envelope embedded in the updater")
set(ORVANDELLE_EMBEDDED_ARCHIVE "" CACHE FILEPATH "blob archive embedded in the updater")
if(APPLE)
  set(_codesign_default /usr/bin/codesign)
  set(_spctl_default /usr/sbin/spctl)
  set(_mdfind_default /usr/bin/mdfind)
else()
  # Our own stand-ins, which read their verdict from the bundle they are asked about.
  set(_codesign_default ${CMAKE_BINARY_DIR}/bin/orvandelle-codesign)
  set(_spctl_default ${CMAKE_BINARY_DIR}/bin/orvandelle-spctl)
  set(_mdfind_default ${CMAKE_BINARY_DIR}/bin/orvandelle-mdfind)
endif()
set(ORVANDELLE_CODESIGN "${_codesign_default}" CACHE FILEPATH "code signature verification tool")
set(ORVANDELLE_SPCTL "${_spctl_default}" CACHE FILEPATH "system assessment tool")
set(ORVANDELLE_MDFIND "${_mdfind_default}" CACHE FILEPATH "metadata search tool")
# The system-wide Applications folder that discovery searches; a build may point it elsewhere off macOS.
set(ORVANDELLE_APPLICATIONS_DIR "/Applications" CACHE PATH "system-wide Applications folder searched for installations")

# The demo release that the build produces and the default identity names.
set(ORVANDELLE_DEMO_VERSION "1.1.0")
set(ORVANDELLE_DEMO_RELEASE_ID "3c1d9a52-7e0b-4f6a-9d2e-5b8c4a1f0e73")
set(_default_product_id "0f4a7c2e-9b1d-4e63-8a5f-2d7c9e1b3a60")

# ---- Signing key -----------------------------------------------------------------------------------
find_program(MINISIGN minisign REQUIRED)
# The password of a protected signing key, for the steps that unlock it (the public key here, the demo
# release's signatures at build time, the tests' and benchmarks' own). Never in the cache itself: only
# the name of the file that holds it.
if(ORVANDELLE_SIGNING_PASSWORD_FILE)
  get_filename_component(ORVANDELLE_EFFECTIVE_PASSWORD_FILE "${ORVANDELLE_SIGNING_PASSWORD_FILE}" ABSOLUTE)
elseif(DEFINED ENV{ORVANDELLE_PACK_PASSWORD_FILE} AND NOT "$ENV{ORVANDELLE_PACK_PASSWORD_FILE}" STREQUAL "")
  get_filename_component(ORVANDELLE_EFFECTIVE_PASSWORD_FILE "$ENV{ORVANDELLE_PACK_PASSWORD_FILE}" ABSOLUTE)
else()
  set(ORVANDELLE_EFFECTIVE_PASSWORD_FILE "")
endif()
if(ORVANDELLE_SIGNING_KEY)
  set(ORVANDELLE_EFFECTIVE_SIGNING_KEY "${ORVANDELLE_SIGNING_KEY}")
else()
  set(ORVANDELLE_EFFECTIVE_SIGNING_KEY "${CMAKE_BINARY_DIR}/keys/demo.key")
  if(NOT EXISTS "${ORVANDELLE_EFFECTIVE_SIGNING_KEY}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/keys")
    # Without password: this key is made for this build alone, never leaves it, and signs nothing but
    # the demo release the updater built here trusts.
    execute_process(
      COMMAND ${MINISIGN} -G -W -p "${CMAKE_BINARY_DIR}/keys/demo.pub" -s "${ORVANDELLE_EFFECTIVE_SIGNING_KEY}"
      OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not generate the demo signing key")
    endif()
  endif()
endif()

# ---- Public key ------------------------------------------------------------------------------------
if(ORVANDELLE_PUBLIC_KEY)
  set(ORVANDELLE_EFFECTIVE_PUBLIC_KEY "${ORVANDELLE_PUBLIC_KEY}")
else()
  set(_pub "${CMAKE_BINARY_DIR}/keys/derived.pub")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/keys")
  file(REMOVE "${_pub}")
  # minisign unlocks a protected key to recreate its public key; it reads the password from standard
  # input, so a password file is given there (without one, it asks on the terminal).
  set(_password_input "")
  if(ORVANDELLE_EFFECTIVE_PASSWORD_FILE)
    set(_password_input INPUT_FILE "${ORVANDELLE_EFFECTIVE_PASSWORD_FILE}")
  endif()
  execute_process(COMMAND ${MINISIGN} -R -s "${ORVANDELLE_EFFECTIVE_SIGNING_KEY}" -p "${_pub}"
    ${_password_input} OUTPUT_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "could not read the public key of ${ORVANDELLE_EFFECTIVE_SIGNING_KEY}")
  endif()
  file(STRINGS "${_pub}" _lines)
  list(GET _lines 1 ORVANDELLE_EFFECTIVE_PUBLIC_KEY)
endif()
string(LENGTH "${ORVANDELLE_EFFECTIVE_PUBLIC_KEY}" _len)
if(NOT _len EQUAL 56)
  message(FATAL_ERROR "ORVANDELLE_PUBLIC_KEY must be 56 base64 characters")
endif()

# ---- Retired public keys -------------------------------------------------------------------------------
# After a key rotation, bundles installed before it carry release files signed with the old key. Its
# public key stays trusted for those alone; everything to be installed must carry the new key.
set(ORVANDELLE_EFFECTIVE_RETIRED_KEYS "")
foreach(_key IN LISTS ORVANDELLE_RETIRED_PUBLIC_KEYS)
  string(STRIP "${_key}" _key)
  if(_key STREQUAL "")
    continue()
  endif()
  if(NOT _key MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "ORVANDELLE_RETIRED_PUBLIC_KEYS: not a minisign public key: ${_key}")
  endif()
  string(LENGTH "${_key}" _len)
  if(NOT _len EQUAL 56)
    message(FATAL_ERROR "ORVANDELLE_RETIRED_PUBLIC_KEYS: each key must be 56 base64 characters: ${_key}")
  endif()
  string(APPEND ORVANDELLE_EFFECTIVE_RETIRED_KEYS "\"${_key}\", ")
endforeach()

# ---- Product identifier and identity -----------------------------------------------------------------
if(ORVANDELLE_PRODUCT_ID)
  set(ORVANDELLE_EFFECTIVE_PRODUCT_ID "${ORVANDELLE_PRODUCT_ID}")
else()
  set(ORVANDELLE_EFFECTIVE_PRODUCT_ID "${_default_product_id}")
endif()

if(ORVANDELLE_DISTRIBUTION_IDENTITY)
  set(ORVANDELLE_EFFECTIVE_IDENTITY "${ORVANDELLE_DISTRIBUTION_IDENTITY}")
else()
  # Compact, members in ascending byte order, as everything the system writes.
  set(ORVANDELLE_EFFECTIVE_IDENTITY "ORVANDELLE_DISTRIBUTION_V1\n{\"mode\":\"release\",\"publicKey\":\"${ORVANDELLE_EFFECTIVE_PUBLIC_KEY}\",\"releaseId\":\"${ORVANDELLE_DEMO_RELEASE_ID}\",\"target\":\"darwin-arm64\",\"version\":\"${ORVANDELLE_DEMO_VERSION}\"}")
endif()

# ---- Generated constants -------------------------------------------------------------------------------
# Text goes through a hex dump so that any byte (quotes, line feeds, NULs) survives into C++.
function(orvandelle_hex_literal out text)
  file(WRITE "${CMAKE_BINARY_DIR}/generated/.hex_input" "${text}")
  file(READ "${CMAKE_BINARY_DIR}/generated/.hex_input" _hex HEX)
  string(REGEX REPLACE "(..)" "\\\\x\\1" _hex "${_hex}")
  set(${out} "${_hex}" PARENT_SCOPE)
endfunction()

orvandelle_hex_literal(ORVANDELLE_IDENTITY_HEX "${ORVANDELLE_EFFECTIVE_IDENTITY}")
configure_file(cmake/build_config.h.in "${CMAKE_BINARY_DIR}/generated/updates/build_config.h" @ONLY)
configure_file(cmake/retired_keys.cpp.in "${CMAKE_BINARY_DIR}/generated/updates/retired_keys.cpp" @ONLY)
