/*
 * Records the file-system calls made below one root directory as operations on numbered nodes, and
 * works out from them which disk contents a crash could leave behind. Recorder snapshots the tree,
 * then before() looks up what a call is about to change and after() turns a successful call into
 * an op in the trace. For a crash after the first k ops, crash_states() yields the sets of ops
 * that may have reached the disk. apply() replays one such set over the initial nodes, and the
 * result can be rendered as text by canonical() and subtree() or written out as real files by
 * materialise().
 */
#include "crash/disk_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "crash/fixture.h"
#include "updates/digest.h"

namespace disk_model {

namespace {

using Key = std::pair<unsigned long, unsigned long>;

// Device and inode number together identify a file, since inode numbers repeat across file
// systems. The key survives a rename and is shared by all hard links of one file, which is why
// nodes are looked up by it and not by path.
Key key_of(const struct stat& st) { return {static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)}; }

// A symbolic link is only recognised when `st` came from lstat; stat would describe its target.
// Whatever is neither a directory nor a link counts as a FILE.
Kind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Kind::DIRECTORY;
  if (S_ISLNK(st.st_mode)) return Kind::SYMLINK;
  return Kind::FILE;
}

std::string read_link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty string.
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// The whole content of the file open as `fd`, whatever the descriptor's own access mode: a second
// description through /proc reads it from the start.
std::optional<std::string> content_of(int fd) {
  const int copy = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(copy, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(copy);
  // The loop stops at 0 for the end of the file and at a negative value for an error; bytes
  // gathered before an error must not pass for the whole content.
  if (n < 0) return std::nullopt;
  return out;
}

// For "/r/a/b" this gives "/r/a" and name_of gives "b". entry_of checks for the root prefix first,
// so the path it passes has a slash.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool is_entry_change(Op::Type type) {
  return type == Op::Type::CREATE || type == Op::Type::LINK || type == Op::Type::UNLINK || type == Op::Type::RENAME;
}
// The three excluded types leave the disk's content as it was, so crash_states never counts them
// among the changes a crash can lose.
bool is_change(Op::Type type) {
  return type != Op::Type::SYNC && type != Op::Type::BARRIER && type != Op::Type::MARK;
}

}  // namespace

SharedContent content(std::string bytes) {
  auto made = std::make_shared<Content>();
  // Hashed before the move below, after which `bytes` can no longer be relied on to hold the
  // content.
  made->digest = updates::digest::sha256_hex(bytes);
  made->bytes = std::move(bytes);
  return made;
}

// ---- Recording ---------------------------------------------------------------------------------------

Recorder::Recorder(std::string root, std::optional<int> drop_sync) : root_(std::move(root)), drop_sync_(drop_sync) {
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) crash_fixture::broken_fixture("cannot read " + root_);
  device_ = static_cast<unsigned long>(st.st_dev);
  // The snapshot comes before the observer is installed, because before() and after() resolve
  // nodes through ids_, which it fills. The root is visited first and so gets the first number
  // handed out.
  snapshot(root_);
  platform::set_observer(this);
}

Recorder::~Recorder() { platform::set_observer(nullptr); }

// Walks the tree depth first: a directory takes its number before its children, but its node is
// stored only once all its entries have theirs. lstat keeps links as links, so the walk does not
// follow one out of the root.
int Recorder::snapshot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) crash_fixture::broken_fixture("cannot read " + path);
  const int id = next_id_++;
  ids_[key_of(st)] = id;
  Node node{.kind = kind_of(st), .mode = static_cast<unsigned>(st.st_mode) & 07777u};
  if (node.kind == Kind::FILE) {
    node.content = content(crash_fixture::slurp(path).value_or(""));
    // contents_ follows the file's bytes as ops are recorded; after() compares with it to notice
    // an open that truncated the file.
    contents_[id] = node.content->bytes;
  } else if (node.kind == Kind::SYMLINK) {
    node.content = content(read_link(path));
  } else {
    for (const auto& name : crash_fixture::names_in(path)) node.entries[name] = snapshot(path + "/" + name);
  }
  trace_.initial[id] = std::move(node);
  return id;
}

