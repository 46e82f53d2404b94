// orvandelle-pack: the release engineer's tool. It makes keys, signs files, writes a bundle's release
// file and seal, describes a bundle for an update, writes the blob archive, wraps a description in a
// signed envelope, and checks manifests, installed bundles and candidates the way the updater will.
//
// Every command's options are declared once, in the table at the end (src/pack/cli.h reads it for the
// synopsis, the help and the grammar). Exit statuses: 0 success (and --help, --version); 1 a refusal
// (the verify-* commands print the failure code alone on standard output) or a failed step (a message
// on standard error); 2 a usage error (the command's usage, then one line naming what was wrong, on
// standard error).
#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/archive.h"
#include "pack/bundle.h"
#include "pack/cli.h"
#include "pack/explain.h"
#include "pack/keys.h"
#include "pack/pack.h"
#include "pack/password.h"
#include "pack/rehearsal.h"
#include "pack/ship.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "updates/catalog/envelope.h"
#include "updates/catalog/minisign.h"
#include "updates/json.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"
#include "updates/verification/candidate.h"
#include "updates/verification/installed.h"

#ifndef ORVANDELLE_PACK_VERSION
// Used when the build does not define the macro; --version then prints "orvandelle-pack unknown".
// main streams the macro as an expression, so a build that sets it has to include the quotes.
#define ORVANDELLE_PACK_VERSION "unknown"
#endif

namespace {

using pack::cli::UsageError;

constexpr std::string_view kTool = "orvandelle-pack";
// The commands themselves return 0 or 1. They reach this status by throwing UsageError, which main
// catches and hands to usage_error.
constexpr int kUsageError = 2;

// What the command line gave. Every command binds its options here, each option to one member, so an
// option spelled the same in two commands means the same thing and has the same default.
struct Values {
  std::string public_key;  // verify-*: key text or file; keygen: the file written
  // This initializer is the default that takes effect. The default_str given in the table only
  // changes what the help shows, so the two must be edited together; the same goes for public_file
  // and target.
  std::string secret_key = "orvandelle.key";
  // Bound to keygen's -p,--public-key, where the option names a path to write. In the other
  // commands that spelling is bound to public_key and names a key to read.
  std::string public_file = "orvandelle.pub";
  std::string password_file;
  bool without_password = false;
  std::string trusted_comment;
  std::string release_id;
  std::string version;
  std::string product_id;
  std::string requirement;
  std::string target = "darwin-arm64";
  std::vector<std::string> files;
  bool refused = false;
  std::vector<std::string> from_versions;
  std::string channel;
  std::string archive_url;
  std::string archive;
  // Parsed so that describe can recognise --archive-size and --archive-sha256 and explain what
  // replaced them. The text stored in these two members is not read.
  std::string archive_size;
  std::string archive_sha256;
  std::vector<std::string> old_bundles;
  std::string output;
  std::string description;
  bool standalone = false;
  std::string current_version;
  bool force = false;
  bool json = false;
  bool released = false;
  bool no_delta = false;
  std::vector<std::string> retired_keys;
  std::string first;                      // the first operand (BUNDLE, FILE, MANIFEST, ENVELOPE, ...)
  std::string second;                     // a second one (verify-candidate's CANDIDATE, verify-release's ARCHIVE)
  std::vector<std::string> old_operands;  // verify-release's OLD_BUNDLE...
};

// The one place where parsed options end up: the table's lambdas bind CLI11 options to these
// members and the commands read them back. Printing the usage builds an app for each command over
// the same members, which does no harm because one process parses just one of those apps.
Values values;

// Tells an option that was given from one that was left out, which the string alone cannot do: an
// option given with an empty value yields an empty string, an absent one yields nullopt. CLI11's
// count throws for a name the command did not declare, so `name` must be in that command's table.
std::optional<std::string> given(const CLI::App& app, std::string_view name, const std::string& value) {
  if (app.count(std::string(name)) == 0) return std::nullopt;
  return value;
}

// Returns the exit status so that a command can report and leave in one statement, `return
// failed(...)`.
int failed(const std::string& message) {
  std::cerr << kTool << ": " << message << "\n";
  return 1;
}

// A refusal of a verify-* command: the code alone on standard output, so scripts can compare it, and
// the field and a sentence on standard error; with --json, all three as one object on standard output.
int refused(const pack::Finding& finding) {
  // `json` stays false in a command whose table does not declare --json, so such a command gets
  // the plain form without any check here.
  if (values.json) {
    std::cout << finding.json() << "\n";
  } else {
    std::cout << finding.code << "\n";
    std::cerr << kTool << ": " << finding.line() << "\n";
  }
  return 1;
}
// The explanation drawn from the error alone. Commands fall back on it when there is no signed
// description from which to work out a more exact one.
int refused(const updates::UpdateError& error) { return refused(pack::explain(error)); }

// A verify-* command's success: `line` ("ok ..."), or with --json the same as an object.
int passed(const std::string& line) {
  // The object has the same shape as a refusal's, with the code "ok", an empty field and `line` as
  // the message, so a script can read the code without first knowing the outcome.
  if (values.json) {
    std::cout << pack::Finding{"ok", "", line}.json() << "\n";
  } else {
    std::cout << line << "\n";
  }
  return 0;
}

// Without --force the file must not exist at the moment it is written, so a file that appears
// after an earlier check is not overwritten either.
pack::Creation creation() { return values.force ? pack::Creation::REPLACE : pack::Creation::EXCLUSIVE; }

// Writes `text` to the -o file, or to standard output.
int emit(const CLI::App& app, const std::string& text) {
  // Asks whether the option was given, not whether its value is empty. A command that calls emit
  // must declare --output, since count throws for an undeclared name, and should declare --force,
  // which both the write and the hint in its error depend on.
  if (app.count("--output") > 0) {
    if (auto w = pack::write_whole(values.output, text, creation()); !w) {
      return failed(w.error() + (values.force ? "" : " (--force replaces it)"));
    }
    return 0;
  }
  std::cout << text;
  // Standard output is buffered, so a full disk or a closed pipe may not show until the text is
  // really written. Without the flush the stream could still look good here and the command would
  // report success for output that was lost.
  std::cout.flush();
  return std::cout ? 0 : failed("cannot write to standard output");
}

// --public-key takes the key text, or the path of a minisign public key file. Text that is neither is
// passed on as it is, so the verifier refuses it with its own code.
std::string public_key_argument(const std::string& value) {
  // Key text is tried before the file system, so a value that decodes as a key is not looked up as
  // a path, even if a file of that name exists.
  if (updates::minisign::decode_public_key(value)) return value;
  // A value that cannot be read as a file either is returned unchanged, and the caller's verifier
  // judges it. This function therefore reports no error of its own.
  auto text = pack::read_bounded(value, 4096);
  if (!text) return value;
  std::string_view rest = *text;
  std::string_view last;
  // Keeps the last line that is neither empty nor a comment. From "untrusted comment:
  // x\r\nKEY\r\n" the first line is skipped, the second loses its carriage return and becomes
  // `last`, and the loop ends on the empty rest.
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // Steps over the line and its line feed. The last line may have no line feed: for a rest of
    // "abc" the line has 3 characters, size + 1 is 4, and min brings that back to 3, because
    // removing more than the view holds is undefined.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && !line.starts_with("untrusted comment:")) last = line;
  }
  // `last` points into `text`, which dies on return, so it has to be copied. A file with nothing
  // but comments gives an empty string.
  return std::string(last);
}

