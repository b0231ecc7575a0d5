"""A machine and a patch that upgrade cleanly, for the end-to-end runs of updater (tests and demo).

`ordinary(sb)` sets a sandbox up as an installed system of build 42218 with real ext2 boot partitions,
and /patch as a patch of build 42300 for the same model whose checksum list matches its boot files.
Tests then break one thing and run /patch/updater.
"""

import subprocess

SYSTEM_VERSION = {"majorversion": "7", "minorversion": "1", "buildphase": "0", "productversion": "7.1",
                  "buildnumber": "42218"}
MODEL = "jxm_x86_64_jx3600"

PATCH_VERSION = {"unique": MODEL, "majorversion": "7", "minorversion": "2", "buildphase": "0",
                 "productversion": "7.2", "buildnumber": "42300", "extractsize": "100000",
                 "packageextractsize": "2000", "indexdbextractsize": "10", "orbahdpackimgextractsize": "10"}

OLD_BOOT = {"zImage": b"old kernel 7.1\n" * 64, "rd.gz": b"\x1f\x8b old ramdisk 7.1\n" * 64,
            "grub_cksum.orba": b"old grub checksums\n", "vendor": b"vendor data\n"}
NEW_BOOT = {"zImage": b"new kernel 7.2\n" * 80, "rd.gz": b"\x1f\x8b new ramdisk 7.2\n" * 80,
            "grub_cksum.orba": b"new grub checksums\n"}

# sfdisk -l -uS -N<n> /dev/sda as the target system prints it: the system partition (1) and the data
# partition (3), whose start decides whether the system partition could be resized.
SYSTEM_PARTITION_LINE = "/dev/sda1          2048  4982527  4980480 fd\n"
DATA_PARTITION_LINE = "/dev/sda3       9437184 976568351 967131168 fd\n"


def posix_cksum(data):
    """(CRC, size) as "cksum -o 3" (the POSIX CRC) prints them."""
    out = subprocess.run(["cksum"], input=data, capture_output=True, check=True).stdout.split()
    return int(out[0]), int(out[1])


def checksum_line(name, data, crc=None):
    """One data line of a checksum list: CRC, size, name, quick-sum position + size, quick sum.
    The quick sum is taken at position 0: the sum of the first four bytes."""
    real_crc, size = posix_cksum(data)
    return f"{real_crc if crc is None else crc} {size} {name} {size} {sum(data[:4])}\n"


def checksum_list(files, header=True):
    text = "".join(checksum_line(name, data) for name, data in files.items())
    if header:
        sizes = sum(len(d) for d in files.values())
        quick = sum(sum(d[:4]) for d in files.values())
        text += f"#Orbacksum {sizes} {sizes} {quick}\n"
    return text


def list_with_a_bad_zimage(boot=NEW_BOOT):
    """The patch's checksum list with a CRC for zImage that the installed file will never match."""
    return "".join(checksum_line(name, data, crc=1 if name == "zImage" else None) for name, data in boot.items())


def write_patch(sb, version=None, boot=None, checksums=None, extra=None):
    """The patch directory /patch: VERSION, the boot files and their checksum list."""
    boot = dict(NEW_BOOT if boot is None else boot)
    sb.write("/patch/VERSION", sb.keyvalue_text(PATCH_VERSION if version is None else version))
    for name, data in boot.items():
        sb.write(f"/patch/{name}", data)
    sb.write("/patch/checksum.orba", checksums if checksums is not None else checksum_list(boot))
    for name, data in (extra or {}).items():
        sb.write(f"/patch/{name}", data)


def sfdisk(sb, system_line=SYSTEM_PARTITION_LINE, data_line=DATA_PARTITION_LINE):
    """The target system's sfdisk, answering the partition-1 and then the partition-3 question."""
    sb.tool("/sbin/sfdisk", answers=[{"stdout": system_line}, {"stdout": data_line}])


def ordinary(sb, old_boot=None, boot2_kb=4096, with_boot2=True):
    sb.version(SYSTEM_VERSION)
    sb.orbainfo({"unique": MODEL})
    sb.kernel("orba_install_flag", "0")
    sfdisk(sb)
    sb.boot_partition(1, files={"EFI/boot/grub.conf": b"grub\n"}, size_kb=1024)
    old = dict(OLD_BOOT if old_boot is None else old_boot)
    old.setdefault("checksum.orba", checksum_list({k: v for k, v in old.items() if k != "vendor"}, header=False))
    if with_boot2:
        sb.boot_partition(2, files=old, size_kb=boot2_kb)
    write_patch(sb)
    return sb


def expected_boot2():
    """Boot partition 2 after a clean upgrade: the new files, the untouched vendor file, and a checksum
    list made of the patch's lines for the installed files, in table order."""
    files = dict(OLD_BOOT)
    files.update(NEW_BOOT)
    files["checksum.orba"] = "".join(checksum_line(n, NEW_BOOT[n]) for n in ("zImage", "rd.gz",
                                                                              "grub_cksum.orba")).encode()
    return files


def progress(sb):
    """The stage letter and value of the progress file, "R:0" for "R:0:      " (the file is rewritten
    in place, so blanks of a longer older line may follow)."""
    data = sb.read("/tmp/update.progress")
    if data is None:
        return None
    letter, value, rest = data.decode().split(":", 2)
    assert rest.startswith("      ") and not rest.strip(), data
    return f"{letter}:{value}"


def update_log(sb):
    """The texts of the update log lines (time stamps dropped)."""
    data = sb.read("/var/log/orbaupdate.log") or b""
    return [line.split("\t", 1)[1] for line in data.decode().splitlines() if "\t" in line]


def message(sb):
    data = sb.read("/tmp/update.message")
    return None if data is None else data.decode()
