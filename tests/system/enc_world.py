"""SAS topologies for the enclosure library's sandbox tests.

One description feeds both sides the library reads: the /sys tree of the kernel's SAS transport
layer (sas_host, scsi_host with board_name, sas_expander, sas_device, bsg, the SES device's enclosure
and scsi_generic entries with their dev files, block:<disk> links, holders) and the answers of the
scripted expanders behind the probe's fake transport (/etc/fake_expander.json: sg and bsg names, the
sg node's numbers, DISCOVER LIST phys, SES elements). A host-facing expander phy reports the host's
address and phy, a phy cabled to another expander that expander's address and phy, a disk slot the
disk's address.

The layout is the kernel's: below the SCSI host device its phys (phy-H:P) and ports (port-H:K, with
links to their phys and a `port` link in each phy); an expander below the port it is cabled to
(port-H:K/expander-H:E) with its own phys and ports (port-H:E:K); an end device below each port
(end_device-.../targetH:0:T/H:0:T:0) with the disk's block device and its block:<name> link. So
/sys/class/sas_expander/<name>/../../../../ resolves to the host or the expander above, and
/sys/block/<disk>/device/../../../phy-* to the phy the disk is cabled to.
"""

import json

SES_SG_MAJOR = 21
FAKE_SCRIPT = "/etc/fake_expander.json"
QK4925_WIDE1 = (16, 17, 18, 19)       # uplink
QK4925_WIDE2 = (20, 21, 22, 23)       # downlink
# Disk slots 1..12 of a QK4925sas by expander phy 24..35.
QK4925_SLOT_PHY = {10: 24, 5: 25, 9: 26, 1: 27, 11: 28, 4: 29, 8: 30, 12: 31, 6: 32, 2: 33, 7: 34, 3: 35}
HBA13_WIDE = (8, 9, 10, 11)           # the 4e port of the head's controller
# Disk slots 1..12 of the head's controller by host phy.
HBA13_SLOT_PHY = {7: 0, 11: 1, 2: 2, 6: 3, 10: 4, 9: 5, 1: 6, 5: 7, 8: 12, 12: 13, 4: 14, 3: 15}

# What an expander configuration image of the patch holds before it is patched for one expander.
DEFAULT_ADDR = 0x50a7e3c9d2b6e410
DEFAULT_SN = b"P7N0123765489"
MODULE_SN = b"Q9X4471200835"


def stored(address):
    """A SAS address as a configuration image stores it: two 32-bit halves, each little-endian."""
    return (address >> 32).to_bytes(4, "little") + (address & 0xffffffff).to_bytes(4, "little")


def patched(image, address, serial=MODULE_SN, at=(16,)):
    """The image as the expander must get it: its address at each offset of `at` and its serial, every
    checksum byte (7 before an address, byte 90 for the serial) kept right."""
    out = bytearray(image)
    delta = (sum(stored(address)) - sum(stored(DEFAULT_ADDR))) & 0xff
    for p in at:
        out[p:p + 8] = stored(address)
        out[p - 7] = (out[p - 7] + delta) & 0xff
    out[101:114] = serial
    out[90] = (out[90] + sum(serial) - sum(DEFAULT_SN)) & 0xff
    return bytes(out)


class Host:
    def __init__(self, number, board, address, nphys):
        self.number, self.board, self.address, self.nphys = number, board, address, nphys
        self.name = f"host{number}"
        self.attached = {}        # own phy -> (type, address, phy)
        self.sys_path = None


class Expander:
    def __init__(self, world, host, index, parent, vendor, product, address, rev, nphys, sg_minor):
        self.host, self.index, self.parent = host, index, parent
        self.name = f"expander-{host.number}:{index}"
        self.vendor, self.product, self.address, self.rev, self.nphys = vendor, product, address, rev, nphys
        self.sg = f"sg{sg_minor}"
        self.sg_minor = sg_minor
        self.attached = {}
        self.elements = []        # SES element types: {"type": t, "status": [[b0, b1, b2, b3], ...]}
        self.faults = {}          # extra keys of the fake's script (failed_reads, smp_result, ...)
        self.sys_path = None


