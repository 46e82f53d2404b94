// The flag long loops read before every step; another thread may set it, no flow of this system does.
#pragma once

#include <atomic>

namespace updates::staging {

using CancelFlag = std::atomic<bool>;

}  // namespace updates::staging
