#pragma once
// Node code (python_code and custom node types) runs in a Python process of its run's own:
// /usr/bin/python3 running worker.py, started when the run first needs it and kept for the run's
// nodes, spoken to over a socket; its stdout and stderr are one pipe read as the node's lines.
// Stop ends the process's whole group (SIGTERM, then SIGKILL after a short grace), so nothing the
// code does holds a run or reaches another; the process and what it starts never outlive the
// studio. Values cross as JSON; a value that has no JSON form comes back as its str().
//
// The messages (both sides keep to this table; worker.py's unit tests speak it too)
//
// Start: `python3 -P -c <worker.py> FOLDER ADDRESS 4`, descriptor 3 one end of a socket pair,
// 4 the answers ring (below; without the last argument there is none), 1 and 2 one pipe (the
// node's lines). FOLDER: the process's own, for the definitions files of
// spawned children. ADDRESS: the name of an abstract socket of the studio's where the process
// asks for a new line when the code closed descriptor 3's (taken only from the process itself,
// checked by SO_PEERCRED). Every message: two 4-byte little-endian lengths, of its JSON and of
// its parts; then that many bytes of one JSON object, UTF-8; then the parts' bytes.
//
// Parts: a large value crosses as raw bytes after the JSON, listed in order in its member
// `parts`: a text of 64 KiB or more (the worker counts characters) as its UTF-8 ("t"), a list of 1,024 or more plain ints
// within int64 as little-endian int64s ("q"), of plain floats (NaN and the infinities too) as
// float64s ("d"); each part's entry is [kind, bytes]. From the studio the entry goes on with
// the path (member names and list indexes) from the message's top to the value, null in the
// JSON; from the worker the value's place holds "\0part:K" (K its index among the parts) in a
// message marked special. A part is never marked (a text beginning with NUL crosses as it is).
// What does not fit (a text that is not UTF-8 or holds a lone surrogate, a bool or an int past
// int64 in the list) stays in the JSON.
//
// | from   | op            | members                                   | answered by               |
// |--------|---------------|-------------------------------------------|---------------------------|
// | studio | `code`        | code, names (object), read_back (names)   | done: values = read_back  |
// | studio | `custom`      | body, inputs, config, wanted (names)      | done: values = wanted     |
// | studio | `items`       | code, items (names each), read_back       | a done per item, in order |
// | studio | `go`          | (after a done with held true)             | the next item runs        |
// | worker | `done`        | ok; values, or type, error, trace; notes; | (ends the request; for    |
// |        |               | index, held (`items` only)                | `items`, the item)        |
// | worker | `again`       | (its line closed before a request came)   | the studio sends it again |
// | worker | `fetch`       | url, method, headers, data, json_data     | {value} or {error}        |
//
// A message holding a NaN or an infinity has `special` true and those floats as the texts
// "\0nan", "\0inf", "\0-inf"; in such a message a text of the value's own that begins with a
// NUL has one more NUL before it. An int beyond 64 bits crosses as its digits, a value JSON has
// no form for as its str(). A request that came whole but cannot be read is answered done with
// ok false (for `items` without an index: none ran).
//
// `items`: the process answers each item as it ends and goes on to the next without waiting.
// An item whose lines are still in the pipe when it ends (held true) waits for `go`, which the
// studio sends once it has read the pipe to its end; so what the pipe holds is always one
// item's, and the studio, reading a number of bytes it saw there only after the messages that
// came meanwhile, gives every line to its item.
//
// The answers ring: shared memory of 64 header bytes (the studio's read position, then the
// process's write position, 8 bytes each, little-endian, counting bytes from the start) and the
// entries: a 4-byte length and one `done` message's JSON, padded to 8 bytes; one that would not
// fit before the end has a length of 0xFFFFFFFF there and starts again at the beginning. An
// entry has no parts and no frame of two lengths: it is read as a socket message whose parts'
// length is 0. An item's `done` that the process goes on after at once (not held, not the
// request's last, with no parts) goes there when it has room, without waking the studio; any
// other goes on the socket. The studio takes the `done`s in their items' order from both,
// reading the ring as it reads the socket (after counting the pipe's bytes), and looks at it at
// least every few milliseconds while items run.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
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
  // One console note per `return` at the top level that ended the code with a value:
  // "[PythonCode] Auto-fixed 'return' to 'result = '", "[PythonCode] Removed 'return result' line".
  std::vector<std::string> notes;

  // "ZeroDivisionError: division by zero"; the kind alone where the message is empty.
  std::string message() const {
    return error_type.empty() ? error : error.empty() ? error_type : error_type + ": " + error;
  }
  // The message, or the kind where it is empty ("AssertionError" for a bare assert).
  std::string said() const { return error.empty() ? error_type : error; }
};

