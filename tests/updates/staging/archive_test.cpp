// The blob archive reader against archives built byte by byte (tests/updates/staging/forge_zip.py),
// so every field a hostile or broken archive could get wrong can be got wrong on purpose.
#include "updates/staging/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/seam.h"
#include "support/support.h"
#include "updates/digest.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"

namespace updates::staging {
namespace {

using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

// A plain overload beside the template below: for a Result<void> both match equally well and the
// non-template wins. Reducing an outcome to one string lets a table row hold either "ok" or an
// error text, and a failing comparison prints both in words.
std::string code_of(const Result<void>& result) { return result ? "ok" : std::string(result.error().text()); }
template <typename T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : std::string(result.error().text());
}
std::string text(Code code) { return std::string(code_text(code)); }

std::string sha(std::string_view bytes) { return digest::sha256_hex(bytes); }

using testing_support::noise;
const std::string kSmall = "small blob\n";
// The lambda runs once, at initialization. The loop adds whole lines until the length reaches 300
// KiB, so the final size lies slightly above 307200 bytes; tests take kText.size() instead of
// assuming a round number. The running length in each line keeps the lines distinct.
const std::string kText = [] {
  std::string out;
  while (out.size() < 300 * 1024) out += "a line of text that deflates well " + std::to_string(out.size()) + "\n";
  return out;
}();
const std::string kNoise = noise(200 * 1024 + 5, 7);

// JSON strings must be UTF-8; the forging script reads each character back as one byte.
std::string latin1(std::string_view bytes) {
  std::string out;
  // Going through unsigned char matters: where plain char is signed, a byte such as 0xFF would be
  // negative, pass the test below 0x80 and be copied unencoded.
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Two-byte UTF-8 form: the top two bits go into the lead byte, the low six into the
      // continuation byte. 0xFF becomes 0xC3 0xBF, and 0x80 becomes 0xC2 0x80.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// One entry of a forged archive; only what a test sets differs from a sound entry.
nlohmann::json entry(std::string_view content, const std::string& method = "deflate") {
  // The name is derived from the content's own digest, so an untouched entry is consistent with
  // itself. Tests spoil an entry by overwriting or adding keys on the returned object.
  return {{"name", blob_name(sha(content))}, {"data", latin1(content)}, {"method", method}};
}

// ASSERT_EQ compiles only in a function returning void, and a failure there leaves this function
// alone; the calling test records the failure but carries on.
void forge(const std::string& path, nlohmann::json entries, nlohmann::json extra = nlohmann::json::object()) {
  extra["path"] = path;
  extra["entries"] = std::move(entries);
  testing_support::RunOptions options;
  // dump() throws on strings that are not valid UTF-8, so raw bytes have to pass through latin1()
  // before they are put into an entry.
  options.input = extra.dump();
  auto result = testing_support::run("/usr/bin/python3",
                                     {testing_support::source_dir() + "/tests/updates/staging/forge_zip.py"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
}

platform::UniqueFd open_for_reading(const std::string& path) {
  auto fd = platform::open_file(path, platform::Open::READ);
  // EXPECT rather than ASSERT, because this function returns a value. After a failed open the
  // caller receives an empty UniqueFd and the test is already marked as failed.
  EXPECT_TRUE(fd) << path;
  return fd ? std::move(*fd) : platform::UniqueFd();
}

platform::UniqueFd create(const std::string& path) {
  // Exclusive creation refuses a path that exists, so callers must supply a fresh one: BlobTest
  // numbers its output files, CopyTest removes the old target first.
  auto fd = platform::open_file(path, platform::Open::READ_WRITE | platform::Open::CREATE | platform::Open::EXCLUSIVE,
                                0644);
  EXPECT_TRUE(fd) << path;
  return fd ? std::move(*fd) : platform::UniqueFd();
}

std::uint64_t size_of(int fd) {
  auto st = platform::status(fd);
  // On failure this yields the largest 64-bit value, which no file in these tests can have, so a
  // comparison with a real size fails instead of passing by chance.
  return st ? st->size : ~0ull;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iterator holds a descriptor on the directory while it walks, so the count includes that
  // one too. It is the same extra in each call; only the difference between two counts means
  // anything.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Fails chosen platform calls and records the write-outs and full syncs of each descriptor; installed for
// one scope.
class Faults : public platform::Observer {
 public:
  // The observer is registered by address, so the object must stay where it is, hence the deleted
  // copies. The destructor installs null and not whatever was there before, so two of these must
  // not overlap in time.
  Faults() { platform::set_observer(this); }
  ~Faults() override { platform::set_observer(nullptr); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // Asked before a platform call: an errno value such as EIO makes the call fail with it, nullopt
  // lets it go ahead. Left empty, nothing fails. Some tests return nullopt throughout and use the
  // hook just to count calls.
  std::function<std::optional<int>(const platform::CallInfo&)> fail;
  std::vector<int> synced;       // descriptors, one per full sync that happened
  std::vector<int> written_out;  // descriptors, one per write-out that happened
  int writes = 0;

  std::optional<int> before(const platform::CallInfo& call) override {
    return fail ? fail(call) : std::nullopt;
  }
  void after(const platform::CallInfo& call, int error) override {
    // Calls that ended in an error are left out, so the lists and the counter below describe only
    // what took effect.
    if (error != 0) return;
    if (call.call == platform::Call::FULL_SYNC) synced.push_back(call.fd);
    if (call.call == platform::Call::WRITE_OUT) written_out.push_back(call.fd);
    if (call.call == platform::Call::WRITE) ++writes;
  }
};

class ArchiveTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialized from `dir`, so it has to be declared after it: members are constructed in
  // declaration order.
  const std::string zip = dir / "update.zip";
  // Const, so it stays unset for the whole test; rows that need cancellation build a flag of their
  // own.
  const CancelFlag running{false};

  Result<BlobArchive> open_zip() {
    // This descriptor closes when the function returns. Whatever a test later reads from the
    // archive therefore also shows that the archive does not depend on the caller's descriptor
    // staying open.
    platform::UniqueFd fd = open_for_reading(zip);
    return BlobArchive::open(fd.get());
  }
};

// ---- expected_blobs ------------------------------------------------------------------------------

TEST(ExpectedBlobs, OneNamePerDistinctContentThatIsNotReused) {
  package::Description description;
  const std::string a = sha("a"), b = sha("b"), c = sha("c");
  // Of the five files and links that follow the directory, `a` appears twice and counts once, `b`
  // is reused and drops out, `c` stays, and the link has no content of its own. Two names remain.
  description.files = {
      package::Directory{"Contents"},
      package::File{.path = "Contents/one", .size = 1, .sha256 = a},
      package::File{.path = "Contents/two", .size = 1, .sha256 = a},  // same content: one blob
      package::File{.path = "Contents/three", .size = 1, .sha256 = b, .reuse = true},
      package::File{.path = "Contents/four", .size = 1, .sha256 = c},
      package::Symlink{"Contents/link", "one"},
  };
  EXPECT_EQ(expected_blobs(description), (BlobNames{"blobs/" + a, "blobs/" + c}));
  // Six characters for "blobs/" plus 64 hexadecimal digits of SHA-256 make 70.
  EXPECT_EQ(blob_name(a).size(), 70u);

  // With every file marked as reused, nothing is left to fetch, and the set must be empty rather
  // than an error.
  for (auto& e : description.files) {
    if (auto* file = std::get_if<package::File>(&e)) file->reuse = true;
  }
  EXPECT_TRUE(expected_blobs(description).empty());
}

// ---- verify_archive_file -------------------------------------------------------------------------

TEST_F(ArchiveTest, ArchiveFileMustBeExactlyTheAnnouncedBytes) {
  const std::string bytes = noise(300 * 1024, 3);
  write_file(zip, bytes);
  struct Row {
    const char* what;
    std::uint64_t size;
    std::string digest;
    bool cancelled;
    std::string expected;
  };
  // The longer-file row announces 307199 bytes together with the digest of exactly that prefix, so
  // a check that hashed the prefix and stopped would accept it; only noticing the extra byte gives
  // SIZE_MISMATCH. A file that is too short simply ends early, and its digest then differs, which
  // is why that row expects HASH_MISMATCH. The upper-case row pins the digest comparison to exact
  // lower-case text.
  const std::vector<Row> rows = {
      {"exact", bytes.size(), sha(bytes), false, "ok"},
      {"one byte longer than announced", bytes.size() - 1, sha(bytes.substr(0, bytes.size() - 1)), false,
       text(Code::SIZE_MISMATCH)},
      {"one byte shorter than announced", bytes.size() + 1, sha(bytes + "x"), false, text(Code::HASH_MISMATCH)},
      {"same size, other digest", bytes.size(), sha("other"), false, text(Code::HASH_MISMATCH)},
      {"upper-case digest text", bytes.size(), [&] {
         std::string upper = sha(bytes);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(), false, text(Code::HASH_MISMATCH)},
      {"cancelled", bytes.size(), sha(bytes), true, text(Code::CANCELLED)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Opened anew for each row, so no row starts from a file offset left by the one before.
    platform::UniqueFd fd = open_for_reading(zip);
    const CancelFlag cancel{row.cancelled};
    EXPECT_EQ(code_of(verify_archive_file(fd.get(), row.size, row.digest, cancel)), row.expected);
  }
}

TEST_F(ArchiveTest, ArchiveFileLongerThanAnnouncedIsNotReadToItsEnd) {
  write_file(zip, noise(1024 * 1024, 4));
  platform::UniqueFd fd = open_for_reading(zip);
  int reads = 0;
  // Declared after `fd` and `reads`, which the hook captures by reference, so the observer is
  // removed before either of them goes away.
  Faults faults;
  faults.fail = [&](const platform::CallInfo& call) -> std::optional<int> {
    // Counting only this descriptor keeps unrelated reads in the process out of the result.
    if (call.call == platform::Call::READ && call.fd == fd.get()) ++reads;
    return std::nullopt;
  };
  EXPECT_EQ(code_of(verify_archive_file(fd.get(), 10, sha(""), running)), text(Code::SIZE_MISMATCH));
  // The first read already brings more than the 10 announced bytes, which settles the matter;
  // reading on through the 1 MiB would raise the count.
  EXPECT_EQ(reads, 1);
}

TEST_F(ArchiveTest, ArchiveFileReadFailure) {
  write_file(zip, kText);
  platform::UniqueFd fd = open_for_reading(zip);
  Faults faults;
  faults.fail = [&](const platform::CallInfo& call) -> std::optional<int> {
    if (call.call == platform::Call::READ && call.fd == fd.get()) return EIO;
    return std::nullopt;
  };
  // Size and digest are both right here, so the injected EIO is the only possible cause of the
  // refusal.
  EXPECT_EQ(code_of(verify_archive_file(fd.get(), kText.size(), sha(kText), running)), text(Code::READ_FAILED));
}

// ---- BlobArchive::open ---------------------------------------------------------------------------

TEST_F(ArchiveTest, OpenRefusesWhatIsNotASoundSingleDiskZip) {
  struct Row {
    const char* what;
    // A function, not a ready-made archive, because the rows share one path and each file has to
    // be built just before it is opened.
    std::function<void()> make;
    std::string expected;
  };
  // The first row guards against refusing too much: an archive comment and a ZIP64 record are
  // legitimate. The directory offset of 1 << 20 is 1048576, far beyond the end of an archive
  // holding one tiny entry.
  const std::vector<Row> rows = {
      {"sound, with a comment and a ZIP64 record",
       [&] {
         nlohmann::json zip64 = entry(kSmall);
         zip64["zip64"] = true;
         forge(zip, {zip64, entry(kNoise, "stored")}, {{"comment", "release 1.1.0"}});
       },
       "ok"},
      {"not a ZIP archive", [&] { write_file(zip, "just some text, no end record\n"); }, text(Code::ARCHIVE_INVALID)},
      {"an empty file", [&] { write_file(zip, ""); }, text(Code::ARCHIVE_INVALID)},
      {"a multi-disk archive", [&] { forge(zip, {entry(kSmall)}, {{"disk", 1}}); }, text(Code::ARCHIVE_INVALID)},
      {"directory offset beyond the file",
       [&] { forge(zip, {entry(kSmall)}, {{"directory_offset", 1 << 20}}); }, text(Code::ARCHIVE_INVALID)},
      {"cut off before its end record",
       [&] {
         forge(zip, {entry(kText)});
         // The end of central directory record finishes a ZIP file, so losing the last ten bytes
         // damages the record from which a reader starts.
         std::filesystem::resize_file(zip, std::filesystem::file_size(zip) - 10);
       },
       text(Code::ARCHIVE_INVALID)},
      {"a local header that names another entry",
       [&] {
         nlohmann::json e = entry(kSmall);
         // Only the local header is changed; the central directory keeps the right name. The
         // disagreement has to be found by open() itself, before any blob is asked for.
         e["local_name"] = blob_name(sha("something else"));
         forge(zip, {e});
       },
       text(Code::ARCHIVE_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this, a forge that failed would leave the previous row's archive in place, and this
    // row would be judged on it.
    std::filesystem::remove(zip);
    row.make();
    // Counted after the archive is built, so only opening it can change the number. The inner
    // scope destroys the result before the second count, for refused archives as well as accepted
    // ones.
    const std::size_t before = open_descriptors();
    {
      auto opened = open_zip();
      EXPECT_EQ(code_of(opened), row.expected);
    }
    EXPECT_EQ(open_descriptors(), before) << "a descriptor outlived the archive";
  }
}

// ---- BlobArchive::check_contents -----------------------------------------------------------------

TEST_F(ArchiveTest, ContentsMustBeExactlyTheExpectedBlobs) {
  const std::string small = blob_name(sha(kSmall));
  const std::string text_blob = blob_name(sha(kText));
  const std::string noise_blob = blob_name(sha(kNoise));
  const BlobNames expected = {small, text_blob, noise_blob};
  auto named = [](nlohmann::json e, const std::string& name) {
    e["name"] = name;
    return e;
  };
  // Sets one raw field of an entry. Mode 0120777 is the Unix symbolic link type 0120000 with
  // permissions 0777; a numeric "method" replaces the textual one.
  auto with = [](nlohmann::json e, const char* key, nlohmann::json value) {
    e[key] = std::move(value);
    return e;
  };
  struct Row {
    const char* what;
    nlohmann::json entries;
    BlobNames expected;
    std::string code;
  };
  // Two error codes are kept apart: a wrong set or kind of entries gives ARCHIVE_CONTENTS_INVALID,
  // while encryption or a compression method other than stored and DEFLATE gives ARCHIVE_INVALID.
  // The row with an unneeded blob in place of a needed one has three entries for three expected
  // names, so comparing counts would not be enough.
  const std::vector<Row> rows = {
      {"exactly the expected blobs", {entry(kSmall), entry(kText), entry(kNoise, "stored")}, expected, "ok"},
      {"every file reused: no entries at all", nlohmann::json::array(), {}, "ok"},
      {"every file reused but one entry", {entry(kSmall)}, {}, text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"one unneeded blob more",
       {entry(kSmall), entry(kText), entry(kNoise), entry("unneeded")}, expected,
       text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"one needed blob missing", {entry(kSmall), entry(kText)}, expected, text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"an unneeded blob in place of a needed one", {entry(kSmall), entry(kText), entry("unneeded")}, expected,
       text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"a directory entry", {entry(kSmall), entry(kText), named(entry(""), "blobs/")}, expected,
       text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"a name ending in a backslash", {entry(kSmall), entry(kText), named(entry(""), "blobs\\")}, expected,
       text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"a symbolic link under a needed name",
       {entry(kSmall), entry(kText), with(entry(kNoise), "unix_mode", 0120777)}, expected,
       text(Code::ARCHIVE_CONTENTS_INVALID)},
      // The repetition is met at index 1, before the encrypted entry at index 2 could be opened.
      {"one name twice", {entry(kSmall), entry(kSmall), with(entry(kText), "flags", 1)}, expected,
       text(Code::ARCHIVE_CONTENTS_INVALID)},
      {"an encrypted entry", {entry(kSmall), entry(kText), with(entry(kNoise), "flags", 1)}, expected,
       text(Code::ARCHIVE_INVALID)},
      // libzip would inflate this one without complaint.
      {"a bzip2 entry", {entry(kSmall), entry(kText), entry(kNoise, "bzip2")}, expected,
       text(Code::ARCHIVE_INVALID)},
      {"an LZMA entry", {entry(kSmall), entry(kText), with(entry(kNoise, "stored"), "method", 14)}, expected,
       text(Code::ARCHIVE_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(zip);
    forge(zip, row.entries);
    auto archive = open_zip();
    // Opening has to succeed in every row, even for the encrypted and bzip2 entries, so the
    // refusal compared below can come only from check_contents().
    ASSERT_TRUE(archive) << archive.error().text();
    EXPECT_EQ(code_of(archive->check_contents(row.expected)), row.code);
  }
}

// ---- BlobArchive::blob and copy_verified from a blob ---------------------------------------------

class BlobTest : public ArchiveTest {
 protected:
  // Copies the blob of `content` into a fresh file; the file's bytes end in `written`.
  std::string copy(std::string_view content, std::uint64_t size, const std::string& digest) {
    // The blob is looked up by the digest of `content`, while `size` and `digest` are passed on as
    // given. A test can thus pick an existing blob and still announce a wrong size or digest for
    // it.
    auto archive = open_zip();
    EXPECT_TRUE(archive);
    if (!archive) return "no archive";
    // Created before the lookup, so a blob that is refused outright still leaves an empty file,
    // and `written` becomes empty instead of keeping the previous copy's bytes.
    platform::UniqueFd out = create(dir / ("out" + std::to_string(++copies_)));
    auto blob = archive->blob(sha(content), size);
    std::string code;
    if (!blob) {
      code = blob.error().text();
    } else {
      code = code_of(copy_verified(std::move(*blob), out.get(), size, digest, running, {}));
    }
    // Read back after failures too, since the refusal tests check how much had been written by
    // then.
    written = read_file(dir / ("out" + std::to_string(copies_)));
    return code;
  }
  std::string written;

 private:
  int copies_ = 0;
};

TEST_F(BlobTest, StoredAndDeflatedBlobsComeOutWhole) {
  forge(zip, {entry(kSmall), entry(kText), entry(kNoise, "stored"), entry("")});
  // kSmall and kText use the default DEFLATE method and kNoise is stored, so both ways of reading
  // are covered. The empty entry is checked separately below.
  for (const std::string* content : {&kSmall, &kText, &kNoise}) {
    EXPECT_EQ(copy(*content, content->size(), sha(*content)), "ok");
    EXPECT_EQ(written, *content);
  }
  EXPECT_EQ(copy("", 0, sha("")), "ok");
  EXPECT_EQ(written, "");
}

TEST_F(BlobTest, BlobRefusals) {
  nlohmann::json runaway = entry(kText);  // inflates far past the size its headers declare
  // The copy is later asked for this same false size. The directory and the request then agree,
  // blob() lets it through, and the excess can be noticed only while inflating.
  runaway["size"] = 200 * 1024;
  nlohmann::json runaway_stored = entry(kNoise, "stored");
  runaway_stored["size"] = 150 * 1024;
  nlohmann::json corrupt = entry("the content this entry claims");
  corrupt["raw"] = latin1(std::string(64, '\xff'));  // the first block has the reserved type 3
  nlohmann::json bad_crc = entry(kSmall + "crc");
  // The compressed data is sound and the row expects the true digest, so the checksum alone must
  // cause the refusal.
  bad_crc["crc"] = 12345;
  forge(zip, {entry(kSmall), runaway, runaway_stored, corrupt, bad_crc});

  struct Row {
    const char* what;
    std::string content;
    std::uint64_t size;
    std::string digest;
    std::string expected;
    // An upper bound, not an exact count: how far a copy gets before its refusal is left open.
    // Zero means it must be refused before the first byte is written.
    std::uint64_t at_most_written;
  };
  // The row with a differing directory size asks for 12 bytes where the entry has 11. A copy that
  // merely ran short would write 11 bytes and end in HASH_MISMATCH, so SIZE_MISMATCH with nothing
  // written shows that blob() compares the sizes first.
  const std::vector<Row> rows = {
      {"no such blob", "not in the archive", 18, sha("not in the archive"), text(Code::ARCHIVE_CONTENTS_INVALID), 0},
      {"directory size differs from the file's size", kSmall, kSmall.size() + 1, sha(kSmall),
       text(Code::SIZE_MISMATCH), 0},
      {"right size, other digest expected", kSmall, kSmall.size(), sha("other"), text(Code::HASH_MISMATCH),
       kSmall.size()},
      {"deflated blob inflating past its size", kText, 200 * 1024, sha(kText), text(Code::SIZE_MISMATCH),
       200 * 1024},
      {"stored blob longer than its size", kNoise, 150 * 1024, sha(kNoise), text(Code::SIZE_MISMATCH), 150 * 1024},
      {"damaged DEFLATE data", "the content this entry claims", 29, sha("the content this entry claims"),
       text(Code::READ_FAILED), 29},
      {"CRC-32 mismatch", kSmall + "crc", kSmall.size() + 3, sha(kSmall + "crc"), text(Code::READ_FAILED),
       kSmall.size() + 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(copy(row.content, row.size, row.digest), row.expected);
    // Nothing past the announced size ever reaches the file, and what is there is the content's start.
    EXPECT_LE(written.size(), row.at_most_written);
    EXPECT_EQ(written, row.content.substr(0, written.size()));
  }
}

// ---- copy_verified -------------------------------------------------------------------------------

class CopyTest : public ArchiveTest {
 protected:
  const std::string source = dir / "source";
  const std::string target = dir / "target";

  Result<void> copy(std::uint64_t size, const std::string& digest, const CancelFlag& cancel,
                    const Progress& progress = {}) {
    // The target is created exclusively, so the file of an earlier call must go first.
    std::filesystem::remove(target);
    // Stored in the member before the copy starts, so that progress callbacks and fault hooks can
    // recognise the destination by its descriptor while the copy runs.
    destination = create(target);
    // The source descriptor is handed over as a temporary and is the copy's to close; the
    // destination is only lent by number and stays with the fixture.
    return copy_verified(open_for_reading(source), destination.get(), size, digest, cancel, progress);
  }
  platform::UniqueFd destination;
};

TEST_F(CopyTest, HashesWritesThenReportsAndEndsWithAWriteOut) {
  write_file(source, kNoise);
  std::uint64_t reported = 0;
  int reports = 0;
  Faults faults;
  const Progress progress = [&](std::uint64_t n) {
    // Adding before comparing means the chunk being reported must already be in the file. After a
    // first chunk of 131072 bytes, the second report adds 73733 and both sides stand at 204805.
    reported += n;
    ++reports;
    // The count never runs ahead of the bytes in the file.
    EXPECT_EQ(size_of(destination.get()), reported);
    EXPECT_TRUE(faults.written_out.empty()) << "written out before the last chunk";
  };
  // Taken before the copy creates its destination, which accounts for the one extra descriptor
  // expected afterwards.
  const std::size_t before = open_descriptors();
  ASSERT_EQ(code_of(copy(kNoise.size(), sha(kNoise), running, progress)), "ok");
  EXPECT_EQ(reported, kNoise.size());
  EXPECT_EQ(reports, 2);  // 200 KiB in chunks of at most 128 KiB
  EXPECT_EQ(faults.written_out, std::vector<int>{destination.get()});
  EXPECT_TRUE(faults.synced.empty()) << "the caller's one barrier makes it durable, not a full sync per file";
  EXPECT_EQ(read_file(target), kNoise);
  EXPECT_EQ(open_descriptors(), before + 1) << "the source file stayed open (the destination is ours)";
  // Asking for the status succeeds only on an open descriptor, so this shows that the copy did not
  // close what it was lent.
  EXPECT_TRUE(platform::status(destination.get())) << "the destination was closed";
}

TEST_F(CopyTest, ZeroLengthFileIsStillWrittenOut) {
  write_file(source, "");
  Faults faults;
  int reports = 0;
  // An empty source yields no chunk, hence no write and no report. The write-out must not depend
  // on either, or empty files would miss it.
  ASSERT_EQ(code_of(copy(0, sha(""), running, [&](std::uint64_t) { ++reports; })), "ok");
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(faults.writes, 0);
  EXPECT_EQ(faults.written_out, std::vector<int>{destination.get()});
}

TEST_F(CopyTest, Refusals) {
  write_file(source, kText);
  const std::string digest = sha(kText);
  const std::uint64_t size = kText.size();
  auto failing = [&](platform::Call which, bool on_destination) {
    // The two parameters are captured by value because they are gone once failing() returns; the
    // hook runs later, during the copy.
    return [&, which, on_destination](const platform::CallInfo& call) -> std::optional<int> {
      if (call.call != which) return std::nullopt;
      // The source is opened inside copy(), so the test does not know its descriptor and describes
      // it as "not the destination". With failing(READ, false), a read on the destination passes
      // and a read on another descriptor gets EIO. The number is fetched at each call because the
      // destination is replaced for every row.
      if (on_destination != (call.fd == destination.get())) return std::nullopt;
      return EIO;
    };
  };
  struct Row {
    const char* what;
    std::uint64_t size;
    std::string digest;
    bool cancelled;
    std::function<std::optional<int>(const platform::CallInfo&)> fault;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"source longer than expected", size - 1, digest, false, {}, text(Code::SIZE_MISMATCH)},
      {"source shorter than expected", size + 1, digest, false, {}, text(Code::HASH_MISMATCH)},
      {"other digest", size, sha("x"), false, {}, text(Code::HASH_MISMATCH)},
      {"cancelled", size, digest, true, {}, text(Code::CANCELLED)},
      {"read fails", size, digest, false, failing(platform::Call::READ, false), text(Code::READ_FAILED)},
      {"write fails", size, digest, false, failing(platform::Call::WRITE, true), text(Code::WRITE_FAILED)},
      {"write-out fails", size, digest, false, failing(platform::Call::WRITE_OUT, true), text(Code::SYNC_FAILED)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t before = open_descriptors();
    Faults faults;
    faults.fail = row.fault;
    const CancelFlag cancel{row.cancelled};
    EXPECT_EQ(code_of(copy(row.size, row.digest, cancel)), row.expected);
    // An empty function compares equal to nullptr. These rows are refused for size, digest or
    // cancellation, and that decision has to fall before the write-out.
    if (row.fault == nullptr) {
      EXPECT_TRUE(faults.written_out.empty()) << "a refused copy was written out";
    }
    EXPECT_EQ(open_descriptors(), before + 1) << "only the destination stays open";
    // Closes this row's destination before the next count. Left open, it would be included in the
    // next `before` and then closed when copy() replaces it, so the expected difference of one
    // would come out as zero.
    destination = {};
  }
}

}  // namespace
}  // namespace updates::staging
