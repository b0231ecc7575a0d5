"""Worlds of the hardware library's sandbox tests: a scripted NVMe controller behind a stand-in of the
system's NVMe tool, and the fixtures the adapter-card and slot lookups read."""

import shlex

NVME_TOOL = "/usr/sbin/nvme"


class NvmeController:
    """The identify-controller page (4096 bytes) and SMART / health log (512 bytes) of one drive. The
    character fields are written as a drive writes them: blank-padded, never terminated, with the
    next field's bytes right behind."""

    def __init__(self, model="Orbalith SNV3400-400G", serial="S3EVNX0K123456", firmware="SVO12345",
                 vid=0x1987, ssvid=0x7053, kelvin=310):
        self.model, self.serial, self.firmware = model, serial, firmware
        self.vid, self.ssvid, self.kelvin = vid, ssvid, kelvin

    @staticmethod
    def _field(text, size):
        return text.encode().ljust(size, b" ")[:size]

    def identify(self):
        page = bytearray(b"\xa5" * 4096)  # no zero byte anywhere a reader could stop at
        page[0:2] = self.vid.to_bytes(2, "little")
        page[2:4] = self.ssvid.to_bytes(2, "little")
        page[4:24] = self._field(self.serial, 20)
        page[24:64] = self._field(self.model, 40)
        page[64:72] = self._field(self.firmware, 8)
        return bytes(page)

    def smart_log(self):
        log = bytearray(512)
        log[1:3] = self.kelvin.to_bytes(2, "little")
        return bytes(log)


def nvme_tool(sandbox, drives, short=()):
    """The stand-in NVMe tool: "nvme --id-ctrl|smart-log --raw-binary <device>" prints the raw data of
    the drive at that device path (drives: {"/dev/nvme0n1": NvmeController}); devices in short print
    only half of it; any other call fails."""
    cases = []
    for dev, ctrl in drives.items():
        for command, data in (("--id-ctrl", ctrl.identify()), ("smart-log", ctrl.smart_log())):
            if dev in short:
                data = data[:len(data) // 2]
            inside = f"/.orba/nvme/{dev.strip('/').replace('/', '_')}{command}"
            sandbox.place(inside, data)
            cases.append(f"{shlex.quote(command)}:{shlex.quote(dev)}) cat {shlex.quote(inside)} ;;")
    script = 'case "$1:$3" in\n' + "\n".join(cases) + '\n*) echo "unknown call" >&2; exit 1 ;;\nesac\n'
    sandbox.tool(NVME_TOOL, sh=script)


STORAGE_TOOL = "/usr/orba/sbin/orbastorage"


def storage_tool(sandbox, masks):
    """The stand-in storage tool: "orbastorage --reset-disk-attr serial-mask <name>" writes the
    mask_serial entry of the disk's attribute cache as masks says ({name: value}); a disk not listed,
    or any other call, fails and writes nothing."""
    cases = "".join(f"{shlex.quote(name)}) value={shlex.quote(str(value))} ;;\n" for name, value in masks.items())
    sandbox.tool(STORAGE_TOOL, sh=(
        '[ "$1" = --reset-disk-attr ] && [ "$2" = serial-mask ] || exit 1\n'
        f'case "$3" in\n{cases}*) exit 1 ;;\nesac\n'
        'mkdir -p "/run/orbastorage/disks/$3" && printf "%s\\n" "$value" > "/run/orbastorage/disks/$3/mask_serial"\n'))
