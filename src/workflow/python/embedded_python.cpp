#include "workflow/python/embedded_python.h"

#include <pybind11/embed.h>
#include <pybind11/functional.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/text.h"

namespace py = pybind11;

namespace calderix::workflow::python {

namespace {

std::once_flag g_started;

// Objects made once, under the GIL, and never freed (the interpreter is never finalized).
struct Shared {
  PyObject* cancel_exc = nullptr;  // RunCancelled(BaseException)
  PyObject* json = nullptr;
  PyObject* random = nullptr;
  PyObject* re = nullptr;
  PyObject* math = nullptr;
  PyObject* datetime_type = nullptr;
  PyObject* asyncio_run = nullptr;
  PyObject* make_async = nullptr;
  PyObject* format_exception = nullptr;
  PyObject* real_sleep = nullptr;  // time.sleep as the interpreter made it
};
Shared g;

// ---- the node running on this thread ------------------------------------------------------

// What node code writes to its stdout and stderr (print, sys.stdout.write, os.write to 1
// and 2), as lines for the node's sink. A line is cut at kMaxLineBytes: the run log keeps
// fewer characters still, and one write without a line break must not grow without end.
constexpr std::size_t kMaxLineBytes = 16 * 1024;
constexpr std::size_t kLinesPerHandOver = 256;

class NodeOutput {
 public:
  explicit NodeOutput(const PrintFn& print) : print_(print) {}

  // Called under the GIL; the lines are handed on without it.
  void write(int fd, std::string_view data) {
    Stream& s = streams_[fd == 2 ? 1 : 0];
    std::vector<std::string> lines;
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!s.cut) {
        std::size_t room = kMaxLineBytes - s.partial.size();
        if (piece.size() > room) {
          // At a character's start, so the kept part stays whole UTF-8.
          std::size_t at = room;
          while (at > 0 && (static_cast<unsigned char>(piece[at]) & 0xC0) == 0x80) --at;
          s.partial.append(piece.substr(0, at));
          s.cut = true;
        } else {
          s.partial.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      lines.push_back(std::move(s.partial));
      s.partial.clear();
      s.cut = false;
      data.remove_prefix(nl + 1);
      if (lines.size() == kLinesPerHandOver) hand_over(lines);
    }
    hand_over(lines);
  }

  // What is left of unfinished lines, when the code has ended.
  void finish() {
    std::vector<std::string> lines;
    for (auto& s : streams_)
      if (!s.partial.empty()) lines.push_back(std::move(s.partial));
    hand_over(lines);
  }

 private:
  struct Stream {
    std::string partial;
    bool cut = false;  // the line passed kMaxLineBytes: its rest is dropped
  };

  void hand_over(std::vector<std::string>& lines) {
    if (lines.empty()) return;
    {
      py::gil_scoped_release release;
      for (auto& line : lines) print_(text::repair_utf8(line));
    }
    lines.clear();
  }

