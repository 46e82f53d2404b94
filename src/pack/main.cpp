// orvandelle-pack: the release engineer's tool. It makes keys, signs files, writes a bundle's release
// file and seal, describes a bundle for an update, writes the blob archive, wraps a description in a
// signed envelope, and checks manifests, installed bundles and candidates the way the updater will.
//
// Exit statuses: 0 success (and --help); 1 a refusal (the verify-* commands print the failure code alone
// on standard output) or a failed step (a message on standard error); 2 a usage error (the command's
// usage, then one line naming what was wrong, on standard error).
#include <algorithm>
#include <charconv>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/archive.h"
#include "pack/keys.h"
#include "pack/pack.h"
#include "pack/password.h"
#include "platform/files.h"
#include "updates/catalog/minisign.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"
#include "updates/verification/candidate.h"
#include "updates/verification/installed.h"

namespace {

constexpr std::string_view kTool = "orvandelle-pack";
constexpr int kUsageError = 2;

// A command line the tool cannot run; `message` names the argument that was wrong.
struct UsageError {
  std::string message;
};

// --help or -h where an option may stand: the usage is printed instead of running anything.
struct HelpRequest {};

// One command's options: which take a value, which are flags, which may repeat, which are required,
// and the names of the operands it takes (their number is fixed).
struct Grammar {
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  std::vector<std::string_view> repeatable;
  std::vector<std::string_view> required;
  std::vector<std::string_view> operands;
};

struct Parsed {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> operands;

  [[nodiscard]] bool has(const std::string& name) const { return values.contains(name); }
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second.back();
  }
  [[nodiscard]] std::string value(const std::string& name, std::string fallback = {}) const {
    return get(name).value_or(std::move(fallback));
  }
  [[nodiscard]] bool flag(const std::string& name) const { return flags.contains(name); }
};

using Handler = int (*)(const Parsed&);

// Everything the tool knows of one command: how it is called, what it does, how it is parsed and run.
struct Command {
  std::string_view name;
  // The synopsis after "orvandelle-pack NAME ", one string per printed line.
  std::vector<std::string_view> synopsis;
  std::string_view summary;  // one line for the command list of --help
  std::string_view details;  // what it does and what each option means, for COMMAND --help
  Grammar grammar;
  Handler run;
};

bool contains(const std::vector<std::string_view>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string_view count_word(std::size_t n) {
  static constexpr std::string_view kWords[] = {"no", "one", "two", "three"};
  return n < std::size(kWords) ? kWords[n] : "more";
}

// "describe takes one BUNDLE, got 2", "verify-candidate takes two operands, MANIFEST CANDIDATE, got 1".
std::string operand_message(const Command& command, std::size_t got) {
  const auto& names = command.grammar.operands;
  std::string message = std::string(command.name) + " takes ";
  if (names.empty()) {
    message += "no operands";
  } else if (names.size() == 1) {
    message += "one " + std::string(names.front());
  } else {
    message += std::string(count_word(names.size())) + " operands,";
    for (std::string_view name : names) message += " " + std::string(name);
  }
  return message + ", got " + std::to_string(got);
}

// Reads `args` by the command's grammar. Every option is checked before any operand count, so the
// message names the first thing the engineer has to fix.
Parsed parse(const Command& command, const std::vector<std::string>& args) {
  const Grammar& grammar = command.grammar;
  Parsed parsed;
  bool only_operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_operands || arg.size() < 2 || arg[0] != '-') {
      parsed.operands.push_back(arg);
    } else if (arg == "--") {
      only_operands = true;
    } else if (arg == "--help" || arg == "-h") {
      throw HelpRequest{};
    } else if (contains(grammar.flags, arg)) {
      parsed.flags[arg] = true;
    } else if (contains(grammar.valued, arg)) {
      if (i + 1 >= args.size()) throw UsageError{"missing the value of " + arg};
      auto& slot = parsed.values[arg];
      if (!slot.empty() && !contains(grammar.repeatable, arg)) throw UsageError{arg + " given more than once"};
      slot.push_back(args[++i]);
    } else {
      throw UsageError{"unknown option " + arg + " for " + std::string(command.name)};
    }
  }
  std::string missing;
  for (std::string_view name : grammar.required) {
    if (!parsed.has(std::string(name))) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) throw UsageError{"missing " + missing};
  if (parsed.operands.size() != grammar.operands.size()) throw UsageError{operand_message(command, parsed.operands.size())};
  return parsed;
}