// Gives nullopt both when the path cannot be read and when the file there has no number, such as
// one outside the root. `follow` chooses between a link's target and the link itself.
std::optional<int> Recorder::node_at(const std::string& path, bool follow) const {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  const auto found = ids_.find(key_of(st));
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

std::optional<int> Recorder::node_of(int fd) const {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  const auto found = ids_.find(key_of(st));
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

// The parent is resolved with links followed, as the system does for the leading part of a path,
// while the last component stays a plain name. The root itself yields nullopt, since it is not an
// entry of any directory in the model.
std::optional<Recorder::Entry> Recorder::entry_of(const std::string& path) const {
  if (!path.starts_with(root_ + "/")) return std::nullopt;
  const auto dir = node_at(parent_of(path), true);
  if (!dir) return std::nullopt;
  return Entry{*dir, name_of(path)};
}

// Numbers an entry that has just been made and records its CREATE op. It must already exist on
// disk, as its inode and its actual mode, with the umask applied, are read back from there.
int Recorder::adopt(const std::string& path, Node node) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) crash_fixture::broken_fixture("a created entry vanished: " + path);
  const int id = next_id_++;
  ids_[key_of(st)] = id;  // a number the system gives again after a removal names a new node
  node.mode = static_cast<unsigned>(st.st_mode) & 07777u;
  if (node.kind == Kind::FILE) contents_[id] = node.content->bytes;
  Op op{.type = Op::Type::CREATE, .node = id, .created = std::move(node)};
  const auto entry = entry_of(path);
  op.dir = entry->dir;
  op.name = entry->name;
  push(std::move(op));
  return id;
}

void Recorder::note_unknown(const platform::CallInfo& call) {
  unknown_.push_back("call " + std::to_string(static_cast<int>(call.call)) + " on " + std::string(call.path) + " " +
                     std::string(call.path2) + " fd " + std::to_string(call.fd));
}

void Recorder::push(Op op) { trace_.ops.push_back(std::move(op)); }

void Recorder::mark(std::string label) { push(Op{.type = Op::Type::MARK, .text = std::move(label)}); }

// Has to run ahead of the call, because after a removal or rename the old path no longer leads to
// the node. What it finds stays in members until the matching after(), so calls must come one at a
// time, each before() followed by its own after(). Returning kSkipCall asks for the call to be
// left out; nullopt lets it go ahead.
std::optional<int> Recorder::before(const platform::CallInfo& call) {
  using platform::Call;
  from_.reset();
  to_.reset();
  node_.reset();
  existed_ = false;
  covers_root_ = false;
  const std::string path(call.path);
  const std::string path2(call.path2);
  switch (call.call) {
    case Call::FULL_SYNC:
      node_ = node_of(call.fd);
      // Syncs of known nodes and barriers on the root's device share one counter, and the one
      // whose number equals drop_sync_ is skipped. An unset drop_sync_ equals no count, so then
      // nothing is dropped. A sync of an unknown node does not advance the counter.
      if (node_ && ++syncs_ == drop_sync_) return platform::kSkipCall;
      break;
    case Call::BARRIER: {
      // Every change the model tracks lies on the root's file system: a barrier there covers them all.
      struct stat st {};
      covers_root_ = ::stat(path.c_str(), &st) == 0 && static_cast<unsigned long>(st.st_dev) == device_;
      if (covers_root_ && ++syncs_ == drop_sync_) return platform::kSkipCall;
      break;
    }
    case Call::OPEN: {
      struct stat st {};
      // Once the open has succeeded the file exists either way, so only here can a creation be
      // told from opening an existing file.
      existed_ = ::lstat(path.c_str(), &st) == 0;
      break;
    }
    case Call::REMOVE_FILE:
    case Call::REMOVE_DIRECTORY:
      if (!path.starts_with("/") && call.fd >= 0) {
        // A removal relative to an open directory, as a tree removal makes them.
        if (const auto dir = node_of(call.fd)) {
          // With `fd` open on the root's directory "a" and the path "b", the entry is the node of
          // "a" plus the name "b"; entry_of could not resolve such a path, as it lacks the root
          // prefix.
          from_ = Entry{*dir, path};
          struct stat st {};
          if (::fstatat(call.fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const auto found = ids_.find(key_of(st)); found != ids_.end()) node_ = found->second;
          }
        }
      } else {
        from_ = entry_of(path);
        node_ = node_at(path);
      }
      break;
    case Call::RENAME:
      from_ = entry_of(path);
      node_ = node_at(path);
      to_ = entry_of(path2);
      break;
    case Call::HARD_LINK:
      // The new name is left to after(): its entry needs only the parent directory, which the call
      // does not move.
      node_ = node_at(path);
      break;
    default:
      break;
  }
  return std::nullopt;
}

