// A rotation of the signing key, as an updater built with the new key and the old one retired meets it.
// This program is that updater: it defines the build's retired keys itself (below), one key made for the
// run, while the build's own key, which signed the demo release this program carries, is the new one.
//
// The old key vouches for the release file of a bundle already installed (in place, or kept aside as
// "previous.app" during a swap), so users of a release signed before the rotation can update. It never
// vouches for anything to be installed: an envelope, a manifest or a candidate's release file signed
// with it is refused exactly as one signed by a stranger.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack/pack.h"
#include "platform/process.h"
#include "platform/system.h"
#include "standins/seal.h"
#include "support/bundles.h"
#include "support/outcomes.h"
#include "support/support.h"
#include "updates/build_config.h"
#include "updates/catalog/envelope.h"
#include "updates/helper/run.h"
#include "updates/helper/worker_protocol.h"
#include "updates/macos/replacement.h"
#include "updates/macos/work_directory.h"
#include "updates/package/verified_package.h"
#include "updates/staging/cancel.h"
#include "updates/standalone/embedded.h"
#include "updates/standalone/run.h"
#include "updates/verification/candidate.h"
#include "updates/verification/installed.h"
#include "updates/verification/release.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::outcome;
using ts::read_file;
using ts::text;
using updates::Code;

// The signing key the rotation retired, made for this run.
const pack::SecretKey& old_key() {
  static const pack::SecretKey key = pack::new_secret_key();
  return key;
}

}  // namespace

// This program's build setting: the old key retired.
std::span<const std::string_view> updates::build::retired_public_keys() {
  static const std::string text = pack::public_key_text(old_key());
  static const std::string_view keys[] = {text};
  return keys;
}

namespace {

#ifdef ORVANDELLE_DEMO_RELEASE_DIR
const std::string kDemo = ORVANDELLE_DEMO_RELEASE_DIR;
#else
const std::string kDemo;
#endif

const std::string kTarget(updates::build::kTarget);
const std::string kNew(updates::build::kDemoVersion);
const std::string kOld = "1.0.0";
const std::string kInvalidSignature = "invalid signature";

const std::string kReleasePath = "/Contents/Resources/release-integrity.json";

// Signs the bundle's release file anew with `key`, as the release maker did before the rotation, and
// seals the bundle again over the new signature.
void resign(const std::string& bundle, const pack::SecretKey& key) {
  const std::string release = read_file(bundle + kReleasePath);
  ts::write_file(bundle + kReleasePath + ".minisig",
                 pack::sign(key, release, pack::trusted_comment_for("release-integrity.json")));
  const auto seal = standins::read_seal(bundle);
  ASSERT_TRUE(seal.has_value()) << seal.error();
  const auto sealed = pack::seal(bundle, seal->requirement);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
}

std::string release_version(const std::string& bundle) {
  return nlohmann::json::parse(read_file(bundle + kReleasePath)).at("version").get<std::string>();
}

// Whose key signed the bundle's release file: "old", "new", or "neither".
std::string signer(const std::string& bundle) {
  if (updates::verification::load_release(bundle, kTarget, pack::public_key_text(old_key()))) return "old";
  if (updates::verification::load_release(bundle, kTarget)) return "new";
  return "neither";
}

class KeyRotation : public ::testing::Test {
 protected:
  std::string bundle(const std::string& name, const std::string& version, const pack::SecretKey& key) const {
    const std::string path = dir_ / name;
    ts::BundleSpec spec;
    spec.version = version;
    ts::build_bundle(path, spec, key);
    return path;
  }

