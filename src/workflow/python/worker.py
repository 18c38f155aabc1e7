"""The run's Python process: /usr/bin/python3 runs this file's text to serve a workflow run's node
code. The studio speaks on descriptor 3 (a socket, moved up out of the code's way at once) in the
messages listed in python_worker.h; descriptors 1 and 2 are one pipe the studio reads as the
node's lines. argv[1] is a folder of this process's own, for the files a spawned child reads the
code's definitions from; argv[2] the name of the studio's abstract socket where it takes a new
line from this process when the code closed the first one; argv[3], when given, the descriptor of
the studio's answers ring (see _ring_put)."""
# ast and traceback load when first needed: they took a third of the start.
import _thread, array, builtins, json, math, os, random, re, select, struct, sys, threading, time, types

import fcntl, termios


def _move_up(fd):
    """The studio's socket moves up out of the code's way, so 3 and up are free as in a script."""
    for low in (512, 64, 10):
        try:
            up = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, low)
            break
        except OSError:
            continue
    else:
        up = os.dup(fd)
    os.close(fd)
    return up


_mine = []  # the socket's number: a forked child has it closed (it never answers the studio)


def _close_in_child():
    # Once: a child of a child (a daemon's double fork) has it closed already.
    while _mine:
        try:
            os.close(_mine.pop())
        except OSError:
            pass
    # The ring's mapping stays (a child writes nothing there), its descriptor goes, unless its
    # number is the code's now.
    while _RING_FD:
        fd = _RING_FD.pop()
        try:
            st = os.fstat(fd)
            if (st.st_dev, st.st_ino) == _RING_ID:
                os.close(fd)
        except OSError:
            pass


_OUT = -1  # the node's lines pipe, kept to see whether a loop item's lines are read
_OUT_ID = None  # which pipe that is: the code may have put one of its own at the copy's number
_unread = array.array("i", [0])


def _unread_in_pipe():
    try:
        fcntl.ioctl(_OUT, termios.FIONREAD, _unread, True)
        return _unread[0] > 0
    except OSError:
        return True


def _keep_output():
    """A copy of the lines pipe, from descriptor 1 or 2 while one of them still is that pipe."""
    global _OUT, _OUT_ID
    if _OUT >= 0:
        try:
            st = os.fstat(_OUT)
            if (st.st_dev, st.st_ino) == _OUT_ID:
                return  # the code left it: one copy is enough
        except OSError:
            pass
    _OUT = -1
    for fd in (1, 2):
        try:
            st = os.fstat(fd)
            if _OUT_ID is None:
                _OUT_ID = (st.st_dev, st.st_ino)
            if (st.st_dev, st.st_ino) == _OUT_ID:
                _OUT = _move_up(os.dup(fd))  # out of the code's way, as the socket
                return
        except OSError:
            continue


def _lines_unread():
    """Whether what went to the node's lines is still in the pipe, unread by the studio (or it
    cannot be told): the next loop item then waits until the studio has read them as this one's.
    Few calls an item: they are a good part of a short item's cost (the copy is made again
    whenever the code closed the line, see _keep_line)."""
    try:
        st = os.fstat(_OUT)
        if (st.st_dev, st.st_ino) == _OUT_ID:
            fcntl.ioctl(_OUT, termios.FIONREAD, _unread, True)
            return _unread[0] > 0
    except OSError:
        pass
    # Its number is the code's now (or closed): a copy again, and what the pipe holds is told by it.
    _keep_output()
    _mine[:] = [_SOCK] + ([_OUT] if _OUT >= 0 else [])
    if _OUT < 0:
        return True
    try:
        fcntl.ioctl(_OUT, termios.FIONREAD, _unread, True)
        return _unread[0] > 0
    except OSError:
        return True


def _take_line(fd):
    global _SOCK, _SOCK_ID
    _SOCK = _move_up(fd)
    st = os.fstat(_SOCK)
    _SOCK_ID = (st.st_dev, st.st_ino)
    # A number the code has taken over since is the code's: it is neither ours nor closed.
    _mine[:] = [_SOCK] + ([_OUT] if _OUT >= 0 else [])


_SOCK, _SOCK_ID = -1, None
_FOLDER = ""
# Where the studio takes a new line from this process when the code closed this one.
_ADDRESS = ""
_PID = os.getpid()
_LOCK = threading.Lock()
_MAX_DEPTH = 1000
_INT_MIN, _UINT_MAX = -(1 << 63), (1 << 64) - 1
# A float JSON cannot hold crosses as one of these texts, in a message flagged "special"; in
# such a message a text of the value's own that begins with a NUL has one more NUL before it.
_SPECIAL = {"\0nan": math.nan, "\0inf": math.inf, "\0-inf": -math.inf}
# Made once: json.dumps and json.loads build their encoder and scanner each call, a good part
# of a short node's time. The messages are trees of our own (no cycles to look for).
_decoder = json.JSONDecoder()
_decode = _decoder.decode
_encode = json.JSONEncoder(ensure_ascii=False, allow_nan=False, check_circular=False).encode
try:
    from json import encoder as _json_encoder, scanner as _json_scanner

    _scan = _json_scanner.c_make_scanner(_decoder) if _json_scanner.c_make_scanner else None
    _chunks = _json_encoder.c_make_encoder(
        None, json.JSONEncoder().default, _json_encoder.c_encode_basestring, None, ": ", ", ", False, False, False
    ) if _json_encoder.c_make_encoder and _json_encoder.c_encode_basestring else None
except (ImportError, AttributeError, TypeError):
    _scan = _chunks = None
if _chunks is not None:
    def _encode(msg, _join="".join):
        return _join(_chunks(msg, 0))


# The path the process started with (-P: without the working folder). The code gets the one
# `python3 -c` has there (the folder first, as ''); the modules the process loads for itself when
# it first needs them (ast, traceback, ...) come from this one, whatever the folder holds.
_OWN_PATH = list(sys.path)


_own = {}  # those modules, by name: the code may import a module of its folder's under one's name


