#include "updates/staging/reconstruct.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/beneath.h"
#include "platform/files.h"
#include "updates/path.h"
#include "updates/package/description.h"
#include "updates/staging/cancel.h"
#include "updates/staging/modes.h"
#include "updates/staging/patches.h"
#include "updates/staging/paths.h"
#include "updates/staging/tree.h"
#include "updates/storage/durable.h"

namespace updates::staging {

namespace {

constexpr unsigned kCreateDirectoryMode = 0777;  // less the file creation mask
constexpr unsigned kCreateFileMode = 0666;       // less the mask; the final mode is set on the open file
constexpr unsigned kStagingRootMode = 0700;      // private while it is built
constexpr unsigned kPermissionBits = 0777;       // what the whole root takes over from the installed one

template <typename T>
std::vector<const T*> entries_of(const package::Description& description) {
  std::vector<const T*> out;
  for (const package::Entry& entry : description.files) {
    if (const auto* typed = std::get_if<T>(&entry)) out.push_back(typed);
  }
  return out;
}

// Where the content of each file that is not reused comes from: the archive's blobs, or for a content
// with a chosen patch, that patch against the installed file it names.
struct Sources {
  BlobArchive blobs;
  std::optional<PatchIndex> patches;
  ChosenPatches chosen;  // refers into `patches`
};

// The archive proven whole, parsed, and holding exactly the blobs (and patches) the description needs.
Result<BlobArchive> prove_archive(const std::string& archive, const package::Description& description,
                                  const CancelFlag& cancel, std::optional<PatchIndex>& patches) {
  platform::UniqueFd file = TRY_VALUE(open_read(archive));
  TRY(verify_archive_file(file.get(), description.archive.size, description.archive.sha256, cancel));
  TRY(checked(Code::READ_FAILED, platform::rewind(file.get())));
  BlobArchive blobs = TRY_VALUE(BlobArchive::open(file.get()));
  // Parsed only now that every byte of the archive, the index among them, is the announced one.
  patches = TRY_VALUE(read_patch_index(blobs, description));
  TRY(blobs.check_contents(patches ? expected_members(description, *patches) : expected_blobs(description)));
  return blobs;
}

// Why a creation below the held `root` failed: what the walk of `relative` meets, as `anchored` names
// it, or else `failed`. A link on the way refuses the creation itself; the walk only names it.
Result<void> creation_failed(const platform::HeldDirectory& root, std::string_view relative,
                             const platform::SysError& error, Code failed) {
  TRY(anchored(root.path, relative));
  return fail(platform::through_link(error) ? Code::PATH_LINK : failed, error);
}

// The content of `file` into `destination`, from whichever source delivers it.
Result<void> copy_content(const platform::HeldDirectory& installed, const Sources& sources, const package::File& file,
                          int destination, const CancelFlag& cancel, const Progress& progress) {
  if (file.reuse) {
    ReadMember source = TRY_VALUE(read_member(installed, file.path));
    return copy_verified(std::move(source.fd), destination, file.size, file.sha256, cancel, progress);
  }
  if (const auto patch = sources.chosen.find(file.sha256); patch != sources.chosen.end()) {
    return copy_patched(sources.blobs, installed, *patch->second, file, destination, cancel, progress);
  }
  BlobStream blob = TRY_VALUE(sources.blobs.blob(file.sha256, file.size));
  return copy_verified(std::move(blob), destination, file.size, file.sha256, cancel, progress);
}

// Parents before children without recursive creation: fewer "/" first, ties in description order.
// Each directory is made below the held root through no link, and its mode set through its own
// descriptor: exactly 0755 whatever the file creation mask, so that no other account can add or
// replace anything in the installed bundle, and everyone can still open what the old one let them.
Result<void> make_directories(const platform::HeldDirectory& root, const package::Description& description,
                              const CancelFlag& cancel) {
  auto directories = entries_of<package::Directory>(description);
  std::ranges::stable_sort(directories, {}, [](const package::Directory* directory) {
    return std::ranges::count(directory->path, '/');
  });
  for (const package::Directory* directory : directories) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    if (!valid_relative_path(directory->path)) return fail(Code::PATH_INVALID);
    auto made = platform::make_directory_beneath(root, directory->path, kCreateDirectoryMode);
    if (!made) return creation_failed(root, directory->path, made.error(), Code::WRITE_FAILED);
    TRY(checked(Code::WRITE_FAILED, platform::change_mode(made->get(), kDirectoryMode)));
  }
  return {};
}

// Links come last, so no file was ever written through one.
Result<void> make_links(const platform::HeldDirectory& root, const package::Description& description) {
  for (const package::Symlink* link : entries_of<package::Symlink>(description)) {
    if (!valid_relative_path(link->path)) return fail(Code::PATH_INVALID);
    auto made = platform::make_symlink_beneath(root, link->path, link->target);
    if (!made) return creation_failed(root, link->path, made.error(), Code::WRITE_FAILED);
  }
  return {};
}

Result<void> make_file(const platform::HeldDirectory& root, const platform::HeldDirectory& installed,
                       const Sources& sources, const package::File& file, const CancelFlag& cancel,
                       const Progress& progress) {
  // Exclusive: nothing that exists at the path, a link included, is ever written through; and no link
  // on the way leads the new file anywhere else.
  platform::UniqueFd destination = TRY_VALUE(open_member(
      root, file.path, platform::Open::WRITE | platform::Open::CREATE | platform::Open::EXCLUSIVE | platform::Open::NO_FOLLOW,
      kCreateFileMode, Code::WRITE_FAILED));
  // Through the open file, so the mask under which it was created plays no part. Made durable with the
  // data by the one barrier after the last file.
  if (auto changed = platform::change_mode(destination.get(), file_mode(file.executable)); !changed) {
    return fail(Code::WRITE_FAILED, changed.error());
  }
  TRY(copy_content(installed, sources, file, destination.get(), cancel, progress));
  TRY(checked(Code::WRITE_FAILED, destination.close()));
  return {};
}

}  // namespace