void Recorder::after(const platform::CallInfo& call, int error) {
  using platform::Call;
  if (error != 0) return;
  const std::string path(call.path);
  const bool inside = path.starts_with(root_ + "/");
  switch (call.call) {
    case Call::OPEN: {
      struct stat st {};
      if (!inside || call.fd < 0 || ::fstat(call.fd, &st) != 0) break;
      // A name that was absent before is a new node. For one that existed, a size of 0 while
      // contents_ still holds bytes means that the open emptied it; this is a data change of its
      // own, so a crash state can show the file empty before the next write lands.
      if (!existed_) {
        adopt(path, Node{.kind = kind_of(st)});
      } else if (const auto id = node_of(call.fd); id && S_ISREG(st.st_mode) && st.st_size == 0 &&
                                                  !contents_[*id].empty()) {
        contents_[*id].clear();  // opened with truncation
        push(Op{.type = Op::Type::DATA, .node = *id, .data = content({})});
      } else if (!id) {
        note_unknown(call);
      }
      break;
    }
    case Call::WRITE: {
      const auto id = node_of(call.fd);
      if (!id) break;
      // A DATA op carries the whole file as it stands after the write, not just the written range.
      // Replaying it therefore needs neither the offset nor any earlier DATA op.
      auto bytes = content_of(call.fd);
      if (!bytes) {
        note_unknown(call);
        break;
      }
      contents_[*id] = *bytes;
      push(Op{.type = Op::Type::DATA, .node = *id, .data = content(std::move(*bytes))});
      break;
    }
    case Call::FULL_SYNC:
      if (node_) {
        // The descriptor's path is made relative to the root: with root "/t/r", "/t/r/a/b" becomes
        // "a/b". The std::min keeps substr within bounds when the path is shorter than the root's.
        std::string where = read_link("/proc/self/fd/" + std::to_string(call.fd));
        where = where == root_ ? "." : where.substr(std::min(where.size(), root_.size() + 1));
        push(Op{.type = Op::Type::SYNC, .node = *node_, .where = std::move(where)});
      }
      break;
    case Call::BARRIER:
      if (covers_root_) {
        std::string where = path == root_ ? "." : inside ? path.substr(root_.size() + 1) : path;
        push(Op{.type = Op::Type::BARRIER, .where = std::move(where)});
      }
      break;
    case Call::MAKE_DIRECTORY:
      if (inside) adopt(path, Node{.kind = Kind::DIRECTORY});
      break;
    case Call::MAKE_SYMLINK:
      if (inside) adopt(path, Node{.kind = Kind::SYMLINK, .content = content(std::string(call.path2))});
      break;
    case Call::HARD_LINK:
      // Both the new name and the linked node must be known to make an op. If only one is, the
      // call crossed the model's edge and is noted as unknown; if neither is, it does not concern
      // the model.
      if (const auto entry = entry_of(std::string(call.path2)); entry && node_) {
        push(Op{.type = Op::Type::LINK, .dir = entry->dir, .name = entry->name, .node = *node_});
      } else if (node_ || entry) {
        note_unknown(call);
      }
      break;
    case Call::REMOVE_FILE:
    case Call::REMOVE_DIRECTORY:
      if (from_ && node_) {
        push(Op{.type = Op::Type::UNLINK, .dir = from_->dir, .name = from_->name, .node = *node_});
      } else if (inside || from_) {
        note_unknown(call);
      }
      break;
    case Call::RENAME:
      // A rename needs both entries and the node. One that moves a file into or out of the known
      // tree cannot be expressed as an op and is noted instead.
      if (from_ && to_ && node_) {
        push(Op{.type = Op::Type::RENAME, .dir = from_->dir, .name = from_->name, .dir2 = to_->dir,
                .name2 = to_->name, .node = *node_});
      } else if (inside || from_ || to_) {
        note_unknown(call);
      }
      break;
    case Call::CHANGE_MODE: {
      // An empty path means the call worked on the descriptor. The resulting mode is read back
      // from the file instead of being taken from the call.
      const auto id = path.empty() ? node_of(call.fd) : node_at(path, true);
      struct stat st {};
      if (!id || (path.empty() ? ::fstat(call.fd, &st) : ::stat(path.c_str(), &st)) != 0) break;
      push(Op{.type = Op::Type::MODE, .node = *id, .mode = static_cast<unsigned>(st.st_mode) & 07777u});
      break;
    }
    default:
      break;
  }
}

