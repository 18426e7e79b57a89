// The technician's screen viewer: package screen's Client behind the
// engine's ScreenViewer, for Options.NewScreenViewer.
#pragma once

#include "app/tech_conn.h"

namespace vantrel::app {

// Makes a screen Client on each "screen" stream.
ScreenViewerFactory ScreenClientFactory();

}  // namespace vantrel::app
