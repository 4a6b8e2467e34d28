// The table of action kinds and their set-up modules.  A row whose kind has
// no module in this build has no config hook (its action lines are
// refused); hooks that a module does not need are null and write nothing.
#include "actionsetup.h"

namespace es {

const char* const action_name[kActionKinds + 1] = {"/0",     "histogram", "tac", "xyset", "xymatch", "gate2d",
                                                   "fold",   "",          "",    "output", "/0"};

action_setup_functions action_setup_fn[kActionKinds] = {};

FILE* codefp = nullptr;
int current_search = 0;

}  // namespace es
