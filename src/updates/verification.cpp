// Release integrity: the bundle's signed release file, installed and candidate verification, the
// platform's code-signing verdict and the updater's distribution identity.
#include "updates/verification.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>

#include "platform/platform.h"
#include "updates/json.h"
#include "updates/minisign.h"
#include "updates/package.h"
#include "updates/staging.h"
#include "updates/utf8.h"

namespace updates::verification {
namespace {

constexpr std::string_view kReleaseFile = "release-integrity.json";
constexpr std::string_view kReleaseSignature = "release-integrity.json.minisig";
constexpr std::size_t kHashChunk = 65'536;
constexpr std::size_t kMaxRequirement = 4096;

std::string_view inference_executable(std::string_view target) {
  return target == "win32-x64" ? "core/orvandelle-inference.exe" : "core/orvandelle-inference";
}

std::string resources_path(std::string_view target, std::string_view name) {
  std::string path(resources_directory(target));
  path += '/';
  path += name;
  return path;
}

// A member of a JSON object, or nullptr when `value` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, const char* name) {
  const nlohmann::json* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A JSON integer without sign, fraction or exponent that fits 64 bits; nlohmann keeps exactly those as
// unsigned numbers (a negative integer is signed, 1.0 and 1e0 are fractions).
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, const char* name) {
  const nlohmann::json* found = member(value, name);
  if (found == nullptr || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// "schema" is the integer 1: a fraction such as 1.0 is another format, not the same one.
bool schema_is_one(const nlohmann::json& release) { return unsigned_member(release, "schema") == 1u; }

const std::string* licensing_member(const nlohmann::json& release, const char* name) {
  const nlohmann::json* licensing = member(release, "licensing");
  return licensing == nullptr ? nullptr : string_member(*licensing, name);
}

// A bounded read of one release file inside the bundle. The anchored join refuses a linked resources
// directory; the no-follow, non-blocking open refuses a final link and a fifo planted in its place.
Result<std::string> read_bounded(const std::string& bundle, const std::string& relative, std::uint64_t limit) {
  const std::string path = TRY_VALUE(staging::anchored(bundle, relative));
  auto fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(Code::RELEASE_UNAVAILABLE);
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0 || !S_ISREG(status.st_mode)) return fail(Code::RELEASE_UNAVAILABLE);
  auto bytes = platform::read_up_to(fd->get(), limit);
  if (!bytes) return fail(Code::RELEASE_UNAVAILABLE);
  if (bytes->size() > limit) return fail(Code::RELEASE_TOO_LARGE);
  return std::move(*bytes);
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One installed file: right type, right size when one is expected (checked before any hashing, so a
// grown file costs nothing), and the right SHA-256 text. Every mismatch means the installed bundle is not
// a release this updater can start from.
Result<void> check_installed_file(const std::string& bundle, const std::string& relative,
                                  std::optional<std::uint64_t> size, std::string_view digest) {
  const std::string path = TRY_VALUE(staging::anchored(bundle, relative));
  auto fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(Code::BASE_UNSUPPORTED);
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0 || !S_ISREG(status.st_mode)) return fail(Code::BASE_UNSUPPORTED);
  if (size && static_cast<std::uint64_t>(status.st_size) != *size) return fail(Code::BASE_UNSUPPORTED);

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) std::abort();
  std::vector<std::byte> buffer(kHashChunk);
  for (;;) {
    auto count = platform::read_some(fd->get(), buffer);
    if (!count) return fail(Code::BASE_UNSUPPORTED);
    if (*count == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), *count) != 1) std::abort();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), raw.data(), &length) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[raw[i] >> 4]);
    text.push_back(kHex[raw[i] & 0x0F]);
  }
  if (text != digest) return fail(Code::BASE_UNSUPPORTED);
  return {};
}

