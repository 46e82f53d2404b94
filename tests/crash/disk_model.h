// What a power cut can leave on disk, modelled over a recorded run.
//
// A killed process loses nothing that reached the page cache, so killing the updater cannot tell a
// missing synchronisation from a present one. A power cut can: a file's data is on disk only after a
// later full synchronisation of that file, a directory entry only after a later synchronisation of its
// directory, and any change once a later barrier on its file system has returned. Writing a file's
// data out (platform::write_out) makes nothing durable by itself. The recorder sees every change the run makes below one folder through the platform seam,
// in order, as changes to numbered nodes (inodes), so a state can be rebuilt whichever of them survived:
// names stay attached to the node they named even when a later rename moved a folder.
//
// Two models say which of the changes not yet durable survive:
// - ordered: the entry changes survive as a prefix; the data not yet synchronised is all lost or all kept;
// - weak: any subset, respecting only that the changes of one directory entry stay in order (a rename's
//   target name is free only after what freed it). A file's data may be lost while its name stays.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/seam.h"

namespace disk_model {

enum class Kind { FILE, DIRECTORY, SYMLINK };

// A file's data or a link's text, shared by every state that holds it (a test bundle's executable is
// large), with its digest taken once.
struct Content {
  std::string bytes;
  std::string digest;
};
using SharedContent = std::shared_ptr<const Content>;
SharedContent content(std::string bytes);

struct Node {
  Kind kind = Kind::FILE;
  unsigned mode = 0;
  SharedContent content = disk_model::content({});
  std::map<std::string, int> entries;  // a directory's names, to node numbers
};

using Nodes = std::map<int, Node>;
inline constexpr int kRoot = 0;

// One recorded change, or a synchronisation, or a mark the flow set (its label in `text`).
struct Op {
  // BARRIER: every earlier change of the recorded folder's file system is durable.
  enum class Type { CREATE, LINK, UNLINK, RENAME, DATA, MODE, SYNC, BARRIER, MARK };
  Type type = Type::MARK;
  int dir = -1;  // the directory whose entry `name` changes (RENAME: the source)
  std::string name;
  int dir2 = -1;  // RENAME: the target's directory and name
  std::string name2;
  int node = -1;      // the node created, linked, removed, renamed, changed or synchronised
  Node created;       // CREATE: the new node's first state
  SharedContent data;  // DATA: the file's whole content after the write
  std::string text;    // MARK: the label
  unsigned mode = 0;  // MODE
  std::string where;  // SYNC, BARRIER: the path it was made on, relative to the recorded folder, for reports
};

struct Trace {
  Nodes initial;  // the folder before the run, taken as durable; node kRoot is the folder itself
  std::vector<Op> ops;
};

// Records the changes a run makes below `root` (an existing folder, resolved path) through the platform
// seam, for as long as it lives. With `drop_sync` = n, the n-th synchronisation (from 1: a full
// synchronisation of a node below the root, or a barrier on the root's file system) does nothing and
// reports success: the run then behaves as code missing that line would.
class Recorder final : public platform::Observer {
 public:
  explicit Recorder(std::string root, std::optional<int> drop_sync = std::nullopt);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A point of the flow that promises a state (for instance "an install has returned").
  void mark(std::string label);

  // The synchronisations of nodes below the root and the barriers on its file system so far, the dropped
  // one included.
  [[nodiscard]] int syncs() const { return syncs_; }
  // Changes whose directory was not known (made outside the seam): the trace would be incomplete.
  [[nodiscard]] const std::vector<std::string>& unknown() const { return unknown_; }
  [[nodiscard]] const Trace& trace() const { return trace_; }

  std::optional<int> before(const platform::CallInfo& call) override;
  void after(const platform::CallInfo& call, int error) override;

 private:
  struct Entry {
    int dir = -1;
    std::string name;
  };
  int snapshot(const std::string& path);
  std::optional<int> node_at(const std::string& path, bool follow = false) const;
  std::optional<int> node_of(int fd) const;
  std::optional<Entry> entry_of(const std::string& path) const;
  int adopt(const std::string& path, Node node);
  void note_unknown(const platform::CallInfo& call);
  void push(Op op);

  std::string root_;
  unsigned long device_ = 0;  // the root's file system
  std::optional<int> drop_sync_;
  std::map<std::pair<unsigned long, unsigned long>, int> ids_;  // (device, inode) -> node
  std::map<int, std::string> contents_;                          // each file node's latest data
  int next_id_ = kRoot;
  int syncs_ = 0;
  std::vector<std::string> unknown_;
  Trace trace_;
  // What `before` learnt of the call in flight, for `after`.
  std::optional<Entry> from_;
  std::optional<Entry> to_;
  std::optional<int> node_;
  bool existed_ = false;
  bool covers_root_ = false;  // a barrier on the root's file system
};

enum class Model { ORDERED, WEAK };

// Which operations a power cut after the first `k` operations of `trace` may have kept, each as a
// vector of `k` flags; every durable change is kept. The weak model is enumerated completely up to
// 2^8 subsets and sampled beyond (`sample` random subsets, plus every single change lost and every
// single change kept alone); duplicates are removed.
std::vector<std::vector<bool>> crash_states(const Trace& trace, std::size_t k, Model model, std::mt19937_64& random,
                                            std::size_t sample);

// The same run as `trace` with its `barrier`-th barrier (from 1) made before the last write of a file's
// data that preceded it, as code that ends its batch one file too early would record it (a barrier
// changes nothing a later call sees, so the rest of the run is the same). nullopt when no write
// precedes that barrier.
std::optional<Trace> barrier_before_last_write(const Trace& trace, int barrier);

// The nodes after applying the kept operations of the trace's first `kept.size()` ones.
Nodes apply(const Trace& trace, const std::vector<bool>& kept);

// A text equal for two states exactly when the folders they make are equal (paths, kinds, modes,
// contents). Paths are relative to the folder ("." itself, "./a", ...). The subtrees at the paths in
// `elide` are left out (one line says each was there).
std::string canonical(const Nodes& nodes, const std::vector<std::string>& elide = {});

// The same text for the subtree at `path` alone, with paths relative to it; nullopt when nothing is there.
std::optional<std::string> subtree(const Nodes& nodes, const std::string& path);

// Makes the folder `root` hold exactly `nodes` (what it held before is removed). Files of 64 KiB and
// more (the bundles' executables) are hard links into `store`, one per content and mode, made on first
// use: writing them again for every state would cost more than checking it. Only small records are
// ever rewritten in place by the code under test, and those are written afresh each time.
void materialise(const Nodes& nodes, const std::string& root, const std::string& store);

}  // namespace disk_model