int failed(const std::string& message) {
  std::cerr << kTool << ": " << message << "\n";
  return 1;
}

// A refusal of a verify-* command: the code alone, so scripts can compare it.
int refused(const updates::UpdateError& error) {
  std::cout << error.text() << "\n";
  return 1;
}

// Writes `text` to the -o file, or to standard output.
int emit(const Parsed& parsed, const std::string& text) {
  if (auto out = parsed.get("-o")) {
    if (auto w = pack::write_whole(*out, text); !w) return failed(w.error());
    return 0;
  }
  std::cout << text;
  std::cout.flush();
  return std::cout ? 0 : failed("cannot write to standard output");
}

// --public-key takes the key text, or the path of a minisign public key file. Text that is neither is
// passed on as it is, so the verifier refuses it with its own code.
std::string public_key_argument(const std::string& value) {
  if (updates::minisign::decode_public_key(value)) return value;
  auto text = pack::read_bounded(value, 4096);
  if (!text) return value;
  std::string_view rest = *text;
  std::string_view last;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && !line.starts_with("untrusted comment:")) last = line;
  }
  return std::string(last);
}

// ---- Commands ------------------------------------------------------------------------------------

// The secret key at `path`, asking for its password (by the tool's rule) only when it has one.
pack::Outcome<pack::SecretKey> secret_key(const Parsed& p, const std::string& path) {
  return pack::load_secret_key(path, pack::tool_prompt(p.get("--password-file"), std::cerr));
}

int keygen(const Parsed& p) {
  const std::string public_path = p.value("-p", "orvandelle.pub");
  const std::string secret_path = p.value("-s", "orvandelle.key");
  const bool unprotected = p.flag("-W");
  if (unprotected && p.has("--password-file")) throw UsageError{"--password-file cannot be given with -W"};
  // Neither file may replace an existing one: a lost secret key cannot be made again. Both are checked
  // first so that a refusal leaves no half pair behind.
  for (const std::string& path : {secret_path, public_path}) {
    if (platform::status(path, platform::Follow::NO)) return failed(path + " already exists; not replacing it");
  }
  pack::Outcome<std::pair<pack::SecretKey, pack::KeyFiles>> made;
  if (unprotected) {
    made = pack::keygen();
  } else {
    auto password = pack::tool_password(p.get("--password-file"), pack::PasswordUse::CHOOSE, std::cerr);
    if (!password) return failed(password.error() + " (-W makes a key without password)");
    made = pack::keygen(*password);
  }
  if (!made) return failed(made.error());
  if (auto w = pack::write_whole(secret_path, made->second.secret_text, pack::Creation::EXCLUSIVE, 0600); !w) {
    return failed(w.error());
  }
  if (auto w = pack::write_whole(public_path, made->second.public_text, pack::Creation::EXCLUSIVE); !w) {
    return failed(w.error());
  }
  std::cout << pack::public_key_text(made->first) << "\n";
  return 0;
}

int sign(const Parsed& p) {
  const std::string& file = p.operands[0];
  auto key = secret_key(p, p.value("-s", "orvandelle.key"));
  if (!key) return failed(key.error());
  // Files a release engineer signs are small documents; anything above 1 GiB is a mistake.
  auto data = pack::read_bounded(file, 1ull << 30);
  if (!data) return failed(data.error());
  std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
  const std::string trusted = p.get("-t").value_or(pack::trusted_comment_for(name));
  if (auto w = pack::write_whole(file + ".minisig", pack::sign(*key, *data, trusted)); !w) return failed(w.error());
  return 0;
}

int release(const Parsed& p) {
  auto key = secret_key(p, p.value("--secret-key"));
  if (!key) return failed(key.error());
  pack::ReleaseOptions options;
  options.releaseId = p.value("--release-id");
  options.version = p.value("--version");
  options.productId = p.value("--product-id");
  options.requirement = p.value("--requirement");
  options.target = p.value("--target", options.target);
  if (p.has("--file")) options.files = p.values.at("--file");
  if (auto r = pack::write_release(p.operands[0], options, *key); !r) return failed(r.error());
  return 0;
}

