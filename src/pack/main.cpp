// orvandelle-pack: the release engineer's tool. It makes keys, signs files, writes a bundle's release
// file and seal, describes a bundle for an update, wraps a description in a signed envelope, and checks
// manifests, installed bundles and candidates the way the updater will.
//
// Exit statuses: 0 success; 1 a refusal (the verify-* commands print the failure code alone on standard
// output) or a failed step (a message on standard error); 2 a usage error.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/archive.h"
#include "pack/pack.h"
#include "updates/build_config.h"
#include "updates/catalog/minisign.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"
#include "updates/verification/candidate.h"
#include "updates/verification/installed.h"

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  orvandelle-pack keygen [-p PUBFILE] [-s SECFILE]\n"
    "  orvandelle-pack sign [-s SECFILE] [-t TRUSTED] FILE\n"
    "  orvandelle-pack release --secret-key F --release-id ID --version V --product-id P --requirement R\n"
    "                          [--target T] [--file PATH]... BUNDLE\n"
    "  orvandelle-pack seal --requirement R [--refused] BUNDLE\n"
    "  orvandelle-pack describe --product-id P --version V --release-id ID --from-version V0\n"
    "                           [--from-version V1]... [--channel C] [--target T] --archive-url U\n"
    "                           (--archive ARCHIVE_FILE | --archive-size N --archive-sha256 H)\n"
    "                           [--old-bundle OLD] [-o FILE] BUNDLE\n"
    "  orvandelle-pack archive --description DESCRIPTION_FILE -o ARCHIVE BUNDLE\n"
    "  orvandelle-pack envelope --secret-key F [-o FILE] DESCRIPTION_FILE\n"
    "  orvandelle-pack verify-manifest --public-key KEY --product-id ID --target T\n"
    "                                  (--channel C --current-version V --version V2 | --standalone) FILE\n"
    "  orvandelle-pack verify-bundle --public-key KEY --target T BUNDLE\n"
    "  orvandelle-pack verify-candidate --public-key KEY --product-id ID --target T MANIFEST CANDIDATE\n";

constexpr int kUsageError = 2;

struct UsageError {};

// One command's options: which take a value, which are flags, which may repeat, which are required,
// and how many operands it takes.
struct Grammar {
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  std::vector<std::string_view> repeatable;
  std::vector<std::string_view> required;
  std::size_t operands = 1;
};

struct Parsed {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> operands;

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

bool contains(const std::vector<std::string_view>& list, std::string_view name) {
  for (std::string_view item : list)
    if (item == name) return true;
  return false;
}

Parsed parse(const std::vector<std::string>& args, const Grammar& grammar) {
  Parsed parsed;
  bool only_operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!only_operands && arg == "--") {
      only_operands = true;
    } else if (!only_operands && arg.size() > 1 && arg[0] == '-') {
      if (contains(grammar.flags, arg)) {
        parsed.flags[arg] = true;
      } else if (contains(grammar.valued, arg)) {
        if (i + 1 >= args.size()) throw UsageError{};
        auto& slot = parsed.values[arg];
        if (!slot.empty() && !contains(grammar.repeatable, arg)) throw UsageError{};
        slot.push_back(args[++i]);
      } else {
        throw UsageError{};
      }
    } else {
      parsed.operands.push_back(arg);
    }
  }
  if (parsed.operands.size() != grammar.operands) throw UsageError{};
  for (std::string_view name : grammar.required)
    if (!parsed.values.contains(std::string(name))) throw UsageError{};
  return parsed;
}

int failed(const std::string& message) {
  std::cerr << "orvandelle-pack: " << message << "\n";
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

int keygen(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"-p", "-s"}, .operands = 0});
  const std::string public_path = p.value("-p", "orvandelle.pub");
  const std::string secret_path = p.value("-s", "orvandelle.key");
  // Neither file may replace an existing one: a lost secret key cannot be made again. Both are checked
  // first so that a refusal leaves no half pair behind.
  for (const std::string& path : {secret_path, public_path}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return failed(path + " already exists; not replacing it");
  }
  auto made = pack::keygen();
  if (!made) return failed(made.error());
  if (auto w = pack::write_whole(secret_path, made->second.secret_text, true, 0600); !w) return failed(w.error());
  if (auto w = pack::write_whole(public_path, made->second.public_text, true); !w) return failed(w.error());
  std::cout << pack::public_key_text(made->first) << "\n";
  return 0;
}

int sign(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"-s", "-t"}, .operands = 1});
  const std::string& file = p.operands[0];
  auto key = pack::load_secret_key(p.value("-s", "orvandelle.key"));
  if (!key) return failed(key.error());
  // Files a release engineer signs are small documents; anything above 1 GiB is a mistake.
  auto data = pack::read_bounded(file, 1ull << 30);
  if (!data) return failed(data.error());
  std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
  const std::string trusted = p.get("-t").value_or(pack::trusted_comment_for(name));
  if (auto w = pack::write_whole(file + ".minisig", pack::sign(*key, *data, trusted)); !w) return failed(w.error());
  return 0;
}

