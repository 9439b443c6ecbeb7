"""A command-line session of a running service, over telnet (a socket that
drops the option negotiation) or over SSH (ssh through sshpass), and the
runner of command tables: each case is a line and the exact bytes the
session shows between the echo of the line and the next prompt."""

import os
import re
import select
import socket
import subprocess
import sys
import time

PROMPT = "zolm# "
END = "End\r\n\r\n"
IAC = 0xFF


class Telnet:
    def __init__(self, port, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.setblocking(False)
        self.skip = 0
        self.eol = "\r\n"

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def read(self, wait):
        ready, _, _ = select.select([self.sock], [], [], wait)
        if not ready:
            return ""
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the service closed the session")
        out = bytearray()
        for byte in data:  # IAC and its two bytes go
            if self.skip:
                self.skip -= 1
            elif byte == IAC:
                self.skip = 2
            else:
                out.append(byte)
        return out.decode("latin-1")

    def close(self):
        self.sock.close()


class Ssh:
    def __init__(self, port, user, password):
        env = dict(os.environ, SSHPASS=password)
        self.proc = subprocess.Popen(
            ["sshpass", "-e", "ssh", "-tt", "-p", str(port), "-F", "/dev/null",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
             "-o", "NumberOfPasswordPrompts=1", user + "@127.0.0.1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.eol = "\r"

    def send(self, text):
        self.proc.stdin.write(text.encode("latin-1"))
        self.proc.stdin.flush()

    def read(self, wait):
        ready, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not ready:
            return ""
        data = self.proc.stdout.read()
        if not data:
            raise EOFError("ssh ended")
        return data.decode("latin-1")

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.text = ""

    def wait_for(self, pattern, timeout=20.0, start=0):
        deadline = time.monotonic() + timeout
        while True:
            at = self.text.find(pattern, start)
            if at >= 0:
                return at
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %r in %r" % (pattern, self.text[start:]))
            self.text += self.conn.read(min(left, 0.2))

    def login(self, user, password):
        self.wait_for("Username: ")
        mark = len(self.text)
        self.conn.send(user + self.conn.eol)
        self.wait_for("Password: ", start=mark)
        mark = len(self.text)
        self.conn.send(password + self.conn.eol)
        self.wait_for(PROMPT, start=mark)

    def run(self, line, timeout=20.0):
        """The bytes between the echoed line and the next prompt, and the
        seconds the answer took."""
        mark = len(self.text)
        began = time.monotonic()
        self.conn.send(line + self.conn.eol)
        echo = self.wait_for(line + "\r\n", timeout, mark) + len(line) + 2
        end = self.wait_for(PROMPT, timeout, echo)
        return self.text[echo:end], time.monotonic() - began


def shown(*messages):
    """What the session shows of a command's display messages: each with
    "\\n" as "\\r\\n" and a final "\\r\\n", then "End" and an empty line."""
    return "".join(m.replace("\n", "\r\n") + "\r\n" for m in messages) + END


class Failures:
    def __init__(self):
        self.count = 0

    def check(self, table, line, got, want, seconds):
        problem = None
        if callable(want):
            problem = want(got)
        elif got != want:
            problem = "want %r" % want
        if problem is None and seconds >= 2.5:
            problem = "took %.1f s: the output was not ended" % seconds
        if problem:
            self.count += 1
            print("FAIL [%s] %s\n  got  %r\n  %s" % (table, line, got, problem))


def run_table(session, failures, name, cases, values):
    """Runs (line, expected) cases; `expected` is a list of display messages
    (see shown), a str of exact bytes, or a function of the output and the
    values that returns a problem or None. {names} in both take `values`."""
    for line, want in cases:
        line = line.format(**values)
        if callable(want):
            want = (lambda check: lambda got: check(got, values))(want)
        elif isinstance(want, list):
            want = shown(*[m.format(**values) for m in want])
        elif isinstance(want, str):
            want = want.format(**values)
        got, seconds = session.run(line)
        failures.check(name, line, got, want, seconds)


def poll(session, line, predicate, timeout=60.0):
    """Runs `line` until its output satisfies `predicate`; the last output."""
    deadline = time.monotonic() + timeout
    while True:
        got, _ = session.run(line)
        if predicate(got) or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def field(output, pattern):
    found = re.search(pattern, output)
    return found.group(1) if found else None


def main(tables):
    """argv: telnet|ssh port user password name=value...; runs every table
    of `tables` (a function of the values that yields (name, cases) or
    callables run with the session and values)."""
    kind, port, user, password = sys.argv[1:5]
    values = dict(arg.split("=", 1) for arg in sys.argv[5:])
    conn = Telnet(int(port)) if kind == "telnet" else Ssh(int(port), user, password)
    session = Session(conn)
    failures = Failures()
    try:
        session.login(user, password)
        for step in tables(values):
            if callable(step):
                step(session, failures, values)
            else:
                run_table(session, failures, step[0], step[1], values)
    except (TimeoutError, EOFError) as error:
        print("FAIL", error)
        failures.count += 1
    finally:
        conn.close()
    print("%d failures" % failures.count)
    return 1 if failures.count else 0
