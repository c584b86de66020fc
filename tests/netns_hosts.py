"""tests/netns_hosts.py: test hosts of our own, as Linux network namespaces.

A TestHosts makes one namespace per host and one for a bridge that joins
them: each host gets a veth pair whose host end is "eth0" with an address of
198.18.0.0/24 (the range set aside for network tests; it exists only inside
these namespaces, and no namespace has a default route, so nothing sent there
can leave the machine). Processes run inside a host through "ip netns exec";
the test itself enters a host's namespace on its own thread (setns) to reach
the hosts' servers.

Everything it makes carries the prefix "zvc<pid>-", so that a run killed
before its clean-up is found and removed by the next run (the namespaces of
a prefix whose process no longer lives). close() ends every process it
started (SIGTERM, then SIGKILL) and any other process still in its
namespaces, and deletes the namespaces; it runs from the context manager,
from atexit and from SIGTERM/SIGINT/SIGHUP, and may run more than once.

Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN); available() says why not.
"""

import atexit
import contextlib
import ctypes
import os
import re
import signal
import socket
import subprocess
import time

CLONE_NEWNET = 0x40000000
SUBNET = "198.18.0"
PREFIX_RE = re.compile(r"^zvc(\d+)-")

_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=check, timeout=30)


def _namespaces():
    out = _ip("netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _kill_namespace_processes(name):
    """SIGKILLs every process still inside the namespace."""
    out = _ip("netns", "pids", name, check=False).stdout
    for word in out.split():
        if word.isdigit() and int(word) != os.getpid():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(word), signal.SIGKILL)


def remove_stale():
    """Deletes the namespaces left by test runs whose process has ended."""
    for name in _namespaces():
        m = PREFIX_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _kill_namespace_processes(name)
            _ip("netns", "del", name, check=False)


def available():
    """"" when namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "network namespaces need root (CAP_SYS_ADMIN, CAP_NET_ADMIN)"
    for tool in ("ip", "nft"):
        if subprocess.run(["which", tool], stdout=subprocess.DEVNULL).returncode != 0:
            return f"{tool} is not installed"
    probe = f"zvc{os.getpid()}-probe"
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return ""


class TestHosts:
    """Hosts named by the caller, each with an address of SUBNET."""

    def __init__(self, names):
        self.prefix = f"zvc{os.getpid()}-"
        self.bridge = self.prefix + "br"
        self.names = list(names)
        self.address = {n: f"{SUBNET}.{i + 1}" for i, n in enumerate(self.names)}
        self._procs = []
        self._made = []
        self._closed = False
        self._old_handlers = {}

    # ---- set-up and tear-down ------------------------------------------

    def __enter__(self):
        atexit.register(self.close)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _on_signal(self, sig, frame):
        self.close()
        raise SystemExit(128 + sig)

    def ns(self, host):
        return self.prefix + host

    def _add_namespace(self, name):
        _ip("netns", "add", name)
        self._made.append(name)
        _ip("-n", name, "link", "set", "lo", "up")

    def _make(self):
        remove_stale()
        self._add_namespace(self.bridge)
        _ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.bridge, "link", "set", "br0", "up")
        for i, host in enumerate(self.names):
            ns = self.ns(host)
            self._add_namespace(ns)
            port = f"p{i + 1}"
            _ip("-n", self.bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                "netns", ns)
            _ip("-n", self.bridge, "link", "set", port, "master", "br0", "up")
            _ip("-n", ns, "addr", "add", self.address[host] + "/24", "dev", "eth0")
            _ip("-n", ns, "link", "set", "eth0", "up")
        # The bridge forwards once its ports have left the learning states.
        for host in self.names[1:]:
            self.wait_reachable(self.names[0], self.address[host])

    def close(self):
        if self._closed:
            return
        self._closed = True
        for p in self._procs:
            self._end(p)
        for name in reversed(self._made):
            _kill_namespace_processes(name)
            _ip("netns", "del", name, check=False)
        self._made = []
        for sig, old in self._old_handlers.items():
            with contextlib.suppress(Exception):
                signal.signal(sig, old)
        with contextlib.suppress(Exception):
            atexit.unregister(self.close)

    @staticmethod
    def _end(p, grace_s=5.0):
        if p.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.kill(p.pid, signal.SIGCONT)  # a stopped process cannot take SIGTERM
            p.terminate()
        try:
            p.wait(grace_s)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                p.kill()
            p.wait(5)

    # ---- processes ------------------------------------------------------

    def start(self, host, argv, log_path, env=None):
        """Starts argv inside host; stdout and stderr go to log_path. The
        process's pid is argv[0]'s own (ip netns exec execs it)."""
        full_env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        full_env.update(env or {})
        log = open(log_path, "wb")
        try:
            p = subprocess.Popen(["ip", "netns", "exec", self.ns(host), *argv], stdout=log,
                                 stderr=subprocess.STDOUT, env=full_env,
                                 stdin=subprocess.DEVNULL)
        finally:
            log.close()
        self._procs.append(p)
        return p

    def run(self, host, argv, timeout, env=None):
        """Runs argv inside host to its end: (exit code, stdout, stderr)."""
        full_env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        full_env.update(env or {})
        p = subprocess.Popen(["ip", "netns", "exec", self.ns(host), *argv],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=full_env, stdin=subprocess.DEVNULL)
        self._procs.append(p)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            return None, out, err
        finally:
            self._procs.remove(p)
        return p.returncode, out, err

    def stop(self, p):
        self._end(p)

    # ---- the test's own thread inside a host -----------------------------

    @contextlib.contextmanager
    def inside(self, host):
        """Runs the block with this thread in host's network namespace, so
        that sockets it opens are the host's."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.ns(host)}", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(target)
            os.close(own)

    def wait_reachable(self, host, address, timeout_s=10.0):
        """Waits until host reaches address: a connect to a closed port there
        is refused (an answer), not left without one."""
        deadline = time.monotonic() + timeout_s
        with self.inside(host):
            while time.monotonic() < deadline:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(0.5)
                try:
                    s.connect((address, 9))
                    return
                except ConnectionRefusedError:
                    return
                except OSError:
                    time.sleep(0.1)
                finally:
                    s.close()
        raise RuntimeError(f"{address} not reachable from {host}")

    # ---- faults ----------------------------------------------------------

    def link(self, host, up):
        """Takes the host's port on the bridge down or up: its link is cut."""
        port = f"p{self.names.index(host) + 1}"
        _ip("-n", self.bridge, "link", "set", port, "up" if up else "down")

    def block_tcp(self, host, address, first_port, last_port):
        """Drops, inside host, what it sends to address on TCP ports
        first_port to last_port (nftables; the namespace's own table)."""
        rules = (f"table inet zvc {{\n chain out {{\n  type filter hook output priority 0;\n"
                 f"  ip daddr {address} tcp dport {first_port}-{last_port} drop\n }}\n}}\n")
        subprocess.run(["ip", "netns", "exec", self.ns(host), "nft", "-f", "-"], input=rules,
                       text=True, check=True, timeout=30)

    def unblock_tcp(self, host):
        subprocess.run(["ip", "netns", "exec", self.ns(host), "nft", "delete", "table", "inet",
                        "zvc"], check=False, timeout=30, stderr=subprocess.DEVNULL)
