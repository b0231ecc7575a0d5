"""The world of the hook runs (`updater -k pre`, `-k post`): the installed build, an HA pair seen from one
node (flag files, ha.conf, the node-status file and the cluster daemons as real sleeping processes), the
HA package in either layout with its tool, handler and cluster messaging as recording stand-ins, the
web-API tool, and a device whose key vault sits on an ext2 boot partition 2."""

import os
import subprocess

PKG = "/var/packages/ZiveRavurudedovo"
PKG_TOOL = PKG + "/target/sbin/orbaha"
PKG_HANDLER = PKG + "/target/sbin/handle_ais.sh"
OLD_TOOL = "/usr/orba/orbaha/sbin/orbaha"
OLD_HANDLER = "/usr/orba/orbaha/sbin/handle_ais.sh"
WEBAPI_TOOL = "/usr/local/bin/orbaha"       # the package layout's tool for the web-API request
PKG_CRM = "/usr/local/bin/crm_node"
OLD_CRM = "/usr/bin/crm_node"
RSYNC = "/usr/bin/rsync"
ORBAWEBAPI = "/usr/orba/bin/orbawebapi"
WORK_COPY = "/tmp/ha/handle_ais.sh"
HA_CONF = "/usr/orba/etc/packages/ZiveRavurudedovo/ha.conf"
REAL = "/.orba/usr/bin/"                    # the host's own tools, where a stand-in hides one

# A handler as the HA package ships it: the message type in the first 8 bytes picks the case.
HANDLER = """#!/bin/sh
MSG_FILE=$1
MSG_TYPE=$(head -c 8 "$MSG_FILE")
case "$MSG_TYPE" in
P_CHKREQ)
\techo old-check >> /tmp/ha/handled
\t;;
"START   ")
\techo old-start >> /tmp/ha/handled
\t;;
"STRUCT  ")
\techo struct >> /tmp/ha/handled
\t;;
esac
"""

CPUINFO = ("processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Fixture CPU\n"
           "cpu MHz\t\t: 1200.000\nbogomips\t: 4800.00\nflags\t\t: fpu sse sse2\n\n")


def build(sb, number):
    sb.version({"majorversion": "7", "buildnumber": str(number)})


def run_hooks(sb, which="pre", timeout=600):
    return sb.run(["/patch/updater", "-k", which], timeout=timeout)


def texts(run):
    """The texts of the run's lines, without the "unit:line " prefix."""
    return run.log_texts


def ha_pair(sb, active=True, status="nas1:ONLINE\nnas2:ONLINE\n", host1="nas2"):
    """HA running on nas1 of the pair nas1/nas2, on the active node unless active=False."""
    conf = 'host0="nas1"\n' + (f'host1="{host1}"\n' if host1 else "")
    sb.place(HA_CONF, conf)
    sb.write("/tmp/.ha.running", "")
    sb.write("/tmp/.ha.hostname.original", "nas1\n")
    if active:
        sb.write("/tmp/ha_role_active", "")
    if status is not None:
        sb.write("/tmp/ha/ha_node_status", status)
    os.chmod(sb.path("/tmp/ha"), 0o755)
    sb.daemon("corosync", "/var/run/corosync.pid")
    sb.daemon("pacemaker", "/var/run/pacemaker.pid")


def ha_tool(sb, path, status="healthy", name="nas2", drbdip="169.254.1.2", killed=None):
    """The HA tool answering its queries; None for a query it answers with nothing. killed names the
    query after whose answer the tool is killed by a signal (the snippet's parent is the tool)."""
    def line(query, value):
        text = ":" if value is None else f"printf '%s\\n' '{value}'"
        return text + ('; kill -KILL "$PPID"' if query == killed else "")
    sb.tool(path, sh=f"""case "$1" in
        --status) {line("--status", status)};;
        --remote-name) {line("--remote-name", name)};;
        --remote-drbdip) {line("--remote-drbdip", drbdip)};;
        esac""")


def recorded_real(sb, name, **answer):
    """A stand-in for /bin/<name> that records its call and hands it to the host's tool."""
    sb.tool("/bin/" + name, exec=[REAL + name], **answer)


def package_layout(sb, tmp_path, handler=HANDLER):
    sb.place(PKG + "/INFO", 'package="ZiveRavurudedovo"\nversion="2.1.0-0600"\n')
    if handler is not None:
        sb.place(PKG_HANDLER, handler, mode=0o755)
    return _common_tools(sb, tmp_path)


def old_layout(sb, tmp_path, handler=HANDLER):
    if handler is not None:
        sb.place(OLD_HANDLER, handler, mode=0o755)
    return _common_tools(sb, tmp_path)


def _common_tools(sb, tmp_path):
    recorded_real(sb, "cp")
    recorded_real(sb, "sed")
    sb.tool(RSYNC)
    varlib = tmp_path / "var-lib-ha"
    varlib.mkdir(exist_ok=True)
    sb.bind("/var/lib/ha", varlib, writable=True)
    return varlib


def args(sb, path):
    return [c.args for c in sb.tool_calls(path)]


def sh_syntax_ok(host_path):
    return subprocess.run(["sh", "-n", str(host_path)], capture_output=True).returncode == 0
