// The stand-in application, installed in test and demo bundles as "Contents/MacOS/Orvandelle".
//
// Started by the updater (no arguments), it confirms its start the way the real application does: it
// writes its ready record into the file named by ORVANDELLE_LAUNCH_READY_FILE. What it does instead is
// steered only by its own bundle's content, Contents/Resources/demo-behaviour.txt, so tests build a
// broken release rather than flip a switch:
//   confirm    write {"pid":P,"ready":true} and exit
//   exit       exit at once without confirming
//   hang       keep running without confirming
//   wrong-pid  write a ready record with another pid and keep running
// With ORVANDELLE_DEMO_LOG set it appends one line saying which release started and what it did.
//
// As the running application it also hands an update over, as the real one does after downloading:
//   orvandelle-demo-app hand-over UPDATER NEW_BUNDLE MANIFEST REQUEST_DIR
// stages NEW_BUNDLE as the bundle's work directory's "candidate.app", writes the manifest and the
// request file into REQUEST_DIR, starts UPDATER with the request path, and quits once "accepted.json"
// appears (or reports why the updater ended first).
//   orvandelle-demo-app report REQUEST_DIR
// prints the outcome record "result.json" the updater left there.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "updates/json.h"
#include "updates/macos/work_directory.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bundle this executable lives in: BUNDLE/Contents/MacOS/Orvandelle.
fs::path own_bundle() {
  auto exe = platform::executable_path();
  if (!exe) return {};
  return fs::path(*exe).parent_path().parent_path().parent_path();
}

std::string release_version(const fs::path& bundle) {
  auto release = nlohmann::json::parse(read_text(bundle / "Contents/Resources/release-integrity.json"), nullptr, false);
  if (release.is_object() && release.contains("version") && release["version"].is_string())
    return release["version"].get<std::string>();
  return "unknown";
}

void log_line(const std::string& line) {
  const char* log = std::getenv("ORVANDELLE_DEMO_LOG");
  if (log == nullptr || *log == '\0') return;
  std::ofstream out(log, std::ios::app);
  out << line << "\n";
}

// Writes the ready record whole: a reader never sees half of it.
bool write_ready(const std::string& path, pid_t pid) {
  std::string temp = path + ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << updates::json::object({{"pid", static_cast<std::uint64_t>(pid)}, {"ready", true}});
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

[[noreturn]] void keep_running() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

int run_as_application() {
  fs::path bundle = own_bundle();
  std::string version = release_version(bundle);
  std::string behaviour = read_text(bundle / "Contents/Resources/demo-behaviour.txt");
  while (!behaviour.empty() && (behaviour.back() == '\n' || behaviour.back() == ' ')) behaviour.pop_back();
  const char* ready = std::getenv("ORVANDELLE_LAUNCH_READY_FILE");
  std::string ready_file = ready != nullptr ? ready : "";
  pid_t pid = ::getpid();

  log_line("Orvandelle " + version + " started (pid " + std::to_string(pid) + ", behaviour " + behaviour +
           (ready_file.empty() ? ", no start confirmation asked)" : ")"));
  if (behaviour == "exit") return 0;
  if (behaviour == "hang") keep_running();
  if (behaviour == "wrong-pid") {
    if (!ready_file.empty()) write_ready(ready_file, pid + 100000);
    keep_running();
  }
  // "confirm", and anything unknown: behave like the real application.
  if (!ready_file.empty()) {
    if (!write_ready(ready_file, pid)) return 1;
    log_line("Orvandelle " + version + " confirmed its start");
  }
  return 0;
}

int hand_over(const std::string& updater, const std::string& new_bundle, const std::string& manifest,
              const std::string& request_dir) {
  fs::path bundle = own_bundle();
  std::error_code ec;
  fs::path parent = fs::canonical(bundle.parent_path(), ec);
  if (ec) return 1;
  std::string destination = (parent / bundle.filename()).string();
  fs::path work = parent / updates::macos::work_directory_name(destination);
  fs::create_directories(work, ec);
  fs::permissions(work, fs::perms::owner_all, ec);
  fs::path candidate = work / "candidate.app";
  fs::remove_all(candidate, ec);
  fs::copy(new_bundle, candidate, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::cerr << "cannot stage the candidate: " << ec.message() << "\n";
    return 1;
  }

  fs::create_directories(request_dir, ec);
  fs::path manifest_copy = fs::path(request_dir) / "manifest.json";
  fs::copy_file(manifest, manifest_copy, fs::copy_options::overwrite_existing, ec);
  nlohmann::json request = {
      {"destination", destination},
      {"candidate", candidate.string()},
      {"manifest", fs::absolute(manifest_copy).string()},
      {"currentVersion", release_version(bundle)},
      {"version", release_version(new_bundle)},
      {"parentPid", ::getpid()},
  };
  fs::path request_path = fs::absolute(fs::path(request_dir) / "request.json");
  std::ofstream(request_path) << request.dump();
  fs::remove(fs::path(request_dir) / "accepted.json", ec);
  fs::remove(fs::path(request_dir) / "result.json", ec);

  auto child = platform::spawn({.program = updater, .arguments = {request_path.string()}});
  if (!child) {
    std::cerr << "cannot start the updater\n";
    return 1;
  }
  log_line("Orvandelle " + release_version(bundle) + " handed version " + release_version(new_bundle) +
           " to the updater (pid " + std::to_string(child->pid()) + ")");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // The updater first, then its acceptance: one that accepts and ends between the two looks has
    // still accepted.
    const auto ended = child->try_wait();
    if (fs::exists(fs::path(request_dir) / "accepted.json")) {
      log_line("Orvandelle " + release_version(bundle) + " saw accepted.json and quits");
      return 0;  // the updater now waits for us to be gone
    }
    if (!ended || ended->has_value()) {
      std::cerr << "the updater ended before accepting: " << read_text(fs::path(request_dir) / "result.json")
                << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (argc == 1) return run_as_application();
  if (command == "hand-over" && argc == 6) return hand_over(argv[2], argv[3], argv[4], argv[5]);
  if (command == "report" && argc == 3) {
    std::cout << read_text(fs::path(argv[2]) / "result.json") << "\n";
    return 0;
  }
  std::cerr << "usage: orvandelle-demo-app [hand-over UPDATER NEW_BUNDLE MANIFEST REQUEST_DIR | report REQUEST_DIR]\n";
  return 2;
}