// ---- Commands ------------------------------------------------------------------------------------

// The secret key, asking for its password (by the tool's rule) only when it has one.
pack::Outcome<pack::SecretKey> secret_key(const CLI::App& app) {
  // The prompt is handed over, not called, so a key without password opens without touching a
  // password file or the terminal. A command that uses this must declare both --secret-key and
  // --password-file.
  return pack::load_secret_key(values.secret_key,
                               pack::tool_prompt(given(app, "--password-file", values.password_file), std::cerr));
}

int keygen(const CLI::App& app) {
  const std::string& public_path = values.public_file;
  const std::string& secret_path = values.secret_key;
  // Neither file may replace an existing one, not even with --force: a lost secret key cannot be made
  // again. Both are checked first so that a refusal leaves no half pair behind.
  for (const std::string& path : {secret_path, public_path}) {
    // Links are not followed, so a symbolic link at the path counts as existing even when it
    // points at nothing.
    if (platform::status(path, platform::Follow::NO)) return failed(path + " already exists; not replacing it");
  }
  pack::Outcome<std::pair<pack::SecretKey, pack::KeyFiles>> made;
  // The table makes -W and --password-file exclude each other, so no password source is silently
  // ignored in this branch.
  if (values.without_password) {
    made = pack::keygen();
  } else {
    // The password is settled before a key is made, so giving up at the prompt leaves nothing on
    // disk. CHOOSE marks a new password being set, as opposed to one that unlocks an existing key.
    auto password =
        pack::tool_password(given(app, "--password-file", values.password_file), pack::PasswordUse::CHOOSE, std::cerr);
    if (!password) return failed(password.error() + " (-W makes a key without password)");
    made = pack::keygen(*password);
  }
  if (!made) return failed(made.error());
  // Mode 0600 keeps the file to its owner. EXCLUSIVE repeats the existence check at the moment of
  // writing, because a file may have appeared since the loop above, for instance while the
  // password was being typed.
  if (auto w = pack::write_whole(secret_path, made->second.secret_text, pack::Creation::EXCLUSIVE, 0600); !w) {
    return failed(w.error());
  }
  if (auto w = pack::write_whole(public_path, made->second.public_text, pack::Creation::EXCLUSIVE); !w) {
    return failed(w.error());
  }
  // Printed after both files are written, so a script that captures the key text from a successful
  // run can count on the pair being on disk.
  std::cout << pack::public_key_text(made->first) << "\n";
  return 0;
}

int sign(const CLI::App& app) {
  const std::string& file = values.first;
  // The key is unlocked before the file is read, so a wrong password ends the command before any
  // other work.
  auto key = secret_key(app);
  if (!key) return failed(key.error());
  // Files a release engineer signs are small documents; anything above 1 GiB is a mistake.
  auto data = pack::read_bounded(file, 1ull << 30);
  if (!data) return failed(data.error());
  // Only the last path component goes into the default trusted comment, so the signer's folders do
  // not. For "dist/app.zip" the slash is at 4 and the name starts at 5, "app.zip"; without a slash
  // the whole string is the name.
  std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
  // Goes by whether the option was given, so an explicitly empty trusted comment is signed as
  // empty and not replaced by the default.
  const std::string trusted =
      given(app, "--trusted-comment", values.trusted_comment).value_or(pack::trusted_comment_for(name));
  // The signature lands beside the signed file: "dist/app.zip" gives "dist/app.zip.minisig".
  // --force concerns this file alone; the signed one is just read.
  if (auto w = pack::write_whole(file + ".minisig", pack::sign(*key, *data, trusted), creation()); !w) {
    return failed(w.error() + (values.force ? "" : " (--force replaces it)"));
  }
  return 0;
}

int release(const CLI::App& app) {
  // Unlocked before the bundle is looked at or changed, so a wrong password leaves the bundle as
  // it was.
  auto key = secret_key(app);
  if (!key) return failed(key.error());
  if (auto shape = pack::check_bundle(values.first); !shape) return failed(shape.error());
  const std::string release_file = values.first + "/Contents/Resources/release-integrity.json";
  // write_release is not told about --force, neither in its options nor as an argument, so the
  // refusal to replace a release file has to be made here, before the call.
  if (!values.force && platform::status(release_file, platform::Follow::NO)) {
    return failed(release_file + " already exists (--force replaces it)");
  }
  pack::ReleaseOptions options;
  options.releaseId = values.release_id;
  options.version = values.version;
  options.productId = values.product_id;
  options.requirement = values.requirement;
  options.target = values.target;
  // Empty when no --file was given; the default list the help mentions is not filled in here.
  options.files = values.files;
  if (auto r = pack::write_release(values.first, options, *key); !r) return failed(r.error());
  return 0;
}

int seal(const CLI::App&) {
  // The release file must be in place first: the seal covers the digest of every other member, so
  // a release file written afterwards would break it.
  if (auto checked = pack::check_released_bundle(values.first, values.target, ""); !checked) {
    return failed(checked.error());
  }
  // --refused does not make this command fail. It writes a seal whose recorded assessment is a
  // refusal, so that the refusal path can be tested.
  const auto assessment = values.refused ? pack::Assessment::REFUSE : pack::Assessment::ACCEPT;
  if (auto r = pack::seal(values.first, values.requirement, assessment); !r) return failed(r.error());
  return 0;
}