  const PrintFn& print_;
  Stream streams_[2];
};

// Set for as long as node code runs on this thread (guarded below).
thread_local NodeOutput* t_output = nullptr;
thread_local CancelToken* t_cancel = nullptr;

constexpr const char* kHelpers = R"(
class RunCancelled(BaseException):
    """Raised inside user code when its workflow run is stopped."""

def make_async(f):
    async def call(*args, **kwargs):
        return f(*args, **kwargs)
    return call

# Ending the process from node code would take the studio (and unsaved work) with it: these
# end the node with an error instead. sys.exit raises SystemExit, which the node catches.
def _refused(name):
    def refused(*args, **kwargs):
        raise SystemExit(name + "() is not available in node code: it would end the studio")
    return refused

import os as _os
_modules = [_os]
try:
    import posix as _posix
    _modules.append(_posix)
except ImportError:
    pass
for _module in _modules:
    _module._exit = _refused("os._exit")
    _module.abort = _refused("os.abort")

# Output of node code becomes the node's lines: _emit (set by the host) takes it while node
# code runs on this thread and says so; any other thread writes where it always did.
import io as _io
import sys as _sys

class _NodeBytes:
    def __init__(self, text):
        self._text = text
    def write(self, data):
        if _emit(self._text._fd, data):
            return len(data)
        fallback = getattr(self._text._fallback, "buffer", None)
        return fallback.write(data) if fallback is not None else len(data)
    def flush(self):
        self._text.flush()

class _NodeStream(_io.TextIOBase):
    def __init__(self, fd, fallback):
        self._fd = fd
        self._fallback = fallback
        self.buffer = _NodeBytes(self)
    @property
    def encoding(self):
        return "utf-8"
    def writable(self):
        return True
    def isatty(self):
        return False
    def write(self, s):
        if not isinstance(s, str):
            raise TypeError("write() argument must be str, not " + type(s).__name__)
        if _emit(self._fd, s):
            return len(s)
        return self._fallback.write(s) if self._fallback is not None else len(s)
    def flush(self):
        if self._fallback is not None and not _emit(self._fd, ""):
            self._fallback.flush()

_sys.stdout = _sys.__stdout__ = _NodeStream(1, _sys.stdout)
_sys.stderr = _sys.__stderr__ = _NodeStream(2, _sys.stderr)

_real_write = _os.write
def _write(fd, data):
    if (fd == 1 or fd == 2) and _emit(fd, data):
        return len(data)
    return _real_write(fd, data)
for _module in _modules:
    _module.write = _write
)";

bool emit(int fd, py::handle data);
py::object node_sleep(py::object seconds);

void start() {
  // No signal handlers: the studio owns SIGINT, and the interpreter may start on any thread.
  py::initialize_interpreter(false);
  {
    py::module_ helpers = py::module_::import("types").attr("ModuleType")("__calderix__");
    py::dict ns = helpers.attr("__dict__");
    ns["__builtins__"] = py::module_::import("builtins");
    ns["_emit"] = py::cpp_function(&emit);
    py::exec(kHelpers, ns);
    py::module_ time = py::module_::import("time");
    g.real_sleep = py::object(time.attr("sleep")).release().ptr();
    time.attr("sleep") = py::cpp_function(&node_sleep, py::arg("seconds"));
    g.cancel_exc = py::object(ns["RunCancelled"]).release().ptr();
    g.make_async = py::object(ns["make_async"]).release().ptr();
    g.json = py::module_::import("json").release().ptr();
    g.random = py::module_::import("random").release().ptr();
    g.re = py::module_::import("re").release().ptr();
    g.math = py::module_::import("math").release().ptr();
    g.datetime_type = py::object(py::module_::import("datetime").attr("datetime")).release().ptr();
    g.asyncio_run = py::object(py::module_::import("asyncio").attr("run")).release().ptr();
    g.format_exception = py::object(py::module_::import("traceback").attr("format_exception")).release().ptr();
  }
  // From here on C++ runs without the GIL; users of the interpreter take it.
  PyEval_SaveThread();
}

py::handle H(PyObject* o) { return py::handle(o); }

// ---- values ------------------------------------------------------------------------------

py::object to_py(const Json& v, int depth = 0) {
  if (depth > json_limits::MAX_DEPTH) throw Error::invalid_input("value nested too deeply");
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(v.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(v.get<long long>());
    case Json::value_t::number_unsigned:
      return py::int_(v.get<unsigned long long>());
    case Json::value_t::number_float:
      return py::float_(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
      if (!o) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(o);
    }
    case Json::value_t::array: {
      py::list l(v.size());
      std::size_t i = 0;
      for (const auto& item : v) l[i++] = to_py(item, depth + 1);
      return l;
    }
    case Json::value_t::object: {
      py::dict d;
      for (const auto& [k, item] : v.items()) d[py::str(k)] = to_py(item, depth + 1);
      return d;
    }
    case Json::value_t::binary:
      break;
  }
  return py::none();
}

std::string utf8_of(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p) return std::string(p, static_cast<std::size_t>(n));
  // Lone surrogates: encode with replacement instead of failing the whole value.
  PyErr_Clear();
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "replace"));
  if (!b) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string str_of(py::handle o) {
  PyObject* s = PyObject_Str(o.ptr());
  if (!s) {
    PyErr_Clear();
    return "<unprintable>";
  }
  auto owned = py::reinterpret_steal<py::object>(s);
  return utf8_of(owned);
}

// _emit(fd, data) of the helpers: true when node code runs on this thread and its output
// took `data` (a text or bytes); false leaves the write to the process's own stream.
bool emit(int fd, py::handle data) {
  NodeOutput* out = t_output;
  if (!out) return false;
  if (PyUnicode_Check(data.ptr())) {
    std::string bytes = utf8_of(data);
    out->write(fd, bytes);
    return true;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  out->write(fd, bytes);
  return true;
}

// time.sleep for node code: the wait ends at once when its run is stopped (the blocking
// sleep of the interpreter does not see the exception raised into the thread until it
// wakes). Other threads sleep as before.
py::object node_sleep(py::object seconds) {
  CancelToken* cancel = t_cancel;
  if (!cancel) return H(g.real_sleep)(seconds);
  double s = PyFloat_AsDouble(seconds.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(s)) throw py::value_error("Invalid value NaN (not a number)");
  if (s < 0) throw py::value_error("sleep length must be non-negative");
  bool stopped = false;
  {
    py::gil_scoped_release release;
    stopped = cancel->wait_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(s, 1e9))));
  }
  if (stopped) {
    PyErr_SetNone(g.cancel_exc);
    throw py::error_already_set();
  }
  return py::none();
}

