// Operations this version does not build yet. Each refuses clearly with
// status 2 rather than pretending to succeed. A module that builds one of
// them deletes its definition here.
#include "archiver/ops/operations.h"

#include <cstdlib>

#include "support/error.h"

namespace {

[[noreturn]] void refuse(const char *what)
{
    error(2, 0, "%s is not built in this version", what);
    std::exit(2);  // not reached: error exits with a non-zero status
}

}  // namespace

void volume_number_load() { refuse("the volume-number file"); }
void volume_number_save() { refuse("the volume-number file"); }

// Volume changes that cannot happen must not let the run end as if they
// had.
void multivol_setup() { refuse("multi-volume archive handling"); }
