#include "workflow/python/embedded_python.h"

#include <pybind11/embed.h>
#include <pybind11/functional.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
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
// and 2, its descriptors, its child processes), as lines for the node's sink. A line is cut
// at kMaxLineBytes: the run log keeps fewer characters still, and one write without a line
// break must not grow without end.
constexpr std::size_t kMaxLineBytes = 16 * 1024;
constexpr std::size_t kLinesPerHandOver = 256;

class NodeOutput {
 public:
  explicit NodeOutput(const PrintFn& print) : print_(print) {}

  // Called without the GIL, from the code's thread or from the reader of its descriptors;
  // one writer at a time, so lines stay in the order they were written.
  void write(int fd, std::string_view data) {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
    for (auto& line : lines) print_(text::repair_utf8(line));
    lines.clear();
  }

  std::mutex mutex_;
  const PrintFn& print_;
  Stream streams_[2];
};

// Two pipes whose reader hands what arrives to the node's output: the descriptors
// sys.stdout.fileno() and sys.stderr.fileno() give, and where child processes of node code
// write. Made on first use.
class NodeDescriptors {
 public:
  explicit NodeDescriptors(NodeOutput& out) : out_(out) {
    int o[2], e[2], st[2];
    if (::pipe2(o, O_CLOEXEC) != 0) throw Error::internal("no pipe for the node's output");
    if (::pipe2(e, O_CLOEXEC) != 0) {
      close_all({o[0], o[1]});
      throw Error::internal("no pipe for the node's output");
    }
    if (::pipe2(st, O_CLOEXEC) != 0) {
      close_all({o[0], o[1], e[0], e[1]});
      throw Error::internal("no pipe for the node's output");
    }
    read_[0] = o[0], read_[1] = e[0], stop_[0] = st[0], stop_[1] = st[1];
    out_fd = o[1], err_fd = e[1];
    for (int fd : read_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { read_all(); });
  }
  // Call without the GIL. What children that still run write later is not read.
  ~NodeDescriptors() {
    close_all({out_fd, err_fd});
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    reader_.join();
    close_all({read_[0], read_[1], stop_[0], stop_[1]});
  }
  NodeDescriptors(const NodeDescriptors&) = delete;
  NodeDescriptors& operator=(const NodeDescriptors&) = delete;

  int out_fd = -1, err_fd = -1;

