"""A /sys tree that links as the kernel's does.

Devices live below /sys/devices, in the folder of the bus path that leads to them (PCI function, ATA
port, SCSI host, target, device). Everything else points there through relative links: /sys/block/<disk>,
/sys/class/<class>/<name>, /sys/bus/<bus>/devices/<name>, and inside a device folder `subsystem`,
`device` and `driver`. A program that walks them with realpath() or readlink() lands where it would on
a target. Each device folder holds a `uevent` file and the attributes it was given; block devices also
`dev` ("major:minor") and `size` (512-byte sectors), and partitions `partition` and `start`.

The tree is written into the sandbox's /sys folder on the host, so the links resolve the same way from
the host (for the test's own checks) and inside the sandbox.
"""

import os
from pathlib import Path


class SysTree:
    def __init__(self, root):
        self.root = Path(root)          # the host folder behind /sys

    # ---- the general mechanism
    def host(self, sys_path):
        """The host path behind a /sys path."""
        sys_path = os.path.normpath(sys_path)
        if sys_path != "/sys" and not sys_path.startswith("/sys/"):
            raise ValueError(f"{sys_path} is not under /sys")
        return self.root / sys_path[len("/sys"):].lstrip("/")

    def attr(self, sys_path, name, value):
        """An attribute file (a line break is added as the kernel's files have one)."""
        if isinstance(value, int):
            value = str(value)
        if isinstance(value, str):
            value = (value if value.endswith("\n") else value + "\n").encode()
        p = self.host(sys_path) / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(value)
        return p

    def link(self, at, target):
        """A link at the /sys path `at` to the /sys path `target`, written relative as the kernel does."""
        at_host = self.host(at)
        at_host.parent.mkdir(parents=True, exist_ok=True)
        rel = os.path.relpath(os.path.normpath(target), os.path.dirname(os.path.normpath(at)))
        if at_host.is_symlink():
            at_host.unlink()
        os.symlink(rel, at_host)
        return at_host

    def device(self, path, subsystem=None, uevent=None, attrs=None, driver=None):
        """A device folder at /sys/devices/<path> (or an absolute /sys path), linked to its subsystem:
        subsystem "class:<name>" links /sys/class/<name>, "bus:<name>" /sys/bus/<name>. uevent is a
        dict of its KEY=value lines. Returns the device's /sys path."""
        sys_path = path if path.startswith("/sys/") else "/sys/devices/" + path.strip("/")
        self.host(sys_path).mkdir(parents=True, exist_ok=True)
        lines = "".join(f"{k}={v}\n" for k, v in (uevent or {}).items())
        self.attr(sys_path, "uevent", lines.encode())
        for name, value in (attrs or {}).items():
            self.attr(sys_path, name, value)
        if subsystem is not None:
            kind, _, name = subsystem.partition(":")
            if kind not in ("class", "bus") or not name:
                raise ValueError(f"subsystem {subsystem!r}: 'class:<name>' or 'bus:<name>'")
            self.link(f"{sys_path}/subsystem", f"/sys/{kind}/{name}")
            target = f"/sys/{kind}/{name}" + ("/devices" if kind == "bus" else "")
            self.link(f"{target}/{os.path.basename(sys_path)}", sys_path)
        if driver is not None:
            bus, _, name = driver.partition(":")
            self.host(f"/sys/bus/{bus}/drivers/{name}").mkdir(parents=True, exist_ok=True)
            self.link(f"{sys_path}/driver", f"/sys/bus/{bus}/drivers/{name}")
            self.link(f"/sys/bus/{bus}/drivers/{name}/{os.path.basename(sys_path)}", sys_path)
        return sys_path

    def block(self, parent, name, size_sectors, dev, partitions=(), attrs=None):
        """A disk below the device folder parent (a /sys path), with /sys/block/<name>, /sys/class/block
        links, its `device` link to parent, and its partitions as (number, start, sectors) rows, each
        numbered dev minor + number. Returns the disk's /sys path."""
        major, minor = (int(x) for x in dev.split(":"))
        disk = self.device(f"{parent}/block/{name}", subsystem="class:block",
                           uevent={"MAJOR": major, "MINOR": minor, "DEVNAME": name, "DEVTYPE": "disk"},
                           attrs=dict({"dev": dev, "size": size_sectors, "removable": 0, "ro": 0}, **(attrs or {})))
        self.link(f"{disk}/device", parent)
        self.link(f"/sys/block/{name}", disk)
        self.link(f"/sys/dev/block/{dev}", disk)
        for number, start, sectors in partitions:
            part_name = f"{name}p{number}" if name[-1].isdigit() else f"{name}{number}"
            part_dev = f"{major}:{minor + number}"
            part = self.device(f"{disk}/{part_name}", subsystem="class:block",
                               uevent={"MAJOR": major, "MINOR": minor + number, "DEVNAME": part_name,
                                       "DEVTYPE": "partition", "PARTN": number},
                               attrs={"dev": part_dev, "size": sectors, "start": start, "partition": number})
            self.link(f"/sys/dev/block/{part_dev}", part)
        return disk

    # ---- an example layout
    def ata_disk(self, name="sda", port=1, host=0, pci="0000:00:17.0", size_sectors=976773168, dev="8:0",
                 partitions=((1, 2048, 4980480), (2, 4982528, 4194304), (3, 9437184, 967131168)),
                 model="ST1000DM010-2EP1"):
        """A SATA disk as an AHCI controller shows it: PCI function, ATA port, SCSI host, target and
        device, then the block device. Returns the disk's /sys path."""
        pci_dev = self.device(f"pci0000:00/{pci}", subsystem="bus:pci", driver="pci:ahci",
                              uevent={"DRIVER": "ahci", "PCI_SLOT_NAME": pci},
                              attrs={"vendor": "0x8086", "class": "0x010601"})
        ata = self.device(f"{pci_dev}/ata{port}", uevent={})
        self.device(f"{ata}/ata_port/ata{port}", subsystem="class:ata_port", uevent={})
        scsi_host = self.device(f"{ata}/host{host}", subsystem="bus:scsi", uevent={"DEVTYPE": "scsi_host"})
        self.device(f"{scsi_host}/scsi_host/host{host}", subsystem="class:scsi_host", uevent={},
                    attrs={"proc_name": "ahci"})
        target = self.device(f"{scsi_host}/target{host}:0:0", subsystem="bus:scsi",
                             uevent={"DEVTYPE": "scsi_target"})
        scsi_dev = self.device(f"{target}/{host}:0:0:0", subsystem="bus:scsi", driver="scsi:sd",
                               uevent={"DEVTYPE": "scsi_device", "DRIVER": "sd", "MODALIAS": "scsi:t-0x00"},
                               attrs={"vendor": "ATA     ", "model": model, "type": 0})
        return self.block(scsi_dev, name, size_sectors, dev, partitions)