  ts::TempDir dir_;
};

// ---- The release file of an installed bundle ---------------------------------------------------------

TEST_F(KeyRotation, OnlyTheReleaseFileOfAnInstalledBundleMayCarryTheRetiredKey) {
  const pack::SecretKey current = ts::demo_key();
  const pack::SecretKey stranger = pack::new_secret_key();
  struct Row {
    const char* name;
    const pack::SecretKey& key;
    std::string installed;  // verify_installed and load_release with the installed bundle's keys
    std::string strict;     // load_release with the trusted key alone
  };
  const std::string signature_invalid = text(Code::RELEASE_SIGNATURE_INVALID);
  const std::vector<Row> rows = {
      {"new key", current, "ok", "ok"},
      {"retired key", old_key(), "ok", signature_invalid},
      {"a stranger's key", stranger, signature_invalid, signature_invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = bundle(row.name, kOld, row.key);
    using namespace updates::verification;
    EXPECT_EQ(outcome(verify_installed(path, kTarget)), row.installed);
    EXPECT_EQ(outcome(load_release(path, kTarget, installed_release_keys())), row.installed);
    EXPECT_EQ(outcome(load_release(path, kTarget)), row.strict);
    // The release tool's check with an explicit key trusts that key alone.
    EXPECT_EQ(outcome(verify_installed(path, kTarget, updates::build::kPublicKey)), row.strict);
  }
}

// ---- What is to be installed ------------------------------------------------------------------------

TEST_F(KeyRotation, NothingToBeInstalledMayCarryTheRetiredKey) {
  const pack::SecretKey current = ts::demo_key();
  const std::string old_release = bundle("old", kOld, current);
  struct Row {
    const char* name;
    const pack::SecretKey& envelope_key;
    const pack::SecretKey& candidate_key;
    std::string envelope;   // VerifiedPackage::standalone and ::verify (the helper's manifest)
    std::string candidate;  // verify_release of the candidate
  };
  const std::vector<Row> rows = {
      {"all signed with the new key", current, current, "ok", "ok"},
      {"envelope signed with the retired key", old_key(), current, kInvalidSignature, ""},
      {"candidate signed with the retired key", current, old_key(), "ok",
       text(Code::RELEASE_SIGNATURE_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string candidate = bundle(std::string("new ") + row.name, kNew, row.candidate_key);
    const std::string envelope = ts::make_envelope(candidate, {kOld}, row.envelope_key, old_release);
    using updates::package::VerifiedPackage;
    const auto standalone = VerifiedPackage::standalone(envelope, kTarget);
    EXPECT_EQ(outcome(standalone), row.envelope);
    EXPECT_EQ(outcome(VerifiedPackage::verify(envelope, updates::build::kProductId, kTarget, "stable", kOld, kNew)),
              row.envelope);
    // The same text as a stranger's signature: nothing tells a retired key from any other.
    EXPECT_EQ(outcome(updates::catalog::verify_payload(envelope, updates::build::kPublicKey,
                                                       updates::package::kMaxEnvelope)),
              row.envelope == "ok" ? "ok" : kInvalidSignature);
    if (!standalone) continue;
    const updates::staging::CancelFlag never{false};
    EXPECT_EQ(outcome(updates::verification::verify_release(candidate, standalone->description, never)),
              row.candidate);
  }
}

// ---- A whole update across the rotation ---------------------------------------------------------------

// The demo release's 1.0.0, signed with the retired key, installed in a private Applications folder; the
// updater carries the 1.1.0 signed with the new key.
class RotatedInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDemo.empty()) GTEST_SKIP() << "this build embeds a release of its own";
    fs::create_directories(apps_);
    fs::create_directories(tmp_);
    set_environment("TMPDIR", tmp_);
    set_environment("ORVANDELLE_DEMO_LOG", dir_ / "demo.log");
    installed_ = fs::canonical(apps_).string() + "/Orvandelle.app";
    work_ = fs::canonical(apps_).string() + "/" + updates::macos::work_directory_name(installed_);
    std::error_code ec;
    fs::copy(kDemo + "/" + kOld + "/Orvandelle.app", installed_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
    resign(installed_, old_key());
    ASSERT_EQ(signer(installed_), "old");
  }

  void TearDown() override {
    // The relaunched application and anything else started from the sandbox.
    const std::string root = fs::canonical(dir_.path()).string() + "/";
    for (const auto& process : platform::process_table()) {
      if (!process.executable.starts_with(root)) continue;
      ::kill(static_cast<pid_t>(process.pid), SIGKILL);
      int status = 0;
      (void)::waitpid(static_cast<pid_t>(process.pid), &status, 0);
    }
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  void set_environment(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }

  std::string token(bool pending) const {
    return R"([")" + installed_ + R"(",")" + kOld + R"(",")" + kNew + (pending ? R"(",true])" : R"(",false])");
  }

  // The lines a worker prints for one intent, the failed line included.
  std::vector<std::string> run(const std::string& action, const std::optional<std::string>& selection) const {
    std::vector<std::string> lines;
    updates::standalone::Surroundings surroundings = updates::standalone::real_surroundings();
    surroundings.sources = {.folders = {apps_}, .spotlight = "", .processes = nullptr};
    const updates::Emit emit = [&](const updates::Projection& projection) { lines.push_back(projection.text()); };
    const auto result = updates::standalone::run(updates::Intent{action, selection}, emit, surroundings);
    if (!result) lines.push_back(updates::Projection::failed(result.error().text()).text());
    return lines;
  }

  const updates::package::VerifiedPackage& package() const {
    static const auto verified =
        updates::package::VerifiedPackage::standalone(read_file(kDemo + "/update.json"), kTarget);
    EXPECT_TRUE(verified.has_value());
    return *verified;
  }

  ts::TempDir dir_;
  const std::string apps_ = dir_ / "Applications";
  const std::string tmp_ = dir_ / "tmp";
  std::string installed_;
  std::string work_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RotatedInstallation, IsFoundAndUpdatedToTheReleaseSignedWithTheNewKey) {
  const std::string ready = R"({"currentVersion":"1.0.0","selection":)" + nlohmann::json(token(false)).dump() +
                            R"(,"state":"ready","targetVersion":")" + kNew + R"("})";
  EXPECT_EQ(run("inspect", std::nullopt), std::vector<std::string>{ready});
  const std::vector<std::string> lines = run("install", token(false));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"state":"complete"})");
  EXPECT_EQ(release_version(installed_), kNew);
  EXPECT_EQ(signer(installed_), "new");
}