def _theirs():
    """The modules the code loaded from elsewhere than that path (its folder, a path it added)."""
    roots = tuple(os.path.join(p, "") for p in _OWN_PATH if p)
    found = {}
    for name, module in list(sys.modules.items()):
        file = getattr(module, "__dict__", {}).get("__file__")
        if isinstance(file, str) and not file.startswith(roots):
            found[name] = module
    return found


def _lib(name):
    module = _own.get(name)
    if module is None:
        theirs = _theirs()
        module = None if name in theirs else sys.modules.get(name)
        if module is None:
            # Theirs are out of the way while it loads, so what it imports in turn is its own too.
            path = sys.path
            sys.path = _OWN_PATH
            for n in theirs:
                del sys.modules[n]
            try:
                __import__(name)
                module = sys.modules[name]
            finally:
                sys.path = path
                sys.modules.update(theirs)  # the code keeps the ones it imported
        _own[name] = module
    return module


_inbox = bytearray()
_ready = select.poll()
_now = time.perf_counter
_yield = os.sched_yield
# In a loop the next node comes within microseconds: looking for it this long without sleeping
# saves waking on another CPU; an idle run sleeps after it.
_SPIN = 0.0002


class _Look:
    """Whether to look for the next request before sleeping: only while looking has paid (it
    came within the look) and never on one or two CPUs, where the studio wants the CPU this
    looks on. After eight looks in vain in a row it sleeps at once for a while, then tries again:
    the look is CPU the others want where the other side did not get one."""

    def __init__(self):
        try:
            self.alone = len(os.sched_getaffinity(0)) < 3
        except (AttributeError, OSError):
            self.alone = False
        self.misses = self.rest = 0

    def worth(self):
        if self.alone:
            return False
        if self.rest:
            self.rest -= 1
            return False
        return True

    def tell(self, came):
        if came:
            self.misses = 0
        else:
            self.misses += 1
            if self.misses >= 8:
                self.misses, self.rest = 0, 50


_look = _Look()


def _fill(n):
    # What has arrived is kept: one read usually holds a whole message, length and all.
    while len(_inbox) < n:
        if not _ready.poll(0) and _look.worth():
            until, looks = _now() + _SPIN, 0
            came = False
            while _now() < until:
                if _ready.poll(0):
                    came = True
                    break
                # Now and then the CPU goes to whoever shares it (the studio on a busy machine).
                looks += 1
                if not looks & 15:
                    _yield()
            _look.tell(came)
        chunk = os.read(_SOCK, max(65536, n - len(_inbox)))
        if not chunk:
            raise EOFError
        _inbox.extend(chunk)


def _keep_line():
    """Code that closes descriptors (os.closerange(3, os.sysconf('SC_OPEN_MAX')), os.close by
    number) may have closed the socket, or put a file of its own at its number: a new line is
    asked for at the studio's address before the studio is spoken to after the code ran. True
    when it was."""
    try:
        st = os.fstat(_SOCK)
        if (st.st_dev, st.st_ino) == _SOCK_ID:
            return False
    except OSError:
        pass
    if not _ADDRESS:
        raise OSError("the line to the studio was closed")
    socket = _lib("socket")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("\0" + _ADDRESS)
    except BaseException:
        s.close()
        raise
    _inbox.clear()
    _ready.unregister(_SOCK)
    # The code closed descriptors: the copy of the lines pipe most likely went too, and its
    # number may be the new line's.
    _keep_output()
    _take_line(s.detach())
    _ready.register(_SOCK, select.POLLIN)
    return True


# A value as deep as a run holds (_MAX_DEPTH) takes some frames a level to read, convert and
# write, more than the code's own recursion limit allows: these run with room for it.
_DEEP = 3 * _MAX_DEPTH + 200


def _deep(f, *args):
    # Most values are shallow: they go under the limit as it is, and only one that runs out of
    # it again with room (each of these gives its result and changes nothing else).
    try:
        return f(*args)
    except RecursionError:
        pass
    old = sys.getrecursionlimit()
    if old >= _DEEP:
        return f(*args)
    sys.setrecursionlimit(_DEEP)
    try:
        return f(*args)
    finally:
        sys.setrecursionlimit(old)


class _Unreadable(Exception):
    """A request that came whole but could not be read: it is answered as an error."""


def _loads(text):
    if _scan is not None:
        try:
            value, end = _scan(text, 0)
            if end == len(text):
                return value
        except StopIteration:
            pass
    # Not what the studio sends: the decoder's own error.
    return _decode(text)


def _parse(data, n):
    # Most messages have no parts: read as they are, not through a view.
    msg = _loads(str(data if len(data) == n else memoryview(data)[:n], "utf-8", "surrogatepass"))
    # Taken out before the marks are read: its paths hold member names as they are.
    parts = msg.pop("parts", None) if len(data) > n else None
    if msg.get("special"):
        msg = _unspecial(msg)
    if parts is not None:
        _put_parts(msg, parts, memoryview(data)[n:])
    return msg


_big_endian = sys.byteorder == "big"


def _put_parts(msg, parts, data):
    """Each part the studio sent after the JSON, in its place there: a text, a list of int64 or
    of float64 (little-endian), each at the path (keys and indexes) it names."""
    at = 0
    for kind, size, *path in parts:
        part = data[at : at + size]
        if len(part) != size or not path:
            raise ValueError("a part does not fit its message")
        at += size
        if kind == "t":
            value = str(part, "utf-8")
        else:
            numbers = array.array({"q": "q", "d": "d"}[kind])
            numbers.frombytes(part)
            if _big_endian:
                numbers.byteswap()
            value = numbers.tolist()
        into = msg
        for step in path[:-1]:
            into = into[step]
        into[path[-1]] = value
    if at != len(data):
        raise ValueError("a part does not fit its message")


_length = struct.Struct("<II")
_LARGE = 1 << 20


def _read_body(n):
    """A large message's body (what came of it so far is all the inbox holds), read into one
    buffer of its size: not copied from read to read, nor again out of the inbox."""
    body = bytearray(n)
    view = memoryview(body)
    have = len(_inbox) - 8
    view[:have] = _inbox[8:]
    _inbox.clear()
    while have < n:
        got = os.readv(_SOCK, [view[have:]])
        if not got:
            raise EOFError
        have += got
    return body


