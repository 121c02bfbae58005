"""Three hosts in network namespaces of their own, for the benchmark's round-trip rows:

    client host (198.18.0.1) ----+
    gate host   (.2) ---delay----+-- one bridge, in a fourth namespace ("switch")
    relay host  (.3) ---delay----+

This kernel has no netem, so the delay is vde's wirefilter, at the packet level: a
TCP connect pays it as the data does. A delayed host's veth ends on a bridge of its
own with tap A; tap B is on the common bridge; vde_switch (a hub) holds tap A and
wirefilter joins its socket to tap B, delaying both directions by half the round
trip. (wirefilter through dpipe damages packets, so it opens the tap itself.)
Static ARP entries keep the first packet of a row from paying an ARP exchange.

Everything lives in namespaces named after this process, so a run never touches the
host's own network or another run's; close() ends every process left in them and
removes them, also after a failure. A run that was killed outright leaves its
namespaces behind: the next one removes those whose process is gone.
"""

import os
import re
import shutil
import signal
import subprocess
import time

HOSTS = {"client": 1, "gate": 2, "relay": 3}
DELAYED = ("gate", "relay")


class NetnsError(Exception):
    pass


def sh(argv, check=True):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30)
    if check and done.returncode != 0:
        raise NetnsError("%s: %s" % (" ".join(argv), done.stdout.decode(errors="replace").strip()))
    return done.stdout.decode(errors="replace")


class NetnsBed:
    def __init__(self, work, subnet="198.18.0"):
        self.work = os.path.join(work, "netns")
        self.tag = "cb%d" % os.getpid()
        self.subnet = subnet
        self.created = []
        self.filters = {}
        self.delay = {}

    def ns(self, host):
        return "%s-%s" % (self.tag, host)

    def ip(self, host):
        return "%s.%d" % (self.subnet, HOSTS[host])

    def wrap(self, host):
        """The prefix that runs a command on host."""
        return ["ip", "netns", "exec", self.ns(host)]

    def create(self):
        if os.geteuid() != 0:
            raise NetnsError("network namespaces need root")
        for tool in ("ip", "vde_switch", "wirefilter"):
            if not shutil.which(tool):
                raise NetnsError("%s is not installed" % tool)
        os.makedirs(self.work, exist_ok=True)
        self.remove_stale()
        sw = self.ns("switch")
        for host in ["switch"] + list(HOSTS):
            sh(["ip", "netns", "add", self.ns(host)])
            self.created.append(self.ns(host))
            sh(["ip", "-n", self.ns(host), "link", "set", "lo", "up"])
        sh(["ip", "-n", sw, "link", "add", "br0", "type", "bridge"])
        sh(["ip", "-n", sw, "link", "set", "br0", "up"])
        for host in HOSTS:
            port = host[0] + "0"
            sh(["ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                "netns", self.ns(host)])
            if host in DELAYED:
                bridge, a, b = "br" + host[0], host[0] + "a", host[0] + "b"
                sh(["ip", "-n", sw, "link", "add", bridge, "type", "bridge"])
                sh(["ip", "-n", sw, "link", "set", bridge, "up"])
                for tap, on in ((a, bridge), (b, "br0")):
                    sh(["ip", "-n", sw, "tuntap", "add", "dev", tap, "mode", "tap"])
                    sh(["ip", "-n", sw, "link", "set", tap, "master", on, "up"])
                sh(["ip", "-n", sw, "link", "set", port, "master", bridge, "up"])
                sock = os.path.join(self.work, host + ".vde")
                pidfile = os.path.join(self.work, host + ".vde.pid")
                with open(os.path.join(self.work, host + ".vde.log"), "wb") as log:
                    subprocess.run(["ip", "netns", "exec", sw, "vde_switch", "--daemon", "--hub",
                                    "--tap", a, "--sock", sock, "--pidfile", pidfile],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   check=True, timeout=30)
            else:
                sh(["ip", "-n", sw, "link", "set", port, "master", "br0", "up"])
            sh(["ip", "-n", self.ns(host), "addr", "add", self.ip(host) + "/24", "dev", "eth0"])
            sh(["ip", "-n", self.ns(host), "link", "set", "eth0", "up"])
        macs = {h: sh(["ip", "netns", "exec", self.ns(h), "cat", "/sys/class/net/eth0/address"])
                .strip() for h in HOSTS}
        for host in HOSTS:
            for other in HOSTS:
                if other != host:
                    sh(["ip", "-n", self.ns(host), "neigh", "replace", self.ip(other), "lladdr",
                        macs[other], "dev", "eth0", "nud", "permanent"])
        for host in DELAYED:
            self.set_delay(host, 0)

    def set_delay(self, host, rtt_ms):
        """The round trip between host and the others, split over both directions.
        wirefilter takes its delay at the start, so a new one is a new wirefilter."""
        if self.delay.get(host) == rtt_ms and host in self.filters:
            return
        self.stop_filter(host)
        sock = os.path.join(self.work, host + ".vde")
        cmd = "sleep infinity | exec wirefilter -v %s:tap://%sb" % (sock, host[0])
        if rtt_ms:
            cmd += " -d %g" % (rtt_ms / 2.0)
        with open(os.path.join(self.work, host + ".wirefilter.log"), "ab") as log:
            self.filters[host] = subprocess.Popen(
                ["ip", "netns", "exec", self.ns("switch"), "sh", "-c", cmd],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.delay[host] = rtt_ms
        time.sleep(0.2)
        if self.filters[host].poll() is not None:
            raise NetnsError("wirefilter for %s ended: %s" % (host, self.log(host)))

    def log(self, host):
        try:
            with open(os.path.join(self.work, host + ".wirefilter.log"), errors="replace") as f:
                return " | ".join(f.read().strip().splitlines()[-3:])
        except OSError:
            return ""

    def stop_filter(self, host):
        proc = self.filters.pop(host, None)
        if proc is None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

    def remove_stale(self):
        stale = []
        for line in sh(["ip", "netns", "list"], check=False).splitlines():
            m = re.match(r"(cb(\d+)-(?:switch|%s))\b" % "|".join(HOSTS), line)
            if m and not os.path.exists("/proc/" + m.group(2)):
                stale.append(m.group(1))
        self.end_all(stale)

    def close(self):
        for host in list(self.filters):
            self.stop_filter(host)
        self.end_all(self.created)
        self.created = []

    @staticmethod
    def end_all(namespaces):
        """Ends the processes in namespaces (vde_switch daemons and whatever else is
        left there: all ours), then removes them."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            left = []
            for ns in namespaces:
                left += [int(p) for p in sh(["ip", "netns", "pids", ns], check=False).split()
                         if p.isdigit()]
            for pid in left:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 3
            while left and time.monotonic() < deadline:
                left = [p for p in left if os.path.exists("/proc/%d" % p)]
                time.sleep(0.05)
            if not left:
                break
        for ns in namespaces:
            sh(["ip", "netns", "del", ns], check=False)
