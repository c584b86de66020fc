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

What it may touch, so that no fault of a test can reach the machine:
- a signal goes only to a process it started itself (a Popen it has not
  reaped), or to one that provably lives in one of its namespaces: the
  process's /proc/PID/ns/net is that namespace's file (same device and
  inode, taken through a pidfd so a reused pid is never hit) and is not the
  namespace the test itself runs in; never pid 1, this process, its process
  group or its session;
- network changes only inside its namespaces ("ip -n NS ...", "ip netns exec
  NS ..."), never in the test's own namespace: no route, address, link,
  nftables or sysctl change there;
- every wait is bounded.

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


def _ns_key(path):
    """(device, inode) of a namespace file; None when it cannot be read."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


# The namespace the test runs in (taken at import, on the main thread,
# before any thread enters a host): nothing in it is ever signalled, and
# nothing about its network is changed.
OWN_NS = _ns_key("/proc/self/ns/net")


def _ours(name):
    return PREFIX_RE.match(name) is not None


def _ip_netns(*args, check=True):
    """"ip netns add|del|pids|list ..." (makes, removes or lists namespaces;
    only names of the prefix are ever added or deleted)."""
    assert args[0] == "list" or _ours(args[1]), args
    return subprocess.run(["ip", "netns", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=check, timeout=30)


def _ip_in(ns, *args, check=True):
    """"ip -n NS ..." inside one of the prefix's namespaces only."""
    assert _ours(ns), ns
    return subprocess.run(["ip", "-n", ns, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=check, timeout=30)


PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In a child before exec: SIGKILL when the test ends, however it ends
    (also by SIGKILL), so nothing it started keeps running."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _exec_argv(ns, argv):
    """argv run inside one of the prefix's namespaces (ip netns exec)."""
    assert _ours(ns) and os.path.exists(f"/run/netns/{ns}"), ns
    return ["ip", "netns", "exec", ns, *argv]


def _namespaces():
    out = _ip_netns("list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def signal_inside(pid, ns, sig):
    """Sends sig to pid only when that process lives in namespace ns (one of
    the prefix's) and not in the test's own: True when sent. The pidfd pins
    the process, so the check and the signal concern the same one."""
    if not _ours(ns) or pid <= 1 or pid == os.getpid():
        return False
    want = _ns_key(f"/run/netns/{ns}")
    # The namespace file must be a namespace (nsfs, as the test's own), not
    # a plain file left where a mount went away.
    if want is None or OWN_NS is None or want[0] != OWN_NS[0] or want == OWN_NS:
        return False
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        if os.getpgid(pid) == os.getpgid(0) or os.getsid(pid) == os.getsid(0):
            return False
        have = _ns_key(f"/proc/{pid}/ns/net")
        if have is None or have != want or have == OWN_NS:
            return False
        signal.pidfd_send_signal(fd, sig)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _kill_namespace_processes(name):
    """SIGKILLs every process still inside the namespace (and only there)."""
    out = _ip_netns("pids", name, check=False).stdout
    for word in out.split():
        if word.isdigit():
            signal_inside(int(word), name, signal.SIGKILL)


def remove_stale():
    """Deletes the namespaces left by test runs whose process has ended."""
    for name in _namespaces():
        m = PREFIX_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _kill_namespace_processes(name)
            _ip_netns("del", name, check=False)


def available():
    """"" when namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "network namespaces need root (CAP_SYS_ADMIN, CAP_NET_ADMIN)"
    for tool in ("ip", "nft"):
        if subprocess.run(["which", tool], stdout=subprocess.DEVNULL).returncode != 0:
            return f"{tool} is not installed"
    if OWN_NS is None:
        return "cannot read this process's network namespace"
    probe = f"zvc{os.getpid()}-probe"
    r = _ip_netns("add", probe, check=False)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    made = _ns_key(f"/run/netns/{probe}")
    _ip_netns("del", probe, check=False)
    if made is None or made == OWN_NS or made[0] != OWN_NS[0]:
        return "a made network namespace cannot be told from this process's own"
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
        _ip_netns("add", name)
        self._made.append(name)
        key = _ns_key(f"/run/netns/{name}")
        if key is None or key == OWN_NS:
            raise RuntimeError(f"namespace {name} is not a namespace of its own")
        _ip_in(name, "link", "set", "lo", "up")

    def _make(self):
        remove_stale()
        self._add_namespace(self.bridge)
        _ip_in(self.bridge, "link", "add", "br0", "type", "bridge")
        _ip_in(self.bridge, "link", "set", "br0", "up")
        for i, host in enumerate(self.names):
            ns = self.ns(host)
            self._add_namespace(ns)
            port = f"p{i + 1}"
            # Made in the bridge's namespace, its peer moved straight into
            # the host's: no link ever exists in the test's own namespace.
            _ip_in(self.bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                   "netns", ns)
            _ip_in(self.bridge, "link", "set", port, "master", "br0", "up")
            _ip_in(ns, "addr", "add", self.address[host] + "/24", "dev", "eth0")
            _ip_in(ns, "link", "set", "eth0", "up")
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
            _ip_netns("del", name, check=False)
        self._made = []
        for sig, old in self._old_handlers.items():
            with contextlib.suppress(Exception):
                signal.signal(sig, old)
        with contextlib.suppress(Exception):
            atexit.unregister(self.close)

    @staticmethod
    def _end(p, grace_s=5.0):
        """Ends a process this object started (a Popen not yet reaped, so its
        pid is still that process's)."""
        if p.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            p.send_signal(signal.SIGCONT)  # a stopped process cannot take SIGTERM
            p.terminate()
        try:
            p.wait(grace_s)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                p.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(5)

    # ---- processes ------------------------------------------------------

    def start(self, host, argv, log_path, env=None):
        """Starts argv inside host; stdout and stderr go to log_path. The
        process's pid is argv[0]'s own (ip netns exec execs it)."""
        full_env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        full_env.update(env or {})
        log = open(log_path, "wb")
        try:
            # A session of its own: what it leaves in the namespace can be
            # ended without touching the test's process group.
            p = subprocess.Popen(_exec_argv(self.ns(host), argv), stdout=log,
                                 stderr=subprocess.STDOUT, env=full_env,
                                 stdin=subprocess.DEVNULL, start_new_session=True,
                                 preexec_fn=_die_with_parent)
        finally:
            log.close()
        self._procs.append(p)
        return p

    def spawn(self, host, argv):
        """Starts argv inside host with its output in pipes (communicate());
        ended by close() when still running."""
        full_env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        p = subprocess.Popen(_exec_argv(self.ns(host), argv), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=full_env,
                             stdin=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=_die_with_parent)
        self._procs.append(p)
        return p

    def run(self, host, argv, timeout, env=None):
        """Runs argv inside host to its end: (exit code, stdout, stderr)."""
        full_env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        full_env.update(env or {})
        p = subprocess.Popen(_exec_argv(self.ns(host), argv),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=full_env, stdin=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=_die_with_parent)
        self._procs.append(p)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate(timeout=10)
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
        _ip_in(self.bridge, "link", "set", port, "up" if up else "down")

    def nft(self, host, *args, rules=None, check=True):
        """nft ARGS inside host only (its own ruleset; never the test's)."""
        assert host in self.names, host
        return subprocess.run(_exec_argv(self.ns(host), ["nft", *args]), input=rules, text=True,
                              check=check, timeout=30, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def block_tcp(self, host, address, first_port, last_port):
        """Drops, inside host, what it sends to address on TCP ports
        first_port to last_port (nftables; the namespace's own table)."""
        rules = (f"table inet zvc {{\n chain out {{\n  type filter hook output priority 0;\n"
                 f"  ip daddr {address} tcp dport {first_port}-{last_port} drop\n }}\n}}\n")
        self.nft(host, "-f", "-", rules=rules)

    def unblock_tcp(self, host):
        self.nft(host, "delete", "table", "inet", "zvc", check=False)
