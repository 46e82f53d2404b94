// What a refusal means, for the release maker: the updater's code stays the verdict, and the tool
// adds the field or member it concerns and one plain sentence. The updater itself says no more than
// the code; the tool, which holds the inputs, looks again to find which field made it.
#pragma once

#include <string>
#include <string_view>

#include "updates/error.h"
#include "updates/package/description.h"
#include "updates/verification/release.h"

namespace pack {

struct Finding {
  std::string code;      // the updater's code, or "ok"
  std::string field;     // the field or member it concerns; may be empty
  std::string sentence;  // one plain sentence

  // "CODE at FIELD: sentence" (or without " at FIELD").
  [[nodiscard]] std::string line() const;
  // The same as one compact JSON object: {"code":…,"field":…,"message":…}.
  [[nodiscard]] std::string json() const;
};

// The plain sentence for a code, where nothing more precise is known.
[[nodiscard]] Finding explain(const updates::UpdateError& error, std::string field = {});

// A failure of load_release on a bundle.
[[nodiscard]] Finding explain_release_load(const updates::UpdateError& error);

// A failure of verify_installed on `bundle`: which protected file, which tool.
[[nodiscard]] Finding explain_installed(const std::string& bundle, std::string_view target, std::string_view public_key,
                                        const updates::UpdateError& error);

// A failure of Description::validate with these expectations: which field of the description.
[[nodiscard]] Finding explain_description(const updates::package::Description& description, std::string_view product_id,
                                          std::string_view target, std::string_view channel,
                                          std::string_view current_version, std::string_view version,
                                          const updates::UpdateError& error);

// A failure of verify_release on `candidate` against `description`: which field or member.
[[nodiscard]] Finding explain_candidate(const std::string& candidate, const updates::package::Description& description,
                                        std::string_view public_key, const updates::UpdateError& error);

}  // namespace pack