int release(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--secret-key", "--release-id", "--version", "--product-id", "--requirement",
                                     "--target", "--file"},
                          .repeatable = {"--file"},
                          .required = {"--secret-key", "--release-id", "--version", "--product-id", "--requirement"},
                          .operands = 1});
  auto key = pack::load_secret_key(p.value("--secret-key"));
  if (!key) return failed(key.error());
  pack::ReleaseOptions options;
  options.releaseId = p.value("--release-id");
  options.version = p.value("--version");
  options.productId = p.value("--product-id");
  options.requirement = p.value("--requirement");
  options.target = p.value("--target", options.target);
  if (p.values.contains("--file")) options.files = p.values.at("--file");
  if (auto r = pack::write_release(p.operands[0], options, *key); !r) return failed(r.error());
  return 0;
}

int seal(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--requirement"}, .flags = {"--refused"}, .required = {"--requirement"}});
  if (auto r = pack::seal(p.operands[0], p.value("--requirement"), p.flag("--refused")); !r) return failed(r.error());
  return 0;
}

int describe(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--product-id", "--version", "--release-id", "--from-version", "--channel",
                                     "--target", "--archive-url", "--archive-size", "--archive-sha256",
                                     "--archive", "--old-bundle", "-o"},
                          .repeatable = {"--from-version"},
                          .required = {"--product-id", "--version", "--release-id", "--from-version",
                                       "--archive-url"},
                          .operands = 1});
  // The archive record comes from the archive file itself, or from both numbers, never a mixture.
  const bool from_file = p.values.contains("--archive");
  for (const char* name : {"--archive-size", "--archive-sha256"}) {
    if (p.values.contains(name) == from_file) throw UsageError{};
  }
  pack::DescribeOptions options;
  options.productId = p.value("--product-id");
  options.version = p.value("--version");
  options.releaseId = p.value("--release-id");
  options.fromVersions = p.values.at("--from-version");
  options.channel = p.value("--channel");
  options.target = p.value("--target", options.target);
  options.archive_url = p.value("--archive-url");
  if (from_file) {
    auto facts = pack::archive_facts(p.value("--archive"));
    if (!facts) return failed(facts.error());
    options.archive_size = facts->size;
    options.archive_sha256 = facts->sha256;
  } else {
    const std::string size = p.value("--archive-size");
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), options.archive_size);
    if (ec != std::errc() || end != size.data() + size.size() || size.empty()) throw UsageError{};
    options.archive_sha256 = p.value("--archive-sha256");
  }
  options.old_bundle = p.get("--old-bundle");
  auto description = pack::describe(p.operands[0], options);
  if (!description) return failed(description.error());
  return emit(p, *description);
}

int archive(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--description", "-o"}, .required = {"--description", "-o"}});
  auto description = pack::read_bounded(p.value("--description"), updates::package::kMaxEnvelope);
  if (!description) return failed(description.error());
  if (auto written = pack::write_archive(p.operands[0], *description, p.value("-o")); !written) {
    return failed(written.error());
  }
  return 0;
}

int envelope(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--secret-key", "-o"}, .required = {"--secret-key"}});
  auto key = pack::load_secret_key(p.value("--secret-key"));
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
  auto bytes = pack::read_bounded(path, updates::package::kMaxEnvelope + 1, /*truncate=*/true);
  if (!bytes) {
    failed(bytes.error());
    return std::nullopt;
  }
  return *bytes;
}

int verify_manifest(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--public-key", "--product-id", "--target", "--channel", "--current-version",
                                     "--version"},
                          .flags = {"--standalone"},
                          .required = {"--public-key", "--product-id", "--target"}});
  const bool standalone = p.flag("--standalone");
  for (const char* name : {"--channel", "--current-version", "--version"}) {
    // Either the caller's expectations or --standalone, never a mixture.
    if (p.values.contains(name) == standalone) throw UsageError{};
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

int verify_bundle(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--public-key", "--target"}, .required = {"--public-key", "--target"}});
  const std::string key = public_key_argument(p.value("--public-key"));
  auto release = updates::verification::verify_installed(p.operands[0], p.value("--target"), key);
  if (!release) return refused(release.error());
  std::cout << "ok " << release->version.value_or("(no version)") << "\n";
  return 0;
}

int verify_candidate(const std::vector<std::string>& args) {
  Parsed p = parse(args, {.valued = {"--public-key", "--product-id", "--target"},
                          .required = {"--public-key", "--product-id", "--target"},
                          .operands = 2});
  const std::string key = public_key_argument(p.value("--public-key"));
  auto document = read_envelope(p.operands[0]);
  if (!document) return 1;
  const std::string product_id = p.value("--product-id");
  auto verified = updates::package::VerifiedPackage::standalone(*document, p.value("--target"),
                                                                updates::package::TrustAnchor{key, product_id});
  if (!verified) return refused(verified.error());
  const updates::staging::CancelFlag never_cancelled{false};
  auto checked = updates::verification::verify_release(p.operands[1], verified->description, never_cancelled, key);
  if (!checked) return refused(checked.error());
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return kUsageError;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  using Command = int (*)(const std::vector<std::string>&);
  static const std::map<std::string, Command> kCommands = {
      {"keygen", keygen},       {"sign", sign},
      {"release", release},     {"seal", seal},
      {"describe", describe},   {"archive", archive},
      {"envelope", envelope},
      {"verify-manifest", verify_manifest}, {"verify-bundle", verify_bundle},
      {"verify-candidate", verify_candidate},
  };
  auto it = kCommands.find(command);
  if (it == kCommands.end()) {
    std::cerr << kUsage;
    return kUsageError;
  }
  try {
    return it->second(args);
  } catch (const UsageError&) {
    std::cerr << kUsage;
    return kUsageError;
  }
}