def _recv():
    _fill(8)
    n, m = _length.unpack_from(_inbox)
    if n + m >= _LARGE and len(_inbox) < 8 + n + m:
        data = _read_body(n + m)
    else:
        _fill(8 + n + m)
        data = _inbox[8 : 8 + n + m]
        del _inbox[: 8 + n + m]
    try:
        msg = _deep(_parse, data, n)
    except (RecursionError, ValueError, MemoryError, KeyError, IndexError, TypeError) as e:
        raise _Unreadable(str(e)) from None
    return msg


def _serialize(msg):
    text = _encode(msg)
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate (a file name Python read with bytes that are not UTF-8) crosses as
        # "?". Read back as JSON, keys that became the same text are one, holding the later
        # value, as a JSON reader makes of them (the studio's reader takes each key as new).
        return _encode(_loads(text.encode("utf-8", "replace").decode("utf-8"))).encode("utf-8")


def _send(msg, parts=()):
    """`parts`: the bytes of the large values `msg` holds marks of (see _Plain), in their order."""
    if not parts:
        _write(_deep(_serialize, msg))
        return
    msg["parts"] = [[kind, len(data)] for kind, data in parts]
    _write(_deep(_serialize, msg), [data for _, data in parts])


def _write(data, parts=None):
    # The lengths beside the message and its parts beside it, not joined: a large answer is not
    # copied again.
    if parts is None:  # most messages: a loop item's answer
        out = [_length.pack(len(data), 0), memoryview(data)]
    else:
        out = [_length.pack(len(data), sum(map(len, parts))), memoryview(data), *map(memoryview, parts)]
    at = 0
    while at < len(out):
        n = os.writev(_SOCK, out[at : at + 512])
        while at < len(out) and n >= len(out[at]):
            n -= len(out[at])
            at += 1
        if n:
            out[at] = out[at][n:]


# A loop item's answer goes into the studio's answers ring (shared memory) when the item after it
# runs at once: a write to the socket per item cost as much as the item. The studio reads the
# ring as it reads the socket, taking answers in their items' order from either; the answer that
# the process waits after (a held one, the last) goes on the socket, which wakes the studio.
# Header: the studio's read position, then ours (8 bytes each, little-endian, counted from the
# start); then the entries, each a 4-byte length and its message, padded to 8 bytes. One that
# would not fit before the area's end has a length of all ones there and starts over at its start.
_ring = None
_RING_DATA = 64
_ring_size = 0
_ring_at = 0
_position = struct.Struct("<Q")
_entry_length = struct.Struct("<I")
_PAD = 0xFFFFFFFF


_RING_FD = []  # the copy of the ring's descriptor the mapping keeps: a forked child has it closed
_RING_ID = None  # which file that is: the code may have put one of its own at the copy's number


def _take_ring(fd):
    global _ring, _ring_size, _RING_ID
    # The mapping keeps a copy of the descriptor at the lowest free number: the numbers below ours
    # are taken meanwhile, so it lands up out of the code's way, as the socket.
    held = []
    try:
        mmap = _lib("mmap")
        up = _move_up(fd)
    except (OSError, ImportError):
        return
    try:
        while True:
            low = os.dup(up)
            if low > up:
                os.close(low)
                break
            held.append(low)
        ring = mmap.mmap(up, 0)
        _RING_FD.append(low)  # where the copy went: the number just freed
        st = os.fstat(up)
        _RING_ID = (st.st_dev, st.st_ino)
    except (OSError, ValueError):
        return
    finally:
        for n in held:
            os.close(n)
        os.close(up)
    if len(ring) > _RING_DATA and not (len(ring) - _RING_DATA) % 8:
        _ring, _ring_size = ring, len(ring) - _RING_DATA


def _ring_put(data):
    """Whether `data` went into the ring (there was room for it)."""
    global _ring_at
    n = len(data)
    need = (n + 11) & ~7
    if _ring is None or need > _ring_size >> 2:
        return False
    (read,) = _position.unpack_from(_ring, 0)
    at = _ring_at % _ring_size
    skip = _ring_size - at if _ring_size - at < need else 0
    if _ring_at + skip + need - read > _ring_size:
        return False
    if skip:
        _entry_length.pack_into(_ring, _RING_DATA + at, _PAD)
        at = 0
    start = _RING_DATA + at
    _entry_length.pack_into(_ring, start, n)
    _ring[start + 4 : start + 4 + n] = data
    _ring_at += skip + need
    # Last: the studio reads the entry only once this says it is there.
    _position.pack_into(_ring, 8, _ring_at)
    return True


def _unspecial(v):
    if isinstance(v, str):
        if v[:1] != "\0":
            return v
        return _SPECIAL.get(v, v[1:])
    if isinstance(v, list):
        return [_unspecial(x) for x in v]
    if isinstance(v, dict):
        return {k: _unspecial(x) for k, x in v.items()}
    return v


def _numbers_as_they_are(v):
    """Whether every item of the list `v` is a plain int within 64 bits, a finite float, a bool
    or None: what JSON holds as it is. Looked at in C, not a call an item: a list of a million
    ints took longer here than its encoding."""
    if type(v[0]) not in _AS_THEY_ARE:  # a list of texts or records: not looked at twice
        return False
    kinds = set(map(type, v))
    if not kinds <= _AS_THEY_ARE:
        return False
    if int in kinds:
        ints = v if len(kinds) == 1 else [x for x in v if type(x) is int]
        if min(ints) < _INT_MIN or max(ints) > _UINT_MAX:
            return False
    if float in kinds:
        return all(map(math.isfinite, v if len(kinds) == 1 else [x for x in v if type(x) is float]))
    return True


_AS_THEY_ARE = frozenset((int, float, bool, type(None)))

# A large value crosses as raw bytes after the message's JSON: a text of this many characters or
# more, a list of at least this many plain ints within int64 or plain floats.
_PART_TEXT = 64 * 1024
_PART_LIST = 1024


