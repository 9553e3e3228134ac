// The test back end's name: programs that link the scriptable test back end
// in place of the library's own name it, as every back end's unit does.
#include "bch/backend_unit.h"

namespace dunor::detail {

const char BCH_BACKEND_NAME[] = "test";

}  // namespace dunor::detail
