#pragma once
// The one embedded CPython interpreter of the process. It starts on first use, never
// before, and the GIL stays released while C++ runs: user code takes it only for as long
// as it runs, on the calling thread (a run's worker). Values cross as JSON; a value that
// has no JSON form comes back as its str().
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/cancel.h"

namespace calderix::workflow::python {

using Json = nlohmann::ordered_json;

// What a run of user code gave.
struct RunOutcome {
  bool ok = true;
  bool cancelled = false;  // stopped by the run's cancel
  std::string error;       // str() of the exception ("division by zero")
  std::string error_type;  // its class name ("ZeroDivisionError")
  std::string trace;       // the formatted traceback

  // "ZeroDivisionError: division by zero"
  std::string message() const { return error_type.empty() ? error : error_type + ": " + error; }
};

// Runs module-level `code` in a fresh name space holding the built-ins, the modules json,
// random, re and math, and the members of `names` (a JSON object); afterwards `values`
// receives, for each name of `read_back` the code left bound, its value. With `cancel` (in a
// run) the code runs on a code thread (inside run_on_code_thread, the one it runs on; else one
// kept for this thread while this one waits): cancelling
// `cancel` returns at once, never taking the interpreter lock on the cancelling thread; it
// raises an exception inside the code (it cannot be caught by `except Exception`), ends a
// time.sleep at once and kills every process the code started (each in a process group of its
// own, with its children). Code still blocked after a moment (a socket read, a lock, a long
// call in C that holds the lock) is left to return on its own, and this call returns
// cancelled, dropping whatever it gives later; a later call that waits for the lock such code
// holds says so on `print`. Compiled code is cached by its text. With `print`, everything the
// code writes to its stdout and stderr (print, sys.stdout/sys.stderr, os.write to 1 and 2, the
// descriptors sys.stdout.fileno() and sys.stderr.fileno() give, the output of child processes
// it starts) is handed there as lines, a line cut at 16 KiB, instead of to the process's
// streams. sys.exit() and sys.exit(0) end the code as they end a script that succeeds (the
// names are read back); os._exit and os.abort raise SystemExit, like sys.exit with another
// code: user code ends with an error, never the process; in a child the code forked they do
// what Python does, and the child exits as Python exits when it comes back out of the code.
using PrintFn = std::function<void(std::string_view line)>;
RunOutcome run_code(const std::string& code, Json names, const std::vector<std::string>& read_back, Json& values,
                    CancelToken* cancel, const PrintFn& print = {});

// The user's side of a custom node: `fetch(url, method, headers, data, json_data)` with
// the JSON forms of its arguments; it answers the parsed body or the text, and throws to
// raise into the code.
using FetchFn = std::function<Json(const std::string& url, const std::string& method, const Json& headers,
                                   const Json& data, const Json& json_data)>;

// Runs `body` as the body of
//   async def __node(inputs, config, print, fetch, json, re, math, datetime, random):
//       outputs = {}
//       <body, each line indented by four blanks>
//       return locals()
// awaited to its end; `locals_out` receives those of the `wanted` locals the code left.
// Cancel and output as for run_code.
RunOutcome run_custom_body(const std::string& body, const Json& inputs, const Json& config, const PrintFn& print,
                           const FetchFn& fetch, const std::vector<std::string>& wanted, Json& locals_out,
                           CancelToken* cancel);

// Runs `pass` (a workflow run's steps) on a code thread kept for this thread while this one
// waits: node code that `pass` runs with `cancel` then runs there directly, without a hand-over
// per call. True when `pass` returned (what it threw is thrown here). False when, after
// `cancel`, node code in it had not ended a moment later: the call returns at once and `pass`
// never comes back (its thread sleeps for good once that code ends), so nothing `pass` left
// on its way is touched again.
bool run_on_code_thread(CancelToken& cancel, const std::function<void()>& pass);

// Starts the interpreter now (it otherwise starts on first use). Thread-safe.
void ensure_started();

}  // namespace calderix::workflow::python