int seal(const Parsed& p) {
  const auto assessment = p.flag("--refused") ? pack::Assessment::REFUSE : pack::Assessment::ACCEPT;
  if (auto r = pack::seal(p.operands[0], p.value("--requirement"), assessment); !r) return failed(r.error());
  return 0;
}

int describe(const Parsed& p) {
  // The archive record comes from the archive file itself, or from both numbers, never a mixture.
  const bool from_file = p.has("--archive");
  for (const char* name : {"--archive-size", "--archive-sha256"}) {
    if (from_file && p.has(name)) throw UsageError{std::string(name) + " cannot be given with --archive"};
    if (!from_file && !p.has(name)) throw UsageError{"missing " + std::string(name) + " (or --archive)"};
  }
  pack::DescribeOptions options;
  options.productId = p.value("--product-id");
  options.version = p.value("--version");
  options.releaseId = p.value("--release-id");
  options.fromVersions = p.values.at("--from-version");
  options.channel = p.value("--channel");
  options.target = p.value("--target", options.target);
  options.archiveUrl = p.value("--archive-url");
  if (from_file) {
    auto facts = pack::archive_facts(p.value("--archive"));
    if (!facts) return failed(facts.error());
    options.archiveSize = facts->size;
    options.archiveSha256 = facts->sha256;
  } else {
    const std::string size = p.value("--archive-size");
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), options.archiveSize);
    if (ec != std::errc() || end != size.data() + size.size() || size.empty()) {
      throw UsageError{"--archive-size takes a number of bytes, got " + size};
    }
    options.archiveSha256 = p.value("--archive-sha256");
  }
  if (auto old = p.get("--old-bundle")) options.oldBundles = {*old};
  auto description = pack::describe(p.operands[0], options);
  if (!description) return failed(description.error());
  return emit(p, *description);
}

int archive(const Parsed& p) {
  auto description = pack::read_bounded(p.value("--description"), updates::package::kMaxEnvelope);
  if (!description) return failed(description.error());
  if (auto written = pack::write_archive(p.operands[0], *description, p.value("-o")); !written) {
    return failed(written.error());
  }
  return 0;
}

int envelope(const Parsed& p) {
  auto key = secret_key(p, p.value("--secret-key"));
  if (!key) return failed(key.error());
  auto description = pack::read_bounded(p.operands[0], updates::package::kMaxEnvelope);
  if (!description) return failed(description.error());
  return emit(p, pack::envelope(*description, *key));
}

// Reads an envelope the way the updater bounds it: one byte over the limit is enough for the verifier
// to refuse it as too large.
std::optional<std::string> read_envelope(const std::string& path) {
  // A larger file is cut just past the limit rather than refused here, so that the verifier gives its
  // own verdict ("signed document too large") whatever the file's size.
  auto bytes = pack::read_bounded(path, updates::package::kMaxEnvelope + 1, pack::Oversize::TRUNCATE);
  if (!bytes) {
    failed(bytes.error());
    return std::nullopt;
  }
  return *bytes;
}

int verify_manifest(const Parsed& p) {
  const bool standalone = p.flag("--standalone");
  for (const char* name : {"--channel", "--current-version", "--version"}) {
    // Either the caller's expectations or --standalone, never a mixture.
    if (standalone && p.has(name)) throw UsageError{std::string(name) + " cannot be given with --standalone"};
    if (!standalone && !p.has(name)) throw UsageError{"missing " + std::string(name) + " (or --standalone)"};
  }
  const std::string key = public_key_argument(p.value("--public-key"));
  auto document = read_envelope(p.operands[0]);
  if (!document) return 1;
  const std::string product_id = p.value("--product-id");
  const updates::package::TrustAnchor trust{key, product_id};
  auto verified = standalone ? updates::package::VerifiedPackage::standalone(*document, p.value("--target"), trust)
                             : updates::package::VerifiedPackage::verify(
                                   *document, product_id, p.value("--target"), p.value("--channel"),
                                   p.value("--current-version"), p.value("--version"), trust);
  if (!verified) return refused(verified.error());
  std::cout << "ok " << verified->digest << "\n";
  return 0;
}

