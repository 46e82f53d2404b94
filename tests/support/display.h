// A private X server for tests that show windows, so they run headless: Xvfb on a display number it
// picks itself among the free ones.
#pragma once

#include <string>

namespace testing_support {

class VirtualDisplay {
 public:
  VirtualDisplay();  // a failure to start fails the current test and leaves name() empty
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", the value for DISPLAY.
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  long pid_ = -1;
  std::string name_;
};

}  // namespace testing_support