Json from_py(py::handle o, int depth = 0) {
  if (depth > json_limits::MAX_DEPTH) throw Error::invalid_input("value nested too deeply");
  if (o.is_none()) return nullptr;
  if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
  if (PyLong_Check(o.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (!overflow) return v;
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o.ptr());
      if (!PyErr_Occurred()) return u;
      PyErr_Clear();
    }
    return str_of(o);  // beyond 64 bits: its digits
  }
  if (PyFloat_Check(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  if (PyUnicode_Check(o.ptr())) return utf8_of(o);
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    Json a = Json::array();
    for (auto item : o) a.push_back(from_py(item, depth + 1));
    return a;
  }
  if (PyDict_Check(o.ptr())) {
    Json m = Json::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o.ptr(), &pos, &key, &value)) {
      std::string k = PyUnicode_Check(key) ? utf8_of(key) : str_of(key);
      m[k] = from_py(value, depth + 1);
    }
    return m;
  }
  return str_of(o);
}

// A value this side alone holds: a list is converted item by item, each item released as soon
// as it is converted, so a long list is never held whole twice (as objects and as JSON).
Json take_from_py(py::object o) {
  if (!PyList_CheckExact(o.ptr()) || Py_REFCNT(o.ptr()) != 1) return from_py(o);
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(PyList_GET_SIZE(o.ptr())));
  // The size is read again each time: converting an item may run its own code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o.ptr()); ++i) {
    a.push_back(from_py(PyList_GET_ITEM(o.ptr(), i), 1));
    Py_INCREF(Py_None);
    PyList_SetItem(o.ptr(), i, Py_None);
  }
  return a;
}

// ---- compiled code ------------------------------------------------------------------------

// A small cache of compiled code by source text (a loop runs one node's code thousands of
// times). Used under the GIL only.
class CodeCache {
 public:
  py::object get(const std::string& code, const char* filename) {
    auto it = map_.find(code);
    if (it != map_.end()) return it->second;
    PyObject* c = Py_CompileString(code.c_str(), filename, Py_file_input);
    if (!c) throw py::error_already_set();
    auto obj = py::reinterpret_steal<py::object>(c);
    if (map_.size() >= kMax) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(code);
    map_.emplace(code, obj);
    return obj;
  }

 private:
  static constexpr std::size_t kMax = 64;
  std::unordered_map<std::string, py::object> map_;
  std::list<std::string> order_;
};

CodeCache& code_cache() {
  static auto* cache = new CodeCache();  // never destroyed: its objects outlive static teardown
  return *cache;
}

// ---- cancel ------------------------------------------------------------------------------

// The thread running user code, for the cancel callback to raise into.
struct Target {
  unsigned long thread_id = 0;
  bool active = false;  // read and written under the GIL
};

// Raises RunCancelled in the target thread when the token fires while the code runs.
// The callback takes the GIL; the running thread never waits on the token while it holds
// the GIL, so the two cannot deadlock.
class CancelRaiser {
 public:
  CancelRaiser(CancelToken* token, std::shared_ptr<Target> target)
      : hook_(token, [target] {
          PyGILState_STATE st = PyGILState_Ensure();
          if (target->active) PyThreadState_SetAsyncExc(target->thread_id, g.cancel_exc);
          PyGILState_Release(st);
        }) {}

 private:
  CancelCallback hook_;
};