class EncWorld:
    """A topology built on the sandbox: add hosts, expanders and disks, then build() writes the /sys
    tree and the fake expanders' script."""

    def __init__(self, sandbox, platform=None, info=None):
        self.sb = sandbox
        if platform is not None:
            sandbox.kernel("orba_hw_version", platform)
        if info is not None:
            sandbox.orbainfo(info)
        self.hosts = {}
        self.expanders = {}
        self.disks = []           # (parent, phy, name, address, holder)
        self.disk_attrs = {}      # name -> vendor, model, protocol, block_size
        self._next_sg = 0
        self._built = False

    # ---- the description
    def host(self, number, board, address, nphys=16):
        host = self.hosts[number] = Host(number, board, address, nphys)
        return host

    def expander(self, parent, parent_phys, own_phys, product, address, vendor="Orbalith", rev="0209", nphys=36):
        """An expander cabled with its own_phys to parent_phys of parent (a Host or an Expander)."""
        host = parent if isinstance(parent, Host) else parent.host
        index = sum(1 for e in self.expanders.values() if e.host is host)
        exp = Expander(self, host, index, parent, vendor, product, address, rev, nphys, self._next_sg)
        self._next_sg += 1
        self.expanders[exp.name] = exp
        exp.cable = list(zip(parent_phys, own_phys))
        for mine, theirs in exp.cable:
            # Each side's DISCOVER LIST (and the host's port) sees the other's address and phy.
            exp.attached[theirs] = (1 if isinstance(parent, Host) else 2, parent.address, mine)
            parent.attached[mine] = (2, address, theirs)
        return exp

    def disk(self, parent, phy, name, address, holder=None, vendor="SEAGATE", model="ST4000NM0023",
             protocol="ssp", block_size=512):
        """A SAS disk (block device `name`, e.g. sas5 or nSas5) on phy of parent; holder names the
        device-mapper device above it (a multipath sas<n>). The SCSI device shows vendor and model,
        the SAS end device the target's protocol ("sata" for a SATA disk behind SAS), the block
        device its logical block size."""
        parent.attached[phy] = (1, address, 0)
        self.disks.append((parent, phy, name, address, holder))
        self.disk_attrs[name] = {"vendor": vendor, "model": model, "protocol": protocol, "block_size": block_size}

    def qk4925(self, host, address, first_disk=None, host_phys=None, disks=12, name_format="sas{}", board=1,
               product="QK4925sas"):
        """A QK4925sas (or another unit of its layout: QKN4938sas) cabled with its uplink to host_phys
        of host (the controller's 4e port), or to the downlink of host when that is an expander
        above it in a daisy chain; with `disks` disks in slots 1.. numbered from first_disk, its SES
        board-location element (vendor type 0x81) reporting board 1 or 2. Returns the expander."""
        if host_phys is None:
            host_phys = QK4925_WIDE2 if isinstance(host, Expander) else HBA13_WIDE
        exp = self.expander(host, host_phys, QK4925_WIDE1, product, address)
        exp.elements.append({"type": 0x81, "status": [[0, 0, 0, 1 if 1 == board else 0]]})
        for slot in range(1, disks + 1):
            number = first_disk + slot - 1
            self.disk(exp, QK4925_SLOT_PHY[slot], name_format.format(number), address + 0x100 + slot)
        return exp

    def qk4852(self, parent, address, parent_phys=None):
        """A QK4852sas without disks (a unit that may not follow the mixable models in one chain),
        cabled with its first uplink (phys 0..3) to parent's 4e port or downlink."""
        if parent_phys is None:
            parent_phys = QK4925_WIDE2 if isinstance(parent, Expander) else HBA13_WIDE
        exp = self.expander(parent, parent_phys, (0, 1, 2, 3), "QK4852sas", address, nphys=28)
        exp.elements.append({"type": 0x81, "status": [[0, 0, 0, 1]]})
        return exp

    # ---- the tree
    def build(self):
        sys = self.sb.sys
        for number, host in sorted(self.hosts.items()):
            pci = sys.pci_function(f"pci0000:00/0000:00:{number + 1:02x}.0/0000:{number + 1:02x}:00.0",
                                   "0x1000", "0x0097", driver="pci:mpt3sas")
            host.sys_path = sys.device(f"{pci}/host{number}", subsystem="bus:scsi", uevent={"DEVTYPE": "scsi_host"})
            scsi_host = sys.device(f"{host.sys_path}/scsi_host/host{number}", subsystem="class:scsi_host",
                                   uevent={}, attrs={"board_name": host.board, "proc_name": "mpt3sas",
                                                     "host_sas_address": f"0x{host.address:016x}"})
            sys.link(f"{scsi_host}/device", host.sys_path)
            sas_host = sys.device(f"{host.sys_path}/sas_host/host{number}", subsystem="class:sas_host", uevent={})
            sys.link(f"{sas_host}/device", host.sys_path)
            self._phys(host, host.sys_path, f"{number}")
            host.targets = 0
            host.ports = 0
        # Parents before children: an expander's folder lies below its parent's port.
        for exp in self._parents_first():
            self._expander_tree(exp)
        holders, self.disk_paths = {}, {}
        for parent, phy, name, address, holder in self.disks:
            self.disk_paths[name] = self._disk_tree(parent, phy, name, address)
            if holder is not None:
                holders.setdefault(holder, []).append(name)
        # A device-mapper device over its native disks, each listing it in its holders folder.
        for holder, natives in holders.items():
            dm = sys.dm_device(holder, natives, dev=f"253:{int(holder[len('sas'):])}")
            for name in natives:
                sys.link(f"{self.disk_paths[name]}/holders/{holder}", dm)
        self.sb.write(FAKE_SCRIPT, json.dumps(self.script(), indent=1))
        self._built = True
        return self

    def script(self):
        """The fake expanders' description, as the probe loads it."""
        out = []
        for exp in self.expanders.values():
            phys = []
            for phy in range(exp.nphys):
                kind, address, their_phy = exp.attached.get(phy, (0, 0, 0))
                phys.append({"type": kind, "address": f"{address:x}", "phy": their_phy, "result": 0})
            entry = {"sg": exp.sg, "bsg": exp.name, "major": SES_SG_MAJOR, "minor": exp.sg_minor,
                     "phys": phys, "elements": exp.elements}
            entry.update(exp.faults)
            out.append(entry)
        return out

    def _parents_first(self):
        done, order = set(), []
        pending = list(self.expanders.values())
        while pending:
            for exp in list(pending):
                if isinstance(exp.parent, Host) or exp.parent.name in done:
                    order.append(exp)
                    done.add(exp.name)
                    pending.remove(exp)
        return order

    def _phys(self, owner, folder, prefix):
        sys = self.sb.sys
        owner.phy_paths = {}
        kind = "sas_phy"
        for phy in range(owner.nphys):
            path = sys.device(f"{folder}/phy-{prefix}:{phy}", uevent={})
            sys.device(f"{path}/{kind}/phy-{prefix}:{phy}", subsystem=f"class:{kind}", uevent={},
                       attrs={"phy_identifier": phy})
            owner.phy_paths[phy] = path

    def _port(self, owner, phys):
        """A port of owner (a Host or an Expander) over phys: its folder, linked both ways with them."""
        sys = self.sb.sys
        if isinstance(owner, Host):
            name = f"port-{owner.number}:{owner.ports}"
            folder = owner.sys_path
        else:
            name = f"port-{owner.host.number}:{owner.index}:{owner.ports}"
            folder = owner.sys_path
        owner.ports += 1
        port = sys.device(f"{folder}/{name}", uevent={})
        sys.device(f"{port}/sas_port/{name}", subsystem="class:sas_port", uevent={})
        for phy in phys:
            phy_path = owner.phy_paths[phy]
            sys.link(f"{port}/{phy_path.rsplit('/', 1)[1]}", phy_path)
            sys.link(f"{phy_path}/port", port)
        return port

    def _end_device(self, owner, port, address, protocol):
        """An end device and SCSI target below port: returns the SCSI device's folder."""
        sys = self.sb.sys
        host = owner if isinstance(owner, Host) else owner.host
        end = sys.device(f"{port}/end_device-{port.rsplit('/', 1)[1][len('port-'):]}", uevent={})
        end_name = end.rsplit("/", 1)[1]
        sys.device(f"{end}/sas_device/{end_name}", subsystem="class:sas_device", uevent={},
                   attrs={"sas_address": f"0x{address:016x}", "target_port_protocols": protocol})
        t = host.targets
        host.targets += 1
        target = sys.device(f"{end}/target{host.number}:0:{t}", subsystem="bus:scsi", uevent={"DEVTYPE": "scsi_target"})
        return sys.device(f"{target}/{host.number}:0:{t}:0", subsystem="bus:scsi", uevent={"DEVTYPE": "scsi_device"},
                          attrs={"sas_address": f"0x{address:016x}", "type": 0, "state": "running"})

    def _expander_tree(self, exp):
        sys = self.sb.sys
        parent = exp.parent
        port = self._port(parent, [mine for mine, _ in exp.cable])
        exp.sys_path = sys.device(f"{port}/{exp.name}", uevent={})
        for cls, attrs in (("sas_expander", {"vendor_id": exp.vendor, "product_id": exp.product,
                                             "product_rev": exp.rev, "component_vendor_id": exp.vendor}),
                           ("sas_device", {"sas_address": f"0x{exp.address:016x}", "target_port_protocols": "smp"}),
                           ("bsg", {"dev": f"250:{exp.sg_minor}"})):
            entry = sys.device(f"{exp.sys_path}/{cls}/{exp.name}", subsystem=f"class:{cls}", uevent={}, attrs=attrs)
            sys.link(f"{entry}/device", exp.sys_path)
        self._phys(exp, exp.sys_path, f"{exp.host.number}:{exp.index}")
        exp.ports = 0
        self._port(exp, [mine for _, mine in exp.cable])
        # The expander's own SES target, on its virtual phy.
        exp.phy_paths[exp.nphys] = sys.device(f"{exp.sys_path}/phy-{exp.host.number}:{exp.index}:{exp.nphys}",
                                              uevent={})
        ses_port = self._port(exp, [exp.nphys])
        scsi = self._end_device(exp, ses_port, exp.address + 0x3e, "ssp")
        sys.attr(scsi, "type", 13)
        enc = sys.device(f"{scsi}/enclosure/{scsi.rsplit('/', 1)[1]}", subsystem="class:enclosure", uevent={})
        sys.link(f"{enc}/device", scsi)
        sg = sys.device(f"{scsi}/scsi_generic/{exp.sg}", subsystem="class:scsi_generic",
                        uevent={"MAJOR": SES_SG_MAJOR, "MINOR": exp.sg_minor, "DEVNAME": exp.sg},
                        attrs={"dev": f"{SES_SG_MAJOR}:{exp.sg_minor}"})
        sys.link(f"{sg}/device", scsi)

    def _disk_tree(self, parent, phy, name, address):
        sys = self.sb.sys
        attrs = self.disk_attrs[name]
        port = self._port(parent, [phy])
        scsi = self._end_device(parent, port, address, attrs["protocol"])
        sys.attr(scsi, "vendor", attrs["vendor"])
        sys.attr(scsi, "model", attrs["model"])
        number = int("".join(c for c in name if c.isdigit()))
        disk = sys.block(scsi, name, 7814037168, f"{65 + number // 16}:{(number % 16) * 16}", partitions=())
        sys.attr(f"{disk}/queue", "logical_block_size", attrs["block_size"])
        sys.link(f"{scsi}/block:{name}", disk)
        sys.host(f"{disk}/holders").mkdir(parents=True, exist_ok=True)
        return disk


