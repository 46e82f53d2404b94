// The update library's process entry: worker mode and helper mode, and what each prints or writes when
// its flow ends.
#pragma once

namespace updates::helper {

// Worker mode for the single argument "--standalone-worker", helper mode for any other single argument,
// status 2 for more arguments. Returns the exit status.
[[nodiscard]] int main(int argc, char** argv);

}  // namespace updates::helper