RunOutcome outcome_of(py::error_already_set& e) {
  RunOutcome out;
  out.ok = false;
  if (e.matches(H(g.cancel_exc))) {
    out.cancelled = true;
    out.error = "stopped by user";
    out.error_type = "";
    return out;
  }
  out.error_type = str_of(e.type().attr("__name__"));
  out.error = str_of(e.value());
  try {
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::object value = e.value() ? py::reinterpret_borrow<py::object>(e.value()) : py::none();
    py::object lines = H(g.format_exception)(e.type(), value, tb);
    std::string t;
    for (auto l : lines) t += str_of(l);
    out.trace = t;
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return out;
}

// Holds the GIL for one run of user code and marks this thread as the cancel target.
// With `print`, the code's output goes there as lines.
template <typename Body>
RunOutcome guarded(CancelToken* cancel, const PrintFn& print, Body&& body) {
  ensure_started();
  auto target = std::make_shared<Target>();
  // Declared before the GIL is taken, so it is removed after the GIL is given back.
  std::optional<CancelRaiser> raiser;
  if (cancel) raiser.emplace(cancel, target);
  py::gil_scoped_acquire gil;
  RunOutcome out;
  if (cancel && cancel->cancelled()) {
    out.ok = false;
    out.cancelled = true;
    out.error = "stopped by user";
    return out;
  }
  std::optional<NodeOutput> output;
  if (print) output.emplace(print);
  t_output = output ? &*output : nullptr;
  t_cancel = cancel;
  target->thread_id = PyThread_get_thread_ident();
  target->active = true;
  try {
    body();
  } catch (py::error_already_set& e) {
    out = outcome_of(e);
  } catch (const std::exception& e) {
    out.ok = false;
    out.error = e.what();
  }
  t_output = nullptr;
  t_cancel = nullptr;
  if (output) output->finish();
  target->active = false;
  // A cancel that came just as the code ended must not fire later in other code.
  PyThreadState_SetAsyncExc(target->thread_id, nullptr);
  if (cancel && cancel->cancelled() && out.ok) {
    out.ok = false;
    out.cancelled = true;
    out.error = "stopped by user";
  }
  return out;
}

py::dict fresh_namespace() {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "__main__";
  ns["json"] = H(g.json);
  ns["random"] = H(g.random);
  ns["re"] = H(g.re);
  ns["math"] = H(g.math);
  return ns;
}

std::string indented(const std::string& body) {
  std::string out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    out += "    ";
    out.append(body, start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

void ensure_started() { std::call_once(g_started, start); }

RunOutcome run_code(const std::string& code, const Json& names, const std::vector<std::string>& read_back,
                    Json& values, CancelToken* cancel, const PrintFn& print) {
  values = Json::object();
  return guarded(cancel, print, [&] {
    py::object compiled = code_cache().get(code, "<string>");
    py::dict ns = fresh_namespace();
    if (names.is_object())
      for (const auto& [k, v] : names.items()) ns[py::str(k)] = to_py(v);
    PyObject* r = PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    for (const auto& name : read_back) {
      py::str key(name);
      if (!ns.contains(key)) continue;
      // Taken out of the name space first, so a list nothing else refers to is released as
      // it is read.
      py::object value = ns[key];
      if (PyDict_DelItem(ns.ptr(), key.ptr()) != 0) throw py::error_already_set();
      values[name] = take_from_py(std::move(value));
    }
  });
}

RunOutcome run_custom_body(const std::string& body, const Json& inputs, const Json& config, const PrintFn& print,
                           const FetchFn& fetch, const std::vector<std::string>& wanted, Json& locals_out,
                           CancelToken* cancel) {
  locals_out = Json::object();
  std::string source =
      "async def __node(inputs, config, print, fetch, json, re, math, datetime, random):\n"
      "    outputs = {}\n" +
      indented(body) + "    return locals()\n";
  return guarded(cancel, print, [&] {
    py::object compiled = code_cache().get(source, "<custom_node>");
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = "__custom_node__";
    PyObject* r = PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);

    py::object print_fn = py::module_::import("builtins").attr("print");
    py::cpp_function fetch_sync(
        [fetch](py::object url, py::object method, py::object headers, py::object data, py::object json_data) {
          std::string u = str_of(url);
          std::string m = method.is_none() ? "GET" : str_of(method);
          Json h = from_py(headers), j = json_data.is_none() ? Json() : from_py(json_data);
          Json d = PyBytes_Check(data.ptr()) ? Json(std::string(PyBytes_AS_STRING(data.ptr()),
                                                               static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))))
                                             : from_py(data);
          Json answer;
          {
            py::gil_scoped_release release;
            answer = fetch(u, m, h, d, j);
          }
          return to_py(answer);
        },
        py::arg("url"), py::arg("method") = "GET", py::arg("headers") = py::none(), py::arg("data") = py::none(),
        py::arg("json_data") = py::none());
    py::object fetch_async = H(g.make_async)(fetch_sync);
    py::object coro = ns["__node"](to_py(inputs), to_py(config), print_fn, fetch_async, H(g.json), H(g.re),
                                   H(g.math), H(g.datetime_type), H(g.random));
    py::object result = H(g.asyncio_run)(coro);
    Json locals = Json::object();
    if (PyDict_Check(result.ptr())) {
      py::dict d = py::reinterpret_borrow<py::dict>(result);
      for (const auto& name : wanted) {
        py::str key(name);
        if (d.contains(key)) locals[name] = from_py(d[key]);
      }
    }
    locals_out = std::move(locals);
  });
}

}  // namespace calderix::workflow::python