def _numbers_part(v):
    """The list `v` as a part, (kind, bytes), or None: looked at in C, as _numbers_as_they_are."""
    first = type(v[0])
    if first is not int and first is not float:
        return None
    kinds = set(map(type, v))
    if len(kinds) != 1:
        return None
    try:
        numbers = array.array("q" if first is int else "d", v)
    except OverflowError:
        return None
    if _big_endian:
        numbers.byteswap()
    return ("q" if first is int else "d"), memoryview(numbers).cast("B")


class _Plain:
    """A value as JSON holds it: tuples as lists, keys as text, what JSON has no form for as
    its str(); ints beyond 64 bits as their digits."""

    def __init__(self):
        self.special = False
        # The large values, as they cross after the JSON: (kind, bytes); a mark in their place.
        self.parts = []
        # What str() gave for each object turned into text so far: a value tried again with
        # more room to recurse (see _deep) does not run an object's __str__ a second time.
        self._texts = {}

    def _text(self, v):
        known = self._texts.get(id(v))
        if known is not None and known[0] is v:
            return known[1]
        text = str(v)
        self._texts[id(v)] = (v, text)
        return text

    def _part(self, kind, data):
        self.special = True
        self.parts.append((kind, data))
        return "\0part:%d" % (len(self.parts) - 1)

    def __call__(self, v, depth=0):
        if type(v) is str:
            # (A text beginning with NUL too deep fails below, as it does in the JSON.)
            if len(v) >= _PART_TEXT and (v[:1] != "\0" or depth <= _MAX_DEPTH):
                try:
                    return self._part("t", v.encode("utf-8"))
                except UnicodeEncodeError:
                    pass  # a lone surrogate: in the JSON, as any text holding one
            if v[:1] != "\0":
                return v
        if depth > _MAX_DEPTH:
            raise ValueError("value nested too deeply")
        if v is None or v is True or v is False:
            return v
        if isinstance(v, str):
            v = self._text(v)
            if v[:1] == "\0":
                # Not to be read as a marker: the message is special, the text escaped.
                self.special = True
                return "\0" + v
            return v
        if isinstance(v, int):
            if isinstance(v, bool):
                return bool(v)
            return int(v) if _INT_MIN <= v <= _UINT_MAX else str(v)
        if isinstance(v, float):
            v = float(v)
            if v != v or v in (math.inf, -math.inf):
                self.special = True
                return "\0nan" if v != v else ("\0inf" if v > 0 else "\0-inf")
            return v
        if isinstance(v, (list, tuple)):
            if len(v) >= _PART_LIST and depth < _MAX_DEPTH:
                part = _numbers_part(v)
                if part is not None:
                    return self._part(*part)
            if len(v) > 64 and depth < _MAX_DEPTH and _numbers_as_they_are(v):
                return v if type(v) is list else list(v)
            return [self(x, depth + 1) for x in v]
        if isinstance(v, dict):
            return {(k if isinstance(k, str) else self._text(k)): self(x, depth + 1) for k, x in v.items()}
        return self._text(v)


_PLAIN_KINDS = (str, int, float, bool, type(None))


def _with_values(msg, values):
    """The values in `msg` as JSON holds them: the code's own objects make their texts here.
    Whether code of theirs may have run for it (a __str__ that prints), and the parts that go
    after it."""
    # Most results are a short text or a number as JSON holds it: they go as they are.
    for v in values.values():
        kind = type(v)
        if kind not in _PLAIN_KINDS or (kind is str and (v[:1] == "\0" or len(v) >= _PART_TEXT)) or (
                kind is int and not _INT_MIN <= v <= _UINT_MAX) or (kind is float and (v != v or v in (math.inf, -math.inf))):
            break
    else:
        msg["values"] = values
        return False, ()
    plain = _Plain()  # one for every try: what it turned into text stays turned

    def made():
        plain.parts = []
        msg["values"] = {k: plain(v) for k, v in values.items()}
        if plain.special:
            msg["special"] = True

    _deep(made)
    return True, plain.parts


# ---- `return` at the top level of the code ---------------------------------------------------

class _TopReturn(BaseException):
    """A `return` at the top level of the code: it ends the code there, as it ends a function."""

    @staticmethod
    def leaving(manager):
        return _Leaving(manager)

    # A try around one that the return leaves with no exception in hand (see _Returns.holding).
    holding = False

    @classmethod
    def hold(cls):
        cls.holding = True

    @classmethod
    def held(cls):
        return cls.holding

    @classmethod
    def release(cls):
        was, cls.holding = cls.holding, False
        return was


class _Leaving:
    """A `with` around a top-level return holds its manager in this: the manager's exit sees the
    return as a function's (no exception), so a transaction commits and a suppress takes nothing."""

    __slots__ = ("manager", "exit")

    def __init__(self, manager):
        kind = type(manager)
        if not hasattr(kind, "__enter__") or not hasattr(kind, "__exit__"):
            raise TypeError("'%s' object does not support the context manager protocol" % kind.__name__)
        self.manager, self.exit = manager, kind.__exit__

    def __enter__(self):
        return type(self.manager).__enter__(self.manager)

    def __exit__(self, kind, value, tb):
        if kind is not None and issubclass(kind, _TopReturn):
            self.exit(self.manager, None, None, None)
            return False
        return self.exit(self.manager, kind, value, tb)


# What stands for _TopReturn in the rewritten code: a constant the compiled code gets in its
# place (see _bind_return), so no name of it is in the code's globals. Random, so that no text
# of the code's own is the same constant.
_RETURN = "\0top-level return " + os.urandom(8).hex()


def _return_ref():
    return _lib("ast").Constant(_RETURN)


def _bind_return(code):
    """The compiled code with _TopReturn where the rewrite put its constant."""
    consts = tuple(_TopReturn if type(c) is str and c == _RETURN else
                   (_bind_return(c) if isinstance(c, types.CodeType) else c) for c in code.co_consts)
    return code.replace(co_consts=consts)


