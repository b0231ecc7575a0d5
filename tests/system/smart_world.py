"""Worlds of the SMART and SCT tests: stand-ins of the system's sg_raw and sg_sat_identify that print
their hex dumps as sg3_utils lays them out, the scripted disks of the test build's SCSI fixture, and
the /sys of a SATA disk on an AHCI port and of a SAS disk behind a SAS host."""

import shlex

SG_RAW = "/usr/orba/bin/sg_raw"
SG_SAT_IDENTIFY = "/usr/orba/bin/sg_sat_identify"

# What the SCT temperature read sends: ATA PASS-THROUGH(16), READ LOG EXT of log 0xE0, one sector.
SCT_STATUS_ARGS = ["-r", "512", "{dev}", "85", "08", "0e", "00", "00", "00", "01", "00", "e0", "00", "00", "00",
                   "00", "00", "2f", "00"]


def _text(chunk):
    return "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)


def byte_dump(data):
    """sg_raw's dump of received data: the offset, sixteen bytes in two groups of eight, their text."""
    lines = [f"Received {len(data)} bytes of data:"]
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        first = " ".join(f"{b:02x}" for b in chunk[:8])
        second = " ".join(f"{b:02x}" for b in chunk[8:])
        lines.append(f" {off:02x}     {first}  {second}    {_text(chunk)}")
    return "\n".join(lines) + "\n"


def word_dump(words):
    """sg_sat_identify's dump of the IDENTIFY data: the word offset, eight words, their text."""
    lines = ["Response for IDENTIFY DEVICE ATA command:"]
    for off in range(0, len(words), 8):
        chunk = words[off:off + 8]
        text = _text(b"".join(w.to_bytes(2, "big") for w in chunk))
        lines.append(f" {off:02x}     " + " ".join(f"{w:04x}" for w in chunk) + f"   {text}")
    return "\n".join(lines) + "\n"


def sct_status(celsius):
    """The SCT status sector with the current temperature in byte 200."""
    status = bytearray(512)
    status[0:2] = (2).to_bytes(2, "little")    # format version
    status[200] = celsius & 0xFF
    status[201] = 25                            # the lowest since power-on, right behind it
    return bytes(status)


def identify_words(sct=True):
    """IDENTIFY DEVICE data whose word 206 says whether SCT commands are supported (bit 0)."""
    words = [0] * 256
    words[0] = 0x0040
    words[206] = 0x003C | (1 if sct else 0)
    return words


def _per_device(sandbox, path, outputs, exits, arg):
    """A stand-in at path that prints outputs[dev] and ends with exits.get(dev, 0), the device being
    its argument number arg; any other device gets nothing and status 1."""
    cases = []
    for dev, text in outputs.items():
        inside = f"/.orba/sct/{path.rsplit('/', 1)[-1]}{dev.replace('/', '_')}"
        sandbox.place(inside, text)
        cases.append(f"{shlex.quote(dev)}) cat {shlex.quote(inside)}; exit {exits.get(dev, 0)} ;;")
    script = f'case "${arg}" in\n' + "\n".join(cases) + '\n*) echo "no such device" >&2; exit 1 ;;\nesac\n'
    sandbox.tool(path, sh=script)


def sg_raw(sandbox, temperatures, exits=None, dumps=None):
    """sg_raw answering the SCT status read of each device (temperatures: {"/dev/sda": 42}; dumps:
    {dev: text} printed as it stands)."""
    outputs = {dev: byte_dump(sct_status(c)) for dev, c in temperatures.items()}
    outputs.update(dumps or {})
    _per_device(sandbox, SG_RAW, outputs, exits or {}, 3)


def sg_sat_identify(sandbox, support, exits=None):
    """sg_sat_identify printing each device's IDENTIFY data (support: {"/dev/sda": True})."""
    _per_device(sandbox, SG_SAT_IDENTIFY, {dev: word_dump(identify_words(s)) for dev, s in support.items()},
                exits or {}, 1)


def sata_disk_fixture(node="/dev/sda", **disk):
    return dict({"node": node, "disk": dict({"kind": "sata"}, **disk)})


def sas_disk_fixture(node="/dev/sda", **disk):
    return dict({"node": node, "disk": dict({"kind": "sas"}, **disk)})


def sas_disk(sandbox, name="sda", host=0, dev="8:0", protocols="ssp", state="running"):
    """A disk behind a SAS host: PCI function, SCSI host, port, end device with its SAS transport
    class entry (target_port_protocols), target, SCSI device and block device. Returns the disk's path."""
    pci = sandbox.sys.device("pci0000:00/0000:01:00.0", subsystem="bus:pci", driver="pci:mpt3sas",
                             uevent={"DRIVER": "mpt3sas"}, attrs={"vendor": "0x1000", "class": "0x010700"})
    scsi_host = sandbox.sys.device(f"{pci}/host{host}", subsystem="bus:scsi", uevent={"DEVTYPE": "scsi_host"})
    end = sandbox.sys.device(f"{scsi_host}/port-{host}:0/end_device-{host}:0", uevent={})
    sandbox.sys.device(f"{end}/sas_device/end_device-{host}:0", subsystem="class:sas_device", uevent={},
                       attrs={"target_port_protocols": protocols, "sas_address": "0x5000c500a1b2c3d4"})
    target = sandbox.sys.device(f"{end}/target{host}:0:0", subsystem="bus:scsi", uevent={"DEVTYPE": "scsi_target"})
    scsi_dev = sandbox.sys.device(f"{target}/{host}:0:0:0", subsystem="bus:scsi", driver="scsi:sd",
                                  uevent={"DEVTYPE": "scsi_device", "DRIVER": "sd"},
                                  attrs={"vendor": "ORBALITH", "model": "HAS5300-8T", "type": 0, "state": state})
    return sandbox.sys.block(scsi_dev, name, 15628053168, dev)
