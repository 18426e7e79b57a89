#include "portal/portal.h"

namespace vantrel::portal {

const base::Error ErrSessionExpired = base::Error::Sentinel("tu sesión se cerró; entra de nuevo");

}  // namespace vantrel::portal
