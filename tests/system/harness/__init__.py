"""The system-test harness: a per-test system root run under bubblewrap.

paths       where the sources, the build and the harness's own tools are; sandbox path rules
syslog      the /dev/log listener and the parsed lines of a run
standins    recording stand-ins for platform tools, answering from a script
partitions  ext2 images and blank devices on loop devices, and the leak checks of the session
sysfs       a /sys tree with the kernel's links (devices, class/, bus/, block/)
daemons     sleeping processes with pid files inside the sandbox's pid namespace
sandbox     Sandbox and Run, which put the pieces together

Tests import the top-level module `sandbox`, which re-exports what they use.
"""
