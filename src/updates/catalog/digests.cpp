/*
 * Hashes bytes through digest::sha256_hex and tests whether a text has that result's form,
 * character by character, without normalising it.
 */
#include "updates/catalog/digests.h"

#include "updates/digest.h"

namespace updates::catalog {

std::string hash(std::string_view bytes) { return digest::sha256_hex(bytes); }

bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace updates::catalog
