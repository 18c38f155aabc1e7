"""worker.py alone: started as the studio starts it, spoken to in the messages python_worker.h
lists, and its pure parts (the top-level return rewrite, values as JSON holds them)."""
import importlib.util
import json
import math
import mmap
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

WORKER = os.environ.get("CALDERIX_PYTHON_WORKER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "src", "workflow", "python", "worker.py")


RING_HEADER = 64


def load_worker():
    spec = importlib.util.spec_from_file_location("calderix_worker", WORKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # defines only: serving starts in main()
    return module


class Process:
    """A worker started as the studio starts it: `python3 -P -c <text> FOLDER ADDRESS [4]`, the
    socket on descriptor 3, the answers ring (`ring` bytes of entries) on 4, stdout and stderr one
    pipe."""

    def __init__(self, cwd=None, ring=0):
        self.folder = tempfile.mkdtemp(prefix="worker-test-")
        ours, theirs = socket.socketpair()
        with open(WORKER, encoding="utf-8") as f:
            text = f.read()
        args = ["/usr/bin/python3", "-P", "-c", text, self.folder, ""]
        fds = [theirs.fileno()]
        self.ring = None
        if ring:
            fd = os.memfd_create("ring")
            os.ftruncate(fd, RING_HEADER + ring)
            self.ring, self.ring_size = mmap.mmap(fd, 0), ring
            fds.append(fd)
            args.append("4")

        def on_three():
            for at, fd in enumerate(fds, 3):
                os.dup2(fd, at)

        self.proc = subprocess.Popen(args,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=on_three, pass_fds=(3, 4, *fds) if ring else (3, *fds), cwd=cwd,
                                     env=dict(os.environ, PYTHONIOENCODING="utf-8"))
        theirs.close()
        if ring:
            os.close(fds[1])
        self.sock = ours
        self.inbox = b""

    def send(self, msg, parts=()):
        """`parts`: (kind, bytes, path) of each large value, as the studio sends it (null at its path)."""
        if parts:
            msg = dict(msg, parts=[[kind, len(data), *path] for kind, data, path in parts])
        data = json.dumps(msg, ensure_ascii=False).encode("utf-8")
        after = b"".join(data for _, data, _ in parts)
        self.sock.sendall(struct.pack("<II", len(data), len(after)) + data + after)

    def send_raw(self, data):
        self.sock.sendall(struct.pack("<II", len(data), 0) + data)

    def recv(self):
        """The next message, its parts in place of their marks, as the studio reads it; how many
        parts it had in `self.parts_came`."""
        def whole():
            return len(self.inbox) >= 8 and len(self.inbox) >= 8 + sum(struct.unpack_from("<II", self.inbox))

        while not whole():
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the worker closed its line")
            self.inbox += chunk
        n, m = struct.unpack_from("<II", self.inbox)
        body, after, self.inbox = self.inbox[8:8 + n], self.inbox[8 + n:8 + n + m], self.inbox[8 + n + m:]
        msg = json.loads(body)
        parts, at = [], 0
        for kind, size in msg.pop("parts", ()):
            data, at = after[at:at + size], at + size
            parts.append(data.decode("utf-8") if kind == "t" else list(struct.unpack("<%d%s" % (size // 8, kind), data)))
        self.parts_came = len(parts)

        def put(v):
            if isinstance(v, str) and v.startswith("\0part:"):
                return parts[int(v[6:])]
            if isinstance(v, list):
                return [put(x) for x in v]
            if isinstance(v, dict):
                return {k: put(x) for k, x in v.items()}
            return v

        return put(msg) if parts else msg

    def ring_entries(self):
        """What the ring holds past the studio's read position (which stays where it is)."""
        (at,), (written,) = struct.unpack_from("<Q", self.ring, 0), struct.unpack_from("<Q", self.ring, 8)
        entries = []
        while at < written:
            offset = at % self.ring_size
            (n,) = struct.unpack_from("<I", self.ring, RING_HEADER + offset)
            if n == 0xFFFFFFFF:
                at += self.ring_size - offset
                continue
            start = RING_HEADER + offset + 4
            entries.append(json.loads(self.ring[start:start + n]))
            at += (n + 11) & ~7
        return entries

    def code(self, code, names=None, read_back=("result",)):
        self.send({"op": "code", "code": code, "names": names or {}, "read_back": list(read_back)})
        return self.recv()

    def close(self):
        self.sock.close()
        out = self.proc.stdout.read()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        return out.decode("utf-8", "replace")


class ServingTest(unittest.TestCase):
    def setUp(self):
        self.worker = Process()

    def tearDown(self):
        if self.worker.proc.poll() is None:
            self.worker.close()

    def test_code_answers_done_with_the_names_read_back(self):
        cases = [
            ("result = len(text_input)", {"text_input": "abc"}, {"result": 3}),
            ("result = [json_input, math.pi > 3, re.sub('a', 'b', 'aa')]", {"json_input": {"k": [1]}},
             {"result": [{"k": [1]}, True, "bb"]}),
            ("x = 1", {}, {}),
            ("result = (1, 2)", {}, {"result": [1, 2]}),
            ("result = {1: 'a'}", {}, {"result": {"1": "a"}}),
            ("result = 2 ** 70", {}, {"result": str(2 ** 70)}),
            ("result = object", {}, {"result": "<class 'object'>"}),
            ("import sys\nresult = 5\nsys.exit(0)\nresult = 6", {}, {"result": 5}),
        ]
        for code, names, values in cases:
            with self.subTest(code=code):
                answer = self.worker.code(code, names)
                self.assertEqual(answer, {"op": "done", "ok": True, "values": values})

    def test_an_error_answers_its_kind_message_and_trace(self):
        cases = [
            ("1 / 0", "ZeroDivisionError", "division by zero"),
            ("def f(:\n  pass", "SyntaxError", None),
            ("import sys\nsys.exit(3)", "SystemExit", "3"),
            ("raise KeyError('k')", "KeyError", "'k'"),
        ]
        for code, kind, message in cases:
            with self.subTest(code=code):
                answer = self.worker.code(code)
                self.assertEqual((answer["op"], answer["ok"], answer["type"]), ("done", False, kind))
                if message is not None:
                    self.assertEqual(answer["error"], message)
                self.assertIn(kind, answer["trace"])

    def test_floats_json_has_no_form_for_cross_marked_as_special(self):
        answer = self.worker.code("result = [x * 2, float('inf'), -float('inf'), '\\0nan']", {"x": 1.5})
        self.assertTrue(answer["special"])
        self.assertEqual(answer["values"]["result"], [3.0, "\0inf", "\0-inf", "\0\0nan"])
        # And in: a request marked special has its marked texts read as floats, its own texts kept.
        self.worker.send({"op": "code", "code": "result = [math.isnan(a), b == -math.inf, c]", "special": True,
                          "names": {"a": "\0nan", "b": "\0-inf", "c": "\0\0inf"}, "read_back": ["result"]})
        self.assertEqual(self.worker.recv()["values"]["result"], [True, True, "\0\0inf"])

    def test_a_request_that_cannot_be_read_is_answered_and_the_next_is_served(self):
        self.worker.send_raw(b'{"op": "code", "code": ')
        answer = self.worker.recv()
        self.assertEqual((answer["op"], answer["ok"]), ("done", False))
        self.assertEqual(self.worker.code("result = 1")["values"], {"result": 1})

    def test_custom_body_fetches_through_the_studio(self):
        self.worker.send({"op": "custom", "body": "outputs['got'] = await fetch('http://x/', 'POST', data=b'hi')",
                          "inputs": {}, "config": {}, "wanted": ["outputs"]})
        ask = self.worker.recv()
        self.assertEqual((ask["op"], ask["url"], ask["method"], ask["data"]), ("fetch", "http://x/", "POST", "hi"))
        self.worker.send({"value": {"answer": 42}})
        self.assertEqual(self.worker.recv(), {"op": "done", "ok": True, "values": {"outputs": {"got": {"answer": 42}}}})
        # A large text it sends, and one it is answered, cross as parts.
        big = "\u00e9" * (64 * 1024)
        self.worker.send({"op": "custom", "body": "outputs['got'] = await fetch('http://x/', 'POST', data=inputs)",
                          "inputs": None, "config": {}, "wanted": ["outputs"]}, [("t", big.encode("utf-8"), ["inputs"])])
        ask = self.worker.recv()
        self.assertEqual((ask["data"], self.worker.parts_came), (big, 1))
        self.worker.send({"value": None}, [("t", big.encode("utf-8"), ["value"])])
        self.assertEqual(self.worker.recv()["values"], {"outputs": {"got": big}})

    def test_large_values_cross_both_ways_unchanged(self):
        bound = 64 * 1024
        ints = [i * 7919 % 1000003 - 500000 for i in range(1500)]
        floats = [i / 7 for i in range(1500)]
        # (what, value, how the studio sends it: a part's kind or None for in the JSON)
        cases = [
            ("a text just short of the bound", "t" * (bound - 1), None),
            ("a text at the bound", "t" * bound, "t"),
            ("a text past the bound", "t" * (bound + 1), "t"),
            ("a text of two-byte characters", "\u00e9\n\"\\" * bound, "t"),
            ("a text of four-byte characters", "\U0001f3ac" * bound, "t"),
            ("a text beginning with NUL", "\0nan" + "x" * bound, "t"),
            ("a short text beginning with NUL", "\0part:0", None),
            ("ints at the ends of int64", [-2**63, 2**63 - 1, 0, -1] + ints, "q"),
            ("ints past int64", ints + [2**63, 2**64 - 1], None),
            ("a bool among ints", ints + [True, False], None),
            ("an int among floats", floats + [1], None),
            ("floats with NaN, the infinities and a negative zero", floats + [math.nan, math.inf, -math.inf, -0.0], "d"),
            ("one short of a long list", ints[:1023], None),
            ("an empty list", [], None),
        ]
        nested = {"a \"key\"": [ints, {"deep": "d" * bound}, []], "floats": floats, "small": [1, "x"]}
        nested_parts = [("q", ints, ["names", "json_input", "a \"key\"", 0]),
                        ("t", "d" * bound, ["names", "json_input", "a \"key\"", 1, "deep"]),
                        ("d", floats, ["names", "json_input", "floats"])]
        code = "result = json_input\nsame = repr(json_input) == want"

        def as_bytes(kind, value):
            return value.encode("utf-8") if kind == "t" else struct.pack("<%d%s" % (len(value), kind), *value)

        for what, value, kind in cases + [("parts inside lists and records", nested, "nested")]:
            with self.subTest(what=what):
                names = {"json_input": value, "want": repr(value)}
                if kind == "nested":
                    parts = [(k, as_bytes(k, v), path) for k, v, path in nested_parts]
                    names["json_input"] = {"a \"key\"": [None, {"deep": None}, []], "floats": None, "small": [1, "x"]}
                elif kind:
                    parts = [(kind, as_bytes(kind, value), ["names", "json_input"])]
                    names["json_input"] = None
                else:
                    parts = []
                # Sent as JSON would hold it: a NaN crosses marked.
                special = kind is None and isinstance(value, list) and any(isinstance(x, float) and x != x for x in value)
                self.worker.send({"op": "code", "code": code, "names": names, "read_back": ["result", "same"]}, parts)
                answer = self.worker.recv()
                self.assertTrue(answer["ok"], answer.get("error"))
                self.assertTrue(answer["values"]["same"], what)
                got = answer["values"]["result"]
                if not self.worker.parts_came and answer.get("special") and isinstance(got, str) and got[:1] == "\0":
                    got = got[1:]  # a text of its own beginning with NUL, escaped
                self.assertEqual(repr(got), repr(value))
                self.assertEqual(self.worker.parts_came, len(parts) if kind != "nested" else 3)
                self.assertFalse(special)
        # In a message marked special, a path's member names are names as they are.
        big = "z" * bound
        self.worker.send({"op": "code", "code": "result = [json_input['\\0nan'] == 'z' * %d, math.isnan(json_input['f'])]" % bound,
                          "names": {"json_input": {"\0nan": None, "f": "\0nan"}}, "read_back": ["result"], "special": True},
                         [("t", big.encode("utf-8"), ["names", "json_input", "\0nan"])])
        self.assertEqual(self.worker.recv()["values"], {"result": [True, True]})

    def test_values_made_in_python_cross_as_json_would_hold_them(self):
        bound = 64 * 1024
        cases = [
            # A lone surrogate crosses as "?", long or short.
            ("'\\ud800' + 'a' * %d" % bound, "?" + "a" * bound),
            ("'\\udcff'", "?"),
            ("[2 ** 64] + list(range(2000))", ["18446744073709551616"] + list(range(2000))),
            ("tuple(range(2000))", list(range(2000))),
            ("[True] * 2000", [True] * 2000),
            ("[float('nan')] * 2000", "nan"),
            ("[[1.5] * 2000, 'x' * %d, [None]]" % bound, [[1.5] * 2000, "x" * bound, [None]]),
        ]
        for code, want in cases:
            with self.subTest(code=code):
                answer = self.worker.code("result = " + code)
                got = answer["values"]["result"]
                if want == "nan":
                    self.assertTrue(len(got) == 2000 and all(math.isnan(x) for x in got))
                else:
                    self.assertEqual(got, want)

    def test_print_goes_to_the_pipe_and_the_end_of_input_ends_it(self):
        self.worker.code("print('a line')")
        out = self.worker.close()
        self.assertEqual(out, "a line\n")
        self.assertEqual(self.worker.proc.returncode, 0)

    def test_a_top_level_return_ends_the_code_with_its_value_and_a_note(self):
        answer = self.worker.code("if not text_input:\n    return 'empty'\nreturn text_input", {"text_input": ""})
        self.assertEqual(answer, {"op": "done", "ok": True, "values": {"result": "empty"},
                                  "notes": ["[PythonCode] Auto-fixed 'return' to 'result = '"] * 2})
        answer = self.worker.code("return 1 / 0")
        self.assertEqual((answer["ok"], answer["type"], answer["notes"]),
                         (False, "ZeroDivisionError", ["[PythonCode] Auto-fixed 'return' to 'result = '"]))


    def test_a_top_level_return_inside_a_with_leaves_it_as_a_functions_return(self):
        # The manager's exit sees no exception: a transaction commits, a suppress takes nothing.
        tx = ("import contextlib\n"
              "class Tx:\n"
              "    def __enter__(self):\n"
              "        return self\n"
              "    def __exit__(self, kind, value, tb):\n"
              "        if kind is not None:\n"
              "            raise RuntimeError('rolled back on ' + kind.__name__)\n")
        cases = [
            ("with Tx():\n    return 'committed'", {"result": "committed"}),
            ("with contextlib.suppress(BaseException):\n    return 'in'\nresult = 'after'", {"result": "in"}),
            ("with Tx() as a, contextlib.suppress(BaseException):\n    if a:\n        return 'both'\nresult = 0",
             {"result": "both"}),
            ("for i in range(3):\n    with Tx():\n        if i == 1:\n            return i", {"result": 1}),
        ]
        for code, values in cases:
            with self.subTest(code=code):
                answer = self.worker.code(tx + code)
                self.assertEqual((answer["ok"], answer.get("values")), (True, values), answer.get("error"))
        # What is no context manager still fails as Python says.
        answer = self.worker.code("with 5:\n    return 1")
        self.assertEqual((answer["type"], answer["error"]),
                         ("TypeError", "'int' object does not support the context manager protocol"))


    def test_a_top_level_return_inside_a_try_with_except_star_passes_its_handlers(self):
        cases = [
            ("try:\n    return 8\nexcept* BaseException:\n    result = 'group'", {"result": 8}),
            ("try:\n    return 8\nexcept* BaseException:\n    raise RuntimeError('x')", {"result": 8}),
            ("try:\n    return 8\nexcept* ValueError:\n    pass\nelse:\n    result = 'else'", {"result": 8}),
            ("try:\n    return 8\nexcept* BaseException:\n    pass\nfinally:\n    return 9", {"result": 9}),
            ("for i in range(3):\n    try:\n        if i == 2:\n            return i\n    except* Exception:\n        pass",
             {"result": 2}),
            # What the code raises still goes to its handlers, and the code goes on after them.
            ("try:\n    if x:\n        return 1\n    raise ValueError('v')\nexcept* ValueError:\n    result = 'handled'\n"
             "result += '!'", {"result": "handled!"}),
        ]
        for code, values in cases:
            with self.subTest(code=code):
                answer = self.worker.code(code, {"x": False})
                self.assertEqual((answer["ok"], answer.get("values")), (True, values), answer.get("error"))


    def test_a_top_level_return_in_an_except_star_block_answers_pythons_syntax_error(self):
        answer = self.worker.code("try:\n    raise ValueError('v')\nexcept* ValueError:\n    return")
        self.assertEqual((answer["ok"], answer.get("type"), answer.get("error")),
                         (False, "SyntaxError",
                          "'break', 'continue' and 'return' cannot appear in an except* block (<string>, line 4)"))


    def test_a_finally_after_a_top_level_return_has_no_exception_in_hand(self):
        # As after a function's return: code that tidies up on failure (sys.exc_info() in a
        # finally) does not take the return for one.
        tidy = "finally:\n    print('failed' if sys.exc_info()[0] else 'fine')\n"
        cases = [
            "try:\n    return 1\n" + tidy,
            "try:\n    1 / 0\nexcept ZeroDivisionError:\n    return 1\n" + tidy,
            "try:\n    pass\nexcept Exception:\n    pass\nelse:\n    return 1\n" + tidy,
            "try:\n    return 1\nexcept* Exception:\n    pass\n" + tidy,
        ]
        for code in cases:
            with self.subTest(code=code):
                worker = Process()
                try:
                    answer = worker.code("import sys\n" + code)
                    self.assertEqual(answer.get("values"), {"result": 1}, answer.get("error"))
                finally:
                    self.assertEqual(worker.close(), "fine\n")


    def test_items_are_answered_in_turn_and_one_whose_lines_are_unread_waits_for_go(self):
        self.worker.sock.settimeout(120)  # a worker that never answers fails, not hangs
        self.worker.send({"op": "items", "code": "if text_input != 'a':\n    print('line of', text_input)\nresult = text_input * 2",
                          "items": [{"text_input": t} for t in ("a", "b", "c")], "read_back": ["result"]})
        first, second = self.worker.recv(), self.worker.recv()
        self.assertEqual((first["index"], first["held"], first["values"]), (0, False, {"result": "aa"}))
        self.assertEqual((second["index"], second["held"], second["values"]), (1, True, {"result": "bb"}))
        # Item c (which prints too) has not run before the studio has read b's line and said go.
        self.assertEqual(os.read(self.worker.proc.stdout.fileno(), 100), b"line of b\n")
        self.worker.send({"op": "go"})
        third = self.worker.recv()
        self.assertEqual((third["index"], third["held"], third["values"]), (2, True, {"result": "cc"}))
        self.assertEqual(os.read(self.worker.proc.stdout.fileno(), 100), b"line of c\n")
        # An error is that item's; the next item runs.
        self.worker.send({"op": "items", "code": "result = 1 // int(text_input)",
                          "items": [{"text_input": t} for t in ("0", "1")], "read_back": ["result"]})
        failed, after = self.worker.recv(), self.worker.recv()
        self.assertEqual((failed["index"], failed["ok"], failed["type"]), (0, False, "ZeroDivisionError"))
        self.assertEqual((after["index"], after["values"]), (1, {"result": 1}))


    def test_items_answers_the_process_goes_on_after_cross_in_the_ring_in_their_order(self):
        # a, b, d, f: into the ring; c printed (held, it waits for go), e too large for the ring,
        # g the last (the process waits after it): on the socket.
        worker = Process(ring=4096)
        try:
            worker.sock.settimeout(120)
            worker.send({"op": "items", "code": "if text_input == 'c':\n    print('line of c')\n"
                                                "result = text_input * (3000 if text_input == 'e' else 2)",
                         "items": [{"text_input": t} for t in "abcdefg"], "read_back": ["result"]})
            held = worker.recv()
            self.assertEqual((held["index"], held["held"]), (2, True))
            self.assertEqual(os.read(worker.proc.stdout.fileno(), 100), b"line of c\n")
            worker.send({"op": "go"})
            self.assertEqual([(m["index"], len(m["values"]["result"])) for m in (worker.recv(), worker.recv())],
                             [(4, 3000), (6, 2)])
            self.assertEqual([(m["index"], m["held"], m["values"]) for m in worker.ring_entries()],
                             [(k, False, {"result": t * 2}) for k, t in ((0, "a"), (1, "b"), (3, "d"), (5, "f"))])
        finally:
            worker.close()
        # A ring the studio does not read fills: the answers after go on the socket.
        worker = Process(ring=1024)
        try:
            worker.sock.settimeout(120)
            worker.send({"op": "items", "code": "result = text_input", "items": [{"text_input": str(k)} for k in range(60)],
                         "read_back": ["result"]})
            on_socket = [worker.recv()["index"]]
            while on_socket[-1] != 59:
                on_socket.append(worker.recv()["index"])
            in_ring = [m["index"] for m in worker.ring_entries()]
            self.assertTrue(in_ring)
            self.assertEqual(in_ring + on_socket, list(range(60)))
        finally:
            worker.close()
        # An answer with parts, small enough for the ring, goes on the socket with them.
        worker = Process(ring=65536)
        try:
            worker.sock.settimeout(120)
            worker.send({"op": "items", "code": "result = list(range(2000)) if text_input == 'b' else text_input",
                         "items": [{"text_input": t} for t in "abc"], "read_back": ["result"]})
            long = worker.recv()
            self.assertEqual((long["index"], long["values"], worker.parts_came), (1, {"result": list(range(2000))}, 1))
            self.assertEqual(worker.recv()["index"], 2)
            self.assertEqual([(m["index"], m["values"]) for m in worker.ring_entries()], [(0, {"result": "a"})])
        finally:
            worker.close()


class FolderTest(unittest.TestCase):
    def test_the_code_imports_from_its_working_folder_as_python3_c_there(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "clip_helpers.py"), "w") as f:
                f.write("def shout(s):\n    return s.upper()\n")
            with open(os.path.join(folder, "ast.py"), "w") as f:
                f.write("raise ImportError('the folder has its own ast')\n")
            python_c = subprocess.run(["/usr/bin/python3", "-c", "import sys, json; print(json.dumps(sys.path))"],
                                      cwd=folder, capture_output=True, text=True, check=True)
            worker = Process(cwd=folder)
            try:
                answer = worker.code("import clip_helpers, sys\nresult = [clip_helpers.shout('a'), sys.path]")
                self.assertEqual(answer["values"]["result"], ["A", json.loads(python_c.stdout)])
                # Its own ast comes from its own path: a return still ends the code.
                self.assertEqual(worker.code("return 2")["values"], {"result": 2})
            finally:
                worker.close()


    def test_modules_the_code_imports_from_its_folder_under_the_workers_names_leave_the_worker_its_own(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in ("ast", "traceback", "datetime"):
                with open(os.path.join(folder, name + ".py"), "w") as f:
                    f.write("NAME = 'local %s'\n" % name)
            worker = Process(cwd=folder)
            try:
                # The code gets its own, as python3 -c in that folder gives it.
                answer = worker.code("import ast, traceback, datetime\nresult = [m.NAME for m in (ast, traceback, datetime)]")
                self.assertEqual(answer["values"], {"result": ["local ast", "local traceback", "local datetime"]})
                # The worker keeps its own: a return, an error's trace, a custom node.
                self.assertEqual(worker.code("return 2").get("values"), {"result": 2})
                self.assertIn("ZeroDivisionError: division by zero", worker.code("1 / 0")["trace"])
                worker.send({"op": "custom", "body": "outputs['x'] = datetime(2020, 1, 2).day", "inputs": {}, "config": {},
                             "wanted": ["outputs"]})
                self.assertEqual(worker.recv(), {"op": "done", "ok": True, "values": {"outputs": {"x": 2}}})
                # And the code still has its own after them.
                self.assertEqual(worker.code("import ast\nresult = ast.NAME")["values"], {"result": "local ast"})
            finally:
                worker.close()


class PartsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = load_worker()

    def test_returns_inside_definitions_are_left(self):
        for code in ("def f():\n    return 1\nresult = f()", "f = lambda: 1", "x = 'return'"):
            with self.subTest(code=code):
                self.assertEqual(self.w._top_level_returns(code, "<string>")[1:], ([], False))

    def test_a_return_in_a_class_body_fails_as_python_says(self):
        with self.assertRaises(SyntaxError) as e:
            self.w._top_level_returns("class A:\n    return 1", "<string>")
        self.assertEqual((e.exception.msg, e.exception.lineno), ("'return' outside function", 2))

    def test_a_return_in_an_except_star_block_fails_as_python_says_of_it_in_a_function(self):
        # Python refuses these in a function body: the code's top-level return is refused there
        # with the same words at the same place (one line and one indent less). A return that
        # leaves a finally or a with has no line there (-1): the return's own place is said.
        cases = [
            ("try:\n    1 / 0\nexcept* ZeroDivisionError:\n    return", None),
            ("try:\n    1 / 0\nexcept* ZeroDivisionError:\n    return 5", None),
            ("try:\n    pass\nexcept* ValueError:\n    for i in x:\n        return i\nresult = 1", None),
            ("try:\n    pass\nexcept* ValueError:\n    try:\n        pass\n    finally:\n        return a + b", None),
            ("if x:\n    return 0\ntry:\n    pass\nexcept* ValueError:\n    return 1", None),
            ("try:\n    pass\nexcept* ValueError:\n    try:\n        return 1\n    finally:\n        x = 2", (5, 9, 5, 17)),
            ("try:\n    pass\nexcept* ValueError:\n    with x:\n        return", (5, 9, 5, 15)),
            # Another fault before it is said first, as Python says it.
            ("break\ntry:\n    pass\nexcept* ValueError:\n    return 1", None),
            ("x: int = 1\nglobal x\ntry:\n    pass\nexcept* ValueError:\n    return 1", None),
        ]
        for code, place in cases:
            with self.subTest(code=code):
                with self.assertRaises(SyntaxError) as python:
                    compile("def f():\n" + "".join("    " + line + "\n" for line in code.split("\n")),
                            "<string>", "exec")
                with self.assertRaises(SyntaxError) as ours:
                    self.w._top_level_returns(code, "<string>")
                p, o = python.exception, ours.exception
                if place is None:
                    place = (p.lineno - 1, p.offset - 4, p.end_lineno - 1, p.end_offset - 4)
                else:
                    self.assertEqual(p.lineno, -1)
                self.assertEqual((o.msg, o.lineno, o.offset, o.end_lineno, o.end_offset), (p.msg,) + place)

    def test_what_code_can_do_is_read_from_its_compiled_names(self):
        # (code, tame, prints, defines): only tame code has the pipe's looks cut short, so every
        # way to a descriptor, a process or a thread must make it wild.
        cases = [
            ("result = len(text_input)", True, False, False),
            ("result = text_input.upper()", True, False, False),
            ("result = [c for c in text_input if c.isdigit()]", True, False, False),
            ("if text_input == '3':\n    print('three')\nresult = 1", True, True, False),
            ("import json, re\nresult = json.dumps(re.findall('a', text_input))", True, False, False),
            ("def f(x):\n    return x\nresult = f(1)", True, False, True),
            ("f = lambda: 1", True, False, True),
            ("g = [lambda: i for i in range(2)]", True, False, True),
            ("class A:\n    pass", True, False, True),
            ("A = type('A', (), {})", True, False, True),
            ("def f():\n    print('in f')", True, True, True),
            ("if text_input == '5':\n    return 'five'\nresult = 0", True, False, False),
            ("import os\nif text_input == '5':\n    os.dup2(2, 1)", False, False, True),
            ("import sys", False, False, True),
            ("import json.decoder", False, False, True),
            ("from json import decoder", False, False, True),
            ("from os import *", False, False, True),
            ("x = random._os", False, False, True),
            ("x = re.enum", False, False, True),
            ("x = json.dumps.__globals__", False, False, True),
            ("x = __builtins__", False, False, True),
            ("x = __import__('os')", False, False, True),
            ("exec('import os')", False, False, True),
            ("f = open('/dev/null')", False, False, True),
            ("x = getattr(json, 'codecs')", False, False, True),
            ("g = (x for x in [1])\nfr = g.gi_frame", False, False, True),
            ("def f():\n    import subprocess", False, False, True),
            ("exit(0)", False, False, True),
        ]
        for code, tame, prints, defines in cases:
            with self.subTest(code=code):
                t = self.w._Traits(self.w._top_level_returns(code, "<string>")[0])
                self.assertEqual((t.tame, t.prints, t.defines), (tame, prints, defines))

    def test_plain_values(self):
        plain = self.w._Plain()
        self.assertEqual(plain({"a": (1, None), 2: [math.inf]}), {"a": [1, None], "2": ["\0inf"]})
        self.assertTrue(plain.special)
        self.assertEqual(self.w._unspecial(["\0nan", "\0\0x", "y"])[1:], ["\0x", "y"])
        self.assertTrue(math.isnan(self.w._unspecial("\0nan")))

    def test_long_lists_of_numbers_turn_out_as_item_by_item(self):
        import enum

        class Level(enum.IntEnum):
            LOW = 1

        class Count(int):
            def __str__(self):
                return "many"

        class Index:
            def __index__(self):
                return 5

            def __str__(self):
                return "five"

        class Ratio(float):
            pass

        ints = list(range(-50, 50))
        cases = {
            "ints at the ends of 64 bits": ints + [2**63 - 1, -2**63, 2**64 - 1],
            "an int past 64 bits": ints + [2**64],
            "an int below 64 bits": [-2**63 - 1] + ints,
            "bools and None among ints": ints + [True, False, None],
            "int kinds of the code's own": ints + [Level.LOW, Count(7)],
            "an object that is an index, not an int": ints + [Index()],
            "finite floats": [i / 3 for i in ints] + [-0.0, 1e308, 5e-324],
            "a NaN among floats": [i / 3 for i in ints] + [math.nan],
            "an infinity among ints and floats": ints + [0.5, -math.inf],
            "a float kind of the code's own": [Ratio(1.5)] + [i / 3 for i in ints],
            "a tuple": tuple(ints),
            "a text among ints": ints + ["x"],
        }
        for what, value in cases.items():
            for depth in (0, self.w._MAX_DEPTH - 1, self.w._MAX_DEPTH):
                with self.subTest(what=what, depth=depth):
                    fast, by_item = self.w._Plain(), self.w._Plain()
                    try:
                        expected = [by_item(x, depth + 1) for x in value]
                    except ValueError as e:
                        with self.assertRaises(ValueError):
                            fast(value, depth)
                        continue
                    got = fast(value, depth)
                    self.assertEqual(json.dumps(got), json.dumps(expected))
                    self.assertEqual(fast.special, by_item.special)


if __name__ == "__main__":
    unittest.main()
