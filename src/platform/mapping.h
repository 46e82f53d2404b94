// A file's bytes mapped read-only into memory: a large input read in place, with no copy in the
// process's own memory (the pages belong to the file and the system may drop and reread them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fd.h"

namespace platform {

class Mapping {
 public:
  // The first `size` bytes of the open file `fd`, shared with the file and read-only. A size of 0
  // maps nothing and gives an empty span. The caller checks the file's size first: touching a page
  // that the file no longer reaches (it was truncated meanwhile) ends the process with SIGBUS.
  [[nodiscard]] static SysResult<Mapping> read_only(int fd, std::uint64_t size);

  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  [[nodiscard]] std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  Mapping(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  void release();
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