// Runs one platform tool to its end; only a clean exit with status 0 is a verdict of acceptance.
Result<void> run_tool(std::string_view program, std::vector<std::string> arguments) {
  platform::SpawnOptions options;
  options.program = std::string(program);
  options.arguments = std::move(arguments);
  auto child = platform::spawn(options);
  if (!child) return fail(Code::APPLE_VERIFICATION_FAILED);
  auto status = child->wait();
  if (!status || *status != 0) return fail(Code::APPLE_VERIFICATION_FAILED);
  return {};
}

}  // namespace

std::string_view resources_directory(std::string_view target) {
  return target == "darwin-arm64" ? "Contents/Resources" : "resources";
}

Result<nlohmann::json> load_release(const std::string& bundle, std::string_view target,
                                    std::string_view public_key) {
  const std::string release = TRY_VALUE(read_bounded(bundle, resources_path(target, kReleaseFile), kMaxReleaseFile));
  const std::string signature_text =
      TRY_VALUE(read_bounded(bundle, resources_path(target, kReleaseSignature), kMaxReleaseSignature));

  // Nothing in the release file is looked at before its signature verifies.
  if (!is_utf8(signature_text)) return fail(Code::RELEASE_SIGNATURE_INVALID);
  const auto signature = minisign::decode_signature(signature_text);
  const auto key = minisign::decode_public_key(public_key);
  if (!signature || !key || !minisign::verify(*signature, *key, release))
    return fail(Code::RELEASE_SIGNATURE_INVALID);

  // No JSON text holds a raw NUL byte; the parser would take one as the end of the input and ignore
  // whatever follows it.
  if (release.find('\0') != std::string::npos) return fail(Code::RELEASE_INVALID);
  auto value = json::parse_value(release);
  if (!value) return fail(Code::RELEASE_INVALID);
  return std::move(*value);
}

Result<nlohmann::json> verify_installed(const std::string& bundle, std::string_view target,
                                        std::string_view public_key) {
  nlohmann::json release = TRY_VALUE(load_release(bundle, target, public_key));

  const std::string* release_target = string_member(release, "target");
  if (!schema_is_one(release) || release_target == nullptr || *release_target != target)
    return fail(Code::RELEASE_INVALID);
  const nlohmann::json* files = member(release, "files");
  if (files == nullptr || !files->is_array()) return fail(Code::RELEASE_INVALID);

  // A path listed twice is checked twice: harmless here, and only the candidate check refuses it.
  for (const nlohmann::json& file : *files) {
    const std::string* path = string_member(file, "path");
    const auto size = unsigned_member(file, "size");
    const std::string* sha256 = string_member(file, "sha256");
    if (path == nullptr || !size || sha256 == nullptr) return fail(Code::RELEASE_INVALID);
    TRY(check_installed_file(bundle, resources_path(target, *path), size, *sha256));
  }

  if (target == "win32-x64") {
    const std::string* host = licensing_member(release, "executorHostSha256");
    if (host == nullptr) return fail(Code::RELEASE_INVALID);
    TRY(check_installed_file(bundle, "Orvandelle.exe", std::nullopt, *host));
  }

  TRY(verify_platform(bundle, target, release));
  return release;
}