 private:
  static void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Reads what is there now from stream k; false at its end.
  bool drain(int k) {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(read_[k], buf, sizeof buf);
      if (n > 0) {
        out_.write(k == 0 ? 1 : 2, std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  void read_all() {
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      pollfd p[3] = {{read_[0], POLLIN, 0}, {read_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (!open[0]) p[0].fd = -1;
      if (!open[1]) p[1].fd = -1;
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const bool stopping = p[2].revents != 0;
      for (int k = 0; k < 2; ++k)
        if (open[k] && (stopping || p[k].revents)) open[k] = drain(k);
      if (stopping) return;
    }
  }

  NodeOutput& out_;
  int read_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::thread reader_;
};

// One run of node code. It runs on a code thread of its own while a run waits for it, so
// Stop can end the wait whatever the code blocks on; the job keeps all the code uses.
struct CodeJob {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  CancelToken cancel;  // the job's own; the run's cancel sets it
  RunOutcome outcome;
  // The node's sink, called only while nobody has given up on the job.
  PrintFn print;
  std::mutex print_mutex;
  bool abandoned = false;
  // Under the GIL, while the code runs.
  NodeOutput* output = nullptr;
  std::unique_ptr<NodeDescriptors> descriptors;
  PyObject* children = nullptr;  // a list of the Popen objects the code started
  unsigned long thread_id = 0;
  bool active = false;
};

// Set for as long as node code runs on this thread.
thread_local CodeJob* t_job = nullptr;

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
    def fileno(self):
        return self._text.fileno()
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
    def fileno(self):
        # Node code gets a descriptor of its own whose bytes become its lines.
        fds = _node_fds()
        if fds is not None:
            return fds[0] if self._fd == 1 else fds[1]
        if self._fallback is None:
            raise _io.UnsupportedOperation("fileno")
        return self._fallback.fileno()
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

# Child processes of node code write to its descriptors unless told otherwise, and Stop ends
# them with the code.
import subprocess as _subprocess
_popen_init = _subprocess.Popen.__init__
def _node_popen_init(self, *args, **kwargs):
    fds = _node_fds()
    if fds is not None:
        if len(args) < 5 and kwargs.get("stdout") is None:
            kwargs["stdout"] = fds[0]
        if len(args) < 6 and kwargs.get("stderr") is None:
            kwargs["stderr"] = fds[1]
    _popen_init(self, *args, **kwargs)
    if fds is not None:
        _node_child(self)
_subprocess.Popen.__init__ = _node_popen_init

_real_system = _os.system
def _system(command):
    if _node_fds() is None:
        return _real_system(command)
    code = _subprocess.call(command, shell=True)
    return code << 8 if code >= 0 else -code
for _module in _modules:
    _module.system = _system
)";

bool emit(int fd, py::handle data);
py::object node_sleep(py::object seconds);
py::object node_fds();
void node_child(py::object popen);

void start() {
  // No signal handlers: the studio owns SIGINT, and the interpreter may start on any thread.
  py::initialize_interpreter(false);
  {
    py::module_ helpers = py::module_::import("types").attr("ModuleType")("__calderix__");
    py::dict ns = helpers.attr("__dict__");
    ns["__builtins__"] = py::module_::import("builtins");
    ns["_emit"] = py::cpp_function(&emit);
    ns["_node_fds"] = py::cpp_function(&node_fds);
    ns["_node_child"] = py::cpp_function(&node_child);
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
  NodeOutput* out = t_job ? t_job->output : nullptr;
  if (!out) return false;
  std::string bytes;
  if (PyUnicode_Check(data.ptr())) {
    bytes = utf8_of(data);
  } else {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    bytes.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
  }
  py::gil_scoped_release release;
  out->write(fd, bytes);
  return true;
}

// _node_fds() of the helpers: the descriptors for the node code running on this thread, as
// (stdout, stderr); None for any other thread, or when the code's output is not kept.
py::object node_fds() {
  CodeJob* job = t_job;
  if (!job || !job->output) return py::none();
  if (!job->descriptors) job->descriptors = std::make_unique<NodeDescriptors>(*job->output);
  return py::make_tuple(job->descriptors->out_fd, job->descriptors->err_fd);
}

// _node_child(popen): a child process the node code started, ended by Stop.
void node_child(py::object popen) {
  CodeJob* job = t_job;
  if (!job) return;
  if (!job->children) job->children = PyList_New(0);
  if (job->children && PyList_Append(job->children, popen.ptr()) != 0) throw py::error_already_set();
}

// Under the GIL: kills the children of the job that still run.
void kill_children(CodeJob& job) {
  if (!job.children) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(job.children); ++i) {
    PyObject* child = PyList_GET_ITEM(job.children, i);
    PyObject* r = PyObject_CallMethod(child, "poll", nullptr);
    bool running = r == Py_None;
    Py_XDECREF(r);
    if (running) Py_XDECREF(PyObject_CallMethod(child, "kill", nullptr));
    PyErr_Clear();
  }
}

// time.sleep for node code: the wait ends at once when its run is stopped (the blocking
// sleep of the interpreter does not see the exception raised into the thread until it
// wakes). Other threads sleep as before.
py::object node_sleep(py::object seconds) {
  CancelToken* cancel = t_job ? &t_job->cancel : nullptr;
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

// Raises RunCancelled in the job's thread when the job is cancelled while its code runs, and
// kills the child processes the code started. The callback takes the GIL; the running
// thread never waits on the token while it holds the GIL, so the two cannot deadlock.
class CancelRaiser {
 public:
  explicit CancelRaiser(CodeJob& job)
      : hook_(&job.cancel, [&job] {
          PyGILState_STATE st = PyGILState_Ensure();
          if (job.active) {
            PyThreadState_SetAsyncExc(job.thread_id, g.cancel_exc);
            kill_children(job);
          }
          PyGILState_Release(st);
        }) {}

 private:
  CancelCallback hook_;
};

// How long a stopped run waits for its code to end before it leaves it: most code ends at
// once (the exception is raised into it, its children are killed, its sleep ends); a call
// blocked outside the interpreter (a socket read, a lock) returns on its own later, its
// result dropped.
constexpr std::chrono::milliseconds kStopGrace{300};

// A thread that runs jobs one after another; one per thread that runs node code, replaced
// when a job is left running.
class CodeWorker {
 public:
  static std::shared_ptr<CodeWorker> start() {
    auto w = std::make_shared<CodeWorker>();
    w->thread_ = std::thread([w] { w->loop(); });
    return w;
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    cv_.notify_one();
  }
  // Ends the thread once its job (if any) is done.
  void retire() {
    std::lock_guard lock(mutex_);
    retired_ = true;
    cv_.notify_one();
  }
  // Waits for an idle worker's thread to be gone, its thread-local state (HTTP handles)
  // freed: at the process's exit that must happen before the libraries' own clean-up runs.
  void retire_and_join() {
    retire();
    if (thread_.joinable()) thread_.join();
  }
  // A worker left with code still running ends on its own.
  void retire_and_leave() {
    if (thread_.joinable()) thread_.detach();
    retire();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return job_ || retired_; });
      if (!job_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool retired_ = false;
  std::thread thread_;
};

struct WorkerSlot {
  std::shared_ptr<CodeWorker> worker;
  ~WorkerSlot() {
    if (worker) worker->retire_and_join();
  }
};
thread_local WorkerSlot t_worker;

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

RunOutcome stopped_outcome() {
  RunOutcome out;
  out.ok = false;
  out.cancelled = true;
  out.error = "stopped by user";
  return out;
}

// Runs one job's code on this thread under the GIL, this thread marked as the cancel target;
// its output goes to the job's sink as lines.
void run_job(CodeJob& job, const std::function<void()>& body) {
  ensure_started();
  // Declared before the GIL is taken, so it is removed after the GIL is given back.
  CancelRaiser raiser(job);
  py::gil_scoped_acquire gil;
  if (job.cancel.cancelled()) {
    job.outcome = stopped_outcome();
    return;
  }
  std::optional<NodeOutput> output;
  if (job.print) output.emplace(job.print);
  job.output = output ? &*output : nullptr;
  t_job = &job;
  job.thread_id = PyThread_get_thread_ident();
  job.active = true;
  RunOutcome out;
  try {
    body();
  } catch (py::error_already_set& e) {
    out = outcome_of(e);
  } catch (const std::exception& e) {
    out.ok = false;
    out.error = e.what();
  }
  t_job = nullptr;
  job.active = false;
  // A cancel that came just as the code ended must not fire later in other code.
  PyThreadState_SetAsyncExc(job.thread_id, nullptr);
  Py_CLEAR(job.children);
  {
    py::gil_scoped_release release;
    job.descriptors.reset();
    if (output) output->finish();
  }
  job.output = nullptr;
  if (job.cancel.cancelled() && out.ok) out = stopped_outcome();
  job.outcome = std::move(out);
}

// Runs `body` (which must hold everything it uses) as node code. Outside a run (no
// `cancel`) on this thread; in a run on this thread's code worker, while this thread waits
// for it or for Stop.
RunOutcome guarded(CancelToken* cancel, const PrintFn& print, std::function<void()> body) {
  auto job = std::make_shared<CodeJob>();
  if (print)
    job->print = [raw = job.get(), print](std::string_view line) {
      std::lock_guard lock(raw->print_mutex);
      if (!raw->abandoned) print(line);
    };
  if (!cancel) {
    run_job(*job, body);
    return std::move(job->outcome);
  }
  if (!t_worker.worker) t_worker.worker = CodeWorker::start();
  std::shared_ptr<CodeWorker> worker = t_worker.worker;
  worker->post([job, body = std::move(body)] {
    run_job(*job, body);
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->cv.notify_all();
  });
  CancelCallback forward(cancel, [job] {
    job->cancel.cancel();
    std::lock_guard lock(job->mutex);
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mutex);
  job->cv.wait(lock, [&] { return job->done || job->cancel.cancelled(); });
  if (!job->done) job->cv.wait_for(lock, kStopGrace, [&] { return job->done; });
  if (job->done) return std::move(job->outcome);
  lock.unlock();
  // Left to end on its own: nothing it does later reaches the node, and this thread gets a
  // new worker.
  {
    std::lock_guard print_lock(job->print_mutex);
    job->abandoned = true;
  }
  t_worker.worker.reset();
  worker->retire_and_leave();
  return stopped_outcome();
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

RunOutcome run_code(const std::string& code, Json names, const std::vector<std::string>& read_back, Json& values,
                    CancelToken* cancel, const PrintFn& print) {
  values = Json::object();
  // What the code reads and gives is kept with it: a stopped run may leave it running.
  auto given = std::make_shared<Json>(std::move(names));
  auto got = std::make_shared<Json>(Json::object());
  RunOutcome out = guarded(cancel, print, [code, given, read_back, got] {
    py::object compiled = code_cache().get(code, "<string>");
    py::dict ns = fresh_namespace();
    if (given->is_object())
      for (const auto& [k, v] : given->items()) ns[py::str(k)] = to_py(v);
    *given = Json();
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
      (*got)[name] = take_from_py(std::move(value));
    }
  });
  if (out.ok) values = std::move(*got);
  return out;
}

RunOutcome run_custom_body(const std::string& body, const Json& inputs, const Json& config, const PrintFn& print,
                           const FetchFn& fetch, const std::vector<std::string>& wanted, Json& locals_out,
                           CancelToken* cancel) {
  locals_out = Json::object();
  std::string source =
      "async def __node(inputs, config, print, fetch, json, re, math, datetime, random):\n"
      "    outputs = {}\n" +
      indented(body) + "    return locals()\n";
  // What the code reads and gives is kept with it: a stopped run may leave it running. Its
  // fetch is never called once the run has left it.
  auto got = std::make_shared<Json>(Json::object());
  auto left = std::make_shared<std::atomic<bool>>(false);
  FetchFn fetch_kept = [fetch, left](const std::string& url, const std::string& method, const Json& headers,
                                     const Json& data, const Json& json_data) -> Json {
    if (left->load()) throw Error(ErrorKind::Cancelled, "stopped by user");
    return fetch(url, method, headers, data, json_data);
  };
  RunOutcome out = guarded(cancel, print, [source, inputs, config, wanted, got, fetch = std::move(fetch_kept)] {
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
    *got = std::move(locals);
  });
  left->store(true);
  if (out.ok) locals_out = std::move(*got);
  return out;
}

}  // namespace calderix::workflow::python
