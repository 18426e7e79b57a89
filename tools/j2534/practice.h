// The quick scan of a practice car as the shop runs it: the car behind the
// bus frame protocol on an in-memory stream, the scan on the client end.
#pragma once

#include "base/error.h"
#include "diag/scan.h"

namespace vantrel::j2534tool {

base::Result<diag::ScanResult> ScanPractice();

}  // namespace vantrel::j2534tool