class _Returns:
    """Makes each `return` Python refuses at the top level of the code (not inside a def, a
    lambda or a class) into `result = <value>` (nothing for a bare `return` or `return result`)
    and the raise of _TopReturn; a `try` around one gets a first handler that lets it through,
    so no handler of the code's own takes it, and a `with` around one holds its managers in
    _Leaving. One console note per rewritten value."""

    def __init__(self, ast):
        self.ast = ast
        self.notes = []

    def body(self, stmts):
        out = []
        for s in stmts:
            out.extend(self.stmt(s))
        return out

    def stmt(self, s):
        ast = self.ast
        if isinstance(s, ast.Return):
            made = []
            if s.value is None:
                pass
            elif isinstance(s.value, ast.Name) and s.value.id == "result":
                self.notes.append((s.lineno, s.col_offset, "[PythonCode] Removed 'return result' line"))
            else:
                self.notes.append((s.lineno, s.col_offset, "[PythonCode] Auto-fixed 'return' to 'result = '"))
                made.append(ast.Assign(targets=[ast.Name("result", ast.Store())], value=s.value))
            made.append(ast.Raise(exc=_return_ref(), cause=None))
            for m in made:
                ast.copy_location(m, s)
                ast.fix_missing_locations(m)
            return made
        if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            return [s]
        for field in ("body", "orelse", "finalbody"):
            if isinstance(getattr(s, field, None), list):
                setattr(s, field, self.body(getattr(s, field)))
        if isinstance(s, ast.Try):
            through = self.raised_in(s.body)
            for h in s.handlers:
                h.body = self.body(h.body)
            if s.finalbody and (through or self.raised_in(s.orelse) or any(self.raised_in(h.body) for h in s.handlers)):
                self.holding(s)
            elif through:
                let = ast.ExceptHandler(type=_return_ref(), name=None, body=[ast.Raise(exc=None, cause=None)])
                ast.copy_location(let, s)
                ast.fix_missing_locations(let)
                s.handlers.insert(0, let)
        elif isinstance(s, ast.With) and self.raised_in(s.body):
            for item in s.items:
                item.context_expr = ast.copy_location(ast.Call(
                    func=ast.Attribute(value=_return_ref(), attr="leaving", ctx=ast.Load()),
                    args=[item.context_expr], keywords=[]), item.context_expr)
                ast.fix_missing_locations(item.context_expr)
        elif isinstance(s, getattr(ast, "TryStar", ())):
            for h in s.handlers:
                h.body = self.body(h.body)
            if self.raised_in(s.body):
                self.holding(s)
        elif isinstance(s, getattr(ast, "Match", ())):
            for case in s.cases:
                case.body = self.body(case.body)
        return [s]

    def holding(self, s):
        """A try the return must leave with no exception in hand (one with a finally, which may
        look at sys.exc_info(); one with except*, which would take it into a group): handlers of
        ours around its body, its handlers and its else hold the return, the else does not run
        after a held one, and the finally runs, then raises it on."""
        ast = self.ast

        def call(attr):
            return ast.Call(func=ast.Attribute(value=_return_ref(), attr=attr, ctx=ast.Load()),
                            args=[], keywords=[])

        def held(stmts):
            if not self.raised_in(stmts):
                return stmts
            hold = ast.ExceptHandler(type=_return_ref(), name=None, body=[ast.Expr(call("hold"))])
            return [ast.Try(body=stmts, handlers=[hold], orelse=[], finalbody=[])]

        s.body = held(s.body)
        for h in s.handlers:
            h.body = held(h.body)
        if s.orelse:
            s.orelse = [ast.If(test=ast.UnaryOp(op=ast.Not(), operand=call("held")), body=held(s.orelse), orelse=[])]
        final = s.finalbody
        s.finalbody = [ast.If(test=call("release"),
                              body=_lib("copy").deepcopy(final) + [ast.Raise(exc=_return_ref(), cause=None)],
                              orelse=final or [ast.Pass()])]
        ast.fix_missing_locations(s)

    def raised_in(self, stmts):
        ast = self.ast
        for s in stmts:
            for n in ast.walk(s):
                if isinstance(n, ast.Raise) and isinstance(n.exc, ast.Constant) and n.exc.value == _RETURN:
                    return True
        return False


def _except_star_return(ast, stmts, inside=False):
    """The first top-level return in an except* block, or None."""
    for s in stmts:
        if isinstance(s, ast.Return) and inside:
            return s
        if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue
        found = None
        for field in ("body", "orelse", "finalbody"):
            found = found or _except_star_return(ast, getattr(s, field, None) or [], inside)
        for h in getattr(s, "handlers", None) or []:
            found = found or _except_star_return(ast, h.body, inside or isinstance(s, ast.TryStar))
        for case in getattr(s, "cases", None) or []:
            found = found or _except_star_return(ast, case.body, inside)
        if found:
            return found
    return None


_EXCEPT_STAR_RETURN = "'break', 'continue' and 'return' cannot appear in an except* block"


def _refuse_except_star_return(ast, tree, filename):
    """Python refuses a return in an except* block of a function; the code's top-level one is
    refused as Python refuses the same code as a function body (its words, its place)."""
    if not hasattr(ast, "TryStar"):
        return
    found = _except_star_return(ast, tree.body)
    if found is None:
        return
    body = _lib("copy").deepcopy(tree.body)
    no_args = ast.arguments(posonlyargs=[], args=[], vararg=None, kwonlyargs=[], kw_defaults=[], kwarg=None,
                            defaults=[])
    wrapper = ast.Module(body=[ast.FunctionDef(name="_", args=no_args, body=body, decorator_list=[], returns=None)],
                         type_ignores=[])
    ast.copy_location(wrapper.body[0], body[0])
    try:
        compile(wrapper, filename, "exec")
    except SyntaxError as e:
        # As a function body the code may fail for what is no fault at the top level (an
        # `import *`), and a return that leaves a `with` has no line of its own there.
        if e.msg == _EXCEPT_STAR_RETURN and e.lineno >= 1:
            raise
    # A fault of the code as it stands, said before any return, is said first, as Python does.
    try:
        compile(tree, filename, "exec")
    except SyntaxError as e:
        if e.msg != "'return' outside function":
            raise
    raise SyntaxError(_EXCEPT_STAR_RETURN, (filename, found.lineno, found.col_offset + 1, None,
                                            found.end_lineno, found.end_col_offset + 1))


