#!/usr/bin/env python3
"""The code signature of the arm64 slice of a universal Mach-O executable,
checked as Apple silicon's kernel checks it before the first instruction
runs: the slice's LC_CODE_SIGNATURE points at a SuperBlob whose
CodeDirectory hashes every page of the slice with SHA-256, is ad hoc and
linker-signed (the linker's own signature, which needs no certificate),
and covers the slice up to the signature itself; and every page hash is
recomputed here over the slice's bytes as they stand in the universal file.

Prints one line when the signature holds; otherwise the first fault, and
exits 1.

usage: check-signature.py UNIVERSAL
"""
import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_ARM64 = 0x0100000C
LC_CODE_SIGNATURE = 0x1D
LC_SEGMENT_64 = 0x19

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_HASHTYPE_SHA256 = 2
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_EXECSEG_MAIN_BINARY = 0x1
# The kernel takes pages of 4 KiB, the size codesign uses, or of 16 KiB,
# Apple silicon's own page size, which Zig's linker uses for arm64.
PAGE_SHIFTS = (12, 14)


class Fault(Exception):
    pass


def require(ok, text):
    if not ok:
        raise Fault(text)


def arm64_slice(data):
    """(offset, size) of the arm64 slice in the universal file."""
    require(len(data) >= 8, "not a universal file: too short")
    magic, count = struct.unpack_from(">II", data, 0)
    require(magic in (FAT_MAGIC, FAT_MAGIC_64), "not a universal file: magic %#x" % magic)
    entry, layout = (20, ">iiIII") if magic == FAT_MAGIC else (32, ">iiQQI")
    for i in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(layout, data, 8 + i * entry)
        if cputype == CPU_TYPE_ARM64:
            require(offset + size <= len(data), "the arm64 slice runs past the end of the file")
            return offset, size
    raise Fault("no arm64 slice")


def load_commands(image):
    magic, cputype, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", image, 0)
    require(magic == MH_MAGIC_64, "arm64 slice: not a 64-bit Mach-O image")
    require(cputype == CPU_TYPE_ARM64, "arm64 slice: CPU type %#x" % cputype)
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, at)
        yield cmd, at
        at += size


def text_segment(image):
    """(file offset, file size) of the __TEXT segment."""
    for cmd, at in load_commands(image):
        if cmd == LC_SEGMENT_64:
            name = bytes(image[at + 8:at + 24]).rstrip(b"\0")
            if name == b"__TEXT":
                fileoff, filesize = struct.unpack_from("<QQ", image, at + 40)
                return fileoff, filesize
    raise Fault("arm64 slice: no __TEXT segment")


def signature_location(image):
    for cmd, at in load_commands(image):
        if cmd == LC_CODE_SIGNATURE:
            dataoff, datasize = struct.unpack_from("<II", image, at + 8)
            require(dataoff + datasize <= len(image),
                    "arm64 slice: the signature runs past the end of the slice")
            return dataoff, datasize
    raise Fault("arm64 slice: no LC_CODE_SIGNATURE")


def code_directory(image, dataoff, datasize):
    """The offset of the CodeDirectory in the slice."""
    magic, length, count = struct.unpack_from(">III", image, dataoff)
    require(magic == CSMAGIC_EMBEDDED_SIGNATURE, "signature: SuperBlob magic %#x" % magic)
    require(length <= datasize, "signature: SuperBlob of %d bytes in %d" % (length, datasize))
    for i in range(count):
        slot, offset = struct.unpack_from(">II", image, dataoff + 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            require(offset < length, "signature: CodeDirectory outside the SuperBlob")
            return dataoff + offset, dataoff + length
    raise Fault("signature: no CodeDirectory")


def check(data):
    offset, size = arm64_slice(data)
    image = memoryview(data)[offset:offset + size]
    dataoff, datasize = signature_location(image)
    cd, end = code_directory(image, dataoff, datasize)

    (magic, length, version, flags, hash_offset, ident_offset, special_slots, code_slots,
     code_limit, hash_size, hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", image, cd)
    require(magic == CSMAGIC_CODEDIRECTORY, "CodeDirectory: magic %#x" % magic)
    require(cd + length <= end, "CodeDirectory: runs past the SuperBlob")
    require(hash_type == CS_HASHTYPE_SHA256 and hash_size == 32,
            "CodeDirectory: hash type %d of %d bytes, not SHA-256" % (hash_type, hash_size))
    require(flags & CS_ADHOC, "CodeDirectory: flags %#x lack ad hoc (%#x)" % (flags, CS_ADHOC))
    require(flags & CS_LINKER_SIGNED,
            "CodeDirectory: flags %#x lack linker-signed (%#x)" % (flags, CS_LINKER_SIGNED))
    require(page_shift in PAGE_SHIFTS,
            "CodeDirectory: pages of 2^%d bytes, neither 4 KiB nor 16 KiB" % page_shift)
    require(code_limit == dataoff,
            "CodeDirectory: codeLimit %d is not the signature's offset %d" % (code_limit, dataoff))
    page = 1 << page_shift
    require(code_slots == (code_limit + page - 1) // page,
            "CodeDirectory: %d page hashes for %d bytes" % (code_slots, code_limit))
    require(hash_offset + code_slots * hash_size <= length,
            "CodeDirectory: the page hashes run past its end")
    identifier = bytes(image[cd + ident_offset:cd + length]).split(b"\0", 1)[0].decode()
    if version >= 0x20400:
        exec_base, exec_limit, exec_flags = struct.unpack_from(">QQQ", image, cd + 64)
        text = text_segment(image)
        require((exec_base, exec_limit) == text,
                "CodeDirectory: executable segment %d+%d, not __TEXT's %d+%d"
                % ((exec_base, exec_limit) + text))
        require(exec_flags & CS_EXECSEG_MAIN_BINARY, "CodeDirectory: not marked a main binary")
    for slot in range(1, special_slots + 1):
        start = cd + hash_offset - slot * hash_size
        require(bytes(image[start:start + hash_size]) == bytes(hash_size),
                "CodeDirectory: special slot %d is in use, as no linker signature has it" % slot)

    for i in range(code_slots):
        stored = bytes(image[cd + hash_offset + i * hash_size:][:hash_size])
        actual = hashlib.sha256(image[i * page:min((i + 1) * page, code_limit)]).digest()
        require(stored == actual,
                "arm64 slice: the hash of page %d (bytes %d to %d) does not match"
                % (i, i * page, min((i + 1) * page, code_limit)))
    return "arm64 slice signed ad hoc by the linker, as %s: %d pages of %d bytes, SHA-256, all match" % (
        identifier, code_slots, page)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-signature.py UNIVERSAL")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        print(check(data))
    except (Fault, struct.error) as e:
        print("signature: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
