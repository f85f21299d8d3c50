"""What every benchmark client does at the end: report its own peak resident
set, read from the kernel as the process ends its work."""

import json


def peak_rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def finish(job, result):
    result["peak_rss_kb"] = peak_rss_kb()
    with open(job["result"], "w") as out:
        json.dump(result, out)