// The --retired-public-key values as key texts.
std::vector<std::string> retired_keys() {
  // Each value goes through the same text-or-file rule as --public-key. Order and duplicates are
  // kept.
  std::vector<std::string> keys;
  for (const std::string& value : values.retired_keys) keys.push_back(public_key_argument(value));
  return keys;
}

// The versions the description applies to: every --from-version, each of which must be the version of
// an --old-bundle when any is given (reuse judged without it would break that version's users), then
// the old bundles' versions not listed.
pack::Outcome<std::vector<std::string>> from_versions(const std::string& public_key) {
  // With no old bundles nothing is judged reusable against them, so there is nothing to match and
  // the list passes through as typed, duplicates included. describe has already made sure that it
  // is not empty in this case.
  if (values.old_bundles.empty()) return values.from_versions;
  auto old = pack::old_versions(values.old_bundles, values.target, public_key, values.product_id, retired_keys());
  if (!old) return std::unexpected(old.error());
  std::vector<std::string> versions;
  // With old bundles of 1.0.0 and 1.1.0, --from-version 1.1.0 gives the list 1.1.0, 1.0.0: the
  // versions named come first in the order typed, then the rest. --from-version 0.9.0 is refused,
  // since no bundle shows which files its users have.
  for (const std::string& version : values.from_versions) {
    if (std::find(old->begin(), old->end(), version) == old->end()) {
      return std::unexpected("--from-version " + version +
                             " has no --old-bundle of that version: files judged "
                             "reusable against the others may be missing for its users; give its bundle too");
    }
    // A linear search keeps the order of first appearance and drops repeats; a set would lose that
    // order.
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) versions.push_back(version);
  }
  // Adds the old bundles not named with --from-version, so giving a bundle is enough to have its
  // version listed.
  for (const std::string& version : *old) {
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) versions.push_back(version);
  }
  return versions;
}

int describe(const CLI::App& app) {
  // Both options are still declared, hidden from the help, so that parsing accepts them and this
  // message can say what to use now. Dropping them from the table would leave the user with a
  // plain parse error.
  for (const char* name : {"--archive-size", "--archive-sha256"}) {
    if (app.count(name) > 0) {
      throw UsageError{std::string(name) +
                       " is no longer taken: give --archive ARCHIVE_FILE, whose real size and "
                       "digest describe records (without it, describe writes a draft only archive takes)"};
    }
  }
  // Checked by hand because either option will do, which required() on one of them cannot express.
  if (values.from_versions.empty() && values.old_bundles.empty())
    throw UsageError{"missing --from-version or --old-bundle"};
  const std::string key = public_key_argument(values.public_key);
  const std::string& bundle = values.first;
  // Compares the bundle's own release file with what the command line claims before anything is
  // described. The braces are filled by position, version, release id, product id; all three are
  // strings, so a swapped pair would still compile.
  if (auto checked =
          pack::check_new_bundle(bundle, values.target, key, {values.version, values.release_id, values.product_id});
      !checked) {
    return failed(checked.error());
  }
  auto versions = from_versions(key);
  if (!versions) return failed(versions.error());
  pack::DescribeOptions options;
  options.productId = values.product_id;
  options.version = values.version;
  options.releaseId = values.release_id;
  options.fromVersions = *versions;
  options.channel = values.channel;
  options.target = values.target;
  options.archiveUrl = values.archive_url;
  options.oldBundles = values.old_bundles;
  // Marks the description as a draft until an archive is given. envelope compares against this
  // same constant and refuses to sign a description that still carries it.
  options.archiveSize = pack::kDraftArchiveSize;
  if (app.count("--archive") > 0) {
    // The size and digest are part of the description's text, so they must be taken from the
    // archive before describe builds that text.
    auto facts = pack::archive_facts(values.archive);
    if (!facts) return failed(facts.error());
    options.archiveSize = facts->size;
    options.archiveSha256 = facts->sha256;
  }
  auto description = pack::describe(bundle, options);
  if (!description) return failed(description.error());
  // The second half of --archive. Whether the archive holds what the description needs can be
  // judged only once the description exists, so the finished text is decoded again and checked
  // against the file. It runs before emit, so a mismatch writes no output.
  if (app.count("--archive") > 0) {
    auto decoded = updates::package::Description::decode(*description);
    if (!decoded) return failed("the description is not valid: " + std::string(decoded.error().text()));
    if (auto matches = pack::check_archive(*decoded, values.archive); !matches) return failed(matches.error());
  }
  return emit(app, *description);
}

// A progress line on a terminal, for an archive large enough to wait for.
std::function<void(double)> archive_progress() {
  // Returns an empty function when standard error goes to a file or a pipe, so logs do not fill
  // with carriage returns. Calling an empty std::function throws, so whoever receives it has to
  // test it first.
  if (!platform::is_terminal(platform::kStandardError)) return {};
  // `last` lives inside the lambda, hence `mutable`. It starts at -1 so that 0% counts as a change
  // and is printed at once.
  return [last = -1](double share) mutable {
    // `share` runs from 0 to 1 and is cut to a whole percent: 0.4567 and 0.4599 both give 45, so
    // the second prints nothing. At 100 a line feed ends the line that the carriage returns kept
    // rewriting.
    const int percent = static_cast<int>(share * 100);
    if (percent == last) return;
    last = percent;
    std::cerr << "\rwriting the archive: " << percent << "%" << (percent >= 100 ? "\n" : "") << std::flush;
  };
}

int archive(const CLI::App&) {
  if (auto shape = pack::check_bundle(values.first); !shape) return failed(shape.error());
  // Read under the envelope's limit, and taken as it is: a draft is fine here, because the archive
  // has to be written before its size and digest can be recorded.
  auto description = pack::read_bounded(values.description, updates::package::kMaxEnvelope);
  if (!description) return failed(description.error());
  pack::DeltaReport report;
  // The report is filled through a pointer to this frame's variable, so it has to outlive the call
  // to write_archive. The old bundles serve as bases for patches here; they do not change which
  // versions the description lists.
  const pack::ArchiveOptions options{.oldBundles = values.old_bundles, .report = &report};
  if (auto written = pack::write_archive(values.first, *description, values.output, options); !written) {
    return failed(written.error());
  }
  // These notes go to standard error and leave the status at 0: an archive without patches is
  // still complete, with the contents travelling whole.
  if (!report.skipped.empty()) std::cerr << kTool << ": no patches: " << report.skipped << "\n";
  if (report.patches > 0) {
    std::cerr << kTool << ": " << report.patches << " patches deliver " << report.omitted << " contents in "
              << report.patchBytes << " bytes instead of " << report.wholeBytes << "\n";
  }
  return 0;
}