// Runs module-level `code` as the run's __main__, in a fresh name space holding the built-ins,
// the modules json, random, re and math, and the members of `names` (a JSON object); afterwards
// `values` receives, for each name of `read_back` the code left bound, its value. Classes and
// functions earlier code of the run defined stay reachable as attributes of __main__ (pickling
// finds them), and a spawned child runs the code's definitions as its __mp_main__. Cancelling
// `cancel` ends the process at once (what it started with it) and returns cancelled; the run's
// next code starts a new one. With `print`, every line the process and its children write to
// stdout and stderr goes there, in order, a line cut at 16 KiB. sys.exit(), sys.exit(0) end the
// code as they end a script that succeeds (the names are read back); another exit code is an
// error; os._exit ends the process, and the code fails saying how Python ended. A `return` at
// the top level (outside a def, a lambda or a class) ends the code there as it ends a function:
// `result` is bound to its value, a bare one keeps what `result` held. Outside a run
// (a RunScope) the calling thread keeps a process of its own.
using PrintFn = std::function<void(std::string_view line)>;
RunOutcome run_code(const std::string& code, Json names, const std::vector<std::string>& read_back, Json& values,
                    CancelToken* cancel, const PrintFn& print = {});

// A loop's items through one code: for each member of `names` in turn, what run_code with those
// names gives, without a round trip to the process per item (it runs the next item at once; only
// an item whose lines the studio has not read yet waits for them to be read). `begin(k)` comes
// before item k's lines, `done(k, outcome, values)` after them; false from `done` ends the process
// and the items after it do not run. A cancel ends the process: the item in progress gets the
// cancelled outcome. How many items got their `done`: fewer than given when the process ended
// during one (that one's outcome says how; the rest did not run) or could not read the request
// (0: none ran, though item 0 had its `begin`).
using ItemBeginFn = std::function<void(std::size_t k)>;
using ItemDoneFn = std::function<bool(std::size_t k, RunOutcome outcome, Json values)>;
std::size_t run_code_items(const std::string& code, std::vector<Json> names, const std::vector<std::string>& read_back,
                           CancelToken* cancel, const PrintFn& print, const ItemBeginFn& begin, const ItemDoneFn& done);

// The user's side of a custom node: `fetch(url, method, headers, data, json_data)` with
// the JSON forms of its arguments; it answers the parsed body or the text, and throws to
// raise into the code.
using FetchFn = std::function<Json(const std::string& url, const std::string& method, const Json& headers,
                                   const Json& data, const Json& json_data)>;

// Runs `body` as the body of
//   async def __node(inputs, config, print, fetch, json, re, math, datetime, random):
//       outputs = {}
//       <body, its statements as Python parses them: a text over several lines keeps its lines>
//       return locals()
// awaited to its end; `locals_out` receives those of the `wanted` locals the code left.
// sys.exit() and sys.exit(0) end it as a script that succeeds, with the locals it had then.
// Cancel and output as for run_code.
RunOutcome run_custom_body(const std::string& body, const Json& inputs, const Json& config, const PrintFn& print,
                           const FetchFn& fetch, const std::vector<std::string>& wanted, Json& locals_out,
                           CancelToken* cancel);

// A workflow run's steps on this thread, for as long as it lives: the node code they run shares
// one Python process, made on first need and ended when the scope ends (what the code left
// running goes with it).
struct Session;
class RunScope {
 public:
  RunScope();
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  Session* outer_;
  std::unique_ptr<Session> own_;
};

// Starts the calling thread's own process now (outside a run; it otherwise starts on first use).
void ensure_started();

}  // namespace calderix::workflow::python
