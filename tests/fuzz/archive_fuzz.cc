// The blob archive reader over a hostile ZIP file. The archive is only opened once its digest matched the
// signed description, but that digest is whatever the release pipeline computed: the reader must hold for
// any bytes. The input becomes an in-memory file; the expected blobs are three fixed contents (a short
// text, the empty file and a repetitive kilobyte run that deflate shrinks well), as the seeds hold them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "updates/digest.h"
#include "updates/staging/archive.h"
#include "updates/staging/cancel.h"

namespace staging = updates::staging;
using updates::Code;

namespace {

struct Blob {
  std::string sha256;
  std::uint64_t size;
};

std::string repetitive() {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "blob line " + std::to_string(i % 7) + "\n";
  return text;
}

const std::vector<Blob>& blobs() {
  static const std::vector<Blob> all = [] {
    std::vector<Blob> made;
    for (const std::string& content : {std::string("hello\n"), std::string(), repetitive()}) {
      made.push_back({updates::digest::sha256_hex(content), content.size()});
    }
    return made;
  }();
  return all;
}

const staging::BlobNames& expected() {
  static const staging::BlobNames names = [] {
    staging::BlobNames made;
    for (const Blob& blob : blobs()) made.insert(staging::blob_name(blob.sha256));
    return made;
  }();
  return names;
}

platform::UniqueFd memory_file(std::string_view bytes) {
  platform::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    std::abort();
  }
  return fd;
}

bool is(const updates::UpdateError& error, std::initializer_list<Code> codes) {
  for (const Code code : codes) {
    if (error.code() == code) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::UniqueFd file = memory_file(std::string_view(reinterpret_cast<const char*>(data), size));
  auto archive = staging::BlobArchive::open(file.get());
  if (!archive) {
    if (archive.error().code() != Code::ARCHIVE_INVALID) __builtin_trap();
    return 0;
  }
  auto contents = archive->check_contents(expected());
  if (!contents && !is(contents.error(), {Code::ARCHIVE_INVALID, Code::ARCHIVE_CONTENTS_INVALID})) __builtin_trap();

  // Every blob is read even when the contents check failed, so damaged entries of an otherwise
  // plausible archive reach the decompressor too.
  const staging::CancelFlag never{false};
  for (const Blob& blob : blobs()) {
    auto stream = archive->blob(blob.sha256, blob.size);
    if (!stream) {
      if (!is(stream.error(), {Code::ARCHIVE_CONTENTS_INVALID, Code::SIZE_MISMATCH})) __builtin_trap();
      // An archive that passed the contents check holds every expected blob and can open each.
      if (contents && stream.error().code() != Code::SIZE_MISMATCH) __builtin_trap();
      continue;
    }
    const platform::UniqueFd destination = memory_file({});
    std::uint64_t reported = 0;
    auto copied = staging::copy_verified(std::move(*stream), destination.get(), blob.size, blob.sha256, never,
                                         [&reported](std::uint64_t n) { reported += n; });
    if (!copied) {
      if (!is(copied.error(), {Code::READ_FAILED, Code::SIZE_MISMATCH, Code::HASH_MISMATCH})) __builtin_trap();
      continue;
    }
    // What was accepted is on disk whole, and the progress count never ran past it.
    if (::lseek(destination.get(), 0, SEEK_SET) != 0) std::abort();
    const auto written = updates::digest::sha256_of_file(destination.get());
    if (!written || written->size != blob.size || written->sha256 != blob.sha256 || reported != blob.size) {
      __builtin_trap();
    }
  }
  return 0;
}
