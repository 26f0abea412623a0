"""A one-node Slurm cluster on localhost for the tests of scripts/sweep --slurm.

munged with a key of its own, slurmctld and slurmd, all from files in a
temporary folder, so that nothing of the machine's own configuration is used
or changed. Needs root (slurmd runs jobs as their users) and Debian's
slurm-wlm and munge. Every daemon is stopped by its process id.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
SBIN = ("/usr/sbin", "/usr/bin", "/sbin")


def find(program):
    for d in SBIN:
        path = os.path.join(d, program)
        if os.access(path, os.X_OK):
            return path
    return shutil.which(program)


def unavailable():
    """Why the cluster cannot be started here, or an empty string."""
    if os.geteuid() != 0:
        return "not root: slurmd must run as root to start jobs"
    missing = [p for p in DAEMONS + ("sbatch", "squeue", "scancel", "sinfo", "scontrol")
               if not find(p)]
    if missing:
        return "no %s (Debian's slurm-wlm and munge; scripts/setup installs them)" % ", ".join(
            missing)
    return ""


def free_ports(count):
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def machine_size():
    """CPUs and memory (MiB) as slurmd reports them, for the node line."""
    out = subprocess.run([find("slurmd"), "-C"], capture_output=True, text=True, timeout=30,
                         stdin=subprocess.DEVNULL).stdout
    fields = dict(item.split("=", 1) for item in out.split() if "=" in item)
    return int(fields.get("CPUs", os.cpu_count() or 1)), int(fields.get("RealMemory", 1024))


class Cluster:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="slurm-test.")
        self.procs = []   # (name, pid) of every daemon started
        self.node = socket.gethostname().split(".")[0]
        self.env = dict(os.environ, SLURM_CONF=os.path.join(self.dir, "slurm.conf"))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, partition="debug"):
        self.partition = partition
        self._start_munge()
        ctl_port, node_port = free_ports(2)
        cpus, memory = machine_size()
        for d in ("state", "spool", "log"):
            os.makedirs(self.path(d))
        conf = [
            "ClusterName=sweeptest",
            "SlurmctldHost=%s(127.0.0.1)" % self.node,
            "SlurmctldPort=%d" % ctl_port,
            "SlurmdPort=%d" % node_port,
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=%s" % self.munge_socket,
            "SlurmUser=root",
            "SlurmdUser=root",
            "StateSaveLocation=%s" % self.path("state"),
            "SlurmdSpoolDir=%s" % self.path("spool"),
            "SlurmctldPidFile=%s" % self.path("slurmctld.pid"),
            "SlurmdPidFile=%s" % self.path("slurmd.pid"),
            "SlurmctldLogFile=%s" % self.path("log", "slurmctld.log"),
            "SlurmdLogFile=%s" % self.path("log", "slurmd.log"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/linear",
            "SchedulerType=sched/backfill",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "MpiDefault=none",
            "ReturnToService=2",
            "SlurmdTimeout=30",
            "KillWait=2",
            "MinJobAge=300",
            "SchedulerParameters=sched_interval=1",
            "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN"
            % (self.node, cpus, memory),
            "PartitionName=%s Nodes=%s Default=YES MaxTime=INFINITE State=UP"
            % (partition, self.node),
        ]
        with open(self.path("slurm.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        self._daemon("slurmctld", [find("slurmctld"), "-D", "-i", "-f", self.path("slurm.conf")])
        self._daemon("slurmd", [find("slurmd"), "-D", "-f", self.path("slurm.conf"),
                                "-N", self.node])
        self.wait_idle()

    def _start_munge(self):
        key = self.path("munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        self.munge_socket = self.path("munge.socket")
        pid_file = self.path("munged.pid")
        cmd = [find("munged"), "-f", "--key-file", key, "--socket", self.munge_socket,
               "--pid-file", pid_file, "--log-file", self.path("munged.log"),
               "--seed-file", self.path("munged.seed")]
        # munged forks into the background; its pid file names the daemon.
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError("munged did not start: %s" % (done.stderr or done.stdout))
        self.procs.append(("munged", self._read_pid(pid_file)))

    def _read_pid(self, pid_file):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(pid_file) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.05)
        raise RuntimeError("no pid file %s" % pid_file)

    def _daemon(self, name, cmd):
        log = open(self.path("log", name + ".out"), "w")
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=self.env, start_new_session=True)
        log.close()
        self.procs.append((name, proc))

    def run(self, *cmd, check=True):
        done = subprocess.run(list(cmd), capture_output=True, text=True, env=self.env,
                              timeout=60, stdin=subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (" ".join(cmd), done.stdout, done.stderr))
        return done.stdout

    def wait_idle(self, limit=40):
        deadline = time.monotonic() + limit
        state = ""
        while time.monotonic() < deadline:
            for name, proc in self.procs:
                if not isinstance(proc, int) and proc.poll() is not None:
                    raise RuntimeError("%s exited with %s:\n%s" % (name, proc.returncode,
                                                                  self.logs()))
            state = self.run("sinfo", "-h", "-n", self.node, "-o", "%T", check=False).strip()
            if state == "idle":
                return
            time.sleep(0.3)
        raise RuntimeError("node %s not idle after %d s (state '%s'):\n%s"
                           % (self.node, limit, state, self.logs()))

    def wait_job(self, job, limit=90):
        """Waits until no task of the job is pending or running."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if not self.run("squeue", "-h", "-j", str(job), "-o", "%i", check=False).strip():
                return
            time.sleep(0.3)
        raise RuntimeError("job %s still queued after %d s:\n%s" % (job, limit, self.logs()))

    def logs(self):
        out = []
        for name in ("slurmctld.log", "slurmd.log"):
            try:
                with open(self.path("log", name)) as f:
                    out.append("--- %s\n%s" % (name, "".join(f.readlines()[-15:])))
            except OSError:
                pass
        return "\n".join(out)

    def stop(self):
        """Stops every daemon started, newest first: SIGTERM, then SIGKILL
        after a bounded wait. Jobs still queued (a test that failed midway)
        are cancelled first, so that no task outlives the cluster."""
        if any(name == "slurmctld" and alive(proc) for name, proc in self.procs):
            try:
                jobs = self.run("squeue", "-h", "-o", "%A", check=False).split()
                if jobs:
                    self.run("scancel", *sorted(set(jobs)), check=False)
                    deadline = time.monotonic() + 15
                    while time.monotonic() < deadline and \
                            self.run("squeue", "-h", "-o", "%A", check=False).strip():
                        time.sleep(0.2)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for name, proc in reversed(self.procs):
            pid = proc if isinstance(proc, int) else proc.pid
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and alive(proc):
                time.sleep(0.05)
            if alive(proc):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                if not isinstance(proc, int):
                    proc.wait(timeout=10)
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)


def alive(proc):
    if isinstance(proc, int):
        try:
            os.kill(proc, 0)
        except ProcessLookupError:
            return False
        # A zombie of a process that is not our child is not reaped by us;
        # /proc tells whether it is still running.
        try:
            with open("/proc/%d/stat" % proc) as f:
                return f.read().split(")")[-1].split()[0] != "Z"
        except OSError:
            return False
    return proc.poll() is None
