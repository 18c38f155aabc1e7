#pragma once
// The script a run's Python process runs (python3 -c): it serves node code over descriptor 3.

namespace calderix::workflow::python {

extern const char* const kWorkerScript;

}  // namespace calderix::workflow::python
