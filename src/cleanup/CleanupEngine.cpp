#include "cleanup/CleanupEngine.h"

namespace geminor {

void runCleanupItems(CleanupJob job)
{
    (void)job;
}

}  // namespace geminor
