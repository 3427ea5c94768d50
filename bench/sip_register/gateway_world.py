"""What the Python benchmarks here share: the gateway's test helpers pointed at one build, platform-sim
started on a fresh configuration, the RSS of a process, the load average, and the end of what was started."""
import os
import sys

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "test", "e2e", "platform_sim"))
sys.path.insert(0, os.path.join(TOP, "test", "e2e", "gbs"))
sys.path.insert(0, os.path.join(TOP, "bench", "gb_load"))
import test_gbs_register as reg  # noqa: E402
from gb_load import rss_kb  # noqa: E402,F401  (for the scripts that import it from here)
from simproc import PlatformSim  # noqa: E402

DEFAULT_BUILD = os.path.join(TOP, "build", "release")


def start_platform(build):
    """Points the gateway and device-sim helpers at `build` and starts platform-sim: (helpers, config,
    platform-sim)."""
    build = os.path.abspath(build)
    reg.AMBRELO = os.path.join(build, "src", "main", "ambrelo")
    reg.DEVICE_SIM = os.path.join(build, "tools", "device-sim", "device-sim")
    reg.KEYS = os.path.join(TOP, "tools", "platform-sim", "testdata")
    cfg = reg.sim_config()
    return reg, cfg, PlatformSim(os.path.join(build, "tools", "platform-sim", "platform-sim"), cfg)


def load_average():
    """The 1, 5 and 15 min load averages, as /proc/loadavg has them."""
    return " ".join(open("/proc/loadavg").read().split()[:3])


def close_all(*procs):
    """Ends what was started (None for what was not), in the order given."""
    for p in procs:
        if p:
            p.close()