// ---- Crash states ------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kNever = SIZE_MAX;

// The index of the synchronisation after which op `i` is durable, or kNever. A rename is durable once
// both directories it changes were synchronised after it; any change once a barrier followed it.
std::size_t durable_after(const Trace& trace, std::size_t i) {
  const Op& op = trace.ops[i];
  std::size_t barrier = kNever;
  // Only the first barrier matters: by then the op is durable, so the search for a sync can stop
  // there.
  for (std::size_t j = i + 1; j < trace.ops.size() && barrier == kNever; ++j) {
    if (trace.ops[j].type == Op::Type::BARRIER) barrier = j;
  }
  auto first_sync_of = [&](int node) {
    for (std::size_t j = i + 1; j < trace.ops.size() && j < barrier; ++j) {
      if (trace.ops[j].type == Op::Type::SYNC && trace.ops[j].node == node) return j;
    }
    // Without a sync in range the barrier decides. If there was none either, this is kNever, which
    // as the largest size_t also wins the std::max for a rename.
    return barrier;
  };
  switch (op.type) {
    case Op::Type::DATA:
    case Op::Type::MODE:
      return first_sync_of(op.node);
    case Op::Type::RENAME:
      // For a rename at op 3 with its source directory synchronised at 5 and its target directory
      // at 8, the answer is 8, unless a barrier came sooner.
      return std::max(first_sync_of(op.dir), first_sync_of(op.dir2));
    case Op::Type::CREATE:
    case Op::Type::LINK:
    case Op::Type::UNLINK:
      return first_sync_of(op.dir);
    default:
      return 0;
  }
}

// For each op, the earlier ops it needs: the previous change of each directory entry it changes.
std::vector<std::vector<std::size_t>> dependencies(const Trace& trace) {
  std::vector<std::vector<std::size_t>> needs(trace.ops.size());
  std::map<std::pair<int, std::string>, std::size_t> last;
  for (std::size_t i = 0; i < trace.ops.size(); ++i) {
    const Op& op = trace.ops[i];
    if (!is_entry_change(op.type)) continue;
    std::vector<std::pair<int, std::string>> keys{{op.dir, op.name}};
    if (op.type == Op::Type::RENAME) keys.emplace_back(op.dir2, op.name2);
    // If op 0 creates "a", op 1 renames "a" to "b" and op 2 unlinks "b", then op 1 needs op 0 and
    // op 2 needs op 1. A rename touches two names and so can have two needs.
    for (const auto& key : keys) {
      if (const auto found = last.find(key); found != last.end()) needs[i].push_back(found->second);
      last[key] = i;
    }
  }
  return needs;
}