def _top_level_returns(code, filename):
    """The code as Python runs it, with its top-level returns made to end it (see _Returns):
    (code object, notes, whether it has one). Code that does not parse fails as Python says."""
    if "return" not in code:
        return compile(code, filename, "exec"), [], False
    ast = _lib("ast")
    try:
        tree = ast.parse(code, filename)
    except (SyntaxError, ValueError):
        return compile(code, filename, "exec"), [], False
    _refuse_except_star_return(ast, tree, filename)
    rewrite = _Returns(ast)
    tree.body = rewrite.body(tree.body)
    if not rewrite.raised_in(tree.body):
        return compile(code, filename, "exec"), [], False
    notes = [n for _, _, n in sorted(rewrite.notes)]
    return _bind_return(compile(tree, filename, "exec")), notes, True


def _source(code):
    """Code as Python reads its file: a byte order mark an editor saved in front goes."""
    return code[1:] if code.startswith("\ufeff") else code


# ---- the code's own __main__ -------------------------------------------------------------------

_kept = {}      # classes and functions of earlier code of this run, by name
_files = {}     # code -> the file of its definitions, for spawned children
_compiled = {}  # (code, filename) -> (code object, notes, whether a top-level return ends it)


def _definitions_file(code):
    path = _files.get(code)
    if path is None:
        ast = _lib("ast")
        try:
            tree = ast.parse(code)
            keep = []
            for n in tree.body:
                if isinstance(n, (ast.Import, ast.ImportFrom, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    keep.append(n)
                elif isinstance(n, (ast.Assign, ast.AnnAssign)) and n.value is not None:
                    try:
                        ast.literal_eval(n.value)
                        keep.append(n)
                    except ValueError:
                        pass
            source = ast.unparse(ast.Module(body=keep, type_ignores=[]))
        except (SyntaxError, ValueError, RecursionError):
            source = ""
        path = os.path.join(_FOLDER, "node_%d.py" % len(_files))
        with open(path, "w", encoding="utf-8") as f:
            f.write(source + "\n")
        _files[code] = path
    return path


class _Main(types.ModuleType):
    """The code's __main__: its own names, then the classes and functions earlier code of this
    run defined (an object a node keeps pickles in a later one). Its __file__ holds the code's
    definitions, which a spawned child runs as its __mp_main__."""

    def __getattr__(self, name):
        if name == "__file__":
            code = _codes.get(id(self))
            if code is None or not _FOLDER:
                raise AttributeError(name)
            return _definitions_file(code)
        try:
            return _kept[name]
        except KeyError:
            raise AttributeError("module '__main__' has no attribute '%s'" % name) from None


_codes = {}  # id of the current _Main -> its code


def _compile(code, filename):
    """(code object, notes, whether a top-level return ends it, its _Traits), and whether it was
    compiled now (what compiling warned went to the lines)."""
    key = (code, filename)
    c = _compiled.get(key)
    if c is not None:
        return c, False
    if len(_compiled) > 256:
        _compiled.clear()
    made = _top_level_returns(code, filename)
    c = _compiled[key] = made + (_Traits(made[0]),)
    return c, True


# What code that names none of these can reach: no descriptor, no process, no thread, no module
# beyond the ones every node has (their module attributes are left out below).
_TAME_BUILTINS = frozenset((
    "abs", "all", "any", "ascii", "bin", "bool", "bytearray", "bytes", "callable", "chr", "complex", "dict",
    "divmod", "enumerate", "filter", "float", "format", "frozenset", "hash", "hex", "id", "int", "isinstance",
    "issubclass", "iter", "len", "list", "map", "max", "min", "next", "oct", "ord", "pow", "print", "range",
    "repr", "reversed", "round", "set", "slice", "sorted", "str", "sum", "tuple", "zip", "type", "object",
    "super", "property", "staticmethod", "classmethod", "NotImplemented", "Ellipsis",
)) | frozenset(n for n, v in vars(builtins).items() if isinstance(v, type) and issubclass(v, BaseException))
_TAME_MODULES = ("json", "math", "re", "random")
_TAME_LOADS = frozenset(("LOAD_GLOBAL", "LOAD_NAME", "DELETE_NAME", "DELETE_GLOBAL"))
_ATTRIBUTES = frozenset(("LOAD_ATTR", "LOAD_METHOD", "LOAD_SUPER_ATTR", "STORE_ATTR", "DELETE_ATTR", "IMPORT_FROM"))
_COMPREHENSIONS = frozenset(("<listcomp>", "<setcomp>", "<dictcomp>", "<genexpr>"))
# Frames, generators and coroutines lead to their callers' globals.
_FRAME_ATTRIBUTES = ("f_", "gi_", "cr_", "ag_", "tb_")
_untame_attributes = None


def _wild_attributes():
    global _untame_attributes
    if _untame_attributes is None:
        _untame_attributes = frozenset(n for m in _TAME_MODULES for n, v in vars(sys.modules[m]).items()
                                       if isinstance(v, types.ModuleType))
    return _untame_attributes


class _Traits:
    """What the compiled code can do, read once from its names: `tame` code uses builtins that
    reach no descriptor, process or thread (so it cannot touch the lines pipe's descriptors or
    write to it but through print), `prints` names print, and `defines` may make a class or
    function of __main__ (which _keep_definitions keeps)."""

    __slots__ = ("tame", "prints", "defines")

    def __init__(self, compiled):
        self.tame, self.prints, self.defines = True, False, False
        dis = _lib("dis")
        wild = _wild_attributes()
        todo = [compiled]
        while todo:
            code = todo.pop()
            for c in code.co_consts:
                if isinstance(c, types.CodeType):
                    todo.append(c)
                    if c.co_name not in _COMPREHENSIONS:
                        self.defines = True
            for ins in dis.get_instructions(code):
                op, name = ins.opname, ins.argval
                if op in _TAME_LOADS:
                    if name == "print":
                        self.prints = True
                    elif name == "type":
                        self.defines = True
                    if name != "__name__" and (name.startswith("_") or (
                            name not in _TAME_BUILTINS and hasattr(builtins, name))):
                        self.tame = False
                elif op in _ATTRIBUTES:
                    if name.startswith("_") or name.startswith(_FRAME_ATTRIBUTES) or name in wild:
                        self.tame = False
                elif op == "IMPORT_NAME":
                    if name not in _TAME_MODULES:
                        self.tame = False
                elif op in ("IMPORT_STAR", "LOAD_BUILD_CLASS"):
                    self.defines = True
                    if op == "IMPORT_STAR":
                        self.tame = False
        if not self.tame:
            self.defines = True


class _Kinds(dict):
    """Whether a value of a kind is a class or a function, by its kind."""

    def __missing__(self, kind):
        if len(self) > 1000:
            self.clear()
        self[kind] = found = issubclass(kind, (type, types.FunctionType))
        return found


_defining = _Kinds()


def _keep_definitions(ns):
    # Most node code defines nothing: the kinds of its values say so without a look at each
    # (a kind that cannot be a key, its metaclass defining __eq__ alone, is looked at below).
    try:
        if not any(map(_defining.__getitem__, map(type, ns.values()))):
            return
    except TypeError:
        pass
    for k, v in ns.items():
        if isinstance(v, (type, types.FunctionType)) and getattr(v, "__module__", None) == "__main__":
            _kept[k] = v


def _error(e):
    traceback = _lib("traceback")
    # As Python's own report says of an exception whose str() fails.
    try:
        text = str(e)
    except BaseException:
        text = "<exception str() failed>"
    try:
        trace = "".join(traceback.format_exception(type(e), e, e.__traceback__))
    except BaseException:
        trace = ""
    return {"op": "done", "ok": False, "type": type(e).__name__, "error": text, "trace": trace}


def _successful_exit(e):
    code = e.code
    return code is None or (isinstance(code, int) and code == 0)


def _end_forked_child(error):
    """A child the code forked that comes back out of it ends as Python ends a script."""
    code = 0
    if isinstance(error, SystemExit):
        if error.code is None:
            code = 0
        elif isinstance(error.code, int):
            code = error.code
        else:
            sys.stderr.write(str(error.code) + "\n")
            code = 1
    elif error is not None:
        traceback = _lib("traceback")
        traceback.print_exception(type(error), error, error.__traceback__)
        code = 1
    try:
        threading._shutdown()
    except BaseException:
        pass
    try:
        atexit = _lib("atexit")
        atexit._run_exitfuncs()
    except BaseException:
        pass
    _flush()
    os._exit(code & 0xFF)


def _flush():
    for s in (sys.stdout, sys.stderr):
        try:
            s.flush()
        except BaseException:
            pass


# Whether the process has run tame code alone (see _Traits): code that was not may have left a
# child, a thread or a signal handler that writes to the lines pipe or moves its descriptors.
_calm = True


def _answer(error, values, notes=(), quiet=None):
    """The code's end: a child it forked that comes back ends here; the studio gets the error or
    the values, after everything written before. `quiet` when the code was tame in a calm
    process: "print" when it may have printed, "" when nothing but it ran and it wrote nothing
    (no child can have forked, nothing moved the pipe's descriptors, nothing is left to flush)."""
    global _call
    if quiet is None:
        if os.getpid() != _PID:
            _end_forked_child(error)
        _flush()
    elif quiet:
        _flush()
    # Under the lock, so no fetch of a thread the code left can come between.
    with _LOCK:
        _call = None
        msg = _error(error) if error is not None else {"op": "done", "ok": True}
        if notes:
            msg["notes"] = list(notes)
        ran, parts = _with_values(msg, values) if error is None else (True, ())
        if ran:
            # What a __str__ printed is the item's too.
            _flush()
        held = False
        if _item is not None:
            held = _lines_unread() if quiet is None else quiet != "" and _unread_in_pipe()
            msg["index"], msg["held"] = _item, held
            # An answer with parts goes on the socket: the ring holds messages without them.
            if not held and not parts and _item != _last and _ring_put(_deep(_serialize, msg)):
                return False
        # The socket is looked at only to speak on it (the ring stays whatever the code closed).
        _keep_line()
        _send(msg, parts)
        return held


def _run_code(msg):
    code = _source(msg["code"])
    main = _Main("__main__")
    ns = main.__dict__
    ns["__builtins__"] = builtins
    ns["json"], ns["random"], ns["re"], ns["math"] = json, random, re, math
    ns.update(msg.get("names") or {})
    _codes.clear()
    _codes[id(main)] = code
    sys.modules["__main__"] = main
    global _calm
    error = None
    notes = []
    traits = None
    fresh = True
    try:
        (compiled, notes, returns, traits), fresh = _compile(code, "<string>")
        if returns:
            _TopReturn.holding = False
        if not traits.tame:
            _calm = False
        exec(compiled, ns)
    except _TopReturn:
        pass
    except SystemExit as e:
        if not _successful_exit(e):
            error = e
    except BaseException as e:
        error = e
    if traits is None or traits.defines:
        _keep_definitions(ns)
    values = {}
    quiet = None
    if error is None:
        for name in msg.get("read_back") or ():
            if name in ns:
                values[name] = ns.pop(name)
        # What compiling warned, a warning the code's line raised and a thread (one from before)
        # are what tame code leaves besides its prints: they take the whole look.
        if traits.tame and _calm and not fresh and not _thread._count():
            quiet = "print" if traits.prints or "__warningregistry__" in ns else ""
    return _answer(error, values, notes, quiet)


# The loop item being served (None outside `items`), and the request's last.
_item = None
_last = None


def _run_items(msg):
    """A loop's items through one code, each as a `code` request of its own, answered one by one
    without waiting for the studio between them; only an item whose lines the studio has not read
    yet waits for its "go", so every line is read as its item's."""
    global _item, _call, _last
    each = {"code": msg["code"], "read_back": msg.get("read_back")}
    items = msg.get("items") or []
    _last = len(items) - 1
    try:
        for k, names in enumerate(items):
            _item = k
            if k:
                _call = object()
            each["names"] = names
            try:
                held = _run_code(each)
            except BaseException as e:
                # Raised before its answer went (a value whose __str__ raised, a name that raises
                # when its definitions are looked for): the item's error, as _serve answers a
                # code request of its own; the items after it go on in this process.
                if os.getpid() != _PID:
                    raise
                held = _item_raised(e)
            if held and k + 1 < len(items):
                _wait_go()
    finally:
        _item = None


def _item_raised(e):
    _flush()
    with _LOCK:
        _keep_line()
        msg = _error(e)
        held = _lines_unread()
        msg["index"], msg["held"] = _item, held
        if not held and _item != _last and _ring_put(_deep(_serialize, msg)):
            return False
        _send(msg)
        return held


def _wait_go():
    with _LOCK:
        while True:
            try:
                msg = _recv()
            except EOFError:
                _flush()
                os._exit(0)
            except OSError:
                # The code closed the line: the "go" went with it and is asked for again.
                _keep_line()
                _send({"op": "again"})
                continue
            except _Unreadable:
                continue
            if msg.get("op") == "go":
                return


# The request being served (None between two): a node's fetch() serves that node's request
# alone, so a thread its code left running never speaks in a later node's name.
_call = None


def _fetch(call, url, method="GET", headers=None, data=None, json_data=None):
    if isinstance(data, (bytes, bytearray)):
        data = bytes(data).decode("utf-8", "replace")
    plain = _Plain()
    msg = {"op": "fetch", "url": str(url), "method": "GET" if method is None else str(method),
           "headers": _deep(plain, headers), "data": _deep(plain, data), "json_data": _deep(plain, json_data)}
    if plain.special:
        msg["special"] = True
    with _LOCK:
        if call is not _call:
            raise RuntimeError("fetch() was called after its node had ended")
        _keep_line()
        _send(msg, plain.parts)
        answer = _recv()
    if "error" in answer:
        raise RuntimeError(answer["error"])
    return answer.get("value")


def _fetcher(call):
    async def fetch(url, method="GET", headers=None, data=None, json_data=None):
        return _fetch(call, url, method, headers, data, json_data)
    return fetch


_customs = {}  # body -> the code object of its function


def _custom_function(body):
    """The body as the statements of
        async def __node(inputs, config, print, fetch, json, re, math, datetime, random):
            outputs = {}
            <body>
            return locals()
    joined by Python's own parser, so the body's texts keep their lines and its lines their
    numbers."""
    code = _customs.get(body)
    if code is None:
        ast = _lib("ast")
        tree = ast.parse(_source(body), "<custom_node>")
        wrapper = ast.parse("async def __node(inputs, config, print, fetch, json, re, math, datetime, random):\n"
                            "    outputs = {}\n"
                            "    return locals()\n")
        fn = wrapper.body[0]
        for n in (fn, *fn.body):
            for node in ast.walk(n):
                if hasattr(node, "lineno"):
                    node.lineno = node.end_lineno = 1
        fn.body = [fn.body[0], *tree.body, fn.body[1]]
        if len(_customs) > 256:
            _customs.clear()
        code = _customs[body] = compile(wrapper, "<custom_node>", "exec")
    return code


def _run_custom(msg):
    global _calm
    _calm = False
    asyncio, datetime = _lib("asyncio"), _lib("datetime")
    error = None
    values = {}
    try:
        ns = {"__builtins__": builtins, "__name__": "__custom_node__"}
        exec(_custom_function(msg["body"]), ns)
        node = ns["__node"]
        try:
            result = asyncio.run(node(msg.get("inputs"), msg.get("config"), builtins.print, _fetcher(_call),
                                      json, re, math, datetime.datetime, random))
        except SystemExit as e:
            if not _successful_exit(e):
                raise
            # A script's successful end: the outputs are the locals the code had there.
            result, tb = None, e.__traceback__
            while tb is not None:
                if tb.tb_frame.f_code is node.__code__:
                    result = dict(tb.tb_frame.f_locals)
                tb = tb.tb_next
        if isinstance(result, dict):
            values = {k: result[k] for k in msg.get("wanted") or () if k in result}
    except BaseException as e:
        error = e
    _answer(error, values)


def _serve():
    global _call
    while True:
        with _LOCK:
            try:
                msg = _recv()
            except EOFError:
                break
            except OSError:
                # A thread the code left closed the line between two nodes: what the studio
                # sent since went with it, and is asked for again on a new one.
                try:
                    if not _keep_line():
                        break
                    _send({"op": "again"})
                except BaseException:
                    break
                continue
            except _Unreadable as e:
                msg = {"op": "unreadable", "error": e}
            _call = object()
        op = msg.get("op")
        try:
            if op == "code":
                _run_code(msg)
            elif op == "items":
                _run_items(msg)
            elif op == "custom":
                _run_custom(msg)
            elif op == "unreadable":
                _send(_error(msg["error"]))
        except BaseException as e:
            if os.getpid() != _PID:
                os._exit(1)
            try:
                _keep_line()
                _send(_error(e))
            except BaseException:
                # No line to the studio is left: nothing can answer; the studio sees Python end.
                _flush()
                os._exit(1)
    _flush()
    os._exit(0)


def main(argv):
    global _FOLDER, _ADDRESS, _PID
    os.register_at_fork(after_in_child=_close_in_child)
    _keep_output()
    _take_line(3)
    _ready.register(_SOCK, select.POLLIN)
    _FOLDER = argv[1] if len(argv) > 1 else ""
    _ADDRESS = argv[2] if len(argv) > 2 else ""
    if len(argv) > 3 and argv[3].isdigit():
        _take_ring(int(argv[3]))
    _PID = os.getpid()
    sys.stdout.reconfigure(line_buffering=True)
    sys.argv = ["-c"]
    if not os.environ.get("PYTHONSAFEPATH"):
        sys.path.insert(0, "")
    _serve()


if __name__ == "__main__":
    main(sys.argv)
