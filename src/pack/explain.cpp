/*
 * Turns an updater's error into a Finding that a release maker can act on. The error's text
 * selects a sentence from a fixed table, and that is the answer whenever nothing more exact is
 * found. For codes that cover several causes, the longer functions repeat the comparisons over the
 * same inputs, in a set order, and report the first difference they meet. Nothing is kept between
 * calls except the constant table, and the error's own text ends up as the code of every Finding
 * made here.
 */
#include "pack/explain.h"

#include <map>
#include <variant>

#include "pack/members.h"
#include "updates/catalog/versions.h"
#include "updates/json.h"
#include "updates/path.h"

namespace pack {

namespace {

using updates::UpdateError;
using updates::package::Description;

// One sentence per code a release maker meets; the rest say what the updater's catalogue says.
const std::map<std::string_view, std::string_view>& sentences() {
  // Built on the first call and shared afterwards. Keys and sentences are views of string
  // literals, so they stay valid for the whole run; an entry made from a temporary string would
  // dangle.
  static const std::map<std::string_view, std::string_view> kSentences = {
      {"invalid signature", "the envelope is not signed by this public key, or it changed after it was signed"},
      {"invalid key", "the public key text does not decode as a minisign public key"},
      {"invalid envelope", "the file is not one JSON value"},
      {"signed document too large", "the envelope is larger than 16 MiB"},
      {"invalid version", "a version is not of the form 1.2.3 or 1.2.3-beta.4"},
      {"invalid URL", "the archive URL is not a URL"},
      {"untrusted URL", "the archive URL is not an https URL the updater accepts"},
      {"UPDATE_MANIFEST_INVALID", "the signed payload is not a valid update description"},
      {"UPDATE_IDENTITY_MISMATCH", "the description names another product, platform, channel or version"},
      {"UPDATE_BASE_INVALID", "the versions the update applies to are empty, repeated or not below its version"},
      {"UPDATE_BASE_UNSUPPORTED", "the installed version is not one the update applies to, or its files differ"},
      {"UPDATE_ARCHIVE_INVALID", "the archive record is malformed, or the archive is not a sound ZIP file"},
      {"UPDATE_ARCHIVE_CONTENTS_INVALID", "the archive does not hold exactly the blobs the description needs"},
      {"UPDATE_SIZE_MISMATCH", "the archive is larger than the description records"},
      {"UPDATE_HASH_MISMATCH", "a file's or the archive's content differs from the description's digest"},
      {"UPDATE_RELEASE_UNAVAILABLE", "the release file or its signature is missing: run release"},
      {"UPDATE_RELEASE_TOO_LARGE", "the release file or its signature is too large"},
      {"UPDATE_RELEASE_SIGNATURE_INVALID",
       "the release file's signature does not verify with this public key: another key signed it, or it changed"},
      {"UPDATE_RELEASE_INVALID", "the release file is malformed"},
      {"UPDATE_RELEASE_IDENTITY_MISMATCH", "the bundle's release file names another release than the description"},
      {"UPDATE_RELEASE_FILE_MISMATCH", "a protected file the release file lists differs from the description"},
      {"UPDATE_RELEASE_FILE_MISSING",
       "the release file does not list app.asar, the core module and the inference executable"},
      {"UPDATE_APPLE_IDENTITY_MISSING", "the release file carries no code-signing requirement"},
      {"UPDATE_APPLE_VERIFICATION_FAILED",
       "the code-signing tools refuse the bundle: seal (or codesign) it after its last change"},
      {"UPDATE_UNEXPECTED_FILE", "the bundle holds a member the description does not list"},
      {"UPDATE_FILE_MISSING", "a member the description lists is missing from the bundle"},
  };
  return kSentences;
}

std::string text_of(const UpdateError& error) { return std::string(error.text()); }

// Takes the code from the error itself, so a caller can sharpen the field and the sentence but
// cannot change the verdict.
Finding with(const UpdateError& error, std::string field, std::string sentence) {
  return Finding{text_of(error), std::move(field), std::move(sentence)};
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// An empty field drops the " at " part as well. With the field "fromVersions" the line starts
// "UPDATE_BASE_INVALID at fromVersions: ", without it "UPDATE_BASE_INVALID: ".
std::string Finding::line() const { return code + (field.empty() ? "" : " at " + field) + ": " + sentence; }

// Unlike line(), this keeps an empty field as an empty string, so a reader finds the same three
// members each time.
std::string Finding::json() const {
  return "{\"code\":" + updates::json::quote(code) + ",\"field\":" + updates::json::quote(field) +
         ",\"message\":" + updates::json::quote(sentence) + "}";
}

Finding explain(const UpdateError& error, std::string field) {
  const auto& table = sentences();
  const auto it = table.find(error.text());
  // A code without an entry still gets a Finding, with this general sentence, so a code new to the
  // updater needs no change here.
  std::string sentence = it != table.end() ? std::string(it->second) : "the updater refuses this";
  return with(error, std::move(field), std::move(sentence));
}

Finding explain_release_load(const UpdateError& error) {
  return explain(error, "Contents/Resources/release-integrity.json");
}

// Most codes already point at one place and are answered from the code alone. Only
// UPDATE_BASE_UNSUPPORTED makes it read the bundle again, so that answer describes the files as
// they are now: call it before anything changes the bundle.
Finding explain_installed(const std::string& bundle, std::string_view target, std::string_view public_key,
                          const UpdateError& error) {
  const std::string code = text_of(error);
  if (code.starts_with("UPDATE_RELEASE_")) return explain_release_load(error);
  if (code == "UPDATE_APPLE_VERIFICATION_FAILED") return explain(error, "Contents/_CodeSignature");
  if (code == "UPDATE_APPLE_IDENTITY_MISSING") return explain(error, "licensing.executorHostRequirement");
  if (code != "UPDATE_BASE_UNSUPPORTED") return explain(error);
  // If the release file does not load this time, or has no file list, the search is skipped and
  // the general sentence at the end answers.
  auto release = updates::verification::load_release(bundle, target, public_key);
  if (release && release->files) {
    const std::string resources(updates::verification::resources_directory(target));
    for (const auto& file : *release->files) {
      // An entry without a path names no file to open, so it is passed over.
      if (!file.path) continue;
      const std::string relative = updates::path::join(resources, *file.path);
      auto fd = open_member(bundle, relative);
      if (!fd) return with(error, relative, "a protected file the release file lists is missing");
      auto facts = read_facts(fd->get(), updates::path::join(bundle, relative));
      // Facts that cannot be read count as a change too; testing that first keeps the two
      // comparisons from using an empty result.
      if (!facts || facts->size != file.size || facts->sha256 != file.sha256) {
        return with(error, relative, "this protected file changed after the release file was written");
      }
    }
  }
  // Each listed file that was checked matches, so the cause lies elsewhere; the table's sentence
  // for this code also names the installed version.
  return explain(error);
}

// The other arguments must be the expectations the failed validation was given, since the fields
// are compared with them again. One identity code stands for many fields, so the order of the
// tests decides which is named when several differ.
Finding explain_description(const Description& d, std::string_view product_id, std::string_view target,
                            std::string_view channel, std::string_view current_version, std::string_view version,
                            const UpdateError& error) {
  const std::string code = text_of(error);
  if (code == "UPDATE_IDENTITY_MISMATCH") {
    if (d.schema != 1) return with(error, "schema", "the description's schema is not 1");
    if (d.productId != product_id) {
      return with(error, "productId",
                  "the description names the product " + quoted(d.productId) + ", not " + quoted(product_id));
    }
    // Reached only when both identifiers are equal, so here the expected one is not a UUID either.
    if (!updates::package::is_uuid(d.productId))
      return with(error, "productId", "the product identifier is not a UUID");
    if (d.target != target) {
      return with(error, "target", "the description is for " + quoted(d.target) + ", not " + quoted(target));
    }
    if (d.channel != channel || (d.channel != "stable" && d.channel != "beta")) {
      return with(error, "channel", "the description's channel is " + quoted(d.channel) + ", not " + quoted(channel));
    }
    if (d.version != version) {
      return with(error, "version", "the description offers " + quoted(d.version) + ", not " + quoted(version));
    }
    if (!updates::package::is_uuid(d.releaseId)) {
      return with(error, "releaseId", "the release identifier " + quoted(d.releaseId) + " is not a UUID");
    }
    auto order = updates::catalog::version_order(d.version);
    auto current = updates::catalog::version_order(current_version);
    // Equal versions are refused as well: with 1.2.3 installed and 1.2.3 offered, "current <
    // order" is false and the version is reported. The order is compared only when both versions
    // have one.
    if (order && current && !(*current < *order)) {
      return with(error, "version",
                  "the version " + quoted(d.version) + " is not above the installed " + quoted(current_version));
    }
    // Found by elimination, not by a test: the channel is "stable" or "beta" by now, and what
    // remains is whether the version's form suits it. Channel "beta" with version 1.2.3 gets the
    // first sentence. A new identity test belongs above this line.
    return with(error, "channel",
                d.channel == "beta" ? "a beta channel release needs a beta version (1.2.3-beta.4)"
                                    : "a stable channel release cannot have a beta version");
  }
  if (code == "UPDATE_BASE_UNSUPPORTED") {
    // No files are looked at here, so the sentence speaks only of the version list, where the
    // table's also mentions differing files.
    return with(error, "fromVersions",
                "the description does not list the installed version " + quoted(current_version));
  }
  if (code == "UPDATE_BASE_INVALID") return explain(error, "fromVersions");
  if (code == "UPDATE_ARCHIVE_INVALID" || code == "invalid URL" || code == "untrusted URL") {
    // A size of zero marks a description whose archive is not recorded yet. It is tested before
    // the table is used, so a draft gets the next step to take, not a complaint about its URL or
    // record.
    if (d.archive.size == 0) {
      return with(error, "archive",
                  "this is a draft: describe --archive ARCHIVE records the archive's size and digest");
    }
    return explain(error, "archive");
  }
  return explain(error);
}

// Two codes are narrowed by loading the candidate's release file again and comparing it with the
// description. When that load fails or no difference turns up, control falls through to the
// general answers below.
Finding explain_candidate(const std::string& candidate, const Description& d, std::string_view public_key,
                          const UpdateError& error) {
  const std::string code = text_of(error);
  if (code == "UPDATE_RELEASE_IDENTITY_MISMATCH") {
    auto release = updates::verification::load_release(candidate, d.target, public_key);
    if (release) {
      if (release->schema != 1u) return with(error, "schema", "the candidate's release file's schema is not 1");
      // A release file without a version also compares unequal, and is shown as an empty pair of
      // quotes.
      if (release->version != d.version) {
        return with(error, "version",
                    "the candidate's release file names " + quoted(release->version.value_or("")) +
                        ", the description " + quoted(d.version));
      }
      if (release->target != d.target)
        return with(error, "target", "the candidate's release file names another target");
      if (release->releaseId != d.releaseId) {
        return with(error, "releaseId",
                    "the candidate's release file names the release " + quoted(release->releaseId.value_or("")) +
                        ", the description " + quoted(d.releaseId));
      }
      // The product is named by elimination: schema, version, target and release identifier all
      // agreed above.
      return with(error, "licensing.productId", "the candidate's release file names another product");
    }
  }
  if (code == "UPDATE_RELEASE_FILE_MISMATCH") {
    auto release = updates::verification::load_release(candidate, d.target, public_key);
    if (release && release->files) {
      const std::string resources(updates::verification::resources_directory(d.target));
      for (const auto& file : *release->files) {
        if (!file.path) continue;
        // The release file's paths are relative to the resources directory, while the
        // description's include it, so they are joined before comparing.
        const std::string path = updates::path::join(resources, *file.path);
        bool same = false;
        for (const auto& entry : d.files) {
          // An entry that is not a File gives null and cannot match, even at the same path. A
          // protected file the description lacks therefore leaves "same" false and is reported
          // like one whose size or digest differs.
          const auto* f = std::get_if<updates::package::File>(&entry);
          same = same || (f != nullptr && f->path == path && f->size == file.size && f->sha256 == file.sha256);
        }
        if (!same) return with(error, path, "the release file and the description disagree on this protected file");
      }
    }
  }
  // Must stay below the two branches above: their codes share this prefix and would be caught here
  // before the closer search.
  if (code.starts_with("UPDATE_RELEASE_")) return explain(error, "Contents/Resources/release-integrity.json");
  if (code == "UPDATE_APPLE_VERIFICATION_FAILED") return explain(error, "Contents/_CodeSignature");
  return explain(error);
}

}  // namespace pack
