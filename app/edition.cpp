// The edition this executable starts in, fixed at build time.
#include "edition.h"

namespace molvex::app {
const char* const kBuildEdition = MOLVEX_EDITION;
}