// Drops every kept op whose needs were not kept (in order, so a drop reaches what depends on it).
void close_over(std::vector<bool>& kept, const std::vector<std::vector<std::size_t>>& needs) {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    // Needs point to earlier ops, so one pass is enough: with op 0 missing, op 1 that needs it is
    // dropped, and op 2 that needs op 1 then finds it already gone.
    for (std::size_t need : needs[i]) {
      if (!kept[need]) kept[i] = false;
    }
  }
}

}  // namespace

// Returns distinct sets of k flags, where flag i says whether op i reached the disk. `k` must not
// exceed the number of ops. `random` and `sample` matter only when more than eight changes are
// open and the model is not ORDERED.
std::vector<std::vector<bool>> crash_states(const Trace& trace, std::size_t k, Model model, std::mt19937_64& random,
                                            std::size_t sample) {
  const auto needs = dependencies(trace);
  std::vector<bool> base(k, true);
  std::vector<std::size_t> open;  // the changes not yet durable
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t at = durable_after(trace, i);
    // The crash comes before op k, so a sync at index k - 1 still counts and one at k does not.
    // With k = 6, a change made durable at 5 is in every starting set, while one made durable at 6
    // is open.
    if (is_change(trace.ops[i].type) && (at == kNever || at >= k)) {
      base[i] = false;
      open.push_back(i);
    }
  }

  // Different choices can become equal once close_over has dropped ops, and the set keeps each
  // outcome once.
  std::set<std::vector<bool>> states;
  auto add = [&](std::vector<bool> kept) {
    close_over(kept, needs);
    states.insert(std::move(kept));
  };

  // Here changes other than DATA reach the disk in the order they were made, so only prefixes of
  // them are tried, each with none and with all of the open data. Three such changes give four
  // prefixes and at most eight states.
  if (model == Model::ORDERED) {
    std::vector<std::size_t> entries;
    std::vector<std::size_t> data;
    for (std::size_t i : open) (trace.ops[i].type == Op::Type::DATA ? data : entries).push_back(i);
    for (std::size_t prefix = 0; prefix <= entries.size(); ++prefix) {
      for (bool with_data : {false, true}) {
        std::vector<bool> kept = base;
        for (std::size_t p = 0; p < prefix; ++p) kept[entries[p]] = true;
        if (with_data) {
          for (std::size_t i : data) kept[i] = true;
        }
        add(std::move(kept));
      }
    }
  } else if (open.size() <= 8) {
    // Up to eight open changes, every combination is tried, at most 256. Bit b stands for open[b]:
    // subset 5, binary 101, keeps open[0] and open[2] and drops open[1].
    for (unsigned subset = 0; subset < (1u << open.size()); ++subset) {
      std::vector<bool> kept = base;
      for (std::size_t b = 0; b < open.size(); ++b) kept[open[b]] = ((subset >> b) & 1u) != 0;
      add(std::move(kept));
    }
  } else {
    // Beyond eight, all combinations would be too many. Each change is tried as the only open one
    // kept and as the only one lost, then `sample` random mixes are added; nine open changes give
    // at most 18 states plus the samples.
    for (std::size_t lone = 0; lone < open.size(); ++lone) {
      std::vector<bool> only = base;
      std::vector<bool> all_but = base;
      for (std::size_t b = 0; b < open.size(); ++b) all_but[open[b]] = b != lone;
      only[open[lone]] = true;
      add(std::move(only));
      add(std::move(all_but));
    }
    std::bernoulli_distribution coin(0.5);
    for (std::size_t s = 0; s < sample; ++s) {
      std::vector<bool> kept = base;
      for (std::size_t i : open) kept[i] = coin(random);
      add(std::move(kept));
    }
  }
  return {states.begin(), states.end()};
}