int envelope(const CLI::App& app) {
  auto key = secret_key(app);
  if (!key) return failed(key.error());
  auto text = pack::read_bounded(values.first, updates::package::kMaxEnvelope);
  if (!text) return failed(text.error());
  // Decoded for the checks below only. What gets signed is the text as read, not a re-encoding of
  // this object.
  auto description = updates::package::Description::decode(*text);
  if (!description) return failed(values.first + " is not an update description");
  // Tested before check_archive so that a draft is named as such, with the command that completes
  // it, instead of being reported as an archive that does not match.
  if (description->archive.size == pack::kDraftArchiveSize) {
    return failed(values.first +
                  " is a draft without the archive's record: describe --archive ARCHIVE_FILE "
                  "writes the description an envelope takes");
  }
  if (auto matches = pack::check_archive(*description, values.archive); !matches) return failed(matches.error());
  // What the standalone updater checks of the description it carries, before anything is signed.
  if (description->fromVersions.empty()) return failed(values.first + " lists no version it updates from");
  // The expected product, target, channel and versions are the description's own, since nobody
  // states any here; what remains to be refused is the content itself, not a mismatch with a
  // caller's expectation. front() relies on the empty-list check just above.
  if (auto valid = description->validate(description->productId, description->target, description->channel,
                                         description->fromVersions.front(), description->version);
      !valid) {
    const pack::Finding finding =
        pack::explain_description(*description, description->productId, description->target, description->channel,
                                  description->fromVersions.front(), description->version, valid.error());
    return failed("the updater would refuse " + values.first + ": " + finding.line());
  }
  // Signs the very bytes that were read and checked, so the digest of the payload is that of the
  // file the engineer can inspect.
  return emit(app, pack::envelope(*text, *key));
}

// Reads an envelope the way the updater bounds it: one byte over the limit is enough for the verifier
// to refuse it as too large.
std::optional<std::string> read_envelope(const std::string& path) {
  // A larger file is cut just past the limit rather than refused here, so that the verifier gives its
  // own verdict ("signed document too large") whatever the file's size.
  auto bytes = pack::read_bounded(path, updates::package::kMaxEnvelope + 1, pack::Oversize::TRUNCATE);
  // An unreadable file is a failed step, not a verdict: the message goes to standard error and no
  // code is printed. failed's status is dropped because this function returns an optional; callers
  // return 1 on nullopt.
  if (!bytes) {
    failed(bytes.error());
    return std::nullopt;
  }
  return *bytes;
}