# ---- units of other models, for the other cabling orders
# The wide ports of each expander model by its phys (uplinks first), as the expander table wires them.
UNIT_PHYS = {
    "QK4925sas": {"up": [QK4925_WIDE1], "down": [QK4925_WIDE2], "nphys": 36},
    "QKN4938sas": {"up": [QK4925_WIDE1], "down": [QK4925_WIDE2], "nphys": 36},
    "QK7583sas": {"up": [QK4925_WIDE1], "down": [QK4925_WIDE2], "nphys": 36},
    "QKN4873sas": {"up": [(0, 1, 2, 3)], "down": [(4, 5, 6, 7)], "nphys": 28},
    "QK4891sas": {"up": [(0, 1, 2, 3), (4, 5, 6, 7)], "down": [(8, 9, 10, 11), (12, 13, 14, 15)], "nphys": 28},
    "QK4852sas": {"up": [(0, 1, 2, 3), (4, 5, 6, 7)], "down": [(8, 9, 10, 11), (12, 13, 14, 15)], "nphys": 28},
    "WK_75_96": {"up": [(12, 13, 14, 15)], "down": [(16, 17, 18, 19)], "nphys": 36},
    "QK4957sas": {"up": [(12, 13, 14, 15)], "down": [(16, 17, 18, 19)], "nphys": 36},
    # The head units' own expanders: phys 0-7 face the system's controller, both wide ports lead down
    # (wide port 1 on phys 12-15, wide port 2 on phys 8-11).
    "QB39471Nkb+": {"up": [], "down": [(12, 13, 14, 15), (8, 9, 10, 11)], "nphys": 28},
    "QBN39471kb+": {"up": [], "down": [(12, 13, 14, 15), (8, 9, 10, 11)], "nphys": 28},
}
NTB_INFO = "/sys/kernel/debug/ntb_hw_intel/0000:00:03.0/info"


