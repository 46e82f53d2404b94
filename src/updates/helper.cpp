#include "updates/helper.h"

namespace updates::helper {

int main(int argc, char**) { return argc == 2 ? 1 : 2; }

}  // namespace updates::helper