// Moves the given barrier, counted from 1, to just before the nearest DATA op ahead of it, so that
// this write is no longer covered by it. Write, write, mode, barrier becomes write, barrier,
// write, mode. Gives nullopt when there is no such barrier or no write before it.
std::optional<Trace> barrier_before_last_write(const Trace& trace, int barrier) {
  int seen = 0;
  for (std::size_t b = 0; b < trace.ops.size(); ++b) {
    if (trace.ops[b].type != Op::Type::BARRIER || ++seen != barrier) continue;
    for (std::size_t d = b; d-- > 0;) {
      if (trace.ops[d].type != Op::Type::DATA) continue;
      Trace moved = trace;
      Op op = moved.ops[b];
      // Erasing at b first leaves index d valid, because d is smaller than b.
      moved.ops.erase(moved.ops.begin() + static_cast<std::ptrdiff_t>(b));
      moved.ops.insert(moved.ops.begin() + static_cast<std::ptrdiff_t>(d), std::move(op));
      return moved;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- States ------------------------------------------------------------------------------------------

Nodes apply(const Trace& trace, const std::vector<bool>& kept) {
  Nodes nodes = trace.initial;
  // Every node the run made exists on disk once made; whether a name reaches it is the entries' matter.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // DATA and MODE ops do not depend on the CREATE of their node, so they can be kept when it is
    // lost. Without the node here, nodes[op.node] below would make up a blank one.
    if (trace.ops[i].type == Op::Type::CREATE) nodes.emplace(trace.ops[i].node, trace.ops[i].created);
  }
  auto directory = [&](int id) -> Node* {
    const auto found = nodes.find(id);
    return found != nodes.end() && found->second.kind == Kind::DIRECTORY ? &found->second : nullptr;
  };
  auto unlink = [&](int dir, const std::string& name, int node) {
    if (Node* d = directory(dir); d != nullptr) {
      // The name goes only while it still leads to the op's node, so an entry that by now names
      // something else is left alone.
      if (const auto found = d->entries.find(name); found != d->entries.end() && found->second == node) {
        d->entries.erase(found);
      }
    }
  };
  auto link = [&](int dir, const std::string& name, int node) {
    if (Node* d = directory(dir); d != nullptr) d->entries[name] = node;
  };
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    const Op& op = trace.ops[i];
    switch (op.type) {
      case Op::Type::CREATE:
      case Op::Type::LINK:
        link(op.dir, op.name, op.node);
        break;
      case Op::Type::UNLINK:
        unlink(op.dir, op.name, op.node);
        break;
      case Op::Type::RENAME:
        // The link overwrites whatever the target name held, so a replaced file loses that name in
        // the same step as the new one gains it.
        unlink(op.dir, op.name, op.node);
        link(op.dir2, op.name2, op.node);
        break;
      case Op::Type::DATA:
        nodes[op.node].content = op.data;
        break;
      case Op::Type::MODE:
        nodes[op.node].mode = op.mode;
        break;
      default:
        break;
    }
  }
  return nodes;
}

namespace {

void describe(const Nodes& nodes, int id, const std::string& path, const std::vector<std::string>& elide,
              std::set<int>& seen, std::string& out) {
  const auto found = nodes.find(id);
  if (found == nodes.end() || !seen.insert(id).second) return;
  // An elided path still shows that it exists, but not its kind, mode, content or children, so
  // states that differ only below it give the same text.
  if (std::find(elide.begin(), elide.end(), path) != elide.end()) {
    out += "elided " + path + "\n";
    return;
  }
  const Node& node = found->second;
  // Indexed by the value of Kind, so the letters must stay in the order of that enum. Modes are
  // printed in decimal: 0644 appears as 420.
  static constexpr const char* kKinds[] = {"f", "d", "l"};
  out += std::string(kKinds[static_cast<int>(node.kind)]) + " " + std::to_string(node.mode) + " " + path;
  if (node.kind == Kind::FILE) out += " " + node.content->digest;
  if (node.kind == Kind::SYMLINK) out += " -> " + node.content->bytes;
  out += "\n";
  for (const auto& [name, child] : node.entries) describe(nodes, child, path + "/" + name, elide, seen, out);
}

// Small files are written (the records the updater rewrites in place are small); large ones linked.
constexpr std::size_t kStoredSize = 64 * 1024;

void make(const Nodes& nodes, int id, const std::string& path, const std::string& store, std::set<int>& seen) {
  const auto found = nodes.find(id);
  if (found == nodes.end() || !seen.insert(id).second) return;
  const Node& node = found->second;
  switch (node.kind) {
    case Kind::FILE: {
      if (node.content->bytes.size() < kStoredSize) {
        crash_fixture::put(path, node.content->bytes);
        break;
      }
      // Hard links share one inode and with it one mode, so the mode is part of the stored name:
      // the same bytes with modes 0644 and 0755 are stored twice, ending in "-420" and "-493". The
      // store must be on the same file system as the root, or link fails.
      const std::string stored = store + "/" + node.content->digest + "-" + std::to_string(node.mode);
      if (!crash_fixture::present(stored)) {
        crash_fixture::put(stored, node.content->bytes);
        if (::chmod(stored.c_str(), node.mode) != 0) crash_fixture::broken_fixture("cannot chmod " + stored);
      }
      if (::link(stored.c_str(), path.c_str()) != 0) crash_fixture::broken_fixture("cannot link " + path);
      return;
    }
    case Kind::SYMLINK:
      if (::symlink(node.content->bytes.c_str(), path.c_str()) != 0) crash_fixture::broken_fixture("cannot link " + path);
      return;  // a link has no mode of its own here
    case Kind::DIRECTORY:
      // Created with 0700 so that the children can be made inside; the recorded mode, which may
      // forbid writing, is set only after them, by the chmod at the end.
      if (::mkdir(path.c_str(), 0700) != 0) crash_fixture::broken_fixture("cannot create " + path);
      for (const auto& [name, child] : node.entries) make(nodes, child, path + "/" + name, store, seen);
      break;
  }
  if (::chmod(path.c_str(), node.mode) != 0) crash_fixture::broken_fixture("cannot chmod " + path);
}

}  // namespace

std::string canonical(const Nodes& nodes, const std::vector<std::string>& elide) {
  std::string out;
  std::set<int> seen;
  describe(nodes, kRoot, ".", elide, seen, out);
  return out;
}

// Walks from the root one name at a time and gives nullopt when a name is missing. The result is
// described as "." again, so equal trees at different places give equal text.
std::optional<std::string> subtree(const Nodes& nodes, const std::string& path) {
  int id = kRoot;
  // For "./a/b" the loop takes "a" from 2 to 3 and "b" from 4 to 5, then stops with start at 6.
  // For "." it does not run, and the whole tree is described.
  for (std::size_t start = 2; start <= path.size();) {  // past "./"
    const std::size_t end = std::min(path.find('/', start), path.size());
    const auto node = nodes.find(id);
    if (node == nodes.end()) return std::nullopt;
    const auto entry = node->second.entries.find(path.substr(start, end - start));
    if (entry == node->second.entries.end()) return std::nullopt;
    id = entry->second;
    start = end + 1;
  }
  std::string out;
  std::set<int> seen;
  describe(nodes, id, ".", {}, seen, out);
  return out;
}

void materialise(const Nodes& nodes, const std::string& root, const std::string& store) {
  // An earlier state may have left the root with a mode that blocks listing or writing. The
  // directory itself is kept and only its contents are replaced.
  if (::chmod(root.c_str(), 0700) != 0) crash_fixture::broken_fixture("cannot open up " + root);
  for (const auto& name : crash_fixture::names_in(root)) crash_fixture::remove_tree(root + "/" + name);
  std::set<int> seen{kRoot};
  const Node& top = nodes.at(kRoot);
  for (const auto& [name, child] : top.entries) make(nodes, child, root + "/" + name, store, seen);
  // Set last, since the state's own mode for the root may not allow entries to be created in it.
  if (::chmod(root.c_str(), top.mode) != 0) crash_fixture::broken_fixture("cannot chmod " + root);
}

}  // namespace disk_model