def _board_element(exp, board):
    if board:
        exp.elements.append({"type": 0x81, "status": [[0, 0, 0, 1 if 1 == board else 0]]})


def unit(world, parent, address, product, up=0, down=None, parent_phys=None, own_phys=None, board=1):
    """An expansion unit of `product` without disks, cabled with its uplink `up` (an index into its
    uplinks), or with its downlink `down`, or with own_phys, to parent_phys of parent: the
    controller's 4e port for a Host, the parent's first downlink for an Expander. Its SES
    board-location element reports `board` (0: no such element)."""
    phys = UNIT_PHYS[product]
    own = own_phys if own_phys is not None else phys["down"][down] if down is not None else phys["up"][up]
    if parent_phys is None:
        parent_phys = HBA13_WIDE if isinstance(parent, Host) else UNIT_PHYS[parent.product]["down"][0]
    exp = world.expander(parent, parent_phys, own, product, address, nphys=phys["nphys"])
    _board_element(exp, board)
    return exp


def internal_head(world, host, address, product, board=1):
    """The head unit's own expander (QB39471Nkb+, QBN39471kb+), its phys 0-7 cabled to phys 0-7 of
    the system's controller."""
    exp = world.expander(host, tuple(range(8)), tuple(range(8)), product, address,
                         nphys=UNIT_PHYS[product]["nphys"])
    _board_element(exp, board)
    return exp


def ntb_info(sandbox, topology):
    """The NTB driver's debug information of a dual-controller head, naming its link topology."""
    sandbox.write(NTB_INFO, "NTB Device Information:\n"
                            f"Connection Topology -\t{topology}\n"
                            "B2B Offset -\t\t0x0000000000000000\n")
