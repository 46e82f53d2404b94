#include "support/support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/orvandelle-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable string. On failure path_
  // stays empty and the destructor does nothing.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests make read-only directories; give the owner write access back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is set before the iterator advances, which is when it opens this directory. Links
    // are left out because chmod would follow them and change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_))) << "left behind: " << path_;
}

std::string TempDir::operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so the check below also sees late write errors. The explicit
  // chmod is not reduced by the umask.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling link counts as existing.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Reads to end of file or error and closes the descriptor, which the caller must not use
// afterwards.
void drain(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

ProcessResult run(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2 makes
  // stay open. A stray write end there would delay end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.input) ::dup2(in[0], 0);
    else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // 127 stands for a failed chdir or exec, so a test cannot tell these from a program that
    // itself exits with 127.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    for (const auto& n : options.unset_environment) ::unsetenv(n.c_str());
    for (const auto& [n, v] : options.set_environment) ::setenv(n.c_str(), v.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input, output and errors are served at the same time. Done one after another, a full pipe
  // could block the child and the test on each other.
  std::thread writer([&] {
    if (options.input) {
      // SIGPIPE is ignored so that a child that closes its input early makes write fail and end
      // the loop. Ignored signals survive exec, hence the reset in the child.
      std::string_view rest = *options.input;
      ::signal(SIGPIPE, SIG_IGN);
      while (!rest.empty()) {
        ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(in[1]);
  });
  ProcessResult result;
  std::thread err_reader([&] { drain(err[0], result.err); });
  drain(out[0], result.out);
  err_reader.join();
  writer.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string noise(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The same seed gives the same bytes. Adding 1 keeps seed 0 from starting at zero, where the
  // shifts would stay: x starts at 1, becomes 0x42021, and its top byte gives 0 as the first
  // character.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

ScopedHome::ScopedHome(const std::optional<std::string>& home) {
  // Copies the value, since setenv may invalidate the pointer. saved_ stays empty if HOME was
  // unset, so the destructor unsets it again.
  if (const char* old = std::getenv("HOME")) saved_ = old;
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

ScopedHome::~ScopedHome() {
  if (saved_) {
    ::setenv("HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

OtherAccount try_as_another_account(const std::string& bundle, const std::string& replaced) {
  OtherAccount outcome;
  if (::geteuid() != 0) {
    outcome.skipped = "switching to another account needs root";
    return outcome;
  }
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) {
    ADD_FAILURE() << "no bundle at " << bundle;
    return outcome;
  }
  // Listed before the fork: the child only makes system calls.
  std::vector<std::string> directories{bundle};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
    if (entry.is_directory() && !entry.is_symlink()) directories.push_back(entry.path().string());
  }
  const std::string intruder = std::filesystem::path(replaced).parent_path().string() + "/.intruder";
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto say = [&](const std::string& line) { (void)!::write(fds[1], (line + "\n").data(), line.size() + 1); };
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(kNobody) != 0) {
      say(std::string("skip cannot switch to uid 65534: ") + std::strerror(errno));
      ::_exit(0);
    }
    const int root = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
      say("reached");
      ::close(root);
    }
    for (const std::string& directory : directories) {
      const std::string planted = directory + "/.intruder";
      const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (fd >= 0) {
        say("created " + planted);
        ::close(fd);
      }
    }
    if (::rename(intruder.c_str(), replaced.c_str()) == 0) say("renamed over " + replaced);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return outcome;
  }
  std::string said;
  drain(fds[0], said);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("skip ")) {
      outcome.skipped = line.substr(5);
    } else if (line == "reached") {
      outcome.reached = true;
    } else {
      outcome.succeeded.push_back(line);
    }
  }
  return outcome;
}

}  // namespace testing_support