// The description inside an envelope whose signature verifies, for explaining a refusal.
std::optional<updates::package::Description> signed_description(const std::string& document, const std::string& key) {
  // The signature is verified again here, apart from the check that refused the envelope, so that
  // an explanation is not built from the contents of an unsigned document. Either failure gives
  // nullopt, and the caller then reports the plain error.
  auto payload = updates::catalog::verify_payload(document, key, updates::package::kMaxEnvelope);
  if (!payload) return std::nullopt;
  auto decoded = updates::package::Description::decode(*payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

int verify_manifest(const CLI::App& app) {
  const bool standalone = values.standalone;
  // The table leaves these three optional because whether they are needed depends on --standalone,
  // so the rule is enforced here. As UsageError it ends in status 2, apart from a refusal's 1.
  for (const char* name : {"--channel", "--current-version", "--version"}) {
    // Either the caller's expectations or --standalone, never a mixture.
    if (standalone && app.count(name) > 0) throw UsageError{std::string(name) + " cannot be given with --standalone"};
    if (!standalone && app.count(name) == 0) throw UsageError{"missing " + std::string(name) + " (or --standalone)"};
  }
  const std::string key = public_key_argument(values.public_key);
  auto document = read_envelope(values.first);
  if (!document) return 1;
  const updates::package::TrustAnchor trust{key, values.product_id};
  // Both paths give the same result type. They differ in where the expectations come from: verify
  // takes channel and versions from the command line, standalone is given just the target and the
  // trust anchor.
  auto verified = standalone ? updates::package::VerifiedPackage::standalone(*document, values.target, trust)
                             : updates::package::VerifiedPackage::verify(*document, values.product_id, values.target,
                                                                         values.channel, values.current_version,
                                                                         values.version, trust);
  if (!verified) {
    // The explanation must use the same expectations as the check that failed. For --standalone
    // they come from the description itself, and front() needs a version, so an empty list falls
    // back to the plain error.
    auto d = signed_description(*document, key);
    if (!d || (standalone && d->fromVersions.empty())) return refused(verified.error());
    return refused(pack::explain_description(*d, values.product_id, values.target,
                                             standalone ? d->channel : values.channel,
                                             standalone ? d->fromVersions.front() : values.current_version,
                                             standalone ? d->version : values.version, verified.error()));
  }
  return passed("ok " + verified->digest);
}

// The updater's verdict stands; a bundle it would pass that is still no application bundle of this
// product (no Info.plist, another identifier, no main executable) is refused after it.
std::optional<pack::Finding> not_a_bundle(const std::string& bundle) {
  auto shape = pack::check_bundle(bundle);
  if (shape) return std::nullopt;
  // Uses a code of the same form as the updater's, so refused can print it like any other verdict.
  return pack::Finding{"UPDATE_BUNDLE_INVALID", bundle, shape.error()};
}

int verify_bundle(const CLI::App&) {
  const std::string key = public_key_argument(values.public_key);
  const std::string& bundle = values.first;
  auto release = updates::verification::verify_installed(bundle, values.target, key);
  if (!release) {
    // The code and field stay the updater's own. If the folder is not an application bundle at
    // all, only the sentence is replaced, because that says more than whichever check happened to
    // fail first.
    pack::Finding finding = pack::explain_installed(bundle, values.target, key, release.error());
    if (auto shape = not_a_bundle(bundle)) finding.sentence = shape->sentence;
    return refused(finding);
  }
  // Reached only when the updater's check passed, so this can turn an ok into a refusal but does
  // not hide the updater's code.
  if (auto shape = not_a_bundle(bundle)) return refused(*shape);
  return passed("ok " + release->version.value_or("(no version)"));
}

int verify_candidate(const CLI::App&) {
  const std::string key = public_key_argument(values.public_key);
  auto document = read_envelope(values.first);
  if (!document) return 1;
  // The envelope is verified first, because the candidate is compared with the description inside
  // it. A candidate is not looked at when its envelope is refused.
  auto verified = updates::package::VerifiedPackage::standalone(*document, values.target,
                                                                updates::package::TrustAnchor{key, values.product_id});
  if (!verified) {
    auto d = signed_description(*document, key);
    if (!d || d->fromVersions.empty()) return refused(verified.error());
    return refused(pack::explain_description(*d, values.product_id, values.target, d->channel, d->fromVersions.front(),
                                             d->version, verified.error()));
  }
  // verify_release takes a flag through which a running check can be stopped. Nothing stops it
  // here, so the flag is constant and false.
  const updates::staging::CancelFlag never_cancelled{false};
  const std::string& candidate = values.second;
  auto checked = updates::verification::verify_release(candidate, verified->description, never_cancelled,
                                                       updates::staging::ModeCheck::EXECUTE_BITS, key);
  if (!checked) return refused(pack::explain_candidate(candidate, verified->description, key, checked.error()));
  if (auto shape = not_a_bundle(candidate)) return refused(*shape);
  return passed("ok");
}

// Prints one verdict per old bundle; exit status 1 when any is not ok.
int report_rehearsal(const std::vector<pack::Rehearsed>& verdicts) {
  // Starts false for an empty list: a rehearsal that gave no verdicts has proved nothing and must
  // not exit with 0.
  bool all_ok = !verdicts.empty();
  std::string json = "{\"results\":[";
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const pack::Rehearsed& v = verdicts[i];
    all_ok = all_ok && v.finding.code == "ok";
    // A verdict without an old bundle is shown under the first operand, which is the envelope for
    // verify-release and the new bundle for ship. The JSON form keeps the empty string instead.
    const std::string subject = v.oldBundle.empty() ? values.first : v.oldBundle;
    if (values.json) {
      // Extends the finding's own object instead of building a second one: {"code":"ok"} loses its
      // last brace, gets ,"bundle":...,"version":... and is closed again. This relies on json()
      // ending in the object's closing brace.
      std::string object = v.finding.json();
      object.pop_back();
      json += (i == 0 ? "" : ",") + object + ",\"bundle\":" + updates::json::quote(v.oldBundle) +
              ",\"version\":" + updates::json::quote(v.version) + "}";
    } else if (v.finding.code == "ok") {
      std::cout << subject << ": ok " << v.version << "\n";
    } else {
      // A failure goes to standard output with the other verdicts, unlike in refused, so that the
      // list stays whole and in order.
      std::cout << subject << ": " << v.finding.line() << "\n";
    }
  }
  // Printed in one piece after the loop, as {"results":[...],"ok":true}, so standard output holds
  // a single JSON value however many bundles were rehearsed.
  if (values.json) std::cout << json << "],\"ok\":" << (all_ok ? "true" : "false") << "}\n";
  return all_ok ? 0 : 1;
}

int verify_release(const CLI::App&) {
  // There is no separate error path: whatever goes wrong comes back as a verdict, and
  // report_rehearsal turns the list into the exit status.
  return report_rehearsal(pack::rehearse(pack::RehearsalInputs{.envelope = values.first,
                                                               .archive = values.second,
                                                               .oldBundles = values.old_operands,
                                                               .publicKey = public_key_argument(values.public_key),
                                                               .retiredKeys = retired_keys(),
                                                               .productId = values.product_id,
                                                               .target = values.target}));
}

int ship(const CLI::App& app) {
  // The table cannot mark --requirement as required, since --released takes its place. It is
  // checked before the key is unlocked, so nobody types a password for a command line that cannot
  // run.
  if (!values.released && app.count("--requirement") == 0) throw UsageError{"missing --requirement (or --released)"};
  auto key = secret_key(app);  // the one unlock: it signs the release file and the envelope
  if (!key) return failed(key.error());
  pack::ShipOptions options{.newBundle = values.first,
                            .oldBundles = values.old_bundles,
                            .output = values.output,
                            .productId = values.product_id,
                            .version = values.version,
                            .releaseId = values.release_id,
                            .channel = values.channel,
                            .target = values.target,
                            .archiveUrl = values.archive_url,
                            .requirement = values.requirement,
                            .files = values.files,
                            .released = values.released,
                            .force = values.force,
                            .retiredKeys = retired_keys(),
                            .delta = !values.no_delta};
  // With --json, standard output holds the verdicts' object alone.
  const pack::ShipReport report{
      .wrote = [](const std::string& path) { (values.json ? std::cerr : std::cout) << "wrote " << path << "\n"; },
      .progress = archive_progress()};
  // An error here is a step that failed, reported by message alone. A release that was written but
  // is refused in rehearsal comes back as verdicts and also exits with 1, through
  // report_rehearsal.
  auto verdicts = pack::ship(options, *key, report);
  if (!verdicts) return failed(verdicts.error());
  return report_rehearsal(*verdicts);
}

// Goes through passed for its output. The command declares no --json, so the UUID stands alone on
// the line.
int uuid(const CLI::App&) { return passed(platform::uuid_v4()); }

// ---- The options, declared once ------------------------------------------------------------------
// Each helper declares one option the same way in every command that takes it: its names, its value's
// name, its help and its default.

CLI::Option* text(CLI::App& app, const std::string& names, std::string& into, const std::string& value_name,
                  const std::string& help) {
  // Returns the option so that the table can chain what differs between commands, such as
  // required(), excludes() or default_str(). The group is named here so that these options stand
  // under one heading in the help; a later group("") hides one.
  return app.add_option(names, into, help)->type_name(value_name)->group("Options");
}

CLI::Option* flag(CLI::App& app, const std::string& names, bool& into, const std::string& help) {
  return app.add_flag(names, into, help)->group("Options");
}

CLI::Option* texts(CLI::App& app, const std::string& names, std::vector<std::string>& into,
                   const std::string& value_name, const std::string& help) {
  // One value per occurrence: "--file a b" is the file a and the operand b.
  return app.add_option(names, into, help)->type_name(value_name)->group("Options")->allow_extra_args(false);
}

void operand(CLI::App& app, const std::string& name, std::string& into, const std::string& help) {
  // A name without dashes makes a positional argument in CLI11. Positionals are filled in the
  // order of declaration, so the order of the operand calls in a command's table is the order on
  // the command line.
  app.add_option(name, into, help)->required();
}

CLI::Option* secret_key_option(CLI::App& app) {
  return text(app, "-s,--secret-key", values.secret_key, "FILE", "the secret key file")->default_str("orvandelle.key");
}
CLI::Option* password_file_option(CLI::App& app) {
  return text(app, "--password-file", values.password_file, "FILE",
              "the file whose first line is the secret key's password (default: the file "
              "ORVANDELLE_PACK_PASSWORD_FILE names, else the terminal)");
}
CLI::Option* public_key_option(CLI::App& app) {
  return text(app, "--public-key", values.public_key, "KEY", "the public key text, or a minisign public key file");
}
CLI::Option* target_option(CLI::App& app) {
  return text(app, "--target", values.target, "TARGET", "the platform")->default_str("darwin-arm64");
}
CLI::Option* product_option(CLI::App& app) {
  return text(app, "--product-id", values.product_id, "PRODUCT", "the product's UUID");
}
CLI::Option* release_id_option(CLI::App& app) {
  return text(app, "--release-id", values.release_id, "RELEASE", "the release's UUID (orvandelle-pack uuid makes one)");
}
CLI::Option* version_option(CLI::App& app, const std::string& help) {
  // The help text is a parameter because the version means different things: the one the bundle
  // is, or the one an envelope is expected to offer.
  return text(app, "--version", values.version, "VERSION", help);
}
CLI::Option* output_option(CLI::App& app, const std::string& help) {
  return text(app, "-o,--output", values.output, "FILE", help);
}
CLI::Option* channel_option(CLI::App& app) {
  return text(app, "--channel", values.channel, "CHANNEL",
              "the channel (default beta for a beta version, else stable)");
}
CLI::Option* archive_url_option(CLI::App& app) {
  return text(app, "--archive-url", values.archive_url, "URL", "where the updater downloads the blob archive");
}
CLI::Option* old_bundle_option(CLI::App& app) {
  // For commands in which old bundles decide reuse. archive declares the same spelling itself,
  // with other help, because there the bundles are the bases for patches.
  return texts(app, "--old-bundle", values.old_bundles, "OLD",
               "an installed release the update applies to; files identical in every one are reused");
}
CLI::Option* retired_key_option(CLI::App& app) {
  return texts(app, "--retired-public-key", values.retired_keys, "KEY",
               "a key retired by a rotation (the updater's ORVANDELLE_RETIRED_PUBLIC_KEYS): old bundles' release files "
               "may be signed with it (text or file)");
}
CLI::Option* json_option(CLI::App& app) {
  return flag(app, "--json", values.json, "print the verdict as one JSON object (code, field, message)");
}
CLI::Option* force_option(CLI::App& app) {
  return flag(app, "--force", values.force, "replace an output file that exists");
}

const std::vector<pack::cli::Command>& commands() {
  using pack::cli::Command;
  // Built on first use and kept for the whole run, so pointers into it stay valid. An entry holds
  // the name, summary, details, the function that declares the options and the function that runs
  // the command. The order here is the order in the usage and the help.
  static const std::vector<Command> kCommands = {
      {"keygen", "make a new key pair (minisign's format, the secret key protected by a password)",
       "Writes a new Ed25519 key pair as minisign does and prints the public key text. Neither file may\n"
       "exist already, --force or not: a lost secret key cannot be made again. The secret key is\n"
       "encrypted with a key derived from a password (scrypt, as minisign -G), asked twice on the\n"
       "terminal, or read from the password file.\n",
       [](CLI::App& app) {
         text(app, "-p,--public-key", values.public_file, "PUBFILE", "the public key file")
             ->default_str("orvandelle.pub");
         text(app, "-s,--secret-key", values.secret_key, "SECFILE", "the secret key file, mode 0600")
             ->default_str("orvandelle.key");
         // Kept in a variable so that --password-file can exclude it below. CLI11 then rejects a
         // command line that has both, in either order.
         auto* w =
             flag(app, "-W", values.without_password, "no password: the secret key in the clear, as minisign -G -W");
         password_file_option(app)->excludes(w);
       },
       keygen},
      {"sign", "sign FILE as minisign does, into FILE.minisig",
       "Writes FILE.minisig, a prehashed minisign signature that minisign -V accepts.\n",
       [](CLI::App& app) {
         secret_key_option(app);
         password_file_option(app);
         text(app, "-t,--trusted-comment", values.trusted_comment, "TRUSTED",
              "the trusted comment (default timestamp:SECONDS<TAB>file:NAME<TAB>hashed)");
         force_option(app);
         operand(app, "FILE", values.first, "the file to sign");
       },
       sign},
      {"release", "write and sign BUNDLE's release file",
       "Writes Contents/Resources/release-integrity.json (the size and SHA-256 of each protected file)\n"
       "and its signature release-integrity.json.minisig.\n",
       [](CLI::App& app) {
         secret_key_option(app);
         password_file_option(app);
         release_id_option(app)->required();
         version_option(app, "the release's version, as 1.2.3 or 1.2.3-beta.4")->required();
         product_option(app)->required();
         text(app, "--requirement", values.requirement, "REQUIREMENT",
              "the code-signing requirement text the updater checks the bundle against")
             ->required();
         target_option(app);
         texts(app, "--file", values.files, "PATH",
               "a protected file, relative to Contents/Resources (default app.asar, core/orvandelle_core.node "
               "and core/orvandelle-inference)");
         force_option(app);
         operand(app, "BUNDLE", values.first, "the application bundle");
       },
       release},
      {"seal", "seal BUNDLE for the stand-ins of the code-signing tools",
       "Writes Contents/_CodeSignature/CodeResources: the requirement and the digest of every other\n"
       "member. Run it after release; any later change to the bundle breaks the seal.\n",
       [](CLI::App& app) {
         text(app, "--requirement", values.requirement, "REQUIREMENT", "the requirement the seal satisfies")
             ->required();
         flag(app, "--refused", values.refused,
              "the assessment stand-in refuses the bundle (for testing that refusal)");
         operand(app, "BUNDLE", values.first, "the application bundle");
       },
       seal},
      {"describe", "print the update description of BUNDLE",
       "Prints the compact description of BUNDLE: every directory, file and link, with each file's size\n"
       "and SHA-256, sorted by path. BUNDLE's release file must name the version, release id and product\n"
       "given. A file is marked for reuse only when it is identical at its path in every --old-bundle;\n"
       "each old bundle must pass the updater's check of an installed bundle, and its version is listed\n"
       "among the versions the update applies to. Without --archive the description is a draft: archive\n"
       "takes it, no envelope does.\n"
       "\n"
       "ship does all of a release in one command; by hand it is: describe (a draft), archive, describe\n"
       "--archive, envelope --archive, verify-release.\n",
       [](CLI::App& app) {
         product_option(app)->required();
         version_option(app, "the version BUNDLE is")->required();
         release_id_option(app)->required();
         public_key_option(app)->required();
         old_bundle_option(app);
         retired_key_option(app);
         texts(app, "--from-version", values.from_versions, "VERSION",
               "an installed version the update applies to (default: the old bundles' versions)");
         channel_option(app);
         target_option(app);
         archive_url_option(app)->required();
         text(app, "--archive", values.archive, "ARCHIVE_FILE",
              "the archive written from the draft: its size and SHA-256 go into the description");
         // The empty group hides the option from the help while it still parses, which lets
         // describe give its own message about it.
         text(app, "--archive-size", values.archive_size, "N", "")->group("");
         text(app, "--archive-sha256", values.archive_sha256, "H", "")->group("");
         output_option(app, "write to FILE instead of standard output");
         force_option(app);
         operand(app, "BUNDLE", values.first, "the new release's bundle");
       },
       describe},
      {"archive", "write the blob archive a description needs",
       "Writes the ZIP of every file content of BUNDLE that the description does not mark for reuse,\n"
       "each once, named blobs/SHA256, each proven against the description while it is written. The\n"
       "archive is never replaced.\n",
       [](CLI::App& app) {
         text(app, "--description", values.description, "DESCRIPTION_FILE", "the description of BUNDLE, from describe")
             ->required();
         // No --force is declared for this command, so an existing archive cannot be replaced
         // through it.
         output_option(app, "the archive to write; it must not exist")->required();
         texts(app, "--old-bundle", values.old_bundles, "OLD",
               "an installed release to make patches against, one for each version the description updates "
               "from: a content whose patches from all of them are smaller than it is whole travels as those "
               "patches only");
         operand(app, "BUNDLE", values.first, "the new release's bundle");
       },
       archive},
      {"envelope", "sign a description into the envelope the updater downloads",
       "Prints the signed envelope of DESCRIPTION_FILE: compact JSON, payload first, one line feed. The\n"
       "description's archive record must be ARCHIVE_FILE's and the archive must hold exactly the blobs\n"
       "it needs; a draft is refused, and so is a description the standalone updater would refuse.\n",
       [](CLI::App& app) {
         secret_key_option(app);
         password_file_option(app);
         // Required here though optional in describe: a draft can be described without an archive,
         // but nothing is signed without comparing the two.
         text(app, "--archive", values.archive, "ARCHIVE_FILE", "the archive the description records")->required();
         output_option(app, "write to FILE instead of standard output");
         force_option(app);
         operand(app, "DESCRIPTION_FILE", values.first, "the description, from describe --archive");
       },
       envelope},
      {"ship", "make a whole, checked release from BUNDLE and the old bundles it updates",
       "Writes BUNDLE's release file and stand-in seal (unless --released), then into the output folder\n"
       "description.json (over every --old-bundle), update.zip and update.json, with one password\n"
       "unlock, and ends with verify-release from every old bundle. On macOS: release, codesign, then\n"
       "ship --released. Prints one line per file written, then one verdict per old bundle.\n",
       [](CLI::App& app) {
         product_option(app)->required();
         version_option(app, "the version BUNDLE is")->required();
         release_id_option(app)->required();
         secret_key_option(app);
         password_file_option(app);
         old_bundle_option(app)->required();
         retired_key_option(app);
         channel_option(app);
         target_option(app);
         archive_url_option(app)->required();
         // Kept so that --requirement and --file can exclude it. Both say what goes into a release
         // file, and with --released none is written.
         auto* released = flag(app, "--released", values.released,
                               "BUNDLE already has its release file and code signature: check them, write none");
         text(app, "--requirement", values.requirement, "REQUIREMENT",
              "the code-signing requirement the release file carries")
             ->excludes(released);
         texts(app, "--file", values.files, "PATH",
               "a protected file, relative to Contents/Resources (default app.asar, core/orvandelle_core.node "
               "and core/orvandelle-inference)")
             ->excludes(released);
         // Declared directly and not through output_option because the value is a folder here,
         // shown as DIR in the synopsis.
         text(app, "-o,--output", values.output, "DIR", "the folder the release is written to")->required();
         flag(app, "--no-delta", values.no_delta,
              "write every content whole: no patches against the old bundles (by default a file an old "
              "bundle holds in another version travels as a patch where that is smaller)");
         force_option(app);
         json_option(app);
         operand(app, "BUNDLE", values.first, "the new release's bundle");
       },
       ship},
      {"verify-release", "rehearse the update from each old bundle with the updater's own code",
       "Reads ENVELOPE as the standalone updater does, then for each OLD_BUNDLE checks it as an installed\n"
       "bundle, rebuilds the new bundle from it and ARCHIVE in a private folder, proves the tree and the\n"
       "candidate's release file and code signature. Prints one line per old bundle, ok or the code with\n"
       "what failed; exit status 1 when any failed.\n",
       [](CLI::App& app) {
         public_key_option(app)->required();
         product_option(app)->required();
         retired_key_option(app);
         target_option(app);
         json_option(app);
         operand(app, "ENVELOPE", values.first, "the envelope");
         operand(app, "ARCHIVE", values.second, "the blob archive");
         // Takes from 1 to 65536 values, so it must stay the last operand: the two before it take
         // one value each, and the rest belong to this one.
         app.add_option("OLD_BUNDLE", values.old_operands, "an installed release to rehearse the update from")
             ->expected(1, 1 << 16)
             ->required();
       },
       verify_release},
      {"uuid", "print a new random UUID (for --release-id)", "", [](CLI::App&) {}, uuid},
      {"verify-manifest", "check an envelope as the application or the standalone updater does",
       "Prints ok and the description's digest, or the failure code alone (exit status 1).\n",
       [](CLI::App& app) {
         public_key_option(app)->required();
         product_option(app)->required();
         target_option(app);
         // Not marked as required, since --standalone replaces it; verify_manifest checks that
         // itself. The help texts of this option and the next two read on as one sentence, so
         // their order matters.
         text(app, "--channel", values.channel, "CHANNEL", "the application's channel,");
         text(app, "--current-version", values.current_version, "VERSION", "its installed version,");
         version_option(app, "and the version it expects the envelope to offer");
         flag(app, "--standalone", values.standalone, "instead of those three: check as the standalone updater does");
         json_option(app);
         operand(app, "FILE", values.first, "the envelope");
       },
       verify_manifest},
      {"verify-bundle", "check an installed bundle as the updater does before it touches it",
       "Prints ok and the bundle's version, or the failure code alone (exit status 1).\n",
       [](CLI::App& app) {
         public_key_option(app)->required();
         target_option(app);
         json_option(app);
         operand(app, "BUNDLE", values.first, "the installed bundle");
       },
       verify_bundle},
      {"verify-candidate", "check a built bundle against the envelope it was built from",
       "Prints ok, or the failure code alone (exit status 1).\n",
       [](CLI::App& app) {
         public_key_option(app)->required();
         product_option(app)->required();
         target_option(app);
         json_option(app);
         operand(app, "MANIFEST", values.first, "the envelope");
         operand(app, "CANDIDATE", values.second, "the built bundle");
       },
       verify_candidate},
  };
  return kCommands;
}

// A command's table: a fresh CLI11 app of its options. CLI11's own help flag is replaced by ours, so
// that help reads the same table the same way for every command.
std::unique_ptr<CLI::App> table(const pack::cli::Command& command) {
  auto app = std::make_unique<CLI::App>(std::string(command.summary), std::string(command.name));
  // Called without arguments, this removes the help flag CLI11 adds to every new app.
  app->set_help_flag();
  // Binds the options to the members of `values`. Declaring does not parse anything, so a table
  // can be built just to print it.
  command.declare(*app);
  return app;
}

const pack::cli::Command* find_command(std::string_view name) {
  // Names must match exactly; abbreviations are not accepted. The pointer goes into the static
  // table and may be kept.
  for (const auto& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Every command's synopsis: what a usage error without a known command prints.
std::string usage() {
  std::string out = "usage:\n";
  // Each synopsis comes from a table built for it and dropped at the end of the statement, so the
  // usage follows the declarations without a second list to maintain.
  for (const auto& command : commands()) out += pack::cli::synopsis(*table(command), "  ");
  out += "  " + std::string(kTool) + " [COMMAND] --help\n";
  out += "  " + std::string(kTool) + " --version\n";
  return out;
}

std::string help() {
  std::string out = usage();
  out +=
      "\nThe release tool: keys, signed release files, code seals, update descriptions, blob archives\n"
      "and envelopes, and the updater's own checks of each.\n\ncommands:\n";
  for (const auto& command : commands()) {
    std::string name(command.name);
    // Pads names to a column of 18, with at least two spaces after the name. "sign" is filled up
    // to 18; "verify-candidate" has 16 characters and just fits; a name of 17 would take 19 and
    // push its own summary one column right.
    name.resize(std::max<std::size_t>(name.size() + 2, 18), ' ');
    out += "  " + name + std::string(command.summary) + "\n";
  }
  out += "\nRun " + std::string(kTool) +
         " COMMAND --help for a command's options. Options take their value as --opt VALUE or\n"
         "--opt=VALUE; a value that starts with - must be given as --opt=VALUE.\n"
         "A secret key protected by a password is unlocked with the password from --password-file, else\n"
         "from the file ORVANDELLE_PACK_PASSWORD_FILE names (for CI), else typed on the terminal; never\n"
         "from the command line.\n"
         "No command replaces a file it writes unless given --force.\n"
         "Exit status: 0 success, 1 a refusal (verify-*: the failure code on standard output) or a failed\n"
         "step, 2 a usage error.\n";
  return out;
}

// The usage (the command's own where it is known) and then, last where the eye lands, what was wrong.
int usage_error(const CLI::App* app, const std::string& message) {
  // `app` is null when no command was recognised, and then all synopses are printed instead of
  // one.
  if (app != nullptr) {
    std::cerr << pack::cli::synopsis(*app, "usage: ") << "Run " << kTool << " " << app->get_name()
              << " --help for its options.\n";
  } else {
    std::cerr << usage();
  }
  std::cerr << kTool << ": " << message << "\n";
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  // argc may be 0, when not even the program name is passed. min then starts the range at argv
  // itself, equal to its end, so the list is empty; a plain argv + 1 would start past the end.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) return usage_error(nullptr, "missing COMMAND");
  // Recognised only as the first argument. "sign --help" is looked up as the command sign, and its
  // help comes from the CallForHelp handler below.
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << help();
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << kTool << " " << ORVANDELLE_PACK_VERSION << "\n";
    return 0;
  }
  const pack::cli::Command* command = find_command(args[0]);
  if (command == nullptr) return usage_error(nullptr, "unknown command " + args[0]);
  // Made outside the try block because both handlers need the app to print the command's help or
  // usage.
  auto app = table(*command);
  try {
    // Gets what follows the command name. Parsing fills `values`, so it has to finish before the
    // command runs and reads them.
    pack::cli::parse(*app, std::vector<std::string>(args.begin() + 1, args.end()));
    // The command's result is the exit status. It runs inside the try block because describe,
    // verify_manifest and ship throw UsageError for rules between options that the table does not
    // express.
    return command->run(*app);
  } catch (const CLI::CallForHelp&) {
    std::cout << pack::cli::command_help(*app, command->details);
    return 0;
  } catch (const UsageError& error) {
    return usage_error(app.get(), error.message);
  }
}
