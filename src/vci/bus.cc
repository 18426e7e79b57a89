/*
 * Gives the Bus destructor and the ErrVCIGone sentinel their one definition.
 */
#include "vci/bus.h"

namespace vantrel::vci {

const base::Error ErrVCIGone = base::Error::Sentinel("the VCI stopped answering");

Bus::~Bus() = default;

}  // namespace vantrel::vci