Result<void> reconstruct(const std::string& installed, const std::string& candidate, const std::string& archive,
                         const package::Description& description, const CancelFlag& cancel,
                         const Progress& progress) {
  if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);

  auto installed_root = platform::real_path(installed);
  if (!installed_root) return fail(Code::BASE_UNAVAILABLE, installed_root.error());

  const std::optional<std::string> parent = path::parent(candidate);
  if (!parent) return fail(Code::PATH_INVALID);
  auto real_parent = platform::real_path(parent->empty() ? std::string(".") : *parent);
  if (!real_parent) return fail(Code::PATH_UNAVAILABLE, real_parent.error());
  if (path::has_prefix(*real_parent, *installed_root)) return fail(Code::STAGING_INSIDE_APP);

  const std::string_view name = path::last_component(candidate);
  if (!path::is_normal_name(name)) return fail(Code::PATH_INVALID);
  const std::string root = path::join(*real_parent, name);

  // Everything above only read; nothing is created unless the archive is the announced one.
  std::optional<PatchIndex> patches;
  BlobArchive blobs = TRY_VALUE(prove_archive(archive, description, cancel, patches));
  Sources sources{std::move(blobs), std::move(patches), {}};
  // Each patched content's base is proven installed before anything is created, so an installed file
  // that is not what any patch was made from (and whose whole content the archive leaves out) stops the
  // run with nothing on disk.
  if (sources.patches) {
    auto installed_dir = platform::hold_directory(*installed_root, platform::Follow::NO);
    if (!installed_dir) return fail(Code::BASE_UNAVAILABLE, installed_dir.error());
    sources.chosen = TRY_VALUE(choose_patches(*sources.patches, *installed_dir, cancel));
  }

  TRY(checked(Code::STAGING_CREATE_FAILED, platform::make_directory(root, kCreateDirectoryMode)));
  // Both roots held: everything is created below the one and read below the other relative to their
  // descriptors, through no link.
  auto held_root = platform::hold_directory(root, platform::Follow::NO);
  if (!held_root) return fail(Code::WRITE_FAILED, held_root.error());
  TRY(checked(Code::WRITE_FAILED, platform::change_mode(held_root->fd.get(), kStagingRootMode)));

  TRY(make_directories(*held_root, description, cancel));

  auto held_installed = platform::hold_directory(*installed_root, platform::Follow::NO);
  if (!held_installed) return fail(Code::BASE_UNAVAILABLE, held_installed.error());
  for (const package::File* file : entries_of<package::File>(description)) {
    if (cancel.load(std::memory_order_acquire)) return fail(Code::CANCELLED);
    TRY(make_file(*held_root, *held_installed, sources, *file, cancel, progress));
  }

  // No cancellation test here: the step is short, and `verify_tree` reports a cancellation right after.
  TRY(make_links(*held_root, description));

  // Whole now, the root takes the installed bundle's permission bits, so that once swapped in it opens
  // for everyone the old one did; set before the barrier below makes it durable with the rest.
  // Its set-id and sticky bits are not taken: nothing in a bundle needs them.
  const auto installed_status = platform::status(held_installed->fd.get());
  if (!installed_status) return fail(Code::BASE_UNAVAILABLE, installed_status.error());
  TRY(checked(Code::WRITE_FAILED, platform::change_mode(held_root->fd.get(), installed_status->mode & kPermissionBits)));

  // Every file's data was only written out; nothing of the tree is durable yet. The swap syncs only the
  // folders the tree is renamed between, so without this a power cut after the update could leave the
  // installed bundle with data or entries missing and the old one already deleted. One barrier after the
  // last change makes all of it durable at once: data, modes, entries, links, the directories' modes.
  TRY(storage::barrier(root));

  return verify_tree(root, description, cancel, ModeCheck::EXACT);
}

}  // namespace updates::staging