TEST_F(RotatedInstallation, AnInterruptedSwapPutsTheOldReleaseBack) {
  // Swapped in and never confirmed: "previous.app" holds the release signed with the retired key.
  {
    auto replacement = updates::macos::Replacement::open(installed_);
    ASSERT_TRUE(replacement.has_value());
    std::error_code ec;
    fs::copy(kDemo + "/" + kNew + "/Orvandelle.app", replacement->directory() + "/candidate.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
    const updates::staging::CancelFlag never{false};
    ASSERT_EQ(outcome(replacement->install(package(), never)), "ok");
  }
  ASSERT_EQ(signer(work_ + "/previous.app"), "old");
  EXPECT_EQ(run("recover", token(true)), (std::vector<std::string>{R"({"state":"verifying"})",
                                                                   R"({"state":"recovered"})"}));
  EXPECT_EQ(release_version(installed_), kOld);
  EXPECT_EQ(signer(installed_), "old");
}

TEST_F(RotatedInstallation, IsUpdatedInHelperModeToACandidateSignedWithTheNewKey) {
  // The application staged its candidate and hands over a manifest, both signed with the new key.
  const std::string candidate = work_ + "/candidate.app";
  fs::create_directories(work_);
  ts::BundleSpec spec;
  spec.version = kNew;
  spec.release_id = "00000000-0000-4000-8000-000000000031";
  ts::build_bundle(candidate, spec, ts::demo_key());
  const std::string manifest = dir_ / "update.json";
  ts::write_file(manifest, ts::make_envelope(candidate, {kOld}, ts::demo_key()));
  // The application has already quit: its process id names no process any more.
  auto application = platform::spawn({.program = "/bin/true"});
  ASSERT_TRUE(application.has_value());
  (void)application->wait();
  const std::string request = dir_ / "request/request.json";
  ts::write_file(request, nlohmann::json{{"destination", installed_},
                                         {"candidate", candidate},
                                         {"manifest", manifest},
                                         {"currentVersion", kOld},
                                         {"version", kNew},
                                         {"parentPid", application->pid()}}
                              .dump());
  EXPECT_EQ(outcome(updates::helper::run(request, platform::real_waiting())), "ok");
  EXPECT_EQ(release_version(installed_), kNew);
  EXPECT_EQ(signer(installed_), "new");
}
}  // namespace