int verify_bundle(const Parsed& p) {
  const std::string key = public_key_argument(p.value("--public-key"));
  auto release = updates::verification::verify_installed(p.operands[0], p.value("--target"), key);
  if (!release) return refused(release.error());
  std::cout << "ok " << release->version.value_or("(no version)") << "\n";
  return 0;
}

int verify_candidate(const Parsed& p) {
  const std::string key = public_key_argument(p.value("--public-key"));
  auto document = read_envelope(p.operands[0]);
  if (!document) return 1;
  const std::string product_id = p.value("--product-id");
  auto verified = updates::package::VerifiedPackage::standalone(*document, p.value("--target"),
                                                                updates::package::TrustAnchor{key, product_id});
  if (!verified) return refused(verified.error());
  const updates::staging::CancelFlag never_cancelled{false};
  auto checked = updates::verification::verify_release(p.operands[1], verified->description, never_cancelled,
                                                       updates::staging::ModeCheck::EXECUTE_BITS, key);
  if (!checked) return refused(checked.error());
  std::cout << "ok\n";
  return 0;
}

// ---- The command table ---------------------------------------------------------------------------

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"keygen",
       {"[-p PUBFILE] [-s SECFILE] [-W | --password-file F]"},
       "make a new key pair (minisign's format, the secret key protected by a password)",
       "Writes a new Ed25519 key pair as minisign does and prints the public key text. Neither file may\n"
       "exist already: a lost secret key cannot be made again. The secret key is encrypted with a key\n"
       "derived from a password (scrypt, as minisign -G), asked twice on the terminal, or read from the\n"
       "password file.\n"
       "\n"
       "  -p PUBFILE           the public key file (default orvandelle.pub)\n"
       "  -s SECFILE           the secret key file, mode 0600 (default orvandelle.key)\n"
       "  -W                   no password: the secret key in the clear, as minisign -G -W\n"
       "  --password-file F    read the password from the first line of F (default: the file\n"
       "                       ORVANDELLE_PACK_PASSWORD_FILE names, else the terminal)\n",
       {.valued = {"-p", "-s", "--password-file"}, .flags = {"-W"}},
       keygen},
      {"sign",
       {"[-s SECFILE] [--password-file F] [-t TRUSTED] FILE"},
       "sign FILE as minisign does, into FILE.minisig",
       "Writes FILE.minisig, a prehashed minisign signature that minisign -V accepts.\n"
       "\n"
       "  -s SECFILE          the secret key file (default orvandelle.key)\n"
       "  --password-file F   the file whose first line is the secret key's password\n"
       "  -t TRUSTED          the trusted comment (default timestamp:SECONDS<TAB>file:NAME<TAB>hashed)\n",
       {.valued = {"-s", "-t", "--password-file"}, .operands = {"FILE"}},
       sign},
      {"release",
       {"--secret-key F [--password-file F] --release-id ID --version V --product-id P",
        "--requirement R [--target T] [--file PATH]... BUNDLE"},
       "write and sign BUNDLE's release file",
       "Writes Contents/Resources/release-integrity.json (the size and SHA-256 of each protected file)\n"
       "and its signature release-integrity.json.minisig.\n"
       "\n"
       "  --secret-key F    the secret key file that signs the release file\n"
       "  --password-file F the file whose first line is the secret key's password\n"
       "  --release-id ID   the release's UUID\n"
       "  --version V       the release's version, as 1.2.3 or 1.2.3-beta.4\n"
       "  --product-id P    the product's UUID\n"
       "  --requirement R   the code-signing requirement text the updater checks the bundle against\n"
       "  --target T        the platform (default darwin-arm64)\n"
       "  --file PATH       a protected file, relative to Contents/Resources; repeat for more (default\n"
       "                    app.asar, core/orvandelle_core.node and core/orvandelle-inference)\n",
       {.valued = {"--secret-key", "--password-file", "--release-id", "--version", "--product-id", "--requirement",
                   "--target", "--file"},
        .repeatable = {"--file"},
        .required = {"--secret-key", "--release-id", "--version", "--product-id", "--requirement"},
        .operands = {"BUNDLE"}},
       release},
      {"seal",
       {"--requirement R [--refused] BUNDLE"},
       "seal BUNDLE for the stand-ins of the code-signing tools",
       "Writes Contents/_CodeSignature/CodeResources: the requirement and the digest of every other\n"
       "member. Run it after release; any later change to the bundle breaks the seal.\n"
       "\n"
       "  --requirement R   the requirement the seal satisfies\n"
       "  --refused         the assessment stand-in refuses the bundle (for testing that refusal)\n",
       {.valued = {"--requirement"}, .flags = {"--refused"}, .required = {"--requirement"}, .operands = {"BUNDLE"}},
       seal},
      {"describe",
       {"--product-id P --version V --release-id ID --from-version V0",
        "[--from-version V1]... [--channel C] [--target T] --archive-url U",
        "(--archive ARCHIVE_FILE | --archive-size N --archive-sha256 H)",
        "[--old-bundle OLD] [-o FILE] BUNDLE"},
       "print the update description of BUNDLE",
       "Prints the compact description of BUNDLE: every directory, file and link, with each file's size\n"
       "and SHA-256, sorted by path.\n"
       "\n"
       "  --product-id P         the product's UUID\n"
       "  --version V            the version BUNDLE is\n"
       "  --release-id ID        the release's UUID\n"
       "  --from-version V0      an installed version the update applies to; repeat for more\n"
       "  --channel C            the channel (default beta for a beta version, else stable)\n"
       "  --target T             the platform (default darwin-arm64)\n"
       "  --archive-url U        where the updater downloads the blob archive\n"
       "  --archive ARCHIVE_FILE take the archive's size and SHA-256 from the archive itself\n"
       "  --archive-size N       or give them: the archive's size in bytes\n"
       "  --archive-sha256 H     and its SHA-256 (64 hexadecimal digits)\n"
       "  --old-bundle OLD       the installed release: files identical there are marked for reuse\n"
       "  -o FILE                write to FILE instead of standard output\n"
       "\n"
       "A release is made in four steps: describe (any archive size and digest), archive, describe\n"
       "--archive (naming the real archive), envelope.\n",
       {.valued = {"--product-id", "--version", "--release-id", "--from-version", "--channel", "--target",
                   "--archive-url", "--archive-size", "--archive-sha256", "--archive", "--old-bundle", "-o"},
        .repeatable = {"--from-version"},
        .required = {"--product-id", "--version", "--release-id", "--from-version", "--archive-url"},
        .operands = {"BUNDLE"}},
       describe},
      {"archive",
       {"--description DESCRIPTION_FILE -o ARCHIVE BUNDLE"},
       "write the blob archive a description needs",
       "Writes the ZIP of every file content of BUNDLE that the description does not mark for reuse,\n"
       "each once, named blobs/SHA256, each proven against the description while it is written.\n"
       "\n"
       "  --description DESCRIPTION_FILE   the description of BUNDLE, from describe\n"
       "  -o ARCHIVE                       the archive to write; it must not exist\n",
       {.valued = {"--description", "-o"}, .required = {"--description", "-o"}, .operands = {"BUNDLE"}},
       archive},
      {"envelope",
       {"--secret-key F [--password-file F] [-o FILE] DESCRIPTION_FILE"},
       "sign a description into the envelope the updater downloads",
       "Prints the signed envelope of DESCRIPTION_FILE: compact JSON, payload first, one line feed.\n"
       "\n"
       "  --secret-key F      the secret key file that signs the description\n"
       "  --password-file F   the file whose first line is the secret key's password\n"
       "  -o FILE             write to FILE instead of standard output\n",
       {.valued = {"--secret-key", "--password-file", "-o"}, .required = {"--secret-key"}, .operands = {"DESCRIPTION_FILE"}},
       envelope},
      {"verify-manifest",
       {"--public-key KEY --product-id ID --target T",
        "(--channel C --current-version V --version V2 | --standalone) FILE"},
       "check an envelope as the application or the standalone updater does",
       "Prints ok and the description's digest, or the failure code alone (exit status 1).\n"
       "\n"
       "  --public-key KEY      the public key text, or a minisign public key file\n"
       "  --product-id ID       the product's UUID\n"
       "  --target T            the platform\n"
       "  --channel C           the application's channel,\n"
       "  --current-version V   its installed version,\n"
       "  --version V2          and the version it expects the envelope to offer\n"
       "  --standalone          instead of those three: check as the standalone updater does\n",
       {.valued = {"--public-key", "--product-id", "--target", "--channel", "--current-version", "--version"},
        .flags = {"--standalone"},
        .required = {"--public-key", "--product-id", "--target"},
        .operands = {"FILE"}},
       verify_manifest},
      {"verify-bundle",
       {"--public-key KEY --target T BUNDLE"},
       "check an installed bundle as the updater does before it touches it",
       "Prints ok and the bundle's version, or the failure code alone (exit status 1).\n"
       "\n"
       "  --public-key KEY   the public key text, or a minisign public key file\n"
       "  --target T         the platform\n",
       {.valued = {"--public-key", "--target"}, .required = {"--public-key", "--target"}, .operands = {"BUNDLE"}},
       verify_bundle},
      {"verify-candidate",
       {"--public-key KEY --product-id ID --target T MANIFEST CANDIDATE"},
       "check a built bundle against the envelope it was built from",
       "Prints ok, or the failure code alone (exit status 1).\n"
       "\n"
       "  --public-key KEY   the public key text, or a minisign public key file\n"
       "  --product-id ID    the product's UUID\n"
       "  --target T         the platform\n",
       {.valued = {"--public-key", "--product-id", "--target"},
        .required = {"--public-key", "--product-id", "--target"},
        .operands = {"MANIFEST", "CANDIDATE"}},
       verify_candidate},
  };
  return kCommands;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The synopsis of `command`, its first line after `prefix` and the others aligned under it.