Result<void> verify_release(const std::string& candidate, const package::Description& description,
                            const staging::CancelFlag& cancel, std::string_view public_key) {
  // The tree is proven first, so comparing the release file with the description below is comparing
  // it with the disk.
  TRY(staging::verify_tree(candidate, description, cancel));
  const nlohmann::json release = TRY_VALUE(load_release(candidate, description.target, public_key));

  // The candidate must be the very release announced, not another correctly signed one.
  const auto text_is = [&release](const char* name, const std::string& expected) {
    const std::string* value = string_member(release, name);
    return value != nullptr && *value == expected;
  };
  const std::string* product = licensing_member(release, "productId");
  if (!schema_is_one(release) || !text_is("version", description.version) ||
      !text_is("target", description.target) || !text_is("releaseId", description.releaseId) ||
      product == nullptr || *product != description.productId)
    return fail(Code::RELEASE_IDENTITY_MISMATCH);

  const nlohmann::json* files = member(release, "files");
  if (files == nullptr || !files->is_array()) return fail(Code::RELEASE_INVALID);

  std::unordered_map<std::string_view, const package::File*> described;
  for (const package::Entry& entry : description.files) {
    if (const auto* file = std::get_if<package::File>(&entry)) described.emplace(file->path, file);
  }
  std::set<std::string> seen;
  for (const nlohmann::json& element : *files) {
    const std::string* path = string_member(element, "path");
    if (path == nullptr) return fail(Code::RELEASE_INVALID);
    if (!seen.insert(*path).second) return fail(Code::RELEASE_INVALID);
    const auto found = described.find(resources_path(description.target, *path));
    const auto size = unsigned_member(element, "size");
    const std::string* sha256 = string_member(element, "sha256");
    if (found == described.end() || !size || *size != found->second->size || sha256 == nullptr ||
        *sha256 != found->second->sha256)
      return fail(Code::RELEASE_FILE_MISMATCH);
  }
  for (std::string_view required : {std::string_view("app.asar"), std::string_view("core/orvandelle_core.node"),
                                    inference_executable(description.target)}) {
    if (!seen.contains(std::string(required))) return fail(Code::RELEASE_FILE_MISSING);
  }

  if (description.target == "win32-x64") {
    const std::string* host = licensing_member(release, "executorHostSha256");
    const auto found = described.find("Orvandelle.exe");
    if (host == nullptr || found == described.end() || found->second->sha256 != *host)
      return fail(Code::RELEASE_EXECUTABLE_MISMATCH);
  }

  TRY(verify_platform(candidate, description.target, release));
  return {};
}

Result<void> verify_platform(const std::string& bundle, std::string_view target, const nlohmann::json& release) {
  if (target == "win32-x64") return fail(Code::PLATFORM_UNAVAILABLE);
  if (target != "darwin-arm64") return {};

  // A NUL would cut the argument short, so the tool would judge the bundle by another requirement than
  // the signed one; such a text is not usable.
  const std::string* requirement = licensing_member(release, "executorHostRequirement");
  if (requirement == nullptr || requirement->empty() || requirement->size() > kMaxRequirement ||
      requirement->find('\0') != std::string::npos)
    return fail(Code::APPLE_IDENTITY_MISSING);

  // The leading "=" makes the tool read the argument as requirement text, not as a file name.
  TRY(run_tool(build::kCodesign, {"--verify", "--deep", "--strict", "-R", "=" + *requirement, bundle}));
  TRY(run_tool(build::kSpctl, {"--assess", "--type", "execute", bundle}));
  return {};
}

Result<Identity> read_distribution_identity() { return read_distribution_identity(build::kDistributionIdentity); }

Result<Identity> read_distribution_identity(std::string_view text) {
  // The header line is a label only; the object after it is what the updater was built for.
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return fail(Code::HELPER_IDENTITY_INVALID);
  std::string_view object = text.substr(line_end + 1);
  while (!object.empty() && object.back() == '\0') object.remove_suffix(1);
  // A NUL left inside is trailing text the parser would silently stop at.
  if (object.find('\0') != std::string_view::npos) return fail(Code::HELPER_IDENTITY_INVALID);

  Identity identity;
  json::RecordFrame record({
      {"mode", true, json::to_string(identity.mode), {}},
      {"releaseId", false, json::to_string(identity.releaseId), {}},
      {"version", false, json::to_string(identity.version), {}},
      {"target", false, json::to_string(identity.target), {}},
      {"publicKey", false, json::to_string(identity.publicKey), {}},
  });
  json::TopFrame top([&record](bool is_object) -> json::Frame* { return is_object ? &record : nullptr; });
  if (!json::decode(object, top)) return fail(Code::HELPER_IDENTITY_INVALID);
  return identity;
}

}  // namespace updates::verification
