// Helpers shared by the tests: private temporary directories, small files, and running the built
// programs with captured output.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// Directory of the built programs (build/bin).
inline std::string bin_dir() { return ORVANDELLE_BIN_DIR; }
inline std::string source_dir() { return ORVANDELLE_SOURCE_DIR; }
// The secret key the build signs its demo release with.
inline std::string signing_key_path() { return ORVANDELLE_TEST_SIGNING_KEY; }

// A private temporary directory, removed with everything below it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + relative
  [[nodiscard]] std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes (creating parents) or reads a whole file; failures fail the current test.
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);
[[nodiscard]] std::string read_file(const std::string& path);
[[nodiscard]] bool exists(const std::string& path);  // lstat succeeds

// `size` bytes that do not repeat within a DEFLATE window (so they do not shrink), the same for a seed.
[[nodiscard]] std::string noise(std::size_t size, unsigned seed);

struct ProcessResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> input;  // standard input bytes; nullopt: /dev/null
  std::string cwd;                   // empty: the test's own
  std::vector<std::pair<std::string, std::string>> set_environment;
  std::vector<std::string> unset_environment;
};

// Points HOME at a folder of the test's own for as long as it lives (or unsets it): what an updater
// writes under HOME, its diagnostic log, then lands there.
class ScopedHome {
 public:
  explicit ScopedHome(const std::optional<std::string>& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// What another account on the machine managed to do to the installed bundle at `bundle`: a process of
// an unprivileged user (uid 65534) that is a member of the bundle owner's group tries to create a file
// in every directory of the bundle and to rename a file over `replaced` (its main executable, say).
struct OtherAccount {
  std::string skipped;                 // why no other account could be taken (not root); empty when tried
  bool reached = false;                // whether it could open the bundle at all (else the test proves nothing)
  std::vector<std::string> succeeded;  // each change it made, as "created PATH" or "renamed over PATH"
};
[[nodiscard]] OtherAccount try_as_another_account(const std::string& bundle, const std::string& replaced);

// Runs `program` with `arguments` and waits for it.
[[nodiscard]] ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                                const RunOptions& options = {});

}  // namespace testing_support