std::string synopsis(const Command& command, std::string_view prefix) {
  const std::string head = std::string(prefix) + std::string(kTool) + " " + std::string(command.name) + " ";
  std::string out;
  for (std::size_t i = 0; i < command.synopsis.size(); ++i) {
    out += i == 0 ? head : std::string(head.size(), ' ');
    out += std::string(command.synopsis[i]) + "\n";
  }
  return out;
}

// Every command's synopsis: what a usage error without a known command prints.
std::string usage() {
  std::string out = "usage:\n";
  for (const Command& command : commands()) out += synopsis(command, "  ");
  out += "  " + std::string(kTool) + " [COMMAND] --help\n";
  return out;
}

std::string help() {
  std::string out = usage();
  out += "\nThe release tool: keys, signed release files, code seals, update descriptions, blob archives\n"
         "and envelopes, and the updater's own checks of each.\n\ncommands:\n";
  for (const Command& command : commands()) {
    std::string name(command.name);
    name.resize(std::max<std::size_t>(name.size() + 2, 18), ' ');
    out += "  " + name + std::string(command.summary) + "\n";
  }
  out += "\nRun " + std::string(kTool) +
         " COMMAND --help for a command's options.\n"
         "A secret key protected by a password is unlocked with the password from --password-file, else\n"
         "from the file ORVANDELLE_PACK_PASSWORD_FILE names (for CI), else typed on the terminal; never\n"
         "from the command line.\n"
         "Exit status: 0 success, 1 a refusal (verify-*: the failure code on standard output) or a failed\n"
         "step, 2 a usage error.\n";
  return out;
}

std::string command_help(const Command& command) {
  return synopsis(command, "usage: ") + "\n" + std::string(command.details);
}

// The usage (the command's own where it is known) and then, last where the eye lands, what was wrong.
int usage_error(const Command* command, const std::string& message) {
  if (command != nullptr) {
    std::cerr << synopsis(*command, "usage: ") << "Run " << kTool << " " << command->name
              << " --help for its options.\n";
  } else {
    std::cerr << usage();
  }
  std::cerr << kTool << ": " << message << "\n";
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) return usage_error(nullptr, "missing COMMAND");
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << help();
    return 0;
  }
  const Command* command = find_command(args[0]);
  if (command == nullptr) return usage_error(nullptr, "unknown command " + args[0]);
  try {
    return command->run(parse(*command, std::vector<std::string>(args.begin() + 1, args.end())));
  } catch (const HelpRequest&) {
    std::cout << command_help(*command);
    return 0;
  } catch (const UsageError& error) {
    return usage_error(command, error.message);
  }
}
