#pragma once
// The text of worker.py, which a run's Python process runs (python3 -c), embedded at build time.
#include <string_view>

namespace calderix::workflow::python {

extern const std::string_view kWorkerSource;

}  // namespace calderix::workflow::python
