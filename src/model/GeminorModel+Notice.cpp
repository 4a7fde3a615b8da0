#include "model/GeminorModel.h"

namespace geminor {

void GeminorModel::postScanCompleteNotice(std::int64_t /*duplicateFiles*/, std::uint64_t /*wastedBytes*/)
{
}

}  // namespace geminor
